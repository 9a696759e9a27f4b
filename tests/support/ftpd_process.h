// What the test FTP servers share: their logs read back, the wait for their listener, and their stop.
#pragma once

#include "support/test_ports.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ob::test {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True once the server listens on `port`; false when it ended first (its pid is then cleared).
inline bool wait_until_listening(pid_t& pid, std::uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    if (can_connect(port)) return true;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Ends the server by its own pid and removes its folder.
inline void stop_server(pid_t& pid, const std::filesystem::path& dir) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace ob::test
