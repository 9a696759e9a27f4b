// The app with its window, driven through WebDriver under Xvfb as a user drives it, against the stock tools (sftp,
// lftp, curl, ssh -L) on private loopback peers: OpenSSH's sshd with its SFTP server, vsftpd with and without TLS,
// and a relay that gives the SSH port a 20 ms round trip. Each figure alternates ours and every tool, checks every
// result byte for byte, and prints our median with the CPU the app and its window used, the best tool's median and
// the ratio (> 1: ours is better).
#include "harness.h"
#include "support/app_processes.h"
#include "support/delay_relay.h"
#include "support/saved_host.h"
#include "support/ui_suite.h"
#include "tunnel/peers.h"
#include "ui_files/files_suite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

using namespace ob;
using namespace ob::test;
using namespace bench;
using e2e::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double mb_per_s(std::uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

fs::path private_dir(const fs::path& parent) {
  std::string pattern = parent / "ob-bench.XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The FTP server's user writes there.
void give_to_ftp_user(const fs::path& p) {
  constexpr uid_t ftp_uid = 64999;  // the uid tests/support gives the FTP server's user
  if (::chown(p.c_str(), ftp_uid, ftp_uid) != 0) throw std::runtime_error("chown " + p.string());
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads everything a connection sends until its end of data, then answers the byte count.
class SinkServer {
 public:
  SinkServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> buf(1 << 20);
        std::size_t total = 0;
        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
        send_all(c, std::to_string(total));
        ::close(c);
      }
    });
  }
  ~SinkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends `bytes` through the port, half-closes, and waits for the sink's count: MB/s, 0 when the count is wrong.
double stream_rate(std::uint16_t port, std::uint64_t bytes) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  const std::string chunk(1 << 20, 'x');
  auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) send_all(fd, chunk);
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  double s = seconds_since(start);
  ::close(fd);
  return answer == std::to_string(bytes) ? mb_per_s(bytes, s) : 0;
}

// Median 64-byte round trip through the port to the echo server, in microseconds; 0 when an answer is wrong.
double round_trip_us(std::uint16_t port, int count) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  std::string ping(64, 'p');
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    ping[0] = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    send_all(fd, ping);
    if (read_n(fd, ping.size()) != ping) {
      ::close(fd);
      return 0;
    }
    times.push_back(seconds_since(start) * 1e6);
  }
  ::close(fd);
  return median(times);
}

struct PrintTableAtEnd : ::testing::Environment {
  void TearDown() override { print_table(); }
};
[[maybe_unused]] auto* const table_printer = ::testing::AddGlobalTestEnvironment(new PrintTableAtEnd);

// Page helpers, put in again before every script (a page loaded again has lost them). `sb.pane(side)` is a side of
// the file manager in the tab in sight; `sb.when(f, ms)` answers f's first truthy value, looked at after each change
// of the page (no polling while nothing changes), or null after ms.
constexpr const char* kPageHelpers = R"JS(
window.sb ??= {
  view: () => document.querySelector('.view-pane:not([hidden]) .host-view'),
  pane: (side) => sb.view()?.querySelector(`.file-manager [data-pane=${side}]`),
  row: (side, name) => [...(sb.pane(side)?.querySelectorAll('.file-row') ?? [])].find((r) => r.dataset.name === name),
  at: (side) => sb.pane(side)?.querySelector('.crumb.last')?.title ?? null,
  idle: (side) => !!sb.pane(side) && !sb.pane(side).querySelector('.pane-tools .spinner'),
  footer: (side) => sb.pane(side)?.querySelector('.pane-foot')?.textContent ?? '',
  when: (f, ms) => new Promise((resolve) => {
    const look = () => { try { return f(); } catch (e) { return null; } };
    const now = look();
    if (now) return resolve(now);
    const timer = setTimeout(() => { watch.disconnect(); resolve(null); }, ms);
    const watch = new MutationObserver(() => {
      const v = look();
      if (v) { watch.disconnect(); clearTimeout(timer); resolve(v); }
    });
    watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  }),
};
)JS";

