// The provider account's commands through the dispatcher: api_request, api_download, session_state, sign_out.
#include "api/commands.h"
#include "api_fixture.h"
#include "core/text.h"
#include "support/command_call.h"

#include <fstream>
#include <sstream>

using namespace ob;
using namespace ob::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One call through the dispatcher, as the bridge makes it.
Outcome call(const std::string& name, const json& args) {
  // The static table is registered on the first call and then shared by the tests of the process.
  // C++ guards its initialisation, so calls from two std::async threads cannot register the
  // commands twice.
  static CommandTable table = [] {
    CommandTable t;
    register_api_commands(t);
    return t;
  }();
  return ob::test::call(table, name, args.dump());
}

// Reduces an outcome to one word to compare: "resolved" for success, the code of an error object,
// "refused" for an error that is JSON but not an object, such as a plain string. An error text
// that is not JSON, or an object without a string code, throws and so fails the test.
std::string code_of(const Outcome& o) {
  if (o.resolved) return "resolved";
  auto v = json::parse(o.text);
  return v.is_object() ? v["code"].get<std::string>() : "refused";
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Commands : public ApiTest {
 protected:
  fs::path dir;
  // The base set-up runs first because it resets the shared fake, keyring, limits and events. The
  // directory gets a fresh uuid for each test, so files of one test cannot satisfy the checks of
  // another.
  void SetUp() override {
    ApiTest::SetUp();
    dir = fs::temp_directory_path() / ("ob-api-" + new_uuid());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  json download(const std::string& path, const fs::path& target) {
    return {{"path", path}, {"target", target.string()}};
  }
};

}  // namespace

TEST_F(Commands, ApiRequest) {
  // Signing in first makes sure that the errors below come from the requests themselves and not
  // from a missing session.
  sign_in();
  // The token endpoints are closed, before the method is looked at; other spellings go to the provider.
  EXPECT_EQ(call("api_request", {{"method", ""}, {"path", "/auth/refresh"}}).text, R"({"code":"forbidden"})");
  EXPECT_EQ(code_of(call("api_request", {{"method", "GET"}, {"path", "/Auth/x"}})), "not_found");
  EXPECT_EQ(code_of(call("api_request", {{"method", "GET"}, {"path", "/auth"}})), "not_found");
  EXPECT_EQ(code_of(call("api_request", {{"method", "GET"}, {"path", "/a/../b"}})), "request_failed");
  // The query value is the number 1 where the command takes text, so the arguments are refused
  // with a plain string instead of an error object. The empty request list below shows that
  // nothing was sent.
  EXPECT_EQ(code_of(call("api_request", {{"method", "GET"}, {"path", "/a"}, {"query", {{"n", 1}}}})), "refused");
  EXPECT_EQ(fake.requests_to("/api/v1/a").size(), 0u);

  // An empty query object and a null body both count as absent: the target recorded below has no
  // "?" and the body size is 0.
  auto ok =
      call("api_request", {{"method", "GET"}, {"path", "/account"}, {"query", json::object()}, {"body", nullptr}});
  ASSERT_TRUE(ok.resolved) << ok.text;
  EXPECT_EQ(json::parse(ok.text)["email"], "kunde@example.com");
  auto sent = fake.requests_to("/api/v1/account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "/api/v1/account");
  EXPECT_EQ(sent[0]["body_size"], 0);

  // An answer with an empty body is not a JSON error; the command resolves with null.
  fake.script({{"path", "/api/v1/instances/i1/power"}, {"body", ""}});
  auto posted =
      call("api_request",
           {{"method", "POST"}, {"path", "/instances/i1/power"}, {"query", {{"x", "a b"}}}, {"body", json::object()}});
  EXPECT_EQ(posted.text, "null");
  auto power = fake.requests_to("/api/v1/instances/i1/power");
  ASSERT_EQ(power.size(), 1u);
  // An empty object is still a body and goes out as "{}", unlike the null body above. The space in
  // the query value is form-encoded as "+".
  EXPECT_EQ(power[0]["body"], "{}");
  EXPECT_EQ(power[0]["query"], "x=a+b");
}

// Answers are held whole, so their size is capped; error bodies are read only up to a small cap and then ignored.
TEST_F(Commands, OversizedAnswersFailClearlyAndOthersAreStillAnswered) {
  sign_in();
  ApiLimits small;
  small.answer_bytes = 1000;
  small.error_bytes = 1000;
  set_api_limits(small);
  // The body is valid JSON of 5002 bytes against a limit of 1000, so only its size can make it
  // fail. The limit is passed on in the details.
  fake.script({{"path", "/api/v1/huge"}, {"body", "[" + std::string(5000, ' ') + "]"}});
  EXPECT_EQ(call("api_request", {{"method", "GET"}, {"path", "/huge"}}).text,
            R"({"code":"too_large","details":{"limit":1000}})");
  struct Case {
    std::string body;
    std::string code;
  };
  // The first body is short and valid, so its own code comes through. The second names the same
  // code but runs past the 1000 byte cap, and the third fits with 500 bytes but does not parse;
  // both fall back to the general code.
  for (const auto& c : std::vector<Case>{
           {R"({"error":{"code":"busy"}})", "busy"},
           {R"({"error":{"code":"busy","message":")" + std::string(5000, 'x') + R"("}})", "request_failed"},
           {std::string(500, '['), "request_failed"},
       }) {
    fake.script({{"path", "/api/v1/refused"}, {"status", 409}, {"body", c.body}});
    EXPECT_EQ(code_of(call("api_request", {{"method", "GET"}, {"path", "/refused"}})), c.code);
  }
  // A normal request after the abandoned answers shows that they leave the client usable.
  auto ok = call("api_request", {{"method", "GET"}, {"path", "/account"}});
  EXPECT_TRUE(ok.resolved) << ok.text;
}

TEST_F(Commands, DownloadReplacesTheTargetWhenComplete) {
  sign_in();
  auto target = dir / "backup.tar.gz";
  // The old content must be there beforehand, otherwise the test would show only that a file is
  // created, not that it is replaced.
  std::ofstream(target) << "old";
  fake.script({{"path", "/api/v1/backups/b1"}, {"body", "hello world"}});
  auto got = call("api_download", download("/backups/b1", target));
  // The command resolves with the number of bytes written, here the 11 of "hello world".
  EXPECT_EQ(got.text, "11");
  EXPECT_EQ(read_file(target), "hello world");
  EXPECT_FALSE(fs::exists(dir / "backup.tar.gz.obpart"));

  // A download of zero bytes is a success too and must create the file, although no data ever
  // arrives to be written.
  fake.script({{"path", "/api/v1/backups/empty"}, {"body", ""}});
  EXPECT_EQ(call("api_download", download("/backups/empty", dir / "empty")).text, "0");
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

TEST_F(Commands, DownloadNeverWritesThroughALinkPlantedAsItsPartialFile) {
  sign_in();
  auto target = dir / "report.csv";
  auto victim = dir / "victim";
  std::ofstream(victim) << "precious";
  // The link sits under the name the download uses for its partial file. Opening that name through
  // the link would overwrite the victim, and moving it into place would leave the target as a
  // link.
  fs::create_symlink(victim, dir / "report.csv.obpart");
  fake.script({{"path", "/api/v1/report"}, {"body", "a,b"}});
  EXPECT_EQ(call("api_download", download("/report", target)).text, "3");
  EXPECT_EQ(read_file(target), "a,b");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  // symlink_status looks at the link itself, so a link left behind is noticed even if it points
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "report.csv.obpart")));
}

