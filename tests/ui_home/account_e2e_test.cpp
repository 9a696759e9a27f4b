// Sign-in, the account overview with its cards and power menus, settings and sign-out in the real window.
#include "home_suite.h"
#include "support/saved_host.h"

#include <filesystem>
#include <regex>

namespace {

using e2e::json;
namespace fs = std::filesystem;

// The tests drive the account side of the real app window against a fake back end, then check the
// page, the requests the fake received and the files the app stored. The suite sets up one home
// for all its tests, so they build on each other and need their written order: welcome, sign-in,
// menus and errors on the signed-in overview, settings, sign-out. The fixtures below decide the
// card texts expected later. Pages are matched by German labels, so a test that changes the
// language must go back to German before it ends.
const json kHosts = json::array({
    ob::test::saved_host({{"id", "h-web"}, {"name", "web box"}, {"host", "web.example"}, {"user", "root"}}),
    ob::test::saved_host({{"id", "kvm:kvm-1"}, {"name", "vm"}, {"host", ""}, {"port", 0}}),
});

// Reads every card of the overview: title, status, line, meters, expiry and whether it has a menu.
const char* kCards =
    "return [...document.querySelectorAll('[data-view=home] article.service-card')].map(c => ({"
    " title: c.querySelector('.service-title').textContent,"
    " status: c.querySelector('.status-badge').textContent,"
    " line: c.querySelector('.service-line').textContent.replace(/\\s/g, ' '),"
    " meters: [...c.querySelectorAll('[role=meter]')].map(m => [m.getAttribute('aria-label'),"
    "   Number(m.getAttribute('aria-valuenow')), m.parentElement.querySelector('.tnum').textContent.replace(/\\s/g, ' ')]),"
    " expiry: (c.querySelector('.expiry-label') || {}).textContent || '',"
    " expiryWarn: !!c.querySelector('.expiry-label.warn'),"
    " menu: !!c.querySelector('button[aria-label=Mehr]') }));";

// The items of the open menu: label and whether it is enabled.
const char* kMenu =
    "return [...document.querySelectorAll('.context-menu .menu-item')].map(b => [b.textContent, !b.disabled]);";

class HomeAccount : public e2e::HomeSuite {
 protected:
  // Both files are written by the callback into the app's data directory. The settings must say
  // German, because selectors such as aria-label=Mehr and nearly all expected texts depend on it.
  static void SetUpTestSuite() {
    start_home(TEST_APP, [](const fs::path& data) {
      write_json(data / "settings.json", settings("light", "de"));
      write_json(data / "hosts.json", kHosts);
    });
  }
  static void TearDownTestSuite() { stop_home(); }

  // The path is given without the /api/v1 prefix. The reply has to serve repeated requests, as
  // shots() alone reloads the page five times. To change an answer later, unscript the full path
  // first, as the load error test does.
  static void serve(const std::string& path, const json& body, int status = 200) {
    fake->script({{"method", "GET"}, {"path", "/api/v1" + path}, {"times", -1}, {"status", status}, {"body", body}});
  }

