// The monitor parser against recorded outputs: a full Linux sample, each section's edge cases, and no sample.
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ob;

namespace {

// The total is the sum of the first eight counters, 10 to 80, which is 360; idle is the fourth
// plus the fifth, 40 + 50 = 90. The last two are guest times, which Linux already includes in user
// and nice, so adding them would count them twice.
const std::string stat_section = "@@stat\ncpu  10 20 30 40 50 60 70 80 90 100\n4\n";

// The banner stands before the first marker and must be ignored. The network table mixes eth0 with
// lo and docker0, so the expected 1000 and 2000 bytes come from eth0 alone.
const std::string recorded =
    "Welcome to the login banner\n"
    "@@os\nDebian GNU/Linux 12 (bookworm)\nLinux 6.1.0-18-amd64\nweb-01\n" +
    stat_section +
    "@@mem\nMemTotal:       16384 kB\nMemFree:         1000 kB\nMemAvailable:    8192 kB\n"
    "SwapTotal:       2048 kB\nSwapFree:        1024 kB\n"
    "@@load\n0.52 0.58 0.59 1/389 12345\n12345.67 40000.12\n"
    "@@net\nInter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
    "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    "docker0: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n"
    "@@disk\nFilesystem     1024-blocks    Used Available Capacity Mounted on\n"
    "/dev/sda1         1000   400       600      40% /\n"
    "@@ps\n    PID USER     %CPU %MEM   RSS COMMAND\n      1 root      0.5  0.1  1200 systemd\n"
    "@@end\n";

MonitorSample parse(const std::string& text) {
  auto s = parse_monitor_output(text);
  // The check does not stop the test; a missing sample is reported with its text and replaced by a
  // default one, so the remaining cases still run.
  EXPECT_TRUE(s) << text;
  return s.value_or(MonitorSample{});
}

// A sample of the CPU section and one more section.
MonitorSample with(const std::string& section) { return parse(stat_section + section); }

}  // namespace

TEST(MonitorParser, RecordedLinuxOutputAsJson) {
  // Comparing the dumped text fixes the order of the keys too. Sizes in kB become bytes: 16384 *
  // 1024 = 16777216 for memory, 1000 * 1024 = 1024000 for the disk and 1200 * 1024 = 1228800 for
  // the process. The uptime 12345.67 loses its fraction.
  EXPECT_EQ(
      to_json(parse(recorded)).dump(),
      R"j({"os":"Debian GNU/Linux 12 (bookworm)","kernel":"Linux 6.1.0-18-amd64","hostname":"web-01","cores":4,)j"
      R"j("cpuTotal":360,"cpuIdle":90,"memTotal":16777216,"memAvailable":8388608,"swapTotal":2097152,)j"
      R"j("swapFree":1048576,"load":[0.52,0.58,0.59],"uptime":12345,"netRx":1000,"netTx":2000,)j"
      R"j("disks":[{"mount":"/","device":"/dev/sda1","total":1024000,"used":409600}],)j"
      R"j("processes":[{"pid":1,"user":"root","cpu":0.5,"mem":0.1,"rss":1228800,"name":"systemd"}]})j");
}

TEST(MonitorParser, CarriageReturnsChangeNothing) {
  std::string crlf;
  for (char c : recorded) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(to_json(parse(crlf)), to_json(parse(recorded)));
  // Without a final line feed the last line still counts.
  EXPECT_EQ(with("@@os\nhost-a").hostname, "host-a");
}

TEST(MonitorParser, NoSampleWithoutAUsableCpuLine) {
  // At least five readable counters are needed on the section's first line, so a blank line ahead
  // of it is enough to refuse. In the last case x and -4 are dropped, which leaves only 1, 2, 3
  // and 5.
  std::vector<std::string> cases{
      "",
      "@@os\nFreeBSD 14.0\nbsd\n@@stat\n@@end\n",
      "@@stat\ncpu 1 2 3 4\n4\n",
      "@@stat\ncp 1 2 3 4 5\n",
      "@@stat\n\ncpu 1 2 3 4 5\n",
      "@@stat\nhead: cannot open '/proc/stat' for reading\n",
      "@@stat\ncpu 1 2 x 3 -4 5\n",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_monitor_output(c)) << c;
}

TEST(MonitorParser, CpuCounters) {
  struct Case {
    std::string stat;
    std::uint64_t total, idle;
    std::uint32_t cores;
  };
  // In "cpu0 1 2 3 4 5" only "cpu" is cut off, so the counters are 0 to 5 and idle is 3 + 4 = 7.
  // Unreadable words are skipped and a plus sign is accepted. A sum beyond 64 bits stays at the
  // largest value. The core count must fill its line: "four" and " 4" both give 0.
  std::vector<Case> cases{
      {"cpu  10 20 30 40 50 60 70 80 90 100\n4", 360, 90, 4},
      {"cpu0 1 2 3 4 5\n", 15, 7, 0},  // "0" is the first counter
      {"cpu 1 x 2 +3 4 5\nfour", 15, 9, 0},
      {"cpu 1 2 3 4 5\n+8", 15, 9, 8},
      {"cpu\t1\t2\t3\t4\t5\t6\t7\t8\t9", 36, 9, 0},
      {"cpu 18446744073709551615 1 1 1 1", 18446744073709551615u, 2, 0},
      {"cpu 1 2 3 4 5\n 4", 15, 9, 0},
  };
  for (const auto& c : cases) {
    auto s = parse("@@stat\n" + c.stat + "\n");
    EXPECT_EQ(s.cpu_total, c.total) << c.stat;
    EXPECT_EQ(s.cpu_idle, c.idle) << c.stat;
    EXPECT_EQ(s.cores, c.cores) << c.stat;
  }
}