TEST_F(Commands, FailedDownloadsLeaveNothing) {
  sign_in();
  auto target = dir / "t.bin";
  auto partial = dir / "t.bin.obpart";
  std::ofstream(target) << "old";
  struct Case {
    json script;
    std::vector<std::string> codes;
  };
  // The first answer promises 100 bytes and delivers 5; the second breaks off after 70000 of
  // 100000 bytes. Either of the two codes is accepted for a broken connection, but the old target
  // must survive and the partial file must go.
  for (const auto& c : std::vector<Case>{
           {{{"body", "short"}, {"content_length", 100}}, {"connection_lost", "offline"}},
           {{{"body", std::string(100000, 'x')}, {"cut_after", 70000}}, {"connection_lost", "offline"}},
       }) {
    // The case is const, so the path is added to a copy.
    auto scripted = c.script;
    scripted["path"] = "/api/v1/file";
    fake.script(scripted);
    auto out = call("api_download", download("/file", target));
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code_of(out)), c.codes.end()) << out.text;
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(partial));
  }
  // A refused download touches no file at all, not even a partial file that is there.
  std::ofstream(partial) << "someone else's";
  EXPECT_EQ(code_of(call("api_download", download("/missing", target))), "not_found");
  EXPECT_EQ(read_file(partial), "someone else's");
  EXPECT_EQ(read_file(target), "old");
  // Bad paths and a missing directory.
  EXPECT_EQ(code_of(call("api_download", download("/a?b", target))), "request_failed");
  // The fake has a good answer ready, so the "not_found" comes from the missing local directory
  // and not from the provider. The directory is not created on the way.
  fake.script({{"path", "/api/v1/file"}, {"body", "data"}});
  EXPECT_EQ(code_of(call("api_download", download("/file", dir / "nope" / "t"))), "not_found");
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST_F(Commands, DownloadStopsOnlyWhenThePeerFallsSilent) {
  sign_in();
  // Fetches an access token while the default limits still hold, so that the short limit set next
  // meets the download and not a token refresh.
  run(api_get("/account"));
  http::http_client().set_limits(http::Limits{std::chrono::seconds(10), std::chrono::milliseconds(300)});
  // The delay of 2 seconds is over the 300 ms limit but well under the 10 second one, so only the
  // shorter limit can cause the timeout.
  fake.script({{"path", "/api/v1/slow"}, {"delay", 2}, {"body", "late"}});
  EXPECT_EQ(code_of(call("api_download", download("/slow", dir / "slow"))), "timeout");
  EXPECT_FALSE(fs::exists(dir / "slow"));
  EXPECT_FALSE(fs::exists(dir / "slow.obpart"));
}

