// Console sockets against the fake provider's WebSocket endpoints, through the socket commands.
#include "socket/sockets.h"

#include "dispatch/dispatch.h"
#include "socket/channel.h"
#include "support/command_call.h"
#include "support/fake_provider.h"

#include <gtest/gtest.h>

#include <future>

namespace ob {
namespace {

using test::CollectingChannel;
using Message = CollectingChannel::Message;

// Blocks the test until the coroutine is done. use_future stores an exception thrown in the task
// and get() rethrows it here, which connect() relies on to catch an AppError. Don't call it from a
// thread the executor needs to finish the task, or get() would wait forever.
template <class T>
T run(Task<T> task) {
  return asio::co_spawn(runtime_executor(), std::move(task), asio::use_future).get();
}

// One fake provider serves the whole suite and is reset before each test, while the command table
// is new for each test. Socket limits outlive a test, so they go back to their defaults both
// before and after it, even when an ASSERT ends the test early.
class Sockets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new test::FakeProvider(); }
  static void TearDownTestSuite() { delete fake; }
  void SetUp() override {
    fake->reset();
    set_socket_limits({});
    register_socket_commands(table);
  }
  void TearDown() override { set_socket_limits({}); }

  std::string ws(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(fake->http_port()) + path; }
  std::string wss(const std::string& path) { return "wss://localhost:" + std::to_string(fake->https_port()) + path; }

  // The socket's id, or the AppError's JSON when the connect failed.
  std::pair<std::string, std::optional<AppError>> connect(const std::string& url,
                                                          std::shared_ptr<CollectingChannel> channel,
                                                          std::optional<std::string> origin = std::nullopt,
                                                          std::vector<std::string> protocols = {}) {
    // Only an AppError becomes a result; another exception passes through and fails the test. On
    // success the error is empty, so callers test it before they use the id.
    try {
      return {run(socket_connect(url, std::move(origin), std::move(protocols), std::move(channel))), std::nullopt};
    } catch (const AppError& e) {
      return {"", e};
    }
  }
  // The text travels inside a JSON body, so it must be valid UTF-8: dump() throws on anything
  // else.
  test::Outcome send(const std::string& id, const std::string& text) {
    return test::call(table, "socket_send", OrderedJson{{"id", id}, {"text", text}}.dump());
  }
  // With raw set, the body is the message's bytes; without it, the body is JSON text holding an
  // array of byte values. Either way the socket's id travels in the x-socket header.
  test::Outcome send_binary(const std::string& body, bool raw, test::Headers headers) {
    return test::call(table, "socket_send_binary", body, raw, std::move(headers));
  }

  static inline test::FakeProvider* fake = nullptr;
  CommandTable table;
};

// A loopback port that nothing listens on.
int closed_port() {
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, which
  // leaves that port without a listener.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Must stay the same text that CollectingChannel counts as the close, or until_closed() would wait
// its full 30 s.
const Message closed{true, R"({"closed":true})"};

TEST_F(Sockets, TextAndBinaryAreRelayedInOrderOverWsAndWss) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto channel = std::make_shared<CollectingChannel>();
    auto [id, error] = connect(tls ? wss("/ws-test/echo") : ws("/ws-test/echo"), channel);
    ASSERT_FALSE(error) << app_error_to_value(*error).dump();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(socket_registered(id));

    EXPECT_EQ(send(id, "eins").text, "null");
    // The length is given explicitly because the literal starts with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(send_binary(std::string("\0\1\xff", 3), true, {{"x-socket", id}}).text, "null");
    // The JSON form of a binary message: 7, 8 and 255 must come back as the three bytes 07 08 ff.
    EXPECT_EQ(send_binary("[7, 8, 255]", false, {{"x-socket", id}}).text, "null");
    // An empty message is still a message and must be echoed as one.
    EXPECT_EQ(send_binary("", true, {{"x-socket", id}}).text, "null");
    EXPECT_EQ(send(id, "zw\xc3\xb6lf \"quoted\"").text, "null");
    std::string big(100000, 'b');
    EXPECT_EQ(send_binary(big, true, {{"x-socket", id}}).text, "null");

    // Waits for all six echoes before closing, so that the close cannot overtake any of them.
    channel->until_count(6);
    EXPECT_EQ(test::call(table, "socket_close", OrderedJson{{"id", id}}.dump()).text, "null");
    auto got = channel->until_closed();
    // Text comes back wrapped in a JSON object and binary data unchanged, in the order sent, with
    // the closing message last.
    std::vector<Message> expected{{true, R"({"text":"eins"})"},
                                  {false, std::string("\0\1\xff", 3)},
                                  {false, "\x07\x08\xff"},
                                  {false, ""},
                                  {true, "{\"text\":\"zw\xc3\xb6lf \\\"quoted\\\"\"}"},
                                  {false, big},
                                  closed};
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(socket_registered(id));
    // Once the socket has ended, sends answer "closed", while closing it again still succeeds.
    EXPECT_EQ(send(id, "late").text, R"({"code":"closed"})");
    EXPECT_EQ(send_binary("x", true, {{"x-socket", id}}).text, R"({"code":"closed"})");
    EXPECT_EQ(test::call(table, "socket_close", OrderedJson{{"id", id}}.dump()).text, "null");
  }
}

