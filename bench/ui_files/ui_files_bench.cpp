// Speed of the file manager in the real window: large folders over SFTP, FTP and locally (listing and sorting), a
// thousand transfers started at once (frame gaps, refreshes of the target pane) and typing in a 4 MiB file. Prints
// figures; run by hand, one benchmark per run (--gtest_filter=Bench.<name>), as each expects fresh folders.
#include "support/app_processes.h"
#include "ui_files/files_suite.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

using e2e::json;
using namespace files_e2e;
namespace fs = std::filesystem;

// The renderer's compiled shaders stay from run to run, as they do in a user's ~/.cache. Each run's home is new, which
// made every run the renderer's first start ever: with the software GL of a machine without a graphics card, that
// added up to 1.5 s to the first large list drawn. Set before the app starts, which inherits it.
const bool shader_cache_kept = [] {
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "shader-cache";
  bool kept = fs::exists(dir) && !fs::is_empty(dir);
  ::setenv("MESA_SHADER_CACHE_DIR", dir.c_str(), 0);
  std::printf("The renderer's shader cache %s\n",
              kept ? "is kept from an earlier run" : "is empty: this run is the renderer's first start");
  return kept;
}();

class Bench : public FilesSuite {
 protected:
  // CPU seconds of each thread of the window's processes, by process and thread name (threads of one name added up).
  static std::map<std::string, double> window_threads() {
    std::map<std::string, double> out;
    for (const auto& w : e2e::processes_of(app_pid).window) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(w.pid) + "/task", ec)) {
        e2e::ProcessStat t = e2e::process_stat(task.path() / "stat");
        if (t.pid != 0) out[w.name + "/" + t.name] += t.cpu_seconds;
      }
    }
    return out;
  }

  // Counts the frames in which the page's elements changed, and which elements changed how often: with software GL
  // every such frame of the window costs far more than the script work behind it.
  static void start_change_watch() {
    session->execute(
        "window.__changes = {frames: 0, by: {}, pending: false};"
        "window.__changeWatch = new MutationObserver((list) => { const c = window.__changes;"
        "  for (const m of list) { let e = m.target.nodeType === 1 ? m.target : m.target.parentElement, key = '';"
        "    for (let i = 0; e && i < 8; ++i, e = e.parentElement)"
        "      if (typeof e.className === 'string' && e.className) key = e.className.split(' ')[0] + '>' + key;"
        "    key += ' ' + m.type; c.by[key] = (c.by[key] || 0) + 1; }"
        "  if (!c.pending) { c.pending = true; requestAnimationFrame(() => { c.pending = false; c.frames++; }); } });"
        "window.__changeWatch.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});");
  }
  static void report_change_watch(const std::map<std::string, double>& threads_before) {
    json changes = session->execute("window.__changeWatch.disconnect(); return window.__changes;");
    std::vector<std::pair<int, std::string>> by;
    for (const auto& [key, count] : changes["by"].items()) by.emplace_back(count.get<int>(), key);
    std::sort(by.rbegin(), by.rend());
    std::printf("  %d frames with changed elements; the most changed:", changes["frames"].get<int>());
    for (std::size_t i = 0; i < by.size() && i < 3; ++i) std::printf(" %s (%d)", by[i].second.c_str(), by[i].first);
    std::printf("\n  CPU time of the window's threads:");
    for (const auto& [name, seconds] : window_threads())
      if (auto it = threads_before.find(name); seconds - (it == threads_before.end() ? 0 : it->second) >= 0.1)
        std::printf(" %s %.1f s", name.c_str(), seconds - (it == threads_before.end() ? 0 : it->second));
    std::printf("\n");
  }

  // Files of `size` bytes, or of varied sizes (so that sorting by size reorders them) when size is negative.
  static void fill(const fs::path& dir, int count, int size) {
    fs::create_directory(dir);
    for (int i = 0; i < count; ++i)
      write_file(dir / ("entry-" + std::to_string(i) + ".txt"),
                 std::string(size < 0 ? (i * 7919 + 1000) % 4096 : size, 'x'));
  }

  // A freshly loaded page may draw no frame for seconds (the web view holds back an idle page). Every figure below
  // counts frames, so each measurement starts once five frames in a row came less than 100 ms apart.
  static void await_steady_frames() {
    session->execute_async(
        "const done = arguments[0]; let last = performance.now(), steady = 0;"
        "(function tick(now) { steady = now - last < 100 ? steady + 1 : 0; last = now;"
        "  if (steady >= 5) done(true); else requestAnimationFrame(tick); })(last);");
  }

  // Prints the milliseconds from the double click on a folder row until its listing is drawn, and how much of that
  // the logic's answer to the listing took. (The hooks below hold the message handler in a global: a handler object
  // that the garbage collector takes comes back without them.)
  static void open_folder(const std::string& label, const std::string& side, const std::string& name, int count) {
    session->execute(
        "if (!window.__timedLists) { window.__timedLists = true;"
        "  const h = window.__timedHandler = window.webkit.messageHandlers.framework; const post = h.postMessage.bind(h);"
        "  h.postMessage = (m) => { const t0 = performance.now();"
        "    return post(m).finally(() => { if (m.cmd === 'fs_list') window.__lastList = performance.now() - t0; }); }; }");
    await_steady_frames();
    double total = session->execute_async(
        "const [side, name, count, done] = arguments; const t0 = performance.now();"
        "ft.dbl(ft.row(side, name));"
        "(function check() {"
        "  if (ft.footer(side).startsWith(count + ' ') && ft.pane(side).querySelector('.file-row'))"
        "    requestAnimationFrame(() => done(performance.now() - t0));"
        "  else requestAnimationFrame(check);"
        "})();",
        {side, name, count});
    std::printf("%s: listed in %.0f ms (the logic's answer to the listing: %.0f ms)\n", label.c_str(), total,
                session->execute("return window.__lastList;").get<double>());
  }

  // Prints the milliseconds from a click on the size header until the first row changed and was drawn, and how
  // much of that the click's own script work (sorting and drawing the rows anew) took.
  static void sort_by_size(const std::string& label, const std::string& side) {
    await_steady_frames();
    json took = session->execute_async(
        "const [side, done] = arguments; const first = ft.rows(side)[0]; const t0 = performance.now();"
        "ft.pane(side).querySelectorAll('.col-head')[1].click();"
        "const script = performance.now() - t0;"
        "(function check() {"
        "  if (ft.rows(side)[0] !== first) requestAnimationFrame(() => done([performance.now() - t0, script]));"
        "  else requestAnimationFrame(check);"
        "})();",
        {side});
    std::printf("%s: sorted by size in %.0f ms (the click's script: %.0f ms)\n", label.c_str(), took[0].get<double>(),
                took[1].get<double>());
  }

  static void go_up(const std::string& side) {
    session->execute("ft.pane('" + side + "').querySelector('.pane-tools button').click();");
    wait_for("!ft.pane('" + side + "').querySelector('.pane-tools .spinner')");
  }

  // Records the longest gap between two animation frames from now on, and the longest time a zero timeout waited:
  // how long at most the page's thread was held, by script or by its own style and layout work.
  static void start_frame_watch() {
    await_steady_frames();
    session->execute(
        "window.__frames = {max: 0, last: performance.now(), on: true, task: 0, taskLast: performance.now()};"
        "(function tick(now) { const f = window.__frames; if (!f.on) return;"
        "  f.max = Math.max(f.max, now - f.last); f.last = now; requestAnimationFrame(tick); })(performance.now());"
        "(function turn() { const f = window.__frames; if (!f.on) return; const now = performance.now();"
        "  f.task = Math.max(f.task, now - f.taskLast); f.taskLast = now; setTimeout(turn, 0); })();");
  }
  static double stop_frame_watch() {
    return session->execute("window.__frames.on = false; return window.__frames.max;");
  }
  static double longest_held_thread() { return session->execute("return window.__frames.task;"); }

  // Opens the file in the editor, types 60 keys and prints how long each took to reach the screen.
  static void type_into(const std::string& label, const std::string& name) {
    double t0 = session->execute("return performance.now();");
    session->execute("ft.dbl(ft.row('right', '" + name + "'));");
    wait_for(
        "document.querySelector('.text-editor .cm-content') && document.activeElement?.classList.contains('cm-content')");
    double t1 = session->execute("return performance.now();");
    session->execute(
        "window.__keys = []; if (!window.__onKey) { window.__onKey = true;"
        "  document.addEventListener('keydown', () => { const t = performance.now();"
        "    requestAnimationFrame(() => window.__keys.push(performance.now() - t)); }, true); }");
    // One key per action, each after the last one's frame: keys sent in one action all wait for its end.
    for (int i = 0; i < 60; ++i) {
      press("q");
      wait_for("window.__keys.length >= " + std::to_string(i + 1));
    }
    json worst = session->execute("return Math.max(...window.__keys);");
    json average = session->execute("return window.__keys.reduce((a, b) => a + b, 0) / window.__keys.length;");
    std::printf("%s: open to focused editor %.0f ms; 60 keys, key to frame %.1f ms on average, %.1f ms at worst\n",
                label.c_str(), t1 - t0, average.get<double>(), worst.get<double>());
    // Closing asks about the typed text; the answer is yes.
    press(e2e::kEscape);
    wait_for("ft.dialog()?.querySelector('.btn-danger')");
    session->execute("ft.dialog().querySelector('.btn-danger').click();");
    wait_for("!document.querySelector('.text-editor')");
  }

  static void copy_small_files(const std::string& label, const std::string& host_id, const fs::path& root);
};

