#include "support/test_ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ob::test {

namespace {

constexpr int block_size = 64;
constexpr int lowest = 10000;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// As the servers bind: connections of earlier tests waiting out their close (TIME_WAIT) don't count.
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ports below the kernel's range for outgoing connections, or above it where that leaves more.
std::pair<int, int> usable_range() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low - lowest >= 65535 - high) return {lowest, low};
  return {high + 1, 65536};
}

struct Reservations {
  std::mutex lock;
  int next = 0;   // the next port to hand out in the held block
  int end = 0;    // past the held block
  int tried = 0;  // blocks tried so far; each is tried once per process
};

// Holds a block until the process ends: the lock file's descriptor is never closed, and no server inherits it.
bool take_block(int first) {
  const std::filesystem::path dir = "/tmp/ob-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int fd = ::open((dir / std::to_string(first)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd);
  return false;
}

}  // namespace

std::uint16_t reserve_ports(int count) {
  static Reservations held;
  if (count < 1 || count > block_size) throw std::invalid_argument("a port reservation takes 1 to 64 ports");
  static const auto [from, to] = usable_range();
  static const int blocks = (to - from) / block_size;
  std::lock_guard guard(held.lock);
  for (;;) {
    while (held.end - held.next >= count) {
      int first = held.next;
      bool all_free = true;
      for (int port = first; port < first + count && all_free; ++port) all_free = port_free(port);
      held.next += all_free ? count : 1;  // a port another program holds is skipped
      if (all_free) return static_cast<std::uint16_t>(first);
    }
    // Blocks are tried from a point that differs per process, so parallel tests rarely contend for one lock.
    const int start = static_cast<int>(::getpid()) % blocks;
    for (;;) {
      if (held.tried >= blocks) throw std::runtime_error("no test ports are left: every block is held");
      int first = from + (start + held.tried++) % blocks * block_size;
      if (take_block(first)) {
        held.next = first;
        held.end = first + block_size;
        break;
      }
    }
  }
}

bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace ob::test
