// The front end's frame in the real window: grouped hosts, language and theme, toasts and the dialog's focus rules.
#include "support/webdriver.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using e2e::json;
namespace fs = std::filesystem;

const json kHosts = json::array({
    {{"id", "h-web"}, {"name", "web"}, {"protocol", "ssh"}, {"host", "web.example"}, {"port", 22}, {"user", "root"},
     {"auth", {{"type", "password"}}}, {"tls", "explicit"}, {"group", "Production"}, {"note", ""}, {"jump", nullptr},
     {"startDir", ""}, {"startup", ""}},
    {{"id", "h-files"}, {"name", "files"}, {"protocol", "ftp"}, {"host", "ftp.example"}, {"port", 21}, {"user", ""},
     {"auth", {{"type", "password"}}}, {"tls", "explicit"}, {"group", "Lab"}, {"note", ""}, {"jump", nullptr},
     {"startDir", ""}, {"startup", ""}},
    {{"id", "h-db"}, {"name", "db"}, {"protocol", "ssh"}, {"host", "db.example"}, {"port", 22}, {"user", "root"},
     {"auth", {{"type", "agent"}}}, {"tls", "explicit"}, {"group", "Production"}, {"note", ""}, {"jump", nullptr},
     {"startDir", ""}, {"startup", ""}},
    {{"id", "kvm:7"}, {"name", "vm"}, {"protocol", "ssh"}, {"host", ""}, {"port", 0}, {"user", ""},
     {"auth", {{"type", "password"}}}, {"tls", "explicit"}, {"group", ""}, {"note", ""}, {"jump", nullptr},
     {"startDir", ""}, {"startup", ""}},
});

json settings(const std::string& theme, const std::string& language) {
  return {{"theme", theme}, {"language", language}, {"parallel", 3},     {"fontSize", 14},
          {"copyOnSelect", false}, {"showHidden", true}, {"localDir", ""}};
}

void write_json(const fs::path& file, const json& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << value.dump(2);
}

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new e2e::Desktop();
    write_json(data_dir() / "settings.json", settings("dark", "en"));
    write_json(data_dir() / "hosts.json", kHosts);
    session = new e2e::Session(*desktop, TEST_APP);
    wait_for("document.querySelector('.sidebar') && document.documentElement.dataset.theme");
  }
  static void TearDownTestSuite() {
    delete session;
    delete desktop;
  }
  static fs::path data_dir() { return desktop->home() / ".local/share/com.orbekhost.manager"; }

  // Polls the expression in the page until it is truthy (at most 20 s) and answers its value.
  static json wait_for(const std::string& expression) {
    // A page that is being loaded again answers with an error; the next try reaches the new page.
    for (int attempt = 0;; ++attempt) {
      try {
        return poll(expression);
      } catch (const std::exception&) {
        if (attempt > 50) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  static json poll(const std::string& expression) {
    return session->execute_async(
        "const done = arguments[arguments.length - 1]; const until = Date.now() + 20000;"
        "(function poll() {"
        "  let v = null; try { v = (" + expression + "); } catch (e) {}"
        "  if (v || Date.now() > until) return done(v || null);"
        "  setTimeout(poll, 50);"
        "})();");
  }

  static void press(const std::string& key) {
    session->command("POST", session->path("/actions"),
                     {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"},
                                                {"actions", json::array({{{"type", "keyDown"}, {"value", key}},
                                                                         {{"type", "keyUp"}, {"value", key}}})}}})}});
  }

  static void screenshot(const std::string& name) {
    // Fonts loaded and two frames drawn, so the picture shows the page as the user sees it.
    session->execute_async(
        "const done = arguments[arguments.length - 1];"
        "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
    std::string b64 = session->command("GET", session->path("/screenshot")).get<std::string>();
    std::vector<unsigned char> png(b64.size());
    int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 8);
    while (!b64.empty() && b64.back() == '=') b64.pop_back(), --n;
    fs::create_directories(SCREENSHOT_DIR);
    std::ofstream(fs::path(SCREENSHOT_DIR) / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), n);
    EXPECT_EQ(png[1], 'P');
  }

  // Stores new settings and loads the page again; the front end boots afresh from the files.
  static void reload_with(const std::string& theme, const std::string& language) {
    write_json(data_dir() / "settings.json", settings(theme, language));
    session->execute("location.reload();");
    wait_for("document.documentElement.dataset.theme === '" + theme + "' && document.querySelector('.sidebar') && "
             "document.documentElement.lang === '" + language + "'");
  }

  static inline e2e::Desktop* desktop = nullptr;
  static inline e2e::Session* session = nullptr;
};

const char* kSidebar =
    "({theme: document.documentElement.dataset.theme, lang: document.documentElement.lang,"
    " heading: document.querySelector('.side-section[aria-label] .side-heading').textContent,"
    " nav: [...document.querySelectorAll('.side-nav .nav-label')].map(e => e.textContent),"
    " groups: [...document.querySelectorAll('.host-group')].map(g =>"
    "   [g.dataset.group, [...g.querySelectorAll('.nav-label')].map(e => e.textContent)]),"
    " signIn: document.querySelector('.account-signin').textContent,"
    " current: document.querySelector('[aria-current=page] .nav-label').textContent})";

