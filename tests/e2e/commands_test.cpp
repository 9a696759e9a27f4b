// The app's own commands through the real window: saved hosts reach "boot" and the disk, local files list.
#include "app_suite.h"
#include "support/saved_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using e2e::json;

// The tests share one running app and its home directory, so whatever one of them saves is visible
// to those after it.
class Commands : public e2e::AppSuite {};

TEST_F(Commands, SavedHostReachesBootAndThePrettyFile) {
  json host = ob::test::saved_host({{"name", "web"},
                                    {"host", "example.org"},
                                    {"user", "root"},
                                    {"auth", {{"type", "agent"}}},
                                    {"tls", "none"},
                                    {"group", "Prod"}});
  json saved = session->invoke("host_save", {{"host", host}, {"secret", nullptr}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  std::string id = saved["ok"]["id"].get<std::string>();
  // A uuid in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);

  json boot = session->invoke("boot");
  ASSERT_TRUE(boot.contains("ok")) << boot;
  // Exactly one host is expected, which holds as long as no other test of this suite saves one.
  ASSERT_EQ(boot["ok"]["hosts"].size(), 1u);
  EXPECT_EQ(boot["ok"]["hosts"][0]["id"], id);
  EXPECT_EQ(boot["ok"]["hosts"][0]["group"], "Prod");

  std::ifstream in(desktop->home() / ".local/share/com.orbekhost.manager/hosts.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string file = text.str();
  // rfind with position 0 matches only at the start of the text. This pins the indent of two
  // spaces and the order of the keys, with the id first.
  EXPECT_EQ(file.rfind("[\n  {\n    \"id\": \"" + id + "\",\n    \"name\": \"web\",\n", 0), 0u) << file;
  // The file ends with the bracket itself, without a final line break.
  EXPECT_EQ(file.back(), ']');
}

TEST_F(Commands, LocalFileSessionListsEntriesWithEveryKey) {
  json opened = session->invoke("fs_open", {{"target", {{"type", "local"}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened;
  EXPECT_EQ(opened["ok"]["id"], "local");
  std::string home = opened["ok"]["home"].get<std::string>();
  ASSERT_FALSE(home.empty());

  json listing = session->invoke("fs_list", {{"id", "local"}, {"path", "/"}});
  ASSERT_TRUE(listing.contains("ok")) << listing;
  ASSERT_FALSE(listing["ok"].empty());
  for (const auto& entry : listing["ok"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    // Together with the eight names checked below, the count proves that an entry has no further
    // keys.
    EXPECT_EQ(keys.size(), 8u) << entry;
    for (const char* k : {"name", "path", "dir", "link", "size", "modified", "mode", "owner"})
      EXPECT_TRUE(entry.contains(k)) << k;
  }
  // Missing arguments are reported as a plain string, not as an object with a code.
  EXPECT_EQ(session->invoke("fs_list", {{"id", "local"}}),
            json({{"err", "invalid args `path` for command `fs_list`: command fs_list missing required key path"}}));
}

TEST_F(Commands, RejectedCommandsCarryTheirCode) {
  EXPECT_EQ(session->invoke("open_external", {{"url", "file:///etc/passwd"}}),
            json({{"err", {{"code", "forbidden"}}}}));
  // The refused address left no work behind, and the local file session counts as none of the
  // three.
  EXPECT_EQ(session->invoke("busy"), json({{"ok", {{"transfers", 0}, {"terminals", 0}, {"tunnels", 0}}}}));
}

}  // namespace