TEST_F(Sockets, APageThatIsBehindStopsTheSocketBeingRead) {
  auto channel = std::make_shared<CollectingChannel>();
  // With one message stored the channel counts as behind, so when_below() keeps the relay's
  // callback instead of running it.
  channel->fall_behind_after(1);
  auto [id, error] = connect(ws("/ws-test/echo"), channel);
  ASSERT_FALSE(error) << app_error_to_value(*error).dump();
  // All five sends succeed although the page is behind: only the reading side is held up.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(id, "m" + std::to_string(i)).text, "null");
  // The first echo reaches the page; the relay then waits for the page instead of reading the rest.
  EXPECT_EQ(channel->until_waited_on(), 1u);
  // Runs the kept callback, after which the four remaining echoes must arrive with none lost.
  channel->catch_up();
  std::vector<Message> expected;
  expected.reserve(5);
  for (int i = 0; i < 5; ++i) expected.push_back({true, R"({"text":"m)" + std::to_string(i) + R"("})"});
  EXPECT_EQ(channel->until_count(5), expected);

  // Closed while the page is behind: the socket still ends, and says so.
  auto behind = std::make_shared<CollectingChannel>();
  behind->fall_behind_after(1);
  auto [second, second_error] = connect(ws("/ws-test/echo"), behind);
  ASSERT_FALSE(second_error);
  EXPECT_EQ(send(second, "only").text, "null");
  EXPECT_EQ(behind->until_waited_on(), 1u);
  // catch_up() is not called on this channel, so the closing message has to arrive without the
  // page's callback ever running.
  EXPECT_EQ(test::call(table, "socket_close", OrderedJson{{"id", second}}.dump()).text, "null");
  auto got = behind->until_closed();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), closed);
}

TEST_F(Sockets, ServerThatClosesEndsTheSocketOnce) {
  auto channel = std::make_shared<CollectingChannel>();
  auto [id, error] = connect(ws("/ws-test/close"), channel);
  ASSERT_FALSE(error) << app_error_to_value(*error).dump();
  auto got = channel->until_closed();
  // Nothing was sent from this side: the server's own "bye" is relayed first, then its close is
  // reported.
  EXPECT_EQ(got, (std::vector<Message>{{true, R"({"text":"bye"})"}, closed}));
  EXPECT_FALSE(socket_registered(id));
  EXPECT_EQ(send(id, "x").text, R"({"code":"closed"})");
}

TEST_F(Sockets, OversizedIncomingMessageEndsTheSocket) {
  // The limit is inclusive and concerns what comes in: the echo of 1000 bytes is delivered, the
  // one of 1001 ends the socket. Both sends answer "null", so the larger one is not refused on its
  // way out.
  set_socket_limits({.max_message = 1000});
  auto channel = std::make_shared<CollectingChannel>();
  auto [id, error] = connect(ws("/ws-test/echo"), channel);
  ASSERT_FALSE(error) << app_error_to_value(*error).dump();
  EXPECT_EQ(send_binary(std::string(1000, 'a'), true, {{"x-socket", id}}).text, "null");
  EXPECT_EQ(send_binary(std::string(1001, 'b'), true, {{"x-socket", id}}).text, "null");
  EXPECT_EQ(channel->until_closed(), (std::vector<Message>{{false, std::string(1000, 'a')}, closed}));
  EXPECT_FALSE(socket_registered(id));
}

