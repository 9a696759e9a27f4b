// Interactive terminals: shells in pseudo-terminals on shared SSH connections, output paced by the page's acks.
#pragma once

#include "core/runtime.h"
#include "framework/invoke.h"
#include "ssh/connection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ob {

class CommandTable;

// Output outstanding at the page beyond which the pump stops reading; the SSH window then holds the remote.
inline constexpr std::uint64_t output_window = 0xFFFFF;
// A batch goes out as soon as it holds more than this.
inline constexpr std::size_t batch_limit = 0x3FFFF;
// A batch below this goes out as soon as nothing more is ready.
inline constexpr std::size_t small_batch = 4096;
inline constexpr std::chrono::milliseconds batch_wait{4};

// A wake-up that is kept when nobody waits, so that a wake given between a check and the wait is not lost.
class Wakeup {
 public:
  Wakeup() : ch_(runtime_executor(), 1) {}
  void give() { ch_.try_send(boost::system::error_code{}); }
  Task<void> wait() { co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// One open terminal, shared by its registry entry, its output pump and the commands using it.
struct TermSession {
  std::shared_ptr<ssh::Channel> writer;  // the pump alone reads it; commands only send
  std::shared_ptr<SshConnection> connection;
  std::atomic<std::uint64_t> unacked{0};  // bytes sent to the page and not yet acknowledged
  Wakeup wakeup;
  // Set by "term_close": nobody can acknowledge any more, so the pump drains the channel without waiting.
  std::atomic<bool> closed{false};
};

// The open terminal of the id, or "closed".
std::shared_ptr<TermSession> find_terminal(const std::string& id);
// Lowers the outstanding count (not below zero) and wakes the pump; unknown ids are ignored.
void ack_terminal(const std::string& id, std::uint64_t bytes);
std::size_t terminal_count();
// Removes the entry; the one removed, or null.
std::shared_ptr<TermSession> remove_terminal(const std::string& id);

// What the shell is sent before the page can type: "cd '<dir>'" and the start-up command, each on a line.
std::string terminal_start_text(std::string_view start_dir, std::string_view startup);

// Reads the terminal's channel until it closes: output in batches to the page, then {"exit": status|null}.
Task<void> term_reader(std::string id, std::shared_ptr<ssh::Channel> channel, std::shared_ptr<TermSession> term,
                       std::shared_ptr<fw::ChannelSender> out);

// "term_open", "term_write", "term_resize", "term_ack", "term_close"; installs the terminal count for "busy".
void register_term_commands(CommandTable& table);

}  // namespace ob
