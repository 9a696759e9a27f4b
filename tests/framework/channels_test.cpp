// Data channels without a window: a channel the page never connects is dropped, and a producer can wait until the
// page has caught up. The test thread runs the main context that the channels flush on.
#include "framework/channels.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs the main context until `done` holds; false when the safety limit passed first.
bool run_main_until(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The page's end of a channel: a pipe as small as the system allows, its write side non-blocking like the bridge's.
struct PagePipe {
  int read_fd = -1, write_fd = -1;
  PagePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
    ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(write_fd, F_SETPIPE_SZ, 4096);
    ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
  }
  ~PagePipe() {
    if (read_fd >= 0) ::close(read_fd);
  }
  std::size_t drain() {
    char buf[65536];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    return total;
  }
};

class Channels : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  std::shared_ptr<fw::ChannelRegistry> registry = std::make_shared<fw::ChannelRegistry>();
};

}  // namespace

TEST_F(Channels, AChannelThePageNeverConnectsIsDropped) {
  registry->set_attach_limit(100ms);
  auto never = registry->open("aaaa");
  auto connected = registry->open("bbbb");
  PagePipe page;
  ASSERT_TRUE(registry->attach("bbbb", page.write_fd));
  EXPECT_TRUE(never->send_bytes(std::string(1000, 'x')));
  std::atomic<bool> released{false};
  never->when_below(1, [&] { released = true; });
  // Past the limit the unconnected channel is gone: its waiter is released and sends answer false.
  EXPECT_TRUE(run_main_until([&] { return !never->send_bytes("late"); }));
  EXPECT_TRUE(released);
  // The connected one outlives the limit.
  EXPECT_TRUE(connected->send_json("{}"));
  std::size_t got = 0;
  EXPECT_TRUE(run_main_until([&] { return (got += page.drain()) == 5 + 2; }));
}

TEST_F(Channels, AProducerWaitsUntilThePageHasCaughtUp) {
  auto sender = registry->open("cccc");
  PagePipe page;
  ASSERT_TRUE(registry->attach("cccc", page.write_fd));
  std::atomic<bool> at_once{false};
  sender->when_below(64 * 1024, [&] { at_once = true; });
  EXPECT_TRUE(at_once);

  const std::string block(256 * 1024, 'y');
  ASSERT_TRUE(sender->send_bytes(block));
  std::atomic<bool> caught_up{false};
  sender->when_below(64 * 1024, [&] { caught_up = true; });
  // Nothing read: the pipe fills, and the page stays behind.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(caught_up);
  std::size_t read = 0;
  EXPECT_TRUE(run_main_until([&] {
    read += page.drain();
    return caught_up.load();
  }));
  EXPECT_GT(read, block.size() - 64 * 1024);

  // A page that goes away releases whoever waits for it.
  ASSERT_TRUE(sender->send_bytes(block));
  std::atomic<bool> released{false};
  sender->when_below(1, [&] { released = true; });
  ::close(page.read_fd);
  page.read_fd = -1;
  EXPECT_TRUE(run_main_until([&] { return released.load(); }));
  EXPECT_FALSE(sender->send_bytes("late"));
}
