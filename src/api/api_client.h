// The provider's REST API client: bearer tokens from a cache, refresh with rotation, one retry, error bodies.
#pragma once

#include "api/http_client.h"
#include "core/app_error.h"
#include "core/runtime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ob {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// none, json (re-sendable) or a stream (consumed by the first send, never resent).
using RequestBody = std::variant<std::monostate, OrderedJson, http::StreamBody>;

struct ApiRequest {
  std::string method;
  std::string path;  // appended to api_base_url() unchecked; callers check it
  QueryPairs query;
  RequestBody body;
  std::optional<http::Duration> timeout;  // whole exchange; none: only the client's connect and idle limits
};

// One request with the bearer token; answers a 2xx response with its body unread, else throws the AppError.
Task<std::unique_ptr<http::Response>> api_send(ApiRequest request);
// Checks method and path, sends with the call time-out, answers the body as JSON (null when empty).
Task<OrderedJson> api_call(std::string method, std::string path, QueryPairs query, std::optional<OrderedJson> body);
Task<OrderedJson> api_get(std::string path);

// A token valid for more than 30 more seconds, never the failed one; refreshes under the refresh lock.
Task<std::string> current_access_token(std::optional<std::string> failed = std::nullopt);

AppError api_error(std::uint16_t status, const OrderedJson& body);
std::int64_t jwt_exp(std::string_view token);
std::int64_t unix_now();

// The compiled-in origins; ORBEKHOST_API_BASE_URL and ORBEKHOST_SITE_BASE_URL replace them (tests).
std::string api_base_url();
std::string site_url();

// Method and path rules of api_call; each throws AppError "request_failed".
void check_method(std::string_view method);
void check_api_path(std::string_view path);
bool contains_dotdot(std::string_view text);

// A POST of {"refresh_token": token} to one of the provider's token endpoints ("/auth/refresh",
// "/auth/logout"): JSON body, no authorization and no accept header.
http::Request token_endpoint_request(std::string_view endpoint, const std::string& refresh_token,
                                     http::Duration timeout);

// Held by every refresh and by sign-out, so that they never overlap. Taken before the token cache.
AsyncMutex& refresh_lock();
// Forgets the cached access token (empty token, exp 0).
void clear_token_cache();

// Time and size limits of the provider calls; tests shorten them.
struct ApiLimits {
  http::Duration call = std::chrono::seconds(60);
  http::Duration refresh = std::chrono::seconds(20);
  http::Duration logout = std::chrono::seconds(8);
  std::size_t answer_bytes = 64 << 20;  // an answer is held and parsed whole
  std::size_t error_bytes = 64 << 10;   // token answers and error bodies carry a few short texts
};
ApiLimits api_limits();
void set_api_limits(ApiLimits limits);
// Replaces the clock behind unix_now (tests); an empty function restores the system clock.
void set_unix_clock(std::function<std::int64_t()> clock);

// The keychain account that holds the refresh token.
inline constexpr const char* session_account = "session";

}  // namespace ob