TEST_F(Bench, LargeFoldersListAndSort) {
  fill(remote / "ten-k", 10000, -1);
  fill(local / "ten-k", 10000, -1);
  fill(remote / "fifty-k", 50000, -1);
  stage("light", "en", true);
  wait_rows("right", {"fifty-k", "ten-k"});
  open_folder("SFTP 10,000 entries", "right", "ten-k", 10000);
  sort_by_size("SFTP 10,000 entries", "right");
  go_up("right");
  open_folder("local 10,000 entries", "left", "ten-k", 10000);
  sort_by_size("local 10,000 entries", "left");
  open_folder("SFTP 50,000 entries", "right", "fifty-k", 50000);
  sort_by_size("SFTP 50,000 entries", "right");
  start_frame_watch();
  // Down to the end in twenty frames, then two more frames: the rows drawn must reach the end of the list.
  json bottom = session->execute_async(
      "const done = arguments[0]; const list = ft.pane('right').querySelector('.pane-list'); let step = 0;"
      "(function scroll() {"
      "  if (step < 20) { list.scrollTop = (list.scrollHeight - list.clientHeight) * ++step / 20; requestAnimationFrame(scroll); return; }"
      "  requestAnimationFrame(() => requestAnimationFrame(() => {"
      "    const rows = ft.pane('right').querySelectorAll('.file-row'), last = rows[rows.length - 1].getBoundingClientRect();"
      "    done([rows.length, last.bottom <= list.getBoundingClientRect().bottom + 1 &&"
      "      list.scrollTop + list.clientHeight >= list.scrollHeight - 1]); }));"
      "})();");
  std::printf(
      "SFTP 50,000 entries: scrolled to the end in 20 frames: %d rows drawn, the last one in sight: %s; longest "
      "frame gap while scrolling %.0f ms\n",
      bottom[0].get<int>(), bottom[1].get<bool>() ? "yes" : "no", stop_frame_watch());
}

