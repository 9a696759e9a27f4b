// Own connections in the real window against a private sshd: the prompts, consoles, server tools and tools view.
#include "support/saved_host.h"
#include "support/sshd.h"
#include "support/ui_suite.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using e2e::json;
namespace fs = std::filesystem;

// The sshd accepts these passwords and the tests type them, so both sides must use the same
// constants.
const std::string kAlicePassword = "alice-pw-1";
const std::string kBobPassword = "bob-pw-2";

// Stub commands on the server's PATH: a systemctl that needs sudo for actions, a sudo without a password, a docker.
void write_stubs(const fs::path& dir, const fs::path& log) {
  // An ofstream creates no folders, so the directory must exist before the first script is
  // written.
  fs::create_directories(dir);
  // Every stub logs its name and arguments before it does anything else, so refused calls show up
  // as well, in the order they were made.
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log.string() << "'\n" << body;
    // The shell runs a command from PATH only when it is executable, and a newly written file is
    // not.
    fs::permissions(dir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  };
  // The quote sequence around it's closes the single-quoted printf text, adds a quoted apostrophe
  // and opens it again, so the unit is printed as it's.service. Any command other than list-units
  // fails unless STUB_SUDO is set, which the sudo stub does.
  script("systemctl",
         "case \"$1\" in\n"
         "list-units) printf '  foo.service loaded failed failed Foo daemon\\n"
         "it'\"'\"'s.service loaded active running Quoted unit\\n"
         "bar.service not-found inactive dead bar.service\\nbaz.socket loaded active running Socket\\n' ;;\n"
         "*) [ -n \"$STUB_SUDO\" ] || { echo \"Failed to $1 $2: Access denied\" >&2; exit 1; } ;;\n"
         "esac\n");
  // Dropping -n and running the rest through PATH leads back to the systemctl stub. One action
  // that falls back to sudo therefore leaves three log lines: systemctl, sudo, systemctl.
  script("sudo", "[ \"$1\" = -n ] && shift\nSTUB_SUDO=1 exec \"$@\"\n");
  // The ps output starts with a line that is not JSON, which the reader has to skip. The logs
  // branch echoes its fourth argument, so "log of 3f2a" appears only if the container ID stands in
  // that place. Other commands, such as restart, print nothing and succeed.
  script("docker",
         "case \"$1\" in\n"
         "ps) echo 'WARNING: a stub'; echo '{\"ID\":\"3f2a\",\"Names\":\"web\",\"Image\":\"nginx:1\","
         "\"Status\":\"Up 2 hours\",\"Ports\":\"80/tcp\",\"State\":\"running\"}' ;;\n"
         "logs) echo \"log of $4\" ;;\n"
         "esac\n");
}

// The address is not set here but comes from saved_host; the tests expect the prompts to name
// 127.0.0.1.
json host_record(const std::string& id, const std::string& name, std::uint16_t port, const std::string& user,
                 const json& auth, const std::string& start_dir = "") {
  return ob::test::saved_host(
      {{"id", id}, {"name", name}, {"port", port}, {"user", user}, {"auth", auth}, {"startDir", start_dir}});
}

// A file that can't be opened reads as an empty string, without an error. Parsing that as JSON
// would throw.
std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The SHA-256 fingerprint that ssh-keygen -l prints for a public key file.
std::string keygen_fingerprint(const fs::path& pub) {
  // The match refers to positions inside this string, so it has to be a named variable that lives
  // until the result is copied out. The pattern stops at the space after the hash; without a match
  // the result is empty.
  std::string out = e2e::output_of({"ssh-keygen", "-l", "-f", pub.string()}, e2e::environment({}));
  std::smatch m;
  std::regex_search(out, m, std::regex("SHA256:[A-Za-z0-9+/]+"));
  return m.str();
}

// One app, keyring and sshd serve the whole suite through static members. Several tests expect
// "Unknown server" or an empty list of known servers, so they hold only with app data in which no
// earlier test has trusted this sshd.
class Connections : public e2e::UiSuite {
 protected:
  // The order matters: start_sshd puts the stub folder on the server's PATH, and the callback
  // below writes the ports, the sshd's port and the theme into the app's files, so all of them
  // must be settled before start_app.
  static void SetUpTestSuite() {
    // The process ID in the names keeps runs that go on at the same time out of each other's
    // folders.
    stubs = fs::temp_directory_path() / ("ob-stubs-" + std::to_string(::getpid()));
    write_stubs(stubs, stubs / "calls.log");
    // Port 0 asks for no particular port; everything that follows reads the real one from
    // sshd->port().
    start_sshd("host_ed25519", 0);
    // These calls only pick port numbers. The echo and web servers are started by the tunnel test,
    // and the local and SOCKS ports are opened by the app.
    echo_port = e2e::free_port();
    http_port = e2e::free_port();
    local_port = e2e::free_port();
    socks_port = e2e::free_port();
    // Spaces and single quotes make the start folder fail at once if the app doesn't quote it for
    // the remote shell.
    start_dir = fs::temp_directory_path() / ("ob-e2e start dir 'q' " + std::to_string(::getpid()));
    fs::create_directories(start_dir);
    start_app([](const fs::path& data) {
      // The keyring has to run on the test desktop, so it is started in this callback, where
      // desktop can be used.
      keyring = e2e::start_keyring(*desktop);
      // The file chooser opens on a folder: on its list of recent files it ignores an Enter that follows the typed
      // path at once.
      e2e::Process gsettings({"gsettings", "set", "org.gtk.Settings.FileChooser", "startup-mode", "cwd"},
                             desktop->env());
      // A failed ASSERT leaves only this lambda, so the files below would not be written.
      ASSERT_EQ(gsettings.wait(10000), 0);
      write_json(data / "settings.json", settings(theme(), language()));
      // The command is stored with a carriage return and a line feed between its lines; both lines
      // still have to run as commands of their own.
      write_json(data / "snippets.json",
                 json::array({{{"id", "s1"}, {"name", "two lines"}, {"command", "echo snip-one\r\necho snip-two"}}}));
      json key_auth = {{"type", "keyFile"}, {"path", ob::test::fixture("user_ed25519").string()}};
      // The tunnels refer to their host by ID, so this must stay equal to the ID of "key box" in
      // hosts.json below.
      json via = {{"type", "host"}, {"id", "h-box"}};
      // The busy tunnel has the same local port as echo, so it cannot start while echo runs. The
      // SOCKS entry has remote port 0, as each SOCKS request names its own destination.
      write_json(data / "tunnels.json", json::array({{{"id", "t-echo"},
                                                      {"name", "echo"},
                                                      {"target", via},
                                                      {"kind", "local"},
                                                      {"localPort", local_port},
                                                      {"remoteHost", "127.0.0.1"},
                                                      {"remotePort", echo_port}},
                                                     {{"id", "t-socks"},
                                                      {"name", "SOCKS5"},
                                                      {"target", via},
                                                      {"kind", "socks"},
                                                      {"localPort", socks_port},
                                                      {"remoteHost", "127.0.0.1"},
                                                      {"remotePort", 0}},
                                                     {{"id", "t-busy"},
                                                      {"name", "busy"},
                                                      {"target", via},
                                                      {"kind", "local"},
                                                      {"localPort", local_port},
                                                      {"remoteHost", "127.0.0.1"},
                                                      {"remotePort", echo_port}}}));
      // All four entries reach the same sshd and differ only in user and login method, so trust
      // given through one of them counts for the others. Two tests later replace h-key with a
      // record that uses a key of the app.
      write_json(data / "hosts.json",
                 json::array({host_record("h-box", "key box", sshd->port(), "alice", key_auth),
                              host_record("h-alice", "alice box", sshd->port(), "alice", {{"type", "password"}}),
                              host_record("h-bob", "bob box", sshd->port(), "bob", {{"type", "password"}}),
                              host_record("h-key", "alice key", sshd->port(), "alice", {{"type", "agent"}})}));
    });
    // The helpers live on the page's window object and vanish with each page load. Every reload
    // must be followed by this call before a button is clicked or a field is set.
    install_helpers();
  }
  // Page helpers: set a field the way typing does, find an enabled button by its text (dialogs first).
  static void install_helpers() {
    // Calling the prototype's value setter goes past any value property a UI framework has placed
    // on the element itself, and the bubbling event then lets its listeners see a change. Dialog
    // buttons come first in the list, so a "Connect" or "Remove" in an open dialog wins over one
    // on the page. Disabled buttons are skipped, and no match gives undefined.
    session->execute(
        "window.__set = (el, value) => {"
        "  const proto = Object.getPrototypeOf(el);"
        "  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);"
        "  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };"
        "window.__button = (text) => [...document.querySelectorAll('dialog[open] button'),"
        "  ...document.querySelectorAll('button')].find(b => b.textContent.trim() === text && !b.disabled);");
  }
  static void TearDownTestSuite() {
    // The app goes first, so that it doesn't lose its keyring and its server while still running.
    stop_app();
    keyring.stop();
    sshd.reset();
    // With an error code, remove_all reports a failure instead of throwing, so a leftover folder
    // doesn't fail the run.
    std::error_code ec;
    fs::remove_all(stubs, ec);
    fs::remove_all(start_dir, ec);
  }

