// The system keyring through the Secret Service (libsecret), with the credential store's size limits.
#include "config/app_identity.h"
#include "core/app_error.h"
#include "core/text.h"
#include "secrets/secrets.h"

#include <libsecret/secret.h>

namespace ob {

namespace {

// Limits checked before libsecret is called. The first two count UTF-8 bytes; the last counts the
// secret as UTF-16, so 2560 allows 1280 ASCII characters but only 640 that need surrogate pairs.
constexpr std::size_t max_account_bytes = 513;
constexpr std::size_t max_target_bytes = 32767;
constexpr std::size_t max_secret_utf16_bytes = 2560;

// Static because libsecret gets a pointer to it on each call. With SECRET_SCHEMA_NONE the schema
// name takes part in matching, so changing it would hide entries already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.orbekhost.manager.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// The size the secret would have as UTF-16 (the unit the limit is stated in); utf8 is valid.
std::size_t utf16_bytes(const std::string& utf8) {
  std::size_t units = 0;
  // Unsigned, as a signed char would never reach 0xF0. For "aé😀" the lead bytes give 1 + 1 + 2
  // units, so 8 bytes.
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
  }
  return units * 2;
}

void check_entry(const std::string& account) {
  if (account.size() > max_account_bytes) throw keychain_error("the account name is too long for the keychain");
  // Attributes travel as C strings over D-Bus: a NUL would silently name another entry.
  if (account.find('\0') != std::string::npos || !is_valid_utf8(account))
    throw keychain_error("the account name cannot be stored in the keychain");
  // The 1 stands for a separator between the two names. With the account at its limit of 513, this
  // trips only for an identifier above 32253 bytes.
  if (account.size() + 1 + config::identifier.size() > max_target_bytes)
    throw keychain_error("the entry name is too long for the keychain");
}

[[noreturn]] void fail_with(GError* error) {
  // The message is copied before the error that owns it is freed. A null error is allowed, as set
  // can fail without one.
  std::string text = error ? error->message : "the keychain failed";
  if (error) g_error_free(error);
  throw keychain_error(text);
}

class SystemKeyring : public KeyringBackend {
 public:
  std::optional<std::string> get(const std::string& account) override {
    check_entry(account);
    GError* error = nullptr;
    std::string service(config::identifier);
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    // Checked before the value: a failed lookup also returns null and would otherwise pass for a
    // missing entry.
    if (error) fail_with(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copied by length, so zero bytes survive, and before the unref, since data belongs to value.
    // The UTF-8 check comes after the unref so that its throw leaks nothing.
    std::string secret(data, length);
    secret_value_unref(value);
    if (!is_valid_utf8(secret)) throw keychain_error("the stored secret is not valid text");
    return secret;
  }

  void set(const std::string& account, const std::string& secret) override {
    check_entry(account);
    if (!is_valid_utf8(secret)) throw keychain_error("the secret is not valid text");
    if (utf16_bytes(secret) > max_secret_utf16_bytes) throw keychain_error("the secret is too large for the keychain");
    GError* error = nullptr;
    std::string service(config::identifier);
    std::string label = service + ": " + account;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // An entry with the same service and account is replaced. The label is only for display and
    // plays no part in lookups.
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                    &error, "service", service.c_str(), "account", account.c_str(),
                                                    nullptr);
    secret_value_unref(value);
    if (!ok || error) fail_with(error);
  }

  void remove(const std::string& account) override {
    check_entry(account);
    GError* error = nullptr;
    std::string service(config::identifier);
    // The returned flag is ignored because it is also false when nothing matched; only error marks
    // a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) fail_with(error);
  }
};

}  // namespace

// Outside the unnamed namespace because secrets.cpp declares it and calls it on first use. The
// keyring itself is not contacted until an operation runs.
std::shared_ptr<KeyringBackend> make_system_keyring() { return std::make_shared<SystemKeyring>(); }

}  // namespace ob