TEST_F(Bench, LargeFtpFolderListAndSort) {
  fs::path ftp_root = make_temp_dir("ob-files-ftp.XXXXXX");
  fs::permissions(ftp_root, fs::perms(0777));
  ob::test::Vsftpd server(ftp_root, ob::FtpTls::none);
  fill(ftp_root / "ten-k", 10000, -1);
  save_ftp_host(server.port());
  stage("light", "en", true, "h-ftp");
  wait_rows("right", {"ten-k"});
  open_folder("FTP 10,000 entries", "right", "ten-k", 10000);
  sort_by_size("FTP 10,000 entries", "right");
  std::error_code ec;
  fs::remove_all(ftp_root, ec);
}

// Twice in one window: the first run also pays for what the renderer does once per process (with the software GL
// of a machine without a graphics card, compiling its shaders), the second shows the steady cost. The idle page's
// longest frame gap comes first, as the floor of these figures.
TEST_F(Bench, AThousandTransfersStartedAtOnce) {
  const std::pair<std::string, const char*> runs[] = {{"target", "first run"}, {"target-2", "second run"}};
  fill(local / "thousand", 1000, 2048);
  for (const auto& [target, run] : runs) fs::create_directory(remote / target);
  stage("light", "en", true);
  wait_rows("right", {"target", "target-2"});
  session->execute("ft.dbl(ft.row('left', 'thousand'));");
  wait_for("ft.footer('left').startsWith('1000 ')");
  // Counts the listings of the target folder, and how many of them ran at the same time.
  session->execute(
      "const h = window.__countingHandler = window.webkit.messageHandlers.framework; const post = h.postMessage.bind(h);"
      "window.__lists = {count: 0, open: 0, most: 0};"
      "h.postMessage = (m) => { const target = m.cmd === 'fs_list' && /\\/target(-2)?$/.test(JSON.parse(m.args).path);"
      "  const l = window.__lists; if (target) { l.count++; l.open++; l.most = Math.max(l.most, l.open); }"
      "  return post(m).finally(() => { if (target) l.open--; }); };");
  start_frame_watch();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("1,000 transfers: the idle page's longest frame gap over 3 s: %.0f ms\n", stop_frame_watch());
  for (const auto& [target, run] : runs) {
    session->execute("window.__lists.count = 0; window.__lists.most = 0;");
    if (target != runs[0].first) {
      // The first run's jobs leave the panel, so both runs show 1,000 rows.
      session->execute("document.querySelector('.transfers-head .btn-ghost').click();");
      wait_for("!document.querySelector('.transfers-panel')");
      session->execute("ft.pane('right').querySelector('.pane-tools button').click();");
      wait_rows("right", {"target", "target-2"});
    }
    session->execute("ft.dbl(ft.row('right', '" + target + "'));");
    wait_for("ft.pane('right').querySelector('.crumb.last')?.textContent === '" + target + "'");
    focus_list("left");
    chord({e2e::kControl, "a"});
    start_frame_watch();
    double t0 = session->execute("return performance.now();");
    session->execute("ft.pane('left').querySelector('.pane-copy').click();");
    wait_for("ft.allDone(1000)");
    double t1 = session->execute("return performance.now();");
    double gap = stop_frame_watch();
    wait_for("ft.footer('right').startsWith('1000 ')");
    json lists = session->execute("return window.__lists;");
    std::printf(
        "1,000 transfers, %s: all done after %.0f ms; longest frame gap %.0f ms; the page's thread held %.0f ms "
        "at most\n",
        run, t1 - t0, gap, longest_held_thread());
    std::printf("1,000 transfers, %s: target folder listed %d times, at most %d at once\n", run,
                lists["count"].get<int>(), lists["most"].get<int>());
  }
}

