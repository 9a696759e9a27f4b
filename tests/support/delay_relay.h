// A TCP relay on loopback that holds every byte for a fixed time in each direction: a long link for a TCP stream
// without a kernel delay queue. The relay itself never limits the rate; only the peers' own windows do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ob::test {

class DelayRelay {
 public:
  DelayRelay(std::uint16_t target_port, std::chrono::microseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();

  std::uint16_t target_;
  std::chrono::microseconds delay_;
  int fd_;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace ob::test
