// The page's grants for framework commands and the refusal texts.
#include "config/app_config.h"

#include <gtest/gtest.h>

namespace {

// Compares the permission table, the refusal messages and the built application context with
// literal expectations. A grant is decided by command, window label and whether the page is local,
// taken together, so plugin:app|version is refused both to the login window and to a non-local
// page in main. The update feed is checked with its built-in endpoint first, then with an
// environment override.
TEST(Permissions, GrantTheMainWindowExactlyWhatItNeeds) {
  const fw::PermissionTable& table = ob::config::permissions();
  EXPECT_EQ(table.allowed.size(), 102u);
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:clipboard-manager|write_text", "main", true, true},
      {"plugin:clipboard-manager|read_image", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:window|set_title", "main", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:app|version", "login", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:event|listen", "main", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::permitted(table, c.command, c.window, c.local), c.allowed) << c.command << " from " << c.window;
}

TEST(Permissions, RefusalTexts) {
  EXPECT_EQ(fw::not_allowed_text("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(fw::not_found_text("nope"), "Command nope not found");
}

TEST(Configuration, PolicyAndUpdateFeed) {
  fw::Context context = ob::config::build_context();
  EXPECT_EQ(context.version, "1.0.0-beta.1");
  // A position of 0 means the policy begins with these two directives; more may follow them.
  EXPECT_EQ(context.content_security_policy.find("default-src 'self'; script-src 'self'; "), 0u);
  EXPECT_FALSE(context.assets->entries.empty());
  EXPECT_EQ(ob::config::update_feed().pubkey.size(), 152u);
  EXPECT_EQ(ob::config::update_feed().install_mode, "passive");
  EXPECT_TRUE(ob::config::update_feed().endpoint.ends_with("/releases/download/latest/latest.json"));
  // The feed is built again on each call, so the override shows at once. Unsetting it keeps later
  // tests in this process on the default endpoint.
  setenv("ORBEKHOST_UPDATE_URL", "https://127.0.0.1:1/feed.json", 1);
  EXPECT_EQ(ob::config::update_feed().endpoint, "https://127.0.0.1:1/feed.json");
  unsetenv("ORBEKHOST_UPDATE_URL");
}

}  // namespace
