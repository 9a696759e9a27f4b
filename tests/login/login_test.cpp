// The login's rules and its whole run against a scripted window, the in-memory keyring and the fake provider.
#include "login/login.h"

#include "api/api_fixture.h"
#include "commands/opener.h"
#include "core/error_map.h"
#include "dispatch/dispatch.h"
#include "support/command_call.h"

#include <condition_variable>

namespace ob {
namespace {

using nlohmann::json;

// A login window whose URL and cookies the test sets; it counts what the login did with it.
class ScriptedWindows final : public LoginWindows {
 public:
  // Runs f under the lock and wakes waiters.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(m);
    // The lambda passed in must return a value, since auto cannot hold void. Callers with nothing
    // to report return a count or a plain 0.
    auto result = f();
    cv.notify_all();
    return result;
  }
  // The condition runs with the lock already held, so it reads the fields directly; calling with()
  // from it would lock the same mutex twice. A timeout records a fatal failure but only leaves
  // this helper, and the test body goes on.
  template <class P>
  void wait(P done) {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), done));
  }

  Task<bool> exists() override {
    co_return with([&] { return open_; });
  }
  Task<void> focus() override {
    with([&] { return ++focuses; });
    co_return;
  }
  Task<void> open(LoginWindowSpec s) override {
    // The failure comes before any field changes, so a refused open leaves opens, spec and url as
    // the previous login left them.
    if (fail_open) throw framework_error("no display");
    with([&] {
      spec = std::move(s);
      open_ = true;
      url = spec->url;
      return ++opens;
    });
    co_return;
  }
  Task<void> destroy() override {
    // Only an open window counts as destroyed. A second destroy yields 0 and leaves the counter
    // alone, so destroys == 1 means one real close, however often the login asked.
    with([&] { return open_ ? (open_ = false, ++destroys) : 0; });
    co_return;
  }
  Task<std::optional<std::string>> current_url() override {
    co_return with([&] {
      // Reads are counted even when the window is closed. The tests use this counter as a clock: a
      // rising url_reads shows that the login's polling has gone round again.
      ++url_reads;
      return open_ ? std::optional(url) : std::nullopt;
    });
  }
  Task<std::vector<LoginCookie>> cookies(std::string for_url) override {
    co_return with([&] {
      ++cookie_reads;
      // The jar is handed out whole whatever URL is asked for, so the fake itself protects no
      // origin. The recorded URL and the read count are what the tests check instead.
      cookie_urls.push_back(for_url);
      return jar;
    });
  }

  std::mutex m;
  std::condition_variable cv;
  // These fields are shared with the running login and change under m. fail_open is read outside
  // the lock, so the tests switch it only between logins.
  bool open_ = false, fail_open = false;
  int opens = 0, focuses = 0, destroys = 0, url_reads = 0, cookie_reads = 0;
  std::string url;
  std::vector<LoginCookie> jar;
  std::vector<std::string> cookie_urls;
  std::optional<LoginWindowSpec> spec;
};

// The condition variable lets a test wait for a URL that is opened from another thread. Revealing
// a path is ignored.
struct RecordingOpener final : Opener {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> opened;
  void reveal(const std::string&) override {}
  void open_url(const std::string& url) override {
    std::lock_guard lock(m);
    opened.push_back(url);
    cv.notify_all();
  }
};

