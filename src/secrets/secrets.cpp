// The asynchronous keychain wrappers and the backend cell.
#include "secrets/secrets.h"

#include <mutex>

namespace ob {

namespace {

std::mutex backend_mutex;
std::shared_ptr<KeyringBackend> installed;

}  // namespace

std::shared_ptr<KeyringBackend> make_system_keyring();

void set_keyring_backend(std::shared_ptr<KeyringBackend> backend) {
  std::lock_guard lock(backend_mutex);
  installed = std::move(backend);
}

std::shared_ptr<KeyringBackend> keyring_backend() {
  std::lock_guard lock(backend_mutex);
  if (!installed) installed = make_system_keyring();
  return installed;
}

namespace {

// A blocking half that died of anything but its own AppError still reports "keychain".
template <class F>
auto guarded(F f) {
  return [f = std::move(f)]() mutable {
    try {
      return f();
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      throw AppError::with_source("keychain", std::string("background task failed: ") + e.what());
    }
  };
}

}  // namespace

// The blocking half is built as a named local: g++ 12 can destroy a closure temporary twice when it stands
// inside the co_await expression itself.
Task<std::optional<std::string>> secret_get(std::string account) {
  auto work = guarded([backend = keyring_backend(), account = std::move(account)] { return backend->get(account); });
  co_return co_await run_blocking(std::move(work));
}

Task<void> secret_set(std::string account, std::string secret) {
  auto work = guarded([backend = keyring_backend(), account = std::move(account), secret = std::move(secret)] {
    backend->set(account, secret);
  });
  co_await run_blocking(std::move(work));
}

Task<void> secret_delete(std::string account) {
  auto work = guarded([backend = keyring_backend(), account = std::move(account)] { backend->remove(account); });
  co_await run_blocking(std::move(work));
}

}  // namespace ob
