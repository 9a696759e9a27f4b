// The provider API client against the fake provider: requests on the wire, token cache, refresh, retry, errors.
#include "api_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using namespace ob;
using namespace ob::test;
using nlohmann::json;

namespace {

// A request body source over a text, read in small pieces.
struct TextSource : http::ByteSource {
  std::string text;
  std::size_t at = 0;
  explicit TextSource(std::string t) : text(std::move(t)) {}
  Task<std::size_t> read(char* buffer, std::size_t size) override {
    // at never passes text.size(), so the subtraction cannot wrap. Given a large enough buffer,
    // "hello world" comes out as 3, 3, 3 and 2 bytes, then 0, which ends the body.
    std::size_t n = std::min({size, text.size() - at, std::size_t{3}});
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    co_return n;
  }
};

// times -1 keeps the answer in place for every refresh, so repeated refreshes all hand out the
// same access token and leave the same refresh token in the keyring.
json refresh_answer(const std::string& access, const std::string& refresh = "r2") {
  return {{"method", "POST"},
          {"path", "/api/v1/auth/refresh"},
          {"times", -1},
          {"body", {{"access_token", access}, {"refresh_token", refresh}}}};
}

// By default the answer serves one request, after which the fake's own handling of the path
// returns; tests use this to refuse a call once and let the resend through.
json answer(const std::string& path, int status, json body, int times = 1) {
  return {{"path", path}, {"status", status}, {"body", std::move(body)}, {"times", times}};
}

}  // namespace

using ApiClient = ApiTest;

TEST_F(ApiClient, RequestOnTheWire) {
  sign_in();
  auto value = run(api_call("GET", "/account", {{"a b", "x&y=1"}, {"z", "\xC3\xBC/~"}, {"a b", ""}}, std::nullopt));
  EXPECT_EQ(value["email"], "kunde@example.com");

  auto refresh = fake.requests_to("/api/v1/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0]["method"], "POST");
  EXPECT_EQ(json::parse(refresh[0]["body"].get<std::string>()), json({{"refresh_token", "r1"}}));
  std::string host = "127.0.0.1:" + std::to_string(fake.http_port());
  std::string agent = "Orbekhost-Manager/1.0.0-beta.1";
  using H = std::vector<std::pair<std::string, std::string>>;
  // The vectors are compared whole, so header order counts and an extra header fails. The body
  // {"refresh_token":"r1"} is 22 bytes long; no bearer token goes with a refresh.
  EXPECT_EQ(
      lower_headers(refresh[0]),
      (H{{"host", host}, {"user-agent", agent}, {"content-type", "application/json"}, {"content-length", "22"}}));

  auto calls = fake.requests_to("/api/v1/account");
  ASSERT_EQ(calls.size(), 1u);
  // Pairs keep their order and the repeated key is not merged. A space becomes "+", "&" %26, "="
  // %3D, "ü" %C3%BC, "/" %2F and even "~" %7E.
  EXPECT_EQ(calls[0]["target"], "/api/v1/account?a+b=x%26y%3D1&z=%C3%BC%2F%7E&a+b=");
  auto state = fake.state();
  ASSERT_EQ(state["access_tokens"].size(), 1u);
  std::string token = state["access_tokens"][0];
  EXPECT_EQ(lower_headers(calls[0]), (H{{"host", host},
                                        {"user-agent", agent},
                                        {"authorization", "Bearer " + token},
                                        {"accept", "application/json"}}));
  // The stored refresh token was rotated.
  EXPECT_EQ(state["refresh_tokens"][0], world.keyring->get("session").value());

  // No query: no "?"; a JSON body travels compact with its type; the method keeps its case.
  run_error(api_call("get", "/instances", {}, OrderedJson::object()));
  auto lower = fake.requests_to("/api/v1/instances");
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_EQ(lower[0]["method"], "get");
  EXPECT_EQ(lower[0]["target"], "/api/v1/instances");
  EXPECT_EQ(lower[0]["body"], "{}");
  auto headers = lower_headers(lower[0]);
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>("content-type", "application/json")),
            headers.end());
  // What reaches the wire unchecked still cannot add lines to the request.
  auto before = fake.requests().size();
  // api_send skips the path and method rules that make api_get and api_call fail with
  // "request_failed"; here a lower layer refuses, which surfaces as "offline".
  EXPECT_EQ(run_error(api_send(ApiRequest{"GET", "/a\r\nx-evil: 1", {}, {}, {}})).code, "offline");
  EXPECT_EQ(run_error(api_send(ApiRequest{"GET /x HTTP/1.1\r\n", "/a", {}, {}, {}})).code, "offline");
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(ApiClient, HttpsWithTheTestCaByNameAndAddress) {
  sign_in();
  for (const std::string& origin : {fake.https_origin(), "https://127.0.0.1:" + std::to_string(fake.https_port())}) {
    use_origin(origin);
    EXPECT_EQ(run(api_get("/instances")).size(), 1u);
  }
  for (auto& r : fake.requests()) EXPECT_TRUE(r["tls"].get<bool>());
  // A certificate the trusted roots did not sign: refused before any request is sent.
  auto before = fake.requests().size();
  use_origin(fake.rogue_origin());
  // With an empty cache the first thing sent would be the refresh, so the certificate is refused
  // before the refresh token leaves the client.
  clear_token_cache();
  auto refused = run_error(api_get("/instances"));
  EXPECT_EQ(refused.code, "offline");
  EXPECT_NE(refused.message.value_or("").find("certificate verify failed"), std::string::npos) << *refused.message;
  EXPECT_EQ(fake.requests().size(), before);
  // A plain-HTTP peer on the TLS port is a failed connection, not an answer.
  use_origin("https://127.0.0.1:" + std::to_string(fake.http_port()));
  EXPECT_EQ(run_error(api_get("/instances")).code, "offline");
}

