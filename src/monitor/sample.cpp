// "monitor_sample": the fixed script over the target's shared SSH connection, its output parsed.
#include "monitor/monitor.h"

#include "dispatch/dispatch.h"
#include "ssh/exec.h"
#include "store/records.h"

namespace ob {

const std::string_view monitor_script =
    "export LC_ALL=C\n"
    "echo @@os; (. /etc/os-release 2>/dev/null && echo \"$PRETTY_NAME\"); uname -sr; hostname\n"
    "echo @@stat; head -n1 /proc/stat; grep -c ^processor /proc/cpuinfo\n"
    "echo @@mem; cat /proc/meminfo\n"
    "echo @@load; cat /proc/loadavg; cat /proc/uptime\n"
    "echo @@net; cat /proc/net/dev\n"
    "echo @@disk; df -P -k -x tmpfs -x devtmpfs -x overlay -x squashfs -x efivarfs 2>/dev/null || df -P -k\n"
    "echo @@ps; ps -eo pid,user,pcpu,pmem,rss,comm --sort=-pcpu 2>/dev/null | head -n 13\n"
    "echo @@end";

namespace {

constexpr std::chrono::seconds monitor_timeout{15};

Task<OrderedJson> monitor_sample(Args& a) {
  Target target = a.record("target", target_from_value);
  auto connection = co_await ssh_connect(std::move(target));
  // The status and the error output are not looked at: a failing tool still leaves the others' sections.
  ExecOutput output = co_await exec_command(std::move(connection), std::string(monitor_script), monitor_timeout);
  auto sample = parse_monitor_output(output.stdout_text);
  if (!sample) fail("not_linux");
  co_return to_json(*sample);
}

}  // namespace

void register_monitor_commands(CommandTable& table) { table.add("monitor_sample", monitor_sample); }

}  // namespace ob
