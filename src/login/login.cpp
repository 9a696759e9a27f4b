// The login: open the provider's page, watch it until the refresh-token cookie appears, then keep the token.
#include "login/login.h"

#include "api/api_client.h"
#include "commands/opener.h"
#include "core/events.h"
#include "dispatch/dispatch.h"
#include "secrets/secrets.h"
#include "socket/ws_url.h"

#include <atomic>

namespace ob {

namespace {

// True while one login runs; set and cleared by exchange only.
std::atomic<bool> login_active{false};

// Clears the flag when the login's state goes, however the login ends.
struct ActiveLogin {
  ActiveLogin() = default;
  // A copy's destructor would clear the flag while the login it was copied from still runs.
  ActiveLogin(const ActiveLogin&) = delete;
  ActiveLogin& operator=(const ActiveLogin&) = delete;
  ~ActiveLogin() { login_active.exchange(false); }
};

// The lower-case scheme, so "HTTPS:" compares equal to "https". Empty when there is no colon or a
// character before it does not belong in a scheme.
std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

bool same_origin(const std::string& a, const WsUrl& b) {
  try {
    WsUrl u = parse_url(a);
    return u.scheme == b.scheme && u.host == b.host && u.port == b.port;
  } catch (const AppError&) {
    return false;  // about:blank and other URLs without an origin of their own
  }
}

// Runs one login from start to end: claim the flag, open the window, poll for the cookie, store
// the token. Any exception on the way leaves through ActiveLogin, which frees the flag for the
// next try.
Task<OrderedJson> run_login(std::shared_ptr<LoginWindows> windows, std::shared_ptr<Opener> opener,
                            LoginOptions options, std::string language) {
  // exchange tests and claims in one step, so of two simultaneous calls one gets through. The
  // loser brings the open window forward, and a failure in doing so does not replace its
  // "already_running" error.
  if (login_active.exchange(true)) {
    try {
      if (co_await windows->exists()) co_await windows->focus();
    } catch (...) {
    }
    throw AppError::make("already_running");
  }
  // Created after the check on purpose: a refused second call must not clear the flag of the login
  // that is running.
  ActiveLogin active;

  std::string url = login_url(site_url(), language);
  WsUrl origin = parse_url(url);
  // Plain http is let through only when the site itself is configured with it.
  bool allow_http = origin.scheme == "http";
  LoginWindowSpec spec{url, [allow_http](const std::string& uri) { return login_navigation_allowed(allow_http, uri); },
                       [opener](const std::string& uri) { login_new_window(opener, uri); }};
  co_await windows->open(std::move(spec));

  std::string token;
  for (;;) {
    co_await sleep_for(options.poll);
    // The window disappears when the user closes it or "login_cancel" destroys it; both end here.
    if (!co_await windows->exists()) throw AppError::make("cancelled");
    std::optional<std::string> current = co_await windows->current_url();
    // Cookies are read only while the window shows the site's own origin, not during a detour to
    // another one.
    if (!current || !same_origin(*current, origin)) continue;
    std::vector<LoginCookie> cookies;
    try {
      cookies = co_await windows->cookies(url);
    } catch (...) {
      continue;  // the next check tries again
    }
    if (auto found = refresh_token_cookie(cookies)) {
      token = std::move(*found);
      break;
    }
  }

  // The token is already in hand, so a failure to close the window must not lose it.
  try {
    co_await windows->destroy();
  } catch (...) {
  }
  // The order matters: the new token is stored before the cache is cleared, and the event goes out
  // after an access token was obtained. If that request throws, no "session" event is sent
  // although the token is stored.
  co_await secret_set(session_account, token);
  clear_token_cache();
  co_await current_access_token(std::nullopt);
  emit_main("session", true);
  co_return nullptr;
}

}  // namespace

// Only scheme and authority of the site are used; a path in it is dropped.
std::string login_url(const std::string& site, const std::string& language) {
  WsUrl base;
  try {
    base = parse_url(site);
  } catch (const AppError& e) {
    throw AppError::with_source("app", e.message.value_or(e.code));
  }
  return base.scheme + "://" + base.authority() + (language == "en" ? "/en/login" : "/login");
}

bool login_navigation_allowed(bool allow_http, const std::string& uri) {
  std::string scheme = scheme_of(uri);
  if (scheme == "https") return true;
  if (uri == "about:blank") return true;
  return allow_http && scheme == "http";
}

// Opening runs on the blocking pool, so the caller does not wait for it. Nobody waits for the
// outcome, so errors end here.
void login_new_window(const std::shared_ptr<Opener>& opener, const std::string& uri) {
  if (scheme_of(uri) != "https" || !opener) return;
  asio::post(blocking_pool(), [opener, uri] {
    try {
      opener->open_url(uri);
    } catch (...) {
    }
  });
}

std::optional<std::string> refresh_token_cookie(const std::vector<LoginCookie>& cookies) {
  for (const auto& c : cookies)
    if (c.name == "ob_rt" && !c.value.empty()) return c.value;
  return std::nullopt;
}

void register_login_commands(CommandTable& table, std::shared_ptr<LoginWindows> windows,
                             std::shared_ptr<Opener> opener, LoginOptions options) {
  table.add("login_open", [windows, opener, options](Args& a) -> Task<OrderedJson> {
    std::string language = a.text("language");
    co_return co_await run_login(windows, opener, options, std::move(language));
  });
  // Closes the window and nothing more. The polling loop of run_login notices at its next check,
  // by default within about 500 ms, and fails with "cancelled".
  table.add("login_cancel", [windows](Args&) -> Task<OrderedJson> {
    try {
      co_await windows->destroy();
    } catch (...) {
    }
    co_return nullptr;
  });
}

}  // namespace ob
