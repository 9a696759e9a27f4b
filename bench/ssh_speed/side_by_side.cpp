// Our back end against the stock OpenSSH tools on one private loopback sshd, alternating in one run:
// SFTP download and upload of one large file, and a local tunnel's stream throughput and 64-byte round trip.
// Prints one line per figure: our median, the stock tool's median, and the ratio (> 1: ours is faster).
#include "commands/shell_commands.h"
#include "fs/sessions.h"
#include "fs/sftp/sftp_fs.h"
#include "ssh_conn/conn_test_util.h"
#include "tunnel/peers.h"
#include "store/store.h"
#include "transfer/transfer.h"
#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An unset or empty variable gives the fallback. Other text goes to std::stoull, which throws when
// the text does not start with a number, so a mistyped setting ends the test instead of silently
// using the default.
std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its vector by value, so sorting leaves the caller's samples in run order. An even count
// averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 2.5, while {3, 1, 2}
// gives 2. The vector must hold at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void write_random_file(const fs::path& p, std::size_t bytes) {
  // The fixed seed makes the content identical from run to run, and random words leave compression
  // nothing to gain on the way.
  std::mt19937_64 gen(7);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < bytes;) {
    for (auto& w : block) w = gen();
    // A block is 2^17 words of 8 bytes, that is 1 MiB. The last write is cut to what remains, so
    // the file is exactly `bytes` long even when that is not a multiple of the block.
    std::size_t n = std::min(bytes - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// cmp exits 0 only for identical content. A missing file gives another status, so a copy that
// never arrived counts as different too.
bool same_file(const fs::path& a, const fs::path& b) {
  return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// Runs argv to its end; false unless it exits 0.
bool run_process(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not exec leaves with 127 and one killed by a signal has no exit code; both
  // come out as false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
// start_ssh_forward relies on the -1 to poll for a listener.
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
  // Without TCP_NODELAY, small writes could be held back until earlier data is acknowledged, which
  // would distort the 64-byte round trips.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads everything a connection sends until its end of data, then answers one byte: the stream's end to end time.
class SinkServer {
 public:
  SinkServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname reads
    // it back before the thread starts.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) throw std::runtime_error("listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Connections are served one after another on this thread, so a client that stays open
      // without ending its data blocks the next one. The loop ends when accept fails, which the
      // destructor brings about.
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::vector<char> buf(1 << 20);
        std::size_t total = 0;
        for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
        std::string answer = std::to_string(total);
        send_all(c, answer);
        ::close(c);
      }
    });
  }
  // The shutdown wakes the blocked accept with an error, so the join can finish. The descriptor is
  // closed only after that, since the thread still uses it until then.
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
double stream_rate(std::uint16_t port, std::size_t bytes) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  // Data goes out in whole 1 MiB chunks, so `bytes` must be a multiple of 1 MiB or the sink counts
  // more than was asked for and the result is 0. The test passes mib << 20, which fits.
  const std::string chunk(1 << 20, 'x');
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) send_all(fd, chunk);
  ::shutdown(fd, SHUT_WR);
  // The half-close before this lets the sink see the end of data while its answer can still come
  // back. The clock stops at that answer, so bytes merely sitting in a send buffer do not count as
  // delivered. 268435456 bytes in 0.5 s give about 536.9 MB/s.
  std::string answer = read_to_end(fd);
  double s = seconds_since(start);
  ::close(fd);
  return answer == std::to_string(bytes) ? bytes / s / 1e6 : 0;
}

// Median 64-byte round trip through the port to the echo server, in microseconds; 0 when an answer is wrong.
double round_trip_us(std::uint16_t port, int count) {
  int fd = connect_loopback(port);
  if (fd < 0) return 0;
  std::string ping(64, 'p');
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    // The first byte cycles from a to z, so a late or repeated answer to the previous ping does
    // not match this one.
    ping[0] = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    send_all(fd, ping);
    // The next ping is sent only after the full answer is in, so one sample is pure latency and
    // pings never overlap. The connection is reused, which keeps its setup out of the samples.
    if (read_n(fd, ping.size()) != ping) {
      ::close(fd);
      return 0;
    }
    times.push_back(seconds_since(start) * 1e6);
  }
  ::close(fd);
  return median(times);
}

