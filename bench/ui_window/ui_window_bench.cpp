// The window's start and memory, measured in the real window: five cold starts to a ready page, each on a fresh
// desktop and home, and the memory of the app's processes after start, with each screen open, and after it closed
// again; the window's CPU at rest with a console. Prints figures; run by hand inside scripts/with-session
// (--gtest_filter=ColdStart.*, ScreenMemory.EachScreen* or ScreenMemory.AtRest*).
#include "support/app_processes.h"
#include "support/saved_host.h"
#include "ui_instance/instance_suite.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

using namespace instance_e2e;

// Memory in KiB of the app, its web processes and its network process, from smaps_rollup.
struct Footprint {
  e2e::Memory app, web, network;
  long pss() const { return app.pss_kib + web.pss_kib + network.pss_kib; }
  long rss() const { return app.rss_kib + web.rss_kib + network.rss_kib; }
};

Footprint footprint() {
  e2e::AppProcesses processes = e2e::app_processes();
  Footprint out;
  if (processes.app.pid > 0) out.app = e2e::memory_of(processes.app.pid);
  for (const e2e::ProcessStat& p : processes.window) {
    e2e::Memory m = e2e::memory_of(p.pid);
    e2e::Memory& into = p.name == "WebKitWebProces" ? out.web : out.network;
    into.pss_kib += m.pss_kib;
    into.rss_kib += m.rss_kib;
  }
  return out;
}

// With OB_BENCH_SMAPS_DIR set, each printed step also keeps the smaps of the app and its window's processes there:
// which mappings hold the memory.
void keep_smaps(const std::string& step) {
  const char* dir = std::getenv("OB_BENCH_SMAPS_DIR");
  if (!dir || !*dir) return;
  static int n = 0;
  ++n;
  e2e::AppProcesses processes = e2e::app_processes();
  std::vector<e2e::ProcessStat> all = processes.window;
  all.push_back(processes.app);
  for (const e2e::ProcessStat& p : all) {
    std::string name = std::to_string(n) + "-" + p.name + "-" + std::to_string(p.pid) + "-" + step;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '-'; },
        '_');
    std::ofstream(std::filesystem::path(dir) / name) << read_file("/proc/" + std::to_string(p.pid) + "/smaps");
  }
}

void print_footprint(const std::string& step, const Footprint& f) {
  keep_smaps(step);
  std::printf("%-46s PSS / RSS in MiB: web %4ld / %4ld, app %3ld / %3ld, network %3ld / %3ld, all %4ld / %4ld\n",
              step.c_str(), f.web.pss_kib / 1024, f.web.rss_kib / 1024, f.app.pss_kib / 1024, f.app.rss_kib / 1024,
              f.network.pss_kib / 1024, f.network.rss_kib / 1024, f.pss() / 1024, f.rss() / 1024);
  std::fflush(stdout);
}

double clock_ms(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// When the process started, in milliseconds on the boot clock (/proc/<pid>/stat counts it in clock ticks).
double started_ms(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 20 && rest >> field; ++i) {
  }
  return std::stod(field) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void settle(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// The page's own timeline of its start, in milliseconds of wall time: the request of the page, its answer, the DOM
// built (the entry script run), the page's own marks (the boot call, the first view drawn as "first-screen"); and the
// fonts loaded.
const char* kStartTimeline = R"JS(
const done = arguments[0];
(function wait() {
  if (!performance.getEntriesByName('first-screen')[0]) return setTimeout(wait, 20);
  document.fonts.ready.then(() => {
    const t = performance.timing, at = (ms) => performance.timeOrigin + ms;
    const fonts = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family + ' ' + f.weight);
    const marks = performance.getEntriesByType('mark').map((m) => [m.name, at(m.startTime)]);
    done({request: t.requestStart || t.navigationStart, response: t.responseEnd, dom: t.domContentLoadedEventEnd,
          marks, fonts});
  });
})();
)JS";

// The app's own steps (OB_START_LOG: "<ms on the boot clock> <CPU ms> <step>" lines), each with the app's CPU time by
// then, and when its network and web processes were started, in milliseconds from the app's spawn.
std::string native_steps(const std::filesystem::path& log, double spawned, const e2e::AppProcesses& processes) {
  struct Step {
    double at, cpu;  // cpu < 0: not the app's own step
    std::string name;
  };
  std::vector<Step> steps;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Step step{};
    if (fields >> step.at >> step.cpu && std::getline(fields >> std::ws, step.name)) steps.push_back(step);
  }
  for (const e2e::ProcessStat& p : processes.window)
    steps.push_back(
        {started_ms(p.pid), -1, p.name == "WebKitWebProces" ? "web process started" : "network process started"});
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  std::string out;
  for (const Step& step : steps) {
    out += (out.empty() ? "" : ", ") + step.name + " " + std::to_string(std::lround(step.at - spawned));
    if (step.cpu >= 0) out += " (CPU " + std::to_string(std::lround(step.cpu)) + ")";
  }
  return out;
}

