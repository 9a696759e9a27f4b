// The file manager in the real window: this PC on the left, a loopback sshd's SFTP on the right; changes, transfers,
// the editor and files dropped from another X client, checked on the disk the server writes to.
#include "ui_files/files_suite.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>

namespace {

using e2e::json;
using namespace files_e2e;
namespace fs = std::filesystem;

// One line a helper process printed (without its line feed).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class Files : public FilesSuite {
 protected:
  // Drags a file from another X client to a point of the page and lets it go there; `before_drop` runs while the
  // pointer rests over the point with the button still held. The source must live on until the drop's data is read.
  [[nodiscard]] static e2e::Process drag_from_desktop(const fs::path& file, int page_x, int page_y,
                                                      const std::function<void()>& before_drop) {
    // Where the point is on the screen: the window's place plus the point's place in the page.
    std::string window_id = e2e::output_of({"xdotool", "search", "--name", "Orbekhost Manager"}, desktop->env());
    EXPECT_FALSE(window_id.empty());
    window_id = window_id.substr(0, window_id.find('\n'));
    std::string geometry = e2e::output_of({"xdotool", "getwindowgeometry", "--shell", window_id}, desktop->env());
    int wx = 0, wy = 0;
    std::istringstream lines(geometry);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) wx = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) wy = std::stoi(line.substr(2));
    }
    int tx = wx + page_x, ty = wy + page_y;

    int out[2];
    EXPECT_EQ(pipe(out), 0);
    e2e::Process source({"/usr/bin/python3", DRAG_SOURCE, "40", "900", file.string()}, desktop->env(), out[1]);
    close(out[1]);
    EXPECT_EQ(read_line(out[0]), "ready");
    close(out[0]);

    auto xdotool = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "xdotool");
      e2e::output_of(args, desktop->env());
    };
    xdotool({"mousemove", "80", "930", "mousedown", "1"});
    // The source starts its drag only after the pointer moved a few pixels with the button held.
    for (int step = 1; step <= 10; ++step)
      xdotool({"mousemove", std::to_string(80 + step * 4), std::to_string(930 - step * 4), "sleep", "0.05"});
    xdotool({"mousemove", std::to_string(tx - 20), std::to_string(ty - 20), "sleep", "0.2"});
    xdotool({"mousemove", std::to_string(tx), std::to_string(ty), "sleep", "0.3"});
    before_drop();
    xdotool({"mouseup", "1"});
    return source;
  }
};

TEST_F(Files, PanesListFoldersFirstInNaturalOrderSortAndFindByTyping) {
  for (const char* d : {"b-dir", "A-dir"}) fs::create_directory(remote / d), fs::create_directory(local / d);
  write_file(remote / "file10.txt", "0123456789");
  write_file(remote / "file9.txt", "0");
  write_file(remote / "backup.tar", "0123");
  write_file(remote / ".env", "SECRET=1");
  write_file(local / "Readme.md", "# hi");
  stage("light", "de", true);

  wait_rows("right", {"A-dir", "b-dir", ".env", "backup.tar", "file9.txt", "file10.txt"});
  wait_rows("left", {"A-dir", "b-dir", "Readme.md"});
  EXPECT_EQ(session->execute("return ft.footer('right');"), "6 Einträge");
  // The local path bar: "/" and one crumb per folder.
  json crumbs = session->execute("return [...ft.pane('left').querySelectorAll('.crumb')].map(c => c.textContent);");
  ASSERT_GE(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0], "/");
  EXPECT_EQ(crumbs.back(), local.filename().string());
  screenshot("files-light-de");

  // Size ascending, then descending: folders stay first.
  session->execute("ft.pane('right').querySelectorAll('.col-head')[1].click();");
  wait_rows("right", {"A-dir", "b-dir", "file9.txt", "backup.tar", ".env", "file10.txt"});
  session->execute("ft.pane('right').querySelectorAll('.col-head')[1].click();");
  wait_rows("right", {"b-dir", "A-dir", "file10.txt", ".env", "backup.tar", "file9.txt"});

  // Type-ahead: "b" then "a" at once selects backup.tar, not b-dir.
  session->execute("ft.pane('right').querySelectorAll('.col-head')[0].click();");
  wait_rows("right", {"A-dir", "b-dir", ".env", "backup.tar", "file9.txt", "file10.txt"});
  focus_list("right");
  press("b");
  press("a");
  EXPECT_EQ(wait_for("ft.pane('right').querySelector('.file-row.selected')?.dataset.name"), "backup.tar");
  EXPECT_EQ(session->execute("return ft.footer('right');"), "1 ausgewählt · 4 BHerunterladen");

  // Up from the local start folder reaches "/", and from "/" the places list with "/" in it.
  session->execute("ft.pane('left').querySelector('button[title=\"Übergeordneter Ordner\"]').click();");
  wait_for("ft.pane('left').querySelector('.crumb.last')?.title === " + json(local.parent_path().string()).dump());
  session->execute("ft.pane('left').querySelector('button[title=\"Laufwerke\"]').click();");
  wait_for("ft.pane('left').querySelector('.crumb-word')?.textContent === 'Laufwerke' && ft.row('left', '/')");
  EXPECT_TRUE(
      session->execute("return ft.pane('left').querySelector('button[title=\"Übergeordneter Ordner\"]').disabled;"));

  // Hidden files follow the setting.
  stage("dark", "en", false);
  wait_rows("right", {"A-dir", "b-dir", "backup.tar", "file9.txt", "file10.txt"});
  EXPECT_EQ(session->execute("return ft.footer('right');"), "5 items");
  screenshot("files-dark-en");
  stage("dark", "de", true);
  wait_rows("right", {"A-dir", "b-dir", ".env", "backup.tar", "file9.txt", "file10.txt"});
  screenshot("files-dark-de");
  stage("light", "en", true);
  wait_rows("right", {"A-dir", "b-dir", ".env", "backup.tar", "file9.txt", "file10.txt"});
  screenshot("files-light-en");
}