TEST_F(Sockets, CloseFrameThatIsNeverAnsweredEndsAfterTheLimit) {
  // Shortens the limit to 300 ms, so the end comes well within the 30 s that until_closed() waits.
  set_socket_limits({.connect = std::chrono::milliseconds(300)});
  auto channel = std::make_shared<CollectingChannel>();
  auto [id, error] = connect(ws("/ws-test/mute"), channel);
  ASSERT_FALSE(error) << app_error_to_value(*error).dump();
  EXPECT_EQ(send(id, "hi").text, "null");
  // The echo must be in before the close is asked for, since the expected list below contains it.
  channel->until_count(1);
  test::call(table, "socket_close", OrderedJson{{"id", id}}.dump());
  EXPECT_EQ(channel->until_closed(), (std::vector<Message>{{true, R"({"text":"hi"})"}, closed}));
}

TEST_F(Sockets, TextLengthIsCountedInBytesBeforeTheIdIsLookedAt) {
  auto channel = std::make_shared<CollectingChannel>();
  auto [id, error] = connect(ws("/ws-test/echo"), channel);
  ASSERT_FALSE(error) << app_error_to_value(*error).dump();
  // 2048 bytes is the longest text accepted; one more is refused.
  EXPECT_EQ(send(id, std::string(2048, 'a')).text, "null");
  EXPECT_EQ(send(id, std::string(2049, 'a')).text, R"({"code":"command_too_long"})");
  // An unknown id would answer "closed", so this code shows that the length is checked first.
  EXPECT_EQ(send("no-such-socket", std::string(2049, 'a')).text, R"({"code":"command_too_long"})");
  std::string euros;
  // The euro sign takes three bytes in UTF-8, so 1000 of them make 3000 bytes: over the limit,
  // though the character count is not.
  for (int i = 0; i < 1000; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(send(id, euros).text, R"({"code":"command_too_long"})");
  // The echo's wrapper {"text":""} adds 11 characters to the 2048.
  EXPECT_EQ(channel->until_count(1).at(0).data.size(), 2048u + 11);
  socket_remove(id);
  channel->until_closed();
}

TEST_F(Sockets, SendsThatCannotBeDeliveredFailBeforeAnythingIsQueued) {
  struct Case {
    const char* name;
    std::string body;
    bool raw;
    test::Headers headers;
    std::string answer;
  };
  // The first four have a good body but a header that leads to no socket, and answer "closed". In
  // the last three no socket "s" exists, yet the body's error is reported, so the body is parsed
  // before the id is looked up. The column is that of the last character read: in "[1, 2, 300]"
  // the final 0 is the tenth.
  const Case cases[] = {
      {"unknown id", "x", true, {{"x-socket", "no-such-socket"}}, R"({"code":"closed"})"},
      {"no header", "x", true, {}, R"({"code":"closed"})"},
      {"non-ASCII header", "x", true, {{"x-socket", "id\xc3\xa4"}}, R"({"code":"closed"})"},
      {"line break in header", "x", true, {{"x-socket", "id\n"}}, R"({"code":"closed"})"},
      {"byte above 255",
       "[1, 2, 300]",
       false,
       {{"x-socket", "s"}},
       R"({"code":"invalid_data","message":"invalid value: integer `300`, expected u8 at line 1 column 10"})"},
      {"negative byte",
       "[-1]",
       false,
       {{"x-socket", "s"}},
       R"({"code":"invalid_data","message":"invalid value: integer `-1`, expected u8 at line 1 column 3"})"},
      {"not an array",
       "{}",
       false,
       {{"x-socket", "s"}},
       R"({"code":"invalid_data","message":"invalid type: map, expected a sequence at line 1 column 2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send_binary(c.body, c.raw, c.headers).text, c.answer);
  }
  EXPECT_EQ(send("no-such-socket", "x").text, R"({"code":"closed"})");
  // Closing a socket that does not exist counts as success, unlike sending to one.
  EXPECT_EQ(test::call(table, "socket_close", R"({"id":"no-such-socket"})").text, "null");
}

TEST_F(Sockets, ConnectFailuresCarryTheirCode) {
  auto channel = std::make_shared<CollectingChannel>();
  // All the failing connects share one channel, so that the last check can show that none of them
  // wrote to it.
  auto [id, rejected] = connect(ws("/ws-test/reject"), channel);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(app_error_to_value(*rejected).dump(), R"({"code":"socket_rejected","details":{"status":403}})");

  // The silent endpoint lets the connect run into this limit, which keeps the wait at half a
  // second.
  set_socket_limits({.connect = std::chrono::milliseconds(500)});
  auto [id2, silent] = connect(ws("/ws-test/silent"), channel);
  ASSERT_TRUE(silent);
  EXPECT_EQ(app_error_to_value(*silent).dump(), R"({"code":"timeout"})");
  set_socket_limits({});  // the cases below must fail on their own, not on a slow machine's clock

  auto [id3, refused] = connect("ws://127.0.0.1:" + std::to_string(closed_port()) + "/", channel);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "refused");

  // A certificate the test CA did not sign.
  std::string rogue = fake->rogue_origin();
  auto [id5, untrusted] = connect("wss" + rogue.substr(rogue.find(':')) + "/ws-test/echo", channel);
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(app_error_to_value(*untrusted).dump(), R"({"code":"socket_failed"})");
  // The connect fails in the TLS handshake, so no upgrade request may have been recorded.
  EXPECT_TRUE(fake->requests_to("/ws-test/echo").empty());

  // Not a URL at all, a scheme other than ws or wss, and a URL with a user part.
  for (const char* bad : {"not a url", "http://127.0.0.1/", "wss://user@host/"}) {
    auto [id4, invalid] = connect(bad, channel);
    ASSERT_TRUE(invalid) << bad;
    EXPECT_EQ(invalid->code, "invalid_data");
  }
  // A count of 0 is met at once, so this takes what has arrived without waiting.
  EXPECT_TRUE(channel->until_count(0).empty());
}

