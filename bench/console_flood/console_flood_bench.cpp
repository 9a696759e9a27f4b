// A console flooded with 133 MB of base64 over loopback SSH, against ssh -tt running the same command; Ctrl+C
// during a flood; the web process's memory while it runs; twenty consoles in one tab.
#include "support/saved_host.h"
#include "support/sshd.h"
#include "support/ui_suite.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using e2e::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts a private sshd and the app, opens a console to it through the page, and times one shell
// command over three routes in turn: the stock ssh client, a bare terminal channel, and the drawn
// console. The stages share one session and one open console, so their order matters: the console
// must be open before typing, and the prompt must be back before the next command. Completion is
// detected by polling, either the last screen lines or a flag set in the page. Memory is sampled
// between polls from /proc, so a peak shorter than a poll step can be missed. The figures are
// printed together at the end; the assertions guard the steps they depend on.
const char* kFlood = "head -c 100000000 /dev/zero | base64";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident memory of the app's web processes (those on this desktop's display), in MiB.
double web_process_mib(const std::string& display) {
  // The sum covers the matching processes, so it grows when the app runs more than one web
  // process. A result of 0 means none matched.
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The kernel cuts comm to 15 characters, which is why the name is compared without its last
    // letter; the full name would match nothing.
    if (name.find("WebKitWebProces") == std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(environ)), {});
    // Entries in environ end with a NUL byte. Including it in the search keeps display ":9" from
    // also matching ":99".
    if (env.find("DISPLAY=" + display + '\0') == std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    // VmRSS is given in kB; stod skips the padding and stops at the unit, so "VmRSS:   204800 kB"
    // adds 200 MiB.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) total += std::stod(line.substr(6)) / 1024.0;
  }
  return total;
}

class ConsoleFlood : public e2e::UiSuite {
 protected:
  // The server has to exist before start_app, because the callback writes its port into
  // hosts.json.
  static void SetUpTestSuite() {
    // sshd's default of ten sessions per connection would cap the twenty consoles before the window does.
    ob::test::SshdOptions options;
    options.extra_config = "MaxSessions 40\nMaxStartups 40";
    sshd = new ob::test::Sshd(options);
    start_app([](const fs::path& data) {
      write_json(data / "settings.json", settings("dark", "en"));
      write_json(data / "hosts.json", json::array({ob::test::loopback_ssh_host("flood", "flood", sshd->port())}));
    });
  }
  // The app goes first, so that its connections are not cut by the server disappearing under it.
  static void TearDownTestSuite() {
    stop_app();
    delete sshd;
  }

