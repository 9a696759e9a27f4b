// Speed of the instance console under a flood of lines and of typing a long text into the graphical screen, measured
// in the real window. Prints its figures; run by hand inside scripts/with-session.
#include "ui_instance/instance_suite.h"

#include <dirent.h>

#include <cstdio>
#include <regex>

namespace {

using namespace instance_e2e;
using Clock = std::chrono::steady_clock;

// Drives two views of the app's real window and measures how far each lags behind its source. The
// console test has the fake server send numbered lines at a fixed rate, then compares the newest
// number on screen with the number due by the clock, while a second channel counts arrivals and
// page timers record pauses. The screen test pastes a text through the toolbar and watches
// typed_file grow, first to completion and then with a disconnect in the middle. Both take a
// baseline before the load starts, since their results are differences from it.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class InstanceBench : public InstanceSuite {
 public:
  // Public so that web_process_mib, a free function outside the fixture, can ask for the display.
  static std::string display() { return desktop->env().at("DISPLAY"); }
  // The number of the newest flood line on screen (0 when none is).
  static int newest_line() {
    json n = session->execute(
        "const rows = [...document.querySelectorAll('.view-pane:not([hidden]) .xterm-rows > div')].map(r => r.textContent);"
        "for (let i = rows.length - 1; i >= 0; i--) { const m = /line (\\d+) of the flood/.exec(rows[i]);"
        " if (m) return Number(m[1]); } return 0;");
    return n.get<int>();
  }
};

// Resident memory of the app's web processes on this desktop, in MiB.
double web_process_mib() {
  std::string display = InstanceBench::display();
  double total = 0;
  DIR* proc = ::opendir("/proc");
  for (dirent* e; proc && (e = ::readdir(proc));) {
    std::string pid = e->d_name;
    // Names in /proc that are not purely digits are not processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_file("/proc/" + pid + "/cmdline");
    std::string env = read_file("/proc/" + pid + "/environ");
    if (cmd.find("WebKitWebProcess") == std::string::npos) continue;
    // The closing NUL ends the environment entry, so display ":1" does not match ":10".
    if (env.find(std::string("DISPLAY=") + display + '\0') == std::string::npos) continue;
    std::string status = read_file("/proc/" + pid + "/status");
    auto at = status.find("VmRSS:");
    // A status without a VmRSS line adds nothing. The value is in kB, hence the division by 1024.
    if (at != std::string::npos) total += std::stod(status.substr(at + 6)) / 1024.0;
  }
  if (proc) ::closedir(proc);
  return total;
}

TEST_F(InstanceBench, ConsoleFloodOfTenThousandLinesPerSecond) {
  // 100000 lines at 10000 per second take 10 s to send, which is why the loop below makes ten
  // one-second steps. Change these together.
  constexpr int rate = 10000, lines = 100000;
  open_entry("Gameserver & Bots", "Survival");
  ASSERT_TRUE(eventually([] { return open_now("inst-1") == 1; }));
  wait_for("document.querySelector('.view-pane:not([hidden]) .console-command input:not(:disabled)')");
  // The timer should fire every 50 ms, and __lag keeps the largest excess: a gap of 180 ms between
  // two ticks records 130 ms. The frame counter runs beside it.
  session->execute(
      "window.__lag = 0; let last = performance.now();"
      "window.__lagTimer = setInterval(() => { const n = performance.now(); window.__lag = Math.max(window.__lag, n - last - 50);"
      " last = n; }, 50);"
      "window.__frames = 0; (function count() { window.__frames += 1; if (!window.__stopFrames) requestAnimationFrame(count); })();");
  // A second console socket of the same instance counts what reaches the page, apart from the view's drawing.
  session->execute_async(
      "const done = arguments[0]; const f = window.__framework; window.__arrived = 0;"
      "const channel = new f.Channel(m => { if (m && typeof m.text === 'string') window.__arrived += 1; });"
      "f.invoke('console_open', {instance: 'inst-1', channel}).then(() => done(true), e => done(e));");
  // Waits for the second socket, so that the counter is connected before the first flood line is
  // sent.
  ASSERT_TRUE(eventually([] { return open_now("inst-1") == 2; }));
  double rss_start = web_process_mib();
  fake->control("POST", "console", {{"instance", "inst-1"}, {"flood", {{"lines", lines}, {"rate", rate}}}});
  auto start = Clock::now();
  double worst = 0, rss_mid = 0, typing_ms = 0;
  for (int second = 1; second <= 10; ++second) {
    // Sleeping until fixed points from the start keeps the time spent on queries from adding up
    // over the ten steps.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    double at = seconds_since(start);
    int shown = newest_line();
    int arrived = session->execute("return window.__arrived;").get<int>();
    // Reading the counter also resets it, so the printed number is the frames since the previous
    // step.
    int drawn = session->execute("const f = window.__frames; window.__frames = 0; return f;").get<int>();
    // Lines due minus the line shown, in seconds of sending. At 3.0 s, 30000 are due; with 28500
    // on screen the view is 0.15 s behind. The cap at the total stops the delay growing once all
    // lines are due.
    double behind = (std::min<double>(lines, at * rate) - shown) / rate;
    worst = std::max(worst, behind);
    std::printf("  t=%5.2f s  reached the page %6d  newest line shown %6d  behind %.2f s  frames drawn %d\n", at,
                arrived, shown, behind, drawn);
    if (second == 3) rss_mid = web_process_mib();
    if (second == 5) {
      auto typed = Clock::now();
      session->execute("document.querySelector('.view-pane:not([hidden]) .console-command input').focus();");
      // Keys are pressed one at a time, so the measured time includes a round trip for each of
      // them under load.
      for (char c : std::string("say typing under load")) press(std::string(1, c));
      typing_ms = seconds_since(typed) * 1000;
      // The exact text must be in the field: a key lost or reordered under load fails here.
      EXPECT_EQ(
          session->execute("return document.querySelector('.view-pane:not([hidden]) .console-command input').value;"),
          "say typing under load");
    }
  }
  // Reaching the last number shows that the view caught up after the sending ended.
  ASSERT_TRUE(eventually([] { return newest_line() == lines; }));
  double all_shown = seconds_since(start);
  double rss_end = web_process_mib();
  double lag = session->execute("clearInterval(window.__lagTimer); window.__stopFrames = true; return window.__lag;")
                   .get<double>();
  std::printf(
      "console flood: %d lines at %d/s; worst display delay %.2f s; all shown %.2f s after the first was sent "
      "(sending takes %.1f s)\n  longest script pause %.0f ms; typing 21 characters took %.0f ms under load\n"
      "  web process memory %.0f MiB before, %.0f MiB at 3 s, %.0f MiB at the end\n",
      lines, rate, worst, all_shown, double(lines) / rate, lag, typing_ms, rss_start, rss_mid, rss_end);
  // The one speed limit this test enforces; the other timings and the memory are just printed.
  EXPECT_LE(worst, 1.0);
}

