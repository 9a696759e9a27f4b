/*
 * Runs the coroutine helpers on the runtime's own executor while the test thread blocks on
 * futures, so each test body reads as ordinary synchronous code. An exception thrown inside a task
 * comes out again at the future's get. The concurrency tests start several tasks that share
 * counters by reference, then get every future before judging the counters. Where a cancel must
 * work, the work sleeps 10 seconds and the test demands an answer in under 5.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace ob;
using namespace std::chrono_literals;

namespace {

template <class T>
T run_on_runtime(Task<T> task) {
  return asio::co_spawn(runtime_executor(), std::move(task), asio::use_future).get();
}

}  // namespace

TEST(Runtime, BlockingPoolRunsOffTheRuntimeAndPropagatesErrors) {
  auto caller = std::this_thread::get_id();
  auto id = run_on_runtime(
      []() -> Task<std::thread::id> { co_return co_await run_blocking([] { return std::this_thread::get_id(); }); }());
  EXPECT_NE(id, caller);
  EXPECT_THROW(run_on_runtime([]() -> Task<int> {
                 co_return co_await run_blocking([]() -> int { throw AppError::make("keychain"); });
               }()),
               AppError);
}

TEST(Runtime, MutexSerialisesAcrossAwaits) {
  AsyncMutex mutex;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::future<void>> done;
  done.reserve(8);
  // Each task outlives the lambda object that made it: what it uses comes as arguments, which the task keeps.
  auto holder = [](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& most) -> Task<void> {
    auto guard = co_await mutex.lock();
    int now = ++inside;
    // Load and store are two steps; the held guard keeps another holder from coming between them.
    most = std::max(most.load(), now);
    // Suspending with the guard held gives the other tasks a chance to enter, so a lock that did
    // not last across an await would push the maximum above 1.
    co_await sleep_for(2ms);
    --inside;
  };
  for (int i = 0; i < 8; ++i)
    done.push_back(asio::co_spawn(runtime_executor(), holder(mutex, inside, most), asio::use_future));
  // The tasks hold references to the mutex and the counters, so all must end before these locals
  // go.
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 1);
}

TEST(Runtime, SemaphoreBoundsConcurrency) {
  AsyncSemaphore sem(runtime_executor(), 3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::future<void>> done;
  done.reserve(12);
  auto holder = [](AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& most) -> Task<void> {
    co_await sem.acquire();
    int now = ++inside;
    most = std::max(most.load(), now);
    co_await sleep_for(3ms);
    --inside;
    sem.release();
  };
  for (int i = 0; i < 12; ++i)
    done.push_back(asio::co_spawn(runtime_executor(), holder(sem, inside, most), asio::use_future));
  for (auto& f : done) f.get();
  // Exactly 3: more would break the limit, fewer would mean that permits were left idle while
  // tasks waited.
  EXPECT_EQ(most.load(), 3);
}

TEST(Runtime, OneShotDeliversOnceAndReportsClose) {
  OneShot<int> shot;
  EXPECT_TRUE(shot.set(7));
  // The refused second set must not replace the first value: get still yields 7.
  EXPECT_FALSE(shot.set(8));
  EXPECT_EQ(run_on_runtime(shot.get()), 7);
  OneShot<int> closed;
  closed.close();
  EXPECT_EQ(run_on_runtime(closed.get()), std::nullopt);
}

TEST(Runtime, TimeoutCancelsSlowWork) {
  auto slow = []() -> Task<int> {
    co_await sleep_for(10s);
    co_return 1;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on_runtime(with_timeout(slow(), 20ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto fast = []() -> Task<int> { co_return 5; };
  EXPECT_EQ(run_on_runtime(with_timeout(fast(), 5s)), 5);
  EXPECT_FALSE(run_on_runtime(with_timeout([]() -> Task<void> { co_await sleep_for(10s); }(), 10ms)));
}

// Many limits that end while their work is between two awaits on another thread of the run time: the work
// keeps replacing its cancellation handler, so a cancel delivered from the timer's thread would meet it there.
TEST(Runtime, TimeoutsThatEndWhileTheirWorkRunsOnAnotherThread) {
  constexpr int tasks = 64, rounds = 40;
  auto busy = []() -> Task<int> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 400; ++i) {
      // An expiry of zero still makes the task wait on the timer, so 400 turns give many short
      // suspensions for a limit to hit.
      tick.expires_after(0ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return 1;
  };
  std::atomic<int> finished{0}, timed_out{0};
  std::vector<std::future<void>> done;
  done.reserve(tasks);
  auto runner = [](auto busy, int t, std::atomic<int>& finished, std::atomic<int>& timed_out) -> Task<void> {
    for (int r = 0; r < rounds; ++r) {
      // Spreads the limits over 0 to 1499 microseconds: t = 10 and r = 20 give 2390 % 1500 = 890.
      auto limit = std::chrono::microseconds((t * 37 + r * 101) % 1500);
      if (co_await with_timeout(busy(), limit)) ++finished;
      else ++timed_out;
    }
  };
  for (int t = 0; t < tasks; ++t)
    done.push_back(asio::co_spawn(runtime_executor(), runner(busy, t, finished, timed_out), asio::use_future));
  for (auto& f : done) f.get();
  // Each round counts once, as finished or timed out: 64 * 40 = 2560.
  EXPECT_EQ(finished + timed_out, tasks * rounds);
  EXPECT_GT(timed_out.load(), 0);
}

TEST(Runtime, ACancelReachesATaskOnItsOwnStrand) {
  using namespace asio::experimental::awaitable_operators;
  auto first = []() -> Task<std::size_t> {
    // The operator cancels the loser and waits for it to end before it returns. Index 1 is the
    // short sleep; a cancel that missed the other strand would hold the result back for 10
    // seconds.
    auto ended = co_await (on_own_strand(sleep_for(10s)) || sleep_for(20ms));
    co_return ended.index();
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_on_runtime(on_own_strand(first())), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
