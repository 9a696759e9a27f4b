// Remote commands: one session channel per command, output collected under a limit, a time-out around it all.
#include "ssh/exec.h"

#include "core/text.h"
#include "dispatch/dispatch.h"
#include "store/store_commands.h"

#include <algorithm>

namespace ob {

namespace {

void append_limited(std::string& buffer, const std::string& chunk) {
  // The size is tested before the append and a chunk is never split, so a buffer can end past the
  // limit: at 4194303 bytes, a 32768-byte chunk still goes in whole, giving 4227071.
  if (buffer.size() < exec_output_limit) buffer += chunk;
}

Task<ExecOutput> run_exec_channel(std::shared_ptr<SshConnection> connection, std::string command) {
  auto channel = co_await connection->handle->open_session();
  co_await channel->request_exec(std::move(command));  // a refusal shows as the channel's close
  ExecOutput out;
  std::string stdout_bytes, stderr_bytes;
  // Receiving goes on after the limit is reached: unread messages would fill the channel's queue,
  // could stall the remote command and so keep its close from arriving.
  for (;;) {
    ssh::ChannelMessage m = co_await channel->receive();
    using K = ssh::ChannelMessage::Kind;
    // An exit status does not end the loop, since output may still follow it; if none comes, code
    // stays empty.
    if (m.kind == K::close || m.kind == K::end) break;
    if (m.kind == K::data) append_limited(stdout_bytes, m.bytes);
    else if (m.kind == K::extended) append_limited(stderr_bytes, m.bytes);
    else if (m.kind == K::exit_status) out.code = m.value;
  }
  // Converted only once complete, because a multi-byte character may be split between two
  // messages.
  out.stdout_text = to_valid_utf8(stdout_bytes);
  out.stderr_text = to_valid_utf8(stderr_bytes);
  co_return out;
}

Task<OrderedJson> ssh_exec(Args& a) {
  Target target = a.record("target", target_from_value);
  std::string command = a.text("command");
  std::chrono::seconds timeout = exec_timeout(a.opt_u64("timeout"));
  // Connecting is outside the time-out, which covers opening the channel, the request and
  // collecting the output.
  auto connection = co_await ssh_connect(std::move(target));
  co_return to_json(co_await exec_command(std::move(connection), std::move(command), timeout));
}

}  // namespace

OrderedJson to_json(const ExecOutput& output) {
  OrderedJson j = OrderedJson::object();
  j["code"] = output.code ? OrderedJson(*output.code) : OrderedJson(nullptr);
  j["stdout"] = output.stdout_text;
  j["stderr"] = output.stderr_text;
  return j;
}

Task<ExecOutput> exec_command(std::shared_ptr<SshConnection> connection, std::string command,
                              std::chrono::steady_clock::duration timeout) {
  auto result = co_await with_timeout(run_exec_channel(std::move(connection), std::move(command)), timeout);
  if (!result) fail("timeout");
  co_return std::move(*result);
}

std::chrono::seconds exec_timeout(std::optional<std::uint64_t> seconds) {
  // Clamped while still unsigned, so a huge value becomes 600 instead of overflowing the signed
  // count of seconds.
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds.value_or(30), 1, 600));
}

void register_ssh_commands(CommandTable& table) {
  set_forget_connection_hook(forget_connection);
  table.add("ssh_exec", ssh_exec);
}

}  // namespace ob
