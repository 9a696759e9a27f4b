// Our back end, driven through the commands the page calls, against the stock tools (sftp, lftp, curl, ssh -L) on
// private loopback peers: OpenSSH's sshd with its SFTP server, vsftpd with and without TLS, and a relay that gives
// the SSH port a 20 ms round trip. Each figure alternates ours and every tool, checks every result byte for byte,
// and prints our median, the best tool's median and the ratio (> 1: ours is better).
#include "commands/shell_commands.h"
#include "fs/sessions.h"
#include "fs/sftp/remote_open.h"
#include "harness.h"
#include "relay.h"
#include "store/store.h"
#include "ssh_conn/conn_test_util.h"
#include "support/vsftpd.h"
#include "transfer/transfer.h"
#include "tunnel/peers.h"
#include "tunnel/tunnel.h"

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

// Where a copy goes: a session and a folder, and the same folder as the stock tools name it.
struct Place {
  std::string session;
  fs::path dir;            // as our session names it
  std::string tool_dir;    // as a stock tool names it
  fs::path disk;           // where the bench finds the bytes
  bool ftp_owned = false;  // the FTP server's user must be able to write there
};

class SpeedBench : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    // Our copy slots are sized at the first copy of the process: the setting must be there before.
    if (const char* parallel = std::getenv("BENCH_PARALLEL")) {
      Settings settings = load_settings();
      settings.parallel = std::stoull(parallel);
      store_save(settings);
      std::printf("parallel setting: %s\n", parallel);
    }
    trust(sshd);
    register_transfer_commands(table);
    register_tunnel_commands(table);
    register_fs_commands(table);
    register_shell_commands(table, {});
    install_remote_opener();
    set_running_tunnels(running_tunnels);
    set_active_transfer_count(active_transfer_count);
    fs::copy_file(fixture("user_ed25519"), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(local);
    // The FTP server's user passes through to its root.
    fs::permissions(work, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    std::printf("\n");
  }
  void TearDown() override {
    for (const auto& [id, port] : running_tunnels()) stop_tunnel(id);
    for (int i = 0; i < 600 && !running_tunnels().empty(); ++i) std::this_thread::sleep_for(50ms);
    set_running_tunnels({});
    ConnTest::TearDown();
  }

  Host ssh_host(const std::string& id, std::uint16_t port) {
    Host h = host(id, sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""});
    h.port = port;
    return h;
  }
  Host ftp_host(const std::string& id, const Vsftpd& server, FtpTls tls) {
    Host h;
    h.id = id;
    h.name = "FTP " + id;
    h.protocol = Protocol::ftp;
    h.host = "127.0.0.1";
    h.port = server.port();
    h.user = Vsftpd::user;
    h.tls = tls;
    keyring->set("host:" + id, Vsftpd::password);
    return h;
  }

  // "fs_open" as the files page opens a saved host: the session's id.
  std::string open_session(const std::string& host_id) {
    auto out = test::call(table, "fs_open", OrderedJson{{"target", {{"type", "host"}, {"id", host_id}}}}.dump());
    if (!out.resolved) throw std::runtime_error("fs_open: " + out.text);
    return OrderedJson::parse(out.text)["id"].get<std::string>();
  }

  // A transfer job as the window starts it; the job's seconds. A job that ends other than done fails the bench.
  double our_copy(const std::string& from_fs, const fs::path& path, const std::string& to_fs, const fs::path& to_dir) {
    OrderedJson request{{"fromFs", from_fs},
                        {"path", path.string()},
                        {"toFs", to_fs},
                        {"toDir", to_dir.string()},
                        {"conflict", "overwrite"}};
    auto start = Clock::now();
    auto out = test::call(table, "transfer_start", OrderedJson{{"request", request}}.dump());
    if (!out.resolved) throw std::runtime_error("transfer_start: " + out.text);
    std::string id = OrderedJson::parse(out.text).get<std::string>();
    for (;;) {
      for (auto& info : list_transfers())
        if (info.id == id && info.status != TransferStatus::waiting && info.status != TransferStatus::running) {
          double s = seconds_since(start);
          EXPECT_EQ(info.status, TransferStatus::done) << to_json(info).dump();
          return s;
        }
      std::this_thread::sleep_for(1ms);
    }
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
  void copy_round(Figure& figure, const std::string& from_session, const fs::path& from, const std::string& tool_from,
                  const fs::path& original, const Place& to, std::uint64_t bytes,
                  const std::vector<std::pair<std::string, ToolCopy>>& tools, Figure* memory = nullptr) {
    auto value = [&](double seconds) { return bytes ? mb_per_s(bytes, seconds) : seconds; };
    fs::path result = to.disk / original.filename();
    auto fresh = [&] {
      clear_folder(to.disk);
      if (to.ftp_owned) give_to_ftp_user(to.disk);
    };
    auto same = [&] { return fs::is_directory(original) ? same_tree(original, result) : same_file(original, result); };
    fresh();
    if (memory) {
      reset_peak_memory();
      double base = resident_mib();
      figure.ours(value(our_copy(from_session, from, to.session, to.dir)));
      memory->ours(peak_resident_mib() - base);
    } else {
      figure.ours(value(our_copy(from_session, from, to.session, to.dir)));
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
    save({ssh_host(host_id, port)});
    std::string session = open_session(host_id);
    fs::path remote = work / "remote", up = work / "up";
    fs::create_directories(remote);
    write_random_file(remote / "big", big, 1);
    write_small_files(remote / "small", small, sizes().small_size);
    Place local_side{"local", local, local.string(), local};
    Place disk_side{"local", disk / "local", (disk / "local").string(), disk / "local"};
    Place remote_side{session, up, up.string(), up};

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
      copy_round(down, session, remote / "big", (remote / "big").string(), remote / "big", local_side, big,
                 {{"sftp", get}, {"lftp", lget}}, memory ? &mem : nullptr);
      copy_round(upload, "local", remote / "big", (remote / "big").string(), remote / "big", remote_side, big,
                 {{"sftp", put}, {"lftp", lput}});
      copy_round(small_down, session, remote / "small", (remote / "small").string(), remote / "small", disk_side, 0,
                 {{"sftp -r", rget}, {"lftp -P8", mget}});
      copy_round(small_up, "local", remote / "small", (remote / "small").string(), remote / "small", remote_side, 0,
                 {{"sftp -r", rput}, {"lftp -P8", mput}});
    }
    close_session(session);
    for (auto* f : {&down, &upload}) f->print();
    if (memory) mem.print();
    for (auto* f : {&small_down, &small_up}) f->print();
  }

  void ftp_figures(const std::string& label, FtpTls tls) {
    fs::path root = work / "ftp";
    fs::create_directories(root);
    Vsftpd server(root, tls);
    save({ftp_host("ftp", server, tls)});
    if (tls != FtpTls::none) answer_with({Answer{true, {}, true}});  // the server's own certificate
    std::string session = open_session("ftp");
    bool secure = tls != FtpTls::none;
    fs::path src = root / "src", up = root / "up";
    fs::create_directories(src);
    std::uint64_t big = sizes().big;
    write_random_file(src / "big", big, 2);
    write_small_files(src / "small", sizes().small_files, sizes().small_size);
    Place local_side{"local", local, local.string(), local};
    Place disk_side{"local", disk / "local", (disk / "local").string(), disk / "local"};
    Place remote_side{session, "/up", "/up", up, true};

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
      copy_round(down, session, "/src/big", "/src/big", src / "big", local_side, big,
                 {{"curl", cget}, {"lftp", lget}});
      copy_round(upload, "local", src / "big", (src / "big").string(), src / "big", remote_side, big,
                 {{"curl", cput}, {"lftp", lput}});
      copy_round(small_down, session, "/src/small", "/src/small", src / "small", disk_side, 0, {{"lftp -P8", mget}});
      copy_round(small_up, "local", src / "small", (src / "small").string(), src / "small", remote_side, 0,
                 {{"lftp -P8", mput}});
    }
    close_session(session);
    for (auto* f : {&down, &upload, &small_down, &small_up}) f->print();
  }

  Sshd sshd;
  CommandTable table;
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

