// The login window through the desktop framework; every step runs on the window thread.
#include "login/login.h"

#include "core/error_map.h"
#include "framework/app.h"

namespace ob {

namespace {

// Carries out the login's window operations on the window thread while the calling task waits.
// Most go through on_main, which posts a closure and brings its result or exception back through a
// one-shot; reading cookies uses its own one-shot because the answer arrives in a later callback.
// No window pointer is kept between steps: each looks the window up by this label, so one that was
// closed meanwhile is found missing.
constexpr const char* label = "login";

// Runs f on the window thread and hands its result (or exception) back to the task.
template <class R>
Task<R> on_main(std::function<R()> f) {
  using Outcome = std::pair<std::exception_ptr, std::optional<R>>;
  // Shared by the task and the posted closure, so it lives until the later of the two is done with
  // it.
  auto shot = std::make_shared<OneShot<Outcome>>();
  post_main([shot, f = std::move(f)] {
    try {
      shot->set({nullptr, f()});
    } catch (...) {
      // An exception must not escape into the window thread's loop; it is carried over and thrown
      // again in the waiting task.
      shot->set({std::current_exception(), std::nullopt});
    }
  });
  std::optional<Outcome> got = co_await shot->get();
  // The one-shot ended without an outcome, so f gave neither a value nor an exception.
  if (!got) throw AppError::make("app");
  if (got->first) std::rethrow_exception(got->first);
  co_return std::move(*got->second);
}

// Null both when no app is running and when the window is gone. Use the pointer within the same
// posted step only, since the window may close between two steps.
fw::Window* login_window() {
  fw::App* app = fw::current_app();
  return app ? app->window(label) : nullptr;
}

class FrameworkLoginWindows final : public LoginWindows {
 public:
  Task<bool> exists() override {
    co_return co_await on_main<bool>([] { return login_window() != nullptr; });
  }

  Task<void> focus() override {
    // The result is a dummy: on_main stores R in an optional, which cannot hold void.
    co_await on_main<bool>([] {
      if (fw::Window* w = login_window()) w->present();
      return true;
    });
  }

  Task<void> open(LoginWindowSpec spec) override {
    co_await on_main<bool>([spec = std::move(spec)] {
      fw::App* app = fw::current_app();
      if (!app) throw framework_error("the application is not running");
      fw::WindowConfig config;
      config.label = label;
      config.url = spec.url;
      config.title = "Orbekhost – Anmelden";
      config.width = 520;
      config.height = 760;
      config.min_width = 420;
      config.min_height = 560;
      config.centered = true;
      config.bridge = false;
      config.allow_navigation = spec.allow_navigation;
      config.on_new_window = spec.on_new_window;
      // Any standard exception from the framework is turned into the error form callers expect,
      // keeping its text.
      try {
        app->create_window(config);
      } catch (const std::exception& e) {
        throw framework_error(e.what());
      }
      return true;
    });
  }

  Task<void> destroy() override {
    co_await on_main<bool>([] {
      if (fw::Window* w = login_window()) w->close();
      return true;
    });
  }

  Task<std::optional<std::string>> current_url() override {
    std::string url = co_await on_main<std::string>([] {
      fw::Window* w = login_window();
      return w ? w->current_url() : std::string();
    });
    // An empty text stands for both a missing window and a window without a URL, and the caller
    // gets none for either.
    co_return url.empty() ? std::nullopt : std::optional(url);
  }

  Task<std::vector<LoginCookie>> cookies(std::string url) override {
    using Result = std::pair<std::vector<LoginCookie>, std::string>;
    auto shot = std::make_shared<OneShot<Result>>();
    // on_main does not fit here: its closure must return the result at once, but cookies_for
    // delivers it through a callback.
    post_main([shot, url] {
      fw::Window* w = login_window();
      // A non-empty second part marks failure, so a missing window is told apart from a window
      // with no cookies.
      if (!w) return void(shot->set({{}, "the login window is gone"}));
      w->cookies_for(url, [shot](std::vector<fw::Cookie> cookies, std::string error) {
        std::vector<LoginCookie> out;
        out.reserve(cookies.size());
        for (auto& c : cookies) out.push_back({std::move(c.name), std::move(c.value)});
        shot->set({std::move(out), std::move(error)});
      });
    });
    std::optional<Result> got = co_await shot->get();
    if (!got || !got->second.empty()) throw framework_error(got ? got->second : "no answer");
    co_return std::move(got->first);
  }
};

}  // namespace

std::shared_ptr<LoginWindows> make_framework_login_windows() { return std::make_shared<FrameworkLoginWindows>(); }

}  // namespace ob
