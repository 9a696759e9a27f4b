// The front end's frame in the real window: grouped hosts, language and theme, toasts and the dialog's focus rules.
#include "support/saved_host.h"
#include "support/ui_suite.h"

#include <filesystem>

namespace {

using e2e::json;
namespace fs = std::filesystem;

// Production, Lab, Production is the stored order. The sidebar must show Lab first, so groups
// don't follow the file, while web before db shows that hosts within a group do. The record kvm:7
// has no group, an empty address and port 0, and the expected list has no place for it.
const json kHosts = json::array({
    ob::test::saved_host(
        {{"id", "h-web"}, {"name", "web"}, {"host", "web.example"}, {"user", "root"}, {"group", "Production"}}),
    ob::test::saved_host({{"id", "h-files"},
                          {"name", "files"},
                          {"protocol", "ftp"},
                          {"host", "ftp.example"},
                          {"port", 21},
                          {"group", "Lab"}}),
    ob::test::saved_host({{"id", "h-db"},
                          {"name", "db"},
                          {"host", "db.example"},
                          {"user", "root"},
                          {"auth", {{"type", "agent"}}},
                          {"group", "Production"}}),
    ob::test::saved_host({{"id", "kvm:7"}, {"name", "vm"}, {"host", ""}, {"port", 0}}),
});

class Frame : public e2e::UiSuite {
 protected:
  // GoogleTest runs this once before the suite's first test, so tests in one process share the
  // window and its page. A test that leaves tabs, toasts or another language behind changes what
  // the next one sees.
  static void SetUpTestSuite() {
    start_app([](const fs::path& data) {
      write_json(data / "settings.json", settings("dark", "en"));
      write_json(data / "hosts.json", kHosts);
    });
  }
};

// The outer parentheses make the braces an object literal instead of a block. Heading, sign-in and
// current entry are read without optional chaining, so the expression gives a value only once
// those elements exist.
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
  // Group and host names are the user's data, so a change of language must leave them exactly as
  // they were.
  EXPECT_EQ(german["groups"], english["groups"]);
  EXPECT_EQ(german["signIn"], "Anmelden");
  screenshot("frame-light-de");

  reload_with("dark", "de");
  screenshot("frame-dark-de");
  reload_with("light", "en");
  screenshot("frame-light-en");
  // The computed colour shows that the stylesheet of the theme took effect, which the data-theme
  // attribute alone would not.
  EXPECT_EQ(session->execute("return getComputedStyle(document.body).backgroundColor;"), "rgb(244, 241, 239)");
  // Besides checking the dark colour, this puts back the theme and language the suite started
  // with; the tests below look for English texts.
  reload_with("dark", "en");
  EXPECT_EQ(session->execute("return getComputedStyle(document.body).backgroundColor;"), "rgb(17, 13, 15)");
}

TEST_F(Frame, HostEntryOpensATabThatClosesAgain) {
  session->execute(
      "[...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === 'db').click();");
  json tab = wait_for("document.querySelector('.tab-entry.active .tab-title')?.textContent");
  EXPECT_EQ(tab, "db");
  // The sidebar has to mark the host as current too, not only the tab strip.
  EXPECT_EQ(session->execute("return document.querySelector('.host-group [aria-current=page]')?.textContent;"), "db");
  EXPECT_EQ(session->execute("return document.querySelector('.tab-close').getAttribute('aria-label');"),
            "Close tab: db");
  session->execute("document.querySelector('.tab-close').click();");
  // The && yields false while the tab bar exists and the label afterwards, so one wait covers both
  // the closed tab and the return to Overview.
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
  // An open popover lies in the browser's top layer, so the stack is not covered by ordinary page
  // content.
  EXPECT_EQ(session->execute("return document.querySelector('.toast-stack').matches(':popover-open');"), true);
  screenshot("toast-dark-en");

  // Older toasts are closed first so that they don't count; the code 'cancelled' must not add one
  // of its own.
  json cancelled = session->execute(
      "document.querySelectorAll('.toast-close').forEach(b => b.click());"
      "window.__orbekhost.showError({code: 'cancelled'});"
      "return document.querySelectorAll('.toast').length;");
  EXPECT_EQ(cancelled, 0);
}

TEST_F(Frame, FiveToastsLeaveFour) {
  // Read in the page as the toasts appear: a poll from outside may come after they left (3 s) on a busy machine.
  json texts = session->execute_async(
      "const done = arguments[0];"
      "for (let i = 1; i <= 5; i++) window.__orbekhost.showToast('toast ' + i);"
      "(function check() { const t = [...document.querySelectorAll('.toast-text')].map(e => e.textContent);"
      "  if (t.length === 4) done(t); else requestAnimationFrame(check); })();");
  EXPECT_EQ(texts, json({"toast 2", "toast 3", "toast 4", "toast 5"}));
  session->execute("document.querySelectorAll('.toast-close').forEach(b => b.click());");
}

TEST_F(Frame, EscapeClosesTheDialogAndReturnsFocus) {
  // The search field gets the focus first so that there is a known element to return to. 'pending'
  // tells an unanswered dialog from one answered with false.
  session->execute(
      "document.querySelector('.side-search input').focus();"
      "window.__answer = 'pending';"
      "window.__orbekhost.confirmAction('Close the tab?', 'Close tab').then(a => { window.__answer = a; });");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .dialog-title')?.textContent"), "Close the tab?");
  EXPECT_EQ(session->execute("return document.activeElement.textContent;"), "Close tab");
  screenshot("dialog-dark-en");
  press(e2e::kEscape);
  // The strict comparison with false accepts neither 'pending' nor undefined, so the promise must
  // really have been resolved by Escape.
  EXPECT_EQ(wait_for("!document.querySelector('dialog[open]') && window.__answer === false"), true);
  EXPECT_EQ(session->execute("return document.activeElement === document.querySelector('.side-search input');"), true);
}

TEST_F(Frame, ShortcutsCycleTabsAndFocusTheSearch) {
  // The click order fixes the strip as web, files, with files active; the cycle below depends on
  // it.
  session->execute(
      "for (const name of ['web', 'files'])"
      "  [...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === name).click();");
  wait_for("document.querySelectorAll('.tab-entry').length === 2");
  session->execute("document.body.focus();");
  const std::string ctrl = e2e::kControl, tab = e2e::kTab;
  // A host's sidebar entry and its tab title carry the same text, so it doesn't matter which of
  // the two comes first in the document.
  const char* active =
      "return document.querySelector('[aria-current=page] .nav-label, .tab-entry.active .tab-title')"
      ".textContent;";
  EXPECT_EQ(session->execute(active), "files");
  // Overview is a stop in the cycle: from the last tab, files, the first Ctrl+Tab lands there and
  // the second on web, the first tab.
  chord({ctrl, tab});
  EXPECT_EQ(session->execute(active), "Overview");
  chord({ctrl, tab});
  EXPECT_EQ(session->execute(active), "web");
  // The shown host's console takes the focus, and inside a terminal Ctrl+W is the shell's.
  session->execute("document.activeElement.blur();");
  // This closes web, the active tab, and files takes its place.
  chord({ctrl, "w"});
  EXPECT_EQ(session->execute(active), "files");
  chord({ctrl, "k"});
  EXPECT_EQ(session->execute("return document.activeElement === document.querySelector('.side-search input');"), true);
  // Closes the remaining files tab so that the page is left without tabs.
  session->execute("document.querySelector('.tab-close').click();");
}

}  // namespace
