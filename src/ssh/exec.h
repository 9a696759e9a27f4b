// Single remote commands on a shared connection, and the "ssh_exec" command.
#pragma once

#include "core/runtime.h"
#include "ssh/connection.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ob {

class CommandTable;

struct ExecOutput {
  std::optional<std::uint32_t> code;  // none: killed by a signal, or the connection broke first
  std::string stdout_text;
  std::string stderr_text;
};
OrderedJson to_json(const ExecOutput& output);

// Each stream keeps what arrives while it holds less than this; the rest is read and dropped.
inline constexpr std::size_t exec_output_limit = 4u << 20;

// Runs the command on a channel of its own, without a terminal, until the channel closes: "timeout" (code only)
// when the time-out passes first (the remote command is not signalled). A non-zero status is no error.
Task<ExecOutput> exec_command(std::shared_ptr<SshConnection> connection, std::string command,
                              std::chrono::steady_clock::duration timeout);

// The "timeout" argument of "ssh_exec" in seconds: missing 30, 0 becomes 1, above 600 becomes 600.
std::chrono::seconds exec_timeout(std::optional<std::uint64_t> seconds);

// "ssh_exec"; also lets "host_save" drop the cached connection of a saved host.
void register_ssh_commands(CommandTable& table);

}  // namespace ob
