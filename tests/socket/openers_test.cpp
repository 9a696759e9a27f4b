// Console openers against the fake provider: tickets, ws/wss URLs, and the direct VNC path with its domain check.
#include "socket/openers.h"

#include "api/api_fixture.h"
#include "dispatch/dispatch.h"
#include "socket/channel.h"
#include "support/command_call.h"
#include "socket/sockets.h"

#include <future>

namespace ob {
namespace {

using test::CollectingChannel;
using nlohmann::json;

// Calls a command whose "channel" argument refers to the given channel.
test::Outcome call(const CommandTable& table, const std::string& name, const OrderedJson& args,
                   std::shared_ptr<CollectingChannel> channel) {
  // Both callbacks share the promise, so an answer that arrives after the wait below has given up
  // still finds it alive. Just one of them may run, and once: a second set_value would throw.
  auto promise = std::make_shared<std::promise<test::Outcome>>();
  fw::InvokeRequest request;
  request.name = name;
  request.body = args.dump();
  request.resolve = [promise](const std::string& t) { promise->set_value({true, t}); };
  request.reject = [promise](const std::string& t) { promise->set_value({false, t}); };
  // Commands name their channel by reference. "ch" is the one this helper knows; another reference
  // yields null.
  request.open_channel = [channel](const std::string& ref) -> std::shared_ptr<fw::ChannelSender> {
    return ref == "ch" ? channel : nullptr;
  };
  auto future = promise->get_future();
  dispatch(table, std::move(request));
  // A command that does not answer within 30 s turns into a rejected outcome, so the caller's
  // comparison fails instead of the test hanging.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

// Registers the console and the socket commands in one table, because a test opens a console with
// the first set and sends to it with the second.
class Openers : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    register_console_commands(table);
    register_socket_commands(table);
    use_origin(fake.https_origin());
    // The API and the site share the fake's HTTPS origin here. Direct VNC upgrades are later
    // compared with this value in their Origin header.
    site = fake.https_origin();
    ::setenv("ORBEKHOST_SITE_BASE_URL", site.c_str(), 1);
    sign_in();
  }
  // The scripted path is fixed to kvm-1, so a test that uses this must open exactly that machine.
  void console_description(const json& body) {
    fake.script({{"method", "POST"}, {"path", "/api/v1/kvm/kvm-1/console"}, {"body", body}});
  }
  // The one upgrade request the fake saw on a path.
  json upgrade_to(const std::string& path) {
    // Counts with EXPECT because ASSERT cannot be used in a function that returns a value. With no
    // request seen, the caller gets a null json rather than an access past the end.
    auto seen = fake.requests_to(path);
    EXPECT_EQ(seen.size(), 1u) << path;
    return seen.empty() ? json() : seen[0];
  }
  // The name must be given in lower case, as it is compared with lowered headers. A missing header
  // and an empty one both answer "".
  std::string header(const json& request, const std::string& name) {
    for (const auto& [k, v] : test::lower_headers(request))
      if (k == name) return v;
    return "";
  }

