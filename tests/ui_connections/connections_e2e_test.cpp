// Own connections in the real window against a private sshd: the prompts, consoles, server tools and tools view.
#include "support/sshd.h"
#include "support/ui_suite.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

namespace {

using e2e::json;
namespace fs = std::filesystem;

const std::string kAlicePassword = "alice-pw-1";
const std::string kBobPassword = "bob-pw-2";

// Stub commands on the server's PATH: a systemctl that needs sudo for actions, a sudo without a password, a docker.
void write_stubs(const fs::path& dir, const fs::path& log) {
  fs::create_directories(dir);
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log.string() << "'\n" << body;
    fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  };
  script("systemctl",
         "case \"$1\" in\n"
         "list-units) printf '  foo.service loaded failed failed Foo daemon\\n"
         "it'\"'\"'s.service loaded active running Quoted unit\\n"
         "bar.service not-found inactive dead bar.service\\nbaz.socket loaded active running Socket\\n' ;;\n"
         "*) [ -n \"$STUB_SUDO\" ] || { echo \"Failed to $1 $2: Access denied\" >&2; exit 1; } ;;\n"
         "esac\n");
  script("sudo", "[ \"$1\" = -n ] && shift\nSTUB_SUDO=1 exec \"$@\"\n");
  script("docker",
         "case \"$1\" in\n"
         "ps) echo 'WARNING: a stub'; echo '{\"ID\":\"3f2a\",\"Names\":\"web\",\"Image\":\"nginx:1\","
         "\"Status\":\"Up 2 hours\",\"Ports\":\"80/tcp\",\"State\":\"running\"}' ;;\n"
         "logs) echo \"log of $4\" ;;\n"
         "esac\n");
}

json host_record(const std::string& id, const std::string& name, std::uint16_t port, const std::string& user,
                 const json& auth, const std::string& start_dir = "") {
  return {{"id", id},       {"name", name},     {"protocol", "ssh"}, {"host", "127.0.0.1"}, {"port", port},
          {"user", user},   {"auth", auth},     {"tls", "explicit"}, {"group", ""},          {"note", ""},
          {"jump", nullptr}, {"startDir", start_dir}, {"startup", ""}};
}

// The SHA-256 fingerprint that ssh-keygen -l prints for a fixture public key.
std::string keygen_fingerprint(const std::string& pub) {
  std::string out = e2e::output_of({"ssh-keygen", "-l", "-f", ob::test::fixture(pub).string()}, e2e::environment({}));
  std::smatch m;
  std::regex_search(out, m, std::regex("SHA256:[A-Za-z0-9+/]+"));
  return m.str();
}

class Connections : public e2e::UiSuite {
 protected:
  static void SetUpTestSuite() {
    stubs = fs::temp_directory_path() / ("ob-stubs-" + std::to_string(::getpid()));
    write_stubs(stubs, stubs / "calls.log");
    start_sshd("host_ed25519", 0);
    start_dir = fs::temp_directory_path() / ("ob-e2e start dir 'q' " + std::to_string(::getpid()));
    fs::create_directories(start_dir);
    start_app([](const fs::path& data) {
      keyring = e2e::start_keyring(*desktop);
      write_json(data / "settings.json", settings(theme(), language()));
      write_json(data / "snippets.json",
                 json::array({{{"id", "s1"}, {"name", "two lines"}, {"command", "echo snip-one\r\necho snip-two"}}}));
      json key_auth = {{"type", "keyFile"}, {"path", ob::test::fixture("user_ed25519").string()}};
      write_json(data / "hosts.json",
                 json::array({host_record("h-root", "root box", sshd->port(), ob::test::current_user(), key_auth),
                              host_record("h-alice", "alice box", sshd->port(), "alice", {{"type", "password"}}),
                              host_record("h-bob", "bob box", sshd->port(), "bob", {{"type", "password"}})}));
    });
    session->execute(
        "window.__set = (el, value) => {"
        "  const proto = Object.getPrototypeOf(el);"
        "  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);"
        "  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };"
        "window.__button = (text) => [...document.querySelectorAll('dialog[open] button'),"
        "  ...document.querySelectorAll('button')].find(b => b.textContent.trim() === text && !b.disabled);");
  }
  static void TearDownTestSuite() {
    stop_app();
    keyring.stop();
    sshd.reset();
    std::error_code ec;
    fs::remove_all(stubs, ec);
    fs::remove_all(start_dir, ec);
  }

  static std::string theme() { return "light"; }
  static std::string language() { return "en"; }

  static void start_sshd(const std::string& host_key, std::uint16_t port) {
    sshd.reset();
    ob::test::SshdOptions options;
    options.host_keys = {host_key};
    options.port = port;
    options.pam_users = {{"alice", kAlicePassword}, {"bob", kBobPassword}};
    options.extra_config = "SetEnv PATH=" + stubs.string() + ":/usr/local/bin:/usr/bin:/bin";
    sshd = std::make_unique<ob::test::Sshd>(options);
  }