TEST_F(ApiClient, TokenWithThirtySecondsLeftIsRefreshedWithThirtyOneReused) {
  static constexpr std::int64_t now = 1'800'000'000;
  set_unix_clock([] { return now; });
  // A token is reused only while more than 30 seconds remain. With exp = now + 30 it is already
  // too old at the second call, giving two refreshes; with now + 31 one refresh serves both calls.
  for (auto [left, refreshes] : std::vector<std::pair<int, std::size_t>>{{30, 2}, {31, 1}}) {
    SCOPED_TRACE(left);
    fake.reset();
    clear_token_cache();
    world.keyring->set("session", "r1");
    fake.script(refresh_answer(jwt_with_payload(R"({"exp":)" + std::to_string(now + left) + "}")));
    fake.script(answer("/api/v1/account", 200, {{"ok", true}}, -1));
    run(api_get("/account"));
    run(api_get("/account"));
    EXPECT_EQ(count("/api/v1/auth/refresh"), refreshes);
    EXPECT_EQ(world.keyring->get("session"), "r2");
  }
}

TEST_F(ApiClient, TokenWithoutUsableExpiryLivesThreeHundredSeconds) {
  std::int64_t now = 1'800'000'000;
  set_unix_clock([&now] { return now; });
  // None of these yields an expiry: plain text, a fraction, 2^63 (one above the int64 maximum) and
  // a payload without exp.
  for (const std::string& access :
       {std::string("opaque-token"), jwt_with_payload(R"({"exp":1.5})"),
        jwt_with_payload(R"({"exp":9223372036854775808})"), jwt_with_payload(R"({"sub":"x"})")}) {
    SCOPED_TRACE(access);
    fake.reset();
    clear_token_cache();
    now = 1'800'000'000;
    world.keyring->set("session", "r1");
    fake.script(refresh_answer(access));
    fake.script(answer("/api/v1/account", 200, nullptr, -1));
    run(api_get("/account"));
    // At 269 seconds 31 of the 300 are left and the token is reused; one second later 30 are left,
    // which the refresh margin no longer allows.
    now += 269;
    run(api_get("/account"));
    EXPECT_EQ(count("/api/v1/auth/refresh"), 1u);
    now += 1;
    run(api_get("/account"));
    EXPECT_EQ(count("/api/v1/auth/refresh"), 2u);
  }
}

