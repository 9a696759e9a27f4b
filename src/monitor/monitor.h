// The resource monitor: one fixed script run over SSH, its output parsed into one sample.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

class CommandTable;

struct DiskUsage {
  std::string mount;
  std::string device;
  std::uint64_t total = 0;  // bytes
  std::uint64_t used = 0;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string user;
  double cpu = 0.0;  // percent
  double mem = 0.0;
  std::uint64_t rss = 0;  // bytes
  std::string name;
};

// Counters are totals since boot: the page derives rates from two samples.
struct MonitorSample {
  std::string os = "Linux";
  std::string kernel;
  std::string hostname;
  std::uint32_t cores = 0;
  std::uint64_t cpu_total = 0;  // clock ticks
  std::uint64_t cpu_idle = 0;   // idle plus I/O wait
  std::uint64_t mem_total = 0;  // bytes
  std::uint64_t mem_available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
  double load[3] = {0.0, 0.0, 0.0};
  std::uint64_t uptime = 0;  // seconds
  std::uint64_t net_rx = 0;  // bytes
  std::uint64_t net_tx = 0;
  std::vector<DiskUsage> disks;
  std::vector<ProcessInfo> processes;
};

inline constexpr std::size_t process_limit = 12;

// The script's sections, each opened by a line "@@<name>"; LC_ALL=C fixes the tools' number format.
extern const std::string_view monitor_script;

// None when there is no usable CPU line: the server is no Linux with /proc.
std::optional<MonitorSample> parse_monitor_output(std::string_view text);
OrderedJson to_json(const MonitorSample& sample);

// "monitor_sample".
void register_monitor_commands(CommandTable& table);

}  // namespace ob
