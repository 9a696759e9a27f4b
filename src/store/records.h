// The stored records (hosts, settings, snippets, tunnels, keys, known hosts) and their JSON forms.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

enum class Protocol { ssh, ftp };
enum class FtpTls { explicit_, implicit, none };

struct Auth {
  enum class Type { password, keyFile, appKey, agent };
  Type type = Type::password;
  std::string path;  // keyFile
  std::string id;    // appKey
  bool operator==(const Auth&) const = default;
};

struct Host {
  std::string id;
  std::string name;
  Protocol protocol = Protocol::ssh;
  std::string host;
  std::uint16_t port = 0;  // 0: the protocol's default
  std::string user;
  Auth auth;
  FtpTls tls = FtpTls::explicit_;
  std::string group;
  std::string note;
  std::optional<std::string> jump;
  std::string start_dir;
  std::string startup;
  bool operator==(const Host&) const = default;
};

struct Settings {
  std::string theme = "system";
  std::string language = "system";
  std::uint64_t parallel = 3;
  std::uint16_t font_size = 14;
  bool copy_on_select = false;
  bool show_hidden = true;
  std::string local_dir;
  bool operator==(const Settings&) const = default;
};
inline Settings default_settings() { return {}; }

struct Snippet {
  std::string id;
  std::string name;
  std::string command;
  bool operator==(const Snippet&) const = default;
};

struct Target {
  enum class Kind { host, kvm, instance, instanceSftp, local };
  Kind kind = Kind::local;
  std::string id;  // empty for local
  bool operator==(const Target&) const = default;
};

enum class TunnelKind { local, socks };

struct TunnelDef {
  std::string id;
  std::string name;
  std::optional<Target> target;  // none: cannot run
  TunnelKind kind = TunnelKind::local;
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  bool operator==(const TunnelDef&) const = default;
};

struct AppKey {
  std::string id;
  std::string name;
  std::string algorithm;
  std::string fingerprint;
  std::string public_key;
  std::int64_t created_at = 0;  // Unix milliseconds
  bool operator==(const AppKey&) const = default;
};

// "ssh host:port" / "tls host:port" -> accepted keys or fingerprints; std::string orders by bytes.
using KnownHosts = std::map<std::string, std::vector<std::string>>;

// Readers of one value (a command argument, or a member of a parsed file): keyed or positional form.
// They throw JsonError with the reader's message.
Host host_from_value(JsonCursor c);
Auth auth_from_value(JsonCursor c);
Settings settings_from_value(JsonCursor c);
Snippet snippet_from_value(JsonCursor c);
std::vector<Snippet> snippets_from_value(JsonCursor c);
Target target_from_value(JsonCursor c);
std::optional<Target> optional_target_from_value(JsonCursor c);  // null: none
TunnelDef tunnel_from_value(JsonCursor c);
std::vector<TunnelDef> tunnels_from_value(JsonCursor c);
AppKey app_key_from_value(JsonCursor c);

// Readers of whole file texts: strict JSON, duplicate keys refused, messages with " at line L column C".
std::vector<Host> parse_host_list(std::string_view text);
Settings parse_settings(std::string_view text);
std::vector<Snippet> parse_snippet_list(std::string_view text);
std::vector<TunnelDef> parse_tunnel_list(std::string_view text);
std::vector<AppKey> parse_key_list(std::string_view text);
KnownHosts parse_known_hosts(std::string_view text);

// JSON values with every key in declared order; to_json_text gives the compact form of answers.
OrderedJson to_json(const Host& host);
OrderedJson to_json(const Auth& auth);
OrderedJson to_json(const Settings& settings);
OrderedJson to_json(const Snippet& snippet);
OrderedJson to_json(const Target& target);
OrderedJson to_json(const std::optional<Target>& target);  // null when absent
OrderedJson to_json(const TunnelDef& tunnel);
OrderedJson to_json(const AppKey& key);
OrderedJson to_json(const KnownHosts& known);

template <class T>
OrderedJson to_json(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(to_json(item));
  return out;
}

inline std::string serialize_host(const Host& host) { return to_json_text(to_json(host)); }

// The store files' pretty form: two-space indent, no final line feed.
template <class T>
std::string to_pretty_text(const T& value) {
  return to_pretty_json_text(to_json(value));
}

std::string_view protocol_name(Protocol protocol);
std::string_view ftp_tls_name(FtpTls tls);
std::string_view target_kind_name(Target::Kind kind);
std::string_view tunnel_kind_name(TunnelKind kind);

}  // namespace ob
