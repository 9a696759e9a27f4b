// A data channel that keeps what the logic sends, for tests that wait for a socket's messages.
#pragma once

#include "framework/invoke.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ob::test {

class CollectingChannel final : public fw::ChannelSender {
 public:
  struct Message {
    bool json = false;
    std::string data;
    bool operator==(const Message&) const = default;
  };

  bool send_json(const std::string& text) override { return push({true, text}); }
  bool send_bytes(const std::string& bytes) override { return push({false, bytes}); }
  // A page that has fallen behind keeps the waiter until catch_up().
  void when_below(std::size_t, std::function<void()> ready) override {
    {
      std::lock_guard lock(m_);
      if (messages_.size() >= behind_from_) {
        waiter_ = std::move(ready);
        cv_.notify_all();
        return;
      }
    }
    ready();
  }

  // From the n-th message on, the page is behind.
  void fall_behind_after(std::size_t n) {
    std::lock_guard lock(m_);
    behind_from_ = n;
  }
  // Waits (at most 30 s) until the sender waits for the page; answers how many messages had arrived by then.
  std::size_t until_waited_on() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiter_ != nullptr; });
    return waiter_ ? messages_.size() : 0;
  }
  void catch_up() {
    std::function<void()> ready;
    {
      std::lock_guard lock(m_);
      behind_from_ = std::numeric_limits<std::size_t>::max();
      ready = std::exchange(waiter_, nullptr);
    }
    if (ready) ready();
  }

  // Waits (at most 30 s) until the closing message has arrived; answers everything received.
  std::vector<Message> until_closed() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ > 0; });
    return messages_;
  }
  // Waits (at most 30 s) until n messages have arrived.
  std::vector<Message> until_count(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  bool push(Message message) {
    std::lock_guard lock(m_);
    if (message.json && message.data == R"({"closed":true})") ++closed_;
    messages_.push_back(std::move(message));
    cv_.notify_all();
    return true;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  int closed_ = 0;
  std::size_t behind_from_ = std::numeric_limits<std::size_t>::max();
  std::function<void()> waiter_;
};

}  // namespace ob::test
