// The app with commands that only the bridge tests use; never shipped.
#include "core/events.h"
#include "framework/app.h"
#include "lib/startup.h"
#include "updater/updater_plugin.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace {

using Probe = ob::OneShot<std::string>;

// State of one probe while it passes through asynchronous calls. It has one owner at a time: first
// the load callback of open_outside, then the pending script call, then, after a failure, the
// retry timer, and at last finish_probe, which frees it. The one-shot inside is shared with the
// command task that waits for the answer.
struct ProbeState {
  std::shared_ptr<Probe> probe;
  // Failed script calls so far; the fifth failure ends the probe with an error answer.
  int attempts = 0;
};

// Takes the state over, so it is freed on return. The answer is set before the window is closed
// and does not depend on the app or the window still being there.
void finish_probe(std::unique_ptr<ProbeState> state, const std::string& answer) {
  state->probe->set(answer);
  if (fw::App* app = fw::current_app())
    if (fw::Window* login = app->window("login")) login->close();
}

// Asks the outside page what of the bridge it can see; a page still settling is asked again shortly.
void ask(WebKitWebView* view, std::unique_ptr<ProbeState> state) {
  // Body of an async function, which is why it may use await and return. A missing bridge object
  // shows up as the text "undefined" from typeof, and appScheme is false when the fetch throws.
  // The result is JSON text, which the command parses again.
  const char* body =
      "let appScheme; try { await fetch('app://localhost/'); appScheme = true; } catch { appScheme = false; }"
      "return JSON.stringify({native: typeof window.__frameworkNative, handlers: typeof (window.webkit &&"
      " window.webkit.messageHandlers && window.webkit.messageHandlers.framework), appScheme});";
  // The raw state pointer travels as the call's user data: release() gives it up here and the
  // callback wraps it in a unique_ptr again, so each return path of the callback frees it or
  // passes it on.
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<ProbeState> state(static_cast<ProbeState*>(p));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          // Copies the text before g_free releases it.
          std::string answer = text;
          g_free(text);
          g_object_unref(value);
          return finish_probe(std::move(state), answer);
        }
        // The message is copied first because the next line frees the error that holds it.
        std::string message = error ? error->message : "no value";
        if (error) g_error_free(error);
        // Five attempts in all with four pauses of 100 ms between them. The fifth failure answers
        // with an object holding "error" instead of the three findings.
        if (++state->attempts >= 5) return finish_probe(std::move(state), ob::OrderedJson{{"error", message}}.dump());
        struct Retry {
          WebKitWebView* view;
          std::unique_ptr<ProbeState> state;
        };
        // The timer holds a reference of its own to the view, so the view object outlives the
        // pause even if the window closes meanwhile.
        g_timeout_add(
            100,
            [](gpointer q) -> gboolean {
              std::unique_ptr<Retry> retry(static_cast<Retry*>(q));
              ask(retry->view, std::move(retry->state));
              // Dropped after ask has started the next script call; until then this reference
              // keeps the view valid.
              g_object_unref(retry->view);
              return G_SOURCE_REMOVE;
            },
            new Retry{WEBKIT_WEB_VIEW(g_object_ref(source)), std::move(state)});
      },
      state.release());
}

// Opens an outside-page window like the login window and runs loaded on its view once its page has loaded.
void open_outside(std::function<void(fw::Window&)> loaded) {
  // Not checked for null here: both callers return early when no app is running. Must run on the
  // window thread, which they reach through post_main.
  fw::App* app = fw::current_app();
  fw::WindowConfig config;
  config.label = "login";
  config.url = "about:blank";
  config.title = "Orbekhost \u2013 Anmelden";
  // Without the bridge and with every navigation allowed, the page is in the position of an
  // outside page, which is what the probe wants to look at.
  config.bridge = false;
  config.allow_navigation = [](const std::string&) { return true; };
  fw::Window& window = app->create_window(config);
  using Loaded = std::function<void(fw::Window&)>;
  // The heap copy of the callback belongs to the signal connection; GLib calls the deleter when
  // the connection goes away.
  g_signal_connect_data(
      window.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        auto* pending = static_cast<Loaded*>(p);
        fw::Window* login = fw::current_app()->window("login");
        // The signal comes several times for one load, and again for later loads. The exchange
        // empties the stored function, so the callback runs once. It also moves it into a
        // temporary that lives until the call returns, so a callback that closes its own window
        // does not run from storage that the closing may free.
        if (event == WEBKIT_LOAD_FINISHED && *pending && login) std::exchange(*pending, nullptr)(*login);
      }),
      new Loaded(std::move(loaded)), [](gpointer p, GClosure*) { delete static_cast<Loaded*>(p); }, GConnectFlags(0));
}

// std::function needs a copyable target, and a lambda holding a unique_ptr is not copyable. The
// shared_ptr around it solves that; the inner pointer is moved out by the single run of the
// callback.
void probe_outside(std::shared_ptr<Probe> probe) {
  if (!fw::current_app()) return probe->close();
  auto state = std::make_shared<std::unique_ptr<ProbeState>>(new ProbeState{std::move(probe)});
  open_outside([state](fw::Window& window) { ask(window.view(), std::move(*state)); });
}