  // Gives six services in four lists: two instances, one shared instance, two virtual servers and
  // one TeamSpeak server. The waits for exactly six cards depend on that sum. Expiries lie one
  // hour short of whole days, so web has about 4.96 days left and its card must say 5.
  static void serve_account() {
    serve("/me", {{"display_name", "Ada Lovelace"}, {"email", "ada@example.com"}});
    serve("/credits", {{"balance", 1234}});
    // The web server feeds both meters: 150 of 200 percent CPU gives 75, and 3900 of 4096 MB RAM
    // gives 95. Its effective_ram_mb of 0 must not be taken as the limit, so the card still says 4
    // GB. The bot has neither usage nor address, hence no meters and no copy item in its menu.
    serve("/instances",
          json::array(
              {{{"id", "inst-1"},
                {"name", "web"},
                {"status", "running"},
                {"kind", "game"},
                {"egg", {{"name", "Minecraft"}}},
                {"address", "web.example:25565"},
                {"expires_at", in_days(5 - 1.0 / 24)},
                {"cpu_percent", 200},
                {"ram_mb", 4096},
                {"effective_ram_mb", 0},
                {"usage", {{"cpu_percent", 150}, {"ram_mb", 3900}, {"query", {{"players", 3}, {"max_players", 20}}}}}},
               {{"id", "inst-2"},
                {"name", "bot"},
                {"status", "starting"},
                {"kind", "bot"},
                {"egg", {{"name", "Node.js"}}},
                {"expires_at", in_days(40 - 1.0 / 24)}}}));
    // The only right here is the console, so the card is expected without a power menu.
    serve("/instances/shared", json::array({{{"id", "inst-3"},
                                             {"name", "friends"},
                                             {"status", "offline"},
                                             {"egg", {{"name", "Valheim"}}},
                                             {"my_rights", {"console"}}}}));
    // Only the managed server gets a menu. The second one has no IPv4 address, which makes its
    // card show the hostname instead, and no renewal date, which leaves its expiry empty.
    serve("/kvm", json::array({{{"id", "kvm-1"},
                                {"name", "vm"},
                                {"status", "running"},
                                {"ipv4_address", "203.0.113.7"},
                                {"vcores", 4},
                                {"ram_gb", 8},
                                {"renews_at", in_days(20 - 1.0 / 24)},
                                {"managed", true}},
                               {{"id", "kvm-2"},
                                {"name", "legacy"},
                                {"status", "stopped"},
                                {"hostname", "legacy.example"},
                                {"vcores", 1},
                                {"ram_gb", 2},
                                {"managed", false}}}));
    // The end date has a different field name in each kind of service: expires_at, renews_at and
    // here paid_until. All three must end up in the same expiry label.
    serve("/teamspeak", json::array({{{"id", "ts-1"},
                                      {"name", "clan"},
                                      {"status", "online"},
                                      {"host", "ts.example"},
                                      {"port", 9987},
                                      {"slots", 32},
                                      {"paid_until", in_days(3 - 1.0 / 24)}}}));
  }

  // Returns text, disabled state and spinner as one object, so a test can compare the whole state
  // at once, or null when the button is not on the page.
  static json sign_in_button() {
    return session->execute(
        "const b = document.querySelector('.welcome-actions .btn-primary');"
        "return b ? {text: b.textContent, disabled: b.disabled, spinner: !!b.querySelector('.spinner')} : null;");
  }
  static json windows() { return session->invoke("test_windows")["ok"]; }

  // Escape first closes a menu left open by an earlier step. Otherwise the wait could be met by
  // that old menu and the caller would read the wrong items.
  static void open_menu(const std::string& card) {
    press(e2e::kEscape);
    click("article[aria-label='" + card + "'] button[aria-label=Mehr]");
    wait_for("document.querySelector('.context-menu')");
  }

