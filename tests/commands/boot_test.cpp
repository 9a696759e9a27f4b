/*
 * Runs the "boot" command through the dispatcher against real files in a temporary data directory
 * and compares the answer with what those files hold. The directory is set once for the process,
 * so the fixture empties it and registers a fresh command table before each test. Tests then write
 * files, call "boot" and look at both the answer and what became of the files. The readers of
 * running work are global and have to be cleared by the test that sets them.
 */
#include "commands/shell_commands.h"
#include "core/events.h"
#include "support/command_call.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ob;
namespace fs = std::filesystem;

namespace {

// One data directory for the process (the cell is write-once); each test empties it.
const fs::path& data() {
  // The name holds only the process id, which the system can reuse, so leftovers of an earlier
  // process are removed first.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ob-boot-" + std::to_string(::getpid()));
    fs::remove_all(d);
    init_data_dir(d);
    return d;
  }();
  return dir;
}

struct Boot : ::testing::Test {
  CommandTable table;
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(data())) fs::remove_all(entry.path());
    register_shell_commands(table, {});
  }
  static void write(const char* name, const std::string& text) { std::ofstream(data() / name) << text; }
};

}  // namespace

TEST_F(Boot, EmptyDataDirectoryGivesTheDefaults) {
  auto out = test::call(table, "boot", R"({"x":1})");
  ASSERT_TRUE(out.resolved) << out.text;
  EXPECT_EQ(out.text,
            R"({"settings":{"theme":"system","language":"system","parallel":3,"fontSize":14,"copyOnSelect":false,)"
            R"("showHidden":true,"localDir":""},"hosts":[],"snippets":[],"tunnels":[],"running":{},"keys":[]})");
}

TEST_F(Boot, BrokenSnippetsAreSetAsideAndTheRestStays) {
  // The array alone would parse; the text after it makes the whole file invalid, so no entry is
  // rescued from it.
  write("snippets.json", R"([{"id":"a","name":"n","command":"c"}] trailing)");
  write("hosts.json", R"([{"id":"kvm:12","name":"vm","group":"B"}])");
  set_running_work({[] { return std::map<std::string, std::uint16_t>{{"gone-tunnel", 8022}}; }, {}, {}});
  auto out = test::call(table, "boot", "{}");
  // Cleared before the first ASSERT, which would leave the test early and let the reader leak into
  // later tests.
  set_running_work({});
  ASSERT_TRUE(out.resolved) << out.text;
  auto answer = OrderedJson::parse(out.text);
  EXPECT_EQ(answer["snippets"], OrderedJson::array());
  EXPECT_TRUE(fs::exists(data() / "snippets.json.broken"));
  EXPECT_FALSE(fs::exists(data() / "snippets.json"));
  ASSERT_EQ(answer["hosts"].size(), 1u);
  EXPECT_EQ(answer["hosts"][0]["id"], "kvm:12");
  EXPECT_EQ(answer["running"], (OrderedJson{{"gone-tunnel", 8022}}));
}

TEST_F(Boot, UnreadableSnippetsStayInPlace) {
  fs::create_directories(data() / "snippets.json");  // a folder where the file belongs cannot be read
  auto out = test::call(table, "boot", "{}");
  ASSERT_TRUE(out.resolved) << out.text;
  EXPECT_EQ(OrderedJson::parse(out.text)["snippets"], OrderedJson::array());
  EXPECT_TRUE(fs::is_directory(data() / "snippets.json"));
}