// OB_BENCH_APP names another build of the app to start, for a before-and-after in one run. Each start has a fresh
// home, so the software GL's shader cache is empty too unless MESA_SHADER_CACHE_DIR points at a kept folder.
TEST(ColdStart, FiveStartsToAReadyPageEachInAFreshHome) {
  const char* other = std::getenv("OB_BENCH_APP");
  const std::string app = other && *other ? other : TEST_APP;
  std::vector<double> starts, cpu_spent, rest;
  for (int run = 1; run <= 5; ++run) {
    e2e::Desktop desktop;
    // The driver hands its environment to the app.
    std::filesystem::path log = desktop.home() / "start.log";
    ::setenv("OB_START_LOG", log.c_str(), 1);
    double asked = clock_ms(CLOCK_BOOTTIME);
    e2e::Session session(desktop, app);
    json page = session.execute_async(kStartTimeline);
    ::unsetenv("OB_START_LOG");
    // The page tells wall time; the boot clock's offset to it turns that into the clock of process start times.
    double wall_to_boot = clock_ms(CLOCK_BOOTTIME) - clock_ms(CLOCK_REALTIME);
    e2e::AppProcesses processes = e2e::app_processes();
    double cpu = processes.app.cpu_seconds, web_cpu = 0;
    for (const e2e::ProcessStat& p : processes.window) {
      cpu += p.cpu_seconds;
      if (p.name == "WebKitWebProces") web_cpu += p.cpu_seconds;
    }
    double spawned = started_ms(processes.app.pid);
    auto since_spawn = [&](double wall) { return wall + wall_to_boot - spawned; };
    std::string marks;
    double ready = 0;
    for (const json& mark : page["marks"]) {
      double at = since_spawn(mark[1].get<double>());
      marks += ", " + mark[0].get<std::string>() + " " + std::to_string(std::lround(at));
      if (mark[0] == "first-screen") ready = at;
    }
    starts.push_back(ready);
    cpu_spent.push_back(cpu * 1e3);
    std::printf(
        "Start %d: the driver spawned the app %.0f ms after the session was asked for; from the spawn in ms: %s; page "
        "requested %.0f, its answer %.0f, DOM ready %.0f%s; CPU time of the app's processes by then %.0f ms (app %.0f, "
        "web %.0f); fonts loaded: %s\n",
        run, spawned - asked, native_steps(log, spawned, processes).c_str(),
        since_spawn(page["request"].get<double>()), since_spawn(page["response"].get<double>()),
        since_spawn(page["dom"].get<double>()), marks.c_str(), cpu * 1e3, processes.app.cpu_seconds * 1e3,
        web_cpu * 1e3, page["fonts"].dump().c_str());
    settle(5);
    Footprint f = footprint();
    print_footprint("  at rest 5 s after start " + std::to_string(run), f);
    rest.push_back(static_cast<double>(f.pss()) / 1024);
  }
  std::printf(
      "Start to a ready page, median of 5 cold starts: %.0f ms (CPU time of the app's processes by then: %.0f ms); at "
      "rest after start, median: %.0f MiB PSS\n",
      median(starts), median(cpu_spent), median(rest));
}

// A signed-in app with the fake provider, a loopback sshd and a VNC server; an own connection and the machine's SSH
// access both lead to the sshd.
class ScreenMemory : public InstanceSuite {
 protected:
  static void SetUpTestSuite() {
    InstanceSuite::SetUpTestSuite();
    for (const auto& [id, name] : {std::pair{"h-bench", "bench box"}, std::pair{"kvm:kvm-1", "vm-frankfurt"}}) {
      json host = ob::test::loopback_ssh_host(id, name, sshd->port());
      json saved = session->invoke("host_save", {{"host", host}, {"secret", nullptr}});
      ASSERT_TRUE(saved.contains("ok")) << saved;
    }
    std::ofstream(desktop->home() / "notes.txt") << "a few lines\nfor the editor\n";
    reload_until(
        "document.querySelector('.host-group .nav-entry') && "
        "document.querySelector('.side-section[aria-label=\"vServer\"] .nav-entry')");
  }

  static constexpr const char* kView = ".view-pane:not([hidden])";

  static void open_host() { session->execute("document.querySelector('.host-group .nav-entry').click();"); }
  static void open_machine(const std::string& chip) {
    open_entry("vServer", "vm-frankfurt");
    wait_for(std::string("document.querySelector('") + kView + " .machine-info')");
    if (!chip.empty()) choose_tab(chip);
  }
  // Closes the one open tab, agreeing when it asks.
  static void close_tab() {
    session->execute("document.querySelector('.tab-entry.active .tab-close').click();");
    wait_for(
        "(() => { document.querySelector('dialog[open] .btn-primary')?.click();"
        " return !document.querySelector('.tab-entry'); })()");
  }

  struct Screen {
    std::string name;
    std::function<void()> open;
    std::string shown;  // holds once the screen is drawn and working
    std::function<void()> close = close_tab;
  };

