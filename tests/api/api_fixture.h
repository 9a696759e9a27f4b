// Shared set-up of the API tests: one fake provider per test process, the in-memory keyring, an event recorder.
#pragma once

#include "api/api_client.h"
#include "core/events.h"
#include "support/fake_keyring.h"
#include "support/fake_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace ob::test {

struct EventRecorder : AppHandle {
  std::mutex m;
  std::vector<std::string> seen;
  void emit_to(std::string_view label, std::string_view event, const std::string& payload) override {
    std::lock_guard lock(m);
    seen.push_back(std::string(label) + "|" + std::string(event) + "|" + payload);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(seen, {});
  }
};

// The in-memory keyring, which can also be told to fail only its deletes.
struct ApiKeyring : FakeKeyring {
  std::atomic<bool> failing_remove{false};
  void remove(const std::string& account) override {
    if (failing_remove) throw keychain_error("delete refused");
    FakeKeyring::remove(account);
  }
};

struct ApiWorld {
  FakeProvider fake;
  std::shared_ptr<ApiKeyring> keyring = std::make_shared<ApiKeyring>();
  std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
  static ApiWorld& get() {
    static ApiWorld world;
    return world;
  }

 private:
  ApiWorld() {
    set_keyring_backend(keyring);
    set_app_handle(events);
  }
};

// Runs a task on the run time and waits for it; a task that never ends fails the test instead of hanging it.
template <class T>
T run(Task<T> task) {
  auto future = asio::co_spawn(runtime_executor(), std::move(task), asio::use_future);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("task hung");
  return future.get();
}

template <class T>
AppError run_error(Task<T> task) {
  try {
    run(std::move(task));
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "the task did not fail";
  return AppError::make("none");
}

class ApiTest : public ::testing::Test {
 protected:
  ApiWorld& world = ApiWorld::get();
  FakeProvider& fake = world.fake;

  void SetUp() override {
    fake.reset();
    world.keyring->failing = false;
    world.keyring->failing_remove = false;
    for (auto& [account, secret] : world.keyring->snapshot()) world.keyring->remove(account);
    clear_token_cache();
    set_unix_clock({});
    set_api_limits(ApiLimits{});
    http::http_client().set_limits(http::Limits{});
    use_origin(fake.http_origin());
    world.events->take();
  }

  void use_origin(const std::string& origin) { ::setenv("ORBEKHOST_API_BASE_URL", (origin + "/api/v1").c_str(), 1); }

  // A signed-in user: the keychain and the fake agree on the refresh token.
  void sign_in(const std::string& refresh = "r1") {
    world.keyring->set("session", refresh);
    fake.add_refresh_token(refresh);
  }

  std::size_t count(const std::string& path) { return fake.requests_to(path).size(); }
};

inline std::string b64url(const std::string& data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

inline std::string jwt_with_payload(const std::string& payload_json) {
  return b64url(R"({"alg":"none"})") + "." + b64url(payload_json) + ".sig";
}

// The header value of a recorded request, by case-insensitive name; empty when absent.
inline std::vector<std::pair<std::string, std::string>> lower_headers(const nlohmann::json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& h : request["headers"]) {
    std::string name = h[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, h[1]);
  }
  return out;
}

}  // namespace ob::test
