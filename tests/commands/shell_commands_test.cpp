#include "commands/shell_commands.h"
#include "support/command_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace ob;

namespace {

// Answers each dialog from a script and records what was asked.
struct ScriptedDialogs : FileDialogs {
  std::mutex m;
  std::vector<DialogRequest> asked;
  // The value stays until a test changes it, so one script can answer several dialogs in a row.
  std::optional<std::vector<std::string>> next;  // nullopt: drop the dialog unanswered
  void show(DialogRequest request, DialogReply reply) override {
    std::lock_guard lock(m);
    asked.push_back(request);
    // Without a script the reply is dropped at the end of the call, and the waiting command has to
    // end as cancelled instead of hanging.
    if (next) reply.answer(*next);
  }
};

struct RecordingOpener : Opener {
  std::mutex m;
  std::vector<std::string> opened;
  // Fails for every path, which lets a test see how an exception from the opener reaches the
  // caller.
  void reveal(const std::string& path) override { throw std::runtime_error("no such item: " + path); }
  void open_url(const std::string& url) override {
    std::lock_guard lock(m);
    opened.push_back(url);
  }
};

struct Shell {
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  CommandTable table;
  Shell() { register_shell_commands(table, {dialogs, opener}); }
  test::Outcome call(std::string name, std::string body = "{}") { return test::call(table, name, body); }
};

}  // namespace

TEST(PickCommands, AnswersCancelsAndDrops) {
  Shell s;
  // An empty list is a dialog the user closed: commands for a single path answer null, the one for
  // several files an empty array.
  s.dialogs->next = std::vector<std::string>{};
  EXPECT_EQ(s.call("pick_folder").text, "null");
  EXPECT_EQ(s.call("pick_file").text, "null");
  EXPECT_EQ(s.call("pick_save", R"({"name":"a"})").text, "null");
  EXPECT_EQ(s.call("pick_files").text, "[]");

  s.dialogs->next = std::vector<std::string>{"/tmp/a", "/tmp/b", "/tmp/c"};
  EXPECT_EQ(s.call("pick_files").text, R"(["/tmp/a","/tmp/b","/tmp/c"])");
  // Only the first of the three scripted paths is used when a single file is asked for.
  EXPECT_EQ(s.call("pick_file", R"({"directory":"/srv"})").text, R"("/tmp/a")");
  EXPECT_EQ(s.dialogs->asked.back().start_dir, "/srv");

  s.dialogs->next = std::nullopt;  // the dialog never answers: the main loop is gone
  auto dropped = s.call("pick_folder");
  EXPECT_FALSE(dropped.resolved);
  EXPECT_EQ(dropped.text, R"({"code":"cancelled"})");

  // The byte FF cannot occur in UTF-8, so this path cannot be passed on as JSON text. The error is
  // a plain string without a code.
  s.dialogs->next = std::vector<std::string>{"/tmp/\xFF"};
  EXPECT_EQ(s.call("pick_file").text, "\"path contains invalid UTF-8 characters\"");
}

TEST(PickCommands, SaveSuggestsASafeNameAndRefusesBeforeAnyDialog) {
  Shell s;
  // CON is a reserved device name on Windows, so the suggestion gets a leading underscore. The
  // result is the path the dialog answers, not the suggestion.
  s.dialogs->next = std::vector<std::string>{"/home/u/_CON.txt"};
  EXPECT_EQ(s.call("pick_save", R"({"name":"CON.txt"})").text, R"("/home/u/_CON.txt")");
  EXPECT_EQ(s.dialogs->asked.back().suggested_name, "_CON.txt");
  s.call("pick_save", R"({"name":"a:b?.txt"})");
  EXPECT_EQ(s.dialogs->asked.back().suggested_name, "a_b_.txt");
  // Remembered so that the check at the end can prove that the two refused names opened no dialog.
  std::size_t shown = s.dialogs->asked.size();
  EXPECT_EQ(s.call("pick_save", R"({"name":".."})").text, R"({"code":"invalid_name","message":".."})");
  EXPECT_EQ(s.call("pick_save", R"({"name":""})").text, R"({"code":"invalid_name","message":""})");
  EXPECT_EQ(s.dialogs->asked.size(), shown);
}