// Where a copy starts or lands: a pane's side and folder, and that folder as the stock tools and the bench see it.
struct Place {
  std::string side;        // "left": this PC; "right": the host
  std::string dir;         // as the pane names it
  std::string tool_dir;    // as a stock tool names it
  fs::path disk;           // where the bench finds the bytes
  bool ftp_owned = false;  // the FTP server's user must be able to write there
};

std::uint64_t parallel_setting() {
  const char* parallel = std::getenv("BENCH_PARALLEL");
  return parallel && *parallel ? std::stoull(parallel) : 3;
}

// One app with its window for the whole run: the peers and the hosts it knows are made before it starts.
class SpeedBench : public e2e::UiSuite {
 protected:
  static void SetUpTestSuite() {
    sshd = new Sshd();
    relay = new DelayRelay(sshd->port(), 10ms);
    shared = private_dir(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    // The FTP servers' user passes through to their roots.
    fs::permissions(shared, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    for (auto tls : {FtpTls::none, FtpTls::explicit_}) {
      fs::create_directories(ftp_root(tls));
      ftp_servers[tls == FtpTls::none ? 0 : 1] = new Vsftpd(ftp_root(tls), tls);
    }
    std::printf("parallel setting: %llu\n", static_cast<unsigned long long>(parallel_setting()));
    start_app([](const fs::path& data) {
      // FTP passwords live in the keyring.
      keyring = e2e::start_keyring(*desktop);
      json s = settings("light", "en");
      s["parallel"] = parallel_setting();
      s["localDir"] = shared.string();
      write_json(data / "settings.json", s);
      write_json(data / "hosts.json", json::array({ssh_host("sftp", sshd->port()), ssh_host("slow", relay->port())}));
      json known = json::object();
      for (std::uint16_t port : {sshd->port(), relay->port()})
        known["ssh 127.0.0.1:" + std::to_string(port)] = json::array({files_e2e::host_key_line()});
      write_json(data / "known-hosts.json", known);
    });
    // Saved as the host editor saves them (the password to the keyring); the page reads its hosts when it loads.
    for (auto tls : {FtpTls::none, FtpTls::explicit_}) {
      json saved = session->invoke("host_save", {{"host", ftp_host(tls)}, {"secret", Vsftpd::password}});
      if (!saved.contains("ok")) throw std::runtime_error("host_save: " + saved.dump());
    }
    reload_until("document.querySelectorAll('.host-row').length === 4");
    at_rest();
  }

  static void TearDownTestSuite() {
    if (session) memory_note("Memory after the figures");
    stop_app();
    keyring.stop();
    for (auto*& server : ftp_servers) {
      delete server;
      server = nullptr;
    }
    delete relay;
    delete sshd;
    relay = nullptr;
    sshd = nullptr;
    std::error_code ec;
    fs::remove_all(shared, ec);
  }

  void SetUp() override {
    fs::copy_file(fixture("user_ed25519"), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(local);
    std::printf("\n");
  }

  static fs::path ftp_root(FtpTls tls) { return shared / (tls == FtpTls::none ? "ftp" : "ftps"); }
  static const Vsftpd& ftp_server(FtpTls tls) { return *ftp_servers[tls == FtpTls::none ? 0 : 1]; }

  static std::string host_name(const std::string& id) { return "bench-" + id; }
  static json ssh_host(const std::string& id, std::uint16_t port) {
    return ob::test::loopback_ssh_host(id, host_name(id), port);
  }
  static json ftp_host(FtpTls tls) {
    std::string id = tls == FtpTls::none ? "ftp" : "ftps";
    return ob::test::saved_host({{"id", id},
                                 {"name", host_name(id)},
                                 {"protocol", "ftp"},
                                 {"port", ftp_server(tls).port()},
                                 {"user", Vsftpd::user},
                                 {"tls", tls == FtpTls::none ? "none" : "explicit"}});
  }

  // A script in the page, with the page helpers; its last argument is the callback.
  static json page(const std::string& script, const json& args = json::array()) {
    return session->execute_async(kPageHelpers + script, args);
  }

  // The host's tab, opened from the sidebar, in sight.
  static void open_tab(const std::string& id) {
    json shown = page(R"JS(
      const [name, done] = arguments;
      const entry = [...document.querySelectorAll('.host-row .nav-entry')]
        .find((e) => e.querySelector('.nav-label')?.textContent === name);
      if (!entry) return done('no host ' + name);
      entry.click();
      sb.when(() => sb.view()?.querySelector('.screen-title')?.textContent === name && 'shown', 15000).then(done);)JS",
                      {host_name(id)});
    if (shown != "shown") throw std::runtime_error("the tab of " + id + ": " + shown.dump());
  }

  // The host's tab with its files in sight and both panes listed; a server certificate is trusted when asked.
  static void open_files(const std::string& id) {
    open_tab(id);
    session->execute(
        "[...document.querySelectorAll('.view-pane:not([hidden]) .host-view .chip-tabs .chip')]"
        "  .find((c) => c.textContent === 'Files')?.click();");
    // A first login may wait for the keyring's answer: up to a minute.
    json ready;
    for (int round = 0; round < 3 && ready != "ready"; ++round)
      ready = page(R"JS(
        const done = arguments[0];
        sb.when(() => {
          if (document.querySelector('dialog[open] .prompt-icon')) document.querySelector('dialog[open] .btn-primary')?.click();
          return sb.at('left') && sb.at('right') && sb.idle('left') && sb.idle('right') && 'ready';
        }, 20000).then((v) => done(v ?? sb.view().innerText));)JS");
    if (ready != "ready") throw std::runtime_error("the files of " + id + ": " + ready.dump());
  }

  // The pane shows the folder, listed: typed into its path bar, as a user does.
  static void navigate(const std::string& side, const std::string& dir) {
    json there = page(R"JS(
      const [side, dir, done] = arguments;
      const listed = () => sb.at(side) === dir && sb.idle(side) && 'listed';
      (async () => {
        if (listed()) return done('listed');
        sb.pane(side).querySelector('.path-bar').click();
        const field = await sb.when(() => sb.pane(side).querySelector('.path-field'), 5000);
        if (!field) return done('no path field');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, dir);
        field.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((r) => setTimeout(r, 0));
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
        done(await sb.when(listed, 20000) ?? 'at ' + sb.at(side) + ': ' + sb.pane(side).innerText);
      })();)JS",
                      {side, dir});
    if (there != "listed") throw std::runtime_error("navigate " + side + " to " + dir + ": " + there.dump());
  }

