// The bridge between page and logic: script messages with replies, the app scheme, core commands, events.
#include "framework/app_impl.h"
#include "framework/plugins.h"

#include <gio/gunixinputstream.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace fw {

namespace {

using nlohmann::json;

// Carries commands from a page to the program, and answers and events back. A command arrives as a
// script message or as a POST under /__fw/ipc/; both routes check the window, its origin and the
// invoke key, build an InvokeRequest and end in AppImpl::call, which sends "plugin:" names to the
// core commands and plugins and other names to the handler. Answers are posted to the main thread
// and push out queued events first. The same scheme serves the embedded files and the channel
// streams. Events gather in events_ under events_mutex_ until deliver_events turns them into one
// script per window.
std::string js_string(JSCValue* object, const char* property) {
  JSCValue* v = jsc_value_object_get_property(object, property);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    out = text;
    g_free(text);
  }
  if (v) g_object_unref(v);
  return out;
}

// Quotes text as a JSON string, which is also valid as a literal in the scripts built below. The
// replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it.
std::string json_text(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Answers a script message from the main thread, whichever thread settles the call; events emitted before the
// answer reach the page before it.
std::pair<std::function<void(const std::string&)>, std::function<void(const std::string&)>> script_reply(
    AppImpl* app, WebKitScriptMessageReply* reply, JSCContext* context) {
  // Both callbacks share these references, and the last copy may be dropped on another thread, so
  // the deleters post the unref to the main thread.
  auto shared = std::shared_ptr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply), [](auto* r) {
    run_on_main([r] { webkit_script_message_reply_unref(r); });
  });
  auto js = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(context)),
                                        [](JSCContext* c) { run_on_main([c] { g_object_unref(c); }); });
  // The page gets one string whose prefix tells the outcome: resolving with null arrives as
  // "ok:null", a rejection as "err:" followed by the error text.
  auto answer = [app, shared, js](std::string prefix) {
    return [app, shared, js, prefix](const std::string& text) {
      run_on_main([app, shared, js, message = prefix + text] {
        // Passing false leaves events_scheduled_ alone, because a delivery that was already
        // scheduled is still going to run.
        app->deliver_events(false);
        // From bytes: a large answer (a folder of thousands) was measured and copied once more as a C string.
        GBytes* bytes = g_bytes_new_static(message.data(), message.size());
        JSCValue* value = jsc_value_new_string_from_bytes(js.get(), bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(shared.get(), value);
        g_object_unref(value);
      });
    };
  };
  return {answer("ok:"), answer("err:")};
}

// Holds a reference on the request so that it can be answered after the scheme callback has
// returned. The ipc route keeps it in a shared_ptr, so resolve, reject and the read callback share
// one reference.
struct SchemeAnswer {
  WebKitURISchemeRequest* request;
  explicit SchemeAnswer(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~SchemeAnswer() { g_object_unref(request); }
};

// Answers a request from memory. WebKit may read the stream after this returns, so the bytes move
// into a heap string that the GBytes owns and deletes with its last reference.
void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& type, std::string bytes,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  // The response takes ownership of the headers here, which is why h is not released with the
  // other objects below.
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// The body is a JSON string, so "not found" is sent with its quotes and the page can parse a
// refusal the same way as a command's answer.
void refuse(WebKitURISchemeRequest* request, int status, const std::string& text) {
  finish_bytes(request, status, "application/json", json_text(text));
}

// Copies the headers with lowercased names, since header names ignore case: "X-FW-Key" must match
// the "x-fw-key" comparison in serve_scheme. A request without headers gives an empty list.
std::vector<std::pair<std::string, std::string>> request_headers(WebKitURISchemeRequest* request) {
  std::vector<std::pair<std::string, std::string>> out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer p) {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        static_cast<decltype(out)*>(p)->emplace_back(lower, value);
      },
      &out);
  return out;
}

}  // namespace