  CommandTable table;
  std::string site;
};

TEST_F(Openers, InvalidIdsAreRefusedBeforeAnyRequest) {
  auto channel = std::make_shared<CollectingChannel>();
  // A slash, 65 characters, nothing at all and a space: each id must be refused by both openers.
  for (const std::string& id : {std::string("a/b"), std::string(65, 'a'), std::string(""), std::string("x y")}) {
    EXPECT_EQ(call(table, "console_open", {{"instance", id}, {"channel", "ch"}}, channel).text,
              R"({"code":"invalid_id"})");
    EXPECT_EQ(call(table, "vnc_open", {{"machine", id}, {"channel", "ch"}}, channel).text, R"({"code":"invalid_id"})");
  }
  // No request at all means the id is checked before a ticket or a console description is fetched.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Openers, InstanceConsoleConnectsWithItsTicketOverWss) {
  auto channel = std::make_shared<CollectingChannel>();
  auto opened = call(table, "console_open", {{"instance", "inst-1"}, {"channel", "ch"}}, channel);
  ASSERT_TRUE(opened.resolved) << opened.text;
  // The answer is a JSON string, so it is parsed to get the bare id without its quotes.
  std::string id = json::parse(opened.text).get<std::string>();

  auto tickets = fake.requests_to("/api/v1/ws/ticket");
  ASSERT_EQ(tickets.size(), 1u);
  // Compared as text, so key order and spacing count too.
  EXPECT_EQ(tickets[0]["body"], R"({"instance_id":"inst-1","scope":"console"})");
  auto state = fake.state();
  ASSERT_EQ(state["tickets"].size(), 1u);
  // The fake keys its tickets by their value, so the key is what the upgrade's query must carry.
  std::string ticket = state["tickets"].begin().key();
  auto upgrade = upgrade_to("/api/v1/ws/instances/inst-1/console");
  EXPECT_TRUE(upgrade["tls"].get<bool>());
  EXPECT_EQ(upgrade["query"], "ticket=" + ticket);
  EXPECT_EQ(header(upgrade, "origin"), "");

  EXPECT_EQ(test::call(table, "socket_send", OrderedJson{{"id", id}, {"text", "ls\r"}}.dump()).text, "null");
  // The fake echoes the text inside a JSON object. In the raw string \r is two characters, the
  // escaped form of the carriage return that was sent.
  EXPECT_EQ(channel->until_count(1).at(0).data, R"({"text":"ls\r"})");
  socket_remove(id);
  channel->until_closed();
}

TEST_F(Openers, TicketUrlsEncodeTheTicketAndFollowTheApiScheme) {
  for (bool tls : {true, false}) {
    use_origin(tls ? fake.https_origin() : fake.http_origin());
    fake.script({{"method", "POST"}, {"path", "/api/v1/ws/ticket"}, {"body", {{"ticket", "a+b/c=d"}}}});
    std::string url = test::run(ws_ticket_url("console", "inst-1", "/ws/instances/inst-1/console"));
    std::string origin = tls ? fake.https_origin() : fake.http_origin();
    // Cutting the origin at its first colon keeps "://host:port", so only the scheme is swapped:
    // https gives wss, http gives ws. The path passed in lacks /api/v1, which the result must
    // have. The ticket's +, / and = must be percent-encoded.
    EXPECT_EQ(url, (tls ? "wss" : "ws") + origin.substr(origin.find(':')) +
                       "/api/v1/ws/instances/inst-1/console?ticket=a%2Bb%2Fc%3Dd");
  }
  // A ticket that is a number, a missing one and a body that is no object all end in the same
  // error.
  for (json bad : {json{{"ticket", 42}}, json::object(), json::array()}) {
    fake.script({{"method", "POST"}, {"path", "/api/v1/ws/ticket"}, {"body", bad}});
    EXPECT_EQ(test::run_error(ws_ticket_url("console", "inst-1", "/x")), AppError::make("invalid_data")) << bad;
  }
}

TEST_F(Openers, VncConsolesTakeTheTicketPathUnlessTheBackendIsDirect) {
  struct Case {
    const char* name;
    json description;
    std::string answer_password;  // JSON text
  };
  // None of these names the direct back end exactly, so the description's url must be ignored and
  // a ticket fetched. Only a string password is passed on; a missing or numeric one becomes null.
  const Case cases[] = {
      {"other back end", {{"backend", "other"}, {"url", "wss://evil.example/"}, {"password", "pw"}}, R"("pw")"},
      {"capitals are another value", {{"backend", "ZAVIVORURE"}, {"url", "wss://evil.example/"}}, "null"},
      {"no object", json::array(), "null"},
      {"password not a string", {{"password", 5}}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting afresh for each case keeps the request counts below from including an earlier case.
    fake.reset();
    sign_in("r-" + std::string(c.name));
    clear_token_cache();
    console_description(c.description);
    auto channel = std::make_shared<CollectingChannel>();
    auto opened = call(table, "vnc_open", {{"machine", "kvm-1"}, {"channel", "ch"}}, channel);
    ASSERT_TRUE(opened.resolved) << opened.text;
    auto answer = json::parse(opened.text);
    EXPECT_EQ(answer["password"].dump(), c.answer_password);
    EXPECT_EQ(fake.requests_to("/api/v1/kvm/kvm-1/console")[0]["body"], "{}");
    auto tickets = fake.requests_to("/api/v1/ws/ticket");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0]["body"], R"({"instance_id":"kvm-1","scope":"kvmconsole"})");
    upgrade_to("/api/v1/ws/kvm/kvm-1/console");
    socket_remove(answer["id"]);
    channel->until_closed();
  }
}