  // The transfers panel without the finished jobs (and so gone): the next job is the panel's only one.
  static void clear_finished() {
    page(R"JS(
      const done = arguments[0];
      document.querySelector('.transfers-head .btn-ghost')?.click();
      sb.when(() => !document.querySelector('.transfers-panel') && 'gone', 5000).then(done);)JS");
  }

  static pid_t app_pid() { return e2e::app_processes().app.pid; }

  // A copy as a user makes it: the source pane on the source folder, the other pane on the target folder, a click on
  // the row and on the pane's copy button. The job's seconds from that click until the page shows it ended (the
  // panel's count once no job runs); the CPU meanwhile goes to the figure. A job that ends other than done fails.
  double our_copy(const Place& from, const std::string& name, const Place& to, Figure& figure) {
    navigate(from.side, from.dir);
    navigate(to.side, to.dir);
    clear_finished();
    e2e::CpuSample before = e2e::cpu_sample();
    json started = page(R"JS(
      const [side, name, done] = arguments;
      (async () => {
        const row = await sb.when(() => sb.row(side, name), 10000);
        if (!row) return done('no row ' + name);
        row.dispatchEvent(new MouseEvent('click', { bubbles: true }));
        const copy = await sb.when(() => sb.pane(side).querySelector('.pane-copy:not([disabled])'), 5000);
        if (!copy) return done('no copy button');
        window.__copyStart = performance.now();
        copy.click();
        done('started');
      })();)JS",
                        {from.side, name});
    if (started != "started") throw std::runtime_error("copy " + name + ": " + started.dump());
    json end;
    for (int wait = 0; wait < 180 && end.is_null(); ++wait) {
      if (wait > 0 && session->execute("return !document.querySelector('.transfers-panel');") == true)
        throw std::runtime_error("our copy of " + name +
                                 " made no job: " + session->execute("return document.body.innerText;").dump());
      end = page(R"JS(
        const done = arguments[0];
        sb.when(() => document.querySelector('.transfers-summary')?.textContent === '1' && {
          seconds: (performance.now() - window.__copyStart) / 1000,
          failed: !!document.querySelector('.transfers-panel .pill-bad'),
          row: document.querySelector('.transfer-row')?.innerText ?? '' }, 20000).then(done);)JS");
    }
    e2e::Cores cores = e2e::cores_between(before, e2e::cpu_sample());
    if (end.is_null()) throw std::runtime_error("our copy of " + name + " did not end within an hour");
    EXPECT_FALSE(end["failed"].get<bool>()) << "our copy of " << name << " failed: " << end["row"];
    figure.cores(cores.app, cores.window);
    return end["seconds"].get<double>();
  }

  // The resident and proportional memory of the app and its window's processes, each and together.
  static void memory_note(const std::string& label) {
    e2e::AppProcesses p = e2e::app_processes();
    std::vector<e2e::ProcessStat> all{p.app};
    all.insert(all.end(), p.window.begin(), p.window.end());
    long rss = 0, pss = 0;
    std::string each;
    for (const e2e::ProcessStat& process : all) {
      e2e::Memory m = e2e::memory_of(process.pid);
      rss += m.rss_kib;
      pss += m.pss_kib;
      each += "  " + process.name + " " + std::to_string(m.rss_kib / 1024) + "/" + std::to_string(m.pss_kib / 1024);
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-40s all %ld MiB resident, %ld MiB proportional (MiB rss/pss:%s)",
                  label.c_str(), rss / 1024, pss / 1024, each.c_str());
    note(line);
  }

  // The window left alone with one SSH console open (with the focus it takes): the CPU of the app and its window,
  // and their memory.
  static void at_rest() {
    open_tab("sftp");
    json open = wait_for("document.querySelector('.view-pane:not([hidden]) [data-terminal=open]') && 'open'");
    if (open != "open") throw std::runtime_error("the console did not open");
    std::this_thread::sleep_for(10s);
    e2e::CpuSample before = e2e::cpu_sample();
    std::this_thread::sleep_for(std::chrono::seconds(sizes().rest_seconds));
    e2e::Cores cores = e2e::cores_between(before, e2e::cpu_sample());
    char line[256];
    std::snprintf(line, sizeof line, "%-40s app %.3f cores, window %.3f cores",
                  ("At rest, " + std::to_string(sizes().rest_seconds) + " s, one SSH console").c_str(), cores.app,
                  cores.window);
    note(line);
    memory_note("Memory at rest after start");
  }

  std::vector<std::string> ssh_options(const std::string& port_flag, std::uint16_t port) const {
    return {port_flag, std::to_string(port),
            "-i",      key.string(),
            "-o",      "IdentitiesOnly=yes",
            "-o",      "BatchMode=yes",
            "-o",      "StrictHostKeyChecking=no",
            "-o",      "UserKnownHostsFile=/dev/null",
            "-o",      "LogLevel=ERROR"};
  }
  std::string login() const { return current_user() + "@127.0.0.1"; }

  // A stock SSH tool's time leaves out its own connection and login (ours is made once, when the session opens):
  // the median of three runs that only log in, taken once per tool and port.
  ToolRun without_login(const std::string& tool, std::uint16_t port, ToolRun run,
                        const std::function<ToolRun()>& login_only) {
    std::string key = tool + ":" + std::to_string(port);
    if (!login_seconds_.contains(key)) {
      std::vector<double> times;
      times.reserve(3);
      for (int i = 0; i < 3; ++i) times.push_back(login_only().seconds);
      login_seconds_[key] = median(times);
      std::printf("%-40s %.3f s, left out of its figures\n", ("login of " + tool).c_str(), login_seconds_[key]);
    }
    run.seconds -= login_seconds_[key];
    return run;
  }

  ToolRun sftp_raw(std::uint16_t port, const std::string& commands, const std::optional<fs::path>& out) {
    fs::path batch = work / "batch";
    std::ofstream(batch) << commands << "\n";
    auto argv = std::vector<std::string>{"sftp", "-q", "-b", batch.string()};
    for (auto& o : ssh_options("-P", port)) argv.push_back(o);
    argv.push_back(login());
    return run_process(argv, out);
  }
  ToolRun sftp(std::uint16_t port, const std::string& commands, const std::optional<fs::path>& out = std::nullopt) {
    return without_login("sftp", port, sftp_raw(port, commands, out), [&] { return sftp_raw(port, "pwd", {}); });
  }

  // lftp with its SFTP through ssh (the same key), or its FTP; commands after the open.
  ToolRun lftp_sftp_raw(std::uint16_t port, const std::string& commands) {
    std::string ssh = "ssh -a -x";
    for (auto& o : ssh_options("-p", port)) ssh += " " + o;
    return run_process({"lftp", "-c",
                        "set cmd:fail-exit yes; set net:max-retries 1; set sftp:connect-program '" + ssh +
                            "'; open -u " + current_user() + ", -p " + std::to_string(port) + " sftp://127.0.0.1; " +
                            commands});
  }
  ToolRun lftp_sftp(std::uint16_t port, const std::string& commands) {
    return without_login("lftp (sftp)", port, lftp_sftp_raw(port, commands),
                         [&] { return lftp_sftp_raw(port, "cd /"); });
  }
  ToolRun lftp_ftp(const Vsftpd& server, bool tls, const std::string& commands) {
    std::string settings = tls ? "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:verify-certificate no; "
                               : "set ftp:ssl-allow no; ";
    return run_process({"lftp", "-c",
                        "set cmd:fail-exit yes; set net:max-retries 1; set ftp:passive-mode yes; " + settings +
                            "open -u " + std::string(Vsftpd::user) + "," + Vsftpd::password + " -p " +
                            std::to_string(server.port()) + " ftp://127.0.0.1; " + commands});
  }
  ToolRun curl(const Vsftpd& server, bool tls, const std::string& remote, const fs::path& file, bool upload) {
    std::string url = "ftp://" + std::string(Vsftpd::user) + ":" + Vsftpd::password +
                      "@127.0.0.1:" + std::to_string(server.port()) + remote;
    std::vector<std::string> argv{"curl", "-sS", "--fail"};
    if (tls) argv.insert(argv.end(), {"--ssl-reqd", "-k"});
    if (upload) argv.insert(argv.end(), {"-T", file.string(), url});
    else argv.insert(argv.end(), {"-o", file.string(), url});
    return run_process(argv);
  }

  // One run of a download: ours, then each tool, each into a fresh copy of `into`; every copy checked.
  // `tools` name a stock tool and how it copies `from` (by the tool's name for it) into the folder.
  using ToolCopy = std::function<ToolRun(const std::string& from, const std::string& into)>;
  void copy_round(Figure& figure, const Place& from, const std::string& name, const fs::path& original,
                  const Place& to, std::uint64_t bytes, const std::vector<std::pair<std::string, ToolCopy>>& tools,
                  Figure* memory = nullptr) {
    std::string tool_from = from.tool_dir + "/" + name;
    auto value = [&](double seconds) { return bytes ? mb_per_s(bytes, seconds) : seconds; };
    fs::path result = to.disk / original.filename();
    auto fresh = [&] {
      clear_folder(to.disk);
      if (to.ftp_owned) give_to_ftp_user(to.disk);
    };
    auto same = [&] { return fs::is_directory(original) ? same_tree(original, result) : same_file(original, result); };
    fresh();
    if (memory) {
      pid_t app = app_pid();
      reset_peak_memory(app);
      double base = resident_mib(app);
      figure.ours(value(our_copy(from, name, to, figure)));
      memory->ours(peak_resident_mib(app) - base);
    } else {
      figure.ours(value(our_copy(from, name, to, figure)));
    }
    EXPECT_TRUE(same()) << "our copy differs: " << result;
    // A stock tool that fails or copies wrongly is left out of the figure; it is not ours to check.
    for (const auto& [name, copy] : tools) {
      fresh();
      ToolRun r = copy(tool_from, to.tool_dir);
      if (!r.ok || !same()) {
        std::printf("%s failed or copied wrongly: left out of this run\n", name.c_str());
        continue;
      }
      figure.stock(name, value(r.seconds));
      if (memory) memory->stock(name, r.peak_mib);
    }
  }

  void sftp_figures(const std::string& label, std::uint16_t port, const std::string& host_id, std::uint64_t big,
                    std::size_t small, bool memory) {
    fs::path remote = work / "remote", up = work / "up";
    fs::create_directories(remote);
    fs::create_directories(up);
    fs::create_directories(disk / "local");
    write_random_file(remote / "big", big, 1);
    write_small_files(remote / "small", small, sizes().small_size);
    open_files(host_id);
    Place local_side{"left", local.string(), local.string(), local};
    Place disk_side{"left", (disk / "local").string(), (disk / "local").string(), disk / "local"};
    Place remote_side{"right", up.string(), up.string(), up};
    Place remote_source{"right", remote.string(), remote.string(), remote};
    Place local_source{"left", remote.string(), remote.string(), remote};

    Figure down(label + " download " + std::to_string(big >> 20) + " MiB", "MB/s");
    Figure upload(label + " upload " + std::to_string(big >> 20) + " MiB", "MB/s");
    Figure mem("Memory while copying " + std::to_string(big >> 20) + " MiB", "MiB", Figure::Better::lower);
    Figure small_down(label + " " + std::to_string(small) + " x 4 KiB download", "s", Figure::Better::lower);
    Figure small_up(label + " " + std::to_string(small) + " x 4 KiB upload", "s", Figure::Better::lower);
    auto get = [&](const std::string& f, const std::string& d) { return sftp(port, "get " + f + " " + d + "/"); };
    auto put = [&](const std::string& f, const std::string& d) { return sftp(port, "put " + f + " " + d + "/"); };
    auto lget = [&](const std::string& f, const std::string& d) { return lftp_sftp(port, "get -O " + d + " " + f); };
    auto lput = [&](const std::string& f, const std::string& d) { return lftp_sftp(port, "put -O " + d + " " + f); };
    auto rget = [&](const std::string& f, const std::string& d) { return sftp(port, "get -r " + f + " " + d + "/"); };
    auto rput = [&](const std::string& f, const std::string& d) { return sftp(port, "put -r " + f + " " + d + "/"); };
    auto mget = [&](const std::string& f, const std::string& d) {
      return lftp_sftp(port, "mirror -P8 " + f + " " + d + "/" + fs::path(f).filename().string());
    };
    auto mput = [&](const std::string& f, const std::string& d) {
      return lftp_sftp(port, "mirror -R -P8 " + f + " " + d + "/" + fs::path(f).filename().string());
    };
    for (std::size_t r = 0; r < sizes().runs; ++r) {
      copy_round(down, remote_source, "big", remote / "big", local_side, big, {{"sftp", get}, {"lftp", lget}},
                 memory ? &mem : nullptr);
      copy_round(upload, local_source, "big", remote / "big", remote_side, big, {{"sftp", put}, {"lftp", lput}});
      copy_round(small_down, remote_source, "small", remote / "small", disk_side, 0,
                 {{"sftp -r", rget}, {"lftp -P8", mget}});
      copy_round(small_up, local_source, "small", remote / "small", remote_side, 0,
                 {{"sftp -r", rput}, {"lftp -P8", mput}});
    }
    for (auto* f : {&down, &upload}) f->print();
    if (memory) mem.print();
    for (auto* f : {&small_down, &small_up}) f->print();
  }

  void ftp_figures(const std::string& label, FtpTls tls) {
    fs::path root = ftp_root(tls);
    const Vsftpd& server = ftp_server(tls);
    bool secure = tls != FtpTls::none;
    fs::path src = root / "src", up = root / "up";
    fs::create_directories(src);
    fs::create_directories(up);
    give_to_ftp_user(up);
    fs::create_directories(disk / "local");
    std::uint64_t big = sizes().big;
    write_random_file(src / "big", big, 2);
    write_small_files(src / "small", sizes().small_files, sizes().small_size);
    open_files(tls == FtpTls::none ? "ftp" : "ftps");
    Place local_side{"left", local.string(), local.string(), local};
    Place disk_side{"left", (disk / "local").string(), (disk / "local").string(), disk / "local"};
    Place remote_side{"right", "/up", "/up", up, true};
    Place remote_source{"right", "/src", "/src", src};
    Place local_source{"left", src.string(), src.string(), src};

    Figure down(label + " download " + std::to_string(big >> 20) + " MiB", "MB/s");
    Figure upload(label + " upload " + std::to_string(big >> 20) + " MiB", "MB/s");
    Figure small_down(label + " " + std::to_string(sizes().small_files) + " x 4 KiB download", "s",
                      Figure::Better::lower);
    Figure small_up(label + " " + std::to_string(sizes().small_files) + " x 4 KiB upload", "s", Figure::Better::lower);
    auto cget = [&](const std::string& f, const std::string& d) {
      return curl(server, secure, f, fs::path(d) / fs::path(f).filename(), false);
    };
    auto cput = [&](const std::string& f, const std::string& d) {
      return curl(server, secure, d + "/" + fs::path(f).filename().string(), f, true);
    };
    auto lget = [&](const std::string& f, const std::string& d) {
      return lftp_ftp(server, secure, "get -O " + d + " " + f);
    };
    auto lput = [&](const std::string& f, const std::string& d) {
      return lftp_ftp(server, secure, "put -O " + d + " " + f);
    };
    auto mget = [&](const std::string& f, const std::string& d) {
      return lftp_ftp(server, secure, "mirror -P8 " + f + " " + d + "/" + fs::path(f).filename().string());
    };
    auto mput = [&](const std::string& f, const std::string& d) {
      return lftp_ftp(server, secure, "mirror -R -P8 " + f + " " + d + "/" + fs::path(f).filename().string());
    };
    for (std::size_t r = 0; r < sizes().runs; ++r) {
      copy_round(down, remote_source, "big", src / "big", local_side, big, {{"curl", cget}, {"lftp", lget}});
      copy_round(upload, local_source, "big", src / "big", remote_side, big, {{"curl", cput}, {"lftp", lput}});
      copy_round(small_down, remote_source, "small", src / "small", disk_side, 0, {{"lftp -P8", mget}});
      copy_round(small_up, local_source, "small", src / "small", remote_side, 0, {{"lftp -P8", mput}});
    }
    for (auto* f : {&down, &upload, &small_down, &small_up}) f->print();
    for (const fs::path& dir : {src, up}) fs::remove_all(dir);
  }

  static inline Sshd* sshd = nullptr;
  static inline DelayRelay* relay = nullptr;
  static inline Vsftpd* ftp_servers[2] = {};
  static inline e2e::Process keyring;
  static inline fs::path shared;  // the FTP servers' roots
  std::map<std::string, double> login_seconds_;
  fs::path work = private_dir(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  // Small files land on a real disk: their flushes are part of the cost.
  fs::path disk = private_dir(std::getenv("BENCH_DISK") ? fs::path(std::getenv("BENCH_DISK")) : fs::path("/var/tmp"));
  fs::path key = work / "key", local = work / "local";
  struct Cleanup {
    std::vector<fs::path> dirs;
    ~Cleanup() {
      for (auto& d : dirs) fs::remove_all(d);
    }
  } cleanup{{work, disk}};
};

}  // namespace

