// Reading the monitor script's output: lenient sections, the CPU line required, defaults for everything else.
#include "monitor/monitor.h"

#include "core/text.h"

#include <unicode/utf8.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <map>
#include <unordered_set>

namespace ob {

namespace {

using Lines = std::vector<std::string_view>;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Saturating sum. The test subtracts, which cannot wrap, instead of adding, which could.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }
// KiB to bytes, held at the maximum when the product would not fit.
std::uint64_t from_kib(std::uint64_t v) { return v > u64_max / 1024 ? u64_max : v * 1024; }

// Groups the lines by the last marker seen. A repeated marker adds to its earlier section, and a
// marker with no lines after it makes no entry. The lines are views into text, which must outlive
// the map.
std::map<std::string, Lines, std::less<>> sections(std::string_view text) {
  std::map<std::string, Lines, std::less<>> out;
  std::string current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    bool terminated = end != std::string_view::npos;
    std::string_view line = text.substr(start, (terminated ? end : text.size()) - start);
    // Only a carriage return before a newline is removed; an unterminated last line keeps its own.
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = terminated ? end + 1 : text.size();
    if (line.size() >= 2 && line.substr(0, 2) == "@@") current = std::string(line.substr(2));
    else out[current].push_back(line);
  }
  return out;
}

// Runs of characters that are not Unicode White_Space.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  std::int32_t field_start = -1;
  while (i < n) {
    // U8_NEXT moves i past the character, so its start is kept to end a field just before the
    // space.
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // Malformed UTF-8 gives a negative c and counts as part of the field, so such bytes neither
    // split a name nor stop the parsing.
    bool space = c >= 0 && is_white_space(static_cast<char32_t>(c));
    if (!space && field_start < 0) field_start = at;
    if (space && field_start >= 0) {
      out.push_back(text.substr(field_start, at - field_start));
      field_start = -1;
    }
  }
  if (field_start >= 0) out.push_back(text.substr(field_start));
  return out;
}

// Digits with at most one leading "+". Empty text, "-1", "1.5" and values too large for T give
// none: "4294967296" fails as 32 bits but passes as 64.
template <class T>
std::optional<T> unsigned_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The whole text must be a number: "0.5" and "1e3" pass, "1,5" stops at the comma and gives none.
// "inf" and "nan" pass too, so callers must expect values that are not finite.
std::optional<double> decimal_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no "+" and no hex in this format, but would take "nan(...)".
  if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != std::string_view::npos)
    return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest value, read in the C locale.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // "1e999" becomes infinity and "1e-999" becomes 0. The copy is needed because strtod_l reads
    // up to a terminating zero, which a view does not promise.
    value = strtod_l(std::string(body).c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Puts a name that contained spaces back together; a run of white space inside it shrinks to one
// space.
std::string join_from(const std::vector<std::string_view>& f, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < f.size(); ++i) {
    if (i > first) out += ' ';
    out += f[i];
  }
  return out;
}

// Needs "cpu" at the start of the first line and at least five readable counters; otherwise there
// is no sample at all.
bool read_cpu(const Lines& stat, MonitorSample& s) {
  if (stat.empty() || stat[0].size() < 3 || stat[0].substr(0, 3) != "cpu") return false;
  std::vector<std::uint64_t> counters;
  for (auto f : fields(stat[0].substr(3)))
    if (auto v = unsigned_decimal<std::uint64_t>(f)) counters.push_back(*v);
  if (counters.size() < 5) return false;
  // Sums the first eight counters. The ninth and tenth, guest times, are already contained in user
  // and nice on Linux and would count twice. For "cpu 100 0 50 800 50 0 0 0 10 0" the total is
  // 1000 and the idle part 800 + 50 = 850.
  for (std::size_t i = 0; i < counters.size() && i < 8; ++i) s.cpu_total = sat_add(s.cpu_total, counters[i]);
  s.cpu_idle = sat_add(counters[3], counters[4]);
  if (stat.size() > 1) s.cores = unsigned_decimal<std::uint32_t>(stat[1]).value_or(0);
  return true;
}