TEST_F(SpeedBench, Sftp) { sftp_figures("SFTP", sshd.port(), "h", sizes().big, sizes().small_files, true); }

TEST_F(SpeedBench, SftpListing) {
  save({ssh_host("h", sshd.port())});
  std::string session = open_session("h");
  fs::path dir = work / "many";
  fs::create_directories(dir);
  for (std::size_t i = 0; i < sizes().listing; ++i) std::ofstream(dir / ("entry-" + std::to_string(i)));
  Figure listing("SFTP listing of " + std::to_string(sizes().listing) + " entries", "s", Figure::Better::lower);
  for (std::size_t r = 0; r < sizes().runs; ++r) {
    auto start = Clock::now();
    auto out = test::call(table, "fs_list", OrderedJson{{"id", session}, {"path", dir.string()}}.dump());
    listing.ours(seconds_since(start));
    ASSERT_TRUE(out.resolved) << out.text;
    EXPECT_EQ(OrderedJson::parse(out.text).size(), sizes().listing);
    ToolRun stock = sftp(sshd.port(), "ls -1 " + dir.string(), work / "ls.out");
    listing.stock("sftp ls", stock.seconds);
    std::ifstream in(work / "ls.out");
    std::size_t names = 0;
    for (std::string line; std::getline(in, line);) names += line.find("entry-") != std::string::npos;
    EXPECT_EQ(names, sizes().listing);
  }
  close_session(session);
  listing.print();
}

