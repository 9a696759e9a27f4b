// Signing in through the real login window against the fake provider's login page, under Xvfb.
#include "app_suite.h"
#include "support/fake_provider.h"

#include <chrono>
#include <thread>

namespace {

using e2e::json;

// Waits (at most 20 s) until check() holds.
template <class F>
bool eventually(F check) {
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The suite's app reaches the fake provider and an unlocked keyring, both started before it.
class Login : public e2e::AppSuite {
 protected:
  static void SetUpTestSuite() {
    fake = new ob::test::FakeProvider();  // points SSL_CERT_FILE at its test CA for the app too
    // Two host names of one machine are two sites: the API on one, the login page on the other.
    ::setenv("ORBEKHOST_API_BASE_URL", (fake->https_origin() + "/api/v1").c_str(), 1);
    ::setenv("ORBEKHOST_SITE_BASE_URL", fake->http_origin().c_str(), 1);
    desktop = new e2e::Desktop();
    keyring = e2e::start_keyring(*desktop);
    session = new e2e::Session(*desktop, TEST_APP);
    session->execute_async(
        "const done = arguments[0]; window.__sessionEvents = [];"
        "window.__framework.listen('session', e => window.__sessionEvents.push(e.payload)).then(() => done(true));");
  }
  static void TearDownTestSuite() {
    delete session;
    keyring.stop();
    delete desktop;
    delete fake;
  }

  void SetUp() override { fake->reset(); }

  json windows() { return session->invoke("test_windows")["ok"]; }
  json session_events() { return session->execute("return window.__sessionEvents;"); }

  static inline ob::test::FakeProvider* fake = nullptr;
  static inline e2e::Process keyring;
};

TEST_F(Login, FormPostSignsInOnce) {
  fake->control("POST", "login", {{"auto_submit", true}});
  EXPECT_EQ(session->invoke("session_state"), json({{"ok", false}}));

  EXPECT_EQ(session->invoke("login_open", {{"language", "de"}}), json({{"ok", nullptr}}));

  // The page's form post set the cookie; it was exchanged once, and the rotated token is kept.
  json issued = fake->control("GET", "logins");
  ASSERT_EQ(issued.size(), 1u);
  auto refresh = fake->requests_to("/api/v1/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(json::parse(refresh[0]["body"].get<std::string>()), json({{"refresh_token", issued[0]}}));
  ASSERT_EQ(fake->requests_to("/login").size(), 2u);  // the page and its form post
  EXPECT_EQ(fake->requests_to("/login")[1]["method"], "POST");

  EXPECT_EQ(session_events(), json({true}));
  EXPECT_EQ(windows(), json({{"main", true}, {"login", false}}));
  EXPECT_EQ(session->invoke("session_state"), json({{"ok", true}}));

  // The keychain holds the rotated token: signing out logs exactly that one out.
  json valid = fake->state()["refresh_tokens"];
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_NE(valid[0], issued[0]);
  EXPECT_EQ(session->invoke("sign_out"), json({{"ok", nullptr}}));
  auto logout = fake->requests_to("/api/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(json::parse(logout[0]["body"].get<std::string>()), json({{"refresh_token", valid[0]}}));
  EXPECT_EQ(session_events(), json({true, false}));
}

TEST_F(Login, OneLoginAtATimeAndCancelEndsIt) {
  fake->control("POST", "login", {{"auto_submit", false}});
  session->execute(
      "window.__first = window.__framework.invoke('login_open', {language: 'en'})"
      ".then(v => ({ok: v === undefined ? null : v}), e => ({err: e})); return null;");
  ASSERT_TRUE(eventually([&] { return windows()["login"] == true; }));
  ASSERT_TRUE(eventually([&] { return !fake->requests_to("/en/login").empty(); }));

  EXPECT_EQ(session->invoke("login_open", {{"language", "de"}}), json({{"err", {{"code", "already_running"}}}}));
  json open = windows();
  EXPECT_EQ(open["login"], true);
  EXPECT_EQ(open["title"], "Orbekhost – Anmelden");
  EXPECT_EQ(open["size"], json({520, 760}));
  EXPECT_EQ(open["url"], fake->http_origin() + "/en/login");

  EXPECT_EQ(session->invoke("login_cancel"), json({{"ok", nullptr}}));
  json first = session->execute_async("const done = arguments[0]; window.__first.then(done);");
  EXPECT_EQ(first, json({{"err", {{"code", "cancelled"}}}}));
  EXPECT_EQ(windows(), json({{"main", true}, {"login", false}}));
  EXPECT_TRUE(fake->requests_to("/api/v1/auth/refresh").empty());

  // The next login starts afresh: no cookie of the earlier window is seen.
  fake->control("POST", "login", {{"auto_submit", true}});
  EXPECT_EQ(session->invoke("login_open", {{"language", "de"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(fake->control("GET", "logins").size(), 1u);
}

TEST_F(Login, ConsoleFramesReachThePageInOrder) {
  fake->control("POST", "login", {{"auto_submit", true}});
  ASSERT_EQ(session->invoke("login_open", {{"language", "de"}}), json({{"ok", nullptr}}));
  json got = session->execute_async(R"(
    const done = arguments[0];
    const f = window.__framework;
    const got = [];
    let id;
    const channel = new f.Channel(m => {
      got.push(m instanceof ArrayBuffer ? Array.from(new Uint8Array(m)) : m);
      if (got.length === 3) f.invoke('socket_close', {id});
      if (m && m.closed) done(got);
    });
    (async () => {
      id = await f.invoke('console_open', {instance: 'inst-1', channel});
      await f.invoke('socket_send', {id, text: 'hallo'});
      await f.invoke('socket_send_binary', new Uint8Array([0, 1, 255]), {headers: {'x-socket': id}});
      await f.invoke('socket_send', {id, text: 'ende'});
    })().catch(e => done({failed: e}));
  )");
  EXPECT_EQ(got, json::parse(R"([{"text":"hallo"}, [0, 1, 255], {"text":"ende"}, {"closed":true}])"));
  auto upgrades = fake->requests_to("/api/v1/ws/instances/inst-1/console");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_TRUE(upgrades[0]["tls"].get<bool>());
  EXPECT_EQ(session->invoke("sign_out"), json({{"ok", nullptr}}));
}

TEST_F(Login, WindowStaysOnWebPages) {
  // Refused navigations leave the page running, so its next step happens; an allowed one would have replaced it.
  fake->control("POST", "login",
                {{"script",
                  "location.href = 'file:///etc/hostname';"
                  "setTimeout(() => { location.href = 'data:text/html,x'; }, 200);"
                  "setTimeout(() => { location.href = 'about:blank#'; }, 400);"
                  "setTimeout(() => { location.href = '/welcome'; }, 600);"}});
  session->execute(
      "window.__login = window.__framework.invoke('login_open', {language: 'de'})"
      ".then(v => ({ok: v === undefined ? null : v}), e => ({err: e})); return null;");
  EXPECT_TRUE(eventually([&] { return windows()["url"] == fake->http_origin() + "/welcome"; })) << windows();
  EXPECT_EQ(session->invoke("login_cancel"), json({{"ok", nullptr}}));
  json ended = session->execute_async("const done = arguments[0]; window.__login.then(done);");
  EXPECT_EQ(ended, json({{"err", {{"code", "cancelled"}}}}));
}

}  // namespace

TEST_F(Login, ApiRequestsUseTheStoredSignIn) {
  fake->control("POST", "login", {{"auto_submit", true}});
  ASSERT_EQ(session->invoke("login_open", {{"language", "en"}}), json({{"ok", nullptr}}));
  ASSERT_EQ(session->invoke("session_state"), json({{"ok", true}}));

  // Forever: the front end asks for "/me" itself once signed in, and may take a one-time answer first.
  fake->script({{"method", "GET"},
                {"path", "/api/v1/me"},
                {"auth", true},
                {"times", -1},
                {"body", {{"name", "Ada"}, {"credits", 12}}}});
  EXPECT_EQ(session->invoke("api_request", {{"method", "GET"}, {"path", "/me"}}),
            json({{"ok", {{"credits", 12}, {"name", "Ada"}}}}));
  EXPECT_EQ(session->invoke("api_request", {{"method", "POST"}, {"path", "/auth/refresh"}}),
            json({{"err", {{"code", "forbidden"}}}}));
  EXPECT_TRUE(fake->requests_to("/api/v1/auth/refresh").size() >= 1u);
  EXPECT_EQ(session->invoke("sign_out"), json({{"ok", nullptr}}));
  EXPECT_EQ(session->invoke("session_state"), json({{"ok", false}}));
}
