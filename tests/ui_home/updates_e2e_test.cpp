// Updates in the real window, on a copy of the program, from a local HTTPS feed with minisign-signed releases.
#include "home_suite.h"
#include "support/minisign_signer.h"
#include "support/saved_host.h"
#include "support/sshd.h"

#include <filesystem>

namespace {

using e2e::json;
namespace fs = std::filesystem;

// Runs the updater of a copied program against a scripted feed and checks the banner, the toasts,
// the downloads and the file on disk. The tests share one running app and build on each other in
// the order written: the banner that the second one leaves on screen is what the third and fourth
// click, and the feed it serves stays in force for them. The last test replaces the copy and
// starts the release in its place, so a test that needs the window has to come before it.
// file_text reads in binary, so program files compare byte for byte.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HomeUpdates : public e2e::HomeSuite {
 protected:
  // Without minisign this returns early and signer stays null, which SetUp takes as the sign to
  // skip. The teardown still runs then and has to cope with null pointers and an empty dir.
  static void SetUpTestSuite() {
    if (!ob::test::minisign_available()) return;
    signer = new ob::test::Signer();
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ob-update-copy.XXXXXX";
    dir = ::mkdtemp(tmpl);
    copy = dir / "orbekhost-manager";
    fs::copy_file(TEST_APP, copy);
    marker = dir / "restarted";
    // The release: a program that only notes that it was started.
    release = "#!/bin/sh\necho started \"$@\" > '" + marker.string() + "'\n";
    // The sshd must run before start_home, because the lambda below writes its port into the saved
    // host and the tunnel.
    sshd = new ob::test::Sshd();
    ::setenv("ORBEKHOST_TEST_UPDATE_PUBKEY", signer->public_key().c_str(), 1);
    start_home(copy.string(), [](const fs::path& data) {
      write_json(data / "settings.json", settings("light", "de"));
      write_json(data / "hosts.json", json::array({ob::test::loopback_ssh_host("h-ssh", "ssh", sshd->port())}));
      write_json(data / "tunnels.json", json::array({{{"id", "t-1"},
                                                      {"name", "db"},
                                                      {"target", {{"type", "host"}, {"id", "h-ssh"}}},
                                                      {"kind", "local"},
                                                      {"localPort", e2e::free_port()},
                                                      {"remoteHost", "127.0.0.1"},
                                                      {"remotePort", sshd->port()}}}));
    });
  }
  // The app goes first, as it may still hold a connection to the sshd and runs from the directory
  // that is removed last.
  static void TearDownTestSuite() {
    stop_home();
    delete sshd;
    delete signer;
    if (!dir.empty()) fs::remove_all(dir);
  }
  void SetUp() override {
    if (!signer) GTEST_SKIP() << "minisign is not installed";
  }

  // Answers null when there is no banner, so one comparison covers both presence and content.
  static json banner() {
    return session->execute(
        "const b = document.querySelector('.update-banner');"
        "return b ? {text: b.querySelector('.update-text').textContent,"
        " buttons: [...b.querySelectorAll('button')].map(e => e.textContent)} : null;");
  }

  static inline ob::test::Signer* signer = nullptr;
  static inline ob::test::Sshd* sshd = nullptr;
  static inline fs::path dir, copy, marker;
  static inline std::string release;
};

TEST_F(HomeUpdates, NoBannerWhenNothingIsNewer) {
  serve_feed("1.0.0-beta.1", signer->sign(release));
  manual_check();
  EXPECT_TRUE(until(
      "[...document.querySelectorAll('.toast-text')].some(e => e.textContent === 'Du hast die neueste Version.')"));
  EXPECT_EQ(banner(), nullptr);
}

TEST_F(HomeUpdates, ANewerVersionShowsTheBannerAgainAfterLaterOnlyOnAManualCheck) {
  // The signature covers other bytes than the release. The offer appears all the same, and
  // ABadSignature later relies on this mismatch.
  serve_feed("1.0.0", signer->sign("another program"));
  manual_check();
  ASSERT_TRUE(until("document.querySelector('.update-banner')"));
  EXPECT_EQ(banner(), json({{"text", "Version 1.0.0 ist verfügbar"}, {"buttons", {"Jetzt installieren", "Später"}}}));
  screenshot("home-update-banner-light-de");
  click_button("Später");
  EXPECT_TRUE(until("!document.querySelector('.update-banner')"));
  manual_check();
  EXPECT_TRUE(until("document.querySelector('.update-banner')"));
}

