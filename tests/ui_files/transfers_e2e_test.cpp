// The transfers panel in the real window: records kept per job while rows come and go, cleared jobs staying cleared,
// and a window whose web process is killed mid-copy coming back to the copy.
#include "support/app_processes.h"
#include "ui_files/files_suite.h"

#include <signal.h>

#include <chrono>
#include <fstream>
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

// The app's web process (not its network process).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const e2e::ProcessStat& p : e2e::app_processes().window)
    if (p.name == "WebKitWebProces") out.push_back(p.pid);
  return out;
}

// Where the app's remote inspector listens: WebKitWebDriver starts it with the address in its environment.
std::string inspector_of(pid_t app) {
  std::ifstream file("/proc/" + std::to_string(app) + "/environ");
  std::string entry;
  while (std::getline(file, entry, '\0'))
    if (entry.starts_with("WEBKIT_INSPECTOR_SERVER=")) return entry.substr(entry.find('=') + 1);
  return "";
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
  std::string inspector = inspector_of(e2e::app_processes().app.pid);
  ASSERT_FALSE(inspector.empty());
  auto killed = std::chrono::steady_clock::now();
  ::kill(web[0], SIGKILL);
  session->leave();
  // A session that reached the window while it was still changing pages ends with the old page: attach again.
  json back;
  for (int attempt = 0;; ++attempt) {
    try {
      session = e2e::Session::attach(*desktop, inspector);
      back = wait_for(
          "[...document.querySelectorAll('.toast-text')].some((e) => e.textContent === "
          "'Das Fenster war abgestürzt und wurde wiederhergestellt.') && "
          "document.querySelector('.transfer-row[data-status=running], .transfer-row[data-status=done]')"
          "  ?.dataset.status");
      break;
    } catch (const std::exception&) {
      if (attempt == 2) throw;
      session->leave();
    }
  }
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