  // WebKitGTK offers no call that makes the web process collect its garbage; a burst of short-lived arrays in the
  // page makes its collector run, so what stays after it is held, not merely uncollected.
  static Footprint collected_footprint() {
    session->execute_async(
        "const done = arguments[0]; let n = 0;"
        "(function burst() { for (let i = 0; i < 16; i++) n += new Array(1 << 18).fill(i).length;"
        "  if (n < (1 << 28)) setTimeout(burst, 0); else done(n); })();");
    settle(10);
    return footprint();
  }

  // Opens and closes the screen twice: the first time also loads its code, which stays; the second shows what each
  // opening leaves.
  static void measure(const Screen& screen) {
    for (int round = 1; round <= 2; ++round) {
      std::string nth = " (" + std::to_string(round) + ")";
      screen.open();
      ASSERT_EQ(wait_for(screen.shown), true) << screen.name;
      settle(2);
      print_footprint(screen.name + ", open" + nth, footprint());
      screen.close();
      settle(5);
      print_footprint(screen.name + ", closed" + nth, footprint());
    }
    print_footprint(screen.name + ", closed, after the collector ran", collected_footprint());
  }
};

TEST_F(ScreenMemory, EachScreenOpenAndClosedAgain) {
  std::string view = kView;
  settle(5);
  print_footprint("At rest after start, signed in", footprint());
  Footprint start = collected_footprint();
  print_footprint("At rest after start, after the collector ran", start);
  const Screen screens[] = {
      {"SSH console (own connection)", open_host,
       "document.querySelector('" + view + " .terminal-view')?.dataset.terminal === 'open'"},
      {"Instance console (provider)", [] { open_entry("Gameserver & Bots", "Survival"); },
       "!!document.querySelector('" + view + " .console-command input:not(:disabled)')"},
      {"Machine overview (provider)", [] { open_machine(""); },
       "document.querySelectorAll('" + view + " .machine-info .line-chart svg').length >= 4"},
      {"Machine console (SSH)", [] { open_machine("Konsole"); },
       "document.querySelector('" + view + " .terminal-view')?.dataset.terminal === 'open'"},
      {"File manager (local and SFTP)", [] { open_machine("Dateien"); },
       "!!document.querySelector('" + view +
           " [data-pane=left] .file-row[data-name=\"notes.txt\"]') && "
           "!!document.querySelector('" +
           view + " [data-pane=right] .file-row')"},
      {"Editor (in the file manager)",
       [view] {
         open_machine("Dateien");
         wait_for("document.querySelector('" + view + " [data-pane=left] .file-row[data-name=\"notes.txt\"]')");
         session->execute("document.querySelector('" + view +
                          " [data-pane=left] .file-row[data-name=\"notes.txt\"]')"
                          ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));");
       },
       "document.activeElement?.classList.contains('cm-content') && "
       "document.querySelector('.text-editor .cm-content').textContent.includes('for the editor')",
       [] {
         press(e2e::kEscape);
         wait_for("!document.querySelector('.text-editor')");
         close_tab();
       }},
      {"Monitor (server tools)", [] { open_machine("Server"); },
       "!!document.querySelector('" + view + " .monitor .monitor-name')"},
      {"VNC screen",
       [view] {
         open_machine("Bildschirm");
         click(view + " .vnc-screen", "Bildschirm verbinden");
       },
       "(() => { const c = document.querySelector('" + view +
           " .vnc-canvas canvas'); return !!c && c.width > 0; })()"},
  };
  for (const Screen& screen : screens) measure(screen);
  settle(25);
  print_footprint("All closed, 30 s later", footprint());
  Footprint end = collected_footprint();
  print_footprint("All closed, after the collector ran", end);
  std::printf(
      "Left behind after opening and closing every screen twice, both after the collector ran: %+ld MiB PSS "
      "(web %+ld MiB)\n",
      (end.pss() - start.pss()) / 1024, (end.web.pss_kib - start.web.pss_kib) / 1024);
}

// The window left alone with one SSH console open (its cursor lit, as after a while without keys): the CPU of the app
// and its window over 60 s, and its memory; WebKit's memory pressure checks run at rest too. Runs after the screens:
// it would leave its console's traces in their figures.
TEST_F(ScreenMemory, AtRestWithOneConsole) {
  settle(5);
  print_footprint("At rest before the console", footprint());
  open_host();
  ASSERT_EQ(
      wait_for("document.querySelector('" + std::string(kView) + " .terminal-view')?.dataset.terminal === 'open'"),
      true);
  settle(15);
  e2e::CpuSample before = e2e::cpu_sample();
  settle(60);
  e2e::Cores cores = e2e::cores_between(before, e2e::cpu_sample());
  std::printf("At rest with one SSH console, 60 s: app %.3f cores, window %.3f cores\n", cores.app, cores.window);
  print_footprint("At rest with one SSH console", footprint());
  close_tab();
}

}  // namespace
