// The instance and machine views in the real window: the fake provider's consoles, backups and usage, SFTP set-up
// against a loopback sshd, and the graphical screen against x11vnc on a second X server.
#include "ui_instance/instance_suite.h"

namespace {

using namespace instance_e2e;

// Drives the instance and machine views through the page and checks both ends: what the window
// shows, and what the fake provider, the sshd or the remote X window received. Input to the views
// comes from the fake's control calls, which push console frames, close consoles or change the VNC
// password. The tests share one app and one fake, so counts such as opened consoles or power
// requests carry over, and some checks expect exact totals that depend on the order of the tests.
// A test that switches the fake to a failing mode switches it back before it ends.
class InstanceScreens : public InstanceSuite {};

// Panes that are not shown stay in the document with the hidden attribute, so a selector without
// this prefix could match the view of another tab.
const char* kActive = ".view-pane:not([hidden])";

TEST_F(InstanceScreens, ConsoleShowsFramesSendsCommandsWithHistoryAndReconnects) {
  open_entry("Gameserver & Bots", "Survival");
  // The console has to be connected before frames are pushed, or nobody would be there to receive
  // them.
  ASSERT_TRUE(eventually([] { return open_now("inst-1") == 1; }));
  wait_for("document.querySelector('.view-pane:not([hidden]) .console-command input:not(:disabled)')");
  // The frames mix the line ends \n, \r\n and none, and put one that is not an object before the
  // last, so that a parser that gives up on it would lose "Backup finished".
  fake->control("POST", "console",
                {{"instance", "inst-1"},
                 {"frames", json::array({{{"line", "[Server] Done (4.2s)!\n"}, {"stream", "stdout"}},
                                         {{"line", "Can't keep up!\r\n"}, {"stream", "stderr"}},
                                         "not json",
                                         {{"line", "Backup finished"}, {"stream", "system"}}})}});
  // Waiting for the last frame means the earlier ones have been handled too, so the text can be
  // read once below.
  wait_for("document.querySelector('.view-pane:not([hidden]) .xterm-rows')?.textContent.includes('Backup finished')");
  std::string text = console_text();
  EXPECT_NE(text.find("[Server] Done (4.2s)!"), std::string::npos) << text;
  EXPECT_EQ(text.find("not json"), std::string::npos) << text;
  // stderr in red (colour 1), system lines in magenta (colour 5).
  EXPECT_EQ(session->execute("return [...document.querySelectorAll('.view-pane:not([hidden]) .xterm-rows span')]"
                             ".filter(s => s.classList.contains('xterm-fg-1')).map(s => s.textContent).join('');"),
            "Can't keep up!");
  // The terminal may split a line into several spans, so the pieces of one colour are joined
  // before comparing.
  EXPECT_EQ(session->execute("return [...document.querySelectorAll('.view-pane:not([hidden]) .xterm-rows span')]"
                             ".filter(s => s.classList.contains('xterm-fg-5')).map(s => s.textContent).join('');"),
            "Backup finished");

  // Two commands; Arrow Up brings back the newest.
  auto type_command = [](const std::string& command) {
    session->execute(
        "const i = document.querySelector('.view-pane:not([hidden]) .console-command input'); i.focus();");
    // Sends one byte per key press, so commands typed this way must be ASCII; a letter of two
    // UTF-8 bytes would be torn apart.
    for (char c : command) press(std::string(1, c));
    press(e2e::kEnter);
  };
  type_command("say hi");
  type_command("list");
  // Comparing the whole list checks the order as well and rules out a command that was sent twice.
  ASSERT_TRUE(eventually([] { return consoles()["commands"]["inst-1"] == json({"say hi", "list"}); })) << consoles();
  // WebDriver names special keys by private code points; these three bytes are U+E013 in UTF-8.
  press("\xEE\x80\x93");  // Arrow Up
  EXPECT_EQ(
      session->execute("return document.querySelector('.view-pane:not([hidden]) .console-command input').value;"),
      "list");
  screenshot("instance-console-dark-de");

  // A command above 2,048 bytes is refused by the logic: its sentence comes as a red line.
  session->execute(
      "const i = document.querySelector('.view-pane:not([hidden]) .console-command input');"
      "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "set.call(i, 'ä'.repeat(1100)); i.dispatchEvent(new Event('input', {bubbles: true}));");
  // The input holds 1,100 letters of two UTF-8 bytes each, so 2,200 bytes. A limit counted in
  // characters would let it pass.
  click(".view-pane:not([hidden]) .console-command", "Senden");
  wait_for(
      "document.querySelector('.view-pane:not([hidden]) .xterm-rows')?.textContent.includes('Der Befehl ist zu lang')");

  // The server closes the console: the view reconnects on its own.
  fake->control("POST", "console", {{"instance", "inst-1"}, {"close", true}});
  // Waiting for the status line first proves that the page noticed the close; otherwise the wait
  // for its absence below could succeed too early.
  wait_for("document.querySelector('.view-pane:not([hidden]) .console-status')");
  // The exact 2 is the first connection plus one reconnect, so no earlier test may open this
  // console.
  ASSERT_TRUE(eventually([] { return opened("inst-1") == 2 && open_now("inst-1") == 1; })) << consoles();
  wait_for("!document.querySelector('.view-pane:not([hidden]) .console-status')");
}

TEST_F(InstanceScreens, BotIsReadOnlyAndAStoppedServerSaysSo) {
  open_entry("Gameserver & Bots", "Discord-Bot");
  ASSERT_TRUE(eventually([] { return open_now("inst-2") == 1; }));
  // Everything is read in one script, so the values belong to the same state of the view.
  json bot = wait_for(
      "(() => { const v = document.querySelector('.view-pane:not([hidden])');"
      " const i = v.querySelector('.console-command input');"
      " return {disabled: i.disabled, placeholder: i.placeholder, label: i.getAttribute('aria-label'),"
      " send: v.querySelector('.console-command .btn-primary').disabled,"
      " tabs: [...v.querySelectorAll('.chip-tabs [role=tab]')].map(t => t.textContent),"
      " power: !!v.querySelector('.detail-actions')}; })()");
  EXPECT_EQ(bot, json({{"disabled", true},
                       {"placeholder", "Bei Bots zeigt die Konsole nur die Ausgabe."},
                       {"label", "Befehl eingeben …"},
                       {"send", true},
                       {"tabs", {"Konsole", "Dateien", "Auslastung"}},
                       {"power", false}}));
  // This frame names no stream and must still be shown.
  fake->control("POST", "console", {{"instance", "inst-2"}, {"frames", {{{"line", "bot ready"}}}}});
  wait_for("document.querySelector('.view-pane:not([hidden]) .xterm-rows')?.textContent.includes('bot ready')");

  open_entry("Gameserver & Bots", "Creative");
  json offline = wait_for("document.querySelector('.view-pane:not([hidden]) .console-offline')?.textContent");
  EXPECT_EQ(offline, "Der Server läuft nicht. Starte ihn, um die Konsole zu sehen.");
  // Zero connections ever: the view of a stopped server does not try the console and then fail, it
  // leaves it alone.
  EXPECT_EQ(opened("inst-3"), 0);
}

TEST_F(InstanceScreens, HeaderPowersAfterConfirmingAndUsageShowsMetersChartsAndFacts) {
  open_entry("Gameserver & Bots", "Survival");
  // Yields null until the view is drawn, which keeps wait_for polling; pill may be missing without
  // making the script throw.
  json header = wait_for(
      "(() => { const v = document.querySelector('.view-pane:not([hidden]) .instance-view');"
      " return v && {line: [...v.querySelectorAll('.detail-line > *')].map(e => e.textContent),"
      " badge: v.querySelector('.status-badge').textContent, pill: v.querySelector('.pill')?.textContent}; })()");
  EXPECT_EQ(header["line"], json({"127.0.0.1:25565", "Paper 1.21", "3 / 20 Spieler", "1 Tg 2 Std"}));
  EXPECT_EQ(header["badge"], "Läuft");
  EXPECT_EQ(header["pill"], "noch 3 Tage");

  click(".view-pane:not([hidden]) .detail-actions", "Stoppen");
  EXPECT_EQ(wait_for("document.querySelector('.dialog-title')?.textContent"), "Survival wirklich stoppen?");
  confirm("Stoppen");
  // The click returns before the request is out, so the count is polled. Exactly 1 also requires
  // that no earlier test has powered this server.
  ASSERT_TRUE(eventually([] { return fake->requests_to("/api/v1/instances/inst-1/power").size() == 1; }));
  EXPECT_EQ(json::parse(fake->requests_to("/api/v1/instances/inst-1/power")[0]["body"].get<std::string>()),
            json({{"action", "stop"}}));

  choose_tab("Auslastung");
  // The charts are drawn last in this check: with fewer than two of them the script answers null
  // and is tried again, so meters and facts are not read half loaded.
  json usage = wait_for(
      "(() => { const v = document.querySelector('.view-pane:not([hidden]) .instance-usage');"
      " if (!v || v.querySelectorAll('.line-chart svg').length < 2) return null;"
      " return {meters: [...v.querySelectorAll('.meter')].map(m => [m.querySelector('.muted').textContent,"
      "   m.querySelector('[role=meter]').getAttribute('aria-valuenow')]),"
      " facts: [...v.querySelectorAll('.info-row')].map(r => [r.querySelector('dt').textContent,"
      "   r.querySelector('dd').textContent])}; })()");
  // Parsed from text because a braced list of string pairs would become a JSON object, {"CPU":
  // "19", ...}, and not the array of arrays that the script returns.
  EXPECT_EQ(usage["meters"], json::parse(R"([["CPU", "19"], ["Arbeitsspeicher", "57"], ["Speicherplatz", "30"]])"));
  EXPECT_EQ(usage["facts"][1], json({"Hauptport", "25565"}));
  EXPECT_EQ(usage["facts"][2], json({"Ports", "25575 (RCON), 8123"}));
  EXPECT_EQ(usage["facts"][3], json({"Vorlage", "Paper 1.21"}));
  EXPECT_EQ(usage["facts"][4], json({"Paket", "Stone 4 GB"}));
  screenshot("instance-usage-dark-de");
}

TEST_F(InstanceScreens, BackupsAreCreatedDownloadedWholeRestoredAndDeleted) {
  open_entry("Gameserver & Bots", "Survival");
  choose_tab("Backups");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.view-pane:not([hidden]) .backup-list .empty-text')]"
                     ".some(e => e.textContent === 'Noch keine Backups.')"),
            true);
  click(".view-pane:not([hidden]) .backup-list .panel-toolbar", "Backup erstellen");
  // The dialog proposes a name; only its start is checked, as the rest is left open here.
  json initial = wait_for("document.querySelector('.dialog input')?.value");
  EXPECT_EQ(initial.get<std::string>().rfind("Backup ", 0), 0u) << initial;
  // Sets the value through the prototype's own setter and sends a bubbling input event, so that a
  // page which tracks its inputs sees the change as typing. The outer spaces must be trimmed,
  // while the slash and the colon inside have to survive.
  session->execute(
      "const i = document.querySelector('.dialog input');"
      "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
      "set.call(i, '  Welt 1/2: alt  '); i.dispatchEvent(new Event('input', {bubbles: true}));");
  click(".dialog", "Backup erstellen");
  wait_for("[...document.querySelectorAll('.toast')].some(t => t.textContent.includes('Backup wird erstellt.'))");
  // Expects at least two requests to this path, as listing and creating share it and differ only
  // in the method.
  ASSERT_TRUE(eventually([] { return fake->requests_to("/api/v1/instances/inst-1/backups").size() >= 2; }));
  auto created = fake->requests_to("/api/v1/instances/inst-1/backups");
  json post;
  // The list can hold any number of GETs around the POST, so the body is picked by method and not
  // by position.
  for (auto& r : created)
    if (r["method"] == "POST") post = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(post, json({{"name", "Welt 1/2: alt"}}));
  // Answers false while the backup is in another state than "Fertig", so the row is taken only
  // once it can be downloaded. The id goes with it for the lookups at the fake.
  json row = wait_for(
      "(() => { const r = document.querySelector('.view-pane:not([hidden]) .backup-row');"
      " return r && r.querySelector('.backup-state').textContent === 'Fertig' && {name: r.querySelector('.backup-name')"
      ".textContent, id: r.dataset.backup}; })()");
  // After a timeout there is no object, and reading name or id from it would hide the real cause.
  ASSERT_TRUE(row.is_object()) << "the backup never became ready";
  EXPECT_EQ(row["name"], "Welt 1/2: alt");
  std::string id = row["id"];
  screenshot("instance-backups-dark-de");