TEST_F(Frame, SidebarShowsTheHostsGroupedInLanguageAndTheme) {
  json english = wait_for(kSidebar);
  EXPECT_EQ(english["theme"], "dark");
  EXPECT_EQ(english["lang"], "en");
  EXPECT_EQ(english["heading"], "My connections");
  EXPECT_EQ(english["nav"], json({"Overview", "Tools", "Settings"}));
  EXPECT_EQ(english["groups"], json::parse(R"([["Lab", ["files"]], ["Production", ["web", "db"]]])"));
  EXPECT_EQ(english["signIn"], "Sign in");
  EXPECT_EQ(english["current"], "Overview");
  screenshot("frame-dark-en");

  reload_with("light", "de");
  json german = wait_for(kSidebar);
  EXPECT_EQ(german["theme"], "light");
  EXPECT_EQ(german["heading"], "Eigene Verbindungen");
  EXPECT_EQ(german["nav"], json({"Übersicht", "Werkzeuge", "Einstellungen"}));
  EXPECT_EQ(german["groups"], english["groups"]);
  EXPECT_EQ(german["signIn"], "Anmelden");
  screenshot("frame-light-de");

  reload_with("dark", "de");
  screenshot("frame-dark-de");
  reload_with("light", "en");
  screenshot("frame-light-en");
  EXPECT_EQ(session->execute("return getComputedStyle(document.body).backgroundColor;"), "rgb(244, 241, 239)");
  reload_with("dark", "en");
  EXPECT_EQ(session->execute("return getComputedStyle(document.body).backgroundColor;"), "rgb(17, 13, 15)");
}

TEST_F(Frame, HostEntryOpensATabThatClosesAgain) {
  session->execute("[...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === 'db').click();");
  json tab = wait_for("document.querySelector('.tab-entry.active .tab-title')?.textContent");
  EXPECT_EQ(tab, "db");
  EXPECT_EQ(session->execute("return document.querySelector('.host-group [aria-current=page]')?.textContent;"), "db");
  EXPECT_EQ(session->execute("return document.querySelector('.tab-close').getAttribute('aria-label');"),
            "Close tab: db");
  session->execute("document.querySelector('.tab-close').click();");
  EXPECT_EQ(wait_for("!document.querySelector('.tab-bar') && "
                     "document.querySelector('[aria-current=page] .nav-label').textContent"),
            "Overview");
}

TEST_F(Frame, RejectedCommandShowsItsSentenceAsToast) {
  // An empty address is refused by the store with "host_empty".
  json rejected = session->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const host = {id: '', name: '', protocol: 'ssh', host: '  ', port: 22, user: 'root', auth: {type: 'password'},"
      " tls: 'explicit', group: '', note: '', jump: null, startDir: '', startup: ''};"
      "window.__framework.invoke('host_save', {host, secret: null})"
      ".then(() => done(null), e => { window.__orbekhost.showError(e); done(e); });");
  EXPECT_EQ(rejected["code"], "host_empty");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.toast[data-bad] .toast-text')].map(e => e.textContent)"
                     ".find(t => t === 'Enter an address.')"),
            "Enter an address.");
  EXPECT_EQ(session->execute("return document.querySelector('.toast-stack').matches(':popover-open');"), true);
  screenshot("toast-dark-en");

  json cancelled = session->execute(
      "document.querySelectorAll('.toast-close').forEach(b => b.click());"
      "window.__orbekhost.showError({code: 'cancelled'});"
      "return document.querySelectorAll('.toast').length;");
  EXPECT_EQ(cancelled, 0);
}

TEST_F(Frame, FiveToastsLeaveFour) {
  session->execute("for (let i = 1; i <= 5; i++) window.__orbekhost.showToast('toast ' + i);");
  json texts = wait_for(
      "(() => { const t = [...document.querySelectorAll('.toast-text')].map(e => e.textContent);"
      " return t.length === 4 ? t : null; })()");
  EXPECT_EQ(texts, json({"toast 2", "toast 3", "toast 4", "toast 5"}));
  session->execute("document.querySelectorAll('.toast-close').forEach(b => b.click());");
}

TEST_F(Frame, EscapeClosesTheDialogAndReturnsFocus) {
  session->execute(
      "document.querySelector('.side-search input').focus();"
      "window.__answer = 'pending';"
      "window.__orbekhost.confirmAction('Close the tab?', 'Close tab').then(a => { window.__answer = a; });");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .dialog-title')?.textContent"), "Close the tab?");
  EXPECT_EQ(session->execute("return document.activeElement.textContent;"), "Close tab");
  screenshot("dialog-dark-en");
  press("\xEE\x80\x8C");  // Escape
  EXPECT_EQ(wait_for("!document.querySelector('dialog[open]') && window.__answer === false"), true);
  EXPECT_EQ(session->execute("return document.activeElement === document.querySelector('.side-search input');"), true);
}

TEST_F(Frame, ShortcutsCycleTabsAndFocusTheSearch) {
  session->execute(
      "for (const name of ['web', 'files'])"
      "  [...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === name).click();");
  wait_for("document.querySelectorAll('.tab-entry').length === 2");
  session->execute("document.body.focus();");
  auto chord = [](std::vector<std::string> keys) {
    json actions = json::array();
    for (const auto& k : keys) actions.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) actions.push_back({{"type", "keyUp"}, {"value", *it}});
    session->command("POST", session->path("/actions"),
                     {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  };
  const std::string ctrl = "\xEE\x80\x89", tab = "\xEE\x80\x84";
  const char* active = "return document.querySelector('[aria-current=page] .nav-label, .tab-entry.active .tab-title')"
                       ".textContent;";
  EXPECT_EQ(session->execute(active), "files");
  chord({ctrl, tab});
  EXPECT_EQ(session->execute(active), "Overview");
  chord({ctrl, tab});
  EXPECT_EQ(session->execute(active), "web");
  chord({ctrl, "w"});
  EXPECT_EQ(session->execute(active), "files");
  chord({ctrl, "k"});
  EXPECT_EQ(session->execute("return document.activeElement === document.querySelector('.side-search input');"), true);
  session->execute("document.querySelector('.tab-close').click();");
}

}  // namespace
