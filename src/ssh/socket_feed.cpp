// The session thread's socket reads in large blocks: recv and poll are defined here for the whole process (libssh
// calls them through the C library's names); a thread without a feed gets the C library's own behaviour.
#include "ssh/socket_feed.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace ob::ssh {

namespace {

constexpr std::size_t block_size = 256 * 1024;

thread_local SocketFeed* current = nullptr;

long plain_recv(int fd, void* buf, std::size_t len, int flags) {
  return ::recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

int plain_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  return ::ppoll(fds, count, timeout_ms < 0 ? nullptr : &limit, nullptr);
}

}  // namespace

SocketFeed::SocketFeed() : block_(std::make_unique_for_overwrite<char[]>(block_size)) { current = this; }

SocketFeed::~SocketFeed() { current = nullptr; }

long SocketFeed::recv(int fd, void* buf, std::size_t len, int flags) {
  if (fd != fd_ || flags != 0) return plain_recv(fd, buf, len, flags);
  if (begin_ == end_) {
    long n = plain_recv(fd, block_.get(), block_size, 0);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  std::size_t n = std::min(len, end_ - begin_);
  std::memcpy(buf, block_.get() + begin_, n);
  begin_ += n;
  return static_cast<long>(n);
}

}  // namespace ob::ssh

extern "C" {

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  if (auto* feed = ob::ssh::current) return feed->recv(fd, buf, len, flags);
  return ob::ssh::plain_recv(fd, buf, len, flags);
}

// Bytes held for the watched socket make it readable at once; the other descriptors wait for the next real poll,
// at most one block later.
int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (auto* feed = ob::ssh::current) {
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].events & POLLIN) || !feed->ready_for(fds[i].fd)) continue;
      for (nfds_t j = 0; j < count; ++j) fds[j].revents = 0;
      fds[i].revents = POLLIN;
      return 1;
    }
  }
  return ob::ssh::plain_poll(fds, count, timeout_ms);
}
}
