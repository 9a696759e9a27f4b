// A value that one thread installs and others copy out: hooks and services wired at start-up or by tests.
#pragma once

#include <mutex>
#include <utility>

namespace ob {

template <class T>
class SharedCell {
 public:
  void set(T value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }
  // A copy, so that no lock is held while the caller uses it.
  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

}  // namespace ob