  // Download: a path is typed into the native save dialog; the file arrives whole.
  fs::path target = desktop->home() / "backup-download.tar.gz";
  // The save dialog is a native window outside the page, where WebDriver cannot reach; it is found
  // and served through the X server.
  auto active_window = [] { return e2e::output_of({"xdotool", "getactivewindow"}, desktop->env()); };
  // Has to be read before the click, as the dialog is recognised by the active window being
  // another one than this.
  std::string main_window = active_window();
  session->execute(
      "document.querySelector('.view-pane:not([hidden]) .backup-row button[aria-label=\"Herunterladen\"]').click();");
  ASSERT_TRUE(eventually([&] {
    std::string now = active_window();
    // An empty answer means that no window was active at that moment, for example while focus
    // moves, and does not count as the dialog.
    return !now.empty() && now != main_window;
  })) << "no save dialog";
  // An active window may not take keys yet; text typed too soon would lose its first letters.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Selects the proposed file name, so that the typed absolute path replaces it instead of being
  // appended.
  e2e::output_of({"xdotool", "key", "--clearmodifiers", "ctrl+a"}, desktop->env());
  e2e::output_of({"xdotool", "type", "--delay", "5", target.string()}, desktop->env());
  e2e::output_of({"xdotool", "key", "Return"}, desktop->env());
  wait_for("[...document.querySelectorAll('.toast')].some(t => t.textContent === 'Heruntergeladen')");
  // Compares with the digest that the fake keeps for this backup, so a truncated or altered file
  // fails even though the toast appeared.
  EXPECT_EQ(sha256_hex(read_file(target)), fake->control("GET", "backups")["digests"][id]);

