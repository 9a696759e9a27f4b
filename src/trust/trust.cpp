// Trust on first use against "known-hosts.json", and the known-hosts commands.
#include "trust/trust.h"

#include "dispatch/dispatch.h"
#include "prompt/prompt.h"
#include "store/store.h"

#include <algorithm>

namespace ob {

// The prefix keeps SSH and TLS entries for one host and port apart: "tls", "example.org" and 990
// give "tls example.org:990". Saved entries are found by this exact text, so a changed format
// would no longer match them.
std::string known_host_key(std::string_view prefix, std::string_view host, std::uint16_t port) {
  return std::string(prefix) + " " + std::string(host) + ":" + std::to_string(port);
}

std::vector<std::string> known_host_entries(const std::string& key) {
  KnownHosts known = load_known_hosts();
  auto it = known.find(key);
  return it == known.end() ? std::vector<std::string>{} : it->second;
}

bool tls_fingerprint_known(const std::string& host, std::uint16_t port, const std::string& fingerprint) {
  auto list = known_host_entries(known_host_key("tls", host, port));
  // Plain text equality: a fingerprint written in another case or with other separators counts as
  // unknown.
  return std::find(list.begin(), list.end(), fingerprint) != list.end();
}

std::vector<std::string> known_ssh_key_algorithms(const std::string& host, std::uint16_t port) {
  std::vector<std::string> out;
  // A value with no readable algorithm is skipped; the rest keep their stored order, repeats
  // included.
  for (const auto& value : known_host_entries(known_host_key("ssh", host, port)))
    if (auto algorithm = keys::key_line_algorithm(value)) out.push_back(*algorithm);
  return out;
}

void remember_known_host(const std::string& key, const std::string& value) {
  // Held from the read through the write, so that a change made in between by another holder of
  // the lock is not overwritten.
  StoreGuard held = lock_store();
  KnownHosts known = read_known_hosts(held);
  known[key] = {value};
  write_known_hosts(held, known);
}

void forget_known_host(const std::string& key) {
  StoreGuard held = lock_store();
  KnownHosts known = read_known_hosts(held);
  known.erase(key);
  write_known_hosts(held, known);
}

std::vector<std::string> known_host_display(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(keys::key_fingerprint(v).value_or(v));
  return out;
}

OrderedJson list_known_hosts(const KnownHosts& known) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [key, values] : known) {
    OrderedJson entry = OrderedJson::object();
    entry["host"] = key;
    entry["fingerprints"] = known_host_display(values);
    out.push_back(std::move(entry));
  }
  return out;
}

Task<void> check_server_key(std::string host, std::uint16_t port, keys::PublicKeyText server_key) {
  std::string key = known_host_key("ssh", host, port);
  std::string text = server_key.line();
  auto stored = known_host_entries(key);
  // The whole key line is compared, and a match with any stored line is enough.
  if (std::find(stored.begin(), stored.end(), text) != stored.end()) co_return;
  HostKeyPrompt request;
  request.host = host;
  request.port = port;
  request.algorithm = server_key.algorithm;
  request.fingerprint = server_key.fingerprint;
  // Only the first stored line is shown as the previous key; on first contact the field stays
  // unset.
  if (!stored.empty()) request.previous = keys::key_fingerprint(stored.front());
  // The answer's values and "remember" play no part: accepting a host key always stores it.
  co_await ask_prompt(std::move(request));
  // Reached only if the prompt did not throw. With A and B stored, accepting C leaves C alone, so
  // A and B prompt again.
  remember_known_host(key, text);
}

void register_trust_commands(CommandTable& table) {
  table.add("known_hosts", [](Args&) -> Task<OrderedJson> { co_return list_known_hosts(load_known_hosts()); });
  table.add("known_host_forget", [](Args& a) -> Task<OrderedJson> {
    // Expects the full key as "known_hosts" lists it under "host", such as "ssh example.org:22",
    // not a bare host name.
    std::string key = a.text("host");
    forget_known_host(key);
    co_return OrderedJson(nullptr);
  });
}

}  // namespace ob
