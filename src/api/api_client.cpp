// The provider API client: path rules, token cache and refresh, the single retry and error bodies.
#include "api/api_client.h"

#include "core/error_map.h"
#include "core/events.h"
#include "core/json.h"
#include "secrets/secrets.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace ob {

namespace {

// Sends requests to the provider with a bearer token and turns refusals into AppErrors. api_call
// checks method and path, then api_send takes a token from the cache or from current_access_token;
// a 401 that blames the token leads to one refresh and one resend. A refresh runs under
// refresh_lock and stores the new refresh token before the access token enters the cache.
// cache_mutex guards the cache, settings_mutex the limits and the clock, and neither is held
// across a co_await.
constexpr std::string_view default_api_base_url = "https://api.orbekhost.com/api/v1";
constexpr std::string_view default_site_base_url = "https://www.orbekhost.com";
constexpr std::int64_t min_token_life = 30;
// Seconds of life assumed for a token whose exp cannot be read. Fetched at 1000, it is cached with
// exp 1300 and handed out up to 1269.
constexpr std::int64_t fallback_token_life = 300;

struct CachedToken {
  std::string token;
  std::int64_t exp = 0;
};

// Token and exp change together under the exclusive lock, so no reader sees one without the other.
// cached_token calls unix_now while holding this mutex, so settings_mutex may be taken inside it
// but never the other way round.
std::shared_mutex cache_mutex;
CachedToken cache;

std::mutex settings_mutex;
ApiLimits limits;
std::function<std::int64_t()> clock;

// A variable that is set but empty counts as unset.
std::string setting(const char* env, std::string_view fallback) {
  const char* value = std::getenv(env);
  return value && *value ? std::string(value) : std::string(fallback);
}

// A token from the cache that is good for more than 30 more seconds, unless it is the failed one.
std::optional<std::string> cached_token(const std::optional<std::string>& failed) {
  std::shared_lock lock(cache_mutex);
  // Covers the cleared cache too. With the clock at 1000, an exp of 1030 is refused and 1031 is
  // accepted.
  if (cache.token.empty() || cache.exp - unix_now() <= min_token_life) return std::nullopt;
  // When several requests fail with the same token, the first refresh replaces it and the others
  // then pass this test, so they need no refresh of their own.
  if (failed && *failed == cache.token) return std::nullopt;
  return cache.token;
}

// The body of an answer the caller will not use further: JSON, or null when it cannot be read or parsed.
Task<OrderedJson> tolerant_body(http::Response& response) {
  std::string text;
  try {
    // A body over the limit throws here as a broken connection does. Both end as null, and
    // api_error then goes by the status alone.
    text = co_await response.read_all(api_limits().error_bytes);
  } catch (const AppError&) {
    co_return OrderedJson();
  }
  auto value = parse_lenient(text);
  co_return value.is_discarded() ? OrderedJson() : value;
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Runs anew for each attempt and leaves the ApiRequest unchanged, so a resend carries the same
// JSON body with the new token.
http::Request build_request(const ApiRequest& r, const std::string& token) {
  http::Request out;
  out.method = r.method;
  out.url = api_base_url() + r.path;
  // check_api_path refuses '?' in a path, so the first pair can open the query: a = "x y" and b =
  // "1" give "?a=x+y&b=1".
  for (std::size_t i = 0; i < r.query.size(); ++i) {
    out.url += i == 0 ? '?' : '&';
    out.url += http::form_encode(r.query[i].first) + "=" + http::form_encode(r.query[i].second);
  }
  out.headers = {{"authorization", "Bearer " + token}, {"accept", "application/json"}};
  if (auto* json = std::get_if<OrderedJson>(&r.body)) {
    out.headers.emplace_back("content-type", "application/json");
    out.body = to_json_text(*json);
  } else if (auto* stream = std::get_if<http::StreamBody>(&r.body)) {
    out.headers.emplace_back("content-type", "application/octet-stream");
    out.body = *stream;
  }
  out.timeout = r.timeout;
  return out;
}

// The codes for which a new token may help. A 401 without a readable code becomes "request_failed"
// in api_error and so is not retried.
bool refused_token(const AppError& e) {
  return e.code == "unauthorized" || e.code == "token_expired" || e.code == "token_invalid";
}

// Gathers 6 bits per character and emits a byte as soon as 8 are pending; count is the number of
// pending low bits. "QUI" brings 18 bits, which give "AB" and two zero bits left over. Padding is
// refused, so callers strip it first.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Old bits fall off the top of the unsigned value without harm, as at most the low 12 are
    // still pending.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // A lone final character, or leftover bits that are not zero, is no canonical encoding.
  if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string api_base_url() { return setting("ORBEKHOST_API_BASE_URL", default_api_base_url); }
std::string site_url() { return setting("ORBEKHOST_SITE_BASE_URL", default_site_base_url); }

std::int64_t unix_now() {
  std::function<std::int64_t()> c;
  {
    // The clock is copied out and called unlocked, so a test clock may itself use the functions
    // that take settings_mutex.
    std::lock_guard lock(settings_mutex);
    c = clock;
  }
  if (c) return c();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void set_unix_clock(std::function<std::int64_t()> c) {
  std::lock_guard lock(settings_mutex);
  clock = std::move(c);
}

ApiLimits api_limits() {
  std::lock_guard lock(settings_mutex);
  return limits;
}

void set_api_limits(ApiLimits l) {
  std::lock_guard lock(settings_mutex);
  limits = l;
}

// Its callers hold refresh_lock and send the result straight through the HTTP client; api_send
// could ask for a refresh and wait for that same lock.
http::Request token_endpoint_request(std::string_view endpoint, const std::string& refresh_token,
                                     http::Duration timeout) {
  http::Request request;
  request.method = "POST";
  request.url = api_base_url() + std::string(endpoint);
  request.headers = {{"content-type", "application/json"}};
  request.body = to_json_text(OrderedJson{{"refresh_token", refresh_token}});
  request.timeout = timeout;
  return request;
}

AsyncMutex& refresh_lock() {
  static AsyncMutex lock;
  return lock;
}

// Sign-out and a refused refresh call this under refresh_lock, so no refresh running alongside can
// fill the cache again right after.
void clear_token_cache() {
  std::unique_lock lock(cache_mutex);
  cache = CachedToken{};
}

// Matches two dots anywhere, so "/a..b" is refused as well as "/a/../b".
bool contains_dotdot(std::string_view text) { return text.find("..") != std::string_view::npos; }

void check_method(std::string_view method) {
  if (!http::is_token(method)) fail("request_failed");
}

void check_api_path(std::string_view path) {
  if (path.empty() || path[0] != '/' || contains_dotdot(path) || path.find_first_of("#?\\") != std::string_view::npos)
    fail("request_failed");
}

// Expects {"error": {"code", "message", "details"}}. Each part may be missing, and one of the
// wrong type is ignored. Without a usable code, 404 gives "request_failed" and 503 gives
// "server_error".
AppError api_error(std::uint16_t status, const OrderedJson& body) {
  const OrderedJson* e = nullptr;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_object()) e = &*it;
  }
  auto member = [e](const char* name) -> const OrderedJson* {
    if (!e) return nullptr;
    auto it = e->find(name);
    return it == e->end() ? nullptr : &*it;
  };
  const OrderedJson* code = member("code");
  AppError err = AppError::make(code && code->is_string() ? code->get<std::string>()
                                                          : (status < 500 ? "request_failed" : "server_error"))
                     .with_status(status);
  if (const OrderedJson* message = member("message"); message && message->is_string())
    err.message = message->get<std::string>();
  if (const OrderedJson* details = member("details"); details && details->is_object())
    for (const auto& [k, v] : details->items()) err.details[k] = v;
  return err;
}

// Reads exp from the token's second part. 0 means that no usable value was found, which makes
// current_access_token fall back to fallback_token_life.
std::int64_t jwt_exp(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return 0;
  std::string_view payload = token.substr(first + 1);
  // Without a second dot find gives npos, and all the remaining text is the payload.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return 0;
  auto claims = parse_lenient<Json>(*bytes);
  if (claims.is_discarded() || !claims.is_object()) return 0;
  auto exp = claims.find("exp");
  if (exp == claims.end()) return 0;
  if (exp->is_number_unsigned()) {
    auto v = exp->get<std::uint64_t>();
    // A value above the signed range would turn negative in the cast, so it counts as unreadable.
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (exp->is_number_integer()) return exp->get<std::int64_t>();
  return 0;
}

Task<std::string> current_access_token(std::optional<std::string> failed) {
  // Callers that arrive during a refresh wait here, then find its token in the cache and send
  // nothing.
  auto guard = co_await refresh_lock().lock();
  if (auto token = cached_token(failed)) co_return *token;

  auto stored = co_await secret_get(session_account);
  if (!stored) fail("signed_out");

  auto request = token_endpoint_request("/auth/refresh", *stored, api_limits().refresh);
  auto response = co_await http::http_client().send(std::move(request));
  std::uint16_t status = response->status();
  OrderedJson body = co_await tolerant_body(*response);

  if (is_2xx(status)) {
    auto text_member = [&body](const char* name) -> const OrderedJson* {
      if (!body.is_object()) return nullptr;
      auto it = body.find(name);
      return it != body.end() && it->is_string() ? &*it : nullptr;
    };
    const OrderedJson* access = text_member("access_token");
    const OrderedJson* refresh = text_member("refresh_token");
    if (!access || !refresh) fail("invalid_data");
    std::string token = access->get<std::string>();
    // Stored before the access token is cached: if the keychain write throws, the call fails and
    // the cache stays as it was.
    co_await secret_set(session_account, refresh->get<std::string>());
    std::int64_t exp = jwt_exp(token);
    if (exp == 0) exp = unix_now() + fallback_token_life;
    {
      std::unique_lock lock(cache_mutex);
      cache = CachedToken{token, exp};
    }
    co_return token;
  }
  // Only these two statuses end the session. After any other, such as 503, the refresh token stays
  // stored and a later call can try again.
  if (status == 401 || status == 422) {
    co_await secret_delete(session_account);
    clear_token_cache();
    emit_main("session", false);
    fail("signed_out");
  }
  throw api_error(status, body);
}

Task<std::unique_ptr<http::Response>> api_send(ApiRequest request) {
  std::string token;
  // Asking the cache first, without refresh_lock, keeps requests that have a good token from
  // queuing behind a running refresh.
  if (auto cached = cached_token(std::nullopt)) token = *cached;
  else token = co_await current_access_token();
  bool retried = false;
  for (;;) {
    auto response = co_await http::http_client().send(build_request(request, token));
    std::uint16_t status = response->status();
    if (is_2xx(status)) co_return response;
    AppError err = api_error(status, co_await tolerant_body(*response));
    bool resendable = !std::holds_alternative<http::StreamBody>(request.body);
    // A second 401 finds retried set and throws, so the loop sends at most twice.
    if (status != 401 || !resendable || retried || !refused_token(err)) throw err;
    retried = true;
    // Naming the refused token keeps the cache from handing it out again while its exp still lies
    // ahead.
    token = co_await current_access_token(token);
  }
}

Task<OrderedJson> api_call(std::string method, std::string path, QueryPairs query, std::optional<OrderedJson> body) {
  check_method(method);
  check_api_path(path);
  ApiRequest request{std::move(method), std::move(path), std::move(query), {}, api_limits().call};
  if (body) request.body = std::move(*body);
  auto response = co_await api_send(std::move(request));
  std::string text = co_await response->read_all(api_limits().answer_bytes);
  if (text.empty()) co_return OrderedJson();
  // The strict reader gives the messages; the answer itself keeps one value per member, the last.
  try {
    JsonDocument doc;
    parse_strict(text, doc);
  } catch (const JsonError& e) {
    throw map_json_error(e);
  }
  co_return OrderedJson::parse(text);
}

Task<OrderedJson> api_get(std::string path) { return api_call("GET", std::move(path), {}, std::nullopt); }

}  // namespace ob
