// store_key, read_key_file and the key commands.
#include "keys/key_store.h"

#include "core/error_map.h"
#include "core/fd.h"
#include "core/text.h"
#include "dispatch/dispatch.h"
#include "secrets/secrets.h"
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace ob {

namespace {

constexpr std::uintmax_t kMaxKeyFile = 65536;
constexpr std::size_t kMaxStoredKey = 1200;
constexpr const char* kAppKeyComment = "orbekhost-manager";
constexpr const char* kAppKeyName = "Orbekhost Manager";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only a regular file is read, and never past the limit: a device would be read until memory runs out, and a pipe
// would hold the worker for ever (it is opened without waiting for a writer).
std::string read_file_blocking(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw map_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw map_errno(errno);
  if (S_ISDIR(st.st_mode)) throw map_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw AppError::with_source("key_invalid", "not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxKeyFile) throw AppError::make("key_invalid");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw map_errno(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since it was measured.
    if (text.size() > kMaxKeyFile) throw AppError::make("key_invalid");
  }
  if (!is_valid_utf8(text)) throw AppError::with_source("io", "stream did not contain valid UTF-8");
  return text;
}

// Only one application key is ever made at a time, so that "keys.json" and the keychain agree.
AsyncMutex& app_key_lock() {
  static AsyncMutex m(runtime_executor());
  return m;
}

Task<OrderedJson> key_app() {
  auto guard = co_await app_key_lock().lock();
  for (const auto& k : load_keys()) {
    if (k.id != APP_KEY_ID) continue;
    auto secret = co_await secret_get(std::string("key:") + APP_KEY_ID);
    if (secret) co_return to_json(k);
    break;
  }
  auto work = [] { return keys::generate_key(kAppKeyComment); };
  keys::PrivateKey key = co_await run_blocking(std::move(work));
  AppKey stored = co_await store_key(APP_KEY_ID, kAppKeyName, std::move(key));
  co_return to_json(stored);
}

}  // namespace

Task<std::string> read_key_file(std::string path) {
  auto work = [path = std::move(path)] { return read_file_blocking(path); };
  co_return co_await run_blocking(std::move(work));
}

Task<AppKey> store_key(std::string id, std::string name, keys::PrivateKey key) {
  std::string text = keys::encode_openssh_private_key(key);
  keys::PublicKeyText pub = keys::public_key_text(key.key.get());
  AppKey record;
  record.id = id;
  record.name = trim_white_space(name);
  record.algorithm = pub.algorithm;
  record.fingerprint = pub.fingerprint;
  record.public_key = pub.line() + (key.comment.empty() ? "" : " " + key.comment);
  record.created_at = now_ms();
  if (text.size() > kMaxStoredKey) throw AppError::make("key_too_large");
  co_await secret_set("key:" + id, std::move(text));
  {
    StoreGuard held = lock_store();
    auto list = read_keys(held);
    std::erase_if(list, [&](const AppKey& k) { return k.id == record.id; });
    list.push_back(record);
    write_keys(held, list);
  }
  co_return record;
}

void register_key_commands(CommandTable& table) {
  table.add("key_create", [](Args& a) -> Task<OrderedJson> {
    std::string name = a.text("name");
    std::string comment = trim_white_space(name);
    if (comment.empty()) comment = kAppKeyName;
    auto work = [comment] { return keys::generate_key(comment); };
    keys::PrivateKey key = co_await run_blocking(std::move(work));
    AppKey stored = co_await store_key(new_uuid(), comment, std::move(key));
    co_return to_json(stored);
  });
  table.add("key_import", [](Args& a) -> Task<OrderedJson> {
    std::string name = a.text("name");
    std::string path = a.text("path");
    std::optional<std::string> passphrase = a.opt_text("passphrase");
    std::string text = co_await read_key_file(path);
    auto work = [text = std::move(text), passphrase] { return keys::decode_private_key(text, passphrase); };
    keys::PrivateKey key = co_await run_blocking(std::move(work));
    AppKey stored = co_await store_key(new_uuid(), name, std::move(key));
    co_return to_json(stored);
  });
  table.add("key_remove", [](Args& a) -> Task<OrderedJson> {
    std::string id = a.text("id");
    co_await secret_delete("key:" + id);
    {
      StoreGuard held = lock_store();
      auto list = read_keys(held);
      std::erase_if(list, [&](const AppKey& k) { return k.id == id; });
      write_keys(held, list);
    }
    co_return OrderedJson(nullptr);
  });
  table.add("key_app", [](Args&) -> Task<OrderedJson> { return key_app(); });
}

}  // namespace ob