  static std::string theme() { return "light"; }
  // The tests find buttons, chips and dialogs by their English text, so another language here
  // would break every test that doesn't reload the page in its own.
  static std::string language() { return "en"; }

  static void start_sshd(const std::string& host_key, std::uint16_t port) {
    // The old server must have let go of its port before a new one can bind the same number. A
    // caller may pass sshd->port() as the port, since it is copied before the old object goes
    // away.
    sshd.reset();
    ob::test::SshdOptions options;
    options.host_keys = {host_key};
    options.port = port;
    options.pam_users = {{"alice", kAlicePassword}, {"bob", kBobPassword}};
    // The stub folder comes first, so its systemctl, sudo and docker hide the real ones; the usual
    // folders still provide the shell's other tools.
    options.extra_config = "SetEnv PATH=" + stubs.string() + ":/usr/local/bin:/usr/bin:/bin";
    sshd = std::make_unique<ob::test::Sshd>(options);
  }

  static void click_button(const std::string& text) {
    // Dumping the text as JSON makes it a valid JavaScript string literal, quotes included. An
    // ASSERT here leaves only this helper: the calling test records the failure and goes on.
    ASSERT_EQ(wait_for("window.__button(" + json(text).dump() + ") !== undefined"), true) << text;
    session->execute("window.__button(arguments[0]).click();", json::array({text}));
  }
  // Waits for the chip (its panel may still be loading), then chooses it.
  static void choose_chip(const std::string& scope, const std::string& text) {
    // The text must match exactly, without trimming. The scope keeps a chip such as "Server" in a
    // hidden tab from being found instead of the visible one.
    std::string chip = "[...document.querySelectorAll(" + json(scope + " .chip").dump() +
                       ")].find(c => c.textContent === " + json(text).dump() + ")";
    ASSERT_EQ(wait_for("!!" + chip), true) << text;
    session->execute(chip + ".click();");
  }
  // The result is the text found rather than true, so callers compare it with the same sentence.
  static json toast(const std::string& text) {
    return wait_for("[...document.querySelectorAll('.toast-text')].map(e => e.textContent).find(t => t === " +
                    json(text).dump() + ")");
  }
  // This is for buttons known by their aria-label, which also names the item, as in "Stop: it's",
  // and so picks the right row of a list. Unlike click_button it doesn't look at whether the
  // button is enabled.
  static void click_labelled(const std::string& label) {
    std::string find =
        "[...document.querySelectorAll('button[aria-label]')].find(b => b.getAttribute('aria-label') === " +
        json(label).dump() + ")";
    ASSERT_EQ(wait_for("!!" + find), true) << label;
    session->execute(find + ".click();");
  }
  static void set_field(const std::string& selector, const std::string& value) {
    // The field is awaited because a dialog may still be opening; the setting itself needs
    // window.__set from install_helpers.
    ASSERT_EQ(wait_for("!!document.querySelector(" + json(selector).dump() + ")"), true) << selector;
    session->execute("window.__set(document.querySelector(arguments[0]), arguments[1]);",
                     json::array({selector, value}));
  }
  static json dialog_title() { return wait_for("document.querySelector('dialog[open] .dialog-title')?.textContent"); }
  // Waits until the open dialog has this title.
  static void expect_dialog(const std::string& title) {
    // An earlier dialog may still be open, so the title itself is awaited. Reading it again
    // afterwards puts the actual title into the failure message.
    wait_for("document.querySelector('dialog[open] .dialog-title')?.textContent === " + json(title).dump());
    EXPECT_EQ(dialog_title(), title);
  }
  // There is no waiting here: the entry must already be in the sidebar, or the script fails on
  // undefined.
  static void open_host(const std::string& name) {
    session->execute(
        "[...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === arguments[0])"
        ".click();",
        json::array({name}));
  }
  // Opens the host's tab and waits for its console, trusting the server first when it is new to this run.
  static void open_with_console(const std::string& name) {
    open_host(name);
    // The expression gives either the title of a dialog or 'open', whichever comes first, and
    // stays falsy until then. Only the trust question is answered, so a host that asks for a
    // password never gets to an open console here.
    json first = wait_for(
        "document.querySelector('dialog[open] .dialog-title')?.textContent ||"
        " (document.querySelector('.view-pane:not([hidden]) .terminal-view')?.dataset.terminal === 'open' && 'open')");
    if (first == "Unknown server") click_button("Trust and connect");
    ASSERT_TRUE(console_is("open"));
  }
  // Types into the visible console of the active tab, key by key.
  static void focus_console() {
    // The selector skips hidden tabs and consoles lying behind another one. The helper textarea is
    // the element through which xterm.js receives the keyboard.
    session->execute(
        "document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) .xterm-helper-textarea')"
        ".focus();");
  }
  static void type(const std::string& text) {
    focus_console();
    json actions = json::array();
    // The text is taken byte by byte, so it must be ASCII; a character of several bytes would be
    // torn into invalid keys. A line feed becomes the Enter key.
    for (char c : text) {
      std::string key = c == '\n' ? e2e::kEnter : std::string(1, c);
      actions.push_back({{"type", "keyDown"}, {"value", key}});
      actions.push_back({{"type", "keyUp"}, {"value", key}});
    }
    // All keys travel in one request, so nothing the test does can come between them.
    session->command("POST", session->path("/actions"),
                     {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  }
  // A line of output; typed-ahead lines print theirs after the shell's next prompt ("# ").
  static bool screen_shows(const std::string& line) {
    // The whole trimmed line has to match. The echoed command "echo p-3" therefore doesn't count
    // as the output "p-3".
    return wait_for("window.__terminalLines().some(l => l.trim() === " + json(line).dump() +
                    " || l.trim() === " + json("# " + line).dump() + ")") == true;
  }
  // Reads the state once, without waiting, for checks that it has not changed; it is null when no
  // terminal is in front.
  static json console_state() {
    return session->execute(
        "return document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) "
        ".terminal-view')?.dataset.terminal;");
  }
  static bool console_is(const std::string& state) {
    // Comparing with true turns whatever wait_for returns into a plain yes or no.
    return wait_for(
               "document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) .terminal-view')"
               "?.dataset.terminal === " +
               json(state).dump()) == true;
  }
  static json status_text() {
    return wait_for(
        "document.querySelector('.view-pane:not([hidden]) .console-slot:not(.behind) .terminal-status span')"
        "?.textContent");
  }
  static void answer_password(const std::string& password, bool remember = false) {
    set_field("dialog[open] input[type=password]", password);
    // The box has to be ticked before Connect, as that click sends the answer.
    if (remember) session->execute("document.querySelector('dialog[open] input[type=checkbox]').click();");
    click_button("Connect");
  }
  static std::string calls_log() {
    // The file is read anew on each call, so callers can poll it for a line that is still to come.
    std::ifstream in(stubs / "calls.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs an xdotool command on the test desktop; false when it failed or did not end within 10 s.
  static bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return e2e::Process(args, desktop->env()).wait(10000) == 0;
  }
  // The GTK file chooser once it is on the screen (GTK gives its window this role); empty if none came within 20 s.
  static std::string file_chooser_window() {
    auto env = desktop->env();
    // 200 rounds with a pause of 100 ms make up the 20 s; the time that xdotool and xprop take
    // comes on top.
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::istringstream ids(e2e::output_of({"xdotool", "search", "--onlyvisible", "--name", ""}, env));
      for (std::string id; std::getline(ids, id);) {
        std::string role = e2e::output_of({"xprop", "-id", id, "WM_WINDOW_ROLE"}, env);
        // xprop prints the value in quotes, and searching with them matches the whole role, not a
        // part of a longer one.
        if (role.find("\"GtkFileChooserDialog\"") != std::string::npos) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }
  // Picks a file in the chooser the page opened, as a user does: focus, Ctrl+L, the full path, Enter. The keys
  // reach GTK in this order, so the path goes into the location entry that Ctrl+L opened.
  static void choose_file(const fs::path& file) {
    std::string window = file_chooser_window();
    ASSERT_FALSE(window.empty()) << "no file chooser opened";
    // With --sync the command returns only when the window has the focus; otherwise Ctrl+L could
    // still go to the page.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
    ASSERT_TRUE(xdotool({"key", "ctrl+l"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", file.string()}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
  }
  // Opens the keys tab and chooses the file for an import; the import dialog is open afterwards.
  static void start_import(const fs::path& file) {
    session->execute("[...document.querySelectorAll('.nav-entry')].find(e => e.textContent === 'Tools').click();");
    choose_chip(".tools-screen", "Keys");
    click_button("Import");
    choose_file(file);
    expect_dialog("Import");
  }
  // Reads the list at once, even while a dialog lies over it, so a test can compare it before and
  // after a refused import.
  static json key_names() {
    return session->execute(
        "return [...document.querySelectorAll('.tools-screen .entry-title')].map(e => e.textContent);");
  }
  // A key made by ssh-keygen, copied alone into a folder of its own so that the chooser's completion has nothing
  // else to offer; its public half stays in the folder where it was made.
  static fs::path keygen(const std::string& name, const std::vector<std::string>& options) {
    fs::path made = desktop->home() / "made";
    fs::create_directories(made);
    // The comment differs from the file name on purpose of comparison: the import dialog is
    // expected to offer the file name, not the comment, as the key's name.
    std::vector<std::string> argv{"ssh-keygen", "-q", "-C", name + " comment", "-f", (made / name).string()};
    // The options have to include -N, since ssh-keygen would otherwise ask for a passphrase.
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_EQ(e2e::Process(argv, e2e::environment({})).wait(30000), 0) << name;
    fs::path alone = desktop->home() / ("pick-" + name) / name;
    fs::create_directories(alone.parent_path());
    // copy_file throws when the target exists, so each name can be used only once per home folder.
    fs::copy_file(made / name, alone);
    return alone;
  }

  // start_sshd replaces this object, so tests go through the pointer each time instead of keeping
  // a reference to the server.
  static inline std::unique_ptr<ob::test::Sshd> sshd;
  static inline e2e::Process keyring;
  static inline fs::path stubs, start_dir;
  static inline int echo_port = 0, http_port = 0, local_port = 0, socks_port = 0;
};

TEST_F(Connections, FirstContactTrustsAsksForThePasswordAndRunsTheConsole) {
  // A host made in the editor: untrimmed address, the start folder with spaces and quotes, no password yet.
  session->execute("document.querySelector('.side-add').click();");
  expect_dialog("New connection");
  // The address is the one required field that isn't a number. The blanks around it must be gone
  // from what the prompts show later.
  set_field("dialog[open] input[required]:not([type=number])", "  127.0.0.1  ");
  set_field("dialog[open] .port-input", std::to_string(sshd->port()));
  session->execute("document.querySelector('dialog[open] details').open = true;");
  set_field("dialog[open] input[placeholder='/var/www']", start_dir.string());
  session->execute(
      "const u = [...document.querySelectorAll('dialog[open] .field')]"
      ".find(f => f.querySelector('.label').textContent === 'User').querySelector('input');"
      "window.__set(u, 'alice');");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .field-hint')?.textContent"),
            "Leave empty to be asked when connecting.");
  screenshot("host-editor-light-en");
  click_button("Connect");

  // First contact: the fingerprint ssh-keygen prints; declining ends the console with "Reconnect".
  expect_dialog("Unknown server");
  // The expected value comes from ssh-keygen and the public half of the server's key, so the app's
  // own hashing is checked against an independent tool.
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] .fingerprint').textContent;"),
            keygen_fingerprint(ob::test::fixture("host_ed25519.pub")));
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] .dialog-text').textContent;"),
            "You are connecting to 127.0.0.1:" + std::to_string(sshd->port()) +
                " for the first time. Compare the fingerprint if you know it.");
  // With Cancel focused, a stray Enter declines the server instead of trusting it.
  EXPECT_EQ(session->execute("return document.activeElement.textContent;"), "Cancel");
  screenshot("prompt-hostkey-light-en");
  click_button("Cancel");
  EXPECT_EQ(status_text(), "Connection closed.");
  EXPECT_EQ(session->execute("return document.activeElement.textContent;"), "Reconnect");

  // The same question has to come back, because declining must not store the key.
  click_button("Reconnect");
  expect_dialog("Unknown server");
  click_button("Trust and connect");
  expect_dialog("Password");
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] .label').textContent;"),
            "alice on 127.0.0.1");
  // A wrong password brings a new prompt with an alert in it and doesn't end the connection.
  answer_password("wrong");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .prompt-alert')?.textContent"),
            "That was not correct. Try again.");
  screenshot("prompt-password-retry-light-en");
  // Ticking the box here is what lets the second console below open without a prompt.
  answer_password(kAlicePassword, true);
  ASSERT_TRUE(console_is("open"));

  // Typed commands run in the start folder.
  type("pwd\n");
  EXPECT_TRUE(screen_shows(start_dir.string()));
  // The shell has to compute the sum: 42 appears nowhere in the typed line, so seeing it shows
  // that the command ran.
  type("echo $((6*7))\n");
  EXPECT_TRUE(screen_shows("42"));

  // A snippet runs with its line ends.
  session->execute("document.querySelector('.view-pane:not([hidden]) .terminal-tools button').click();");
  session->execute(
      "[...document.querySelectorAll('.context-menu .menu-item')].find(b => b.textContent === 'two lines')"
      ".click();");
  EXPECT_TRUE(screen_shows("snip-one"));
  EXPECT_TRUE(screen_shows("snip-two"));

  // A paste of three lines asks first.
  session->invoke("plugin:clipboard-manager|write_text",
                  {{"label", nullptr}, {"text", "echo p-1\necho p-2\necho p-3\n"}});
  focus_console();
  chord({e2e::kControl, "v"});
  expect_dialog("Paste 3 lines? Every line runs immediately.");
  click_button("Paste");
  // p-3 belongs to the last pasted line, so its output shows that the paste arrived to the end.
  EXPECT_TRUE(screen_shows("p-3"));
  screenshot("console-light-en");
  // The theme is switched directly on the page, as a reload would lose the open consoles.
  session->execute("document.documentElement.dataset.theme = 'dark';");
  screenshot("console-dark-en");
  session->execute("document.documentElement.dataset.theme = 'light';");

  // The remembered password serves the second console; its shell ends with code 3.
  session->execute("document.querySelector('.view-pane:not([hidden]) .console-add').click();");
  ASSERT_TRUE(console_is("open"));
  // No open dialog shows that neither the server key nor the password was asked for again.
  EXPECT_EQ(session->execute("return document.querySelectorAll('dialog[open]').length;"), 0);
  type("exit 3\n");
  EXPECT_EQ(status_text(), "Exited (code 3).");

  // Inside the terminal Ctrl+W is the shell's, while Ctrl+K still reaches the search field.
  focus_console();
  chord({e2e::kControl, "w"});
  // The tab count of 1 below shows that Ctrl+W before it did not close the tab.
  chord({e2e::kControl, "k"});
  EXPECT_EQ(session->execute("return document.activeElement === document.querySelector('.side-search input');"), true);
  EXPECT_EQ(session->execute("return document.querySelectorAll('.tab-entry').length;"), 1);

  // Closing the tab with a live console asks first.
  session->execute("document.querySelector('.tab-entry.active .tab-close').click();");
  expect_dialog("A console is still running here. Close the tab anyway?");
  click_button("Cancel");
  EXPECT_EQ(wait_for("!document.querySelector('dialog[open]')"), true);
  EXPECT_EQ(session->execute("return document.querySelectorAll('.tab-entry').length;"), 1);
}

