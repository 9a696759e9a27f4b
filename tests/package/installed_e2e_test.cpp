// The installed package under the test desktop: the program its desktop entry starts, its page answering, and its
// update left to the system's packages.
#include "support/minisign_signer.h"
#include "ui_home/home_suite.h"

#include <gio/gdesktopappinfo.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

using e2e::json;
namespace fs = std::filesystem;

// The installed program, as scripts/package-check names it; none when the package is not installed for this run.
const char* installed_app() {
  const char* path = std::getenv("ORBEKHOST_INSTALLED_APP");
  // An empty value counts as unset, so callers only have to test for null.
  return path && *path ? path : nullptr;
}

// Both fields stay empty when the entry cannot be read, so a broken entry shows up as a failed
// comparison in the test and not as a crash.
struct EntryLaunch {
  std::string program;  // the executable that the desktop's launcher runs, found as it finds it
  std::string window_class;
};

// Reads the installed desktop entry as the desktop does (GLib's desktop-entry reader and shell parser).
EntryLaunch read_entry(const fs::path& entry) {
  EntryLaunch launch;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return launch;
  // The string belongs to `info`, so it is copied into the result before the unref below.
  const char* window_class = g_desktop_app_info_get_startup_wm_class(info);
  launch.window_class = window_class ? window_class : "";
  gint argc = 0;
  gchar** argv = nullptr;
  // The command line is split by shell quoting rules and only its first word is used; whatever
  // follows the program name plays no part in the comparison.
  if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr) && argc > 0) {
    if (gchar* found = g_find_program_in_path(argv[0])) {
      // Symbolic links are resolved here because the test compares with the canonical path of the
      // installed program.
      launch.program = fs::canonical(found).string();
      g_free(found);
    }
  }
  // When parsing failed, argv is still null, which g_strfreev accepts.
  g_strfreev(argv);
  g_object_unref(info);
  return launch;
}

// One running program serves all tests of the suite. Without an installed package nothing is
// started and SetUp skips each test before it touches the session.
class InstalledPackage : public e2e::HomeSuite {
 protected:
  static void SetUpTestSuite() {
    if (!installed_app()) return;
    // Read before the program starts, so that the update test can prove that the file on disk is
    // still the same, byte for byte.
    program_bytes = ob::test::read_file(installed_app());
    start_home(installed_app(),
               [](const fs::path& data) { write_json(data / "settings.json", settings("light", "de")); });
  }
  static void TearDownTestSuite() { stop_home(); }
  void SetUp() override {
    if (!installed_app()) GTEST_SKIP() << "ORBEKHOST_INSTALLED_APP names no installed program";
  }

  static fs::path installed_entry() {
    // Goes from the program's folder to its prefix: /usr/bin/x leads to /usr/share/applications.
    return fs::path(installed_app()).parent_path().parent_path() / "share/applications/com.orbekhost.manager.desktop";
  }

  static inline std::string program_bytes;
};

TEST_F(InstalledPackage, ItsDesktopEntryStartsItAndItsPageAnswers) {
  EntryLaunch launch = read_entry(installed_entry());
  EXPECT_EQ(launch.program, fs::canonical(installed_app()).string());

  // Asks the X server for the property of the real window, found by its title, so the entry is
  // checked against what the program really sets.
  std::string wm_class =
      e2e::output_of({"xprop", "-notype", "-name", "Orbekhost Manager", "WM_CLASS"}, desktop->env());
  std::smatch m;
  // WM_CLASS holds two strings, the instance name and then the class; the entry's startup class
  // has to equal the second.
  ASSERT_TRUE(std::regex_search(wm_class, m, std::regex("WM_CLASS = \"([^\"]*)\", \"([^\"]*)\""))) << wm_class;
  EXPECT_EQ(launch.window_class, m[2].str());

  json boot = session->invoke("boot");
  ASSERT_TRUE(boot.contains("ok")) << boot;
  EXPECT_TRUE(boot["ok"]["hosts"].is_array()) << boot;
}

TEST_F(InstalledPackage, TheUpdateComesWithTheSystemsPackagesAndNothingIsReplaced) {
  serve_feed("1.0.0", "c2lnbmF0dXJl");
  // The release could be downloaded if the program asked for it, so the empty request list at the
  // end shows a refusal and not a failed download.
  fake->script({{"method", "GET"}, {"path", kRelease}, {"times", -1}, {"body", "another program"}});
  struct Look {
    std::string theme, language, check, install, sentence;
  } looks[] = {
      {"light", "de", "Nach Updates suchen", "Jetzt installieren",
       "Dieses Programm wurde über die Paketverwaltung installiert. Das Update kommt mit den Paketen des Systems."},
      {"dark", "en", "Check for updates", "Install now",
       "This program was installed by the package manager. The update comes with the system's packages."},
  };
  // The second round runs in the same program that has already refused once, so it also shows that
  // a refusal does not use up the offer.
  for (const auto& look : looks) {
    reload_with(look.theme, look.language);
    manual_check(look.check);
    ASSERT_TRUE(until("document.querySelector('.update-banner')"));
    click_button(look.install);
    // Dumping the sentence as JSON gives a quoted and escaped literal that can be pasted into the
    // script as it is.
    std::string sentence = json(look.sentence).dump();
    EXPECT_TRUE(until("[...document.querySelectorAll('.toast-text')].some(e => e.textContent === " + sentence + ")"));
    // The offer stays, and the program goes on answering.
    EXPECT_TRUE(until("document.querySelectorAll('.update-banner button:not(:disabled)').length === 2"));
    screenshot("package-update-refused-" + look.theme + "-" + look.language);
    EXPECT_TRUE(session->invoke("boot").contains("ok"));
  }
  EXPECT_TRUE(fake->requests_to(kRelease).empty());
  EXPECT_EQ(ob::test::read_file(installed_app()), program_bytes);
  fs::path folder = fs::path(installed_app()).parent_path();
  EXPECT_FALSE(fs::exists(folder / ".orbekhost-manager.update"));
}

}  // namespace