TEST_F(Commands, DownloadsToOneTargetDoNotInterleave) {
  sign_in();
  // At 3 MiB each the two downloads have time to overlap. Which call gets the "a" answer and which
  // the "b" is open, so the check accepts either, as long as the file holds one letter throughout.
  const std::size_t size = 3 * 1024 * 1024;
  fake.script({{"path", "/api/v1/big"}, {"body", std::string(size, 'a')}});
  fake.script({{"path", "/api/v1/big"}, {"body", std::string(size, 'b')}});
  auto target = dir / "big";
  auto first = std::async(std::launch::async, [&] { return call("api_download", download("/big", target)); });
  auto second = std::async(std::launch::async, [&] { return call("api_download", download("/big", target)); });
  // Both calls must report the full size; get() also waits for the threads, so the file is read
  // only after both have ended.
  EXPECT_EQ(first.get().text, std::to_string(size));
  EXPECT_EQ(second.get().text, std::to_string(size));
  auto content = read_file(target);
  ASSERT_EQ(content.size(), size);
  EXPECT_TRUE(content == std::string(size, 'a') || content == std::string(size, 'b'));
  EXPECT_FALSE(fs::exists(dir / "big.obpart"));
}

TEST_F(Commands, SessionState) {
  EXPECT_EQ(call("session_state", json::object()).text, "false");
  // The stored value is no token the fake knows, and still the state is true: the command looks
  // only at whether an entry exists and does not ask the provider.
  world.keyring->set("session", "anything");
  EXPECT_EQ(call("session_state", json::object()).text, "true");
  world.keyring->failing = true;
  // A keyring that cannot be read is an error and not "false", which would look like a signed-out
  // user.
  EXPECT_EQ(code_of(call("session_state", json::object())), "keychain");
  EXPECT_EQ(code_of(call("sign_out", json::object())), "keychain");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(world.events->take().empty());
}

TEST_F(Commands, SignOut) {
  // Nothing stored: no request, still the event.
  EXPECT_EQ(call("sign_out", json::object()).text, "null");
  EXPECT_TRUE(fake.requests().empty());
  // Events are recorded as label, name and payload. take() also empties the recorder, so the later
  // check sees only what the second sign-out sends.
  EXPECT_EQ(world.events->take(), std::vector<std::string>{"main|session|false"});

  sign_in();
  ASSERT_TRUE(call("api_request", {{"method", "GET"}, {"path", "/account"}}).resolved);
  // The request before this exchanged "r1" for a new refresh token. It is read now because the
  // sign-out deletes it, and the logout must name this one and not "r1".
  std::string rotated = world.keyring->get("session").value();
  EXPECT_EQ(call("sign_out", json::object()).text, "null");
  auto logout = fake.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(json::parse(logout[0]["body"].get<std::string>()), json({{"refresh_token", rotated}}));
  for (auto& [name, value] : lower_headers(logout[0]))
    EXPECT_TRUE(name != "authorization" && name != "accept") << name;
  EXPECT_TRUE(fake.state()["refresh_tokens"].empty());
  EXPECT_EQ(call("session_state", json::object()).text, "false");
  EXPECT_EQ(world.events->take(), std::vector<std::string>{"main|session|false"});
  // The cached access token is gone too.
  EXPECT_EQ(code_of(call("api_request", {{"method", "GET"}, {"path", "/account"}})), "signed_out");
}

