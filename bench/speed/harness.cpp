// Child processes, test data, byte checks and the printed figures of the speed benchmark.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

namespace bench {

namespace fs = std::filesystem;

// Supplies the benchmark with its settings, child processes and test files, and turns measured
// values into printed lines. Sizes are read from the environment once, on first use. Commands go
// through one fork-and-exec helper, whether they are waited for and measured or left running, and
// the file comparisons are such commands too. A Figure gathers values per tool over the runs,
// reduces them to medians and hands its line to note(), which prints it and stores it for
// print_table() to repeat at the end.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

namespace {

// An unset or empty variable gives the fallback, but "0" is a value of its own. Text that is not a
// number makes stoull throw.
std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoull(v)) : fallback;
}

Sizes read_sizes() {
  Sizes s;
  const char* quick = std::getenv("BENCH_QUICK");
  if (quick && std::string(quick) == "1") {
    // The values follow the order of the fields in Sizes, so a field added or moved there must be
    // matched here.
    s = Sizes{true, 1, 8ull << 20, 8ull << 20, 50, 10, 4096, 500, 200, 5};
  }
  s.runs = env_number("BENCH_RUNS", s.runs);
  // Applied after the quick sizes, so it overrides them too. 100 sets both large files to 100 MiB;
  // 512 leaves the slow link's file at its smaller default of 256 MiB.
  if (std::size_t mib = env_number("BENCH_MIB", 0)) {
    s.big = std::uint64_t{mib} << 20;
    s.slow_big = std::min<std::uint64_t>(s.slow_big, s.big);
  }
  return s;
}

// argv as execvp wants it, made before the fork: a forked child of a threaded process must not allocate.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  // The pointers refer to the strings in argv, which must outlive them. execvp needs the closing
  // null.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Returns the child's pid, or -1 if the fork fails. When the program can't be started the child
// exits with 127, which run_process reports as not ok.
pid_t spawn(const std::vector<std::string>& argv, const char* out) {
  auto args = c_args(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Finds the line that starts with the field name, colon included, and converts its kB to MiB.
// Gives 0 when the process or the field is missing.
double status_mib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024;
  return 0;
}

// Guards the list of printed lines, which note() fills and print_table() reads.
std::mutex lines_m;
std::vector<std::string> lines;

}  // namespace

const Sizes& sizes() {
  static const Sizes s = read_sizes();
  return s;
}

// wait4 returns this child's own resource usage, so earlier children don't affect the peak. Linux
// gives ru_maxrss in KiB. It is the largest single process among the child and its waited-for
// descendants, not their sum.
ToolRun run_process(const std::vector<std::string>& argv, const std::optional<fs::path>& out) {
  std::string target = out ? out->string() : "/dev/null";
  auto start = Clock::now();
  pid_t pid = spawn(argv, target.c_str());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ToolRun r;
  r.seconds = seconds_since(start);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  if (!r.ok) std::fprintf(stderr, "failed: %s ...\n", argv[0].c_str());
  return r;
}

pid_t start_process(const std::vector<std::string>& argv) { return spawn(argv, "/dev/null"); }

// Waits without a time limit after SIGTERM, which also reaps the child so that no zombie remains.
void stop_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The same seed gives the same bytes. Data is made in blocks of 131072 eight-byte words, 1 MiB,
// and the last write is cut to the remainder.
void write_random_file(const fs::path& p, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = gen();
    std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void write_small_files(const fs::path& dir, std::size_t count, std::size_t size) {
  fs::create_directories(dir);
  // The seed i + 1 gives the files different contents, so a mix-up between two of them shows in
  // the comparison.
  for (std::size_t i = 0; i < count; ++i) write_random_file(dir / ("f" + std::to_string(i)), size, i + 1);
}

bool same_file(const fs::path& a, const fs::path& b) { return run_process({"cmp", "-s", a.string(), b.string()}).ok; }

bool same_tree(const fs::path& a, const fs::path& b) {
  return run_process({"diff", "-r", "-q", a.string(), b.string()}).ok;
}

void clear_folder(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

double resident_mib(pid_t pid) { return status_mib(pid, "VmRSS:"); }
double peak_resident_mib(pid_t pid) { return status_mib(pid, "VmHWM:"); }

// Writing 5 to clear_refs sets the kernel's peak, VmHWM, back to the current resident size.
void reset_peak_memory(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Sorts its own copy. 3, 1, 2 gives 2; 1, 2, 3, 4 gives 2.5; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A tool is added at its first value, so a tool left out of some runs simply has fewer values in
// its median.
void Figure::stock(const std::string& tool, double v) {
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == tool; });
  if (it == tools_.end()) it = tools_.insert(tools_.end(), Tool{tool, {}});
  it->values.push_back(v);
}

void Figure::print() const {
  bool higher = better_ == Better::higher;
  const Tool* best = nullptr;
  for (const auto& t : tools_) {
    double m = median(t.values);
    if (!best || (higher ? m > median(best->values) : m < median(best->values))) best = &t;
  }
  double o = median(ours_), s = best ? median(best->values) : 0;
  // Arranged so that above 1 favours ours either way: 200 against 160 MB/s gives 1.25, and 2 s
  // against 3 s gives 1.5. It is 0 when either side has no positive median.
  double ratio = o > 0 && s > 0 ? (higher ? o / s : s / o) : 0;
  std::ostringstream others;
  for (const auto& t : tools_)
    if (&t != best) others << "  " << t.name << " " << median(t.values);
  char cores[64] = "";
  if (!app_cores_.empty())
    std::snprintf(cores, sizeof cores, " [app %4.2f window %4.2f cores]", median(app_cores_), median(window_cores_));
  char line[640];
  std::snprintf(line, sizeof line, "%-40s ours %9.2f%s  best %-12s %9.2f %-5s ratio %5.2f%s", name_.c_str(), o, cores,
                best ? best->name.c_str() : "-", s, unit_.c_str(), ratio, others.str().c_str());
  note(line);
}

// Flushed at once, so progress shows during a long run even when stdout is a pipe.
void note(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::lock_guard lock(lines_m);
  lines.push_back(line);
}

void print_table() {
  std::lock_guard lock(lines_m);
  if (lines.empty()) return;
  std::printf(
      "\nMedians of %zu run(s), alternating; MB/s = 10^6 B/s; ratio > 1: ours is faster (or smaller); [cores]: CPU "
      "seconds per second of our side's run, of the app process and of the window's web and network processes\n",
      sizes().runs);
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
}

}  // namespace bench