TEST_F(Connections, TwoHostsQueueTheirPromptsAndAChangedKeyWarns) {
  open_host("alice box");
  expect_dialog("Unknown server");
  click_button("Trust and connect");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .label')?.textContent"), "alice on 127.0.0.1");
  // A scripted click also reaches the sidebar behind a modal dialog, which is how a second
  // connection can start while the first still waits for its password.
  open_host("bob box");
  // Bob's question waits behind Alice's: one dialog at a time, in arrival order.
  wait_for("document.querySelector('.view-pane:not([hidden]) .terminal-connecting')");
  EXPECT_EQ(session->execute("return document.querySelectorAll('dialog[open]').length;"), 1);
  answer_password(kAlicePassword);
  // The expression stays null while Alice's prompt is still open. Bob gets no trust question,
  // since both hosts are the same address and port.
  EXPECT_EQ(wait_for("(() => { const l = document.querySelector('dialog[open] .label')?.textContent;"
                     " return l === 'bob on 127.0.0.1' ? l : null; })()"),
            "bob on 127.0.0.1");
  answer_password(kBobPassword);
  ASSERT_TRUE(console_is("open"));

  type("exit\n");
  EXPECT_EQ(status_text(), "Exited (code 0).");
  // The same port now answers with another host key.
  start_sshd("host_ed25519_other", sshd->port());
  click_button("Reconnect");
  expect_dialog("Warning: the server has changed");
  json prints =
      session->execute("return [...document.querySelectorAll('dialog[open] .fingerprint')].map(e => e.textContent);");
  // The new fingerprint is expected first and the stored one second.
  EXPECT_EQ(prints, json({keygen_fingerprint(ob::test::fixture("host_ed25519_other.pub")),
                          keygen_fingerprint(ob::test::fixture("host_ed25519.pub"))}));
  EXPECT_EQ(session->execute("return window.__button('Trust anyway').className;"), "btn btn-danger");
  screenshot("prompt-changed-light-en");
  click_button("Cancel");
  EXPECT_EQ(status_text(), "Connection closed.");
}

