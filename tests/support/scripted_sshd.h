// Runs tests/support/scripted_sshd.py, an SSH server that misbehaves as told; stopped by its own pid.
#pragma once

#include "support/sshd.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ob::test {

class ScriptedSshd {
 public:
  explicit ScriptedSshd(std::vector<std::string> options) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words{"/usr/bin/python3", std::string(OB_SUPPORT_DIR) + "/scripted_sshd.py", "--host-key",
                                   fixture("host_ed25519").string()};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the scripted sshd");
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) throw std::runtime_error("the scripted sshd did not start");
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