// CPU time per second of the app and of its window's processes while 2,000 small files are copied at parallel 8 into
// `root` (the right pane's folder of host `host_id`), pass after pass (OB_BENCH_PASSES, 1 by default), each into a
// folder of its own; the ends of the web process in each pass; then at rest (OB_BENCH_REST_SECONDS, 60 by default; 0
// leaves it out), and the memory of all of them.
// The pass watches the target folder and the web process from here: a page that polls costs the window itself. A web
// process that ended mid-pass takes its CPU time with it.
void Bench::copy_small_files(const std::string& label, const std::string& host_id, const fs::path& root) {
  const char* passes_text = std::getenv("OB_BENCH_PASSES");
  const int passes = passes_text ? std::max(1, std::atoi(passes_text)) : 1;
  constexpr int files = 2000, size = 4096;
  fill(local / "small", files, size);
  for (int pass = 1; pass <= passes; ++pass) {
    fs::create_directory(root / ("small-target-" + std::to_string(pass)));
    fs::permissions(root / ("small-target-" + std::to_string(pass)), fs::perms::all);
  }
  auto stage_at_parallel_8 = [&] {
    stage("light", "en", true, host_id);
    json parallel = settings("light", "en");
    parallel["parallel"] = 8;
    parallel["localDir"] = local.string();
    ASSERT_TRUE(session->invoke("settings_save", {{"settings", parallel}}).contains("ok"));
    session->execute("ft.dbl(ft.row('left', 'small'));");
    wait_for("ft.footer('left').startsWith('2000 ')");
  };
  stage_at_parallel_8();
  const std::string inspector = inspector_of(app_pid);

  struct Sample {
    double app = 0, window = 0;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  };
  auto sample = [] {
    Sample s;
    e2e::AppProcesses p = e2e::processes_of(app_pid);
    s.app = p.app.cpu_seconds;
    for (const auto& w : p.window) s.window += w.cpu_seconds;
    return s;
  };
  auto report = [](const std::string& what, const Sample& a, const Sample& b) {
    double seconds = std::chrono::duration<double>(b.at - a.at).count();
    std::printf(
        "%s (%.1f s): app %.3f cores, window (web and network processes) %.3f cores; CPU time: app %.1f s, window "
        "%.1f s\n",
        what.c_str(), seconds, (b.app - a.app) / seconds, (b.window - a.window) / seconds, b.app - a.app,
        b.window - a.window);
  };
  int passes_with_ends = 0, ends = 0;
  bool in_target = false;
  for (int pass = 1; pass <= passes; ++pass) {
    const std::string target = "small-target-" + std::to_string(pass);
    if (pass > 1) {
      // The finished jobs leave the panel, so each pass counts its own.
      session->execute("document.querySelector('.transfers-head .btn-ghost').click();");
      wait_for("!document.querySelector('.transfers-panel')");
    }
    if (in_target) go_up("right");
    in_target = true;
    wait_for("ft.row('right', '" + target + "')");
    session->execute("ft.dbl(ft.row('right', '" + target + "'));");
    wait_for("ft.pane('right').querySelector('.crumb.last')?.textContent === '" + target + "'");
    focus_list("left");
    chord({e2e::kControl, "a"});

    std::vector<pid_t> seen = web_processes();
    int pass_ends = 0, polls_without_page = 0;
    auto threads_before = window_threads();
    start_change_watch();
    Sample start = sample();
    session->execute("ft.pane('left').querySelector('.pane-copy').click();");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (whole_files(root / target, size) < files && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<pid_t> now = web_processes();
      polls_without_page = now.empty() ? polls_without_page + 1 : 0;
      for (pid_t pid : now)
        if (std::find(seen.begin(), seen.end(), pid) == seen.end()) ++pass_ends, seen.push_back(pid);
    }
    ASSERT_EQ(whole_files(root / target, size), files) << label << ", pass " << pass;
    // Seconds without a web process: the window gave its page up (its third end within a minute, which no new
    // process followed).
    ASSERT_LE(polls_without_page, 30) << label << ", pass " << pass << ": the window gave its page up after "
                                      << ends + pass_ends + 1 << " ends of the web process";
    if (pass_ends > 0) {
      ++passes_with_ends, ends += pass_ends;
      // A page loaded again shows the transfers but not the staged file manager.
      reattach_until(inspector, "document.querySelector('.view-area')");
      stage_at_parallel_8();
      in_target = false;
      wait_for("ft.allDone(2000)");
    } else {
      json done;
      for (int round = 0; round < 30 && done != true; ++round) done = wait_for("ft.allDone(2000)");
      ASSERT_EQ(done, true);
    }
    Sample end = sample();
    report(label + ", pass " + std::to_string(pass) + ", web process ends " + std::to_string(pass_ends), start, end);
    if (pass_ends == 0) report_change_watch(threads_before);
  }
  std::printf("%s: %d passes, %d with an end of the web process, %d ends in all\n", label.c_str(), passes,
              passes_with_ends, ends);

  const char* rest_text = std::getenv("OB_BENCH_REST_SECONDS");
  if (const int rest_seconds = rest_text ? std::atoi(rest_text) : 60; rest_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Sample rest = sample();
    std::this_thread::sleep_for(std::chrono::seconds(rest_seconds));
    report("At rest after the copy", rest, sample());
  }
  e2e::AppProcesses p = e2e::processes_of(app_pid);
  long pss = e2e::memory_of(p.app.pid).pss_kib, rss = e2e::memory_of(p.app.pid).rss_kib;
  for (const auto& w : p.window) {
    e2e::Memory m = e2e::memory_of(w.pid);
    std::printf("  %s: %ld MiB resident, %ld MiB proportional\n", w.name.c_str(), m.rss_kib / 1024, m.pss_kib / 1024);
    pss += m.pss_kib;
    rss += m.rss_kib;
  }
  std::printf("At rest, the app and its window: %ld MiB resident, %ld MiB proportional\n", rss / 1024, pss / 1024);
}

