// A signed-in app with instances and a KVM machine: the fake provider with its consoles, backups and usage, a loopback
// sshd for SFTP, and x11vnc on a second X server for the graphical screen. Shared by the window tests and the
// benchmark.
#pragma once

#include "support/fake_provider.h"
#include "support/sshd.h"
#include "support/ui_suite.h"

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace instance_e2e {

using e2e::json;
namespace fs = std::filesystem;

// The same password goes to x11vnc and to the fake provider, so both ends must agree on it. It is
// eight characters long, the most that classic VNC authentication takes into account.
inline const char* kVncPassword = "vnc-pass";

// Waits (at most 20 s) until check() holds.
template <class F>
inline bool eventually(F check) {
  // check() runs before the first pause, so a condition that already holds costs no waiting. 200
  // pauses of 100 ms make up the 20 s.
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

inline std::string iso_in_days(int days) {
  // Example: iso_in_days(3) lies 71 hours ahead, which still rounds up to 3 days for the next 23
  // hours of a run.
  std::time_t at = std::time(nullptr) + days * 86400 - 3600;  // "in 3 days" rounds up to 3
  char text[32];
  // gmtime gives UTC, which the literal Z in the format promises. The text takes 20 characters
  // plus the terminator.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
  return text;
}

// Binary mode returns the bytes unchanged. A file that cannot be opened yields an empty string,
// not an error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  char hex[3];
  // The comma operator makes the print and the append one loop body. Every byte becomes two
  // lowercase digits, so the 32-byte digest gives 64 characters.
  for (unsigned i = 0; i < n; ++i) std::snprintf(hex, sizeof hex, "%02x", digest[i]), out += hex;
  return out;
}

// Three entries with different gaps: the first has a plan, limits, ports and live usage, the
// second is limited by my_rights to console and files, the third is offline and has no usage. The
// uptime of 93784 s is 1 day, 2 h, 3 min and 4 s. The expiry is computed at the time of the call.
inline json instances() {
  return json::array({
      {{"id", "inst-1"},
       {"name", "Survival"},
       {"status", "running"},
       {"kind", "game"},
       {"egg", {{"name", "Paper 1.21"}}},
       {"plan", {{"name", "Stone 4 GB"}}},
       {"address", "127.0.0.1:25565"},
       {"expires_at", iso_in_days(3)},
       {"cpu_percent", 200},
       {"ram_mb", 4096},
       {"effective_ram_mb", 0},
       {"disk_mb", 20480},
       {"ports", json::array({{{"port", 25565}, {"is_primary", true}},
                              {{"port", 25575}, {"is_primary", false}, {"note", "RCON"}},
                              {{"port", 8123}, {"is_primary", false}}})},
       {"usage",
        {{"cpu_percent", 37.5},
         {"ram_mb", 2350},
         {"disk_mb", 6100},
         {"uptime_seconds", 93784},
         {"query", {{"players", 3}, {"max_players", 20}}}}}},
      {{"id", "inst-2"},
       {"name", "Discord-Bot"},
       {"status", "running"},
       {"kind", "bot"},
       {"egg", {{"name", "Node.js"}}},
       {"address", "127.0.0.1:3000"},
       {"my_rights", {"console", "files"}}},
      {{"id", "inst-3"},
       {"name", "Creative"},
       {"status", "offline"},
       {"kind", "game"},
       {"egg", {{"name", "Paper 1.21"}}},
       {"address", "127.0.0.1:25566"}},
  });
}

// One running machine whose addresses are loopback, so connections to it end at the local sshd and
// x11vnc.
inline json machines() {
  return json::array({
      {{"id", "kvm-1"},
       {"name", "vm-frankfurt"},
       {"status", "running"},
       {"ipv4_address", "127.0.0.1"},
       {"ipv6_address", "::1"},
       {"hostname", "vm1.example"},
       {"vcores", 4},
       {"ram_gb", 8},
       {"disk_gb", 160},
       {"renews_at", iso_in_days(30)},
       {"managed", true},
       {"provider", "orbekhost"},
       {"os_code", "ob-debian-12"},
       {"has_password", true}},
  });
}

// The servers, the desktop and the signed-in app live in static members for the whole suite, not
// for one test. State left by a test, such as open views or consoles, is therefore what the next
// one starts with.
class InstanceSuite : public e2e::UiSuite {
 protected:
  // The order matters: the environment must name the provider before the app starts, sshd and
  // x11vnc need their ports before the "servers" call passes them on, and the account must be
  // scripted before the login makes the app read it.
  static void SetUpTestSuite() {
    fake = new ob::test::FakeProvider();  // points SSL_CERT_FILE at its test CA for the app too
    ::setenv("ORBEKHOST_API_BASE_URL", (fake->https_origin() + "/api/v1").c_str(), 1);
    ::setenv("ORBEKHOST_SITE_BASE_URL", fake->http_origin().c_str(), 1);
    sshd = new ob::test::Sshd();
    start_remote_desktop();
    script_account();
    fake->control("POST", "servers",
                  {{"sftp", {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", ob::test::current_user()}}},
                   {"authorized_keys", (sshd->dir() / "authorized_keys").string()},
                   {"vnc_port", vnc_port},
                   {"vnc_password", kVncPassword},
                   {"backup_delay", 0}});
    start_app(
        [](const fs::path& data) {
          write_json(data / "settings.json", settings("dark", "de"));
          // A public key file reads "type key comment". Cutting at the last space drops the
          // comment and keeps "type key", so the fixture must have a comment, or the key itself
          // would be cut off.
          std::string key = read_file(ob::test::fixture("host_ed25519.pub"));
          write_json(data / "known-hosts.json",
                     {{"ssh 127.0.0.1:" + std::to_string(sshd->port()), {key.substr(0, key.rfind(' '))}}});
          keyring = e2e::start_keyring(*desktop);
        },
        true);
    // Armed before login_open, so that the login page is submitted without a user.
    fake->control("POST", "login", {{"auto_submit", true}});
    session->invoke("login_open", {{"language", "de"}});
    // This entry comes from the scripted /kvm answer, so its appearance shows that the login went
    // through and the account was read.
    wait_for("document.querySelector('.side-section[aria-label=\"vServer\"] .nav-entry')");
  }
  // Takes things down in reverse dependency: the app first, as it talks to the rest, then x11vnc
  // and the typist, which use the display of remote, and only then the desktop and the servers.
  static void TearDownTestSuite() {
    stop_app();
    keyring.stop();
    vnc.stop();
    typist.stop();
    delete remote;
    delete sshd;
    delete fake;
  }

  // x11vnc on an X server of its own, showing a window that writes its typed text to a file.
  static void start_remote_desktop() {
    remote = new e2e::Desktop();
    typed_file = remote->home() / "typed.txt";
    // The environment of remote puts the window on the second X server, not on the one that shows
    // the app.
    typist = e2e::Process({"python3", REMOTE_TYPIST, typed_file.string()}, remote->env());
    vnc_port = e2e::free_port();
    // One script split over two literals; the port and the password come in as $0 and $1.
    const char* serve =
        "exec x11vnc -display \"$DISPLAY\" -rfbport \"$0\" -passwd \"$1\" -localhost "
        "-forever -shared -noxdamage -quiet";
    vnc = e2e::Process({"sh", "-c", serve, std::to_string(vnc_port), kVncPassword}, remote->env());
  }

  // The account endpoints the frame reads on every refresh, and the power commands.
  static void script_account() {
    auto forever = [](const std::string& method, const std::string& path, const json& body) {
      fake->script({{"method", method}, {"path", "/api/v1" + path}, {"times", -1}, {"auth", true}, {"body", body}});
    };
    forever("GET", "/me", {{"id", 1}, {"name", "Kunde"}, {"email", "kunde@example.com"}});
    forever("GET", "/credits", {{"balance", 1250}});
    // instances() is evaluated once here, so the expiry date stays the same across refreshes.
    forever("GET", "/instances", instances());
    forever("GET", "/instances/shared", json::array());
    forever("GET", "/kvm", machines());
    forever("GET", "/teamspeak", json::array());
    // Only acknowledges the command; the scripted instance list keeps its old status.
    forever("POST", "/instances/inst-1/power", {{"ok", true}});
  }

  // The section must match exactly, the name only in part, and the first hit is clicked. There is
  // no waiting: an entry that is not there yet makes the script throw. Both strings are pasted
  // into quoted JavaScript, so they must not contain quotes.
  static void open_entry(const std::string& section, const std::string& name) {
    session->execute("[...document.querySelectorAll('.side-section[aria-label=\"" + section +
                     "\"] .nav-entry')].find(e => e.textContent.includes('" + name + "')).click();");
  }
  // Clicks the button with this exact text (or accessible name) inside the active view or a dialog.
  static void click(const std::string& scope, const std::string& label) {
    // The polled expression does the clicking itself and turns true with the click, which ends the
    // wait. A disabled button counts as not found and is tried again until it is enabled.
    json done = wait_for("(() => { const b = [...document.querySelectorAll('" + scope +
                         " button')].find(b => "
                         "!b.disabled && (b.textContent.trim() === '" +
                         label + "' || b.getAttribute('aria-label') === '" + label +
                         "')); if (b) b.click(); return !!b; })()");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(done, true) << label;
  }
  // Hidden panes stay in the document, so the selector has to exclude them.
  static void choose_tab(const std::string& label) { click(".view-pane:not([hidden]) .chip-tabs", label); }
  static void confirm(const std::string& action) { click(".dialog", action); }

  static json consoles() { return fake->control("GET", "consoles"); }
  // An id the provider has no entry for counts as 0.
  static int opened(const std::string& id) { return consoles()["opened"].value(id, 0); }
  static int open_now(const std::string& id) { return consoles()["open"].value(id, 0); }

  // The text of the console emulator's rows in the visible view.
  static std::string console_text() {
    // The rows hold only what the terminal currently shows: scrolled-out lines are absent, and a
    // wrapped line comes back as two.
    return session->execute(
        "return [...document.querySelectorAll('.view-pane:not([hidden]) .xterm-rows > div')]"
        ".map(r => r.textContent).join('\\n');");
  }

  // Null until SetUpTestSuite runs; the suite owns these three objects and deletes them in
  // TearDownTestSuite.
  static inline ob::test::FakeProvider* fake = nullptr;
  static inline ob::test::Sshd* sshd = nullptr;
  static inline e2e::Desktop* remote = nullptr;
  static inline e2e::Process keyring, typist, vnc;
  static inline fs::path typed_file;
  static inline int vnc_port = 0;
};

}  // namespace instance_e2e
