// How long one monitor sample takes to parse when a server floods the df section (the sample runs every 3 s).
// Usage: monitor_parse_bench [disk lines, default 120000]
#include "monitor/monitor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 120000;
  std::string text =
      "@@stat\ncpu  10 20 30 40 50 60 70 80\n4\n@@disk\nFilesystem 1024-blocks Used Available Capacity Mounted on\n";
  for (std::size_t i = 0; i < lines; ++i)
    text += "/dev/mapper/volume-" + std::to_string(i) + " 1048576 524288 524288 50% /srv/volume-" + std::to_string(i) +
            "\n";
  auto start = std::chrono::steady_clock::now();
  auto sample = ob::parse_monitor_output(text);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu disk lines, %.1f MiB: %zu disks in %.1f ms\n", lines, static_cast<double>(text.size()) / (1 << 20),
              sample ? sample->disks.size() : 0, ms);
  return sample ? 0 : 1;
}