TEST(MonitorParser, Names) {
  struct Case {
    std::string section, os, kernel, hostname;
  };
  // The cases fit lines counted from the end: host name last, kernel before it, system name before
  // that. The name falls back to "Linux" only when its line is absent; a blank line gives an empty
  // name. Spaces around the host name are kept.
  std::vector<Case> cases{
      {"", "Linux", "", ""},
      {"@@os\nbox\n", "Linux", "", "box"},
      {"@@os\nLinux 5.10\nbox\n", "Linux", "Linux 5.10", "box"},
      {"@@os\n\nLinux 5.10\nbox\n", "", "Linux 5.10", "box"},
      {"@@os\nAlpine\nLinux 6.6\n box \n", "Alpine", "Linux 6.6", " box "},
  };
  for (const auto& c : cases) {
    auto s = with(c.section);
    EXPECT_EQ(s.os, c.os) << c.section;
    EXPECT_EQ(s.kernel, c.kernel) << c.section;
    EXPECT_EQ(s.hostname, c.hostname) << c.section;
  }
}

TEST(MonitorParser, Memory) {
  // An unreadable or absent value counts as 0 and "+2" as 2 kB, or 2048 bytes. Keys are matched
  // with their case, so the "Memtotal" line does not replace the 16384 kB.
  auto s = with("@@mem\nMemTotal: 16384 kB\nMemAvailable: x kB\nSwapTotal:\nSwapFree: +2 kB\nMemtotal: 5 kB\n");
  EXPECT_EQ(s.mem_total, 16777216u);
  EXPECT_EQ(s.mem_available, 0u);
  EXPECT_EQ(s.swap_total, 0u);
  EXPECT_EQ(s.swap_free, 2048u);
  // The last line of a key wins, even without a value.
  EXPECT_EQ(with("@@mem\nMemTotal: 16384 kB\nMemTotal:\n").mem_total, 0u);
  // Without the colon the line is no key at all; in the next check the conversion to bytes would
  // overflow and stops at the largest value.
  EXPECT_EQ(with("@@mem\nMemTotal 16384 kB\n").mem_total, 0u);
  EXPECT_EQ(with("@@mem\nMemTotal: 18446744073709551615 kB\n").mem_total, 18446744073709551615u);
}

TEST(MonitorParser, LoadAndUptime) {
  struct Case {
    std::string section;
    std::string load;  // JSON of "load"
    std::uint64_t uptime;
  };
  // NaN and infinities are accepted as loads, and JSON writes them as null, also for 1e400, which
  // is too large for a double. Words that are no plain number, such as "1,5" or "0x10", become
  // 0.0. The uptime is cut to whole seconds: negative or NaN gives 0, and 1e30 stops at the 64-bit
  // maximum.
  std::vector<Case> cases{
      {"", "[0.0,0.0,0.0]", 0},
      {"@@load\nnan 1.5 +2e0\n99.99 5\n", "[null,1.5,2.0]", 99},
      {"@@load\nINF -inf x\n-5 1\n", "[null,null,0.0]", 0},
      {"@@load\n1,5 0x10 nan(1)\nnan\n", "[0.0,0.0,0.0]", 0},
      {"@@load\n1\n1e30\n", "[1.0,0.0,0.0]", 18446744073709551615u},
      {"@@load\n.5 5. 1e400\n12\n", "[0.5,5.0,null]", 12},
  };
  for (const auto& c : cases) {
    auto s = with(c.section);
    EXPECT_EQ(to_json(s)["load"].dump(), c.load) << c.section;
    EXPECT_EQ(s.uptime, c.uptime) << c.section;
  }
}

TEST(MonitorParser, NetworkCountsRealInterfacesOnly) {
  std::string net = "@@net\nheader one\nheader | two\n";
  // The counted interfaces get 1, 2 and 4 bytes, so the sum tells which one is missing, while each
  // virtual one would add a conspicuous 1000. br0 and lo0 check that "br-" and "lo" are not
  // matched too widely.
  std::uint64_t n = 1;
  for (std::string name : {"docker0", "br-3f2a", "veth1a", "virbr0", "cali9", "flannel.1", "cni0", "tap0", "lo"})
    net += name + ": 1000 0 0 0 0 0 0 0 1000\n";
  for (std::string name : {"br0", "eth0", "lo0"}) {
    net += "  " + name + ":" + std::to_string(n) + " 0 0 0 0 0 0 0 " + std::to_string(n * 10) + "\n";
    n *= 2;
  }
  // A line that breaks off early still counts what it has: 100 bytes received and nothing sent.
  // Unreadable numbers add 0.
  net += "short: 100 1 2\nbad: x 0 0 0 0 0 0 0 y\n";
  auto s = with(net);
  EXPECT_EQ(s.net_rx, 1u + 2 + 4 + 100);
  EXPECT_EQ(s.net_tx, 10u + 20 + 40);
}