TEST_F(Connections, ServerPanelShowsMonitorServicesAndContainers) {
  open_host("key box");
  expect_dialog("Unknown server");
  click_button("Trust and connect");
  ASSERT_TRUE(console_is("open"));
  // The files chip mounts the file manager on the same connection: the right pane shows the login's home.
  choose_chip(".view-pane:not([hidden])", "Files");
  // The home folder of the login is the sshd's own folder, whose name starts with ob-sshd-.
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.view-pane:not([hidden]) [data-pane=right] .crumb')]"
                     ".some(c => c.textContent.startsWith('ob-sshd-'))"),
            true);
  screenshot("host-files-light-en");
  session->execute(
      "[...document.querySelectorAll('.view-pane:not([hidden]) .chip')].find(c => c.textContent === 'Server')"
      ".click();");
  // Three samples draw the first lines.
  std::string hostname = e2e::output_of({"hostname"}, e2e::environment({}));
  // hostname ends its output with a line feed, which is cut off before the comparison.
  EXPECT_EQ(wait_for("document.querySelector('.monitor-name')?.textContent"), hostname.substr(0, hostname.find('\n')));
  EXPECT_EQ(wait_for("document.querySelectorAll('.chart svg').length === 4"), true);
  EXPECT_EQ(wait_for("document.querySelectorAll('.process-table tbody tr').length > 0"), true);
  screenshot("server-monitor-light-en");
  session->execute("document.documentElement.dataset.theme = 'dark';");
  screenshot("server-monitor-dark-en");
  session->execute("document.documentElement.dataset.theme = 'light';");

  // Kill asks first.
  session->execute("document.querySelector('.process-kill button').click();");
  // Name and number of the process vary, so only the form of the question is checked. The sshd
  // runs on the test machine and lists its real processes, so the answer must be Cancel.
  EXPECT_TRUE(std::regex_match(dialog_title().get<std::string>(), std::regex(R"(End process .+ \(\d+\)\?)")));
  click_button("Cancel");

  // Services from the stub: failed first, the quoted unit stopped through the sudo fall-back.
  session->execute(
      "[...document.querySelectorAll('.server-panel .chip')].find(c => c.textContent === 'Services').click();");
  // Of the stub's four lines two remain: the unit that was not found and the socket are left out,
  // and the .service ending is dropped. The expression stays null until the list has entries.
  EXPECT_EQ(wait_for("(() => { const n = [...document.querySelectorAll('.item-name')].map(e => e.textContent);"
                     " return n.length ? n : null; })()"),
            json({"foo", "it's"}));
  screenshot("server-services-light-en");
  click_labelled("Stop: it's");
  expect_dialog("it's: Stop?");
  click_button("Stop");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.toast-text')].map(e => e.textContent).find(t => t === 'Done')"),
            "Done");
  std::string log = calls_log();
  // The three lines are one action: the refused direct call, sudo -n, and the systemctl that sudo
  // then ran. "Done" was awaited first, so the log is complete here.
  EXPECT_NE(
      log.find("systemctl stop it's.service\nsudo -n systemctl stop it's.service\nsystemctl stop it's.service\n"),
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
  expect_dialog("web: Restart?");
  click_button("Restart");
  // A "Done" toast might still be the one from the stopped service, so the log itself is polled,
  // for about 10 s at most.
  for (int i = 0; i < 100 && calls_log().find("docker restart 3f2a") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(calls_log().find("docker restart 3f2a"), std::string::npos);
}

TEST_F(Connections, HostChangesNeverLoseARunningConsoleOrAChoiceAndASaveIsNotCancelledHalfway) {
  auto host_menu = [](const std::string& host, const std::string& entry) {
    // The context menu is opened with a synthetic event that needs to bubble so that listeners
    // further up receive it. The row is found by the exact name of its host.
    session->execute(
        "const row = [...document.querySelectorAll('.host-row')].find(r => r.querySelector('.nav-entry').textContent === arguments[0]);"
        "row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 60, clientY: 200}));",
        json::array({host}));
    std::string item =
        "[...document.querySelectorAll('.context-menu .menu-item')].find(b => b.textContent.trim() === " +
        json(entry).dump() + ")";
    ASSERT_EQ(wait_for("!!" + item), true) << entry;
    session->execute(item + ".click();");
  };
  auto stored_host = [](const std::string& id) {
    // This reads the file on disk and not the page, so it shows what was really stored; an unknown
    // ID gives null.
    json hosts = json::parse(text_of(data_dir() / "hosts.json"));
    for (auto& h : hosts)
      if (h["id"] == id) return h;
    return json(nullptr);
  };

  // "Cancel" on "a console still runs" keeps the host, its tab and its console.
  open_with_console("key box");
  host_menu("key box", "Remove");
  expect_dialog("Remove connection “key box”? Nothing changes on the server.");
  // Removal asks twice here: first about the host, then about its live console. Cancelling the
  // second question must undo the first, in the page and in the file.
  click_button("Remove");
  expect_dialog("A console is still running here. Close the tab anyway?");
  click_button("Cancel");
  wait_for("!document.querySelector('dialog[open]')");
  EXPECT_EQ(
      session->execute(
          "return [...document.querySelectorAll('.host-group .nav-entry')].some(e => e.textContent === 'key box');"),
      true);
  EXPECT_NE(stored_host("h-box"), nullptr);
  EXPECT_EQ(console_state(), "open");

  // Save and, before its answer, Cancel: the dialog stays until the host is stored and says so.
  host_menu("alice box", "Edit");
  expect_dialog("Edit connection");
  set_field("dialog[open] textarea", "saved whole");
  // All clicks run in one script, so the page can't handle the answer to Save between them. The ?.
  // allows for Cancel or the close button being disabled or gone by then.
  session->execute(
      "window.__button('Save').click(); window.__button('Cancel')?.click();"
      "document.querySelector('dialog[open] .dialog-head button')?.click();");
  EXPECT_EQ(toast("Saved"), "Saved");
  wait_for("!document.querySelector('dialog[open]')");
  EXPECT_EQ(stored_host("h-alice")["note"], "saved whole");

  // A stored app key and jump host that no longer exist show as removed, not as the first choice.
  json dead = stored_host("h-alice");
  // The record is a copy of a valid host in which only the key and the jump host point to nothing.
  dead["id"] = "h-dead";
  dead["name"] = "dead choices";
  dead["auth"] = {{"type", "appKey"}, {"id", "k-gone"}};
  dead["jump"] = "h-gone";
  json hosts = json::parse(text_of(data_dir() / "hosts.json"));
  hosts.push_back(dead);
  write_json(data_dir() / "hosts.json", hosts);
  // With a key of the app present, the key field is a choice.
  json key = session->invoke("key_create", {{"name", "present"}});
  ASSERT_TRUE(key.contains("ok")) << key;
  // The file was changed behind the page, so the page has to be loaded again before the host can
  // appear.
  reload_until("[...document.querySelectorAll('.host-group .nav-entry')].some(e => e.textContent === 'dead choices')");
  install_helpers();
  host_menu("dead choices", "Edit");
  expect_dialog("Edit connection");
  // The result counts only with exactly three selects, which are expected to be the login method,
  // the key and the jump host; before that it is false.
  json shown = wait_for(
      "(() => { const s = [...document.querySelectorAll('dialog[open] select')];"
      " return s.length === 3 && s.map(e => e.selectedOptions[0]?.textContent); })()");
  EXPECT_EQ(shown, json({"Key from the app", "(removed)", "(removed)"}));
  screenshot("host-editor-removed-choice-light-en");
  click_button("Cancel");
  wait_for("!document.querySelector('dialog[open]')");
  EXPECT_EQ(session->invoke("key_remove", {{"id", key["ok"]["id"]}}), json({{"ok", nullptr}}));
  // The dead record was added last, so dropping the last element restores the earlier list. Key
  // and host are both removed so that they don't show up in other tests.
  hosts.erase(hosts.end() - 1);
  write_json(data_dir() / "hosts.json", hosts);
  reload_until("document.querySelector('.host-group .nav-entry')");
  install_helpers();
}

TEST_F(Connections, ALogWindowStaysOpenWhenItsListReloadsEmpty) {
  open_with_console("key box");
  choose_chip(".view-pane:not([hidden])", "Server");
  choose_chip(".view-pane:not([hidden]) .server-panel", "Containers");
  click_labelled("Logs: web");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .log-block')?.textContent"), "log of 3f2a");
  // The next load of the list finds no container any more: the log window keeps its lines.
  std::string docker = text_of(stubs / "docker");
  // Writing over an existing file keeps its permissions, so the stub stays executable without
  // setting them again.
  std::ofstream(stubs / "docker") << "#!/bin/sh\nexit 0\n";
  // Nothing here asks for a reload: the panel fetches the list again by itself, and the wait lasts
  // until it has.
  EXPECT_EQ(wait_for("document.querySelector('.view-pane:not([hidden]) .server-panel .empty-text')?.textContent"),
            "No readings yet.");
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] .log-block')?.textContent;"), "log of 3f2a");
  session->execute("document.querySelector('dialog[open] .dialog-head button').click();");
  // The original stub is put back because other tests read the container list too.
  std::ofstream(stubs / "docker") << docker;
  wait_for("!document.querySelector('dialog[open]')");
}

