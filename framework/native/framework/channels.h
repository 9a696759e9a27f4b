// Data channels to the page: ordered, framed JSON and byte messages written into a pipe the page reads.
#pragma once

#include "framework/invoke.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fw {

class ChannelRegistry;

// One channel's state; its write side is flushed on the main thread.
struct ChannelState {
  std::mutex mutex;
  std::string pending;                                                 // frames not yet handed to the flusher
  std::string outgoing;                                                // main thread only: frames being written
  std::size_t unsent = 0;                                              // bytes of pending and outgoing
  std::vector<std::pair<std::size_t, std::function<void()>>> waiters;  // when_below: threshold, ready
  int fd = -1;  // the pipe's write end once the page has connected
  bool flush_scheduled = false;
  bool sender_gone = false;
  bool closed = false;  // the page went away
  unsigned watch = 0;
};

class ChannelRegistry : public std::enable_shared_from_this<ChannelRegistry> {
 public:
  // A channel the logic opened and the page never connected is dropped after this long (its sends then answer
  // false), so that nothing queues for it until the page reloads.
  static constexpr std::chrono::milliseconds kAttachLimit{30000};
  void set_attach_limit(std::chrono::milliseconds limit) { attach_limit_ = limit; }  // tests

  // The logic's side: the sender for a channel reference, shared by every opener of the same id.
  std::shared_ptr<ChannelSender> open(const std::string& id);
  // The page's side (main thread): the stream for the id; false when the id is connected already.
  bool attach(const std::string& id, int write_fd);
  // Main thread: the page is gone; every channel ends.
  void reset();
  void schedule(const std::string& id, const std::shared_ptr<ChannelState>& state);

 private:
  std::shared_ptr<ChannelState> entry(const std::string& id);
  void flush(const std::string& id, std::shared_ptr<ChannelState> state);
  // Under the state's lock; answers the waiters to call once it is released.
  [[nodiscard]] std::vector<std::function<void()>> finish(const std::string& id, ChannelState& state);
  void drop_unattached(const std::string& id, const std::shared_ptr<ChannelState>& state);

  std::chrono::milliseconds attach_limit_ = kAttachLimit;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChannelState>> states_;
  std::map<std::string, std::weak_ptr<ChannelSender>> senders_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace fw
