// Starts a test peer (a script) whose first line on standard output says where it listens.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ob::test {

// The peer's pid and its first output line; the caller stops it by that pid.
inline std::pair<pid_t, std::string> spawn_reading_first_line(std::vector<std::string> words) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + words.at(1));
  }
  FILE* f = ::fdopen(out[0], "r");
  char line[512] = {};
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) throw std::runtime_error(words.at(1) + " did not start");
  return {pid, line};
}

}  // namespace ob::test
