// The file manager staged in the real window against a loopback sshd with SFTP: this PC on the left, the server on
// the right, both in throw-away folders; with page helpers that find panes, rows, dialogs and transfer rows.
#pragma once

#include "support/app_processes.h"
#include "support/saved_host.h"
#include "support/sshd.h"
#include "support/ui_suite.h"
#include "support/vsftpd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace files_e2e {

using e2e::json;
namespace fs = std::filesystem;

inline fs::path make_temp_dir(const char* pattern) {
  std::string tmpl = (fs::temp_directory_path() / pattern).string();
  return fs::path(mkdtemp(tmpl.data()));
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The files of `dir` that are whole: jobs write beside the target and rename at the end.
inline int whole_files(const fs::path& dir, std::uintmax_t size) {
  int whole = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() != ".obpart" && fs::file_size(entry.path(), ec) == size) ++whole;
  return whole;
}

// Where the app's remote inspector listens: WebKitWebDriver starts it with the address in its environment.
inline std::string inspector_of(pid_t app) {
  std::ifstream file("/proc/" + std::to_string(app) + "/environ");
  std::string entry;
  while (std::getline(file, entry, '\0'))
    if (entry.starts_with("WEBKIT_INSPECTOR_SERVER=")) return entry.substr(entry.find('=') + 1);
  return "";
}

// The server's key as the known-hosts store keeps it: algorithm and key, no comment.
inline std::string host_key_line() {
  std::istringstream in(read_file(ob::test::fixture("host_ed25519.pub")));
  std::string algorithm, key;
  in >> algorithm >> key;
  return algorithm + " " + key;
}

// True on a page the window loaded again by itself after its web process ended (the mark leaves the address at once,
// and the toast that says so after 3 s: only the page's navigation entry keeps it).
inline const char* kRestoredPage = "performance.getEntriesByType('navigation')[0]?.name.includes('restored=1')";

// Page helpers, installed again after every load; `ft.pane(side)` is one side of the staged file manager.
inline const char* kHelpers = R"JS(
window.ft = {
  pane: (side) => document.querySelector(`.file-stage [data-pane=${side}]`),
  rows: (side) => [...ft.pane(side).querySelectorAll('.file-row')].map((r) => r.dataset.name),
  row: (side, name) => [...ft.pane(side).querySelectorAll('.file-row')].find((r) => r.dataset.name === name),
  click: (el, init = {}) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, ...init })),
  dbl: (el) => el.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })),
  menu: (el) => {
    const box = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 10 }));
  },
  menuItem: (label) => [...document.querySelectorAll('.context-menu .menu-item')].find((b) => b.textContent.startsWith(label)),
  type: (el, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, text);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  },
  dialog: () => [...document.querySelectorAll('dialog[open]')].pop() ?? null,
  dialogTitle: () => ft.dialog()?.querySelector('.dialog-title')?.textContent ?? null,
  button: (root, text) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text),
  footer: (side) => ft.pane(side).querySelector('.pane-foot').textContent,
  transfers: () => [...document.querySelectorAll('.transfer-row')].map((r) => ({
    name: r.querySelector('.transfer-name').textContent, status: r.dataset.status,
    details: r.querySelector('.transfer-details').textContent,
    failure: r.querySelector('.transfer-failure-link')?.textContent ?? null })),
  // The panel draws only the rows in sight; its summary is the count of jobs once none is active.
  allDone: (count) => document.querySelector('.transfers-summary')?.textContent === String(count) &&
    !document.querySelector('.transfer-row:not([data-status=done])'),
  toasts: () => [...document.querySelectorAll('.toast-text')].map((e) => e.textContent),
};
true;
)JS";

class FilesSuite : public e2e::UiSuite {
 protected:
  static void SetUpTestSuite() {
    sshd = new ob::test::Sshd();
    local = make_temp_dir("ob-files-local.XXXXXX");
    remote = make_temp_dir("ob-files-remote.XXXXXX");
    start_app([](const fs::path& data) {
      // FTP passwords live in the keyring.
      keyring = e2e::start_keyring(*desktop);
      write_settings(data, "light", "de", true);
      write_json(data / "hosts.json", json::array({sftp_host()}));
      write_json(data / "known-hosts.json",
                 {{"ssh 127.0.0.1:" + std::to_string(sshd->port()), json::array({host_key_line()})}});
    });
    app_pid = e2e::app_processes().app.pid;
  }
  static void TearDownTestSuite() {
    app_pid = 0;
    stop_app();
    keyring.stop();
    delete sshd;
    sshd = nullptr;
    std::error_code ec;
    fs::remove_all(local, ec);
    fs::remove_all(remote, ec);
  }