TEST_F(Bench, WhatTheWindowCostsWhileTwoThousandSmallFilesCopyAndAtRest) {
  copy_small_files("2,000 x 4 KiB over SFTP at parallel 8", "h-sftp", remote);
}

TEST_F(Bench, WhatTheWindowCostsWhileTwoThousandSmallFilesCopyOverFtpAndAtRest) {
  fs::path ftp_root = make_temp_dir("ob-files-ftp.XXXXXX");
  fs::permissions(ftp_root, fs::perms(0777));
  ob::test::Vsftpd server(ftp_root, ob::FtpTls::none);
  save_ftp_host(server.port());
  copy_small_files("2,000 x 4 KiB over FTP at parallel 8", "h-ftp", ftp_root);
  std::error_code ec;
  fs::remove_all(ftp_root, ec);
}

// What the window's processes spend on 2,000 commands sent one after another, each after the last one's answer, as a
// copy of 2,000 files starts its jobs: the floor under the window's cost of such a copy, with nothing drawn.
TEST_F(Bench, WhatTwoThousandCommandsCostTheWindow) {
  stage("light", "en", true);
  auto window_cpu = [] {
    double sum = 0;
    for (const auto& w : e2e::processes_of(app_pid).window) sum += w.cpu_seconds;
    return sum;
  };
  auto threads_before = window_threads();
  start_change_watch();
  const double before = window_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  session->execute_async(
      "const done = arguments[0];"
      "(async () => { for (let i = 0; i < 2000; i++) await window.__framework.invoke('transfer_list', {}); })()"
      "  .then(() => done(true), (e) => done(String(e)));");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "2,000 commands one after another: %.1f s, window (web and network processes) %.1f s of CPU, %.3f cores\n",
      seconds, window_cpu() - before, (window_cpu() - before) / seconds);
  report_change_watch(threads_before);
}

TEST_F(Bench, TypingInAFourMebibyteFile) {
  std::string text;
  for (int line = 0; text.size() < 4 * 1024 * 1024 - 100; ++line)
    text += "line " + std::to_string(line) + " of a long log\n";
  write_file(remote / "big4.log", text);
  write_file(remote / "small.log", text.substr(0, 2000));
  stage("light", "en", true);
  wait_rows("right", {"big4.log", "small.log"});
  // The small file first: what typing costs here at all, through the web driver's keys.
  type_into("2 KB file", "small.log");
  type_into("4 MiB file", "big4.log");
}

}  // namespace