  // Sends the text as real key events to the console in front. Text must be ASCII: the loop makes
  // one key per byte, which would split a multi-byte character.
  static void type(const std::string& text) {
    session->execute("document.querySelector('.console-slot:not(.behind) .xterm-helper-textarea').focus();");
    json actions = json::array();
    for (char c : text) {
      std::string key = c == '\n' ? e2e::kEnter : std::string(1, c);
      actions.push_back({{"type", "keyDown"}, {"value", key}});
      actions.push_back({{"type", "keyUp"}, {"value", key}});
    }
    // The whole text goes out in one WebDriver request, so typing costs one round trip instead of
    // one per key.
    session->command("POST", session->path("/actions"),
                     {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  }
  // Polls the last screen lines every 100 ms; reading only those keeps the poll from adding work of its own.
  static bool shows(const std::string& line, double timeout_s, const std::function<void()>& each = {}) {
    auto start = Clock::now();
    while (seconds_since(start) < timeout_s) {
      // The whole trimmed line has to equal the marker. A command line that merely contains
      // similar text, after its prompt, does not count.
      json found = session->execute("return window.__terminalLines(6).some(l => l.trim() === arguments[0]);",
                                    json::array({line}));
      if (found == true) return true;
      // The callback runs once per unsuccessful poll, which lets the caller sample memory while it
      // waits.
      if (each) each();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // On a timeout, the screen's tail, the page's collected errors and the state of the flood's
    // processes help tell a stalled page from a stalled pipe.
    std::printf("never shown: %s\nlast lines: %s\npage errors: %s\n", line.c_str(),
                session->execute("return window.__terminalLines(3).join(' | ');").dump().c_str(),
                session->execute("return window.__errors;").dump().c_str());
    std::fflush(stdout);
    std::system("ps -o pid,stat,wchan:20,etime,cmd -C base64,head,sshd");
    return false;
  }

  static inline ob::test::Sshd* sshd = nullptr;
};

TEST_F(ConsoleFlood, Figures) {
  // The entry's text must be exactly "flood", the name given to the saved host in SetUpTestSuite.
  session->execute(
      "[...document.querySelectorAll('.host-group .nav-entry')].find(e => e.textContent === 'flood').click();");
  wait_for("document.querySelector('dialog[open]')");
  session->execute(
      "[...document.querySelectorAll('dialog[open] button')].find(b => b.textContent === 'Trust and connect')"
      ".click();");
  ASSERT_EQ(wait_for("document.querySelector('.terminal-view')?.dataset.terminal === 'open'"), true);

  // Reference: ssh -tt runs the same command, its output thrown away (ssh wants a key file only we can read).
  fs::path key = sshd->dir() / "client_key";
  fs::copy_file(ob::test::fixture("user_ed25519"), key);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  auto ssh_start = Clock::now();
  // -tt forces a remote terminal although the output goes to /dev/null, so the server side does
  // the same terminal work as for the console. The single quotes leave the pipe in kFlood to the
  // remote shell.
  std::string cmd = "ssh -tt -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i " + key.string() +
                    " -p " + std::to_string(sshd->port()) + " " + ob::test::current_user() + "@127.0.0.1 '" + kFlood +
                    "' > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // This time includes ssh's connection and login, whereas the console's time starts with its
  // session already open.
  double ssh_s = seconds_since(ssh_start);

  std::string display = desktop->env()["DISPLAY"];
  // Collects script errors and unhandled rejections from here on; shows() prints them when a
  // marker does not appear.
  session->execute(
      "window.__errors = []; window.addEventListener('error', e => window.__errors.push(String(e.message)));"
      "window.addEventListener('unhandledrejection', e => window.__errors.push(String(e.reason)));");

  // The same flood through a terminal channel that only counts and acknowledges: the stream without drawing.
  double stream_before_mib = web_process_mib(display), stream_peak_mib = stream_before_mib;
  auto stream_start = Clock::now();
  // Received bytes are acknowledged in batches of at least 131072. Output can arrive before
  // term_open has delivered the id, so ack() runs once more when it does. A message that is not an
  // ArrayBuffer is taken as the end of the stream.
  json stream_id = session->execute_async(
      "const done = arguments[0]; const f = window.__framework; let id = null, unacked = 0;"
      "window.__streamed = 0; window.__streamEnded = false;"
      "const ack = () => { if (id && unacked) f.invoke('term_ack', {id, bytes: unacked}); unacked = 0; };"
      "const channel = new f.Channel(m => { if (!(m instanceof ArrayBuffer)) { window.__streamEnded = true; return; }"
      " window.__streamed += m.byteLength; unacked += m.byteLength; if (unacked >= 131072) ack(); });"
      "f.invoke('term_open', {target: {type: 'host', id: 'flood'}, cols: 80, rows: 24, channel})"
      ".then(i => { id = i; ack(); done(i); }, e => done(e));");
  ASSERT_TRUE(stream_id.is_string()) << stream_id;
  // The trailing exit ends the shell after the flood, and with it the stream; the loop below waits
  // for that.
  session->invoke("term_write", {{"id", stream_id}, {"data", std::string(kFlood) + "; exit\n"}});
  while (session->execute("return window.__streamEnded;") != true && seconds_since(stream_start) < 600) {
    stream_peak_mib = std::max(stream_peak_mib, web_process_mib(display));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double stream_s = seconds_since(stream_start);
  // Counted in units of 10^6 bytes. 100,000,000 input bytes become 133,333,336 base64 characters,
  // plus a newline per 76 of them: about 135 MB before anything the terminal adds.
  double streamed_mb = session->execute("return window.__streamed;").get<double>() / 1e6;

  // A fresh baseline, because the stream stage may have left the web process larger than it was.
  double before_mib = web_process_mib(display), peak_mib = before_mib;
  auto sample = [&] { peak_mib = std::max(peak_mib, web_process_mib(display)); };
  // Every animation frame the page gets is a chance for the terminal to draw: count them and the longest gap.
  session->execute(
      "window.__frames = []; window.__stopFrames = false;"
      "(function count(t) { window.__frames.push(t); if (!window.__stopFrames) requestAnimationFrame(count); })"
      "(performance.now());");
  auto start = Clock::now();
  // The shell turns $((1+1)) into 2, so FLOOD2DONE appears when echo runs and not when the command
  // is typed.
  type(std::string(kFlood) + "; echo FLOOD$((1+1))DONE\n");
  ASSERT_TRUE(shows("FLOOD2DONE", 240, sample));
  double console_s = seconds_since(start);
  // Timestamps 0, 16 and 116 would give a count of 3 and a longest gap of 100 ms. Setting the stop
  // flag ends the frame loop before the next stage.
  json frames = session->execute(
      "window.__stopFrames = true; const f = window.__frames; let gap = 0;"
      "for (let i = 1; i < f.length; i++) gap = Math.max(gap, f[i] - f[i - 1]);"
      "return {count: f.length, gap: gap};");

  // Ctrl+C during an endless flood gives the prompt back.
  type("head -c 100000000000 /dev/zero | base64\n");
  // Gives the endless flood time to get going, so that Ctrl+C meets a busy stream.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto interrupt = Clock::now();
  chord({e2e::kControl, "c"});
  // INT4 needs a shell that reads commands again, so it proves the flood was interrupted as well
  // as drawn.
  type("echo INT$((2+2))\n");
  ASSERT_TRUE(shows("INT4", 60));
  double interrupt_s = seconds_since(interrupt);

  // Twenty consoles in one tab: each opens and draws its prompt.
  for (int i = 2; i <= 20; ++i) session->execute("document.querySelector('.console-add').click();");
  // One console is open already, so 19 clicks make 20. The expression stays null until all 20
  // report open.
  json drawn = wait_for(
      "(() => { const v = [...document.querySelectorAll('.terminal-view')];"
      " return v.length === 20 && v.every(t => t.dataset.terminal === 'open') ? v.length : null; })()");
  // Counts the consoles that show at least one line after their chip, index 0 to 19, is clicked.
  int drawing = 0;
  for (int i = 0; i < 20; ++i) {
    session->execute("document.querySelectorAll('.console-chip')[arguments[0]].click();", json::array({i}));
    json lines = wait_for("window.__terminalLines().length > 0");
    if (lines == true) ++drawing;
  }
  screenshot("bench-twenty-consoles");

  std::printf("terminal renderer:            %s\n",
              session->execute("return document.querySelector('.xterm-screen canvas') ? 'WebGL' : 'DOM';")
                  .get<std::string>()
                  .c_str());
  std::printf("flood over ssh -tt:           %.2f s\n", ssh_s);
  std::printf("stream alone, no drawing:     %.2f s for %.0f MB (%.2f x), memory %.0f MiB before, %.0f MiB peak\n",
              stream_s, streamed_mb, stream_s / ssh_s, stream_before_mib, stream_peak_mib);
  // The factor compares with ssh: 12 s in the console against 8 s over ssh prints 1.50 x.
  std::printf("flood in the console:         %.2f s (%.2f x)\n", console_s, console_s / ssh_s);
  std::printf("frames drawn during the flood: %d (%.1f per second), longest gap %.0f ms\n", frames["count"].get<int>(),
              frames["count"].get<double>() / console_s, frames["gap"].get<double>());
  std::printf("prompt back after Ctrl+C:     %.2f s (includes typing the next command)\n", interrupt_s);
  std::printf("web process memory:           %.0f MiB before, %.0f MiB peak during the flood\n", before_mib, peak_mib);
  std::printf("consoles open / drawing:      %s / %d\n", drawn.dump().c_str(), drawing);
}

}  // namespace
