// Remote commands: status, separate streams, output limit, UTF-8 repair, time-outs and "ssh_exec".
#include "conn_test_util.h"

#include "support/command_call.h"

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;

namespace {

// Runs remote commands over one logged-in connection and checks status, output streams, the size
// limit and time-outs, then the JSON form of the same work through "ssh_exec". SetUp has to trust
// the host key and save the host before it connects. The exec helper reuses that connection for
// each command, so a test can show that it survives a command that timed out; "ssh_exec" finds the
// host by its saved id instead.
class Exec : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    save({host("h", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
    connection = run_task(ssh_connect(host_target("h")));
  }
  ExecOutput exec(const std::string& command, std::chrono::steady_clock::duration timeout = 30s) {
    return run_task(exec_command(connection, command, timeout));
  }

  Sshd sshd;
  std::shared_ptr<SshConnection> connection;
};

}  // namespace

TEST_F(Exec, StatusAndStreams) {
  struct Case {
    std::string command;
    std::optional<std::uint32_t> code;
    std::string out, err;
  };
  // The third command prints the bytes 61 FF 62 C3. FF cannot occur in UTF-8 and C3 begins a
  // sequence that never continues, so each becomes EF BF BD, the replacement character. In the
  // last row the shell dies by a signal, so there is no exit code, but the output sent before is
  // kept.
  std::vector<Case> cases{
      {"true", 0, "", ""},
      {"printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"printf 'a\\377b\\303'", 0,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       ""},
      {"printf partial; kill -9 $$", std::nullopt, "partial", ""},
  };
  for (const auto& c : cases) {
    auto out = exec(c.command);
    EXPECT_EQ(out.code, c.code) << c.command;
    EXPECT_EQ(out.stdout_text, c.out) << c.command;
    EXPECT_EQ(out.stderr_text, c.err) << c.command;
  }
  EXPECT_EQ(to_json(exec("echo hi")).dump(), R"({"code":0,"stdout":"hi\n","stderr":""})");
}

TEST_F(Exec, OutputIsCutNearTheLimitAndTheStatusStillArrives) {
  auto out = exec("head -c 5242880 /dev/zero | tr '\\0' x; printf done >&2; exit 7");
  // "done" and status 7 follow 5242880 bytes of output, so they arrive only if the surplus is
  // still read and dropped; otherwise the remote pipeline would block on a full channel.
  EXPECT_GE(out.stdout_text.size(), exec_output_limit);
  // The cut may fall somewhat past the limit, so only a range is checked.
  EXPECT_LT(out.stdout_text.size(), 5242880u);
  EXPECT_EQ(out.stderr_text, "done");
  EXPECT_EQ(out.code, 7u);
}

TEST_F(Exec, TimeOutEndsTheWaitAndLeavesTheConnection) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { exec("sleep 30", 1s); }), "timeout");
  // Loose enough for a slow machine, yet below the 30 s sleep, so the wait cannot have lasted
  // until the command ended.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(exec("echo still").stdout_text, "still\n");
}

TEST_F(Exec, TimeoutArgumentIsClamped) {
  struct Case {
    std::optional<std::uint64_t> given;
    std::chrono::seconds expected;
  };
  // An absent value gives 30 s; given ones are held between 1 and 600, so 0 becomes 1 and 100000
  // becomes 600.
  for (const auto& c : std::vector<Case>{{std::nullopt, 30s}, {0, 1s}, {2, 2s}, {600, 600s}, {100000, 600s}})
    EXPECT_EQ(exec_timeout(c.given), c.expected);
}

TEST_F(Exec, CommandAnswersAndRefusals) {
  CommandTable table;
  register_ssh_commands(table);
  struct Case {
    std::string body;
    bool resolved;
    std::string text;  // the answer, or the start of the refusal
  };
  // A timeout of 0 is valid and raised to 1 s, which "sleep 5" exceeds; -1 and 1.5 are refused as
  // arguments instead of being clamped.
  std::vector<Case> cases{
      {R"({"target":{"type":"host","id":"h"},"command":"printf x; exit 2","timeout":null})", true,
       R"({"code":2,"stdout":"x","stderr":""})"},
      {R"({"target":{"type":"host","id":"h"},"command":"sleep 5","timeout":0})", false, R"({"code":"timeout"})"},
      {R"({"target":{"type":"local"},"command":"true"})", false, R"({"code":"not_ssh"})"},
      {R"({"target":{"type":"host","id":"h"},"command":"true","timeout":-1})", false, "\"invalid args `timeout`"},
      {R"({"target":{"type":"host","id":"h"},"command":"true","timeout":1.5})", false, "\"invalid args `timeout`"},
      {R"({"target":null,"command":"true"})", false, "\"invalid args `target`"},
      {R"({"target":{"type":"host","id":"h"},"command":7})", false, "\"invalid args `command`"},
  };
  for (const auto& c : cases) {
    auto outcome = call(table, "ssh_exec", c.body);
    EXPECT_EQ(outcome.resolved, c.resolved) << c.body;
    EXPECT_EQ(outcome.text.substr(0, c.text.size()), c.text) << c.body << " -> " << outcome.text;
  }
}