TEST_F(Commands, KeychainRefusingTheDeleteKeepsTheSession) {
  sign_in();
  ASSERT_TRUE(call("api_request", {{"method", "GET"}, {"path", "/account"}}).resolved);
  // Only deletes fail from here on; the stored token can still be read.
  world.keyring->failing_remove = true;
  EXPECT_EQ(code_of(call("sign_out", json::object())), "keychain");
  // The provider is told about the logout even though the local delete fails, while the entry
  // stays and no event claims that the user is signed out.
  EXPECT_EQ(fake.requests_to("/api/v1/auth/logout").size(), 1u);
  EXPECT_TRUE(world.keyring->get("session"));
  EXPECT_TRUE(world.events->take().empty());
  // The cached access token still serves.
  auto before = fake.requests_to("/api/v1/auth/refresh").size();
  EXPECT_TRUE(call("api_request", {{"method", "GET"}, {"path", "/instances"}}).resolved);
  EXPECT_EQ(fake.requests_to("/api/v1/auth/refresh").size(), before);

  // A refused refresh whose token cannot be deleted: no event, the token stays.
  clear_token_cache();
  // With the cache empty the next request has to refresh, and the provider refuses the token. The
  // failed delete then decides the error: "keychain" instead of "signed_out".
  fake.script({{"path", "/api/v1/auth/refresh"}, {"status", 422}});
  EXPECT_EQ(code_of(call("api_request", {{"method", "GET"}, {"path", "/account"}})), "keychain");
  EXPECT_TRUE(world.keyring->get("session"));
  EXPECT_TRUE(world.events->take().empty());
}

TEST_F(Commands, SignOutDoesNotWaitForASilentProvider) {
  sign_in();
  // Of the three limits only the 300 ms one is shorter than the delay of 20 scripted for the
  // logout, so it is the one that lets the sign-out end early. The unanswered logout is not
  // reported as an error, and the local session still goes.
  set_api_limits(ApiLimits{std::chrono::seconds(60), std::chrono::seconds(20), std::chrono::milliseconds(300)});
  fake.script({{"path", "/api/v1/auth/logout"}, {"delay", 20}});
  EXPECT_EQ(call("sign_out", json::object()).text, "null");
  EXPECT_FALSE(world.keyring->get("session"));
  EXPECT_EQ(world.events->take(), std::vector<std::string>{"main|session|false"});
  // Nobody listening at all.
  world.keyring->set("session", "r1");
  // Connecting to this local port is expected to fail at once, which covers a refused connection
  // after the silent one above. The next set-up points the variable back at the fake.
  use_origin("http://127.0.0.1:1");
  EXPECT_EQ(call("sign_out", json::object()).text, "null");
  EXPECT_FALSE(world.keyring->get("session"));
}

TEST_F(Commands, SignOutWaitsForARunningRefresh) {
  world.keyring->set("session", "r1");
  // The delay keeps the refresh open long enough for the sign-out to start in the middle of it.
  // "r1" was not added to the fake, so this scripted answer stands in for a real exchange.
  fake.script(
      {{"path", "/api/v1/auth/refresh"}, {"delay", 1}, {"body", {{"access_token", "a1"}, {"refresh_token", "r2"}}}});
  fake.script({{"path", "/api/v1/account"}, {"body", {{"ok", true}}}});
  auto get = std::async(std::launch::async, [] {
    return call("api_request", {{"method", "GET"}, {"path", "/account"}});
  });
  while (fake.requests_to("/api/v1/auth/refresh").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(call("sign_out", json::object()).text, "null");
  EXPECT_TRUE(get.get().resolved);
  auto logout = fake.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // A sign-out that did not wait would log out "r1", and the refresh would then store "r2" and
  // bring the session back. Naming "r2" here and finding the keyring empty rules out both.
  EXPECT_EQ(json::parse(logout[0]["body"].get<std::string>()), json({{"refresh_token", "r2"}}));
  EXPECT_FALSE(world.keyring->get("session"));
}