  // Pictures of the home view in both themes and languages; ends in the light German view, drawn.
  static void shots(const std::string& name) {
    // The condition that must hold before each picture: all six cards for the overview, the
    // welcome card for any other name. Without it a picture could show a page still loading.
    std::string drawn = name == "overview"
                            ? "document.querySelectorAll('[data-view=home] article.service-card').length === 6"
                            : "document.querySelector('.welcome-card')";
    for (auto [theme, language] : {std::pair{"light", "de"}, {"dark", "de"}, {"light", "en"}, {"dark", "en"}}) {
      reload_with(theme, language);
      until(drawn);
      screenshot("home-" + name + "-" + theme + "-" + language);
    }
    // The loop ends in dark English, while the tests that follow look for German labels.
    reload_with("light", "de");
    until(drawn);
  }
};

TEST_F(HomeAccount, WindowHasTheMarkAndTheDesktopEntryMatchesItsClass) {
  auto props = [](const std::string& property) {
    // The -notype option leaves out the type after the property name, which the WM_CLASS pattern
    // below relies on. The large -len keeps the icon data from being cut: the seven sizes add up
    // to 90,176 pixels.
    return e2e::output_of({"xprop", "-notype", "-len", "99999999", "-name", "Orbekhost Manager", property},
                          desktop->env());
  };
  std::string icon = props("_NET_WM_ICON");
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    EXPECT_NE(icon.find("Icon (" + std::to_string(size) + " x " + std::to_string(size) + ")"), std::string::npos)
        << size;
  std::smatch m;
  std::string wm_class = props("WM_CLASS");
  // WM_CLASS holds the instance name first and the class second, so the second group is the one to
  // compare. The match points into wm_class, which therefore has to stay alive while m is used.
  ASSERT_TRUE(std::regex_search(wm_class, m, std::regex("WM_CLASS = \"([^\"]*)\", \"([^\"]*)\""))) << wm_class;
  std::string window_class = m[2];
  EXPECT_EQ(window_class, "com.orbekhost.manager");

  fs::path share = desktop->home() / "share";
  // XDG_DATA_HOME points into the test desktop's home, so the script installs the entry and icons
  // there and not in the data directory of the user running the test.
  e2e::output_of({DESKTOP_ENTRY_SCRIPT, BUILD_DIR}, e2e::environment({{"XDG_DATA_HOME", share.string()}}));
  std::ifstream in(share / "applications/com.orbekhost.manager.desktop");
  std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newlines on both sides demand a complete line, so a longer key or value that merely
  // contains this text does not pass.
  EXPECT_NE(entry.find("\nName=Orbekhost Manager\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.orbekhost.manager\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=" + window_class + "\n"), std::string::npos) << entry;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    std::string dir = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_TRUE(fs::exists(share / "icons/hicolor" / dir / "apps/com.orbekhost.manager.png")) << dir;
  }
}

TEST_F(HomeAccount, WelcomeWaitsForTheLoginWindowAndCancelsWithoutAToast) {
  shots("welcome");
  json idle = sign_in_button();
  EXPECT_EQ(idle, json({{"text", "Anmelden"}, {"disabled", false}, {"spinner", false}}));
  click_button("Anmelden", "@class='welcome-actions'");
  // The page reacts to the click some time later, so the button's new state is awaited before it
  // is read.
  wait_for("document.querySelector('.welcome-actions .btn-primary').disabled");
  EXPECT_EQ(sign_in_button(), json({{"text", "Anmeldefenster ist offen …"}, {"disabled", true}, {"spinner", true}}));
  EXPECT_EQ(windows()["login"], true);

  click_button("Abbrechen", "@class='welcome-actions'");
  // The enabled button marks the end of the cancelled sign-in. Text, login window and toasts are
  // read only after that, since they could still show the waiting state before it.
  wait_for("!document.querySelector('.welcome-actions .btn-primary').disabled");
  EXPECT_EQ(sign_in_button()["text"], "Anmelden");
  EXPECT_EQ(windows()["login"], false);
  EXPECT_EQ(toasts(), json::array());
}

