// The app a WebDriver session started, found below this process (test → driver → app → its web processes), with the
// CPU time and memory /proc tells of each.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;        // as the kernel keeps it: at most 15 characters
  double cpu_seconds = 0;  // user and system time
};

// From a stat file of /proc: a process's ("/proc/<pid>/stat") or one of its threads' ("/proc/<pid>/task/<tid>/stat").
inline ProcessStat process_stat(const std::filesystem::path& stat_file) {
  ProcessStat out;
  std::string text;
  try {
    std::ifstream file(stat_file);
    text.assign(std::istreambuf_iterator<char>(file), {});
  } catch (const std::exception&) {
    return out;  // it ended while being read
  }
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return out;
  out.pid = std::atoi(text.c_str());
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state, ppid, ..., utime and stime are the 12th and 13th.
  if (fields.size() < 13) return out;
  out.parent = std::atoi(fields[1].c_str());
  out.cpu_seconds = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return out;
}

inline ProcessStat process_stat(pid_t pid) { return process_stat("/proc/" + std::to_string(pid) + "/stat"); }

// Every process below this one.
inline std::vector<ProcessStat> our_descendants() {
  std::vector<ProcessStat> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid > 0) all.push_back(process_stat(pid));
  }
  auto below_us = [&](pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 16; ++depth) {
      if (pid == getpid()) return true;
      auto it = std::find_if(all.begin(), all.end(), [&](const ProcessStat& p) { return p.pid == pid; });
      if (it == all.end()) return false;
      pid = it->parent;
    }
    return false;
  };
  std::vector<ProcessStat> out;
  for (const ProcessStat& p : all)
    if (p.pid != getpid() && p.pid > 0 && below_us(p.parent)) out.push_back(p);
  return out;
}

// The app and the web processes it started: the app is the parent of the web process.
struct AppProcesses {
  ProcessStat app;
  std::vector<ProcessStat> window;  // WebKitWebProcess and WebKitNetworkProcess
};

// The app with this pid and its web processes (found even once the app is no longer below this process).
inline AppProcesses processes_of(pid_t app) {
  AppProcesses out;
  out.app = process_stat(app);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    ProcessStat p = process_stat(pid);
    if (p.parent == app && (p.name == "WebKitWebProces" || p.name == "WebKitNetworkPr")) out.window.push_back(p);
  }
  return out;
}

inline AppProcesses app_processes() {
  AppProcesses out;
  std::vector<ProcessStat> below = our_descendants();
  for (const ProcessStat& p : below)
    if (p.name == "WebKitWebProces" || p.name == "WebKitNetworkPr") out.window.push_back(p);
  for (const ProcessStat& p : below)
    if (!out.window.empty() && p.pid == out.window.front().parent) out.app = p;
  return out;
}

// The CPU time each of the app's processes has used so far.
struct CpuSample {
  std::vector<ProcessStat> app, window;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

inline CpuSample cpu_sample() {
  AppProcesses p = app_processes();
  CpuSample out;
  if (p.app.pid > 0) out.app.push_back(p.app);
  out.window = p.window;
  return out;
}

// CPU seconds per second between two samples: the app's and its window's processes'. A process that started
// in between (a web process the window made again) counts with all its time.
struct Cores {
  double app = 0, window = 0;
};

inline Cores cores_between(const CpuSample& before, const CpuSample& after) {
  auto used = [](const std::vector<ProcessStat>& was, const std::vector<ProcessStat>& is) {
    double seconds = 0;
    for (const ProcessStat& p : is) {
      auto it = std::find_if(was.begin(), was.end(), [&](const ProcessStat& q) { return q.pid == p.pid; });
      seconds += p.cpu_seconds - (it == was.end() ? 0 : it->cpu_seconds);
    }
    return seconds;
  };
  double wall = std::chrono::duration<double>(after.at - before.at).count();
  if (wall <= 0) return {};
  return {used(before.app, after.app) / wall, used(before.window, after.window) / wall};
}

// Proportional and resident memory in KiB (smaps_rollup).
struct Memory {
  long pss_kib = 0;
  long rss_kib = 0;
};

inline Memory memory_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory out;
  std::string key;
  long value;
  std::string unit;
  while (file >> key) {
    if (key == "Pss:" && file >> value >> unit) out.pss_kib = value;
    else if (key == "Rss:" && file >> value >> unit) out.rss_kib = value;
    else file.ignore(1 << 12, '\n');
  }
  return out;
}

}  // namespace e2e