  static json sftp_host() {
    json host = ob::test::loopback_ssh_host("h-sftp", "sftp-test", sshd->port());
    host["startDir"] = remote.string();
    return host;
  }

  // A plain FTP host on a loopback server, saved as the host editor saves it: the password goes to the keyring.
  static void save_ftp_host(std::uint16_t port) {
    json ftp = ob::test::saved_host({{"id", "h-ftp"},
                                     {"name", "ftp-test"},
                                     {"protocol", "ftp"},
                                     {"port", port},
                                     {"user", ob::test::Vsftpd::user},
                                     {"tls", "none"}});
    json saved = session->invoke("host_save", {{"host", ftp}, {"secret", ob::test::Vsftpd::password}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }

  static void write_settings(const fs::path& data, const std::string& theme, const std::string& language,
                             bool show_hidden) {
    json s = settings(theme, language);
    s["showHidden"] = show_hidden;
    s["localDir"] = local.string();
    write_json(data / "settings.json", s);
  }

  // Loads the page with these settings and shows the file manager for the SFTP host, both panes listed.
  static void stage(const std::string& theme = "light", const std::string& language = "de", bool show_hidden = true,
                    const std::string& host_id = "h-sftp", const std::string& page_setup = "") {
    write_settings(data_dir(), theme, language, show_hidden);
    reload_until("document.documentElement.dataset.theme === '" + theme + "' && document.documentElement.lang === '" +
                 language + "' && document.querySelector('.view-area')");
    if (!page_setup.empty()) session->execute(page_setup);
    session->execute_async(
        "const done = arguments[0];"
        "window.__stageErrors = []; window.addEventListener('error', (e) => __stageErrors.push(String(e.message)));"
        "window.__orbekhost.showFileManager({type: 'host', id: '" +
        host_id + "'}, '" + host_id +
        "')"
        "  .then(() => done(true), (e) => done(String(e)));");
    session->execute(kHelpers);
    // A first login may wait for the keyring's answer before it asks for the password: up to a minute.
    json listed;
    for (int round = 0; round < 3 && listed != "listed"; ++round)
      listed = wait_for(
          "ft.pane('left') && ft.pane('right') && !ft.pane('left').querySelector('.spinner') && "
          "!ft.pane('right').querySelector('.spinner') && 'listed'");
    ASSERT_EQ(listed, "listed") << session->execute("return document.body.innerText + __stageErrors.join('\\n');");
  }

  // Both folders without what earlier tests left there.
  static void empty_folders() {
    for (const fs::path& dir : {local, remote})
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
  }

  static json rows(const std::string& side) { return session->execute("return ft.rows('" + side + "');"); }

  // Waits until the pane's rows are exactly these names.
  static void wait_rows(const std::string& side, const json& names) {
    json got = wait_for("JSON.stringify(ft.rows('" + side + "')) === " + json(names.dump()).dump() + " && 'yes'");
    EXPECT_EQ(got, "yes") << "rows of " << side << ": " << rows(side).dump() << ", wanted " << names.dump()
                          << "; toasts: " << session->execute("return ft.toasts();").dump()
                          << "; pane: " << session->execute("return ft.pane('" + side + "').innerText;").dump();
  }

  static void focus_list(const std::string& side) {
    session->execute("ft.pane('" + side + "').querySelector('.pane-list').focus();");
  }

  // The app's web processes (not its network process). The app leaves this process's tree when the driver that
  // started it ends, so it is found by its pid.
  static std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    for (const e2e::ProcessStat& p : e2e::processes_of(app_pid).window)
      if (p.name == "WebKitWebProces") out.push_back(p.pid);
    return out;
  }

  // The session ends with the web process: once the window loaded its page again, a new session reaches it through
  // the inspector (`inspector_of`, read while the app still had its first session) and waits for `expression`.
  static json reattach_until(const std::string& inspector, const std::string& expression) {
    session->leave();
    for (int attempt = 0;; ++attempt) {
      try {
        delete std::exchange(session, nullptr);
        session = e2e::Session::attach(*desktop, inspector);
        return wait_for(expression);
      } catch (const std::exception&) {
        // A session that reached the window while it was still changing pages ends with the old page.
        if (attempt == 2) throw;
        if (session) session->leave();
      }
    }
  }

  static void click_dialog_button(const std::string& text) {
    session->execute("ft.button(ft.dialog(), " + json(text).dump() + ").click();");
  }

  static inline ob::test::Sshd* sshd = nullptr;
  static inline e2e::Process keyring;
  static inline pid_t app_pid = 0;
  static inline fs::path local, remote;
};

}  // namespace files_e2e
