// The transfers panel in the real window: records kept per job while rows come and go, cleared jobs staying cleared,
// a window whose web process is killed mid-copy coming back to the copy, and one killed three times giving up.
#include "ui_files/files_suite.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using e2e::json;
using namespace files_e2e;
namespace fs = std::filesystem;

using Transfers = FilesSuite;

// A record as the back end sends it, with these fields changed.
json record(const std::string& id, const std::string& status, const json& changes = json::object()) {
  json r = {{"id", id},
            {"name", id + ".bin"},
            {"dir", false},
            {"from", "/a/" + id},
            {"to", "/b/" + id},
            {"direction", "upload"},
            {"status", status},
            {"files", 1},
            {"filesDone", status == "done" ? 1 : 0},
            {"skipped", 0},
            {"bytes", 100'000'000},
            {"bytesDone", 0},
            {"failures", json::array()},
            {"targetFs", "fs-none"},
            {"targetDir", "/b"}};
  r.update(changes);
  return r;
}

// Hands the records to the page as the framework delivers a batch of events.
std::string emit(const std::vector<json>& records) {
  json events = json::array();
  for (const json& r : records) events.push_back({"transfer", r});
  return "window.__frameworkEmit(" + events.dump() + ");";
}

TEST_F(Transfers, SpeedAndOpenFailuresStayWithTheJobWhileItsRowIsOutOfSight) {
  stage("light", "en", true);
  // Forty finished jobs, then a running one on top and a failed one below it.
  std::vector<json> batch;
  batch.reserve(42);
  for (int i = 0; i < 40; ++i) batch.push_back(record("old-" + std::to_string(i), "done", {{"bytesDone", 100}}));
  json failure = {{"path", "/a/x.txt"}, {"error", {{"code", "denied"}}}};
  batch.push_back(record("broken", "failed", {{"failures", {failure, failure}}}));
  batch.push_back(record("moving", "running"));
  session->execute(emit(batch));
  session->execute(kHelpers);
  wait_for("ft.transfers().length > 0 && ft.transfers()[0].name === 'moving.bin'");
  session->execute("document.querySelector('.transfer-row[data-id=broken] .transfer-failure-link').click();");
  wait_for("document.querySelector('.transfer-row[data-id=broken] .transfer-failures')");

  // The rows scroll out of sight while the running job reports; back in sight, both kept what they had.
  session->execute("document.querySelector('.transfers-list').scrollTop = 1e6;");
  wait_for("!document.querySelector('.transfer-row[data-id=moving]')");
  for (int step = 1; step <= 3; ++step) {
    session->execute(emit({record("moving", "running", {{"bytesDone", step * 10'000'000}})}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  session->execute("document.querySelector('.transfers-list').scrollTop = 0;");
  json details = wait_for("document.querySelector('.transfer-row[data-id=moving] .transfer-details')?.textContent");
  EXPECT_NE(details.get<std::string>().find("/s"), std::string::npos) << details;
  EXPECT_NE(details.get<std::string>().find("left"), std::string::npos) << details;
  EXPECT_EQ(session->execute("return !!document.querySelector('.transfer-row[data-id=broken] .transfer-failures');"),
            true);
}

TEST_F(Transfers, ClearedJobsStayClearedWhenTheirRecordsWereStillWaitingForAFrame) {
  stage("light", "de", true);
  session->execute(emit({record("first", "done", {{"bytesDone", 100}})}));
  ASSERT_EQ(wait_for("!!document.querySelector('.transfer-row[data-id=first]')"), true)
      << session->execute("return document.body.innerText + __stageErrors.join('\\n');");
  // A batch arrives and "Fertige entfernen" is pressed before the next frame takes it in.
  session->execute(emit({record("first", "done", {{"bytesDone", 100}}), record("second", "running"),
                         record("second", "done", {{"bytesDone", 100}})}) +
                   "ft.button(document.querySelector('.transfers-panel'), 'Fertige entfernen').click();");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(session->execute("return document.querySelector('.transfers-panel') === null;"), true)
      << session->execute("return document.querySelector('.transfers-panel')?.innerText;");
}

TEST_F(Transfers, AKilledWebProcessComesBackToTheRunningCopyAndItsTab) {
  constexpr int files = 3000;
  fs::create_directory(local / "bulk");
  for (int i = 0; i < files; ++i) write_file(local / "bulk" / ("f" + std::to_string(i)), std::string(512, 'b'));
  stage("light", "de", true);
  wait_for("ft.row('left', 'bulk')");
  session->execute("ft.click(ft.row('left', 'bulk'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  // The host's tab is open too; it comes back with the page.
  session->execute(
      "[...document.querySelectorAll('.host-row .nav-entry, .host-row button')]"
      "  .find((b) => b.textContent.includes('sftp-test')).click();");
  wait_for("document.querySelector('.tab-entry.active')?.textContent.includes('sftp-test')");
  wait_for("ft.transfers().some((t) => t.name === 'bulk' && t.status === 'running')");

  std::vector<pid_t> web = web_processes();
  ASSERT_EQ(web.size(), 1u);
  // The session ends with the web process; a new one reaches the app through the inspector its driver set up.
  std::string inspector = inspector_of(app_pid);
  ASSERT_FALSE(inspector.empty());
  auto killed = std::chrono::steady_clock::now();
  ::kill(web[0], SIGKILL);
  json back = reattach_until(
      inspector,
      std::string(kRestoredPage) +
          " && document.querySelector('.transfer-row[data-status=running], .transfer-row[data-status=done]')"
          "  ?.dataset.status");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  RecordProperty("page_back_seconds", std::to_string(seconds));
  // A fast copy may end while the page loads again; the restored panel then holds it as done.
  EXPECT_TRUE(back == "running" || back == "done") << back;
  EXPECT_NE(web_processes(), web);
  EXPECT_EQ(session->execute("return location.search;"), "");
  EXPECT_EQ(wait_for("document.querySelector('.tab-entry.active')?.textContent"), "sftp-test");
  session->execute(kHelpers);
  screenshot("window-restored-de");

  // Thousands of small files: give the copy a few rounds of the wait.
  json done;
  for (int round = 0; round < 6 && done != true; ++round) done = wait_for("ft.allDone(1)");
  EXPECT_EQ(done, true);
  int copied = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(remote / "bulk")) ++copied;
  EXPECT_EQ(copied, files);
}

}  // namespace

// A window of its own: ends of the web process from other tests would count towards the three.
class PageLoss : public FilesSuite {
 protected:
  // The app's visible GTK dialogs (outside the page) on the test display.
  static std::vector<std::string> app_dialogs() {
    std::vector<std::string> out;
    std::istringstream ids(
        e2e::output_of({"xdotool", "search", "--onlyvisible", "--class", "com.orbekhost.manager"}, desktop->env()));
    for (std::string id; ids >> id;)
      if (e2e::output_of({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}, desktop->env()).find("_DIALOG") !=
          std::string::npos)
        out.push_back(id);
    return out;
  }

  // Waits (at most 20 s) until the app shows this many dialogs.
  static std::vector<std::string> await_dialogs(std::size_t count) {
    std::vector<std::string> dialogs = app_dialogs();
    for (int i = 0; i < 200 && dialogs.size() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      dialogs = app_dialogs();
    }
    return dialogs;
  }
};

TEST_F(PageLoss, ThreeEndsWithinAMinuteStopTheReloadingAndSaySoWhileTheCopyGoesOn) {
  // One file at a time, so that the copy outlasts the three ends and the page coming back twice.
  constexpr int files = 5000;
  constexpr std::size_t size = 512;
  fs::create_directory(local / "bulk");
  for (int i = 0; i < files; ++i) write_file(local / "bulk" / ("f" + std::to_string(i)), std::string(size, 'b'));
  stage("light", "en", true);
  json one_at_a_time = settings("light", "en");
  one_at_a_time["parallel"] = 1;
  one_at_a_time["localDir"] = local.string();
  ASSERT_TRUE(session->invoke("settings_save", {{"settings", one_at_a_time}}).contains("ok"));
  wait_for("ft.row('left', 'bulk')");
  session->execute("ft.click(ft.row('left', 'bulk'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.transfers().some((t) => t.name === 'bulk' && t.status === 'running')");
  std::string inspector = inspector_of(app_pid);
  ASSERT_FALSE(inspector.empty());

  // Two ends: the page comes back each time.
  for (int end = 1; end <= 2; ++end) {
    std::vector<pid_t> web = web_processes();
    ASSERT_EQ(web.size(), 1u) << "end " << end;
    ::kill(web[0], SIGKILL);
    ASSERT_EQ(reattach_until(inspector, kRestoredPage), true) << "end " << end;
    EXPECT_TRUE(app_dialogs().empty()) << "end " << end;
  }

  // The third within a minute: the app says so in a dialog and loads no page again, while the copy goes on.
  std::vector<pid_t> web = web_processes();
  ASSERT_EQ(web.size(), 1u);
  ::kill(web[0], SIGKILL);
  session->leave();
  std::vector<std::string> dialogs = await_dialogs(1);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_LT(whole_files(remote / "bulk", size), files) << "the copy ended before the page was lost";
  // The reload would have come 200 ms after the end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(web_processes().empty());
  for (int i = 0; i < 2000 && whole_files(remote / "bulk", size) < files; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(whole_files(remote / "bulk", size), files);

  // Its button loads the page once more, which finds the copy done.
  e2e::output_of({"xdotool", "windowfocus", "--sync", dialogs[0], "key", "Return"}, desktop->env());
  json done = reattach_until(inspector,
                             "document.querySelector('.transfer-row[data-status=done]') && "
                             "[...document.querySelectorAll('.transfer-name')].some((e) => e.textContent === 'bulk')");
  EXPECT_EQ(done, true);
  EXPECT_TRUE(await_dialogs(0).empty());
}
