// The vsftpd test peer: config, wrapped login, start, readiness by connecting, stop by pid.
#include "support/vsftpd.h"

#include "support/ftpd_process.h"
#include "support/test_ports.h"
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
#include <thread>

namespace ob::test {

namespace fs = std::filesystem;

namespace {

// Not a system account's: files the server writes belong to no one on the machine.
constexpr uid_t ftp_uid = 64999;

}  // namespace

Vsftpd::Vsftpd(const fs::path& root, FtpTls tls) {
  char tmpl[] = "/tmp/ob-vsftpd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  write_wrapped_logins(dir_, "vsftpd", {{user, password, ftp_uid, root}});
  if (::chown(root.c_str(), ftp_uid, ftp_uid) != 0) {
    stop();
    throw std::runtime_error("cannot give " + root.string() + " to the FTP user");
  }

  // Enough passive ports for eight parallel clients (lftp mirror -P8 in the benchmark) and their stragglers.
  constexpr int passive_ports = 32;
  int base = reserve_ports(passive_ports + 1);
  port_ = static_cast<std::uint16_t>(base);
  std::ofstream conf(dir_ / "vsftpd.conf");
  conf << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << base
       << "\nbackground=NO\nseccomp_sandbox=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
          "write_enable=YES\nchroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_umask=022\nchmod_enable=YES\n"
          "local_root="
       << root.string() << "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" << base + 1
       << "\npasv_max_port=" << base + passive_ports
       << "\nsecure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=vsftpd\nxferlog_enable=NO\nuse_localtime=NO\n";
  if (tls != FtpTls::none) {
    std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                       " -days 2 -subj /CN=localhost >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      stop();
      throw std::runtime_error("openssl could not make the server's certificate");
    }
    conf << "ssl_enable=YES\nrsa_cert_file=" << cert << "\nrsa_private_key_file=" << key
         << "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\nssl_ciphers=HIGH\n"
         << (tls == FtpTls::implicit ? "implicit_ssl=YES\n" : "");
  }
  conf.close();
  fs::create_directories("/var/run/vsftpd/empty");
  WrappedLoginEnvironment env(dir_);
  std::string log_path = dir_ / "vsftpd.log", conf_path = dir_ / "vsftpd.conf";
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test process that dies (a crash, a time-out kill) takes its server along instead of leaving it running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Only the listener writes here: each session's own output is its client connection, never the test runner's.
    int null = ::open("/dev/null", O_RDONLY);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    env.use_own_pam_services();
    const char* argv[] = {"/usr/sbin/vsftpd", conf_path.c_str(), nullptr};
    ::execve(argv[0], const_cast<char**>(argv), env.envp());
    ::_exit(127);
  }
  if (wait_until_listening(pid_, port_)) return;
  std::string log = read_all(dir_ / "vsftpd.log");
  stop();
  throw std::runtime_error("vsftpd did not listen (scripts/setup installs it): " + log);
}

Vsftpd::~Vsftpd() { stop(); }

void Vsftpd::stop() { stop_server(pid_, dir_); }

}  // namespace ob::test
