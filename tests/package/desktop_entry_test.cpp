// The developer's desktop entry (scripts/desktop-entry) for build folders whose names need the entry's quoting: the
// desktop's launcher (GLib's) starts exactly the built program.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the command to its end with XDG_DATA_HOME set; answers its exit status.
int run(const std::vector<std::string>& command, const fs::path& data_home) {
  std::vector<gchar*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  gchar** env = g_environ_setenv(g_get_environ(), "XDG_DATA_HOME", data_home.c_str(), TRUE);
  gint status = -1;
  bool ran = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                          nullptr);
  g_strfreev(env);
  return ran && g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

class DesktopEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ob-desktop-entry.XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A build folder under the name: one icon, and a program that notes how it was started.
  fs::path build_folder(const std::string& name) {
    fs::path build = dir / name;
    fs::create_directories(build / "icons/hicolor/16x16/apps");
    std::ofstream(build / "icons/hicolor/16x16/apps/com.orbekhost.manager.png") << "png";
    std::ofstream(build / "orbekhost-manager")
        << "#!/bin/sh\nprintf '%s' \"$0\" > '" << (dir / "started").string() << "'\n";
    fs::permissions(build / "orbekhost-manager", fs::perms::owner_all);
    return build;
  }
  fs::path entry() const { return dir / "share/applications/com.orbekhost.manager.desktop"; }

  fs::path dir;
};

TEST_F(DesktopEntry, TheLauncherStartsTheBuiltProgramWhateverItsFolderIsCalled) {
  for (std::string name :
       {"build", "my build", "\"quoted\" and 'single'", "$HOME `id` \\back\\", "~#;&|<>*?()=[]", "Größe ünd ñ"}) {
    fs::path build = build_folder(name);
    ASSERT_EQ(run({DESKTOP_ENTRY_SCRIPT, build.string()}, dir / "share"), 0) << name;
    EXPECT_EQ(run({"desktop-file-validate", entry().string()}, dir / "share"), 0) << read_text(entry());
    EXPECT_TRUE(fs::exists(dir / "share/icons/hicolor/16x16/apps/com.orbekhost.manager.png"));
    EXPECT_TRUE(fs::exists(dir / "share/icons/hicolor/scalable/apps/com.orbekhost.manager.svg"));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << read_text(entry());
    EXPECT_STREQ(g_desktop_app_info_get_startup_wm_class(info), "com.orbekhost.manager");
    fs::remove(dir / "started");
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    for (int i = 0; i < 100 && read_text(dir / "started").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_text(dir / "started"), (build / "orbekhost-manager").string()) << read_text(entry());
  }
}

// GLib's reader looks for the program before it expands "%%", so no launcher of its kind starts this one; the entry
// is still written by the rules.
TEST_F(DesktopEntry, APercentSignIsDoubled) {
  fs::path build = build_folder("100% sure");
  ASSERT_EQ(run({DESKTOP_ENTRY_SCRIPT, build.string()}, dir / "share"), 0);
  EXPECT_EQ(run({"desktop-file-validate", entry().string()}, dir / "share"), 0) << read_text(entry());
  EXPECT_NE(read_text(entry()).find("\nExec=\"" + (dir / "100%% sure/orbekhost-manager").string() + "\"\n"),
            std::string::npos)
      << read_text(entry());
}

TEST_F(DesktopEntry, AFolderNameWithALineBreakIsRefusedAndWritesNoEntry) {
  fs::path build = build_folder("two\nlines");
  EXPECT_NE(run({DESKTOP_ENTRY_SCRIPT, build.string()}, dir / "share"), 0);
  EXPECT_FALSE(fs::exists(entry()));
}

}  // namespace