  static void click_button(const std::string& text) {
    ASSERT_EQ(wait_for("window.__button(" + json(text).dump() + ") !== undefined"), true) << text;
    session->execute("window.__button(arguments[0]).click();", json::array({text}));
  }
  static void click_labelled(const std::string& label) {
    std::string find = "[...document.querySelectorAll('button[aria-label]')].find(b => b.getAttribute('aria-label') === " +
                       json(label).dump() + ")";
    ASSERT_EQ(wait_for("!!" + find), true) << label;
    session->execute(find + ".click();");
  }
  static void set_field(const std::string& selector, const std::string& value) {
    ASSERT_EQ(wait_for("!!document.querySelector(" + json(selector).dump() + ")"), true) << selector;
    session->execute("window.__set(document.querySelector(arguments[0]), arguments[1]);", json::array({selector, value}));
  }
  static json dialog_title() { return wait_for("document.querySelector('dialog[open] .dialog-title')?.textContent"); }
  static void open_host(const std::string& name) {
    session->execute("[...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === arguments[0])"
                     ".click();",
                     json::array({name}));
  }
  // Types into the visible console of the active tab, key by key.
  static void type(const std::string& text) {
    session->execute("document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) .xterm-helper-textarea')"
                     ".focus();");
    json actions = json::array();
    for (char c : text) {
      std::string key = c == '\n' ? e2e::kEnter : std::string(1, c);
      actions.push_back({{"type", "keyDown"}, {"value", key}});
      actions.push_back({{"type", "keyUp"}, {"value", key}});
    }
    session->command("POST", session->path("/actions"),
                     {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  }
  static bool screen_shows(const std::string& line) {
    return wait_for("window.__terminalLines().some(l => l.trim() === " + json(line).dump() + ")") == true;
  }
  static json console_state() {
    return session->execute("return document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) "
                            ".terminal-view')?.dataset.terminal;");
  }
  static bool console_is(const std::string& state) {
    return wait_for("document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) .terminal-view')"
                    "?.dataset.terminal === " + json(state).dump()) == true;
  }
  static json status_text() {
    return wait_for("document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) .terminal-status span')"
                    "?.textContent");
  }
  static void answer_password(const std::string& password, bool remember = false) {
    set_field("dialog[open] input[type=password]", password);
    if (remember) session->execute("document.querySelector('dialog[open] input[type=checkbox]').click();");
    click_button("Connect");
  }
  static std::string calls_log() {
    std::ifstream in(stubs / "calls.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static inline std::unique_ptr<ob::test::Sshd> sshd;
  static inline e2e::Process keyring;
  static inline fs::path stubs, start_dir;
};

TEST_F(Connections, FirstContactTrustsAsksForThePasswordAndRunsTheConsole) {
  // A host made in the editor: untrimmed address, the start folder with spaces and quotes, no password yet.
  session->execute("document.querySelector('.side-add').click();");
  EXPECT_EQ(dialog_title(), "New connection");
  set_field("dialog[open] input[required]:not([type=number])", "  127.0.0.1  ");
  set_field("dialog[open] .port-input", std::to_string(sshd->port()));
  session->execute("document.querySelector('dialog[open] details').open = true;");
  set_field("dialog[open] input[placeholder='/var/www']", start_dir.string());
  session->execute("const u = [...document.querySelectorAll('dialog[open] .field')]"
                   ".find(f => f.querySelector('.label').textContent === 'User').querySelector('input');"
                   "window.__set(u, 'alice');");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .field-hint')?.textContent"),
            "Leave empty to be asked when connecting.");
  screenshot("host-editor-light-en");
  click_button("Connect");

  // First contact: the fingerprint ssh-keygen prints; declining ends the console with "Reconnect".
  EXPECT_EQ(dialog_title(), "Unknown server");
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] .fingerprint').textContent;"),
            keygen_fingerprint("host_ed25519.pub"));
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] .dialog-text').textContent;"),
            "You are connecting to 127.0.0.1:" + std::to_string(sshd->port()) +
                " for the first time. Compare the fingerprint if you know it.");
  EXPECT_EQ(session->execute("return document.activeElement.textContent;"), "Cancel");
  screenshot("prompt-hostkey-light-en");
  click_button("Cancel");
  EXPECT_EQ(status_text(), "Connection closed.");
  EXPECT_EQ(session->execute("return document.activeElement.textContent;"), "Reconnect");

  click_button("Reconnect");
  EXPECT_EQ(dialog_title(), "Unknown server");
  click_button("Trust and connect");
  EXPECT_EQ(dialog_title(), "Password");
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] .label').textContent;"), "alice on 127.0.0.1");
  answer_password("wrong");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .prompt-alert')?.textContent"),
            "That was not correct. Try again.");
  screenshot("prompt-password-retry-light-en");
  answer_password(kAlicePassword, true);
  ASSERT_TRUE(console_is("open"));

  // Typed commands run in the start folder.
  type("pwd\n");
  EXPECT_TRUE(screen_shows(start_dir.string()));
  type("echo $((6*7))\n");
  EXPECT_TRUE(screen_shows("42"));

  // A snippet runs with its line ends.
  session->execute("document.querySelector('.view-pane:not([hidden]) .terminal-tools button').click();");
  session->execute("[...document.querySelectorAll('.context-menu .menu-item')].find(b => b.textContent === 'two lines')"
                   ".click();");
  EXPECT_TRUE(screen_shows("snip-one"));
  EXPECT_TRUE(screen_shows("snip-two"));

  // A paste of three lines asks first.
  session->invoke("plugin:clipboard-manager|write_text", {{"label", nullptr}, {"text", "echo p-1\necho p-2\necho p-3\n"}});
  type("");
  chord({e2e::kControl, "v"});
  EXPECT_EQ(dialog_title(), "Paste 3 lines? Every line runs immediately.");
  click_button("Paste");
  EXPECT_TRUE(screen_shows("p-3"));
  screenshot("console-light-en");
  session->execute("document.documentElement.dataset.theme = 'dark';");
  screenshot("console-dark-en");
  session->execute("document.documentElement.dataset.theme = 'light';");

  // The remembered password serves the second console; its shell ends with code 3.
  session->execute("document.querySelector('.view-pane:not([hidden]) .console-add').click();");
  ASSERT_TRUE(console_is("open"));
  EXPECT_EQ(session->execute("return document.querySelectorAll('dialog[open]').length;"), 0);
  type("exit 3\n");
  EXPECT_EQ(status_text(), "Exited (code 3).");

  // Closing the tab with a live console asks first.
  session->execute("document.querySelector('.tab-entry.active .tab-close').click();");
  EXPECT_EQ(dialog_title(), "A console is still running here. Close the tab anyway?");
  click_button("Cancel");
  EXPECT_EQ(wait_for("!document.querySelector('dialog[open]')"), true);
  EXPECT_EQ(session->execute("return document.querySelectorAll('.tab-entry').length;"), 1);
}