TEST_F(Connections, ToolsListSnippetsKeysAndKnownHosts) {
  session->execute("[...document.querySelectorAll('.nav-entry')].find(e => e.textContent === 'Tools').click();");
  // Joining gives an empty, falsy string until the list has loaded, and one comparison then checks
  // names and order.
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.tools-screen .entry-title')].map(e => e.textContent).join()"),
            "echo,SOCKS5,busy");
  EXPECT_EQ(session->execute("return document.querySelectorAll('.tools-screen .entry-detail')[1].textContent;"),
            "127.0.0.1:" + std::to_string(socks_port) + " → SOCKS5 · key box");
  screenshot("tools-tunnels-light-en");

  // A snippet saved without a name is named by the first 40 characters of its command.
  session->execute(
      "[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === 'Commands').click();");
  click_button("New command");
  // 5 + 55 characters make 60, so the expected name is "echo " followed by 35 times x.
  std::string command = "echo " + std::string(55, 'x');
  set_field("dialog[open] textarea", command);
  click_button("Save");
  EXPECT_EQ(
      wait_for("[...document.querySelectorAll('.entry-title')].map(e => e.textContent).find(t => t.length === 40)"),
      command.substr(0, 40));
  screenshot("tools-snippets-light-en");

  // A generated key is listed.
  session->execute(
      "[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === 'Keys').click();");
  EXPECT_EQ(wait_for("document.querySelector('.tools-screen .empty-text')?.textContent"), "No keys yet.");
  click_button("Generate key");
  set_field("dialog[open] input", "e2e key");
  session->execute("document.querySelector('dialog[open] button[type=submit]').click();");
  EXPECT_EQ(wait_for("document.querySelector('.entry-title')?.textContent"), "e2e key");
  // While there is no entry, test() gets undefined, which it reads as the text "undefined", and
  // the pattern fails as it should.
  EXPECT_EQ(wait_for("/^ssh-ed25519 · SHA256:/.test(document.querySelector('.entry-code')?.textContent)"), true);
  screenshot("tools-keys-light-en");

  session->execute(
      "[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === 'Known servers').click();");
  // This holds because no connection has been made in this test up to here.
  EXPECT_EQ(wait_for("document.querySelector('.tools-screen .empty-text')?.textContent"), "None yet.");
  screenshot("tools-known-light-en");

  session->execute("document.documentElement.dataset.theme = 'dark';");
  for (const char* chip : {"Tunnels", "Commands", "Keys", "Known servers"}) {
    session->execute(
        "[...document.querySelectorAll('.tools-screen .chip')].find(c => c.textContent === arguments[0])"
        ".click();",
        json::array({chip}));
    std::string name = std::string("tools-") + chip + "-dark-en";
    // The chip's text becomes part of the file name, for example tools-Known-servers-dark-en.
    std::replace(name.begin(), name.end(), ' ', '-');
    screenshot(name);
  }

  // German, dark: the tools tabs, the editor and a first-contact prompt.
  reload_with("dark", "de");
  // The reload above removed the helpers from the page, and the clicks below need them.
  install_helpers();
  session->execute("[...document.querySelectorAll('.nav-entry')].find(e => e.textContent === 'Werkzeuge').click();");
  for (const char* chip : {"Tunnel", "Befehle", "Schlüssel", "Bekannte Server"}) {
    choose_chip(".tools-screen", chip);
    std::string name = std::string("tools-") + chip + "-dark-de";
    std::replace(name.begin(), name.end(), ' ', '-');
    screenshot(name);
  }
  session->execute("document.querySelector('.side-add').click();");
  expect_dialog("Neue Verbindung");
  screenshot("host-editor-dark-de");
  click_button("Abbrechen");
  open_host("key box");
  // open_with_console knows only the English title of this question, so the steps are done one by
  // one here.
  expect_dialog("Unbekannter Server");
  screenshot("prompt-hostkey-dark-de");
  click_button("Vertrauen und verbinden");
  ASSERT_TRUE(console_is("open"));
  type("echo hallo-$((1+1))\n");
  EXPECT_TRUE(screen_shows("hallo-2"));
  screenshot("console-dark-de");
  choose_chip(".view-pane:not([hidden]) .host-view", "Server");
  EXPECT_EQ(wait_for("document.querySelectorAll('.chart svg').length === 4"), true);
  screenshot("server-monitor-dark-de");
}

