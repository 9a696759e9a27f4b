// libssh 0.10 reads its socket 4 KiB per poll and recv: in a large download those calls cost the session thread
// about as much as all its other work. While a feed lives, libssh's reads of the watched socket on that thread are
// served from 256 KiB blocks read in one call; every other socket and thread goes straight to the C library.
#pragma once

#include <cstddef>
#include <memory>

namespace ob::ssh {

class SocketFeed {
 public:
  // Serves the calling thread until it is gone; no socket is watched yet.
  SocketFeed();
  ~SocketFeed();
  SocketFeed(const SocketFeed&) = delete;
  SocketFeed& operator=(const SocketFeed&) = delete;

  // The socket libssh reads (its own copy).
  void watch(int fd) { fd_ = fd; }

  // The C library's recv and poll for this thread's calls (defined beside them).
  long recv(int fd, void* buf, std::size_t len, int flags);
  bool ready_for(int fd) const { return fd == fd_ && begin_ != end_; }

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> block_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace ob::ssh