TEST_F(Openers, DirectVncUrlsMustStayInTheProvidersDomain) {
  std::string port = std::to_string(fake.https_port());
  // Only wss to the host localhost passes. Refused are plain ws, a name that merely ends in the
  // same letters, an IP address, and localhost as a leading label. The last case has a backslash
  // before the @, where URL parsers can disagree on which part is the host.
  const std::pair<std::string, bool> cases[] = {
      {"wss://localhost:" + port + "/vnc/direct", true},
      {"ws://localhost:" + std::to_string(fake.http_port()) + "/vnc/direct", false},
      {"wss://evillocalhost:" + port + "/vnc/direct", false},
      {"wss://127.0.0.1:" + port + "/vnc/direct", false},
      {"wss://localhost.evil.example:" + port + "/vnc/direct", false},
      {"wss://evil.example\\@localhost:" + port + "/vnc/direct", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    fake.reset();
    sign_in("r-" + url);
    clear_token_cache();
    // The 7 among the protocols must be skipped, which leaves "binary, base64" in the upgrade.
    console_description(
        {{"backend", "zavivorure"}, {"url", url}, {"protocols", {"binary", 7, "base64"}}, {"password", "pw"}});
    auto channel = std::make_shared<CollectingChannel>();
    auto opened = call(table, "vnc_open", {{"machine", "kvm-1"}, {"channel", "ch"}}, channel);
    EXPECT_TRUE(fake.requests_to("/api/v1/ws/ticket").empty());
    if (!allowed) {
      EXPECT_EQ(opened.text, R"({"code":"invalid_data"})");
      EXPECT_TRUE(fake.requests_to("/vnc/direct").empty());
      continue;
    }
    ASSERT_TRUE(opened.resolved) << opened.text;
    auto answer = json::parse(opened.text);
    // The direct path withholds the password even though the description has one; the ticket path
    // would hand over "pw".
    EXPECT_EQ(answer["password"], nullptr);
    auto upgrade = upgrade_to("/vnc/direct");
    EXPECT_EQ(header(upgrade, "origin"), site);
    EXPECT_EQ(header(upgrade, "sec-websocket-protocol"), "binary, base64");
    socket_remove(answer["id"]);
    channel->until_closed();
  }
  // A direct back end without a url is an error too; it does not fall back to the ticket path.
  console_description({{"backend", "zavivorure"}});
  EXPECT_EQ(
      call(table, "vnc_open", {{"machine", "kvm-1"}, {"channel", "ch"}}, std::make_shared<CollectingChannel>()).text,
      R"({"code":"invalid_data"})");
}

TEST(Protocols, StringItemsInOrder) {
  // Items that are not strings are dropped and the rest keep their order. Null or a bare string in
  // place of the array gives an empty list.
  EXPECT_EQ(collect_protocols(OrderedJson::parse(R"(["a", 1, "b", null])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_protocols(OrderedJson()).empty());
  EXPECT_TRUE(collect_protocols(OrderedJson("a")).empty());
}

}  // namespace
}  // namespace ob
