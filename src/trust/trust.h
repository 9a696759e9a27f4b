// Host-key trust on first use, and the known-hosts operations that SSH and the FTPS back end share.
#pragma once

#include "core/runtime.h"
#include "keys/private_key.h"
#include "store/records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

class CommandTable;

// "ssh host:port" or "tls host:port": the host exactly as the connection uses it.
std::string known_host_key(std::string_view prefix, std::string_view host, std::uint16_t port);

// Each takes and releases STORE_LOCK by itself.
std::vector<std::string> known_host_entries(const std::string& key);  // empty when absent or unreadable
bool tls_fingerprint_known(const std::string& host, std::uint16_t port, const std::string& fingerprint);
// Algorithms of the readable trusted keys for host and port, RSA as "ssh-rsa".
std::vector<std::string> known_ssh_key_algorithms(const std::string& host, std::uint16_t port);
// The key's list becomes [value]; throws the store's write error.
void remember_known_host(const std::string& key, const std::string& value);
void forget_known_host(const std::string& key);

// Fingerprints for SSH key lines, other values unchanged.
std::vector<std::string> known_host_display(const std::vector<std::string>& values);
OrderedJson list_known_hosts(const KnownHosts& known);

// The check after key exchange: a trusted key passes; another is put to the user ("hostKey" prompt) and
// remembered when accepted. Rejects by throwing "cancelled", or the store's error when it cannot remember.
Task<void> check_server_key(std::string host, std::uint16_t port, keys::PublicKeyText server_key);

// "known_hosts", "known_host_forget".
void register_trust_commands(CommandTable& table);

}  // namespace ob