class Login : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ::setenv("ORBEKHOST_SITE_BASE_URL", "https://site.example", 1);
    // A poll every 10 milliseconds keeps the tests that wait for several URL reads short.
    register_login_commands(table, windows, opener, {.poll = std::chrono::milliseconds(10)});
  }
  // The future lets a test move the window, set cookies or cancel while login_open is still
  // unanswered. The default "de" leads to the path without a language prefix.
  std::future<test::Outcome> start(const std::string& language = "de") {
    return test::start_call(table, "login_open", json{{"language", language}}.dump());
  }
  test::Outcome finish(std::future<test::Outcome>& f) {
    // A login that never ends becomes an unresolved outcome with a readable text, so the
    // comparison fails instead of hanging. get() empties the future, so each call is finished
    // once.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no answer"};
    return f.get();
  }
  // The fake knows the cookie's token, so the first refresh can succeed.
  void page_sets_cookie(const std::string& token = "cookie-token") {
    // The token must be known to the fake before it enters the jar, because a login that is
    // already polling may pick up the cookie at once and refresh with it.
    fake.add_refresh_token(token);
    windows->with([&] {
      // Only the third entry may be used: the first has another name, the second is empty and the
      // last comes after a usable one.
      windows->jar = {{"other", "x"}, {"ob_rt", ""}, {"ob_rt", token}, {"ob_rt", "later"}};
      return 0;
    });
  }

  CommandTable table;
  std::shared_ptr<ScriptedWindows> windows = std::make_shared<ScriptedWindows>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST_F(Login, CookieBecomesTheStoredSessionAndOneSessionEvent) {
  page_sets_cookie();
  auto call = start("en");
  EXPECT_EQ(finish(call).text, "null");

  EXPECT_EQ(windows->spec->url, "https://site.example/en/login");
  EXPECT_EQ(windows->destroys, 1);
  EXPECT_EQ(windows->cookie_urls.back(), "https://site.example/en/login");
  auto refresh = fake.requests_to("/api/v1/auth/refresh");
  // One login costs exactly one refresh, and its body carries the cookie's value unchanged.
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0]["body"], R"({"refresh_token":"cookie-token"})");
  // The first refresh rotated the token: the keychain holds the new one.
  auto state = fake.state();
  ASSERT_EQ(state["refresh_tokens"].size(), 1u);
  EXPECT_EQ(world.keyring->get("session"), state["refresh_tokens"][0].get<std::string>());
  EXPECT_EQ(world.events->take(), std::vector<std::string>{"main|session|true"});

  // The flag is free again.
  page_sets_cookie("second");
  auto again = start();
  EXPECT_EQ(finish(again).text, "null");
  EXPECT_EQ(windows->spec->url, "https://site.example/login");
}

TEST_F(Login, CookiesAreReadOnlyOnTheLoginSitesOrigin) {
  auto call = start();
  // open() sets url from the spec, so an address written before opens reaches 1 would be
  // overwritten.
  windows->wait([&] { return windows->opens == 1; });
  windows->with([&] {
    // The host is the same but the port differs, which makes it another origin.
    windows->url = "https://site.example:8443/login";
    return windows->url_reads = 0;
  });
  // Two URL reads later no check that saw the login page is still running.
  windows->wait([&] { return windows->url_reads >= 2; });
  page_sets_cookie();
  // Both counters restart under one lock, with a usable cookie already in the jar. Three more URL
  // reads without a cookie read then show that the origin held the login back, not a missing
  // cookie.
  windows->with([&] { return windows->cookie_reads = windows->url_reads = 0; });
  windows->wait([&] { return windows->url_reads >= 3; });
  windows->with([&] {
    windows->url = "about:blank";
    return windows->url_reads = 0;
  });
  windows->wait([&] { return windows->url_reads >= 3; });
  EXPECT_EQ(windows->cookie_reads, 0);
  // Host names ignore case and the path plays no part in an origin, so this page counts as the
  // login site although it is not the login page.
  windows->with([&] { return windows->url = "https://SITE.example/welcome"; });
  EXPECT_EQ(finish(call).text, "null");
  EXPECT_EQ(windows->cookie_reads, 1);
}

TEST_F(Login, SecondLoginIsRefusedAndCancelEndsTheFirst) {
  auto first = start();
  windows->wait([&] { return windows->opens == 1; });
  // The refused call brings the existing window to the front instead of opening another, hence one
  // focus and still one open.
  EXPECT_EQ(test::call(table, "login_open", R"({"language":"de"})").text, R"({"code":"already_running"})");
  EXPECT_EQ(windows->focuses, 1);
  EXPECT_EQ(windows->opens, 1);
  // A refused argument does not touch the running login either.
  EXPECT_FALSE(test::call(table, "login_open", "{}").resolved);

  EXPECT_EQ(test::call(table, "login_cancel", "{}").text, "null");
  EXPECT_EQ(finish(first).text, R"({"code":"cancelled"})");
  // Cancelling with no login running is also answered with null, so a caller need not know whether
  // one is active.
  EXPECT_EQ(test::call(table, "login_cancel", "{}").text, "null");
  EXPECT_TRUE(world.events->take().empty());
  EXPECT_FALSE(world.keyring->get("session"));

  page_sets_cookie();
  auto next = start();
  EXPECT_EQ(finish(next).text, "null");
}