TEST_F(HomeAccount, SignInShowsTheOverviewWithItsCards) {
  // The replies must be in place before the click, because the overview asks for them as soon as
  // the sign-in is through.
  serve_account();
  // No step here types into the login window, so the fake is told to have the form submitted by
  // itself.
  fake->control("POST", "login", {{"auto_submit", true}});
  click_button("Anmelden", "@class='welcome-actions'");
  ASSERT_TRUE(until("document.querySelectorAll('[data-view=home] article.service-card').length === 6"));
  // Number formatting may put no-break spaces into the text. Replacing each white-space character
  // with a plain space lets the summary be compared with an ordinary string.
  json head = session->execute(
      "return {hello: document.querySelector('.overview-head h1').textContent,"
      " summary: document.querySelector('.overview-names > span').textContent.replace(/\\s/g, ' '),"
      " sections: [...document.querySelectorAll('[data-view=home] .home-section-title')].map(e => e.textContent),"
      " connections: [...document.querySelectorAll('.connection-card')].map(e => e.textContent)};");
  EXPECT_EQ(head["hello"], "Hallo Ada Lovelace");
  // The balance arrives in cents: 1234 becomes 12,34 €.
  EXPECT_EQ(head["summary"], "6 Dienste · Guthaben 12,34 €");
  EXPECT_EQ(head["sections"], json({"Gameserver & Bots", "vServer", "TeamSpeak", "Eigene Verbindungen"}));
  // textContent joins the parts of a card without a gap, hence "web boxSSH". The second saved
  // host, kvm:kvm-1, must not appear among the user's own connections.
  EXPECT_EQ(head["connections"], json({"web boxSSH · web.example"}));

  json cards = session->execute(kCards);
  auto card = [](const std::string& title, const std::string& status, const std::string& line, json meters,
                 const std::string& expiry, bool warn, bool menu) {
    return json{{"title", title},   {"status", status},   {"line", line}, {"meters", meters},
                {"expiry", expiry}, {"expiryWarn", warn}, {"menu", menu}};
  };
  // The order is part of the check: instances, shared ones, virtual servers, TeamSpeak. Expiry
  // warns at 3 and 5 days but not at 20 and 40.
  EXPECT_EQ(cards, json::array({
                       card("web", "Läuft", "Minecraft · 3 / 20 Spieler",
                            {{"CPU", 75, "150 %"}, {"RAM", 95, "3,8 GB / 4 GB"}}, "noch 5 Tage", true, true),
                       card("bot", "Startet", "Node.js", json::array(), "noch 40 Tage", false, true),
                       card("friends", "Gestoppt", "Valheim", json::array(), "", false, false),
                       card("vm", "Läuft", "203.0.113.7 · 4 vCPU · 8 GB", json::array(), "noch 20 Tage", false, true),
                       card("legacy", "Gestoppt", "legacy.example · 1 vCPU · 2 GB", json::array(), "", false, false),
                       card("clan", "Läuft", "ts.example:9987 · 32 Slots", json::array(), "noch 3 Tage", true, true),
                   }));
  // The RAM bar is full enough to turn to the bad colour.
  EXPECT_EQ(session->execute("return document.querySelectorAll('article[aria-label=web] .meter-fill.bad').length;"),
            1);
  shots("overview");
}

TEST_F(HomeAccount, PowerMenusFollowTheStatus) {
  auto on = [](const std::string& label, bool enabled) { return json::array({label, enabled}); };
  struct Case {
    std::string card;
    // A vector keeps the items an array. A brace list of label and flag pairs handed straight to
    // json would become an object, because each pair starts with a string.
    std::vector<json> items;
  } cases[] = {
      {"web", {on("Starten", false), on("Neu starten", true), on("Stoppen", true), on("Adresse: Kopieren", true)}},
      {"bot", {on("Starten", false), on("Neu starten", false), on("Stoppen", false)}},
      {"vm", {on("Starten", false), on("Neu starten", true), on("Herunterfahren", true)}},
      {"clan",
       {on("Starten", false), on("Neu starten", true), on("Stoppen", true), on("Adresse: Kopieren", true),
        on("Im Browser verwalten", true)}},
  };
  // Comparing the full list also catches an extra, missing or reordered item. The starting bot
  // must offer no enabled action at all.
  for (const auto& c : cases) {
    open_menu(c.card);
    EXPECT_EQ(session->execute(kMenu), json(c.items)) << c.card;
  }
  press(e2e::kEscape);
}

