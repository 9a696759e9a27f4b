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
  auto id = run_on_runtime([]() -> Task<std::thread::id> {
    co_return co_await run_blocking([] { return std::this_thread::get_id(); });
  }());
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
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(runtime_executor(), [&]() -> Task<void> {
      auto guard = co_await mutex.lock();
      int now = ++inside;
      most = std::max(most.load(), now);
      co_await sleep_for(2ms);
      --inside;
    }(), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 1);
}

TEST(Runtime, SemaphoreBoundsConcurrency) {
  AsyncSemaphore sem(runtime_executor(), 3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 12; ++i) {
    done.push_back(asio::co_spawn(runtime_executor(), [&]() -> Task<void> {
      co_await sem.acquire();
      int now = ++inside;
      most = std::max(most.load(), now);
      co_await sleep_for(3ms);
      --inside;
      sem.release();
    }(), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 3);
}

TEST(Runtime, OneShotDeliversOnceAndReportsClose) {
  OneShot<int> shot;
  EXPECT_TRUE(shot.set(7));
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
