// Loopback peers of the tunnel tests: an echo server, a server that speaks first and half-closes, and a client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ob::test {

inline void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Everything until the peer's end of data (or a reset, or the safety limit of the receive time-out).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// True when the peer ended the connection (end of data or reset) before the receive time-out passed.
inline bool ended_by_peer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || errno == ECONNRESET;
  }
}

inline std::string read_n(int fd, std::size_t count) {
  std::string out;
  char buf[4096];
  while (out.size() < count) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A connected client socket; the receive time-out only keeps a broken test from hanging.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  bool connected_ = false;
};

// A listener on 127.0.0.1 that serves each connection on a thread of its own.
// Echo: sends back what arrives and half-closes after the client's end of data.
// Greeter: sends its greeting, half-closes, then records what arrives until the client's end; while held it
// reads nothing.
class PeerServer {
 public:
  enum class Mode { echo, greeter };
  explicit PeerServer(Mode mode = Mode::echo, std::string greeting = {}, bool held = false)
      : mode_(mode), greeting_(std::move(greeting)), held_(held), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PeerServer() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(m_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  void release() {
    std::lock_guard lock(m_);
    held_ = false;
    cv_.notify_all();
  }

  // What the greeter received on its first n finished connections.
  std::vector<std::string> wait_received(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(m_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    if (mode_ == Mode::greeter) {
      send_all(c, greeting_);
      ::shutdown(c, SHUT_WR);
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !held_; });
      }
      std::string got = read_to_end(c);
      std::lock_guard lock(m_);
      received_.push_back(std::move(got));
      cv_.notify_all();
      return;
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      send_all(c, std::string(buf, static_cast<std::size_t>(n)));
    }
    ::shutdown(c, SHUT_WR);
  }

  Mode mode_;
  std::string greeting_;
  bool held_;
  int fd_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<std::string> received_;
};

}  // namespace ob::test