// One printed line. `ours` and `stock` collect one sample per run; `higher_is_better` is false for
// times, where the smaller value wins.
struct Figure {
  std::string name, unit, tool;
  bool higher_is_better = true;
  std::vector<double> ours{}, stock{};
};

void print(const Figure& f) {
  double o = median(f.ours), s = median(f.stock);
  // The division is turned round for times so that above 1 still means ours is faster: 50 us
  // against 100 us gives 100 / 50 = 2.00, and 300 MB/s against 200 gives 1.50.
  double ratio = f.higher_is_better ? o / s : s / o;
  std::printf("%-34s ours %9.1f  %-8s %9.1f  %s  ratio %.2f\n", f.name.c_str(), o, f.tool.c_str(), s, f.unit.c_str(),
              ratio);
}

// Fixture that holds the private sshd, the command table and a scratch directory. It offers
// matching pairs of helpers: our_copy against stock_sftp, and start_our_tunnel against
// start_ssh_forward.
class SideBySide : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    // Saves the host entry "h", which the SFTP session and both tunnel definitions refer to. It
    // logs in with the same key pair that the stock tools get through ssh_options.
    save({host("h", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
    register_transfer_commands(table);
    register_tunnel_commands(table);
    register_shell_commands(table, {});
    set_running_tunnels(running_tunnels);
    set_active_transfer_count(active_transfer_count);
    // ssh refuses a key file others may read.
    fs::copy_file(fixture("user_ed25519"), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    for (const auto& [id, port] : running_tunnels()) stop_tunnel(id);
    // Waits up to 30 s (600 times 50 ms) for the stopped tunnels to leave the list. The hook is
    // cleared and the base fixture torn down only after that.
    for (int i = 0; i < 600 && !running_tunnels().empty(); ++i) std::this_thread::sleep_for(50ms);
    set_running_tunnels({});
    ConnTest::TearDown();
  }

  // The port flag is a parameter because sftp and scp take -P while ssh takes -p. BatchMode turns
  // a would-be prompt into a failure, so a run cannot hang waiting for input, and the null
  // known-hosts file keeps the user's own list untouched.
  std::vector<std::string> ssh_options(const std::string& port_flag) const {
    return {port_flag, std::to_string(sshd.port()), "-i", key.string(), "-o", "IdentitiesOnly=yes",
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR"};
  }
  std::string login() const { return current_user() + "@127.0.0.1"; }

  // A transfer job through the commands the page uses; the job's seconds, or a failed check.
  double our_copy(const std::string& from_fs, const fs::path& path, const std::string& to_fs, const fs::path& to_dir) {
    OrderedJson request{{"fromFs", from_fs}, {"path", path.string()}, {"toFs", to_fs}, {"toDir", to_dir.string()},
                        {"conflict", "overwrite"}};
    auto start = Clock::now();
    auto out = test::call(table, "transfer_start", OrderedJson{{"request", request}}.dump());
    EXPECT_TRUE(out.resolved) << out.text;
    std::string id = OrderedJson::parse(out.text).get<std::string>();
    for (;;) {
      for (auto& info : list_transfers())
        if (info.id == id && info.status != TransferStatus::waiting && info.status != TransferStatus::running) {
          double s = seconds_since(start);
          EXPECT_EQ(info.status, TransferStatus::done);
          return s;
        }
      std::this_thread::sleep_for(1ms);
    }
  }

  double stock_sftp(const std::string& command) {
    fs::path batch = work / "batch";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // batch file before sftp reads it.
    std::ofstream(batch) << command << "\n";
    auto argv = std::vector<std::string>{"sftp", "-q", "-b", batch.string()};
    for (auto& o : ssh_options("-P")) argv.push_back(o);
    argv.push_back(login());
    // The measured time spans the whole process, including its start, connection and login,
    // whereas our_copy works with a session opened before its clock starts. A larger file makes
    // that share smaller.
    auto start = Clock::now();
    EXPECT_TRUE(run_process(argv)) << command;
    return seconds_since(start);
  }

  // `ssh -L` to the destination port; stopped by its pid.
  pid_t start_ssh_forward(std::uint16_t local_port, std::uint16_t destination) {
    auto argv = std::vector<std::string>{"ssh", "-N", "-L",
                                         std::to_string(local_port) + ":127.0.0.1:" + std::to_string(destination)};
    for (auto& o : ssh_options("-p")) argv.push_back(o);
    argv.push_back(login());
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // Polls for up to 10 s until ssh listens on the local port. The successful probe is closed at
    // once; through the forward, the sink sees it as a connection that ends without data. The pid
    // is returned even if the port never opens, and the caller must kill and reap it.
    for (int i = 0; i < 200; ++i) {
      int fd = connect_loopback(local_port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return pid;
  }

  // The command answers with the local port the tunnel listens on. A failed start returns 0, and
  // the later measurements on that port then yield 0 as well.
  std::uint16_t start_our_tunnel(const std::string& id) {
    auto out = test::call(table, "tunnel_start", OrderedJson{{"id", id}}.dump());
    EXPECT_TRUE(out.resolved) << out.text;
    return out.resolved ? OrderedJson::parse(out.text).get<std::uint16_t>() : 0;
  }

  Sshd sshd;
  CommandTable table;
  // Prefers the memory-backed /dev/shm, so disk speed weighs less in the figures. mkdtemp replaces
  // the X's in place, which is why the pattern is a mutable string. `key` and `cleanup` are built
  // from this path and must stay declared after it.
  fs::path work = [] {
    std::string pattern = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "ob-bench.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  fs::path key = work / "key";
  // Removes the scratch directory when the fixture is destroyed, also after a failed assertion.
  // Being the last member it goes first, while sshd, declared at the top, is still alive.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};
};

}  // namespace

// Runs the file copies first and the tunnels second, then prints all figures at the end. A failed
// ASSERT leaves the test at once, so no table appears for copies that were corrupt.
TEST_F(SideBySide, SftpAndTunnel) {
  const std::size_t mib = env_number("BENCH_MIB", 256), runs = env_number("BENCH_RUNS", 3);
  // The shift keeps the size a whole number of MiB, as stream_rate needs: the default 256 becomes
  // 268435456 bytes.
  const std::size_t bytes = mib << 20;
  std::printf("SFTP file %zu MiB, tunnel stream %zu MiB, %zu runs each, alternating; MB/s = 10^6 B/s\n", mib, mib, runs);

  fs::path remote = work / "remote", local = work / "local";
  fs::create_directories(remote);
  fs::create_directories(local);
  write_random_file(work / "big", bytes);
  fs::copy_file(work / "big", remote / "big");

  std::string sftp_id = add_session(run_task(sftp_open_session(host_target("h"))));
  Figure down{"SFTP download", "MB/s", "sftp"}, up{"SFTP upload", "MB/s", "sftp"};
  Figure down_scp{"SFTP download", "MB/s", "scp"};
  // Ours and the stock tools take turns within a round, so a slow spell of the machine tends to
  // hit both sides rather than one.
  for (std::size_t r = 0; r < runs; ++r) {
    // The target is deleted before each copy. Otherwise the previous tool's correct file could
    // satisfy same_file although the new copy wrote nothing.
    fs::remove(local / "big");
    down.ours.push_back(bytes / our_copy(sftp_id, remote / "big", "local", local) / 1e6);
    ASSERT_TRUE(same_file(work / "big", local / "big")) << "our download differs";
    fs::remove(local / "big");
    down.stock.push_back(bytes / stock_sftp("get " + (remote / "big").string() + " " + (local / "big").string()) / 1e6);
    ASSERT_TRUE(same_file(work / "big", local / "big")) << "sftp's download differs";
    fs::remove(local / "big");
    auto argv = std::vector<std::string>{"scp", "-q"};
    for (auto& o : ssh_options("-P")) argv.push_back(o);
    argv.push_back(login() + ":" + (remote / "big").string());
    argv.push_back((local / "big").string());
    auto start = Clock::now();
    EXPECT_TRUE(run_process(argv));
    down_scp.stock.push_back(bytes / seconds_since(start) / 1e6);
    // scp is compared with the same download sample of ours as sftp, so our side is not run a
    // second time.
    down_scp.ours.push_back(down.ours.back());
    ASSERT_TRUE(same_file(work / "big", local / "big")) << "scp's download differs";

    fs::path up_dir = work / "up";
    fs::create_directories(up_dir);
    fs::remove(up_dir / "big");
    up.ours.push_back(bytes / our_copy("local", work / "big", sftp_id, up_dir) / 1e6);
    ASSERT_TRUE(same_file(work / "big", up_dir / "big")) << "our upload differs";
    fs::remove(up_dir / "big");
    up.stock.push_back(bytes / stock_sftp("put " + (work / "big").string() + " " + (up_dir / "big").string()) / 1e6);
    ASSERT_TRUE(same_file(work / "big", up_dir / "big")) << "sftp's upload differs";
  }
  close_session(sftp_id);
  // The large copies are no longer needed; with the scratch directory in /dev/shm, removing them
  // gives their memory back before the tunnels are measured.
  fs::remove_all(remote);
  fs::remove_all(local);
  fs::remove_all(work / "up");
  fs::remove(work / "big");

  SinkServer sink;
  PeerServer echo;
  // Both tunnels lead through host "h" to a port on the loopback interface, one to the counting
  // sink and one to the echo server. They must be saved before start_our_tunnel can refer to them
  // by id.
  store_save(std::vector<TunnelDef>{
      TunnelDef{"sink", "Tunnel sink", host_target("h"), TunnelKind::local, 0, "127.0.0.1", sink.port()},
      TunnelDef{"echo", "Tunnel echo", host_target("h"), TunnelKind::local, 0, "127.0.0.1", echo.port()}});
  std::uint16_t our_sink = start_our_tunnel("sink"), our_echo = start_our_tunnel("echo");
  std::uint16_t ssh_sink = PeerServer().port(), ssh_echo = PeerServer().port();  // free a moment ago
  pid_t forward_sink = start_ssh_forward(ssh_sink, sink.port());
  pid_t forward_echo = start_ssh_forward(ssh_echo, echo.port());
  Figure stream{"Local tunnel stream", "MB/s", "ssh -L"}, rtt{"Local tunnel 64-byte round trip", "us", "ssh -L", false};
  for (std::size_t r = 0; r < runs; ++r) {
    // A stream needs the sink to itself, because the sink serves one connection at a time; the
    // measurements therefore run strictly in sequence.
    stream.ours.push_back(stream_rate(our_sink, bytes));
    stream.stock.push_back(stream_rate(ssh_sink, bytes));
    rtt.ours.push_back(round_trip_us(our_echo, 2000));
    rtt.stock.push_back(round_trip_us(ssh_echo, 2000));
  }
  ::kill(forward_sink, SIGTERM);
  ::kill(forward_echo, SIGTERM);
  ::waitpid(forward_sink, nullptr, 0);
  ::waitpid(forward_echo, nullptr, 0);
  // Zero is what stream_rate and round_trip_us return for a refused connection or a wrong answer,
  // so this one check covers both cases.
  for (double v : stream.ours) EXPECT_GT(v, 0) << "our tunnel lost bytes";
  for (double v : rtt.ours) EXPECT_GT(v, 0) << "our tunnel garbled an answer";

  std::printf("\n");
  for (const auto* f : {&down, &down_scp, &up, &stream, &rtt}) print(*f);
}