TEST_F(SpeedBench, Sftp) { sftp_figures("SFTP", sshd->port(), "sftp", sizes().big, sizes().small_files, true); }

// The folder opened in the pane by a double click, until the pane shows all its entries.
TEST_F(SpeedBench, SftpListing) {
  fs::path dir = work / "many";
  fs::create_directories(dir);
  for (std::size_t i = 0; i < sizes().listing; ++i) std::ofstream(dir / ("entry-" + std::to_string(i)));
  open_files("sftp");
  Figure listing("SFTP listing of " + std::to_string(sizes().listing) + " entries", "s", Figure::Better::lower);
  for (std::size_t r = 0; r < sizes().runs; ++r) {
    navigate("right", work.string());
    e2e::CpuSample before = e2e::cpu_sample();
    json seconds = page(R"JS(
      const [count, done] = arguments;
      const row = sb.row('right', 'many');
      const start = performance.now();
      row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      sb.when(() => sb.footer('right').startsWith(count + ' ') && sb.pane('right').querySelector('.file-row') &&
        sb.idle('right') && (performance.now() - start) / 1000, 20000).then(done);)JS",
                        {sizes().listing});
    e2e::Cores cores = e2e::cores_between(before, e2e::cpu_sample());
    ASSERT_TRUE(seconds.is_number()) << "the pane did not show " << sizes().listing << " entries";
    listing.ours(seconds.get<double>());
    listing.cores(cores.app, cores.window);
    ToolRun stock = sftp(sshd->port(), "ls -1 " + dir.string(), work / "ls.out");
    listing.stock("sftp ls", stock.seconds);
    std::ifstream in(work / "ls.out");
    std::size_t names = 0;
    for (std::string line; std::getline(in, line);) names += line.find("entry-") != std::string::npos;
    EXPECT_EQ(names, sizes().listing);
  }
  listing.print();
}