WebKitUserContentManager* AppImpl::bridge_content_manager() {
  // One manager is built on first use and handed out from then on, so the script and the message
  // handler are installed once.
  if (bridge_ucm_) return bridge_ucm_;
  bridge_ucm_ = webkit_user_content_manager_new();
  // The key and origin reach only pages of the app origin, before any of their scripts runs.
  std::string source =
      "Object.defineProperty(window, '__frameworkNative', {value: Object.freeze({key: " + json_text(invoke_key_) +
      ", origin: " + json_text(std::string(kAppOrigin)) + "}), writable: false, configurable: false});";
  const char* allow[] = {"app://localhost/*", nullptr};
  // Injection at document start puts the key in place before page scripts run, and only in the top
  // frame, so embedded frames do not receive it.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(bridge_ucm_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(bridge_ucm_, "framework", nullptr);
  // The detail after "::" must equal the handler name registered above, or the signal never
  // reaches this callback.
  g_signal_connect(bridge_ucm_, "script-message-with-reply-received::framework",
                   G_CALLBACK((+[](WebKitUserContentManager* ucm, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer p) -> gboolean {
                     auto* self = static_cast<AppImpl*>(p);
                     // The reply callbacks are made before the checks because a refused caller has
                     // to be answered through them too.
                     auto [resolve, reject] = script_reply(self, reply, jsc_value_get_context(message));
                     // The content manager is shared by bridged windows only; find the one whose page is ours.
                     WindowImpl* caller = nullptr;
                     for (auto& w : self->windows_)
                       if (w->config_.bridge && w->view_ &&
                           webkit_web_view_get_user_content_manager(w->view_) == ucm && w->on_app_origin())
                         caller = w.get();
                     // The key is compared after the object test, since js_string reads a
                     // property. A missing or non-string key reads as an empty string.
                     if (!caller || !jsc_value_is_object(message) || js_string(message, "key") != self->invoke_key_) {
                       reject(json_text("the caller may not invoke commands"));
                       // TRUE tells WebKit that the reply is taken care of, even when the answer
                       // comes later from another thread.
                       return TRUE;
                     }
                     InvokeRequest request;
                     request.name = js_string(message, "cmd");
                     request.body = js_string(message, "args");
                     // With exceptions off, a missing or broken header text parses to a discarded
                     // value; is_object is then false and the command goes on without headers.
                     json headers = json::parse(js_string(message, "headers"), nullptr, false);
                     if (headers.is_object())
                       for (auto& [k, v] : headers.items())
                         if (v.is_string()) {
                           // Names are lowercased as in request_headers, so a command sees the
                           // same spelling on both routes. Values that are not strings are
                           // skipped.
                           std::string lower = k;
                           for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
                           request.headers.emplace_back(lower, v.get<std::string>());
                         }
                     request.resolve = resolve;
                     request.reject = reject;
                     self->call(*caller, std::move(request));
                     return TRUE;
                   })),
                   this);
  return bridge_ucm_;
}

