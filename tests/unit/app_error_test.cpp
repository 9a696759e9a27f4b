/*
 * Pins down the error value and its two JSON forms by comparing the exact dumped text, so key
 * order and absent keys count as much as the values. The other tests cover how details build up
 * through chained setters, that copies are independent, and what the named constructors fill in.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

using namespace ob;

TEST(AppError, JsonFormsLeaveOutAbsentMembers) {
  EXPECT_EQ(app_error_to_json(AppError::make("cancelled")).dump(), R"({"code":"cancelled"})");
  // An empty message is still a message: the key stays, while make() sets none and the key
  // disappears.
  EXPECT_EQ(app_error_to_json(AppError::with_source("io", "")).dump(), R"({"code":"io","message":""})");
  auto too_large = AppError::make("too_large").with_detail("limit", 4194304);
  EXPECT_EQ(app_error_to_json(too_large).dump(), R"({"code":"too_large","details":{"limit":4194304}})");
}

TEST(AppError, EventFormKeepsDeclaredOrderRejectionIsByteOrdered) {
  auto e = AppError::with_source("remote", "boom").with_status(500);
  EXPECT_EQ(app_error_to_json(e).dump(), R"({"code":"remote","message":"boom","details":{"status":500}})");
  // The value form sorts its keys, so "details" comes before "message" here.
  EXPECT_EQ(app_error_to_value(e).dump(), R"({"code":"remote","details":{"status":500},"message":"boom"})");
}

TEST(AppError, DetailSetters) {
  AppError string_details = AppError::make("x");
  string_details.details = "x";
  // Details that are not an object cannot take a key, so the string is replaced by a new object;
  // the object below keeps its other key.
  EXPECT_EQ(std::move(string_details).with_status(404).details.dump(), R"({"status":404})");

  AppError object_details = AppError::make("x");
  object_details.details = Json{{"other", 1}};
  EXPECT_EQ(std::move(object_details).with_status(404).details.dump(), R"({"other":1,"status":404})");

  // Setting the same key twice keeps the last value.
  EXPECT_EQ(AppError::make("x").with_status(401).with_status(403).details.dump(), R"({"status":403})");
  EXPECT_EQ(AppError::make("too_large").with_detail("limit", 4194304).with_status(413).details.dump(),
            R"({"limit":4194304,"status":413})");
}

TEST(AppError, CloneIsDeep) {
  AppError a = AppError::make("x").with_status(1);
  AppError b = a;
  EXPECT_EQ(a, b);
  b.details["status"] = 2;
  // The original must still hold 1 after the copy was changed to 2.
  EXPECT_EQ(a.details["status"], 1);
}

TEST(AppError, Constructors) {
  auto n = AppError::invalid_name("a/b");
  EXPECT_EQ(n.code, "invalid_name");
  EXPECT_EQ(n.message, "a/b");
  auto k = keychain_error("locked");
  EXPECT_EQ(k.code, "keychain");
  EXPECT_EQ(k.message, "locked");
  EXPECT_TRUE(k.details.is_null());
}
