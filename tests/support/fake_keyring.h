// An in-memory keyring for logic tests; it can be told to fail.
#pragma once

#include "core/app_error.h"
#include "secrets/secrets.h"

#include <atomic>
#include <map>
#include <mutex>

namespace ob::test {

// Keeps secrets in a map behind a mutex, so logic can be tested without a system keyring. The get,
// set and remove calls go through check() first, so while failing is set they throw and leave the
// entries unchanged.
class FakeKeyring : public KeyringBackend {
 public:
  std::atomic<bool> failing{false};

  std::optional<std::string> get(const std::string& account) override {
    check();
    std::lock_guard lock(m_);
    auto it = entries_.find(account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& account, const std::string& secret) override {
    check();
    std::lock_guard lock(m_);
    entries_[account] = secret;
  }
  void remove(const std::string& account) override {
    check();
    std::lock_guard lock(m_);
    entries_.erase(account);
  }
  // Returns a copy and skips check(), so a test can inspect the entries while failing is set.
  std::map<std::string, std::string> snapshot() {
    std::lock_guard lock(m_);
    return entries_;
  }

 private:
  void check() const {
    if (failing) throw keychain_error("the fake keyring was told to fail");
  }
  std::mutex m_;
  std::map<std::string, std::string> entries_;
};

}  // namespace ob::test
