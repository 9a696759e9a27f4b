// The misbehaving FTP server of tests/support as a child process on a free loopback port, stopped by its pid.
#pragma once

#include "fs/ftp/ftp_fs.h"
#include "fs/support.h"
#include "support/spawn_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace transfer_peers {

class FtpPeer {
 public:
  // tls: none, or explicit TLS with a certificate of its own (the session asks to trust it once).
  FtpPeer(const std::string& root, std::vector<std::string> flags, ob::FtpTls tls = ob::FtpTls::none) : tls_(tls) {
    std::vector<std::string> words{"/usr/bin/python3", MISBEHAVING_FTP, root};
    if (tls != ob::FtpTls::none) words.insert(words.end(), {"--tls", certificate_dir_.path()});
    words.insert(words.end(), flags.begin(), flags.end());
    auto [pid, line] = ob::test::spawn_reading_first_line(std::move(words));
    pid_ = pid;
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~FtpPeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FtpPeer(const FtpPeer&) = delete;
  FtpPeer& operator=(const FtpPeer&) = delete;

  // A saved host for the server: anonymous.
  ob::Host host(const std::string& id) const {
    ob::Host h;
    h.id = id;
    h.name = "FTP " + id;
    h.protocol = ob::Protocol::ftp;
    h.host = "127.0.0.1";
    h.port = port_;
    h.tls = tls_;
    return h;
  }
  std::shared_ptr<ob::FtpFs> open() const {
    auto fs = std::make_shared<ob::FtpFs>(host("ftp"));
    fs_test::run(fs->open());
    return fs;
  }

 private:
  ob::FtpTls tls_;
  fs_test::TempDir certificate_dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The name of a test case run once in plain FTP and once with TLS.
inline std::string tls_case_name(const testing::TestParamInfo<ob::FtpTls>& p) {
  return p.param == ob::FtpTls::none ? "Plain" : "Tls";
}

}  // namespace transfer_peers