TEST_F(Files, NewFolderRenameModeAndDeleteReachTheServer) {
  write_file(remote / "run.sh", "#!/bin/sh\n");
  write_file(remote / "tool", "x");
  fs::permissions(remote / "run.sh", fs::perms(0644));
  fs::permissions(remote / "tool", fs::perms(04755));
  stage("light", "de", true);
  wait_rows("right", {"run.sh", "tool"});

  // New folder.
  session->execute("ft.pane('right').querySelector('.pane-tools button[title=\"Neuer Ordner\"]').click();");
  wait_for("ft.dialogTitle() === 'Neuer Ordner'");
  session->execute("ft.type(ft.dialog().querySelector('input'), '  neu  ');");
  click_dialog_button("Anlegen");
  wait_rows("right", {"neu", "run.sh", "tool"});
  EXPECT_TRUE(fs::is_directory(remote / "neu"));

  // Rename with F2.
  session->execute("ft.click(ft.row('right', 'neu'));");
  focus_list("right");
  press("\xEE\x80\xB2");  // F2
  wait_for("ft.dialogTitle() === 'Umbenennen'");
  EXPECT_EQ(session->execute("return ft.dialog().querySelector('input').value;"), "neu");
  session->execute("ft.type(ft.dialog().querySelector('input'), 'alt');");
  click_dialog_button("Umbenennen");
  wait_rows("right", {"alt", "run.sh", "tool"});
  EXPECT_TRUE(fs::is_directory(remote / "alt"));

  // Mode 750 for two files; the setuid bit of "tool" stays.
  session->execute("ft.click(ft.row('right', 'run.sh')); ft.click(ft.row('right', 'tool'), {ctrlKey: true});");
  session->execute("ft.menu(ft.row('right', 'tool'));");
  wait_for("ft.menuItem('Rechte')");
  session->execute("ft.menuItem('Rechte').click();");
  wait_for("ft.dialogTitle() === 'Rechte'");
  EXPECT_EQ(session->execute("return ft.dialog().querySelector('input.mono').value;"), "644");
  session->execute("ft.type(ft.dialog().querySelector('input.mono'), '750');");
  EXPECT_EQ(session->execute("return [...ft.dialog().querySelectorAll('input[type=checkbox]')].map(c => c.checked);"),
            json({true, true, true, true, false, true, false, false, false}));
  click_dialog_button("Speichern");
  wait_for("ft.row('right', 'run.sh').querySelector('.row-mode')?.textContent === 'rwxr-x---' || 'no-column'");
  // The two files differ in their special bits, so they are changed by two calls, one after the other.
  for (int i = 0; i < 200 && (mode_of(remote / "run.sh") != 0750 || mode_of(remote / "tool") != 04750); ++i)
    usleep(50000);
  EXPECT_EQ(mode_of(remote / "run.sh"), 0750u);
  EXPECT_EQ(mode_of(remote / "tool"), 04750u);

  // Delete asks first; for a folder the question names the folder rule, and "Abbrechen" keeps it.
  session->execute("ft.click(ft.row('right', 'alt'));");
  focus_list("right");
  press("\xEE\x80\x97");  // Delete
  EXPECT_EQ(wait_for("ft.dialogTitle()"), "„alt“ endgültig löschen?");
  EXPECT_EQ(session->execute("return ft.dialog().querySelector('.dialog-text').textContent;"),
            "Ordner werden samt Inhalt gelöscht. Das lässt sich nicht rückgängig machen.");
  click_dialog_button("Abbrechen");
  wait_for("ft.dialog() === null");
  EXPECT_TRUE(fs::is_directory(remote / "alt"));
  // Two files: the count in the question, no folder rule; "Löschen" removes both.
  session->execute("ft.click(ft.row('right', 'run.sh')); ft.click(ft.row('right', 'tool'), {shiftKey: true});");
  focus_list("right");
  press("\xEE\x80\x97");
  EXPECT_EQ(wait_for("ft.dialogTitle()"), "2 Einträge endgültig löschen?");
  EXPECT_EQ(session->execute("return ft.dialog().querySelector('.dialog-text');"), nullptr);
  click_dialog_button("Löschen");
  wait_rows("right", {"alt"});
  EXPECT_FALSE(fs::exists(remote / "run.sh"));
  EXPECT_FALSE(fs::exists(remote / "tool"));
}

