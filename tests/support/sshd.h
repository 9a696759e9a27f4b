// A private OpenSSH sshd on a free loopback port, with the committed fixture keys; stopped by its own pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ob::test {

std::filesystem::path fixture(const std::string& name);  // tests/fixtures/ssh/<name>
std::string current_user();

// The SFTP server the private sshd runs. Not internal-sftp: that runs in a child of sshd, where the NSS wrapper keeps
// the numbers of account files sshd has closed; an owner lookup in a listing then rewinds whatever took the number,
// at times the folder being listed, which then shows every name twice.
inline constexpr std::string_view sftp_server = "/usr/lib/openssh/sftp-server";

struct SshdOptions {
  std::vector<std::string> host_keys{"host_ed25519"};  // fixture names, in the order sshd is given them
  std::vector<std::string> authorized{"user_ed25519.pub"};
  std::string extra_config;
  std::uint16_t port = 0;  // 0: a free one
  // Password and keyboard-interactive logins for these users, through PAM and NSS wrappers (no system accounts).
  std::vector<std::pair<std::string, std::string>> pam_users;
};

class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The processes sshd started for connections (all descendants of the listener).
  std::vector<pid_t> connection_pids() const;
  void signal_connections(int sig) const;
  std::string log() const;
  // sshd writes its log lines a moment after the client sees the result: waits (up to 10 s) for the text.
  bool log_shows(std::string_view text) const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ob::test
