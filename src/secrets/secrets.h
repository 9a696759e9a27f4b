// The keychain: every secret (refresh token, host passwords, passphrases, private keys) lives here, never in files.
#pragma once

#include "core/runtime.h"

#include <memory>
#include <optional>
#include <string>

namespace ob {

// Blocking access to one credential store; failures throw AppError "keychain" (keychain_error).
class KeyringBackend {
 public:
  virtual ~KeyringBackend() = default;
  virtual std::optional<std::string> get(const std::string& account) = 0;  // none when missing
  virtual void set(const std::string& account, const std::string& secret) = 0;
  virtual void remove(const std::string& account) = 0;  // a missing entry is no failure
};

// The process's backend: the system keyring unless a test installed another.
void set_keyring_backend(std::shared_ptr<KeyringBackend> backend);
std::shared_ptr<KeyringBackend> keyring_backend();

// Asynchronous wrappers: the blocking half runs on the blocking pool.
Task<std::optional<std::string>> secret_get(std::string account);
Task<void> secret_set(std::string account, std::string secret);
Task<void> secret_delete(std::string account);

}  // namespace ob
