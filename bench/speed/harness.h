// What every figure of the speed benchmark shares: its sizes, timed child processes, test data, byte checks, and
// the figures with their medians.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start);

// The benchmark's sizes: BENCH_QUICK=1 shrinks everything to a smoke run; BENCH_MIB and BENCH_RUNS override.
struct Sizes {
  bool quick = false;
  std::size_t runs = 3;
  std::uint64_t big = 1ull << 30;         // one large file
  std::uint64_t slow_big = 256ull << 20;  // one large file over the slow link
  std::size_t small_files = 2000, slow_small_files = 100, small_size = 4096;
  std::size_t listing = 10000;
  int pings = 2000;
  int rest_seconds = 60;  // the window left alone, with one console open, for the figures at rest
};
const Sizes& sizes();

// A child process's outcome: whether it exited 0, its wall time and its peak resident memory (with its children).
struct ToolRun {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};
// Runs argv to its end; stdout goes to `out` when given, else to /dev/null; stderr to the bench's own.
ToolRun run_process(const std::vector<std::string>& argv,
                    const std::optional<std::filesystem::path>& out = std::nullopt);
// Starts argv in the background (stdout to /dev/null); the caller stops it with stop_process.
pid_t start_process(const std::vector<std::string>& argv);
void stop_process(pid_t pid);

void write_random_file(const std::filesystem::path& p, std::uint64_t bytes, std::uint64_t seed);
// `count` files of `size` random bytes each, in a new folder.
void write_small_files(const std::filesystem::path& dir, std::size_t count, std::size_t size);
// Byte for byte: two files, or two folder trees (names and contents).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_tree(const std::filesystem::path& a, const std::filesystem::path& b);
// Empties the folder; the folder itself stays, as a pane that shows it sees it.
void clear_folder(const std::filesystem::path& dir);

// A process's resident memory now, and its peak since the last reset_peak_memory().
double resident_mib(pid_t pid);
double peak_resident_mib(pid_t pid);
void reset_peak_memory(pid_t pid);

double median(std::vector<double> v);

// One printed line: our median against the best stock tool's median. Times and memory are better when lower.
class Figure {
 public:
  enum class Better { higher, lower };
  Figure(std::string name, std::string unit, Better better = Better::higher)
      : name_(std::move(name)), unit_(std::move(unit)), better_(better) {}
  void ours(double v) { ours_.push_back(v); }
  // The CPU our side used meanwhile, in cores: the app process, and the window's processes.
  void cores(double app, double window) {
    app_cores_.push_back(app);
    window_cores_.push_back(window);
  }
  void stock(const std::string& tool, double v);
  // Prints the line and keeps it for the closing table.
  void print() const;

 private:
  struct Tool {
    std::string name;
    std::vector<double> values;
  };
  std::string name_, unit_;
  Better better_;
  std::vector<double> ours_, app_cores_, window_cores_;
  std::vector<Tool> tools_;
};

// Prints a line that is no figure (what the app costs at rest) and keeps it for the closing table.
void note(const std::string& line);

// The lines printed so far, printed once more as one table at the end of the run.
void print_table();

}  // namespace bench
