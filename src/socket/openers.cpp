// The console openers: a ticket from the provider, or a direct console URL checked against the provider's domain.
#include "socket/openers.h"

#include "api/api_client.h"
#include "core/text.h"
#include "dispatch/dispatch.h"
#include "socket/sockets.h"

namespace ob {

namespace {

// The one back end whose consoles are reached directly, without a ticket.
constexpr std::string_view direct_backend = "zavivorure";

// Only the first "{}" is replaced, and nothing is escaped: "/kvm/{}/console" with id "7" gives
// "/kvm/7/console". The commands below call check_id before an id gets here. A pattern without
// "{}" makes replace throw std::out_of_range.
std::string with_id(std::string_view pattern, const std::string& id) {
  std::string out(pattern);
  return out.replace(out.find("{}"), 2, id);
}

// Parsed once: the URL that passed the domain check is the URL connected to.
WsUrl direct_console_url(const OrderedJson& url) {
  // A missing url arrives here as a null value and fails the same way as one of the wrong type.
  if (!url.is_string()) throw AppError::make("invalid_data");
  try {
    // Parse errors and a refused host end in the same plain "invalid_data": the catch drops the
    // parser's reason.
    WsUrl parsed = parse_url(url.get<std::string>());
    if (direct_vnc_url_allowed(parsed, parse_url(site_url()).host)) return parsed;
  } catch (const AppError&) {
  }
  throw AppError::make("invalid_data");
}

// Asks for the console description first, since its backend field picks the route. Both routes
// answer an object with the socket's id and a password, which is null when there is none to hand
// to the page.
Task<OrderedJson> vnc_open(std::string machine, std::shared_ptr<fw::ChannelSender> channel) {
  OrderedJson console = co_await api_call("POST", with_id("/kvm/{}/console", machine), {}, OrderedJson::object());
  // Anything but an object with a string backend equal to direct_backend falls through to the
  // ticket route.
  const OrderedJson* backend = console.is_object() && console.contains("backend") ? &console["backend"] : nullptr;
  if (backend && backend->is_string() && backend->get<std::string>() == direct_backend) {
    WsUrl url = direct_console_url(console.contains("url") ? console["url"] : OrderedJson());
    std::vector<std::string> protocols =
        collect_protocols(console.contains("protocols") ? console["protocols"] : OrderedJson());
    // The direct route sends the site's URL as origin and the offered protocols; the ticket route
    // sends neither.
    std::string id = co_await socket_connect(std::move(url), site_url(), std::move(protocols), std::move(channel));
    co_return OrderedJson{{"id", id}, {"password", nullptr}};
  }
  std::string url = co_await ws_ticket_url("kvmconsole", machine, with_id("/ws/kvm/{}/console", machine));
  OrderedJson password = nullptr;
  // A password that is absent or not a string stays null and does not fail the command.
  if (console.is_object() && console.contains("password") && console["password"].is_string())
    password = console["password"];
  std::string id = co_await socket_connect(std::move(url), std::nullopt, {}, std::move(channel));
  co_return OrderedJson{{"id", id}, {"password", password}};
}

}  // namespace

Task<std::string> ws_ticket_url(std::string scope, std::string id, std::string path) {
  OrderedJson answer = co_await api_call("POST", "/ws/ticket", {}, OrderedJson{{"instance_id", id}, {"scope", scope}});
  if (!answer.is_object() || !answer.contains("ticket") || !answer["ticket"].is_string())
    throw AppError::make("invalid_data");
  WsUrl url = parse_url(api_base_url() + path);
  // The port needs no change: https and wss both default to 443, http and ws both to 80, so
  // explicit_port stays right after the swap.
  url.scheme = url.scheme == "https" ? "wss" : "ws";
  // Parsing made target at least "/", so appending is enough: "/ws/x" becomes "/ws/x?ticket=...",
  // and a path that already has a query gets "&".
  url.target += (url.target.find('?') == std::string::npos ? "?" : "&");
  url.target += "ticket=" + http::form_encode(answer["ticket"].get<std::string>());
  co_return url.text();
}

std::vector<std::string> collect_protocols(const OrderedJson& protocols) {
  std::vector<std::string> out;
  if (!protocols.is_array()) return out;
  for (const auto& item : protocols)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

void register_console_commands(CommandTable& table) {
  table.add("console_open", [](Args& a) -> Task<OrderedJson> {
    std::string instance = a.text("instance");
    auto channel = a.channel("channel");
    // The check comes before any request, because the id is pasted into a URL path.
    check_id(instance);
    std::string url = co_await ws_ticket_url("console", instance, with_id("/ws/instances/{}/console", instance));
    co_return co_await socket_connect(std::move(url), std::nullopt, {}, std::move(channel));
  });
  table.add("vnc_open", [](Args& a) -> Task<OrderedJson> {
    std::string machine = a.text("machine");
    auto channel = a.channel("channel");
    check_id(machine);
    co_return co_await vnc_open(std::move(machine), std::move(channel));
  });
}

}  // namespace ob