TEST(MonitorParser, Disks) {
  // The first line is dropped as the header even though it looks like a device. The second
  // /dev/sda1 is a repeat, "none" has no size, /dev/sdc1 lacks a mount point and /dev/sdd1 has an
  // unreadable total. An unreadable used value only becomes 0, and runs of spaces in a mount point
  // shrink to one.
  auto s = with(
      "@@disk\n/dev/header 1 1 1 1% /header\n"
      "/dev/sda1 1000 400 600 40% /\n"
      "/dev/sdb1 2000 x 0 0% /mnt/My Disk  Two\n"
      "/dev/sda1 5000 100 4900 2% /again\n"
      "none 0 0 0 - /proc\n"
      "/dev/sdc1 10 5 5 50%\n"
      "/dev/sdd1 ten 5 5 50% /d\n");
  ASSERT_EQ(s.disks.size(), 2u);
  EXPECT_EQ(s.disks[0].device, "/dev/sda1");
  EXPECT_EQ(s.disks[0].mount, "/");
  EXPECT_EQ(s.disks[0].total, 1024000u);
  EXPECT_EQ(s.disks[0].used, 409600u);
  EXPECT_EQ(s.disks[1].mount, "/mnt/My Disk Two");
  EXPECT_EQ(s.disks[1].used, 0u);
}

// A server may send a very long df listing; every distinct device is kept, repeats are dropped.
TEST(MonitorParser, AHundredThousandDiskLines) {
  // Comparing each device with all earlier ones would take about 7 billion steps here, so a slow
  // search for repeats shows up as a very long test.
  constexpr std::size_t devices = 120000;
  std::string disk = "@@disk\nFilesystem 1024-blocks Used Available Capacity Mounted on\n";
  for (std::size_t i = 0; i < devices; ++i)
    disk += "/dev/d" + std::to_string(i) + " 2 1 1 50% /m" + std::to_string(i) + "\n";
  // Every thousandth device comes again with other numbers. disks[1000] keeping 2 * 1024 = 2048
  // bytes shows that the first line wins.
  for (std::size_t i = 0; i < devices; i += 1000) disk += "/dev/d" + std::to_string(i) + " 9 9 0 100% /again\n";
  auto s = with(disk);
  ASSERT_EQ(s.disks.size(), devices);
  EXPECT_EQ(s.disks.back().device, "/dev/d119999");
  EXPECT_EQ(s.disks[1000].mount, "/m1000");
  EXPECT_EQ(s.disks[1000].total, 2048u);
}

TEST(MonitorParser, Processes) {
  std::string ps = "@@ps\n PID USER %CPU %MEM RSS COMMAND\n";
  ps += "7 www x 1.5 100 php fpm: pool\n";
  ps += "short line only\n";
  // With the php row there are 15 usable rows, more than the limit. The three-word line takes no
  // place, so index 0 is php, index 1 is w0 and index 11 is w10.
  for (int i = 0; i < 14; ++i) ps += std::to_string(100 + i) + " root 0.0 0.0 1 w" + std::to_string(i) + "\n";
  auto s = with(ps);
  ASSERT_EQ(s.processes.size(), process_limit);
  EXPECT_EQ(to_json(s)["processes"][0].dump(),
            R"({"pid":7,"user":"www","cpu":0.0,"mem":1.5,"rss":102400,"name":"php fpm: pool"})");
  EXPECT_EQ(s.processes[11].name, "w10");
  // A row with an unreadable pid or memory size is kept, with 0 in place of the number.
  EXPECT_EQ(with("@@ps\nheader\n-1 u 1 1 x n\n").processes[0].pid, 0u);
}

TEST(MonitorParser, SectionsRepeatAndUnicodeSpacesSeparate) {
  // The second @@mem adds to the first. A bare "@@" ends the section, so the later 9 kB is not
  // read as memory. The escape takes exactly four hex digits, so the 2 after the no-break space is
  // the value.
  auto s = with("@@mem\nMemTotal: 1 kB\n@@os\nx\n@@mem\nSwapFree:\u00a02 kB\n@@\nMemTotal: 9 kB\n");
  EXPECT_EQ(s.mem_total, 1024u);
  EXPECT_EQ(s.swap_free, 2048u);
  EXPECT_EQ(s.hostname, "x");
}

TEST(MonitorParser, ScriptText) {
  // The length and both ends are pinned, so an edit to the script must change these numbers too.
  // LC_ALL=C keeps the decimal point in the tools' output; a comma would be read as 0.
  EXPECT_EQ(monitor_script.size(), 475u);
  EXPECT_EQ(monitor_script.substr(0, 17), "export LC_ALL=C\ne");
  EXPECT_EQ(monitor_script.substr(monitor_script.size() - 11), "\necho @@end");
}