TEST_F(SpeedBench, Ftp) { ftp_figures("FTP", FtpTls::none); }

TEST_F(SpeedBench, Ftps) { ftp_figures("FTPS", FtpTls::explicit_); }

// Tunnels started from the page, which gets their events.
TEST_F(SpeedBench, Tunnel) {
  SinkServer sink;
  PeerServer echo;
  auto tunnel = [](const std::string& id, std::uint16_t port) {
    return json{{"id", id},          {"name", "Tunnel " + id}, {"target", {{"type", "host"}, {"id", "sftp"}}},
                {"kind", "local"},   {"localPort", 0},         {"remoteHost", "127.0.0.1"},
                {"remotePort", port}};
  };
  json saved = session->invoke("tunnels_save",
                               {{"tunnels", json::array({tunnel("sink", sink.port()), tunnel("echo", echo.port())})}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  auto start_ours = [&](const std::string& id) -> std::uint16_t {
    json out = session->invoke("tunnel_start", {{"id", id}});
    if (!out.contains("ok")) throw std::runtime_error("tunnel_start: " + out.dump());
    return out["ok"].get<std::uint16_t>();
  };
  auto start_ssh = [&](std::uint16_t destination) {
    std::uint16_t port = PeerServer().port();  // free a moment ago
    auto argv = std::vector<std::string>{"ssh", "-N", "-L",
                                         std::to_string(port) + ":127.0.0.1:" + std::to_string(destination)};
    for (auto& o : ssh_options("-p", sshd->port())) argv.push_back(o);
    argv.push_back(login());
    pid_t pid = start_process(argv);
    for (int i = 0; i < 400; ++i) {
      int fd = connect_loopback(port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    return std::pair{pid, port};
  };
  std::uint16_t our_sink = start_ours("sink"), our_echo = start_ours("echo");
  auto [sink_pid, ssh_sink] = start_ssh(sink.port());
  auto [echo_pid, ssh_echo] = start_ssh(echo.port());
  Figure stream("Tunnel stream " + std::to_string(sizes().big >> 20) + " MiB", "MB/s");
  Figure rtt("Tunnel 64-byte round trip", "us", Figure::Better::lower);
  // Ours with the CPU the app and its window used meanwhile.
  auto timed = [](Figure& figure, const std::function<double()>& run) {
    e2e::CpuSample before = e2e::cpu_sample();
    figure.ours(run());
    e2e::Cores cores = e2e::cores_between(before, e2e::cpu_sample());
    figure.cores(cores.app, cores.window);
  };
  for (std::size_t r = 0; r < sizes().runs; ++r) {
    timed(stream, [&] { return stream_rate(our_sink, sizes().big); });
    stream.stock("ssh -L", stream_rate(ssh_sink, sizes().big));
    timed(rtt, [&] { return round_trip_us(our_echo, sizes().pings); });
    rtt.stock("ssh -L", round_trip_us(ssh_echo, sizes().pings));
  }
  stop_process(sink_pid);
  stop_process(echo_pid);
  for (const char* id : {"sink", "echo"}) session->invoke("tunnel_stop", {{"id", id}});
  stream.print();
  rtt.print();
}

TEST_F(SpeedBench, SlowLink) {
  sftp_figures("SFTP at 20 ms RTT", relay->port(), "slow", sizes().slow_big, sizes().slow_small_files, false);
}
