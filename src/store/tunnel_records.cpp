// JSON forms of targets, tunnel definitions, application keys and the known-hosts map.
#include "store/record_reader.h"
#include "store/records.h"

namespace ob {

using records::In;

namespace {

// Converts between JSON and the target, tunnel, key and known-hosts records, using the tables
// below for both directions where enum names are concerned. Each record has one reader working on
// In, which is wrapped twice: for a single value and for a whole file text. The readers get an
// index from the shared helpers and cast it to an enum or select a field by it. The order of the
// tables must therefore match the enums and the field numbers.
constexpr std::string_view target_tags[] = {"host", "kvm", "instance", "instanceSftp", "local"};
constexpr std::string_view target_variants[] = {"Host", "Kvm", "Instance", "InstanceSftp", "Local"};
constexpr std::string_view target_payloads[] = {"id", "id", "id", "id", ""};
// The form only refers to the arrays above, so they must outlive it, as these static ones do.
constexpr records::TaggedForm target_form{"Target", target_tags, target_variants, target_payloads};

constexpr std::string_view tunnel_kind_names[] = {"local", "socks"};
// This order is both the positional array form and the case numbering in read_tunnel; a key
// inserted in the middle shifts both.
constexpr std::string_view tunnel_keys[] = {"id", "name", "target", "kind", "localPort", "remoteHost", "remotePort"};
constexpr std::string_view key_keys[] = {"id", "name", "algorithm", "fingerprint", "publicKey", "createdAt"};

Target read_target(In in) {
  records::Tagged t = records::read_tagged(in, target_form);
  return Target{static_cast<Target::Kind>(t.kind), std::move(t.payload)};
}

// Only an explicit null arrives here. A missing "target" key causes no call and leaves the member
// at its empty default.
std::optional<Target> read_optional_target(In in) {
  if (in.c.is_null()) return std::nullopt;
  return read_target(in);
}

TunnelDef read_tunnel(In in) {
  TunnelDef t;
  records::read_struct(in, "TunnelDef", tunnel_keys, [&t](std::size_t field, In v) {
    switch (field) {
      case 0: t.id = v.c.as_string(); break;
      case 1: t.name = v.c.as_string(); break;
      case 2: t.target = read_optional_target(v); break;
      case 3: t.kind = static_cast<TunnelKind>(records::read_unit_enum(v, tunnel_kind_names)); break;
      case 4: t.local_port = v.c.as_u16(); break;
      case 5: t.remote_host = v.c.as_string(); break;
      case 6: t.remote_port = v.c.as_u16(); break;
    }
  });
  return t;
}

AppKey read_key(In in) {
  AppKey k;
  records::read_struct(in, "AppKey", key_keys, [&k](std::size_t field, In v) {
    // The pointers follow the first five entries of key_keys, so field 4 writes public_key, and
    // field 5 falls through to the number.
    std::string* texts[] = {&k.id, &k.name, &k.algorithm, &k.fingerprint, &k.public_key};
    if (field < 5) *texts[field] = v.c.as_string();
    else k.created_at = v.c.as_i64();
  });
  return k;
}

// Members go into the sorted map in text order: a repeated key keeps the later list.
KnownHosts read_known_hosts(In in) {
  if (!in.c.value().is_object()) in.c.invalid_type("a map");
  KnownHosts out;
  for (const auto& [key, value] : members(in.c.value())) {
    In list = in.at(value);
    if (!list.c.value().is_array()) list.c.invalid_type("a sequence");
    std::vector<std::string> entries;
    // list.at passes on the position data and the text flag, so an error names the entry and not
    // the whole list.
    for (const auto& item : list.c.value()) entries.push_back(list.at(item).c.as_string());
    out[key] = std::move(entries);
  }
  return out;
}

}  // namespace

// Uses the same table as the reader, so a written name reads back as the same kind.
std::string_view target_kind_name(Target::Kind kind) { return target_tags[static_cast<std::size_t>(kind)]; }
std::string_view tunnel_kind_name(TunnelKind kind) { return tunnel_kind_names[static_cast<std::size_t>(kind)]; }

// The false flag selects the wording for values that did not come from a file text.
Target target_from_value(JsonCursor c) { return read_target(In{c, false}); }
std::optional<Target> optional_target_from_value(JsonCursor c) { return read_optional_target(In{c, false}); }
TunnelDef tunnel_from_value(JsonCursor c) { return read_tunnel(In{c, false}); }
std::vector<TunnelDef> tunnels_from_value(JsonCursor c) {
  return records::read_list<TunnelDef>(In{c, false}, read_tunnel);
}
AppKey app_key_from_value(JsonCursor c) { return read_key(In{c, false}); }

std::vector<TunnelDef> parse_tunnel_list(std::string_view text) {
  // The parsed document lives only inside read_text, so the lambda must return records that own
  // their strings.
  return records::read_text(text, [](In in) { return records::read_list<TunnelDef>(in, read_tunnel); });
}
std::vector<AppKey> parse_key_list(std::string_view text) {
  return records::read_text(text, [](In in) { return records::read_list<AppKey>(in, read_key); });
}
KnownHosts parse_known_hosts(std::string_view text) { return records::read_text(text, read_known_hosts); }

OrderedJson to_json(const Target& target) {
  OrderedJson o;
  o["type"] = target_kind_name(target.kind);
  // The local kind has no payload key, so it is written as {"type":"local"} without an id.
  if (target.kind != Target::Kind::local) o["id"] = target.id;
  return o;
}

// An absent target stays visible as null, which read_optional_target turns back into none.
OrderedJson to_json(const std::optional<Target>& target) { return target ? to_json(*target) : OrderedJson(nullptr); }

// Keys come out in the order they are assigned, so these lines fix the layout of the stored file.
OrderedJson to_json(const TunnelDef& t) {
  OrderedJson o;
  o["id"] = t.id;
  o["name"] = t.name;
  o["target"] = to_json(t.target);
  o["kind"] = tunnel_kind_name(t.kind);
  o["localPort"] = t.local_port;
  o["remoteHost"] = t.remote_host;
  o["remotePort"] = t.remote_port;
  return o;
}

OrderedJson to_json(const AppKey& k) {
  OrderedJson o;
  o["id"] = k.id;
  o["name"] = k.name;
  o["algorithm"] = k.algorithm;
  o["fingerprint"] = k.fingerprint;
  o["publicKey"] = k.public_key;
  o["createdAt"] = k.created_at;
  return o;
}

OrderedJson to_json(const KnownHosts& known) {
  // A default-constructed value would be null, and an empty map written that way would be refused
  // by read_known_hosts.
  OrderedJson o = OrderedJson::object();
  for (const auto& [key, entries] : known) o[key] = entries;
  return o;
}

}  // namespace ob