TEST_F(HomeUpdates, WithATunnelRunningTheInstallAsksFirst) {
  // The script returns nothing, so execute does not wait for the promise, which settles only after
  // the dialog below is answered.
  session->execute(
      "window.__tunnel = null;"
      "window.__framework.invoke('tunnel_start', {id: 't-1'}).then(p => window.__tunnel = {ok: p},"
      " e => window.__tunnel = {err: e});");
  // The server's key is new: the user trusts it in the question's dialog.
  ASSERT_TRUE(until("document.querySelector('dialog[open] .dialog-title')"));
  click_button("Vertrauen und verbinden");
  json started = wait_for("window.__tunnel");
  ASSERT_TRUE(started.contains("ok")) << started;
  EXPECT_EQ(session->invoke("busy")["ok"]["tunnels"], 1);

  click_button("Jetzt installieren");
  ASSERT_TRUE(until("document.querySelector('.dialog-title')"));
  EXPECT_EQ(session->execute("return document.querySelector('.dialog-title').textContent;"),
            "Offene Konsolen, Tunnel und Übertragungen werden beim Update beendet. Fortfahren?");
  // The condition limits the search to the dialog's foot, so a button with the same text elsewhere
  // cannot be hit.
  click_button("Abbrechen", "contains(@class,'dialog-foot')");
  EXPECT_TRUE(
      until("!document.querySelector('.dialog-title') && !document.querySelector('.update-banner button').disabled"));
  // Zero holds only because no earlier test installs; a declined question must not even start the
  // download.
  EXPECT_EQ(fake->requests_to(kRelease).size(), 0u);
  EXPECT_EQ(session->invoke("tunnel_stop", {{"id", "t-1"}}), json({{"ok", nullptr}}));
}

TEST_F(HomeUpdates, ABadSignatureLeavesTheProgramAndTheOffer) {
  std::string before = file_text(copy);
  fake->script({{"method", "GET"}, {"path", kRelease}, {"times", -1}, {"body", release}});
  // The stopped tunnel may still be counted for a moment, and with a count above 0 the click would
  // bring the question instead of the install.
  for (int i = 0; i < 200 && session->invoke("busy")["ok"]["tunnels"] != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  click_button("Jetzt installieren");
  EXPECT_TRUE(
      until("[...document.querySelectorAll('.toast-text')].some(e => e.textContent ==="
            " 'Das Update hat nicht geklappt. Versuche es später noch einmal.')"));
  EXPECT_TRUE(until("document.querySelectorAll('.update-banner button:not(:disabled)').length === 2"));
  EXPECT_EQ(fake->requests_to(kRelease).size(), 1u);
  EXPECT_EQ(file_text(copy), before);
  // The single entry is the copy itself: no partial download is left beside it, and the marker is
  // absent, so the release never ran.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(HomeUpdates, ARestartThatCannotStartTheNewProgramKeepsThisOneAndSaysSo) {
  // Installed, the release cannot be started: its interpreter does not exist.
  serve_feed("1.0.0", signer->sign(std::string("#!/nonexistent/interpreter\n")));
  // The body scripted by the previous test has to go, or the download would not match the new
  // signature.
  fake->unscript(kRelease);
  fake->script({{"method", "GET"}, {"path", kRelease}, {"times", -1}, {"body", "#!/nonexistent/interpreter\n"}});
  manual_check();
  ASSERT_TRUE(until("document.querySelector('.update-banner')"));
  click_button("Jetzt installieren");
  EXPECT_TRUE(
      until("[...document.querySelectorAll('.toast-text')].some(e => e.textContent ==="
            " 'Das Update hat nicht geklappt. Versuche es später noch einmal.')"));
  EXPECT_TRUE(until("document.querySelectorAll('.update-banner button:not(:disabled)').length === 2"));
  EXPECT_FALSE(fs::exists(marker));
  // The program still answers.
  EXPECT_EQ(session->invoke("busy")["ok"]["transfers"], 0);
  // Puts the startable release back for the next test, whose feed signs exactly these bytes.
  fake->unscript(kRelease);
  fake->script({{"method", "GET"}, {"path", kRelease}, {"times", -1}, {"body", release}});
}

TEST_F(HomeUpdates, TwoFastClicksInstallOnceAndRestartTheNewProgram) {
  serve_feed("1.0.0", signer->sign(release));
  manual_check();
  ASSERT_TRUE(until("document.querySelector('.update-banner')"));
  // Earlier tests have fetched the release too, so the check at the end counts from here.
  std::size_t fetched = fake->requests_to(kRelease).size();
  // Both clicks run in one script, so no WebDriver round trip gives the page time between them.
  session->execute("const b = document.querySelector('.update-banner .btn-primary'); b.click(); b.click();");
  // Polls the disk and not the page, since the window may be gone once the new program takes over.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(file_text(marker).rfind("started", 0), 0u);
  EXPECT_EQ(file_text(copy), release);
  EXPECT_EQ(fake->requests_to(kRelease).size(), fetched + 1);
}

}  // namespace