TEST_F(InstanceBench, TypingTwoThousandCharactersIntoTheScreen) {
  open_entry("vServer", "vm-frankfurt");
  choose_tab("Bildschirm");
  click(".view-pane:not([hidden]) .vnc-screen", "Bildschirm verbinden");
  wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-toolbar')");
  std::string text;
  // Repeats the alphabet: 76 full rounds and 24 more letters, ending in "x".
  for (int i = 0; i < 2000; ++i) text += static_cast<char>('a' + i % 26);
  session->invoke("plugin:clipboard-manager|write_text", {{"label", nullptr}, {"text", text}});

  auto typed_length = [] { return read_file(typed_file).size(); };
  // Progress is measured against the file's present size, because earlier content stays in it.
  std::size_t before = typed_length();
  click(".view-pane:not([hidden]) .vnc-toolbar", "Zwischenablage tippen");
  confirm("Einfügen");
  auto start = Clock::now();
  // Polls every 100 ms for up to 1200 rounds, about two minutes, so the measured time is accurate
  // to roughly one poll.
  for (int i = 0; i < 1200 && typed_length() < before + 2000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double took = seconds_since(start);
  // Equality also catches characters typed twice, which the loop's "at least" condition would let
  // through.
  EXPECT_EQ(typed_length(), before + 2000);
  std::printf("vnc typing: 2000 characters arrived in %.2f s (%.0f characters/s)\n", took, 2000 / took);

  // Again, and "Trennen" right away: the typing stops with the screen.
  before = typed_length();
  click(".view-pane:not([hidden]) .vnc-toolbar", "Zwischenablage tippen");
  confirm("Einfügen");
  // Lets the typing begin, so that the disconnect interrupts work under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  click(".view-pane:not([hidden]) .vnc-toolbar", "Trennen");
  auto stopped = Clock::now();
  EXPECT_EQ(wait_for("document.querySelector('.view-pane:not([hidden]) .vnc-layer .empty-text')?.textContent"),
            "Verbindung beendet.");
  // The size once the ended state shows; the second reading 3 s later reveals characters that
  // still trickle in.
  std::size_t at_stop = typed_length();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::size_t later = typed_length();
  // Had the typing carried on to its end, all 2000 characters would be there.
  EXPECT_LT(later, before + 2000);
  std::printf(
      "vnc typing stopped by Trennen: %zu of 2000 characters arrived; %zu more within 3 s after (%.2f s to "
      "the ended state)\n",
      at_stop - before, later - at_stop, seconds_since(stopped));
}

}  // namespace