TEST_F(Sockets, OriginAndSubProtocolsAreSentOnlyAsValidHeaders) {
  struct Case {
    std::optional<std::string> origin;
    std::vector<std::string> protocols;
    std::optional<std::string> sent_origin, sent_protocols;
  };
  // In the last case both values contain line breaks. Each header must be left out whole, with the
  // connect still succeeding, because a line break sent as it is would start a header of its own,
  // here x-evil.
  const Case cases[] = {
      {"https://site.example", {"binary", "base64"}, "https://site.example", "binary, base64"},
      {std::nullopt, {}, std::nullopt, std::nullopt},
      {"https://site.example\r\nx-evil: 1", {"a\nb"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fake->reset();
    auto channel = std::make_shared<CollectingChannel>();
    auto [id, error] = connect(ws("/vnc/1"), channel, c.origin, c.protocols);
    ASSERT_FALSE(error) << app_error_to_value(*error).dump();
    socket_remove(id);
    channel->until_closed();
    auto requests = fake->requests_to("/vnc/1");
    ASSERT_EQ(requests.size(), 1u);
    std::optional<std::string> origin, protocols;
    for (const auto& h : requests[0]["headers"]) {
      std::string name = h[0];
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char can hold.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "origin") origin = h[1];
      if (name == "sec-websocket-protocol") protocols = h[1];
      EXPECT_NE(name, "x-evil");
    }
    // Comparing optionals tells an absent header from one sent empty.
    EXPECT_EQ(origin, c.sent_origin);
    EXPECT_EQ(protocols, c.sent_protocols);
  }
}

TEST_F(Sockets, FullQueueMakesSendsWaitAndFailWhenTheSocketEnds) {
  // Only four messages fit in the queue and the server stalls for two seconds, so 60 sends of 1
  // MiB each cannot all be written before the socket ends.
  set_socket_limits({.queue = 4});
  auto channel = std::make_shared<CollectingChannel>();
  auto [id, error] = connect(ws("/ws-test/stall?seconds=2"), channel);
  ASSERT_FALSE(error) << app_error_to_value(*error).dump();
  std::string chunk(1 << 20, 'x');
  std::vector<std::future<test::Outcome>> sends;
  sends.reserve(60);
  // The sends are started without waiting for their answers; waiting for each in turn would never
  // put more than one in line.
  for (int i = 0; i < 60; ++i)
    sends.push_back(test::start_call(table, "socket_send_binary", chunk, true, {{"x-socket", id}}));
  int written = 0, refused = 0;
  for (auto& f : sends) {
    auto outcome = f.get();
    if (outcome.text == "null") ++written;
    else if (outcome.text == R"({"code":"closed"})") ++refused;
    else ADD_FAILURE() << outcome.text;
  }
  // How many get through depends on how much the network buffers take in, so the test asks only
  // for at least one of each outcome.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  // Nothing is echoed here, so the closing message is the only one.
  EXPECT_EQ(channel->until_closed(), std::vector<Message>{closed});
}

}  // namespace
}  // namespace ob
