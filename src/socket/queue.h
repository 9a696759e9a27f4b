// Inside the sockets: the outgoing queue of one socket and the registry that holds its sending end.
#pragma once

#include "socket/sockets.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <mutex>

namespace ob {

struct SocketQueue {
  // nullopt marks the end: every sender is gone, after the messages queued before it.
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<OutgoingMessage>)>;
  SocketQueue(asio::any_io_executor ex, std::size_t capacity) : channel(ex, capacity) {}

  // Waits for room; fails once the relay has ended.
  Task<bool> send(std::optional<OutgoingMessage> message);
  // The relay's end: waiting and later sends fail. A send that waits is registered under the same lock, so that
  // none can slip in between cancelling the waiters and closing the channel.
  void end();

  Channel channel;

 private:
  std::mutex mutex_;
};

// The sending end, shared by the registry and by each enqueue in progress; the last one to let go queues the
// end marker, so the relay closes only after every message already given to it.
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<SocketQueue> queue) : queue_(std::move(queue)) {}
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender();  // NOLINT(bugprone-exception-escape): only running out of memory throws, which ends the process
  // False once the relay has ended (the channel is closed).
  Task<bool> send(OutgoingMessage message);

 private:
  std::shared_ptr<SocketQueue> queue_;
};

// Adds a socket under its id (replacing an entry of the same id).
void register_socket(const std::string& id, std::shared_ptr<QueueSender> sender);

}  // namespace ob