// Counted from the end, so the last two lines are kernel and host name whatever comes before. With
// fewer than three lines the system name keeps its default.
void read_names(const Lines& os, MonitorSample& s) {
  std::size_t n = os.size();
  if (n >= 1) s.hostname = os[n - 1];
  if (n >= 2) s.kernel = os[n - 2];
  if (n >= 3) s.os = os[0];
}

// Values are taken as KiB without a look at the unit: "MemTotal: 2048 kB" gives 2097152 bytes. An
// unreadable value counts as 0, and other lines are ignored.
void read_memory(const Lines& mem, MonitorSample& s) {
  for (auto line : mem) {
    auto f = fields(line);
    if (f.empty()) continue;
    std::uint64_t value = f.size() > 1 ? from_kib(unsigned_decimal<std::uint64_t>(f[1]).value_or(0)) : 0;
    if (f[0] == "MemTotal:") s.mem_total = value;
    else if (f[0] == "MemAvailable:") s.mem_available = value;
    else if (f[0] == "SwapTotal:") s.swap_total = value;
    else if (f[0] == "SwapFree:") s.swap_free = value;
  }
}

// The first line holds the three load averages, the second starts with the uptime in seconds,
// whose fraction is cut off: 12345.67 gives 12345.
void read_load(const Lines& load, MonitorSample& s) {
  if (!load.empty()) {
    auto f = fields(load[0]);
    for (std::size_t i = 0; i < 3 && i < f.size(); ++i) s.load[i] = decimal_float(f[i]).value_or(0.0);
  }
  if (load.size() < 2) return;
  auto f = fields(load[1]);
  if (f.empty()) return;
  double up = decimal_float(f[0]).value_or(0.0);
  // Converting a double outside the target's range is undefined in C++, so NaN, negative and huge
  // values are sorted out first. The limit is 2 to the power of 64, the first value that no longer
  // fits.
  if (std::isnan(up) || up < 0) s.uptime = 0;
  else if (up >= 18446744073709551616.0) s.uptime = u64_max;
  else s.uptime = static_cast<std::uint64_t>(up);
}

// Matches by prefix, so "docker0" and "br-1a2b" are left out while "br0" counts.
bool counted_interface(std::string_view name) {
  if (name == "lo") return false;
  for (std::string_view prefix : {"veth", "br-", "docker", "virbr", "cali", "flannel", "cni", "tap"})
    if (name.substr(0, prefix.size()) == prefix) return false;
  return true;
}

// Adds up the counted interfaces. After the colon the first field is bytes received and the ninth
// bytes sent. Cutting at the colon also handles "eth0:1000" with no space, and header lines
// without a colon drop out.
void read_network(const Lines& net, MonitorSample& s) {
  for (auto line : net) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!counted_interface(trim_white_space(line.substr(0, colon)))) continue;
    auto f = fields(line.substr(colon + 1));
    if (!f.empty()) s.net_rx = sat_add(s.net_rx, unsigned_decimal<std::uint64_t>(f[0]).value_or(0));
    if (f.size() >= 9) s.net_tx = sat_add(s.net_tx, unsigned_decimal<std::uint64_t>(f[8]).value_or(0));
  }
}

void read_disks(const Lines& disk, MonitorSample& s) {
  // A set, not a scan of the list: a server may send a hundred thousand df lines.
  std::unordered_set<std::string_view> seen;
  // Starts at 1 to pass over the header line of the table.
  for (std::size_t i = 1; i < disk.size(); ++i) {
    auto f = fields(disk[i]);
    if (f.size() < 6) continue;
    auto blocks = unsigned_decimal<std::uint64_t>(f[1]);
    if (!blocks || *blocks == 0) continue;
    // Comes after the size check, so a line with no blocks does not hide a later usable line of
    // the same device.
    if (!seen.insert(f[0]).second) continue;  // the first line of a device wins
    // The mount point is everything from the sixth field on, since it may contain spaces.
    s.disks.push_back(DiskUsage{join_from(f, 5), std::string(f[0]), from_kib(*blocks),
                                from_kib(unsigned_decimal<std::uint64_t>(f[2]).value_or(0))});
  }
}