// A result of 0 means no usable expiry, and an exp of 0 cannot be told apart from that. A float is
// refused even when whole (1.0), a negative integer passes, and 9223372036854775807 is the last
// value that fits.
TEST(JwtExp, Claims) {
  struct Case {
    std::string token;
    std::int64_t exp;
  };
  for (const auto& c : std::vector<Case>{
           {"no-dots", 0},
           {jwt_with_payload(R"({"exp":1700000000})"), 1700000000},
           {jwt_with_payload(R"({"exp":-5})"), -5},
           {jwt_with_payload(R"({"exp":0})"), 0},
           {jwt_with_payload(R"({"exp":1.0})"), 0},
           {jwt_with_payload(R"({"exp":"1700000000"})"), 0},
           {jwt_with_payload(R"({"exp":9223372036854775807})"), 9223372036854775807},
           {jwt_with_payload(R"({"exp":9223372036854775808})"), 0},
           {jwt_with_payload(R"([1])"), 0},
           {"a." + b64url(R"({"exp":42})"), 42},           // no second dot
           {"a." + b64url(R"({"exp":42})") + "==.s", 42},  // trailing padding removed
           {"a.e30+.s", 0},                                // not the URL-safe alphabet
           {"a.bm90IGpzb24.s", 0},                         // not JSON
       }) {
    EXPECT_EQ(jwt_exp(c.token), c.exp) << c.token;
  }
}

// No access token is cached after sign_in, so all eight calls need one at the same time. They must
// share a single refresh, because each refresh rotates the stored refresh token and parallel ones
// would compete over it.
TEST_F(ApiClient, ParallelCallsWithAStaleTokenRefreshOnce) {
  sign_in();
  std::vector<std::future<OrderedJson>> calls;
  calls.reserve(8);
  for (int i = 0; i < 8; ++i)
    calls.push_back(asio::co_spawn(runtime_executor(), api_get("/account"), asio::use_future));
  for (auto& c : calls) EXPECT_EQ(c.get()["email"], "kunde@example.com");
  EXPECT_EQ(count("/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(count("/api/v1/account"), 8u);
}

TEST_F(ApiClient, RefusedTokenRefreshesOnceAndResendsOnce) {
  sign_in();
  fake.script(answer("/api/v1/account", 401, {{"error", {{"code", "token_expired"}}}}));
  EXPECT_EQ(run(api_get("/account"))["email"], "kunde@example.com");
  EXPECT_EQ(count("/api/v1/auth/refresh"), 2u);
  auto calls = fake.requests_to("/api/v1/account");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(lower_headers(calls[0]), lower_headers(calls[1]));  // a new bearer token

  // Refused again: the second answer's error, no third send.
  fake.reset();
  clear_token_cache();
  sign_in("r9");
  fake.script(answer("/api/v1/account", 401, {{"error", {{"code", "token_expired"}}}}));
  fake.script(answer("/api/v1/account", 401, {{"error", {{"code", "unauthorized"}, {"message", "again"}}}}));
  auto err = run_error(api_get("/account"));
  EXPECT_EQ(err.code, "unauthorized");
  EXPECT_EQ(err.message, "again");
  EXPECT_EQ(count("/api/v1/account"), 2u);
  // One refresh fetched the first token and the first 401 triggered the second; the 401 to the
  // resend must not trigger a third.
  EXPECT_EQ(count("/api/v1/auth/refresh"), 2u);
}

// TextSource only moves forward, so after one send the body is used up and cannot be repeated. A
// 401 that would make another call refresh and resend is handed to the caller instead.
TEST_F(ApiClient, StreamUploadIsNeverResent) {
  sign_in();
  fake.script(answer("/api/v1/files/up", 401, {{"error", {{"code", "token_invalid"}}}}));
  ApiRequest request{"PUT", "/files/up", {}, http::StreamBody{std::make_shared<TextSource>("hello world"), 11}, {}};
  EXPECT_EQ(run_error(api_send(std::move(request))).code, "token_invalid");
  auto calls = fake.requests_to("/api/v1/files/up");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], "hello world");
  auto headers = lower_headers(calls[0]);
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>("content-type", "application/octet-stream")),
            headers.end());
  EXPECT_EQ(count("/api/v1/auth/refresh"), 1u);

  // A source that ends before its announced length fails the send.
  ApiRequest short_body{"PUT", "/files/up", {}, http::StreamBody{std::make_shared<TextSource>("abc"), 10}, {}};
  // read returns 0 after 3 of the 10 announced bytes, so the request can never be completed.
  EXPECT_EQ(run_error(api_send(std::move(short_body))).code, "offline");
}

