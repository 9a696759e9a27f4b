// One SSH channel: ordered incoming messages with explicit credit, and queued outgoing data and requests.
#pragma once

#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ob::ssh {

class Session;
struct ChannelState;

struct ChannelMessage {
  enum class Kind { data, extended, exit_status, exit_signal, eof, close, end };
  Kind kind = Kind::end;
  std::string bytes;        // data, extended data; the signal name of exit_signal
  std::uint32_t value = 0;  // exit status; the type code of extended data
};

// Exit statuses, signals and ends of data have no SSH window: a reader that pauses (a terminal waiting for the
// page) holds at most this much of them, each counted as its text plus a fixed cost; a server that floods them
// loses the surplus. The channel's close and end always arrive.
inline constexpr std::size_t control_message_capacity = 64 * 1024;
inline constexpr std::size_t control_message_cost = 64;

// Both halves of a channel. Dropping the last handle closes the channel; the channel keeps its session alive.
class Channel {
 public:
  Channel(std::shared_ptr<Session> session, std::shared_ptr<ChannelState> state);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Incoming messages in arrival order, then `end` (again on every later call) once the channel or the
  // connection is gone. Only one task reads a channel at a time.
  Task<ChannelMessage> receive();
  std::optional<ChannelMessage> try_receive();
  Task<std::optional<ChannelMessage>> receive_for(std::chrono::steady_clock::duration limit);

  // Bytes of incoming data held here before the remote is stopped through the SSH window (default 1 MiB).
  void set_receive_capacity(std::size_t bytes);

  // Requests with want-reply; they answer whether the server accepted. Failures to send throw (map_ssh_error).
  Task<bool> request_pty(std::string term, std::uint32_t cols, std::uint32_t rows);
  Task<bool> request_env(std::string name, std::string value);
  Task<bool> request_shell();
  Task<bool> request_exec(std::string command);
  Task<bool> request_subsystem(std::string name);
  Task<void> window_change(std::uint32_t cols, std::uint32_t rows);

  // Queued in order; write() resumes once the remote window took every byte. Throw "connection_lost" once the
  // channel or the connection is gone.
  Task<void> write(std::string bytes);
  // Queues the bytes in order with the others and returns at once, without waiting for the remote window: for a
  // protocol that bounds what it has in flight by its own answers. A failure to send shows as the channel's end.
  void write_behind(std::string bytes);
  Task<void> send_eof();
  Task<void> close();

  // Joins a connected TCP socket to the channel on the session's own thread, until both directions have ended or
  // one side failed; the fd is the channel's from now on and is closed then. Nothing else reads or writes the
  // channel meanwhile.
  Task<void> splice(int fd);

  // Byte-stream view of the data messages: the next bytes (at most max), empty at the end of data.
  Task<std::string> read_some(std::size_t max);

  const std::shared_ptr<Session>& session() const { return session_; }
  // The most the server's window has held when data went out: at most this much is on its way to it at a time.
  std::uint32_t widest_window() const;

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<ChannelState> state_;
  std::string pending_;  // data taken by read_some and not yet handed out
  bool stream_ended_ = false;
};

}  // namespace ob::ssh
