// A cancellation token shared by a tunnel's registry entry, its accept loop and its connections.
#pragma once

#include "core/runtime.h"

#include <atomic>

namespace ob {

class CancelToken {
 public:
  CancelToken() : closed_(runtime_executor()) {}
  // Wakes every waiter, now and later; safe from any thread.
  void cancel() {
    cancelled_ = true;
    closed_.close();
  }
  bool cancelled() const { return cancelled_; }
  // Ends once cancelled; a wait that is itself cancelled ends too.
  Task<void> wait() {
    if (cancelled_) co_return;
    co_await closed_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::atomic<bool> cancelled_{false};
  // Nothing is ever sent; closing it completes every pending receive.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_;
};

}  // namespace ob
