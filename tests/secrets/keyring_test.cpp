// The keychain wrappers against the real Secret Service (gnome-keyring in a private D-Bus session).
#include "core/text.h"
#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

using namespace ob;

namespace {

// Starts the task on the runtime's executor and blocks the test thread until it ends; an exception
// in the task is rethrown here, which is what code_of relies on.
template <class T>
T run(Task<T> task) {
  return asio::co_spawn(runtime_executor(), std::move(task), asio::use_future).get();
}

// Answers "none" when nothing is thrown. Exceptions other than AppError pass through and fail the
// test.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code;
  }
  return "none";
}

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no D-Bus session (run through scripts/with-session)";
  }
  // Accounts of this test run only: test processes share one keyring session.
  const std::string prefix = "test:" + new_uuid() + ":";
};

}  // namespace

TEST_F(Keyring, MissingEntryIsNoFailure) {
  EXPECT_EQ(run(secret_get(prefix + "never")), std::nullopt);
  // Deleting an account that does not exist must not throw; a throw would fail the test.
  run(secret_delete(prefix + "never"));
}

TEST_F(Keyring, SetReplacesAndDeleteRemoves) {
  std::string account = prefix + "host:a/b c";
  run(secret_set(account, "first"));
  // Overwrites the first value with text that has UTF-8 characters of two, three and four bytes.
  run(secret_set(account, "Zürich € 𝄞"));
  EXPECT_EQ(run(secret_get(account)), std::optional<std::string>("Zürich € 𝄞"));
  // Account names are told apart by case, so "HOST:" finds nothing.
  EXPECT_EQ(run(secret_get(prefix + "HOST:a/b c")), std::nullopt);
  run(secret_delete(account));
  EXPECT_EQ(run(secret_get(account)), std::nullopt);
}

TEST_F(Keyring, AnyTextSurvivesIncludingNulAndEmpty) {
  // The length is given because a plain literal would end at the NUL: two letters, the NUL, four
  // letters and the line break make 8.
  std::string with_nul("pw\0tail\n", 8);
  run(secret_set(prefix + "nul", with_nul));
  EXPECT_EQ(run(secret_get(prefix + "nul")), std::optional<std::string>(with_nul));
  run(secret_set(prefix + "empty", ""));
  // A stored empty string is an entry of its own and differs from the nullopt of a missing one.
  EXPECT_EQ(run(secret_get(prefix + "empty")), std::optional<std::string>(""));
  run(secret_delete(prefix + "nul"));
  run(secret_delete(prefix + "empty"));
}

TEST_F(Keyring, SizeLimitsAreCheckedInUtf16Units) {
  // 1280 units: 638 surrogate pairs and four single units.
  std::string at_limit;
  // 638 pairs of two units and four single ones make 1276 + 4 = 1280. In UTF-8 the same text takes
  // 2559 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 638; ++i) at_limit += "𝄞";
  at_limit += "äöü!";
  run(secret_set(prefix + "big", at_limit));
  EXPECT_EQ(run(secret_get(prefix + "big")), std::optional<std::string>(at_limit));
  run(secret_delete(prefix + "big"));
  EXPECT_EQ(code_of([&] { run(secret_set(prefix + "big", std::string(1280, 'a'))); }), "none");
  EXPECT_EQ(code_of([&] { run(secret_set(prefix + "big", std::string(1281, 'a'))); }), "keychain");
  // One more unit makes 1281, which is refused although it holds far fewer characters.
  EXPECT_EQ(code_of([&] { run(secret_set(prefix + "big", at_limit + "x")); }), "keychain");
  run(secret_delete(prefix + "big"));

  // Pads the name to exactly 513 units, the longest that is accepted; the prefix is ASCII, so its
  // bytes and units are equal in number. With 514, set, get and delete are all refused.
  std::string account = prefix + std::string(513 - prefix.size(), 'x');
  EXPECT_EQ(code_of([&] { run(secret_set(account, "s")); }), "none");
  run(secret_delete(account));
  std::string too_long = account + "x";
  EXPECT_EQ(code_of([&] { run(secret_set(too_long, "s")); }), "keychain");
  EXPECT_EQ(code_of([&] { run(secret_get(too_long)); }), "keychain");
  EXPECT_EQ(code_of([&] { run(secret_delete(too_long)); }), "keychain");
}

TEST_F(Keyring, AccountsThatCannotBeNamedAreRefused) {
  // "host:a" followed by a NUL must never reach the entry of "host:a".
  run(secret_set(prefix + "host:a", "kept"));
  // The length 8 keeps the NUL and the "b" after it in the account name.
  EXPECT_EQ(code_of([&] { run(secret_set(prefix + std::string("host:a\0b", 8), "other")); }), "keychain");
  EXPECT_EQ(code_of([&] { run(secret_delete(prefix + "host:\xFF")); }), "keychain");
  // 0xC3 opens a two-byte UTF-8 sequence that never continues, so the value is not valid text.
  EXPECT_EQ(code_of([&] { run(secret_set(prefix + "s", "\xC3")); }), "keychain");
  EXPECT_EQ(run(secret_get(prefix + "host:a")), std::optional<std::string>("kept"));
  run(secret_delete(prefix + "host:a"));
}