TEST_F(ApiClient, RefusedRefreshSignsOut) {
  // Both statuses mean the stored refresh token is worthless: the client deletes it and emits one
  // session event. A 503 or a timeout must not do that, as RefreshAnswersThatChangeNothing and
  // TimeLimits check.
  for (int status : {401, 422}) {
    SCOPED_TRACE(status);
    fake.reset();
    clear_token_cache();
    world.keyring->set("session", "r1");
    fake.script({{"path", "/api/v1/auth/refresh"}, {"status", status}});
    EXPECT_EQ(run_error(api_get("/account")).code, "signed_out");
    EXPECT_FALSE(world.keyring->get("session"));
    // take() also empties the list, so the later check sees only events from the second call.
    EXPECT_EQ(world.events->take(), std::vector<std::string>{"main|session|false"});
    // The next call needs no request to know.
    auto before = fake.requests().size();
    EXPECT_EQ(run_error(api_get("/account")), AppError::make("signed_out"));
    EXPECT_EQ(fake.requests().size(), before);
    EXPECT_TRUE(world.events->take().empty());
  }
}

TEST_F(ApiClient, RefreshAnswersThatChangeNothing) {
  world.keyring->set("session", "r1");
  // The missing refresh_token makes the whole answer invalid, and the old "r1" must stay so that a
  // later call can try again.
  fake.script({{"path", "/api/v1/auth/refresh"}, {"body", {{"access_token", "a"}}}});
  EXPECT_EQ(run_error(api_get("/account")), AppError::make("invalid_data"));
  fake.script({{"path", "/api/v1/auth/refresh"}, {"status", 503}, {"body", "<html>"}});
  EXPECT_EQ(run_error(api_get("/account")), AppError::make("server_error").with_status(503));
  EXPECT_EQ(world.keyring->get("session"), "r1");
  EXPECT_TRUE(world.events->take().empty());
  // Nothing stored: signed out without a request.
  world.keyring->remove("session");
  auto before = fake.requests().size();
  EXPECT_EQ(run_error(api_get("/account")).code, "signed_out");
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(ApiClient, RefusedAnswersBecomeErrors) {
  sign_in();
  run(api_get("/account"));  // holds a token from here on
  struct Case {
    int status;
    json body;
    std::string expected;  // the AppError's JSON form
  };
  // Error fields count only when they have the right type; otherwise the status decides, with
  // "server_error" for the 5xx cases and "request_failed" for the others. The HTTP status is added
  // to details unless the body brings its own, as 499 does under a 400. The 401 with an empty body
  // names no token error, so it causes no refresh.
  for (const auto& c : std::vector<Case>{
           {404, "", R"({"code":"request_failed","details":{"status":404}})"},
           {401, "", R"({"code":"request_failed","details":{"status":401}})"},
           {502, "<html>bad gateway</html>", R"({"code":"server_error","details":{"status":502}})"},
           {302, "", R"({"code":"request_failed","details":{"status":302}})"},
           {409,
            {{"error", {{"code", "busy"}, {"message", "Läuft"}, {"details", {{"id", 7}}}}}},
            R"({"code":"busy","details":{"id":7,"status":409},"message":"Läuft"})"},
           {400,
            {{"error", {{"code", "x"}, {"details", {{"status", 499}}}}}},
            R"({"code":"x","details":{"status":499}})"},
           {500,
            {{"error", {{"code", 5}, {"message", true}, {"details", "no"}}}},
            R"({"code":"server_error","details":{"status":500}})"},
           {418, {{"error", "flat"}}, R"({"code":"request_failed","details":{"status":418}})"},
       }) {
    SCOPED_TRACE(c.status);
    auto scripted = answer("/api/v1/thing", c.status, c.body);
    // Points at a path that would answer, so a followed 302 would show up as a second request.
    scripted["headers"] = {{"Location", fake.http_origin() + "/api/v1/account"}};
    fake.script(scripted);
    auto before = fake.requests().size();
    EXPECT_EQ(app_error_to_value(run_error(api_get("/thing"))).dump(), c.expected);
    EXPECT_EQ(fake.requests().size(), before + 1);  // never followed, never retried
  }
}

TEST_F(ApiClient, AnswerBodies) {
  sign_in();
  fake.script(answer("/api/v1/a", 200, ""));
  EXPECT_TRUE(run(api_get("/a")).is_null());
  fake.script(answer("/api/v1/a", 204, ""));
  EXPECT_TRUE(run(api_get("/a")).is_null());
  fake.script(answer("/api/v1/a", 200, R"({"b":1,"a":[true]})"));
  // Keys keep the server's order, "b" before "a"; a sorting JSON type would turn them round.
  EXPECT_EQ(run(api_get("/a")).dump(), R"({"b":1,"a":[true]})");
  fake.script(answer("/api/v1/a", 200, "not json"));
  auto err = run_error(api_get("/a"));
  EXPECT_EQ(err.code, "invalid_data");
  EXPECT_TRUE(err.message && err.message->find("line 1 column") != std::string::npos) << *err.message;
  // A body that breaks off is a transport failure.
  fake.script({{"path", "/api/v1/a"}, {"body", "{\"a\":1}"}, {"content_length", 50}});
  // Only 7 of the 50 announced bytes arrive. They are valid JSON by themselves, so a client that
  // ignored the length would accept them.
  EXPECT_EQ(run_error(api_get("/a")).code, "offline");
}

// The checks run before a token is fetched: even the refresh that a first call needs is not sent,
// so the fake sees nothing at all.
TEST_F(ApiClient, PathAndMethodRulesSendNothing) {
  sign_in();
  // "/a/x..y" is refused although no segment is "..": two adjacent dots anywhere are enough for
  // contains_dotdot, while "a.b." has two that are apart.
  for (std::string path : {"", "account", "/a/../b", "/a/x..y", "/a?b=1", "/a#b", "/a\\b"})
    EXPECT_EQ(run_error(api_get(path)), AppError::make("request_failed")) << path;
  for (std::string method : {"", "GE T", "G\xC3\xA9T", "POST\n"})
    EXPECT_EQ(run_error(api_call(method, "/account", {}, std::nullopt)), AppError::make("request_failed")) << method;
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(contains_dotdot("a..b"));
  EXPECT_FALSE(contains_dotdot("a.b."));
}

TEST_F(ApiClient, TimeLimits) {
  sign_in();
  set_api_limits(ApiLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::seconds(8)});
  fake.script({{"path", "/api/v1/auth/refresh"}, {"delay", 3}});
  EXPECT_EQ(run_error(api_get("/account")).code, "timeout");
  // A refresh that ran out of time says nothing about the refresh token, so it is kept.
  EXPECT_EQ(world.keyring->get("session"), "r1");
  fake.script({{"path", "/api/v1/slow"}, {"delay", 3}});
  EXPECT_EQ(run_error(api_get("/slow")).code, "timeout");
  // Nothing listens: offline.
  use_origin("http://127.0.0.1:1");
  clear_token_cache();
  EXPECT_EQ(run_error(api_get("/account")).code, "offline");
}

