// The command bodies of the provider account: API calls, downloads, session state and sign-out.
#include "api/commands.h"

#include "api/api_client.h"
#include "core/events.h"
#include "secrets/secrets.h"

namespace ob {

Task<bool> session_state() { co_return (co_await secret_get(session_account)).has_value(); }

Task<void> sign_out() {
  auto guard = co_await refresh_lock().lock();
  auto stored = co_await secret_get(session_account);
  if (stored) {
    auto request = token_endpoint_request("/auth/logout", *stored, api_limits().logout);
    // The provider's answer changes nothing: the local sign-out goes on whatever happens.
    try {
      co_await http::http_client().send(std::move(request));
    } catch (const AppError&) {
    }
  }
  co_await secret_delete(session_account);
  clear_token_cache();
  emit_main("session", false);
}

void register_api_commands(CommandTable& table) {
  table.add("api_request", [](Args& a) -> Task<OrderedJson> {
    auto method = a.text("method");
    auto path = a.text("path");
    auto query = a.opt_string_map("query");
    auto body = a.opt_json("body");
    // The token endpoints stay the client's own.
    if (path.starts_with("/auth/")) fail("forbidden");
    QueryPairs pairs;
    if (query)
      for (auto& [k, v] : *query) pairs.emplace_back(k, v);
    co_return co_await api_call(std::move(method), std::move(path), std::move(pairs), std::move(body));
  });
  table.add("api_download", [](Args& a) -> Task<OrderedJson> {
    auto path = a.text("path");
    auto target = a.text("target");
    co_return co_await api_download(std::move(path), std::move(target));
  });
  table.add("session_state", [](Args&) -> Task<OrderedJson> { co_return co_await session_state(); });
  table.add("sign_out", [](Args&) -> Task<OrderedJson> {
    co_await sign_out();
    co_return nullptr;
  });
}

}  // namespace ob
