// The proftpd and pure-ftpd test peers: configuration, login, start, readiness by connecting, stop by pid.
#include "support/packaged_ftpd.h"

#include "support/ftpd_process.h"
#include "support/test_ports.h"
#include "support/vsftpd.h"
#include "support/wrapped_logins.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ob::test {

namespace fs = std::filesystem;

namespace {

// Starts one of two FTP servers in a child process and returns from the constructor once its port
// accepts connections. Before the fork come the folder, the login files, the root's owner, the
// port, any certificate and the arguments, since later steps use the earlier ones. proftpd reads a
// generated configuration and user file; pure-ftpd takes its settings as arguments and checks
// logins through PAM. The failure checks after the folder exists call stop() before they throw,
// because no destructor runs for a half-built object.
const fs::path peers = "/opt/ob-test-peers";
// One number in three places: proftpd's user file, the wrapped login and the owner of the served
// folder. They must agree, or the logged-in user could not write there.
constexpr uid_t ftp_uid = 64999;
// Vsftpd::password under SHA-512 crypt, for proftpd's own user file.
constexpr const char* password_hash =
    "$6$obftpsalt$P30nC4ebMOMnuxmHnydQiV154T4xpIOc8LPJNQ4CrbrZTYUkYRpiy3U9yjPiZs2G22qhhKXyGcGk9prS16E.m0";

// Only names the certificate and key files, which must exist by the time the server starts. Both
// streams are closed on return, so the files are complete before the fork.
void write_proftpd_config(const fs::path& dir, const fs::path& root, int base, FtpTls tls) {
  std::ofstream users(dir / "ftpd.passwd");
  // The fields follow passwd order: name, hash, uid, gid, an empty description, home, shell. The
  // home is also what "DefaultRoot ~" below confines the user to.
  users << Vsftpd::user << ":" << password_hash << ":" << ftp_uid << ":" << ftp_uid << "::" << root.string()
        << ":/bin/sh\n";
  users.close();
  ::chmod((dir / "ftpd.passwd").c_str(), 0600);
  std::ofstream conf(dir / "proftpd.conf");
  // No passive port range (for either server): neither can bind one of its ports while a closed download's
  // connection waits out its close there, so a few hundred files in a row would exhaust any small range. The
  // kernel's choice is free.
  conf << "ServerType standalone\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nPort " << base
       << "\nUser nobody\nGroup nogroup\nUmask 022\n"
       << "DefaultRoot ~\nRequireValidShell off\nAuthOrder mod_auth_file.c\nAuthUserFile "
       << (dir / "ftpd.passwd").string() << "\nPidFile " << (dir / "proftpd.pid").string() << "\nScoreboardFile "
       << (dir / "proftpd.scoreboard").string()
       << "\nDelayTable none\nWtmpLog off\nTransferLog none\nUseReverseDNS off\nMaxInstances 64\n"
       << "SystemLog " << (dir / "proftpd.log").string()
       << "\nAllowOverwrite on\n<Limit SITE_CHMOD>\n  AllowAll\n</Limit>\n";
  // "TLSRequired on" makes proftpd refuse unencrypted control and data connections.
  if (tls != FtpTls::none) {
    conf << "ModulePath " << (peers / "usr/lib/proftpd").string() << "\nLoadModule mod_tls.c\n<IfModule mod_tls.c>\n"
         << "TLSEngine on\nTLSRequired on\nTLSRSACertificateFile " << (dir / "cert.pem").string()
         << "\nTLSRSACertificateKeyFile " << (dir / "key.pem").string() << "\nTLSLog " << (dir / "tls.log").string()
         << "\n</IfModule>\n";
  }
}

}  // namespace

PackagedFtpd::PackagedFtpd(Ftpd kind, const fs::path& root, FtpTls tls) {
  char tmpl[] = "/tmp/ob-ftpd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  write_wrapped_logins(dir_, "pure-ftpd", {{Vsftpd::user, Vsftpd::password, ftp_uid, root}});
  // Changes the folder itself, not what it already holds.
  if (::chown(root.c_str(), ftp_uid, ftp_uid) != 0) {
    stop();
    throw std::runtime_error("cannot give " + root.string() + " to the FTP user");
  }
  // Picked before the arguments are built, as the number goes into proftpd's configuration or
  // pure-ftpd's "-S".
  int base = reserve_ports(1);
  port_ = static_cast<std::uint16_t>(base);
  std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  if (tls != FtpTls::none) {
    // proftpd is given the certificate and key as two files, pure-ftpd as one, hence both.pem. The
    // "&&" joins them only after openssl succeeded, and a failure of either step reaches the check
    // below.
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                       " -days 2 -subj /CN=localhost >/dev/null 2>&1 && cat " + cert + " " + key + " > " +
                       (dir_ / "both.pem").string();
    if (std::system(make.c_str()) != 0) {
      stop();
      throw std::runtime_error("openssl could not make the server's certificate");
    }
  }
  std::vector<std::string> args;
  if (kind == Ftpd::proftpd) {
    write_proftpd_config(dir_, root, base, tls);
    args = {(peers / "usr/sbin/proftpd").string(), "--nodaemon", "--config", (dir_ / "proftpd.conf").string()};
  } else {
    // "-U" holds the umasks for files and folders: 133 leaves files at 644, 022 leaves folders at
    // 755. "-u 1000" turns away lower uids, which ftp_uid passes.
    args = {(peers / "usr/sbin/pure-ftpd").string(),
            "-S",
            "127.0.0.1," + std::to_string(base),
            "-P",
            "127.0.0.1",
            "-l",
            "pam",
            "-E",
            "-A",
            "-u",
            "1000",
            "-c",
            "64",
            "-C",
            "64",
            "-U",
            "133:022",
            "-Y",
            tls == FtpTls::none ? "0" : "2"};
    if (tls != FtpTls::none) args.insert(args.end(), {"-2", (dir_ / "both.pem").string()});
  }
  // The environment and argv are made before the fork, so the child has little left to do before
  // execve.
  WrappedLoginEnvironment env(dir_);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log_path = dir_ / "ftpd.out";
  bool use_pam = kind == Ftpd::pure_ftpd;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The server reads nothing from the terminal, and its output goes to a file that the parent
    // can quote if it never listens.
    int null = ::open("/dev/null", O_RDONLY);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Only pure-ftpd logs in through PAM; proftpd's AuthOrder names its own user file alone.
    if (use_pam) env.use_own_pam_services();
    ::execve(argv[0], argv.data(), env.envp());
    ::_exit(127);
  }
  if (wait_until_listening(pid_, port_)) return;
  // Read before stop(), which is handed the folder these logs are in.
  std::string log = read_all(log_path) + read_all(dir_ / "proftpd.log");
  stop();
  throw std::runtime_error(args[0] + " did not listen (scripts/setup unpacks it): " + log);
}

PackagedFtpd::~PackagedFtpd() { stop(); }

// Can run with pid_ still -1, when the constructor fails before the fork.
void PackagedFtpd::stop() { stop_server(pid_, dir_); }

}  // namespace ob::test