TEST_F(Connections, TwoHostsQueueTheirPromptsAndAChangedKeyWarns) {
  open_host("alice box");
  EXPECT_EQ(dialog_title(), "Unknown server");
  click_button("Trust and connect");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .label')?.textContent"), "alice on 127.0.0.1");
  open_host("bob box");
  // Bob's question waits behind Alice's: one dialog at a time, in arrival order.
  wait_for("document.querySelector('.view-pane:not([hidden]) .terminal-connecting')");
  EXPECT_EQ(session->execute("return document.querySelectorAll('dialog[open]').length;"), 1);
  answer_password(kAlicePassword);
  EXPECT_EQ(wait_for("(() => { const l = document.querySelector('dialog[open] .label')?.textContent;"
                     " return l === 'bob on 127.0.0.1' ? l : null; })()"),
            "bob on 127.0.0.1");
  answer_password(kBobPassword);
  ASSERT_TRUE(console_is("open"));

  // The same port now answers with another host key.
  std::uint16_t port = sshd->port();
  start_sshd("host_ed25519_other", port);
  type("exit\n");
  EXPECT_EQ(status_text(), "Exited (code 0).");
  click_button("Reconnect");
  EXPECT_EQ(dialog_title(), "Warning: the server has changed");
  json prints = session->execute(
      "return [...document.querySelectorAll('dialog[open] .fingerprint')].map(e => e.textContent);");
  EXPECT_EQ(prints, json({keygen_fingerprint("host_ed25519_other.pub"), keygen_fingerprint("host_ed25519.pub")}));
  EXPECT_EQ(session->execute("return window.__button('Trust anyway').className;"), "btn btn-danger");
  screenshot("prompt-changed-light-en");
  click_button("Cancel");
  EXPECT_EQ(status_text(), "Connection closed.");
}