TEST_F(SpeedBench, Ftp) { ftp_figures("FTP", FtpTls::none); }

TEST_F(SpeedBench, Ftps) { ftp_figures("FTPS", FtpTls::explicit_); }

TEST_F(SpeedBench, Tunnel) {
  save({ssh_host("h", sshd.port())});
  SinkServer sink;
  PeerServer echo;
  store_save(std::vector<TunnelDef>{
      TunnelDef{"sink", "Tunnel sink", host_target("h"), TunnelKind::local, 0, "127.0.0.1", sink.port()},
      TunnelDef{"echo", "Tunnel echo", host_target("h"), TunnelKind::local, 0, "127.0.0.1", echo.port()}});
  auto start_ours = [&](const std::string& id) -> std::uint16_t {
    auto out = test::call(table, "tunnel_start", OrderedJson{{"id", id}}.dump());
    if (!out.resolved) throw std::runtime_error("tunnel_start: " + out.text);
    return OrderedJson::parse(out.text).get<std::uint16_t>();
  };
  auto start_ssh = [&](std::uint16_t destination) {
    std::uint16_t port = PeerServer().port();  // free a moment ago
    auto argv = std::vector<std::string>{"ssh", "-N", "-L",
                                         std::to_string(port) + ":127.0.0.1:" + std::to_string(destination)};
    for (auto& o : ssh_options("-p", sshd.port())) argv.push_back(o);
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
  for (std::size_t r = 0; r < sizes().runs; ++r) {
    stream.ours(stream_rate(our_sink, sizes().big));
    stream.stock("ssh -L", stream_rate(ssh_sink, sizes().big));
    rtt.ours(round_trip_us(our_echo, sizes().pings));
    rtt.stock("ssh -L", round_trip_us(ssh_echo, sizes().pings));
  }
  stop_process(sink_pid);
  stop_process(echo_pid);
  stream.print();
  rtt.print();
}

TEST_F(SpeedBench, SlowLink) {
  DelayRelay relay(sshd.port(), 10ms);
  trust(relay.port());
  sftp_figures("SFTP at 20 ms RTT", relay.port(), "slow", sizes().slow_big, sizes().slow_small_files, false);
}