TEST_F(Files, UploadDownloadConflictsFailuresRetryAndClearing) {
  std::string payload(300000, 'u');
  for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  write_file(local / "up.txt", payload);
  write_file(local / "gone.txt", "soon gone");
  write_file(remote / "down.bin", std::string(70000, '\x07'));
  stage("light", "de", true);
  wait_rows("left", {"gone.txt", "up.txt"});
  wait_rows("right", {"down.bin"});

  // Upload by the footer button: the panel shows the job done, the right pane lists the file, the bytes match.
  session->execute("ft.click(ft.row('left', 'up.txt'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.transfers().some(t => t.name === 'up.txt' && t.status === 'done')");
  wait_rows("right", {"down.bin", "up.txt"});
  EXPECT_EQ(read_file(remote / "up.txt"), payload);
  EXPECT_EQ(session->execute("return ft.transfers()[0].details;"), "Fertig · 293 KB");

  // Again: the question comes; Escape starts nothing.
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  EXPECT_EQ(wait_for("ft.dialogTitle()"), "Eine Datei gibt es schon");
  EXPECT_EQ(session->execute("return document.activeElement.textContent;"), "Überschreiben");
  press(e2e::kEscape);
  wait_for("ft.dialog() === null");
  // "Beide behalten" makes "up (2).txt"; the one job of this start is the only new row.
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.dialogTitle() === 'Eine Datei gibt es schon'");
  click_dialog_button("Beide behalten");
  wait_rows("right", {"down.bin", "up (2).txt", "up.txt"});
  EXPECT_EQ(read_file(remote / "up (2).txt"), payload);
  // The panel draws once per frame: its second row may come a moment after the pane's refresh.
  EXPECT_EQ(wait_for("ft.transfers().length === 2 && ft.transfers().every(t => t.status === 'done') && 'two'"), "two");

  // Download into the local pane.
  session->execute("ft.click(ft.row('right', 'down.bin'));");
  session->execute("ft.pane('right').querySelector('.pane-copy').click();");
  wait_for("ft.transfers().some(t => t.name === 'down.bin' && t.status === 'done')");
  wait_rows("left", {"down.bin", "gone.txt", "up.txt"});
  EXPECT_EQ(read_file(local / "down.bin"), std::string(70000, '\x07'));
  // "Im Ordner zeigen" asks the desktop's file manager to show the downloaded file.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  e2e::Process file_manager({"/usr/bin/python3", FILE_MANAGER_SERVICE}, desktop->env(), out[1]);
  close(out[1]);
  EXPECT_EQ(read_line(out[0]), "ready");
  session->execute(
      "[...document.querySelectorAll('.transfer-row')].find(r => r.textContent.startsWith('down.bin'))"
      ".querySelector('button[title=\"Im Ordner zeigen\"]').click();");
  EXPECT_EQ(read_line(out[0]), "file://" + (local / "down.bin").string());
  close(out[0]);

  // A source that vanished before the copy: the job fails with its sentence; retry starts it anew; clearing keeps
  // none.
  fs::remove(local / "gone.txt");
  session->execute("ft.click(ft.row('left', 'gone.txt'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.transfers().some(t => t.name === 'gone.txt' && t.status === 'failed')");
  json failed = session->execute("return ft.transfers().find(t => t.name === 'gone.txt');");
  EXPECT_EQ(failed["failure"], "Nicht gefunden.");
  EXPECT_EQ(session->execute("return document.querySelector('.pill-bad')?.textContent;"), "1");
  screenshot("transfers-failed-light-de");
  reload_with("dark", "en");
  // The panel fills from events only, so a fresh page shows none; a new failure brings it back.
  EXPECT_EQ(session->execute("return document.querySelector('.transfers-panel');"), nullptr);
  write_file(local / "gone.txt", "back for a moment");
  stage("dark", "en", true);
  wait_rows("left", {"down.bin", "gone.txt", "up.txt"});
  fs::remove(local / "gone.txt");
  session->execute("ft.click(ft.row('left', 'gone.txt'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.transfers().some(t => t.status === 'failed')");
  session->execute("document.querySelector('.transfer-failure-link').click();");
  wait_for("document.querySelector('.transfer-failures li')");
  EXPECT_EQ(session->execute("return document.querySelector('.transfer-failures li').textContent;"),
            (local / "gone.txt").string() + ": Not found.");
  screenshot("transfers-failed-dark-en");
  // The logic keeps the jobs of the page before the reload too: two failed ones for gone.txt.
  auto gone_jobs = [] {
    std::set<std::string> ids;
    json list = session->invoke("transfer_list")["ok"];
    for (const auto& job : list)
      if (job["name"] == "gone.txt" && job["status"] == "failed") ids.insert(job["id"].get<std::string>());
    return ids;
  };
  std::set<std::string> before = gone_jobs();
  ASSERT_EQ(before.size(), 2u) << session->invoke("transfer_list").dump();
  // The old row carries a mark; the new job's row is a new element.
  session->execute(
      "const row = document.querySelector('.transfer-row'); row.dataset.old = '1';"
      "row.querySelector('button[title=\"Try again\"]').click();");
  wait_for(
      "document.querySelector('.transfer-row[data-status=failed]:not([data-old])') && ft.transfers().length === 1");
  // The retried job left; a new one ran and failed again.
  std::set<std::string> after = gone_jobs();
  ASSERT_EQ(after.size(), 2u);
  std::vector<std::string> kept;
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(kept));
  EXPECT_EQ(kept.size(), 1u);
  session->execute("ft.button(document.querySelector('.transfers-panel'), 'Clear finished').click();");
  wait_for("document.querySelector('.transfers-panel') === null");
  EXPECT_EQ(session->invoke("transfer_list")["ok"], json::array());
}

