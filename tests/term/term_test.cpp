// Terminals against a private sshd: open, echo, resize, start text, exit message, close and refusals.
#include "ssh_conn/conn_test_util.h"
#include "term/terminals.h"
#include "term_test_util.h"

#include "commands/shell_commands.h"

#include <csignal>

using namespace ob;
using namespace ob::test;

namespace {

// Runs the term_* commands end to end against an sshd that belongs to the test. The fixture saves
// a host with a key login and fills a command table; a test opens a terminal through that table,
// types shell lines with term_write and waits for their output on a RecordingChannel. The last
// message on the channel is the JSON exit message, which tells a test that the terminal is over.
// Tests that check the number of open terminals compare terminal_count() with a value taken at
// their start, not with zero.
SshdOptions accepting_colorterm() {
  SshdOptions o;
  // sshd drops environment variables sent by a client unless AcceptEnv names them, so without this
  // line $COLORTERM would be empty in the shell. TERM travels with the terminal request itself and
  // needs no entry.
  o.extra_config = "AcceptEnv COLORTERM\n";
  return o;
}

class Term : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    save({key_host("h")});
    register_term_commands(table);
    register_shell_commands(table, {});
    // The "busy" command reports terminals through this function, which is why the first test can
    // compare its answer with terminal_count().
    set_terminal_count(terminal_count);
  }

  Host key_host(const std::string& id, std::string start_dir = {}, std::string startup = {}) {
    Host h = host(id, sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""});
    h.start_dir = std::move(start_dir);
    h.startup = std::move(startup);
    return h;
  }

  // Opens a terminal on the saved host and answers its id.
  std::string open(const std::shared_ptr<RecordingChannel>& ch, const std::string& host_id = "h",
                   const std::string& size = R"("cols":80,"rows":24)") {
    // The size is pasted in as raw JSON members, so a test can send other sizes. With the defaults
    // the body is {"target":{"type":"host","id":"h"},"cols":80,"rows":24,"channel":"ch"}; "ch"
    // must stay the reference that call_with_channel knows.
    auto o = call_with_channel(
        table, "term_open", R"({"target":{"type":"host","id":")" + host_id + R"("},)" + size + R"(,"channel":"ch"})",
        ch);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method has
    // to answer an id.
    EXPECT_TRUE(o.resolved) << o.text;
    return OrderedJson::parse(o.text).get<std::string>();
  }
  Outcome cmd(const std::string& name, const std::string& body) { return call(table, name, body); }
  // The body is built as JSON and dumped, so newlines, quotes and backslashes in the data arrive
  // escaped and reach the shell unchanged.
  Outcome write(const std::string& id, const std::string& data) {
    return cmd("term_write", OrderedJson{{"id", id}, {"data", data}}.dump());
  }

  Sshd sshd{accepting_colorterm()};
  CommandTable table;
};

}  // namespace

TEST_F(Term, OpensEchoesResizesAndEndsWithOneExitMessage) {
  auto before = terminal_count();
  auto ch = std::make_shared<RecordingChannel>();
  std::string id = open(ch);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(terminal_count(), before + 1);
  EXPECT_EQ(OrderedJson::parse(cmd("busy", "{}").text)["terminals"], before + 1);

  // The terminal echoes what is typed, so the typed line must not contain the awaited text. The
  // empty quotes in hel''lo vanish in the shell, and only the real output reads "hello-".
  EXPECT_TRUE(write(id, "echo hel''lo-$TERM-$COLORTERM\n").resolved);
  EXPECT_TRUE(ch->wait_for_text("hello-xterm-256color-truecolor")) << ch->output();

  EXPECT_EQ(cmd("term_resize", R"({"id":")" + id + R"(","cols":101,"rows":33})").text, "null");
  // stty prints rows before columns, so cols 101 and rows 33 come back as "33 101".
  EXPECT_TRUE(write(id, "stty size\n").resolved);
  EXPECT_TRUE(ch->wait_for_text("33 101")) << ch->output();
  EXPECT_EQ(write(id, "").text, "null");

  EXPECT_TRUE(write(id, "printf 'to-err\\n' >&2; exit 7\n").resolved);
  ASSERT_TRUE(ch->wait_for_end()) << ch->output();
  EXPECT_NE(ch->output().find("to-err"), std::string::npos);
  // Comparing the whole list also proves that no second JSON message was sent.
  EXPECT_EQ(ch->json(), std::vector<std::string>{R"({"exit":7})"});
  // There is no wait between the exit message and this check, so the terminal must have left the
  // count by the time the message can be seen.
  EXPECT_EQ(OrderedJson::parse(cmd("busy", "{}").text)["terminals"], before);
  EXPECT_EQ(write(id, "x").text, R"({"code":"closed"})");
  EXPECT_EQ(cmd("term_resize", R"({"id":")" + id + R"(","cols":1,"rows":1})").text, R"({"code":"closed"})");
}