TEST_F(HomeAccount, APowerActionAsksSendsOnceAndReloadsTwice) {
  const std::string power = "/api/v1/instances/inst-1/power";
  fake->script({{"method", "POST"}, {"path", power}, {"body", json::object()}});
  open_menu("web");
  click_button("Stoppen", "contains(@class,'context-menu')");
  wait_for("document.querySelector('.dialog-title')");
  EXPECT_EQ(session->execute("return document.querySelector('.dialog-title').textContent;"), "web wirklich stoppen?");
  // Earlier loads are already in the fake's log, so the reloads are counted from here. The count
  // has to be taken before the dialog is confirmed.
  std::size_t before = fake->requests_to("/api/v1/instances").size();
  // Menu and dialog both use the label "Stoppen"; the container condition picks the button in the
  // dialog.
  click_button("Stoppen", "contains(@class,'dialog-foot')");
  json posts = wait_for_requests(power, 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()), json({{"action", "stop"}}));
  wait_for("[...document.querySelectorAll('.toast-text')].some(e => e.textContent === 'Befehl gesendet')");
  // Two reloads follow the command (at 0.8 s and 4 s).
  EXPECT_GE(wait_for_requests("/api/v1/instances", before + 2).size(), before + 2);
  // Checked after the reloads, so a second send during those seconds would be noticed too.
  EXPECT_EQ(fake->requests_to(power).size(), 1u);

  // A refused command shows its sentence and reloads nothing.
  fake->script({{"method", "POST"},
                {"path", power},
                {"status", 409},
                {"body", {{"error", {{"code", "instance_busy"}, {"message", "busy"}}}}}});
  open_menu("web");
  click_button("Neu starten", "contains(@class,'context-menu')");
  click_button("Neu starten", "contains(@class,'dialog-foot')");
  EXPECT_TRUE(until(
      "[...document.querySelectorAll('.toast-text')].some(e => e.textContent === 'Der Server ist gerade beschäftigt.')"));
  // The log keeps the first command, so two requests mean that the refused one was sent once.
  EXPECT_EQ(fake->requests_to(power).size(), 2u);
}

TEST_F(HomeAccount, ALoadErrorShowsTheBannerAboveTheLastCards) {
  // The standing good reply has to go first, so that the 503 is what the refresh receives.
  fake->unscript("/api/v1/instances");
  serve("/instances", {{"error", {{"code", "server_error"}, {"message", "down"}}}}, 503);
  click_button("Aktualisieren", "contains(@class,'overview-head')");
  ASSERT_TRUE(until("document.querySelector('[data-view=home] .error-banner')"));
  EXPECT_EQ(session->execute("return document.querySelector('[data-view=home] .error-banner span').textContent;"),
            "Orbekhost ist gerade nicht erreichbar.");
  // The failed load must leave the cards of the last good one on the page.
  EXPECT_EQ(session->execute("return document.querySelectorAll('[data-view=home] article.service-card').length;"), 6);
  screenshot("home-overview-error-light-de");

  fake->unscript("/api/v1/instances");
  serve_account();
  click_button("Erneut versuchen", "contains(@class,'error-banner')");
  EXPECT_TRUE(until("!document.querySelector('[data-view=home] .error-banner')"));
}

