// The process-wide run time and blocking pool.
#include "core/runtime.h"

#include <mutex>
#include <thread>
#include <vector>

namespace ob {

namespace {

struct RuntimeState {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  asio::thread_pool blocking{16};
  std::vector<std::thread> threads;

  RuntimeState() {
    // Two threads whatever the core count: with one per core every post woke another idle thread, and
    // the hand-overs cost more than the work itself on copies of small files. Heavy work runs elsewhere
    // (libssh on its session threads, blocking calls in the pool).
    constexpr unsigned n = 2;
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); });
  }
  ~RuntimeState() { stop(); }
  void stop() {
    work.reset();
    context.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    blocking.stop();
    blocking.join();
  }
};

RuntimeState& state() {
  static RuntimeState s;
  return s;
}

std::mutex poster_mutex;
std::function<void(std::function<void()>)> main_poster;

}  // namespace

asio::io_context& runtime() { return state().context; }
asio::any_io_executor runtime_executor() { return state().context.get_executor(); }
asio::thread_pool& blocking_pool() { return state().blocking; }
void stop_runtime() { state().stop(); }

void spawn(Task<void> task, std::function<void(std::exception_ptr)> on_error) {
  asio::co_spawn(runtime_executor(), std::move(task), [on_error = std::move(on_error)](std::exception_ptr e) {
    if (e && on_error) on_error(e);
  });
}

namespace {

// A task without a result as one that answers true.
Task<bool> as_flag(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace

Task<void> run_on(Strand strand, Task<void> task) { co_await run_on(std::move(strand), as_flag(std::move(task))); }

Task<bool> detail::race_timer(Task<void> op, std::chrono::steady_clock::duration limit) {
  co_return (co_await race_timer(as_flag(std::move(op)), limit)).has_value();
}

Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
  return on_own_strand(detail::race_timer(std::move(op), limit));
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

void post_main(std::function<void()> f) {
  std::function<void(std::function<void()>)> poster;
  {
    std::lock_guard lock(poster_mutex);
    poster = main_poster;
  }
  if (poster) poster(std::move(f));
  else f();
}

void set_main_poster(std::function<void(std::function<void()>)> poster) {
  std::lock_guard lock(poster_mutex);
  main_poster = std::move(poster);
}

}  // namespace ob