TEST_F(Term, StartDirectoryAndStartupCommandRunFirst) {
  // The leading space and the apostrophe make a cd without proper quoting fail.
  auto dir = sshd.dir() / " it's here";
  std::filesystem::create_directories(dir);
  // The echoed line shows the arithmetic unsolved; "started-42" can only come from the shell
  // having run it.
  save({key_host("s", dir.string(), "echo started-$((6*7))")});
  auto ch = std::make_shared<RecordingChannel>();
  std::string id = open(ch, "s");
  EXPECT_TRUE(ch->wait_for_text("started-42")) << ch->output();
  EXPECT_TRUE(write(id, "pwd; echo d''one\n").resolved);
  // The terminal turns a newline into "\r\n". The echoed cd line cannot match, because there the
  // apostrophe is written as '\''.
  EXPECT_TRUE(ch->wait_for_text(dir.string() + "\r\n")) << ch->output();
  EXPECT_EQ(cmd("term_close", R"({"id":")" + id + R"("})").text, "null");
}

TEST_F(Term, StartTextRules) {
  struct Case {
    std::string dir, startup, text;
  };
  // The cd line comes first, and each part that is not empty ends in its own newline. An
  // apostrophe closes the quotes, is escaped and opens them again: it's becomes 'it'\''s'. Spaces
  // are kept, in the directory and in the command alike.
  std::vector<Case> cases{
      {"", "", ""},
      {"/srv/it's", "ls", "cd '/srv/it'\\''s'\nls\n"},
      {"", "htop", "htop\n"},
      {" /a b ", "", "cd ' /a b '\n"},
      {"/x", "  top  ", "cd '/x'\n  top  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_start_text(c.dir, c.startup), c.text) << c.dir << "|" << c.startup;
}

TEST_F(Term, CloseEndsTheTerminalOnceAndUnknownIdsAreQuiet) {
  auto before = terminal_count();
  auto ch = std::make_shared<RecordingChannel>();
  std::string id = open(ch);
  EXPECT_TRUE(write(id, "echo ready\n").resolved);
  EXPECT_TRUE(ch->wait_for_text("ready"));
  std::string body = R"({"id":")" + id + R"("})";
  EXPECT_EQ(cmd("term_close", body).text, "null");
  // Closing twice answers null both times; the single JSON message checked below shows that the
  // second close sends no further exit.
  EXPECT_EQ(cmd("term_close", body).text, "null");
  EXPECT_EQ(terminal_count(), before);
  ASSERT_TRUE(ch->wait_for_end());
  EXPECT_EQ(ch->json().size(), 1u);
  EXPECT_EQ(write(id, "x").text, R"({"code":"closed"})");
  // Ack and close answer null for an id that is not known, while write and resize reject it as
  // "closed".
  EXPECT_EQ(cmd("term_ack", R"({"id":"nope","bytes":5})").text, "null");
  EXPECT_EQ(cmd("term_close", R"({"id":"nope"})").text, "null");
}

TEST_F(Term, RefusalsAndTargetsThatAreNoSshServer) {
  auto before = terminal_count();
  auto ch = std::make_shared<RecordingChannel>();
  struct Case {
    std::string command, body, text;  // text: the start of the rejection
  };
  // Rejections have two shapes: an object with a code when the request was understood, and a plain
  // string when an argument is missing or out of range. Arguments are judged before the id is
  // looked up, so a write to "nope" without data complains about `data`. Rows of 4294967296 is one
  // more than 32 unsigned bits hold, while 0 is a valid size and gets as far as "closed".
  std::vector<Case> cases{
      {"term_open", R"({"target":{"type":"local"},"cols":80,"rows":24,"channel":"ch"})", R"({"code":"not_ssh"})"},
      {"term_open", R"({"target":{"type":"instance","id":"i"},"cols":80,"rows":24,"channel":"ch"})",
       R"({"code":"not_ssh"})"},
      {"term_open", R"({"target":{"type":"host","id":"gone"},"cols":80,"rows":24,"channel":"ch"})",
       R"({"code":"host_missing"})"},
      {"term_open", R"({"target":{"type":"host","id":"h"},"cols":-1,"rows":24,"channel":"ch"})",
       "\"invalid args `cols`"},
      {"term_open", R"({"target":{"type":"host","id":"h"},"cols":80,"rows":2.5,"channel":"ch"})",
       "\"invalid args `rows`"},
      {"term_open", R"({"target":{"type":"host","id":"h"},"cols":80,"rows":4294967296,"channel":"ch"})",
       "\"invalid args `rows`"},
      {"term_open", R"({"target":{"type":"host","id":"h"},"cols":80,"rows":24,"channel":"other"})",
       "\"invalid args `channel`"},
      {"term_open", R"({"target":{"type":"host","id":"h"},"cols":80,"rows":24})", "\"invalid args `channel`"},
      {"term_write", R"({"id":"nope","data":"x"})", R"({"code":"closed"})"},
      {"term_write", R"({"id":"nope"})", "\"invalid args `data`"},
      {"term_resize", R"({"id":"nope","cols":0,"rows":0})", R"({"code":"closed"})"},
      {"term_ack", R"({"id":"nope","bytes":-5})", "\"invalid args `bytes`"},
      {"term_close", R"({})", "\"invalid args `id`"},
  };
  for (const auto& c : cases) {
    auto o = call_with_channel(table, c.command, c.body, ch);
    EXPECT_FALSE(o.resolved) << c.body;
    // Only the start is compared, because the argument errors go on after the name of the
    // argument.
    EXPECT_EQ(o.text.substr(0, c.text.size()), c.text) << c.body << " -> " << o.text;
  }
  EXPECT_EQ(terminal_count(), before);
  EXPECT_TRUE(ch->messages().empty());
}

TEST_F(Term, ZeroSizeIsPassedOn) {
  auto ch = std::make_shared<RecordingChannel>();
  std::string id = open(ch, "h", R"("cols":0,"rows":0)");
  EXPECT_TRUE(write(id, "stty size; echo sized\n").resolved);
  EXPECT_TRUE(ch->wait_for_text("sized")) << ch->output();
  EXPECT_EQ(cmd("term_resize", R"({"id":")" + id + R"(","cols":0,"rows":0})").text, "null");
  // A bare exit passes on the status of the last command, which was a successful echo, hence the 0
  // below.
  EXPECT_TRUE(write(id, "exit\n").resolved);
  ASSERT_TRUE(ch->wait_for_end());
  EXPECT_EQ(ch->json(), std::vector<std::string>{R"({"exit":0})"});
}

TEST_F(Term, BrokenConnectionSendsWhatCameThenAnExitWithoutStatus) {
  auto before = terminal_count();
  auto ch = std::make_shared<RecordingChannel>();
  std::string id = open(ch);
  EXPECT_TRUE(write(id, "echo be''fore\n").resolved);
  EXPECT_TRUE(ch->wait_for_text("before"));
  // SIGKILL leaves the server side no chance to report a status, so the exit message carries null
  // in place of a number.
  sshd.signal_connections(SIGKILL);
  ASSERT_TRUE(ch->wait_for_end()) << ch->output();
  EXPECT_EQ(ch->json(), std::vector<std::string>{R"({"exit":null})"});
  EXPECT_EQ(terminal_count(), before);
  EXPECT_EQ(write(id, "x").text, R"({"code":"closed"})");
}