  // Restore, then delete; each asks first.
  session->execute(
      "document.querySelector('.view-pane:not([hidden]) .backup-row button[aria-label=\"Wiederherstellen\"]').click();");
  EXPECT_EQ(wait_for("document.querySelector('.dialog-title')?.textContent"),
            "Backup „Welt 1/2: alt“ wiederherstellen? Die aktuellen Dateien werden ersetzt.");
  confirm("Wiederherstellen");
  wait_for("[...document.querySelectorAll('.toast')].some(t => t.textContent === 'Wiederherstellung gestartet.')");
  // Keyed by the backup's id, so this shows that the right one was restored, and only once.
  EXPECT_EQ(fake->control("GET", "backups")["restores"][id], 1);

  session->execute(
      "document.querySelector('.view-pane:not([hidden]) .backup-row button[aria-label=\"Löschen\"]').click();");
  confirm("Löschen");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.view-pane:not([hidden]) .backup-list .empty-text')]"
                     ".some(e => e.textContent === 'Noch keine Backups.')"),
            true);
}

TEST_F(InstanceScreens, SftpSetUpInstallsTheAppKeyOnceAndSftpThenLists) {
  open_entry("Gameserver & Bots", "Survival");
  choose_tab("Zugang");
  // Answers false until exactly three rows exist, which keeps a half-drawn list from being
  // compared.
  json data = wait_for(
      "(() => { const rows = [...document.querySelectorAll('.view-pane:not([hidden]) .sftp-access "
      ".info-row dd')].map(d => d.textContent); return rows.length === 3 && rows; })()");
  EXPECT_EQ(data, json({"127.0.0.1", std::to_string(sshd->port()), ob::test::current_user()}));
  // Kept to show below that the set-up added something to the server's real key file, not just to
  // the page.
  std::string before = read_file(sshd->dir() / "authorized_keys");
  click(".view-pane:not([hidden]) .sftp-access", "SFTP einrichten");
  EXPECT_EQ(wait_for("document.querySelector('.dialog-title')?.textContent"), "SFTP mit dem Schlüssel dieser App");
  confirm("SFTP einrichten");
  // The text and the disabled state are both required: the button must stay as a statement and
  // offer no second set-up.
  wait_for(
      "[...document.querySelectorAll('.view-pane:not([hidden]) .sftp-access button')].some(b => b.disabled && "
      "b.textContent === 'SFTP ist eingerichtet.')");
  std::string after = read_file(sshd->dir() / "authorized_keys");
  ASSERT_GT(after.size(), before.size());

  // The files tab's switch finds the key listed and switches without asking.
  choose_tab("Dateien");
  click(".view-pane:not([hidden]) .instance-view .detail-panels", "SFTP");
  wait_for(
      "[...document.querySelectorAll('.view-pane:not([hidden]) .chip-on')].some(c => c.textContent === "
      "'Dateimanager')");
  // A second installation of the key would show as a fourth request here.
  EXPECT_EQ(fake->requests_to("/api/v1/instances/inst-1/ssh-keys").size(), 3u);  // list, add, list
  // The size check above shows that the key was added; equality here shows that switching the view
  // adds nothing more.
  EXPECT_EQ(read_file(sshd->dir() / "authorized_keys"), after);

  // The SFTP target now logs in with the app key.
  json opened = session->invoke("fs_open", {{"target", {{"type", "instanceSftp"}, {"id", "inst-1"}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened;
  // Lists the sshd's own directory because one of its files, authorized_keys, is known to exist.
  // The id from fs_open names the connection to use.
  json listed = session->invoke("fs_list", {{"id", opened["ok"]["id"]}, {"path", sshd->dir().string()}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  bool saw_keys = false;
  for (auto& e : listed["ok"]) saw_keys |= e["name"] == "authorized_keys";
  EXPECT_TRUE(saw_keys) << listed;
}

TEST_F(InstanceScreens, MachineOverviewShowsTrafficChartsAddressesAndThePasswordOnRequest) {
  open_entry("vServer", "vm-frankfurt");
  // Waits for four charts, then reads all parts at once; with fewer the script answers null and is
  // repeated.
  json info = wait_for(
      "(() => { const v = document.querySelector('.view-pane:not([hidden]) .machine-info');"
      " if (!v || v.querySelectorAll('.line-chart svg').length < 4) return null;"
      " return {traffic: v.querySelector('.traffic-card .meter-head').textContent,"
      " charts: [...v.querySelectorAll('.line-chart .chart-head .muted')].map(e => e.textContent),"
      " facts: [...v.querySelectorAll('.info-row')].map(r => r.querySelector('dt').textContent),"
      " tabs: [...document.querySelectorAll('.view-pane:not([hidden]) .chip-tabs .chip')].map(t => t.textContent)}; })()");
  // textContent joins neighbouring elements without a space, hence "Monat412".
  EXPECT_EQ(info["traffic"], "Traffic diesen Monat412 GB von 2 TB");
  EXPECT_EQ(info["charts"], json({"CPU · Letzte 24 Stunden", "Arbeitsspeicher · Letzte 24 Stunden",
                                  "Netzwerk: Empfangen", "Netzwerk: Gesendet"}));
  EXPECT_EQ(info["facts"], json({"IPv4", "IPv6", "Hostname", "Ausstattung", "Vorlage", "Läuft ab", "Root-Passwort"}));
  EXPECT_EQ(info["tabs"], json({"Übersicht", "Konsole", "Dateien", "Server", "Bildschirm", "SSH-Zugang"}));
  // Ties the request to the chart titles, which promise the last 24 hours.
  EXPECT_EQ(fake->requests_to("/api/v1/kvm/kvm-1/usage")[0]["query"], "range=24h");
  click(".view-pane:not([hidden]) .machine-info", "Anzeigen");
  EXPECT_EQ(wait_for("document.querySelector('.view-pane:not([hidden]) .password-value .mono')?.textContent"),
            "kvm-secret");
  screenshot("machine-overview-dark-de");
}

TEST_F(InstanceScreens, MachineSavesItsSshAccessUnlistedAndItsConsoleConnectsWithIt) {
  open_entry("vServer", "vm-frankfurt");
  click(".view-pane:not([hidden]) .chip-tabs", "SSH-Zugang");
  EXPECT_EQ(wait_for("document.querySelector('dialog[open] .dialog-title')?.textContent"), "SSH-Zugang");
  // A failed ASSERT leaves only this lambda, not the test. The wait is needed because a field may
  // appear only after an earlier one is set, such as the key path after "keyFile" is chosen.
  auto set = [](const std::string& selector, const std::string& value) {
    ASSERT_EQ(wait_for("!!document.querySelector(" + json(selector).dump() + ")"), true) << selector;
    // Selector and value travel as arguments, so quotes in them need no escaping. The setter comes
    // from the element's own prototype, which serves inputs and selects alike; a select reports
    // its change with another event.
    session->execute(
        "const el = document.querySelector(arguments[0]);"
        "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, arguments[1]);"
        "el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));",
        json::array({selector, value}));
  };
  set("dialog[open] input[placeholder=root]", ob::test::current_user());
  set("dialog[open] select", "keyFile");
  set("dialog[open] input[placeholder='~/.ssh/id_ed25519']", ob::test::fixture("user_ed25519").string());
  // The port field sits inside this closed section, so it is opened before the field is filled.
  session->execute("document.querySelector('dialog[open] details').open = true;");
  set("dialog[open] details .port-input", std::to_string(sshd->port()));
  click("dialog[open]", "Speichern");
  wait_for("[...document.querySelectorAll('.toast')].some(t => t.textContent.includes('Gespeichert'))");

  // Asks the program again instead of reading the page, so the check covers what was stored. The
  // script returns a promise, and WebDriver waits for its result.
  json saved =
      session->execute("return window.__framework.invoke('boot').then(b => b.hosts.find(h => h.id === 'kvm:kvm-1'));");
  // find yields nothing for an unknown id, which arrives here as null.
  ASSERT_TRUE(saved.is_object()) << saved;
  EXPECT_EQ(saved["user"], ob::test::current_user());
  // The port was typed as text and must come back as a number.
  EXPECT_EQ(saved["port"], sshd->port());
  EXPECT_EQ(saved["auth"]["type"], "keyFile");
  // The access record belongs to the machine: the sidebar lists no own connection for it.
  EXPECT_EQ(session->execute("return document.querySelectorAll('.host-group .nav-entry').length;"), 0);

  // The machine's console logs in with it.
  choose_tab("Konsole");
  EXPECT_EQ(wait_for("document.querySelector('.view-pane:not([hidden]) .terminal-view')?.dataset.terminal === 'open'"),
            true);
  // An open terminal alone could still be blank; a line of output shows that the shell on the
  // other side answers.
  EXPECT_EQ(wait_for("window.__terminalLines().length > 0"), true);
}

TEST_F(InstanceScreens, ScreenShowsTheRemoteDesktopTypesTheClipboardAndAsksBeforeTheTabCloses) {
  open_entry("vServer", "vm-frankfurt");
  choose_tab("Bildschirm");
  click(kActive + std::string(" .vnc-screen"), "Bildschirm verbinden");
  wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-toolbar')");
  // The remote window's coloured boxes reach the canvas: its pixels are not all one colour.
  json colours = wait_for(
      "(() => { const c = document.querySelector('.view-pane:not([hidden]) .vnc-canvas canvas');"
      " if (!c || !c.width) return null; const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
      " const seen = new Set(); for (let i = 0; i < d.length; i += 4 * 997) seen.add(d[i] << 16 | d[i + 1] << 8 | d[i + 2]);"
      " return seen.size >= 4 && seen.size; })()");
  // The script samples one pixel in 997, packs red, green and blue into one number, so pure red is
  // 16711680, and answers only with four or more distinct ones. A blank canvas therefore ends in a
  // timeout and not in a number.
  EXPECT_TRUE(colours.is_number()) << colours;
  screenshot("machine-screen-dark-de");

  // The text has a Windows line end on purpose: typed as it is, \r and \n could give two line
  // breaks.
  session->invoke("plugin:clipboard-manager|write_text", {{"label", nullptr}, {"text", "hello vnc\r\nzeile 2"}});
  click(".view-pane:not([hidden]) .vnc-toolbar", "Zwischenablage tippen");
  // Reads what the remote window received, so this covers the whole way from the clipboard to the
  // key presses there.
  ASSERT_TRUE(eventually([] { return read_file(typed_file) == "hello vnc\nzeile 2"; })) << read_file(typed_file);

  // Closing the tab while the screen is open asks first; declining keeps it.
  session->execute("document.querySelector('.tab-entry.active .tab-close').click();");
  EXPECT_EQ(wait_for("document.querySelector('.dialog-title')?.textContent"),
            "Hier läuft noch eine Konsole. Tab trotzdem schließen?");
  click(".dialog", "Abbrechen");
  // Read once without waiting: the screen must not have gone away in between and come back.
  EXPECT_TRUE(session->execute("return !!document.querySelector('.view-pane:not([hidden]) .vnc-toolbar');"));

  click(".view-pane:not([hidden]) .vnc-toolbar", "Trennen");
  EXPECT_EQ(wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-layer .empty-text')?.textContent"),
            "Verbindung beendet.");

  // A wrong VNC password ends in the unavailable banner.
  fake->control("POST", "servers", {{"vnc_password", "wrong"}});
  click(".view-pane:not([hidden]) .vnc-layer", "Neu verbinden");
  // The failed login has to end in the banner, and not in the "Verbindung beendet." text of a
  // normal disconnect.
  EXPECT_EQ(wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-screen .error-banner')?.textContent"),
            "Die grafische Konsole ist gerade nicht verfügbar. Läuft der Server?");
  // The next test connects to the same screen and needs the right password.
  fake->control("POST", "servers", {{"vnc_password", kVncPassword}});
}

TEST_F(InstanceScreens, AFailedMachineListKeepsTheOpenMachineViewWithItsScreen) {
  open_entry("vServer", "vm-frankfurt");
  choose_tab("Bildschirm");
  click(kActive + std::string(" .vnc-screen"), "Bildschirm verbinden");
  wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-toolbar')");
  // The test does not trigger a refresh itself; it watches this count grow as the app asks on its
  // own.
  auto kvm_requests = [] { return fake->requests_to("/api/v1/kvm").size(); };
  // Checks three things in one script: the machine's view is still in the visible pane, the screen
  // is still connected, and its chip is still the selected one. A view built anew would lose at
  // least the connection.
  auto screen_still_open = [] {
    return session->execute(
        "const v = document.querySelector('.view-pane:not([hidden]) [data-view=\"machine:kvm-1\"]');"
        "return !!v && !!v.querySelector('.vnc-toolbar') &&"
        " v.querySelector('.chip-tabs [aria-selected=true]')?.textContent === 'Bildschirm';");
  };

  // One refresh of the account loses its answer for the machines: the view, its chosen chip and the screen stay.
  std::size_t before = kvm_requests();
  // Gives no "times", unlike a script meant to last, since the refresh after this one must be
  // answered normally again.
  fake->script({{"method", "GET"},
                {"path", "/api/v1/kvm"},
                {"status", 500},
                {"first", true},
                {"body", {{"error", {{"code", "server_error"}, {"message", "down"}}}}}});
  ASSERT_TRUE(eventually([&] { return kvm_requests() > before; }));
  // The count grows when the fake sees the request, which is before the app has handled the
  // answer; without this pause the check could pass on the old state.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(screen_still_open(), true);
  // The next refresh answers again; the screen is the same one.
  std::size_t failed = kvm_requests();
  // Counts from after the failed answer, so only a later refresh ends the wait.
  ASSERT_TRUE(eventually([&] { return kvm_requests() > failed; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(screen_still_open(), true);
  click(".view-pane:not([hidden]) .vnc-toolbar", "Trennen");
  wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-layer .empty-text')");
}

// Last: a console whose server accepts and closes at once tries four more times, then stays closed.
TEST_F(InstanceScreens, ConsoleGivesUpAfterFourQuickCloses) {
  open_entry("Gameserver & Bots", "Survival");
  choose_tab("Konsole");
  // Earlier tests may have left the console connected or not; the steps below need exactly one
  // open connection to close.
  ASSERT_TRUE(eventually([] { return open_now("inst-1") == 1; }));
  // A console that has shown output counts as a working one: the retries start afresh from it.
  fake->control("POST", "console", {{"instance", "inst-1"}, {"frames", {{{"line", "still here"}}}}});
  // The output must have reached the page before the close, or earlier attempts could still count
  // against the retries.
  wait_for("document.querySelector('.view-pane:not([hidden]) .xterm-rows')?.textContent.includes('still here')");
  // Earlier tests have opened this console as well, so the attempts are counted from here.
  int before = opened("inst-1");
  // The drop mode has to be set before the close; the other way round the first retry could meet a
  // working console.
  fake->control("POST", "console", {{"instance", "inst-1"}, {"mode", "drop"}});
  fake->control("POST", "console", {{"instance", "inst-1"}, {"close", true}});
  // 1.5 + 3 + 4.5 + 6 s of waiting.
  for (int i = 0; i < 30 && opened("inst-1") < before + 4; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  // The loop also ends when there are more than four attempts or when 30 s have passed, so the
  // exact number is checked here.
  EXPECT_EQ(opened("inst-1"), before + 4);
  json status = wait_for("document.querySelector('.view-pane:not([hidden]) .console-status span')?.textContent");
  EXPECT_EQ(status, "Die Verbindung zur Konsole ist getrennt.");
  // The waits grow by 1.5 s, so a fifth would last 7.5 s; 8 s are enough to catch an attempt that
  // should not come.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(opened("inst-1"), before + 4);
  // Must come before the click, or the manual attempt would be dropped like the others.
  fake->control("POST", "console", {{"instance", "inst-1"}, {"mode", "normal"}});
  click(".view-pane:not([hidden]) .console-status", "Neu verbinden");
  ASSERT_TRUE(eventually([] { return open_now("inst-1") == 1; }));
}

// The same views in the light theme and in English, for the eye.
TEST_F(InstanceScreens, LightEnglishViews) {
  // Later lines must use the English texts, as entries and tabs are found by their visible names.
  reload_with("light", "en");
  // The English section label with an entry in it shows that the language is switched and the
  // account's data has arrived.
  wait_for("document.querySelector('.side-section[aria-label=\"vServers\"] .nav-entry')");
  open_entry("Game servers & bots", "Survival");
  wait_for("document.querySelector('.view-pane:not([hidden]) .console-command input:not(:disabled)')");
  fake->control("POST", "console",
                {{"instance", "inst-1"},
                 {"frames", json::array({{{"line", "[Server] Starting Paper 1.21"}},
                                         {{"line", "Can't keep up!"}, {"stream", "stderr"}}})}});
  wait_for("document.querySelector('.view-pane:not([hidden]) .xterm-rows')?.textContent.includes('keep up')");
  screenshot("instance-console-light-en");
  choose_tab("Usage");
  // A screenshot does not wait for anything, so the charts have to be drawn before it is taken;
  // the same holds for the other waits in this test.
  wait_for("document.querySelectorAll('.view-pane:not([hidden]) .instance-usage .line-chart svg').length === 2");
  screenshot("instance-usage-light-en");
  choose_tab("Backups");
  wait_for(
      "[...document.querySelectorAll('.view-pane:not([hidden]) .backup-list .empty-text')]"
      ".some(e => e.textContent === 'No backups yet.')");
  screenshot("instance-backups-light-en");
  open_entry("vServers", "vm-frankfurt");
  wait_for("document.querySelectorAll('.view-pane:not([hidden]) .machine-info .line-chart svg').length === 4");
  screenshot("machine-overview-light-en");
  choose_tab("Screen");
  // No connection is started here: the picture is of the screen tab before its button is pressed.
  wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-layer')");
  screenshot("machine-screen-idle-light-en");
}

}  // namespace
