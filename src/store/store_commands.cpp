// Command bodies of the store: decode every argument, do the keychain step, then one locked file update.
#include "store/store_commands.h"
#include "core/shared_cell.h"

#include "core/text.h"
#include "secrets/secrets.h"
#include "store/store.h"

#include <algorithm>
#include <mutex>

namespace ob {

namespace {

// Carries out the edit commands on saved records: arguments are decoded first, so a bad one stops
// the command before anything is stored. Host commands then await the keychain and only afterwards
// take the store lock for a read, change and write without suspension. The other saves hand a
// whole decoded value to store_save, which locks by itself. This hook is shared state, and
// host_save calls it once the lock is released.
SharedCell<std::function<void(const Target&)>> forget_hook;

void forget_connection(const Target& target) {
  if (auto hook = forget_hook.get()) hook(target);
}

constexpr std::string_view kvm_prefix = "kvm:";

// The host commands share this account name; a record with id "kvm:7" uses "host:kvm:7".
std::string host_account(const std::string& id) { return "host:" + id; }

// Trimmed, with every leading "[" and trailing "]" removed, so a bracketed IPv6 literal is stored bare.
std::string normalise_address(std::string_view raw) {
  std::string address = trim_white_space(raw);
  std::size_t first = address.find_first_not_of('[');
  if (first == std::string::npos) return {};
  std::size_t last = address.find_last_not_of(']');
  // For "[::1]" first is 1 and last is 3, giving "::1". For "[]" first is 1 and last is 0, so the
  // length comes out as 0 and the result is empty.
  return address.substr(first, last - first + 1);
}

Task<OrderedJson> host_save(Args& a) {
  Host host = a.record("host", host_from_value);
  std::optional<std::string> secret = a.opt_text("secret");

  host.host = normalise_address(host.host);
  host.name = trim_white_space(host.name);
  bool kvm = host.id.starts_with(kvm_prefix);
  if (!kvm) {
    if (host.host.empty()) fail("host_empty");
    // The id must exist before the keychain step, which builds the account name from it.
    if (host.id.empty()) host.id = new_uuid();
  }
  if (host.name.empty()) host.name = host.host;

  // The keychain first and without the store lock: its failure leaves the file as it was.
  if (secret) {
    // An empty secret deletes the stored one; an absent secret leaves it untouched.
    if (secret->empty()) co_await secret_delete(host_account(host.id));
    else co_await secret_set(host_account(host.id), *secret);
  }
  {
    StoreGuard held = lock_store();
    std::vector<Host> hosts = read_hosts(held);
    auto same = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.id == host.id; });
    // Replacing in place keeps the host's position in the list.
    if (same != hosts.end()) *same = host;
    else hosts.push_back(host);
    write_hosts(held, hosts);
  }
  // The prefix is cut off here: "kvm:7" becomes kind kvm with id "7".
  forget_connection(kvm ? Target{Target::Kind::kvm, host.id.substr(kvm_prefix.size())}
                        : Target{Target::Kind::host, host.id});
  // The answer carries the new id and the normalised fields back to the caller.
  co_return to_json(host);
}

Task<OrderedJson> host_remove(Args& a) {
  std::string id = a.text("id");
  co_await secret_delete(host_account(id));
  {
    StoreGuard held = lock_store();
    std::vector<Host> hosts = read_hosts(held);
    std::erase_if(hosts, [&](const Host& h) { return h.id == id; });
    // Hosts that jumped through the removed one lose that reference, so no dangling id is saved.
    // An unknown id is no error.
    for (Host& h : hosts)
      if (h.jump == id) h.jump.reset();
    write_hosts(held, hosts);
  }
  co_return nullptr;
}

Task<OrderedJson> host_has_secret(Args& a) {
  std::string id = a.text("id");
  std::optional<std::string> stored = co_await secret_get(host_account(id));
  co_return stored.has_value();
}

Task<OrderedJson> settings_save(Args& a) {
  store_save(a.record("settings", settings_from_value));
  co_return nullptr;
}

Task<OrderedJson> snippets_save(Args& a) {
  store_save(a.record("snippets", snippets_from_value));
  co_return nullptr;
}

Task<OrderedJson> tunnels_save(Args& a) {
  store_save(a.record("tunnels", tunnels_from_value));
  co_return nullptr;
}

}  // namespace

void set_forget_connection_hook(std::function<void(const Target&)> hook) { forget_hook.set(std::move(hook)); }

void register_store_commands(CommandTable& table) {
  table.add("host_save", host_save);
  table.add("host_remove", host_remove);
  table.add("host_has_secret", host_has_secret);
  table.add("settings_save", settings_save);
  table.add("snippets_save", snippets_save);
  table.add("tunnels_save", tunnels_save);
}

}  // namespace ob
