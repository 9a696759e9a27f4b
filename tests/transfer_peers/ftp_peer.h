// The misbehaving FTP server of tests/support as a child process on a free loopback port, stopped by its pid.
#pragma once

#include "fs/ftp/ftp_fs.h"
#include "fs/support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace transfer_peers {

class FtpPeer {
 public:
  FtpPeer(const std::string& root, std::vector<std::string> flags) {
    std::string port_file = dir_ / "port";
    std::vector<std::string> argv{"python3", MISBEHAVING_FTP, root, port_file};
    argv.insert(argv.end(), flags.begin(), flags.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp("python3", args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port_ = static_cast<std::uint16_t>(std::stoi(fs_test::read_file(port_file)));
  }
  ~FtpPeer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FtpPeer(const FtpPeer&) = delete;
  FtpPeer& operator=(const FtpPeer&) = delete;

  // A saved host for the server: anonymous, plain FTP.
  ob::Host host(const std::string& id) const {
    ob::Host h;
    h.id = id;
    h.name = "FTP " + id;
    h.protocol = ob::Protocol::ftp;
    h.host = "127.0.0.1";
    h.port = port_;
    h.tls = ob::FtpTls::none;
    return h;
  }
  std::shared_ptr<ob::FtpFs> open() const {
    auto fs = std::make_shared<ob::FtpFs>(host("ftp"));
    fs_test::run(fs->open());
    return fs;
  }

 private:
  fs_test::TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace transfer_peers