// Routes app: requests of this context to serve_scheme and registers the scheme as secure and
// CORS-enabled, so its pages count as a secure context and may fetch from it. The raw this pointer
// has no destroy notify, so the object must outlive the context's use of the scheme.
void AppImpl::install_bridge(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(
      context, "app",
      [](WebKitURISchemeRequest* request, gpointer p) { static_cast<AppImpl*>(p)->serve_scheme(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

// Dispatches one command and rejects it if nobody takes it. A "plugin:" name needs a permission
// first; with no permission set at all, it is refused. A handler that returns true has taken over
// the duty to settle the request.
void AppImpl::call(WindowImpl& caller, InvokeRequest request) {
  std::string name = request.name;
  // Name and reject are copied because the request is moved into the handler below, and the
  // rejection after it still needs both.
  auto reject = request.reject;
  // A weak reference lets a command keep open_channel for long without keeping the registry alive;
  // once the registry is gone, opening answers null.
  std::weak_ptr<ChannelRegistry> channels = channels_;
  request.open_channel = [channels](const std::string& reference) -> std::shared_ptr<ChannelSender> {
    std::string_view ref(reference);
    if (ref.substr(0, kChannelPrefix.size()) != kChannelPrefix) return nullptr;
    std::string id(ref.substr(kChannelPrefix.size()));
    // The id follows the prefix and may hold 1 to 64 hex digits or hyphens; anything else gives
    // null before the registry creates an entry for it.
    if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
      return nullptr;
    auto registry = channels.lock();
    return registry ? registry->open(id) : nullptr;
  };
  if (name.rfind("plugin:", 0) == 0) {
    if (!context_.permissions || !permitted(*context_.permissions, name, caller.label(), caller.on_app_origin())) {
      reject(json_text(not_allowed_text(name)));
      return;
    }
    // Drops the 7 characters of "plugin:" and splits at the first bar: "plugin:event|listen" gives
    // group "event" and command "listen". Without a bar the whole rest is the group and the
    // command is empty.
    std::string_view rest = std::string_view(name).substr(7);
    auto bar = rest.find('|');
    std::string_view group = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    // Core commands come first, so a plugin of the same group name sees only the commands that
    // core_command leaves unanswered.
    if (core_command(caller, group, command, request)) return;
    for (auto& plugin : plugins_)
      if (plugin->name() == group && plugin->handle(*this, caller, command, request)) return;
    reject(json_text(not_found_text(name)));
    return;
  }
  if (!handler_ || !handler_(std::move(request))) reject(json_text(not_found_text(name)));
}

// Returns true once the request has been settled, by a rejection as well, and false to let the
// plugins try. Each branch joins the void settling call and true with a comma so that both fit in
// one return.
bool AppImpl::core_command(WindowImpl& caller, std::string_view group, std::string_view command,
                           InvokeRequest& request) {
  // Arguments that are not a JSON object become an empty one, so the lookups below find nothing
  // rather than throw.
  json args = json::parse(request.body, nullptr, false);
  if (!args.is_object()) args = json::object();
  auto text_arg = [&](const char* key) {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  if (group == "app") {
    if (command == "version") return request.resolve(json_text(context_.version)), true;
    if (command == "name") return request.resolve(json_text(context_.product_name)), true;
    if (command == "identifier") return request.resolve(json_text(context_.identifier)), true;
    return false;
  }
  if (group == "event") {
    if (command == "listen") {
      std::string event = text_arg("event");
      if (event.empty()) return request.reject(json_text("invalid args `event` for command `listen`")), true;
      // The id is unique across windows and events, and is answered as a bare JSON number, such as
      // 7. An event stays subscribed for this window while its set holds at least one id.
      std::uint64_t id = next_listener_++;
      caller.listeners[event].insert(id);
      return request.resolve(std::to_string(id)), true;
    }
    if (command == "unlisten") {
      std::string event = text_arg("event");
      // On a missing eventId the index operator inserts null, which fails the number test, so
      // nothing is removed. Unknown events and ids are also answered with null.
      if (auto it = caller.listeners.find(event);
          it != caller.listeners.end() && args["eventId"].is_number_unsigned()) {
        it->second.erase(args["eventId"].get<std::uint64_t>());
        // deliver_events tests only whether the event has an entry, so an empty set left here
        // would keep events flowing to a page that no longer listens.
        if (it->second.empty()) caller.listeners.erase(it);
      }
      return request.resolve("null"), true;
    }
    return false;
  }
  if (group == "window") {
    // GTK returns a null title when none was set, and the fallback turns it into an empty string.
    if (command == "title") return request.resolve(json_text(gtk_window_get_title(caller.window_) ?: "")), true;
    if (command == "set_title") {
      gtk_window_set_title(caller.window_, text_arg("value").c_str());
      return request.resolve("null"), true;
    }
    if (command == "is_maximized")
      return request.resolve(gtk_window_is_maximized(caller.window_) ? "true" : "false"), true;
    // Measures the web view rather than the window, so the size is that of the page area in GTK's
    // logical pixels.
    if (command == "inner_size") {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(caller.view_), &a);
      return request.resolve(json{{"width", a.width}, {"height", a.height}}.dump()), true;
    }
    if (command == "close" || command == "destroy") {
      request.resolve("null");
      // The answer is handed over first and the close is posted, so the window is not torn down by
      // this call while its command is still on the stack. The label is captured instead of the
      // window because the window may be gone by then.
      run_on_main([this, label = caller.label()] {
        if (Window* w = window(label)) w->close();
      });
      return true;
    }
    return false;
  }
  return false;
}

// Answers every request of the scheme: embedded files for ordinary paths, and below /__fw/ a
// channel stream or a command, both of which need the key.
void AppImpl::serve_scheme(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u(uri ? uri : "");
  if (u.substr(0, kAppOrigin.size()) != kAppOrigin) return refuse(request, 404, "not found");
  std::string path = "/" + std::string(u.substr(kAppOrigin.size()));
  // Query and fragment are cut before routing and lookup; with neither, find_first_of gives npos
  // and the whole path stays.
  path = path.substr(0, path.find_first_of("?#"));

  if (path.rfind("/__fw/", 0) != 0) {
    if (!context_.assets) return refuse(request, 404, "not found");
    auto asset = lookup_asset(*context_.assets, path);
    if (!asset) return refuse(request, 404, "not found");
    std::vector<std::pair<std::string, std::string>> headers;
    // Only pages carry the policy; scripts, styles and other files go out without it.
    if (asset->html)
      headers.emplace_back("Content-Security-Policy",
                           page_policy(context_.content_security_policy, context_.assets->digests));
    return finish_bytes(request, 200, asset->content_type, std::move(asset->bytes), headers);
  }

  // Bridge requests: only from a bridged window's page on our origin that holds the key.
  WindowImpl* caller = window_of(webkit_uri_scheme_request_get_web_view(request));
  auto headers = request_headers(request);
  const std::string* key = nullptr;
  // key points into the headers vector, so it is valid only until that vector changes. If the
  // header is repeated, the last value counts.
  for (const auto& [k, v] : headers)
    if (k == "x-fw-key") key = &v;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!caller || !caller->config_.bridge || !caller->on_app_origin() || !key || *key != invoke_key_ || !method ||
      std::string_view(method) != "POST")
    return refuse(request, 403, "the caller may not invoke commands");
  // The key is removed so that it does not travel to the command's handler. This has to follow the
  // comparison above, since erasing shifts the elements key points into.
  std::erase_if(headers, [](const auto& h) { return h.first == "x-fw-key"; });

  if (path.rfind("/__fw/channel/", 0) == 0) {
    std::string id = path.substr(14);
    int fds[2];
    // The id is tested before pipe2, so a bad id is refused without any descriptor to close.
    if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos ||
        pipe2(fds, O_CLOEXEC) != 0)
      return refuse(request, 400, "bad channel");
    // The main thread writes to this end, so a full pipe must give EAGAIN instead of blocking the
    // user interface.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // Asks for 1 << 20 = 1048576 bytes of pipe buffer, so fewer writes have to wait for the page.
    // The result is ignored: if the kernel declines, the channel works with the smaller buffer.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // On success the registry owns the write end and closes it. On failure both ends still belong
    // to this function.
    if (!channels_->attach(id, fds[1])) {
      ::close(fds[0]);
      ::close(fds[1]);
      return refuse(request, 409, "channel connected already");
    }
    // TRUE makes the stream own the read end and close it.
    GInputStream* stream = g_unix_input_stream_new(fds[0], TRUE);
    // A length of -1 means unknown: the response stays open and ends when the registry closes the
    // write end.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }

  if (path.rfind("/__fw/ipc/", 0) != 0) return refuse(request, 404, "not found");
  // Decoding comes after the query was cut, so an escaped "?" stays part of the name.
  // "plugin%3Aevent%7Clisten" becomes "plugin:event|listen".
  auto name = percent_decode(path.substr(10));
  if (!name || name->empty()) return refuse(request, 400, "bad command name");

  // Read the whole body, then call.
  struct Pending {
    AppImpl* app;
    std::shared_ptr<SchemeAnswer> answer;
    std::string name, label;
    std::vector<std::pair<std::string, std::string>> headers;
    GOutputStream* sink;
  };
  // Holds what the call needs once the body has arrived. It keeps the window's label, not a
  // pointer, because the window can close during the read; the callback takes ownership and frees
  // it on every path.
  auto* pending = new Pending{this,
                              std::make_shared<SchemeAnswer>(request),
                              *name,
                              caller->label(),
                              std::move(headers),
                              g_memory_output_stream_new_resizable()};
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) body = g_memory_input_stream_new();
  else g_object_ref(body);
  // The body is read asynchronously so that a large upload does not stall the main thread.
  g_output_stream_splice_async(
      pending->sink, body,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr,
      [](GObject* sink, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
        GError* error = nullptr;
        g_output_stream_splice_finish(G_OUTPUT_STREAM(sink), result, &error);
        auto answer = pending->answer;
        if (error) {
          g_error_free(error);
          g_object_unref(sink);
          return refuse(answer->request, 400, "the request body could not be read");
        }
        auto* memory = G_MEMORY_OUTPUT_STREAM(sink);
        InvokeRequest call;
        call.name = pending->name;
        call.raw_body = true;
        // The data belongs to the memory stream, so it is copied into the request before the sink
        // is released below. The byte count is passed because the body may contain zero bytes.
        call.body.assign(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                         g_memory_output_stream_get_data_size(memory));
        g_object_unref(sink);
        call.headers = std::move(pending->headers);
        // The counterpart of script_reply: the outcome travels as the status, 200 or 400, instead
        // of a prefix, and queued events again go out before the answer.
        auto settle = [app = pending->app, answer](int status) {
          return [app, answer, status](const std::string& text) {
            run_on_main([app, answer, status, text] {
              app->deliver_events(false);
              finish_bytes(answer->request, status, "application/json", text);
            });
          };
        };
        call.resolve = settle(200);
        call.reject = settle(400);
        // Looks the window up again by label; if it closed while the body was read, the command is
        // refused and not run.
        Window* caller = pending->app->window(pending->label);
        if (!caller) return refuse(answer->request, 403, "the caller may not invoke commands");
        pending->app->call(static_cast<WindowImpl&>(*caller), std::move(call));
      },
      pending);
  g_object_unref(body);
}

// Forgets what the window's previous page had set up. The registry is shared, so resetting a
// bridged window ends the channels of all windows.
void AppImpl::page_reset(WindowImpl& window) {
  window.listeners.clear();
  if (window.config_.bridge) channels_->reset();
}

// A flood of events (a thousand transfers reporting) reaches the page as a few scripts rather than one script per
// event: after a delivery the next one waits this long and takes everything emitted meanwhile.
constexpr std::chrono::milliseconds kEventPace{50};

// Queues an event and makes sure that one delivery is scheduled. The lock is released before
// anything is posted, since deliver_events takes the same mutex.
void AppImpl::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(events_mutex_);
    events_.push_back({std::string(label), std::string(event), payload_json});
    // The delivery already on its way takes the whole queue, this event included.
    if (events_scheduled_) return;
    events_scheduled_ = true;
    auto now = std::chrono::steady_clock::now();
    // If the last delivery was 20 ms ago, the wait is 50 - 20 = 30 ms; after 50 ms or more it
    // stays 0 and the event goes out at once. Rounding up keeps a remainder such as 0.4 ms from
    // becoming 0.
    if (events_delivered_ + kEventPace > now)
      wait = std::chrono::ceil<std::chrono::milliseconds>(events_delivered_ + kEventPace - now);
  }
  if (wait.count() == 0) return run_on_main([this] { deliver_events(true); });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      [](gpointer p) -> gboolean {
        static_cast<AppImpl*>(p)->deliver_events(true);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// Runs on the main thread, either as the scheduled delivery (true) or ahead of an answer (false).
// A scheduled run that finds the queue already emptied sends no script.
void AppImpl::deliver_events(bool scheduled) {
  std::vector<PendingEvent> events;
  {
    std::lock_guard lock(events_mutex_);
    // Swapping keeps the lock short: other threads can emit again while the scripts are being
    // built.
    events.swap(events_);
    if (scheduled) events_scheduled_ = false;
    events_delivered_ = std::chrono::steady_clock::now();
  }
  std::map<std::string, std::string, std::less<>> lists;  // window label → "[[event, payload], ..."
  for (const PendingEvent& e : events) {
    Window* w = window(e.label);
    if (!w) continue;
    auto& impl = static_cast<WindowImpl&>(*w);
    // Events for a window that is not listening or has left the app origin are dropped, not kept
    // for later.
    if (!impl.config_.bridge || !impl.listeners.contains(e.event) || !impl.on_app_origin()) continue;
    std::string& list = lists[e.label];
    // Events "a" with 1 and "b" with 2 build [["a",1],["b",2] and the script below adds the last
    // bracket. The payload is inserted unchanged, so it must be valid JSON.
    list += list.empty() ? "[[" : ",[";
    list += json_text(e.event) + "," + e.payload_json + "]";
  }
  for (const auto& [label, list] : lists) {
    Window* w = window(label);
    // The test on __frameworkEmit keeps a page that has not defined it yet from raising an error;
    // those events are lost to it.
    std::string script = "window.__frameworkEmit && window.__frameworkEmit(" + list + "]);";
    webkit_web_view_evaluate_javascript(static_cast<WindowImpl&>(*w).view_, script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

}  // namespace fw
