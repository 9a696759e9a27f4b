// Each direction of a relayed connection: a reader stamps what arrives, a writer passes it on once its time is due.
#include "support/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

namespace ob::test {

namespace {

using Clock = std::chrono::steady_clock;

// Relays bytes between each accepted client and its own connection to the target, late by a fixed
// time both ways. A connection has two Lines and four threads: carry_in stamps and queues what it
// reads, carry_out sleeps until a piece is due and sends it. The end of data travels through the
// same queue, so a half-close is delayed too.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Nagle's algorithm could hold small pieces back and add to the set delay.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Bytes on their way; an empty piece is the end of data.
struct Line {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> pieces;

  void put(std::string bytes, Clock::time_point due) {
    std::lock_guard lock(m);
    pieces.emplace_back(due, std::move(bytes));
    cv.notify_one();
  }
  // Waits without a limit, so a Line must end with an empty piece; carry_in puts one on its way
  // out.
  std::pair<Clock::time_point, std::string> take() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !pieces.empty(); });
    auto p = std::move(pieces.front());
    pieces.pop_front();
    return p;
  }
};

void carry_in(int from, Line& line, std::chrono::microseconds delay) {
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) {
      line.put({}, Clock::now() + delay);
      return;
    }
    // Due times count from arrival, so delays overlap instead of adding up: with 50 ms, pieces
    // read at 0 and 1 ms are due at 50 and 51 ms.
    line.put(buf.substr(0, static_cast<std::size_t>(n)), Clock::now() + delay);
  }
}

void carry_out(Line& line, int to, int from) {
  for (;;) {
    auto [due, bytes] = line.take();
    std::this_thread::sleep_until(due);
    if (bytes.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    for (std::size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ::shutdown(from, SHUT_RDWR);  // the reader ends, and with it this direction
        // Discards what is queued until the end piece, which the reader puts once the shutdown
        // wakes it.
        for (;;)
          if (line.take().second.empty()) return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

DelayRelay::DelayRelay(std::uint16_t target_port, std::chrono::microseconds one_way)
    : target_(target_port), delay_(one_way), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // Port 0 lets the kernel choose a free port, read back after the bind.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("relay: listen");
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
  ::shutdown(fd_, SHUT_RDWR);
  // Once the acceptor has ended, no more sockets or threads are added, so the lists can be walked
  // to the end.
  acceptor_.join();
  {
    std::lock_guard lock(m_);
    for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  // Closed only after the joins; a descriptor closed earlier could be reused while a thread still
  // held its number.
  for (int s : sockets_) ::close(s);
  ::close(fd_);
}

void DelayRelay::accept_loop() {
  for (;;) {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    no_delay(client);
    no_delay(server);
    auto up = std::make_shared<Line>(), down = std::make_shared<Line>();
    std::lock_guard lock(m_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    auto d = delay_;
    threads_.emplace_back([=] { carry_in(client, *up, d); });
    threads_.emplace_back([=] { carry_out(*up, server, client); });
    threads_.emplace_back([=] { carry_in(server, *down, d); });
    threads_.emplace_back([=] { carry_out(*down, client, server); });
  }
}

}  // namespace ob::test
