// The run time: a multi-threaded io_context for tasks, a blocking pool, and the small async primitives.
#pragma once

#include "core/app_error.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace ob {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// The shared run time, created on first use; it runs until the process ends or stop_runtime().
asio::io_context& runtime();
asio::any_io_executor runtime_executor();
asio::thread_pool& blocking_pool();
void stop_runtime();

// Starts a task on the run time; an exception that escapes it goes to on_error (or is dropped).
void spawn(Task<void> task, std::function<void(std::exception_ptr)> on_error = {});

// Runs f on the blocking pool and resumes the caller on its own executor with f's result or exception.
template <class F>
auto run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [](auto handler, F work) {
          asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    static_assert(std::is_default_constructible_v<R>, "run_blocking needs a default-constructible result");
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [](auto handler, F work) {
          asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            R result{};
            try {
              result = work();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              std::move(handler)(error, std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(f));
  }
}

// A counting semaphore for tasks. acquire() waits for a permit; release() returns one.
class AsyncSemaphore {
 public:
  AsyncSemaphore(asio::any_io_executor ex, std::size_t permits) : slots_(ex, permits) {}
  Task<void> acquire() { co_await slots_.async_send(boost::system::error_code{}, asio::use_awaitable); }
  bool try_acquire() { return slots_.try_send(boost::system::error_code{}); }
  void release() {
    slots_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// A mutex that tasks may hold across a co_await (unlike std::mutex).
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex = runtime_executor()) : sem_(ex, 1) {}
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->sem_.release();
    }

   private:
    AsyncMutex* m_;
  };
  Task<Guard> lock() {
    co_await sem_.acquire();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() { return sem_.try_acquire() ? std::optional<Guard>(Guard(this)) : std::nullopt; }

 private:
  AsyncSemaphore sem_;
};

// A value delivered once from anywhere to one waiting task. get() answers nullopt when closed without a value.
template <class T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex = runtime_executor()) : ch_(ex, 1) {}
  bool set(T value) { return ch_.try_send(boost::system::error_code{}, std::move(value)); }
  void close() { ch_.close(); }
  Task<std::optional<T>> get() {
    auto [ec, value] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

using Strand = asio::strand<asio::any_io_executor>;

namespace detail {
// What a caller's cancel needs to reach a task on another strand; shared, so that a cancel that comes late still
// finds it alive (Boost 1.81's co_spawn hands it over with a bare pointer).
struct StrandLink {
  explicit StrandLink(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;
};
}  // namespace detail

// Runs task on strand and resumes the caller on its own executor with the result; the caller's cancel is handed to
// the task on that strand.
template <class T>
Task<T> run_on(Strand strand, Task<T> task) {
  static_assert(std::is_default_constructible_v<T>, "run_on needs a default-constructible result");
  auto link = std::make_shared<detail::StrandLink>(std::move(strand));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
      [link](auto handler, Task<T> task) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([link](asio::cancellation_type type) {
            asio::dispatch(link->strand, [link, type] { link->signal.emit(type); });
          });
        auto ex = asio::get_associated_executor(handler);
        asio::co_spawn(
            link->strand, std::move(task),
            asio::bind_cancellation_slot(link->signal.slot(), [link, ex, handler = std::move(handler)](
                                                                  std::exception_ptr error, T value) mutable {
              asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
              });
            }));
      },
      asio::use_awaitable, std::move(task));
}
Task<void> run_on(Strand strand, Task<void> task);

// Runs task on a strand of its own, inside the caller's strand if it has one. Boost 1.81's parallel groups (and
// the awaitable operators built on them) are safe only there: on the run time's threads one operation's end cancels
// the other while that one runs on another thread, and the group registers its cancel handler with the waiting
// coroutine after starting the operations, which may both have ended and resumed that coroutine elsewhere meanwhile.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  co_return co_await run_on(asio::make_strand(co_await asio::this_coro::executor), std::move(task));
}

namespace detail {
// The operation against its timer; runs on a strand of its own (see on_own_strand).
template <class T>
Task<std::optional<T>> race_timer(Task<T> op, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  // A result that arrived together with the time-out still counts; a cancelled op ends with an exception.
  if (order[0] != 0 && error) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}
Task<bool> race_timer(Task<void> op, std::chrono::steady_clock::duration limit);
}  // namespace detail

// Runs op with a time limit: the result, or nullopt when the limit passed first (op is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  return on_own_strand(detail::race_timer(std::move(op), limit));
}

// Same for tasks without a result: true when op finished in time.
Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit);

// Sleeps on the run time.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Hands f to the main (window) thread; tests and tools without a window run it on the calling thread.
void post_main(std::function<void()> f);
void set_main_poster(std::function<void(std::function<void()>)> poster);

}  // namespace ob