TEST_F(Connections, ServerPanelShowsMonitorServicesAndContainers) {
  open_host("root box");
  EXPECT_EQ(dialog_title(), "Unknown server");
  click_button("Trust and connect");
  ASSERT_TRUE(console_is("open"));
  session->execute("[...document.querySelectorAll('.view-pane:not([hidden]) .chip')].find(c => c.textContent === 'Server')"
                   ".click();");
  // Three samples draw the first lines.
  std::string hostname = e2e::output_of({"hostname"}, e2e::environment({}));
  EXPECT_EQ(wait_for("document.querySelector('.monitor-name')?.textContent"), hostname.substr(0, hostname.find('\n')));
  EXPECT_EQ(wait_for("document.querySelectorAll('.chart svg').length === 4"), true);
  EXPECT_EQ(wait_for("document.querySelectorAll('.process-table tbody tr').length > 0"), true);
  screenshot("server-monitor-light-en");
  session->execute("document.documentElement.dataset.theme = 'dark';");
  screenshot("server-monitor-dark-en");
  session->execute("document.documentElement.dataset.theme = 'light';");

  // Kill asks first.
  session->execute("document.querySelector('.process-kill button').click();");
  EXPECT_TRUE(std::regex_match(dialog_title().get<std::string>(), std::regex(R"(End process .+ \(\d+\)\?)")));
  click_button("Cancel");

  // Services from the stub: failed first, the quoted unit stopped through the sudo fall-back.
  session->execute("[...document.querySelectorAll('.server-panel .chip')].find(c => c.textContent === 'Services').click();");
  EXPECT_EQ(wait_for("(() => { const n = [...document.querySelectorAll('.item-name')].map(e => e.textContent);"
                     " return n.length ? n : null; })()"),
            json({"foo", "it's"}));
  screenshot("server-services-light-en");
  click_labelled("Stop: it's");
  EXPECT_EQ(dialog_title(), "it's: Stop?");
  click_button("Stop");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.toast-text')].map(e => e.textContent).find(t => t === 'Done')"),
            "Done");
  std::string log = calls_log();
  EXPECT_NE(log.find("systemctl stop it's.service\nsudo -n systemctl stop it's.service\nsystemctl stop it's.service\n"),
            std::string::npos)
      << log;

  // Containers from the stub: the warning line is ignored; a restart quotes the ID.
  session->execute(
      "[...document.querySelectorAll('.server-panel .chip')].find(c => c.textContent === 'Containers').click();");
  EXPECT_EQ(wait_for("document.querySelector('.item-name')?.textContent"), "web");
  EXPECT_EQ(session->execute("return document.querySelector('.item-detail').textContent;"),
            "nginx:1 · Up 2 hours · 80/tcp");
  screenshot("server-containers-light-en");
  click_labelled("Restart: web");
  EXPECT_EQ(dialog_title(), "web: Restart?");
  click_button("Restart");
  for (int i = 0; i < 100 && calls_log().find("docker restart 3f2a") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(calls_log().find("docker restart 3f2a"), std::string::npos);
}

TEST_F(Connections, ToolsListSnippetsKeysAndKnownHosts) {
  session->execute("[...document.querySelectorAll('.nav-entry')].find(e => e.textContent === 'Tools').click();");
  EXPECT_EQ(wait_for("document.querySelector('.tools-screen .empty-text')?.textContent"), "No tunnel yet.");
  screenshot("tools-tunnels-light-en");

  // A snippet saved without a name is named by the first 40 characters of its command.
  session->execute("[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === 'Commands').click();");
  click_button("New command");
  std::string command = "echo " + std::string(55, 'x');
  set_field("dialog[open] textarea", command);
  click_button("Save");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.entry-title')].map(e => e.textContent).find(t => t.length === 40)"),
            command.substr(0, 40));
  screenshot("tools-snippets-light-en");

  // A generated key is listed.
  session->execute("[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === 'Keys').click();");
  EXPECT_EQ(wait_for("document.querySelector('.tools-screen .empty-text')?.textContent"), "No keys yet.");
  click_button("Generate key");
  set_field("dialog[open] input", "e2e key");
  session->execute("document.querySelector('dialog[open] button[type=submit]').click();");
  EXPECT_EQ(wait_for("document.querySelector('.entry-title')?.textContent"), "e2e key");
  EXPECT_EQ(wait_for("/^ssh-ed25519 · SHA256:/.test(document.querySelector('.entry-code')?.textContent)"), true);
  screenshot("tools-keys-light-en");

  session->execute(
      "[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === 'Known servers').click();");
  EXPECT_EQ(wait_for("document.querySelector('.tools-screen .empty-text')?.textContent"), "None yet.");
  screenshot("tools-known-light-en");

  session->execute("document.documentElement.dataset.theme = 'dark';");
  for (const char* chip : {"Tunnels", "Commands", "Keys", "Known servers"}) {
    session->execute("[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === arguments[0])"
                     ".click();",
                     json::array({chip}));
    std::string name = std::string("tools-") + chip + "-dark-en";
    std::replace(name.begin(), name.end(), ' ', '-');
    screenshot(name);
  }
  session->execute("document.documentElement.dataset.theme = 'light';");
}

}  // namespace
