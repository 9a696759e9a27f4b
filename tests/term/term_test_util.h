// Shared steps of the terminal tests: a page-side channel that records what the pump sends, and calls with it.
#pragma once

#include "dispatch/dispatch.h"
#include "support/command_call.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace ob::test {

// Stores each message sent on a channel and lets a test block until the expected one has arrived.
// Both send methods go through push, which appends under the mutex and wakes the waiters; the wait
// methods test a condition on the stored list, and the readers work on copies. call_with_channel
// hands such a channel to a command and turns the callbacks of dispatch into one blocking answer.
class RecordingChannel : public fw::ChannelSender {
 public:
  struct Message {
    bool json = false;
    std::string text;
  };

  bool send_json(const std::string& text) override { return push({true, text}); }
  bool send_bytes(const std::string& bytes) override { return push({false, bytes}); }

  // Waits (at most 30 s) until the condition holds on what arrived; false when it never did.
  bool wait_until(const std::function<bool(const std::vector<Message>&)>& holds) {
    std::unique_lock lock(m_);
    // The condition is tested before the first wait, so messages that came earlier count. It runs
    // with the mutex held and must not call messages(), output() or json(), which lock it again.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return holds(messages_); });
  }
  bool wait_for_text(const std::string& text) {
    // The search runs over the joined output, so text split over two sends, such as "33 1" and
    // "01", is still found.
    return wait_until([&](const auto& ms) { return joined(ms).find(text) != std::string::npos; });
  }
  bool wait_for_end() {
    // The end is a JSON message in last place; bytes sent after it would make this false again.
    return wait_until([](const auto& ms) { return !ms.empty() && ms.back().json; });
  }
  std::vector<Message> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }
  std::string output() { return joined(messages()); }
  std::vector<std::string> json() {
    std::vector<std::string> out;
    for (const auto& m : messages())
      if (m.json) out.push_back(m.text);
    return out;
  }

  static std::string joined(const std::vector<Message>& ms) {
    std::string out;
    for (const auto& m : ms)
      if (!m.json) out += m.text;
    return out;
  }

 private:
  bool push(Message m) {
    {
      std::lock_guard lock(m_);
      messages_.push_back(std::move(m));
    }
    // Notified after the lock is gone, so a woken waiter can take the mutex at once.
    cv_.notify_all();
    return true;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
};

// A call whose "channel" reference "ch" opens the given channel.
inline Outcome call_with_channel(const CommandTable& table, const std::string& name, const std::string& body,
                                 std::shared_ptr<fw::ChannelSender> channel) {
  // Shared, because std::function needs copyable callbacks and a late answer may still arrive
  // after this call has timed out.
  auto promise = std::make_shared<std::promise<Outcome>>();
  fw::InvokeRequest request;
  request.name = name;
  request.body = body;
  request.resolve = [promise](const std::string& t) { promise->set_value({true, t}); };
  request.reject = [promise](const std::string& t) { promise->set_value({false, t}); };
  request.open_channel = [channel](const std::string& ref) -> std::shared_ptr<fw::ChannelSender> {
    return ref == "ch" ? channel : nullptr;
  };
  auto future = promise->get_future();
  if (!dispatch(table, std::move(request))) return {false, "not found"};
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

}  // namespace ob::test