// Answers the text a local TCP port gives back for "ping" (empty when nothing answers).
std::string echo_through(int port) {
  // When the connection fails, Python writes its error to stderr and nothing to stdout. On success
  // print adds a line feed, so a full answer is "ping" plus a line end.
  return e2e::output_of({"python3", "-c",
                         "import socket,sys\n"
                         "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
                         "s.sendall(b'ping')\nprint(s.recv(4).decode())",
                         std::to_string(port)},
                        e2e::environment({}));
}

TEST_F(Connections, TunnelsCarryTrafficAndTheSidebarCounts) {
  // This server takes one connection at a time, sends back up to 4 bytes and closes it, which is
  // just enough for echo_through.
  e2e::Process echo({"python3", "-c",
                     "import socket\n"
                     "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind(('127.0.0.1', " +
                         std::to_string(echo_port) +
                         ")); s.listen()\n"
                         "while True:\n  c, _ = s.accept(); c.sendall(c.recv(4)); c.close()"},
                    e2e::environment({}));
  fs::path site = stubs / "site";
  fs::create_directories(site);
  std::ofstream(site / "hello.txt") << "through socks\n";
  e2e::Process web(
      {"python3", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1", "--directory", site.string()},
      e2e::environment({}));

  session->execute("[...document.querySelectorAll('.nav-entry')].find(e => e.textContent === 'Tools').click();");
  // Starting a tunnel opens its own SSH connection through "key box", so the trust question comes
  // up without any console.
  click_labelled("Start: echo");
  expect_dialog("Unknown server");
  click_button("Trust and connect");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.entry-detail')].map(e => e.textContent)"
                     ".find(t => t.startsWith('Active on'))"),
            "Active on 127.0.0.1:" + std::to_string(local_port) + " → 127.0.0.1:" + std::to_string(echo_port) +
                " · key box");
  EXPECT_EQ(wait_for("document.querySelector('.tunnel-badge')?.textContent"), "Tunnels: 1");
  // The answer can only have come through the tunnel, since the echo server listens on echo_port
  // and not on local_port.
  EXPECT_EQ(echo_through(local_port), "ping\n");

  click_labelled("Start: SOCKS5");
  EXPECT_EQ(wait_for("document.querySelector('.tunnel-badge')?.textContent === 'Tunnels: 2'"), true);
  // curl reaches the web server through the SOCKS port, so the destination is named by the request
  // and not by the stored tunnel.
  std::string fetched =
      e2e::output_of({"curl", "-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                      "http://127.0.0.1:" + std::to_string(http_port) + "/hello.txt"},
                     e2e::environment({}));
  EXPECT_EQ(fetched, "through socks\n");
  // Edit and remove wait while a tunnel runs.
  EXPECT_EQ(
      session->execute("return [...document.querySelectorAll('button[aria-label=\"Edit: echo\"]')][0].disabled;"),
      true);
  screenshot("tools-tunnels-running-light-en");

  // The third tunnel wants the port the first one holds.
  click_labelled("Start: busy");
  EXPECT_EQ(toast("The port is already in use on this PC."), "The port is already in use on this PC.");

  // The count falls from 2 to 1, which also shows that the busy tunnel was never counted as
  // running.
  click_labelled("Stop: echo");
  EXPECT_EQ(wait_for("document.querySelector('.tunnel-badge')?.textContent === 'Tunnels: 1'"), true);
}