TEST_F(Files, CancelEndsCancelledAndLeavesTheExistingTargetAsItWas) {
  // A large sparse source keeps the copy running long enough to be cancelled.
  {
    std::ofstream big(local / "big.img", std::ios::binary);
    big.seekp((std::streamoff(1) << 30) - 1);
    big.put('\0');
  }
  write_file(remote / "big.img", "the old target");
  stage("light", "de", true);
  wait_rows("right", {"big.img"});
  session->execute("ft.click(ft.row('left', 'big.img'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.dialogTitle() === 'Eine Datei gibt es schon'");
  click_dialog_button("Überschreiben");
  wait_for("ft.transfers().some(t => t.status === 'running' && t.details.includes('/'))");
  wait_for("document.querySelector('.transfer-bar > div')?.style.width !== '0%'");
  screenshot("transfers-running-light-de");
  session->execute("document.querySelector('.transfer-row button[title=\"Abbrechen\"]').click();");
  wait_for("ft.transfers()[0]?.status === 'cancelled'");
  EXPECT_EQ(session->execute("return ft.transfers()[0].details;"), "Abgebrochen");
  // Compared by size first, so a damaged target does not flood the log.
  ASSERT_EQ(fs::file_size(remote / "big.img"), 14u);
  EXPECT_EQ(read_file(remote / "big.img"), "the old target");
}

