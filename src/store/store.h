// The six store files in the data directory and STORE_LOCK, the one lock over every access to them.
#pragma once

#include "store/records.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace ob {

inline constexpr std::string_view hosts_file = "hosts.json";
inline constexpr std::string_view keys_file = "keys.json";
inline constexpr std::string_view known_hosts_file = "known-hosts.json";
inline constexpr std::string_view tunnels_file = "tunnels.json";
inline constexpr std::string_view snippets_file = "snippets.json";
inline constexpr std::string_view settings_file = "settings.json";

// Holding STORE_LOCK. It guards the files only; hold it for synchronous file work and never across a co_await,
// and call no load_* or store_save while holding it (the lock is not recursive).
using StoreGuard = std::unique_lock<std::mutex>;
StoreGuard lock_store();

// Every operation below needs the data directory; before the setup step set it they throw std::logic_error
// "store::init fehlt" (a broken invariant, not an AppError).

// Loads take the lock and never fail: a missing or unreadable file gives the empty value (default settings);
// an unparsable one is set aside as name + ".broken" (".broken.1", ... when earlier copies exist) and gives it too.
std::vector<Host> load_hosts();
std::vector<AppKey> load_keys();
std::vector<TunnelDef> load_tunnels();
std::vector<Snippet> load_snippets();
KnownHosts load_known_hosts();
Settings load_settings();

// For a read-modify-write by a caller holding the lock. A missing file reads as empty and an unparsable one is
// set aside first; a file that exists but cannot be read, or cannot be set aside, throws the mapped I/O error,
// so that no update replaces data it could not see.
std::vector<Host> read_hosts(const StoreGuard& held);
std::vector<AppKey> read_keys(const StoreGuard& held);
KnownHosts read_known_hosts(const StoreGuard& held);

// Writes name + ".tmp" (pretty form), forces it to disk and moves it over the file. Throws the mapped I/O
// error; the file then keeps its former content and no temporary file stays behind.
void write_hosts(const StoreGuard& held, const std::vector<Host>& hosts);
void write_keys(const StoreGuard& held, const std::vector<AppKey>& keys);
void write_known_hosts(const StoreGuard& held, const KnownHosts& known);

// Whole-file replacement under the lock. A file that exists but cannot be read is never replaced: the save throws
// the mapped I/O error.
void store_save(const Settings& settings);
void store_save(const std::vector<Snippet>& snippets);
void store_save(const std::vector<TunnelDef>& tunnels);

// The first saved host with exactly this id (a "kvm:" record too); none when the file cannot be used.
std::optional<Host> find_host(std::string_view id);

}  // namespace ob