void read_processes(const Lines& ps, MonitorSample& s) {
  // Skips the header and keeps the first process_limit usable lines in the order given; nothing is
  // sorted here. Lines with too few fields do not use up the limit.
  for (std::size_t i = 1; i < ps.size() && s.processes.size() < process_limit; ++i) {
    auto f = fields(ps[i]);
    if (f.size() < 6) continue;
    s.processes.push_back(ProcessInfo{unsigned_decimal<std::uint32_t>(f[0]).value_or(0), std::string(f[1]),
                                      decimal_float(f[2]).value_or(0.0), decimal_float(f[3]).value_or(0.0),
                                      from_kib(unsigned_decimal<std::uint64_t>(f[4]).value_or(0)), join_from(f, 5)});
  }
}

// An absent section reads as one without lines, so the readers need no special case. The empty
// list is static because a reference to it is returned.
const Lines& section(const std::map<std::string, Lines, std::less<>>& all, std::string_view name) {
  static const Lines none;
  auto it = all.find(name);
  return it == all.end() ? none : it->second;
}

// JSON has no notation for infinity or NaN, which decimal_float can return; they become null.
OrderedJson number(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

}  // namespace

// Splits the text once, then lets each reader fill its part of the sample from its section. The
// CPU reader goes first because it alone can reject the output. Names are copied into the sample,
// so the result does not depend on text afterwards.
std::optional<MonitorSample> parse_monitor_output(std::string_view text) {
  auto all = sections(text);
  MonitorSample s;
  if (!read_cpu(section(all, "stat"), s)) return std::nullopt;
  read_names(section(all, "os"), s);
  read_memory(section(all, "mem"), s);
  read_load(section(all, "load"), s);
  read_network(section(all, "net"), s);
  read_disks(section(all, "disk"), s);
  read_processes(section(all, "ps"), s);
  return s;
}

OrderedJson to_json(const MonitorSample& s) {
  OrderedJson j = OrderedJson::object();
  j["os"] = s.os;
  j["kernel"] = s.kernel;
  j["hostname"] = s.hostname;
  j["cores"] = s.cores;
  j["cpuTotal"] = s.cpu_total;
  j["cpuIdle"] = s.cpu_idle;
  j["memTotal"] = s.mem_total;
  j["memAvailable"] = s.mem_available;
  j["swapTotal"] = s.swap_total;
  j["swapFree"] = s.swap_free;
  j["load"] = OrderedJson::array({number(s.load[0]), number(s.load[1]), number(s.load[2])});
  j["uptime"] = s.uptime;
  j["netRx"] = s.net_rx;
  j["netTx"] = s.net_tx;
  // Made as an array from the start, so a sample without disks gives an empty list and not null.
  OrderedJson disks = OrderedJson::array();
  for (const auto& d : s.disks) {
    OrderedJson e = OrderedJson::object();
    e["mount"] = d.mount;
    e["device"] = d.device;
    e["total"] = d.total;
    e["used"] = d.used;
    disks.push_back(std::move(e));
  }
  j["disks"] = std::move(disks);
  OrderedJson processes = OrderedJson::array();
  for (const auto& p : s.processes) {
    OrderedJson e = OrderedJson::object();
    e["pid"] = p.pid;
    e["user"] = p.user;
    e["cpu"] = number(p.cpu);
    e["mem"] = number(p.mem);
    e["rss"] = p.rss;
    e["name"] = p.name;
    processes.push_back(std::move(e));
  }
  j["processes"] = std::move(processes);
  return j;
}

}  // namespace ob