TEST_F(Connections, AGeneratedKeyLogsInAfterItsInstallCommandAndForgottenHostsAskAgain) {
  // Alice's password is stored with her host; her home is the sshd's folder, whose authorized_keys sshd reads.
  json saved = session->invoke(
      "host_save", {{"host", host_record("h-alice", "alice box", sshd->port(), "alice", {{"type", "password"}})},
                    {"secret", kAlicePassword}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  // The link points .ssh at the home folder itself, so ~/.ssh/authorized_keys and the
  // authorized_keys that sshd reads are the same file.
  fs::create_directory_symlink(sshd->dir(), sshd->dir() / ".ssh");

  session->execute("[...document.querySelectorAll('.nav-entry')].find(e => e.textContent === 'Tools').click();");
  choose_chip(".tools-screen", "Keys");
  click_button("Generate key");
  set_field("dialog[open] input", "e2e key");
  session->execute("document.querySelector('dialog[open] button[type=submit]').click();");
  EXPECT_EQ(wait_for("document.querySelector('.entry-title')?.textContent"), "e2e key");
  click_button("Command");
  EXPECT_EQ(toast("Copied"), "Copied");
  json install = session->invoke("plugin:clipboard-manager|read_text");
  ASSERT_TRUE(install.contains("ok")) << install;

  // Installing needs the host key trusted once: the first console of the host asks.
  open_host("alice box");
  expect_dialog("Unknown server");
  click_button("Trust and connect");
  ASSERT_TRUE(console_is("open"));
  json target = {{"type", "host"}, {"id", "h-alice"}};
  // The copied command runs exactly as a user would paste it, over a connection that logs in with
  // the stored password.
  json ran = session->invoke("ssh_exec", {{"target", target}, {"command", install["ok"]}, {"timeout", 30}});
  ASSERT_EQ(ran["ok"]["code"], 0) << ran;

  // The script returns a promise, and WebDriver waits for its result. Taking the first key is
  // enough as long as the generated key is the only one.
  json key_id = session->execute("return window.__framework.invoke('boot').then(b => b.keys[0].id);");
  json with_key = host_record("h-key", "alice key", sshd->port(), "alice", {{"type", "appKey"}, {"id", key_id}});
  ASSERT_TRUE(session->invoke("host_save", {{"host", with_key}, {"secret", nullptr}}).contains("ok"));
  // h-key was saved without a secret and this call answers no prompt, so the login depends on the
  // key.
  json by_key = session->invoke(
      "ssh_exec", {{"target", {{"type", "host"}, {"id", "h-key"}}}, {"command", "echo key-login"}, {"timeout", 30}});
  EXPECT_EQ(by_key["ok"]["stdout"], "key-login\n") << by_key;
  // The server's own log confirms the login method; the output alone would not tell a key from a
  // password.
  EXPECT_TRUE(sshd->log_shows("Accepted publickey for alice"));

  // Known hosts: listed, forgotten, and the next connection asks again.
  session->execute("[...document.querySelectorAll('.nav-entry')].find(e => e.textContent === 'Tools').click();");
  choose_chip(".tools-screen", "Known servers");
  std::string entry = "127.0.0.1:" + std::to_string(sshd->port());
  EXPECT_EQ(wait_for("document.querySelector('.tools-screen .entry-title')?.textContent"), entry);
  EXPECT_EQ(session->execute("return document.querySelector('.tools-screen .entry-code').textContent;"),
            keygen_fingerprint(ob::test::fixture("host_ed25519.pub")));
  screenshot("tools-known-hosts-light-en");
  click_labelled("Remove: ssh " + entry);
  EXPECT_EQ(wait_for("document.querySelector('.tools-screen .empty-text')?.textContent"), "None yet.");
  session->execute("document.querySelector('.tab-entry .tab-title').click();");
  // Ending the shell brings up the Reconnect button, and reconnecting is what makes the app check
  // the forgotten server again.
  type("exit\n");
  click_button("Reconnect");
  expect_dialog("Unknown server");
  click_button("Cancel");
}

TEST_F(Connections, AnEncryptedKeyChosenInTheFileChooserAsksForItsPassphraseAndLogsIn) {
  const std::string passphrase = "right horse battery";
  fs::path file = keygen("e2e_import", {"-t", "ed25519", "-N", passphrase});
  fs::path pub = desktop->home() / "made" / "e2e_import.pub";
  start_import(file);
  // The list is read while the import dialog is open and nothing has been saved, as the state that
  // refused imports must leave alone.
  json listed_before = key_names();
  EXPECT_EQ(session->execute("return document.querySelector('dialog[open] input:not([type=password])').value;"),
            "e2e_import");

  // No passphrase, then a wrong one: each time the page says why and keeps the dialog with its fields.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", "The key needs a passphrase."},
      {"not the passphrase", "The passphrase is wrong."},
  };
  for (const auto& [typed, sentence] : refusals) {
    set_field("dialog[open] input[type=password]", typed);
    click_button("Import");
    // The two refusals have different sentences, so a toast left over from the first can't pass
    // for the second.
    EXPECT_EQ(toast(sentence), sentence) << typed;
    EXPECT_EQ(dialog_title(), "Import");
    EXPECT_EQ(session->execute("return document.querySelector('dialog[open] input[type=password]').value;"), typed);
    screenshot(typed.empty() ? "tools-key-import-passphrase-light-en" : "tools-key-import-wrong-light-en");
  }
  EXPECT_EQ(key_names(), listed_before);

  set_field("dialog[open] input[type=password]", passphrase);
  click_button("Import");
  EXPECT_EQ(toast("Saved"), "Saved");
  EXPECT_EQ(wait_for("!document.querySelector('dialog[open]')"), true);
  std::string fingerprint = keygen_fingerprint(pub);
  // The expression is kept as text and extended with ?. below, so a card that doesn't exist yet
  // gives undefined and the wait goes on.
  std::string card =
      "[...document.querySelectorAll('.tools-screen .entry-card')]"
      ".find(c => c.querySelector('.entry-title').textContent === 'e2e_import')";
  EXPECT_EQ(wait_for(card + "?.querySelector('.entry-code').textContent"), "ssh-ed25519 · " + fingerprint);

  // The imported key logs in where its public half is authorized.
  std::ifstream in(pub);
  // Appending keeps the keys that are already authorized, such as one that "key box" may log in
  // with.
  std::ofstream(sshd->dir() / "authorized_keys", std::ios::app) << in.rdbuf();
  json key_id = session->execute(
      "return window.__framework.invoke('boot').then(b => b.keys.find(k => k.name === 'e2e_import').id);");
  json with_key = host_record("h-key", "alice key", sshd->port(), "alice", {{"type", "appKey"}, {"id", key_id}});
  ASSERT_TRUE(session->invoke("host_save", {{"host", with_key}, {"secret", nullptr}}).contains("ok"));
  open_host("alice key");
  expect_dialog("Unknown server");
  click_button("Trust and connect");
  ASSERT_TRUE(console_is("open"));
  ASSERT_TRUE(sshd->log_shows(fingerprint));
  std::istringstream log(sshd->log());
  bool accepted = false;
  // Both parts must stand in the same line: a fingerprint elsewhere in the log would not show that
  // this key was the one accepted.
  for (std::string line; std::getline(log, line);)
    accepted |= line.starts_with("Accepted publickey for alice ") && line.find(fingerprint) != std::string::npos;
  EXPECT_TRUE(accepted) << sshd->log();
}

TEST_F(Connections, KeyFilesOverTheSizeLimitsAreRefusedAndNothingIsListed) {
  fs::path huge = desktop->home() / "pick-huge-file" / "huge-file";
  fs::create_directories(huge.parent_path());
  // 65537 bytes is one more than 64 KiB.
  std::ofstream(huge) << std::string(65537, 'a');
  const std::vector<std::pair<fs::path, std::string>> files = {
      // The OpenSSH text of an RSA key is longer than the keyring takes.
      {keygen("rsa-2048", {"-t", "rsa", "-b", "2048", "-N", ""}),
       "This key is too large for the credential store. Use it as a key file."},
      {huge, "This is not a readable SSH key."},
  };
  for (const auto& [file, sentence] : files) {
    start_import(file);
    // Each round takes its own snapshot, so a key wrongly added in one round is reported there and
    // not again in the next.
    json listed_before = key_names();
    click_button("Import");
    EXPECT_EQ(toast(sentence), sentence) << file;
    EXPECT_EQ(dialog_title(), "Import");
    screenshot("tools-key-import-" + file.filename().string() + "-light-en");
    // A refused import leaves its dialog open, so it has to be closed before the next file is
    // chosen.
    click_button("Cancel");
    EXPECT_EQ(wait_for("!document.querySelector('dialog[open]')"), true);
    EXPECT_EQ(key_names(), listed_before) << file;
  }
  // The last check asks the app itself for its keys, in case one was stored without appearing in
  // the list on the page.
  EXPECT_EQ(session->execute("return window.__framework.invoke('boot')"
                             ".then(b => b.keys.filter(k => ['rsa-2048', 'huge-file'].includes(k.name)).length);"),
            0);
}

}  // namespace