TEST_F(Login, FailuresAfterTheCookieLeaveTheWindowClosedAndTheFlagFree) {
  page_sets_cookie();
  world.keyring->failing = true;
  // The keyring fails only when the new token is to be stored, after the cookie was found; the
  // window must be gone all the same.
  auto call = start();
  auto outcome = finish(call);
  EXPECT_EQ(json::parse(outcome.text)["code"], "keychain");
  EXPECT_EQ(windows->destroys, 1);
  EXPECT_TRUE(world.events->take().empty());
  world.keyring->failing = false;

  // A token the provider refuses: signed out, and no "session" true.
  windows->with([&] { return windows->jar = {{"ob_rt", "unknown-token"}}, 0; });
  auto refused = start();
  EXPECT_EQ(finish(refused).text, R"({"code":"signed_out"})");
  EXPECT_EQ(windows->destroys, 2);
  EXPECT_EQ(world.events->take(), std::vector<std::string>{"main|session|false"});

  windows->fail_open = true;
  auto no_window = start();
  EXPECT_EQ(finish(no_window).text, R"({"code":"app","message":"no display"})");
  windows->fail_open = false;

  ::setenv("ORBEKHOST_SITE_BASE_URL", "not a url", 1);
  // The address is changed after the commands were registered and still takes effect, so it is
  // read at each login and not once at registration.
  auto bad_site = start();
  EXPECT_EQ(json::parse(finish(bad_site).text)["code"], "app");
  ::setenv("ORBEKHOST_SITE_BASE_URL", "https://site.example", 1);

  page_sets_cookie();
  auto works = start();
  EXPECT_EQ(finish(works).text, "null");
}

TEST(LoginRules, LanguageChoosesThePath) {
  // Only the exact text "en" selects the English path; capitals or a trailing space fall back to
  // the plain one.
  const std::pair<const char*, const char*> cases[] = {
      {"en", "https://site.example/en/login"}, {"EN", "https://site.example/login"},
      {"de", "https://site.example/login"},    {"", "https://site.example/login"},
      {"en ", "https://site.example/login"},
  };
  for (const auto& [language, url] : cases) EXPECT_EQ(login_url("https://site.example", language), url) << language;
  EXPECT_EQ(login_url("http://127.0.0.1:8080", "en"), "http://127.0.0.1:8080/en/login");
}

TEST(LoginRules, NavigationFilter) {
  // Each row is allow_http, the URI and the expected answer. Any https host passes, with the
  // scheme in any case, while about:blank must match exactly. allow_http adds http and nothing
  // else, so file: stays refused.
  const std::tuple<bool, const char*, bool> cases[] = {
      {false, "https://site.example/login", true},
      {false, "HTTPS://other.example/", true},
      {false, "about:blank", true},
      {false, "about:blank#x", false},
      {false, "http://site.example/login", false},
      {true, "http://site.example/login", true},
      {true, "file:///etc/passwd", false},
      {false, "data:text/html,x", false},
      {false, "app://localhost/index.html", false},
      {false, "javascript:alert(1)", false},
  };
  for (const auto& [allow_http, uri, allowed] : cases)
    EXPECT_EQ(login_navigation_allowed(allow_http, uri), allowed) << uri << " " << allow_http;
}

TEST(LoginRules, NewWindowsOpenOnlyHttpsPagesInTheBrowser) {
  auto opener = std::make_shared<RecordingOpener>();
  login_new_window(opener, "http://site.example/help");
  login_new_window(opener, "file:///etc/passwd");
  login_new_window(opener, "https://site.example/help?x=1");
  // The list is read under the opener's lock because the page may be opened on another thread.
  // Comparing the whole list also shows that the http and file addresses added nothing.
  std::unique_lock lock(opener->m);
  ASSERT_TRUE(opener->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !opener->opened.empty(); }));
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://site.example/help?x=1"});
}

TEST(LoginRules, FirstNonEmptyRefreshCookie) {
  // The name is matched with its case, so "OB_RT" is passed over, and the value keeps its spaces.
  EXPECT_EQ(refresh_token_cookie({{"OB_RT", "a"}, {"ob_rt", ""}, {"ob_rt", " b "}, {"ob_rt", "c"}}), " b ");
  EXPECT_FALSE(refresh_token_cookie({{"ob_rt", ""}, {"ob_rt2", "x"}}));
}

}  // namespace
}  // namespace ob
