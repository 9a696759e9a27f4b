// Runs tests/support/scripted_sshd.py, an SSH server that misbehaves as told; stopped by its own pid.
#pragma once

#include "support/spawn_script.h"
#include "support/sshd.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ob::test {

// Starts the script with a fixture host key and the caller's options, and learns the port from the
// first line it prints, so the constructor blocks until then. The destructor sends SIGTERM and
// waits for the process to end, leaving no zombie.
class ScriptedSshd {
 public:
  explicit ScriptedSshd(std::vector<std::string> options) {
    std::vector<std::string> words{"/usr/bin/python3", std::string(OB_SUPPORT_DIR) + "/scripted_sshd.py", "--host-key",
                                   fixture("host_ed25519").string()};
    words.insert(words.end(), options.begin(), options.end());
    auto [pid, line] = spawn_reading_first_line(std::move(words));
    pid_ = pid;
    // stoi stops at the line's newline: "40123\n" gives 40123. A line that does not begin with a
    // number throws.
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~ScriptedSshd() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ScriptedSshd(const ScriptedSshd&) = delete;
  ScriptedSshd& operator=(const ScriptedSshd&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ob::test