TEST_F(Files, ManyTransfersDrawOnlyTheRowsInSightAndScrollThroughAll) {
  fs::create_directory(local / "many");
  for (int i = 0; i < 60; ++i)
    write_file(local / "many" / ((i < 10 ? "f-0" : "f-") + std::to_string(i) + ".txt"), "x");
  fs::create_directory(remote / "many-target");
  stage("light", "en", true);
  wait_rows("right", {"many-target"});
  session->execute("ft.dbl(ft.row('left', 'many'));");
  session->execute("ft.dbl(ft.row('right', 'many-target'));");
  wait_for(
      "ft.footer('left').startsWith('60 ') && ft.pane('right').querySelector('.crumb.last')?.textContent === 'many-target'");
  focus_list("left");
  chord({e2e::kControl, "a"});
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.allDone(60)");
  // The drawn rows fill the list's view without a gap, their names follow one another (the newest job on top), and
  // far fewer than sixty are drawn. At the bottom, the first job started is the last row.
  const std::string drawn = R"JS(
    const list = document.querySelector('.transfers-list'), view = list.getBoundingClientRect();
    const rows = [...list.querySelectorAll('.transfer-row')];
    const numbers = rows.map((r) => Number(r.querySelector('.transfer-name').textContent.slice(2, 4)));
    const covered = rows[0].getBoundingClientRect().top <= view.top + 1 && rows.at(-1).getBoundingClientRect().bottom >= view.bottom - 1;
    const inOrder = numbers.every((n, i) => i === 0 || n === numbers[i - 1] - 1);
    return covered && inOrder && rows.length < 30 ? numbers : null;)JS";
  auto at = [&](const std::string& scroll) {
    session->execute("const l = document.querySelector('.transfers-list'); l.scrollTop = " + scroll + ";");
    return wait_for("(() => { " + drawn + " })()");
  };
  EXPECT_EQ(at("0")[0], 59);
  json middle = at("l.scrollHeight / 2 - l.clientHeight / 2");
  EXPECT_GT(middle[0].get<int>(), 20);
  EXPECT_LT(middle[0].get<int>(), 45);
  json bottom = at("l.scrollHeight");
  EXPECT_EQ(bottom.back(), 0);
  EXPECT_EQ(session->execute("const l = document.querySelector('.transfers-list');"
                             "return l.scrollHeight - l.clientHeight - l.scrollTop < 2;"),
            true);
  EXPECT_EQ(fs::file_size(remote / "many-target" / "f-00.txt"), 1u);
}