TEST(OpenExternal, PrefixTable) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.org/a?b", true},
      {"http://", true},
      {"mailto:a@b.c", true},
      {"HTTPS://example.org", false},
      {" https://x", false},
      {"file:///etc/passwd", false},
      {"ftp://x", false},
      {"", false},
      {"https:/", false},
      {"javascript:alert(1)", false},
  };
  Shell s;
  for (const auto& c : cases) {
    auto out = s.call("open_external", std::string(R"({"url":)") + OrderedJson(c.url).dump() + "}");
    if (c.allowed) {
      EXPECT_EQ(out.text, "null") << c.url;
      EXPECT_EQ(s.opener->opened.back(), c.url);
    } else {
      EXPECT_EQ(out.text, R"({"code":"forbidden"})") << c.url;
    }
  }
  // Three of the cases are allowed, so this count shows that no refused address reached the
  // opener.
  EXPECT_EQ(s.opener->opened.size(), 3u);
}

TEST(Reveal, OpenerFailureIsApp) {
  Shell s;
  EXPECT_EQ(s.call("reveal", R"({"path":"/nope"})").text, R"({"code":"app","message":"no such item: /nope"})");
}

TEST(Busy, ZeroUntilRegistriesExistThenTheirCounts) {
  Shell s;
  EXPECT_EQ(s.call("busy").text, R"({"transfers":0,"terminals":0,"tunnels":0})");
  // The readers come in the order tunnels, terminals, transfers. The map has two entries, so
  // tunnels is 2; the other two give their numbers directly, 1 and 4.
  set_running_work({[] {
                      return std::map<std::string, std::uint16_t>{{"t1", 8080}, {"t2", 1080}};
                    },
                    [] { return std::size_t{1}; }, [] { return std::size_t{4}; }});
  EXPECT_EQ(s.call("busy").text, R"({"transfers":4,"terminals":1,"tunnels":2})");
  set_running_work({});
}

TEST(Busy, EachOwnerSetsOnlyItsOwnReader) {
  Shell s;
  set_running_tunnels([] { return std::map<std::string, std::uint16_t>{{"t1", 8080}}; });
  set_terminal_count([] { return std::size_t{3}; });
  set_active_transfer_count([] { return std::size_t{2}; });
  EXPECT_EQ(s.call("busy").text, R"({"transfers":2,"terminals":3,"tunnels":1})");
  // Clearing one reader brings its count back to 0 and leaves the other two as they were.
  set_terminal_count({});
  EXPECT_EQ(s.call("busy").text, R"({"transfers":2,"terminals":0,"tunnels":1})");
  set_running_work({});
}

// A real launch through a handler that the test installs for its own scheme in the throw-away HOME.
TEST(DesktopOpener, LaunchesTheDefaultHandler) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // The test writes a handler and a default application below these directories, so outside the
  // prepared session it is skipped rather than changing a user's own settings.
  if (!data_home || !config_home || !std::getenv("OB_IN_SESSION")) GTEST_SKIP() << "needs scripts/with-session";
  namespace fs = std::filesystem;
  fs::path out = fs::path(data_home) / "opened.txt";
  fs::create_directories(fs::path(data_home) / "applications");
  // In the Exec line the second "sh" becomes $0 and the address becomes $1, which the script
  // writes to the output file.
  std::ofstream(fs::path(data_home) / "applications" / "ob-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=sh -c 'printf %s \"$1\" > " << out.string()
      << "' sh %u\nMimeType=x-scheme-handler/https;\n";
  fs::create_directories(config_home);
  std::ofstream(fs::path(config_home) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=ob-test-handler.desktop\n";
  make_desktop_opener()->open_url("https://example.org/path?q=1");
  // The handler runs as a separate process, so the test polls for its file, at most 100 times 50
  // ms, which is 5 seconds.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(out);
  std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(seen, "https://example.org/path?q=1");
  EXPECT_THROW(make_desktop_opener()->reveal("/does/not/exist"), std::runtime_error);
}