// Reads an outside window's cookies and closes the window before the answer comes, as a cancelled sign-in does.
void read_cookies_of_closing_window(std::shared_ptr<Probe> probe) {
  if (!fw::current_app()) return probe->close();
  open_outside([probe](fw::Window& window) {
    // The callback holds the probe and nothing of the window, so it can still answer after the
    // close below.
    window.cookies_for("https://example.com/", [probe](std::vector<fw::Cookie> cookies, std::string error) {
      probe->set(ob::OrderedJson{{"cookies", cookies.size()}, {"error", error}}.dump());
    });
    // Closed while the cookie request may still be pending; this order is the case under test. The
    // answer carries the number of cookies and the error text.
    window.close();
  });
}

void register_test_commands(ob::CommandTable& table) {
  table.add("test_echo",
            [](ob::Args& a) -> ob::Task<ob::OrderedJson> { co_return ob::OrderedJson::parse(a.request().body); });
  // Shows how a request arrived: whether its body was raw, the "x-socket" header or null, and the
  // body as a list of numbers.
  table.add("test_echo_raw", [](ob::Args& a) -> ob::Task<ob::OrderedJson> {
    const std::string* socket = a.request().header("x-socket");
    ob::OrderedJson bytes = ob::OrderedJson::array();
    // Read as unsigned char so that byte 0xff is listed as 255 and not as -1.
    for (unsigned char c : a.request().body) bytes.push_back(c);
    co_return ob::OrderedJson{
        {"raw", a.request().raw_body}, {"socket", socket ? ob::OrderedJson(*socket) : nullptr}, {"bytes", bytes}};
  });
  // Sends count messages in a row, JSON for even numbers and binary for odd ones, so the receiver
  // can check the order across both kinds.
  table.add("test_channel", [](ob::Args& a) -> ob::Task<ob::OrderedJson> {
    auto channel = a.channel("channel");
    std::uint32_t count = a.u32("count");
    std::uint64_t size = a.opt_u64("size").value_or(2);  // bytes per binary message
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        channel->send_json(ob::OrderedJson{{"i", i}}.dump());
      } else {
        // The first two bytes hold the message number, low byte first: message 259 (0x103) starts
        // with 0x03, 0x01. Further bytes repeat the low byte. With size 1 the number is cut to its
        // low byte, and with size 0 the message is empty.
        std::string bytes(size, static_cast<char>(i & 0xff));
        if (size > 1) bytes[1] = static_cast<char>((i >> 8) & 0xff);
        channel->send_bytes(bytes);
      }
    }
    co_return nullptr;
  });
  table.add("test_outside_probe", [](ob::Args&) -> ob::Task<ob::OrderedJson> {
    auto probe = std::make_shared<Probe>();
    // Window work has to happen on the main thread, while this task waits on the one-shot. Both
    // sides share ownership of it.
    ob::post_main([probe] { probe_outside(probe); });
    std::optional<std::string> text = co_await probe->get();
    // No text, as when the one-shot ends without a value, becomes JSON null.
    co_return text ? ob::OrderedJson::parse(*text) : ob::OrderedJson(nullptr);
  });
  table.add("test_cookies_of_closing_window", [](ob::Args&) -> ob::Task<ob::OrderedJson> {
    auto probe = std::make_shared<Probe>();
    ob::post_main([probe] { read_cookies_of_closing_window(probe); });
    std::optional<std::string> text = co_await probe->get();
    co_return text ? ob::OrderedJson::parse(*text) : ob::OrderedJson(nullptr);
  });
  table.add("test_windows", [](ob::Args&) -> ob::Task<ob::OrderedJson> {
    auto shot = std::make_shared<ob::OneShot<ob::OrderedJson>>();
    ob::post_main([shot] {
      fw::App* app = fw::current_app();
      fw::Window* login = app ? app->window("login") : nullptr;
      // With no app running both entries are false; title, size and url are added when a login
      // window exists.
      ob::OrderedJson answer{{"main", app && app->window("main")}, {"login", login != nullptr}};
      if (login) {
        int width = 0, height = 0;
        gtk_window_get_size(login->gtk(), &width, &height);
        answer["title"] = gtk_window_get_title(login->gtk());
        answer["size"] = {width, height};
        answer["url"] = login->current_url();
      }
      shot->set(answer);
    });
    co_return (co_await shot->get()).value_or(nullptr);
  });
  // With "count": that many events in a row, numbered from 0 in their payload's "n".
  table.add("test_emit", [](ob::Args& a) -> ob::Task<ob::OrderedJson> {
    std::string event = a.text("event");
    auto payload = a.opt_json("payload");
    // Without a count one event goes out with the given payload, or null. With a count the payload
    // is ignored, and a count of 0 sends nothing.
    auto count = a.opt_u64("count");
    if (!count) ob::emit_main(event, payload ? *payload : ob::OrderedJson(nullptr));
    for (std::uint64_t n = 0; count && n < *count; ++n) ob::emit_main(event, ob::OrderedJson{{"n", n}});
    co_return nullptr;
  });
}

// Update tests sign their releases with a key of their own.
void use_test_update_key(ob::UpdaterSettings& settings) {
  // An unset or empty variable leaves the configured key in place.
  if (const char* key = std::getenv("ORBEKHOST_TEST_UPDATE_PUBKEY"); key && *key) settings.public_key = key;
}

}  // namespace

// Same course as the shipped entry point, with the two test hooks passed to run.
int main(int argc, char** argv) {
  int status = ob::run(argc, argv, register_test_commands, use_test_update_key);
  // _Exit runs no exit handlers and need not flush stdio, so buffered output has to be written
  // first.
  std::fflush(nullptr);
  std::_Exit(status);
}