TEST_F(Files, EditorKeepsCrlfSavesTwiceAndAsksBeforeOverwritingAChange) {
  write_file(remote / "crlf.txt", "a\r\nb\r\n");
  write_file(remote / "big.log", std::string(4 * 1024 * 1024 + 1, 'x'));
  write_file(remote / "blob.txt", std::string("ab\0cd", 5));
  write_file(remote / "latin.txt", "gr\xFC\xDF");
  stage("light", "de", true);
  wait_rows("right", {"big.log", "blob.txt", "crlf.txt", "latin.txt"});

  session->execute("ft.dbl(ft.row('right', 'crlf.txt'));");
  wait_for("document.querySelector('.text-editor .cm-content')");
  EXPECT_EQ(session->execute("return document.querySelector('.text-editor').getAttribute('aria-label');"), "crlf.txt");
  wait_for("document.activeElement?.classList.contains('cm-content')");
  chord({e2e::kControl, "\xEE\x80\x90"});  // Ctrl+End
  session->command(
      "POST", session->path("/actions"),
      {{"actions", json::array({{{"type", "key"},
                                 {"id", "keyboard"},
                                 {"actions", json::array({{{"type", "keyDown"}, {"value", "c"}},
                                                          {{"type", "keyUp"}, {"value", "c"}},
                                                          {{"type", "keyDown"}, {"value", e2e::kEnter}},
                                                          {{"type", "keyUp"}, {"value", e2e::kEnter}}})}}})}});
  wait_for("document.querySelector('.editor-dirty')");
  screenshot("editor-light-de");
  chord({e2e::kControl, "s"});
  wait_for("!document.querySelector('.editor-dirty')");
  EXPECT_EQ(read_file(remote / "crlf.txt"), "a\r\nb\r\nc\r\n");
  // A second save right after sends the time of the first and needs no question.
  press("d");
  wait_for("document.querySelector('.editor-dirty')");
  chord({e2e::kControl, "s"});
  wait_for("!document.querySelector('.editor-dirty')");
  EXPECT_EQ(read_file(remote / "crlf.txt"), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(session->execute("return ft.dialogTitle();"), nullptr);

  // Someone else changes the file: the next save asks; "Überschreiben" writes the editor's text.
  write_file(remote / "crlf.txt", "theirs");
  fs::last_write_time(remote / "crlf.txt", fs::last_write_time(remote / "crlf.txt") + std::chrono::seconds(30));
  press("e");
  wait_for("document.querySelector('.editor-dirty')");
  chord({e2e::kControl, "s"});
  EXPECT_EQ(wait_for("[...document.querySelectorAll('dialog[open] .dialog-title')].map(e => e.textContent).pop()"),
            "Die Datei wurde inzwischen auf dem Server geändert. Trotzdem überschreiben?");
  EXPECT_EQ(read_file(remote / "crlf.txt"), "theirs");
  session->execute(
      "[...document.querySelectorAll('dialog[open] button')].find(b => b.textContent === 'Überschreiben').click();");
  wait_for("!document.querySelector('.editor-dirty')");
  EXPECT_EQ(read_file(remote / "crlf.txt"), "a\r\nb\r\nc\r\nde");
  press(e2e::kEscape);
  wait_for("!document.querySelector('.text-editor')");

  // Refusals show the sentence in place of the editor ("Bearbeiten" skips the size and name tests).
  const std::pair<const char*, const char*> refusals[] = {
      {"big.log", "Die Datei ist zu groß (höchstens 4 MB)."},
      {"blob.txt", "Das ist keine Textdatei."},
      {"latin.txt", "Die Datei ist kein UTF-8-Text und würde beim Speichern beschädigt."},
  };
  for (const auto& [name, sentence] : refusals) {
    session->execute(std::string("ft.click(ft.row('right', '") + name + "')); ft.menu(ft.row('right', '" + name +
                     "'));");
    wait_for("ft.menuItem('Bearbeiten')");
    session->execute("ft.menuItem('Bearbeiten').click();");
    EXPECT_EQ(wait_for("document.querySelector('.text-editor .error-banner')?.textContent"), sentence) << name;
    session->execute("document.querySelector('.text-editor button[aria-label=\"Schließen\"]').click();");
    wait_for("!document.querySelector('.text-editor')");
  }

  stage("dark", "en", true);
  session->execute("ft.dbl(ft.row('right', 'crlf.txt'));");
  wait_for("document.querySelector('.text-editor .cm-content')");
  screenshot("editor-dark-en");
}

TEST_F(Files, AFileDroppedFromTheDesktopUploadsIntoThePaneUnderThePointer) {
  fs::create_directory(remote / "inbox");
  write_file(local / "dropped.txt", "from the desktop");
  stage("light", "de", true);
  wait_rows("right", {"inbox"});

  json box = session->execute(
      "const r = ft.row('right', 'inbox').getBoundingClientRect(); return [Math.round(r.left + 40), Math.round(r.top + 15)];");
  e2e::Process source = drag_from_desktop(local / "dropped.txt", box[0].get<int>(), box[1].get<int>(), [] {
    EXPECT_EQ(wait_for("ft.pane('right').classList.contains('drop-target') && ft.footer('right')"),
              "Zum Hochladen hier ablegen");
  });

  wait_for("ft.transfers().some(t => t.name === 'dropped.txt' && t.status === 'done')");
  EXPECT_EQ(read_file(remote / "inbox" / "dropped.txt"), "from the desktop");
  EXPECT_FALSE(session->execute("return ft.pane('right').classList.contains('drop-target');"));
  // The page is still the app, not the dropped file.
  EXPECT_EQ(session->execute("return location.protocol;"), "app:");
}

TEST_F(Files, ACopyStartsOnceANavigationOutranksARefreshAndADialogTakesNoDrop) {
  empty_folders();
  fs::create_directory(remote / "deeper");
  write_file(remote / "deeper" / "inside.txt", "in");
  write_file(local / "once.txt", "only one job");
  write_file(local / "not-dropped.txt", "stays here");
  stage("light", "de", true);
  wait_rows("right", {"deeper"});

  // Two clicks on "Hochladen" before the first start has answered: one job.
  session->execute("ft.click(ft.row('left', 'once.txt'));");
  session->execute("const b = ft.pane('left').querySelector('.pane-copy'); b.click(); b.click();");
  wait_for("ft.transfers().some(t => t.name === 'once.txt' && t.status === 'done')");
  wait_rows("right", {"deeper", "once.txt"});
  EXPECT_EQ(session->execute("return ft.transfers().filter(t => t.name === 'once.txt').length;"), 1);
  EXPECT_EQ(session->execute("return ft.pane('left').querySelector('.pane-copy').disabled;"), false);

  // Into "deeper", and F5 while its listing is on the way: the pane shows "deeper".
  session->execute(
      "ft.dbl(ft.row('right', 'deeper'));"
      "ft.pane('right').querySelector('.pane-list').dispatchEvent(new KeyboardEvent('keydown', {key: 'F5', bubbles: true}));");
  wait_rows("right", {"inside.txt"});
  EXPECT_EQ(session->execute("return ft.pane('right').querySelector('.crumb.last').textContent;"), "deeper");

  // A file let go over the "Neuer Ordner" dialog of the right pane uploads nothing.
  session->execute("ft.pane('right').querySelector('button[aria-label=\"Neuer Ordner\"]').click();");
  wait_for("ft.dialogTitle() === 'Neuer Ordner'");
  json centre = session->execute(
      "const r = ft.dialog().getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  e2e::Process source = drag_from_desktop(local / "not-dropped.txt", centre[0].get<int>(), centre[1].get<int>(), [] {
    EXPECT_EQ(session->execute("return ft.pane('right').classList.contains('drop-target');"), false);
  });
  press(e2e::kEscape);
  wait_for("ft.dialog() === null");
  // An upload started after the drop ends after anything the drop would have started.
  session->execute("ft.click(ft.row('left', 'once.txt'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.transfers().filter(t => t.name === 'once.txt' && t.status === 'done').length === 2");
  wait_rows("right", {"inside.txt", "once.txt"});
  EXPECT_FALSE(fs::exists(remote / "deeper" / "not-dropped.txt"));
  EXPECT_EQ(session->execute("return ft.transfers().filter(t => t.name === 'not-dropped.txt').length;"), 0);
}