TEST_F(HomeAccount, SettingsStoreTheLastValueAndSwitchAtOnce) {
  click("nav .side-nav button:nth-child(3)");
  // The view can be in the document while its pane is hidden, so finding the element would not
  // prove that the settings are open.
  wait_for("!document.querySelector('[data-view=settings]').closest('.view-pane').hidden");
  EXPECT_EQ(session->execute("return document.querySelector('.account-row-names').textContent;"),
            "Ada Lovelaceada@example.com");
  wait_for("document.querySelector('.settings-version').textContent === 'Installiert ist Version 1.0.0-beta.1.'");

  // Fast typing and fast slider steps: the file ends with exactly the last value.
  type_into("input[name=localDir]", "/srv/downloads/incoming");
  // WebDriver stands for the arrow keys with private-use characters, written here as UTF-8 bytes.
  const std::string right = "\xEE\x80\x94", left = "\xEE\x80\x92";
  session->execute("document.querySelector('input[name=fontSize]').focus();");
  for (int i = 0; i < 6; ++i) press(right);
  session->execute("document.querySelector('input[name=parallel]').focus();");
  for (int i = 0; i < 2; ++i) press(left);
  // Waits until all three values are in the file together, as it may pass through intermediate
  // states. The defaults in value() keep the condition false while a key is absent.
  json stored = wait_for_store("settings.json", [](const json& s) {
    return s.value("localDir", "") == "/srv/downloads/incoming" && s.value("fontSize", 0) == 20 &&
           s.value("parallel", 0) == 1;
  });
  EXPECT_EQ(stored["localDir"], "/srv/downloads/incoming");
  EXPECT_EQ(stored["fontSize"], 20);
  EXPECT_EQ(stored["parallel"], 1);
  EXPECT_EQ(
      session->execute(
          "return [...document.querySelectorAll('[data-view=settings] .field > .label')].map(e => e.textContent);"),
      json({"Design", "Sprache", "Schriftgröße: 20", "Gleichzeitige Übertragungen: 1", "Startordner auf diesem PC"}));

  // Theme and language change the page at once and come back from the file after a reload.
  auto choose = [](const std::string& name, const std::string& value) {
    // Uses the prototype's setter to get past any value property that a UI framework defined on
    // the element itself. The bubbling event then reaches listeners higher up. Name and value are
    // pasted into the script, so they must not contain quotes.
    session->execute("const s = document.querySelector('select[name=" + name +
                     "]');"
                     "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, '" +
                     value +
                     "');"
                     "s.dispatchEvent(new Event('change', {bubbles: true}));");
  };
  choose("theme", "dark");
  choose("language", "en");
  EXPECT_TRUE(until("document.documentElement.dataset.theme === 'dark' && document.documentElement.lang === 'en'"));
  EXPECT_TRUE(until("document.querySelector('[data-view=settings] .screen-title').textContent === 'Settings'"));
  // The reload may start only once both choices are stored; otherwise it could read the old file.
  wait_for_store("settings.json",
                 [](const json& s) { return s.value("theme", "") == "dark" && s.value("language", "") == "en"; });
  EXPECT_EQ(reload_until("document.querySelector('.sidebar') && document.documentElement.dataset.theme === 'dark' &&"
                         " document.documentElement.lang === 'en'"),
            true);
  // Saving theme and language must not drop the folder stored before.
  EXPECT_EQ(read_store("settings.json")["localDir"], "/srv/downloads/incoming");

  for (auto [theme, language] : {std::pair{"light", "en"}, {"dark", "en"}, {"dark", "de"}, {"light", "de"}}) {
    // Starts from the stored settings and changes two keys, so the others survive. The list ends
    // with light German, which the sign-out test needs for its labels.
    json keep = read_store("settings.json");
    keep["theme"] = theme;
    keep["language"] = language;
    write_json(data_dir() / "settings.json", keep);
    reload_until("document.querySelector('.sidebar') && document.documentElement.lang === '" + std::string(language) +
                 "'");
    click("nav .side-nav button:nth-child(3)");
    wait_for("document.querySelector('.settings-version').textContent !== ''");
    screenshot(std::string("home-settings-") + theme + "-" + language);
    session->execute("document.querySelector('.settings-version').scrollIntoView({block: 'center'});");
    screenshot(std::string("home-settings-updates-") + theme + "-" + language);
  }
}

TEST_F(HomeAccount, SignOutAsksTellsTheProviderOnceAndKeepsTheHosts) {
  // Kept to compare the whole file after sign-out, including the host entry tied to the account's
  // virtual server.
  json hosts_before = read_store("hosts.json");
  click("nav .side-nav button:nth-child(3)");
  click_button("Abmelden", "contains(@class,'account-row')");
  wait_for("document.querySelector('.dialog-text')");
  EXPECT_EQ(session->execute("return document.querySelector('.dialog-text').textContent;"),
            "Vom Orbekhost-Konto abmelden? Eigene Verbindungen bleiben gespeichert.");
  click_button("Abmelden", "contains(@class,'dialog-foot')");
  EXPECT_TRUE(until("document.querySelector('.settings-card .btn-primary')"));
  EXPECT_EQ(wait_for_requests("/api/v1/auth/logout", 1).size(), 1u);
  EXPECT_EQ(read_store("hosts.json"), hosts_before);
  // Both hosts are still in the file, but the signed-out sidebar lists just one.
  EXPECT_EQ(session->execute("return document.querySelectorAll('.side-section .nav-entry').length;"), 1);
}

}  // namespace
