// Signing in on the provider's own login page in a window of its own, taking the refresh token from its cookies.
#pragma once

#include "core/runtime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ob {

class CommandTable;
class Opener;

struct LoginCookie {
  std::string name;
  std::string value;
};

struct LoginWindowSpec {
  std::string url;
  std::function<bool(const std::string& uri)> allow_navigation;
  std::function<void(const std::string& uri)> on_new_window;
};

// The window labelled "login" as the login task sees it. Every operation hops to the window thread.
class LoginWindows {
 public:
  virtual ~LoginWindows() = default;
  virtual Task<bool> exists() = 0;
  virtual Task<void> focus() = 0;
  // Creates the window; a failure throws AppError "app" with the framework's text.
  virtual Task<void> open(LoginWindowSpec spec) = 0;
  virtual Task<void> destroy() = 0;  // a missing window is no failure
  virtual Task<std::optional<std::string>> current_url() = 0;
  // The cookies the window's view would send to url; throws when they cannot be read.
  virtual Task<std::vector<LoginCookie>> cookies(std::string url) = 0;
};

// The window through the desktop framework: untrusted page, own ephemeral context, no bridge.
std::shared_ptr<LoginWindows> make_framework_login_windows();

// The site's "/en/login" for "en", "/login" for every other language; AppError "app" when the site is no URL.
std::string login_url(const std::string& site, const std::string& language);
bool login_navigation_allowed(bool allow_http, const std::string& uri);
// New windows are refused; https pages open in the system browser instead.
void login_new_window(const std::shared_ptr<Opener>& opener, const std::string& uri);
// The first "ob_rt" cookie with a value.
std::optional<std::string> refresh_token_cookie(const std::vector<LoginCookie>& cookies);

struct LoginOptions {
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(500);
};

// "login_open" and "login_cancel".
void register_login_commands(CommandTable& table, std::shared_ptr<LoginWindows> windows,
                             std::shared_ptr<Opener> opener, LoginOptions options = {});

}  // namespace ob