TEST_F(Files, AnEditorInAHostTabKeepsItsTextAndReportsASaveThatEndsAfterItClosed) {
  empty_folders();
  // Large enough that its save is still on the way when the editor has closed.
  write_file(remote / "notes.txt", std::string(3 * 1024 * 1024, 'n'));
  write_settings(data_dir(), "light", "de", true);
  reload_until("document.documentElement.lang === 'de' && document.querySelector('.host-group .nav-entry')");
  const std::string pane = "document.querySelector('.view-pane:not([hidden]) [data-pane=right]')";
  const std::string top_title =
      "[...document.querySelectorAll('dialog[open] .dialog-title')].map(e => e.textContent).pop()";
  auto open_editor = [&] {
    session->execute(
        "[...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === 'sftp-test').click();");
    wait_for(
        "[...document.querySelectorAll('.view-pane:not([hidden]) .chip')].find(c => c.textContent === 'Dateien')");
    session->execute(
        "[...document.querySelectorAll('.view-pane:not([hidden]) .chip')].find(c => c.textContent === 'Dateien').click();");
    wait_for(pane + "?.querySelector('.file-row[data-name=\"notes.txt\"]')");
    session->execute(
        pane +
        ".querySelector('.file-row[data-name=\"notes.txt\"]').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));");
    wait_for("document.activeElement?.classList.contains('cm-content')");
    press("x");
    wait_for("document.querySelector('.editor-dirty')");
  };
  auto answer = [&](const std::string& title, const std::string& button) {
    EXPECT_EQ(wait_for(top_title + " === " + json(title).dump() + " && " + top_title), title);
    session->execute(
        "[...[...document.querySelectorAll('dialog[open]')].pop().querySelectorAll('button')]"
        ".find(b => b.textContent === arguments[0]).click();",
        json::array({button}));
  };
  open_editor();

  // Ctrl+Tab behind the editor switches nothing.
  chord({e2e::kControl, e2e::kTab});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(
      session->execute(
          "return [!!document.querySelector('.tab-entry.active'), !!document.querySelector('.text-editor[open]')];"),
      json({true, true}));

  // Ctrl+W asks about the unsaved text; "Abbrechen" keeps tab, editor and text.
  chord({e2e::kControl, "w"});
  answer("Änderungen verwerfen?", "Abbrechen");
  wait_for("!document.querySelector('.dialog:not(.text-editor)[open]')");
  EXPECT_EQ(session->execute(
                "return [document.querySelectorAll('.tab-entry').length, !!document.querySelector('.editor-dirty')];"),
            json({1, true}));
  // Agreed to both questions (unsaved text, then the running console), the tab closes.
  chord({e2e::kControl, "w"});
  answer("Änderungen verwerfen?", "Schließen");
  answer("Hier läuft noch eine Konsole. Tab trotzdem schließen?", "Tab schließen");
  wait_for("document.querySelectorAll('.tab-entry').length === 0");

  // Saved, then closed before the write answered: the save is still reported. The write's answer is held in the
  // page until the editor has closed, so a quick write cannot answer first.
  open_editor();
  session->execute(
      "const h = window.__heldWrite = window.webkit.messageHandlers.framework; const post = h.postMessage.bind(h);"
      "let release; window.__releaseWrite = new Promise((r) => { release = r; }); window.__release = release;"
      "h.postMessage = (m) => m.cmd === 'fs_write' ? post(m).then((a) => window.__releaseWrite.then(() => a)) : post(m);");
  json closed = session->execute_async(
      "const done = arguments[0];"
      "const editor = document.querySelector('.text-editor');"
      "[...editor.querySelectorAll('button')].find(b => b.textContent.startsWith('Speichern')).click();"
      "editor.querySelector('button[aria-label=\"Schließen\"]').click();"
      "(function close() {"
      "  const ask = [...document.querySelectorAll('dialog[open]')].pop();"
      "  const yes = ask && [...ask.querySelectorAll('button')].find(b => b.textContent === 'Schließen' && b.closest('.dialog-foot'));"
      "  if (!yes) return requestAnimationFrame(close);"
      "  yes.click();"
      "  requestAnimationFrame(() => done(!document.querySelector('.text-editor') &&"
      "    ![...document.querySelectorAll('.toast-text')].some(t => t.textContent === 'Gespeichert')));"
      "})();");
  EXPECT_EQ(closed, true);
  session->execute("window.__release();");
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.toast-text')].some(t => t.textContent === 'Gespeichert')"),
            true);
  for (int i = 0; i < 100 && read_file(remote / "notes.txt").size() == 3 * 1024 * 1024; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(remote / "notes.txt").size(), 3u * 1024 * 1024 + 1);
  session->execute("document.querySelector('.tab-entry.active .tab-close').click();");
  answer("Hier läuft noch eine Konsole. Tab trotzdem schließen?", "Tab schließen");
  wait_for("document.querySelectorAll('.tab-entry').length === 0");
}

TEST_F(Files, AnFtpServerListsFoldersFirstAndTakesAnUpload) {
  fs::path ftp_root = make_temp_dir("ob-files-ftp.XXXXXX");
  fs::permissions(ftp_root, fs::perms(0777));
  ob::test::Vsftpd server(ftp_root, ob::FtpTls::none);
  fs::create_directory(ftp_root / "zeta");
  write_file(ftp_root / "Alpha.txt", "a");
  write_file(local / "to-ftp.txt", "over plain FTP");
  save_ftp_host(server.port());
  stage("light", "de", true, "h-ftp");
  wait_rows("right", {"zeta", "Alpha.txt"});
  session->execute("ft.click(ft.row('left', 'to-ftp.txt'));");
  session->execute("ft.pane('left').querySelector('.pane-copy').click();");
  wait_for("ft.transfers().some(t => t.name === 'to-ftp.txt' && t.status === 'done')");
  wait_rows("right", {"zeta", "Alpha.txt", "to-ftp.txt"});
  EXPECT_EQ(read_file(ftp_root / "to-ftp.txt"), "over plain FTP");
  std::error_code ec;
  fs::remove_all(ftp_root, ec);
}

}  // namespace
