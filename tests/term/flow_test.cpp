// Flow control: unacknowledged output holds the remote through the SSH window while other terminals go on.
#include "ssh_conn/conn_test_util.h"
#include "term/terminals.h"
#include "term_test_util.h"

using namespace ob;
using namespace ob::test;

namespace {

class Flow : public ConnTest {
 protected:
  // The server's key must be trusted and host "h" saved before open() can connect to it by that
  // id.
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    save({host("h", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
    register_term_commands(table);
  }
  std::string open(const std::shared_ptr<RecordingChannel>& ch) {
    auto o = call_with_channel(table, "term_open",
                               R"({"target":{"type":"host","id":"h"},"cols":80,"rows":24,"channel":"ch"})", ch);
    EXPECT_TRUE(o.resolved) << o.text;
    return OrderedJson::parse(o.text).get<std::string>();
  }
  Outcome cmd(const std::string& name, const OrderedJson& body) { return call(table, name, body.dump()); }

  static std::uint64_t received(RecordingChannel& ch) { return ch.output().size(); }

  Sshd sshd;
  CommandTable table;
};

// Has to stay well above output_window plus what the buffers on the way can hold, or head would
// finish even while the output is held.
constexpr std::uint64_t flood = 30'000'000;

}  // namespace

TEST_F(Flow, UnackedOutputStopsTheReaderAndHoldsTheRemote) {
  auto marker = sshd.dir() / "flood-done";
  auto first = std::make_shared<RecordingChannel>();
  std::string id = open(first);
  cmd("term_write",
      {{"id", id}, {"data", "head -c " + std::to_string(flood) + " /dev/zero; touch '" + marker.string() + "'\n"}});
  // Nothing is acknowledged yet, so the output passes the window and should then stall.
  ASSERT_TRUE(first->wait_until([](const auto& ms) { return RecordingChannel::joined(ms).size() > output_window; }));

  // The same connection still serves a second terminal while the first one waits.
  auto second = std::make_shared<RecordingChannel>();
  std::string other = open(second);
  // The shell drops the empty quotes, but the terminal's echo of the typed line keeps them, so
  // only the command's real output matches "second-ok".
  cmd("term_write", {{"id", other}, {"data", "echo sec''ond-ok\n"}});
  ASSERT_TRUE(second->wait_for_text("second-ok")) << second->output();

  // Measured after a full exchange on the second terminal, which gave an unheld flood time to run
  // past the bound.
  std::uint64_t held = received(*first);
  EXPECT_LE(held, output_window + 2 * batch_limit);
  for (const auto& m : first->messages()) EXPECT_LE(m.text.size(), 2 * batch_limit);
  EXPECT_TRUE(first->json().empty());
  // touch runs only after head has written everything, so a marker would mean the remote was not
  // held back.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the remote ran on";

  // Acknowledging lets output flow again; acknowledging more than was sent is harmless.
  cmd("term_ack", {{"id", id}, {"bytes", held + 12345}});
  ASSERT_TRUE(first->wait_until([&](const auto& ms) { return RecordingChannel::joined(ms).size() > held; }));

  // Closing while output is outstanding still ends the terminal with its one exit message.
  EXPECT_EQ(cmd("term_close", {{"id", id}}).text, "null");
  ASSERT_TRUE(first->wait_for_end()) << received(*first);
  EXPECT_EQ(first->json().size(), 1u);
  // Fewer bytes than the flood show that closing did not first deliver all the rest.
  EXPECT_LT(received(*first), flood);

  cmd("term_write", {{"id", other}, {"data", "exit 3\n"}});
  ASSERT_TRUE(second->wait_for_end());
  // The second shell's own exit status arrives, so closing the first terminal left the shared
  // connection working.
  EXPECT_EQ(second->json(), std::vector<std::string>{R"({"exit":3})"});
}

TEST_F(Flow, AcknowledgedOutputArrivesWholeAndInOrder) {
  auto ch = std::make_shared<RecordingChannel>();
  std::string id = open(ch);
  std::atomic<bool> done{false};
  // The page's side: acknowledge every message as it is consumed.
  std::thread acker([&] {
    // Kept across rounds so that each message is acknowledged once, with its own size; JSON
    // messages carry no output and are skipped.
    std::size_t seen = 0;
    while (!done) {
      auto ms = ch->messages();
      for (; seen < ms.size(); ++seen)
        if (!ms[seen].json) call(table, "term_ack", OrderedJson{{"id", id}, {"bytes", ms[seen].text.size()}}.dump());
      if (!ms.empty() && ms.back().json) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Without -onlcr the terminal would turn each "\n" into "\r\n" and the output would not match
  // the expected text.
  cmd("term_write", {{"id", id}, {"data", "stty -onlcr; seq 1 400000; exit\n"}});
  bool ended = ch->wait_until([](const auto& ms) { return !ms.empty() && ms.back().json; });
  // Ends the acker even if the wait timed out. The join comes before the first ASSERT, which
  // returns from the test: destroying a running thread object would end the process.
  done = true;
  acker.join();
  ASSERT_TRUE(ended);
  std::string out = ch->output();
  std::string expected;
  for (int i = 1; i <= 400000; ++i) expected += std::to_string(i) + "\n";
  // Skips the prompt and the echoed command, which come before the first numbers.
  auto at = out.find("1\n2\n3\n4\n");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.substr(at, expected.size()), expected);
  EXPECT_EQ(ch->json(), std::vector<std::string>{R"({"exit":0})"});
}
