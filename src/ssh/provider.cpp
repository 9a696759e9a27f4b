// KVM machines and instances' SFTP access from the provider's API, turned into connection specs.
#include "ssh/provider.h"

#include "api/api_client.h"
#include "core/text.h"
#include "keys/key_store.h"
#include "store/store.h"

namespace ob {

namespace {

// Asks the provider's API about a machine or an instance and turns the JSON answer into a
// connection spec or a password. Each coroutine checks the id before it becomes part of a request
// path. Answers are read through two lookup helpers that report an absent or wrongly typed member
// as empty, so the caller picks the fallback or the error.
const OrderedJson* member(const OrderedJson& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const OrderedJson& record, const char* name) {
  const OrderedJson* v = member(record, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Task<ConnectSpec> resolve_kvm(std::string id) {
  check_id(id);
  OrderedJson record = co_await api_get("/kvm/" + id);
  std::optional<std::string> address = text_member(record, "ipv4_address");
  // An empty string counts as absent, so the IPv6 address is used when the IPv4 one is missing,
  // null or empty.
  if (!address || address->empty()) address = text_member(record, "ipv6_address");
  if (!address || address->empty()) fail("no_address");

  // Saved values win field by field over the API's address and the defaults: an empty user becomes
  // "root" and port 0 becomes 22.
  Host saved = find_host("kvm:" + id).value_or(Host{});
  ConnectSpec spec;
  spec.auth = saved.auth;
  spec.label = text_member(record, "name").value_or("vServer");
  spec.host = saved.host.empty() ? *address : saved.host;
  spec.user = saved.user.empty() ? "root" : saved.user;
  spec.start_dir = saved.start_dir;
  spec.startup = saved.startup;
  spec.account = "host:kvm:" + id;
  spec.kvm_id = id;
  spec.jump = saved.jump;
  spec.port = saved.port == 0 ? 22 : saved.port;
  co_return spec;
}

Task<ConnectSpec> resolve_instance_sftp(std::string id) {
  check_id(id);
  OrderedJson record = co_await api_get("/instances/" + id + "/sftp");
  std::string host = text_member(record, "host").value_or("");
  const OrderedJson* available = member(record, "available");
  // Only a JSON true passes; the string "true" or the number 1 is refused like a missing member.
  if (host.empty() || !available || *available != OrderedJson(true)) fail("sftp_unavailable");
  ConnectSpec spec;
  spec.auth.type = Auth::Type::appKey;
  spec.auth.id = APP_KEY_ID;
  spec.label = "SFTP";
  spec.host = std::move(host);
  spec.user = text_member(record, "username").value_or("");
  spec.port = 22;
  if (const OrderedJson* port = member(record, "port"); port && port->is_number_unsigned())
    spec.port = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xffff);
  co_return spec;
}

Task<std::optional<std::string>> kvm_credentials_password(std::string id, std::string user) {
  check_id(id);
  OrderedJson credentials;
  try {
    credentials = co_await api_get("/kvm/" + id + "/credentials");
  } catch (const AppError&) {
    co_return std::nullopt;  // the user is asked instead
  }
  std::optional<std::string> password = text_member(credentials, "password");
  // A password that comes without a user name counts as root's. Any other mismatch yields nothing,
  // so one account's password is not offered for another.
  if (!password || text_member(credentials, "user").value_or("root") != user) co_return std::nullopt;
  co_return password;
}

}  // namespace ob