// Resolving a name is part of the connect and its limit; the message shown to the user names no host.
TEST_F(ApiClient, NameResolutionIsBoundedAndTheMessageNamesNoHost) {
  sign_in();
  run(api_get("/account"));
  http::http_client().set_limits(http::Limits{std::chrono::milliseconds(300), std::chrono::seconds(5)});
  http::Request request;
  request.method = "GET";
  request.url = "https://no-such-host.invalid/feed";
  AppError e = run_error(http::http_client().send(std::move(request)));
  // The .invalid domain is reserved and never resolves. Depending on the resolver, that shows as a
  // quick failure or as a time limit running out, so both codes are accepted.
  EXPECT_TRUE(e.code == "offline" || e.code == "timeout") << e.code;
  EXPECT_EQ(e.message.value_or("").find("no-such-host"), std::string::npos) << *e.message;
  // The client goes on serving.
  EXPECT_EQ(run(api_get("/account"))["email"], "kunde@example.com");
}

// What the user reads of a failed request names neither the server nor its address or port.
TEST_F(ApiClient, FailureMessagesNameNoHostOrAddress) {
  int closed_port;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block, so a
    // later connect to that number is refused.
    asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = gone.local_endpoint().port();
  }
  struct Case {
    const char* what;
    std::string origin;
  };
  std::vector<Case> cases{
      {"refused connect", "http://127.0.0.1:" + std::to_string(closed_port)},
      {"certificate from an unknown issuer", fake.rogue_origin()},
      {"plain HTTP on the TLS port", "https://127.0.0.1:" + std::to_string(fake.http_port())},
      {"scheme the client does not speak", "ftp://files.example.net:2121"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = "GET";
    request.url = c.origin + "/feed";
    AppError e = run_error(http::http_client().send(std::move(request)));
    EXPECT_EQ(e.code, "offline") << c.what;
    std::string authority = c.origin.substr(c.origin.find("://") + 3);
    // Splitting at the last colon relies on each origin naming its port: "files.example.net:2121"
    // gives the host "files.example.net" and the port "2121".
    std::string host = authority.substr(0, authority.rfind(':'));
    std::string port = authority.substr(authority.rfind(':') + 1);
    std::string message = e.message.value_or("");
    EXPECT_EQ(message.find(host), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(message.find(port), std::string::npos) << c.what << ": " << message;
  }
}

TEST_F(ApiClient, FakeProviderEndpointsForOtherComponents) {
  sign_in();
  auto ticket = run(api_call("POST", "/ws/ticket", {}, OrderedJson{{"instance_id", "inst-1"}, {"scope", "console"}}));
  ASSERT_TRUE(ticket["ticket"].is_string());
  EXPECT_EQ(fake.state()["tickets"][ticket["ticket"].get<std::string>()]["scope"], "console");
  EXPECT_EQ(run(api_get("/kvm/kvm-1"))["ipv4_address"], "127.0.0.1");
  EXPECT_EQ(run(api_get("/kvm/kvm-1/credentials"))["user"], "root");
  EXPECT_EQ(run(api_get("/instances/inst-1/sftp"))["available"], true);
  // A scripted answer behind the bearer check.
  fake.script({{"path", "/api/v1/kvm/kvm-2"}, {"auth", true}, {"times", -1}, {"body", {{"id", "kvm-2"}}}});
  EXPECT_EQ(run(api_get("/kvm/kvm-2"))["id"], "kvm-2");
  fake.control("POST", "reset");
  fake.script({{"path", "/api/v1/kvm/kvm-2"}, {"auth", true}, {"body", {{"id", "kvm-2"}}}});
  // The client still holds both tokens while the reset made the fake forget them. Registering the
  // refresh token again lets the refresh succeed; a refused refresh would sign the client out.
  fake.add_refresh_token(world.keyring->get("session").value());
  run(api_get("/kvm/kvm-2"));  // the old token is refused, the refresh gets a new one, the script answers
  EXPECT_EQ(count("/api/v1/kvm/kvm-2"), 2u);
}

// The caller's cancel comes just after a step of its exchange (the head, then the body) ended on the connection's
// strand, before the caller took the result: whatever that step left behind is gone by then.
TEST(HttpClient, ACancelAsAStepEndsReachesNothingTheStepLeftBehind) {
  // A bare listener takes the fake's place, because the test decides itself when each part of the
  // answer is written.
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/x";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  auto strand = asio::make_strand(runtime_executor());
  // The promise is passed by pointer and must live until the coroutine ends; it tells the test
  // thread that the head has arrived and the body read is next.
  auto fetch = [](std::string url, std::promise<void>* head_read) -> Task<std::string> {
    auto response = co_await http::http_client().send(http::Request{"GET", std::move(url), {}, {}, {}});
    head_read->set_value();
    char body[16];
    std::size_t n = co_await response->read_some(body, sizeof body);
    co_return std::string(body, n);
  };
  for (bool in_body : {false, true}) {
    int ended_first = 0;
    // Which comes first, the step's end or the cancel, is up to thread timing, so the race is run
    // many times and ended_first counts the rounds that hit the wanted order.
    for (int i = 0; i < 300; ++i) {
      asio::cancellation_signal cancel;
      std::promise<void> head_read;
      auto got = asio::co_spawn(strand, fetch(url, &head_read),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
      auto peer = listener.accept();
      asio::streambuf request;
      asio::read_until(peer, request, "\r\n\r\n");
      if (in_body) {
        // In the body round the head goes out first, and the wait makes sure that send() has
        // returned before the strand is blocked.
        asio::write(peer, asio::buffer(head));
        head_read.get_future().wait();
      }
      // The caller's strand is held while the step's bytes go out, so the step ends first and the caller's
      // resumption queues behind the cancel.
      std::promise<void> holding;
      std::atomic<bool> sent{false};
      asio::post(strand, [&] {
        holding.set_value();
        while (!sent) std::this_thread::yield();
        // Time for the connection's strand to read the bytes and finish the step while the caller
        // cannot run.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Emitted on the strand the coroutine runs on, since an Asio cancellation signal must not
        // be emitted while its slot is in use on another thread.
        cancel.emit(asio::cancellation_type::terminal);
      });
      // The write must wait until the strand is really held, or the caller could resume before the
      // cancel is emitted.
      holding.get_future().wait();
      asio::write(peer, asio::buffer(in_body ? std::string("ok") : head + "ok"));
      sent = true;
      try {
        EXPECT_EQ(got.get(), "ok");
        ++ended_first;
      } catch (const boost::system::system_error& e) {
        // The head was read; the cancel stopped the caller before it asked for the body.
        EXPECT_FALSE(in_body) << e.what();
        ++ended_first;
      } catch (const AppError&) {
        // The cancel reached the step before it ended.
      }
    }
    // Without one such round the loop would have passed while testing nothing.
    EXPECT_GT(ended_first, 0) << (in_body ? "body" : "head");
  }
}

TEST(Origins, CompiledInUnlessTheEnvironmentSaysOtherwise) {
  ::unsetenv("ORBEKHOST_SITE_BASE_URL");
  EXPECT_EQ(site_url(), "https://www.orbekhost.com");
  ::setenv("ORBEKHOST_SITE_BASE_URL", "http://127.0.0.1:9", 1);
  // The variable is looked up at call time, so a change within the running process takes effect.
  EXPECT_EQ(site_url(), "http://127.0.0.1:9");
  ::unsetenv("ORBEKHOST_SITE_BASE_URL");
}
