// JSON forms of the user's own records: Host with Auth, Settings and Snippet.
#include "store/record_reader.h"
#include "store/records.h"

namespace ob {

using records::In;

namespace {

// Turns JSON into hosts, logins, settings and snippets and writes them back. The name tables drive
// both directions: reading casts a name's position to the enum, writing uses the enum as the
// index, so table order and enum order must stay equal. Key tables work alike, as a key's position
// is the field number its reader receives. The functions that take a cursor and those that take a
// whole text share the same readers.
constexpr std::string_view protocol_names[] = {"ssh", "ftp"};
constexpr std::string_view ftp_tls_names[] = {"explicit", "implicit", "none"};
// The auth tables are parallel and indexed by Auth::Type: position 1 joins "keyFile", "KeyFile"
// and the payload member "path". An empty payload name marks a kind that carries no data.
constexpr std::string_view auth_tags[] = {"password", "keyFile", "appKey", "agent"};
constexpr std::string_view auth_variants[] = {"Password", "KeyFile", "AppKey", "Agent"};
constexpr std::string_view auth_payloads[] = {"", "path", "id", ""};
constexpr records::TaggedForm auth_form{"Auth", auth_tags, auth_variants, auth_payloads};

// Positions are the case numbers in read_host: "port" stands at 4 and arrives at case 4. A key
// inserted in the middle shifts every later case.
constexpr std::string_view host_keys[] = {"id",  "name",  "protocol", "host", "port",     "user",   "auth",
                                          "tls", "group", "note",     "jump", "startDir", "startup"};
constexpr std::string_view settings_keys[] = {"theme",        "language",   "parallel", "fontSize",
                                              "copyOnSelect", "showHidden", "localDir"};
constexpr std::string_view snippet_keys[] = {"id", "name", "command"};

// The payload goes to the one member its kind uses; for password and agent both path and id keep
// their defaults.
Auth read_auth(In in) {
  records::Tagged t = records::read_tagged(in, auth_form);
  Auth auth;
  auth.type = static_cast<Auth::Type>(t.kind);
  if (auth.type == Auth::Type::keyFile) auth.path = std::move(t.payload);
  if (auth.type == Auth::Type::appKey) auth.id = std::move(t.payload);
  return auth;
}

// A field for which the callback is not called keeps the default that Host gives it.
Host read_host(In in) {
  Host h;
  records::read_struct(in, "Host", host_keys, [&h](std::size_t field, In v) {
    switch (field) {
      case 0: h.id = v.c.as_string(); break;
      case 1: h.name = v.c.as_string(); break;
      case 2: h.protocol = static_cast<Protocol>(records::read_unit_enum(v, protocol_names)); break;
      case 3: h.host = v.c.as_string(); break;
      case 4: h.port = v.c.as_u16(); break;
      case 5: h.user = v.c.as_string(); break;
      case 6: h.auth = read_auth(v); break;
      case 7: h.tls = static_cast<FtpTls>(records::read_unit_enum(v, ftp_tls_names)); break;
      case 8: h.group = v.c.as_string(); break;
      case 9: h.note = v.c.as_string(); break;
      // Null has to be tested before the string is read: it means no jump host, and to_json writes
      // that state back as null.
      case 10: h.jump = v.c.is_null() ? std::nullopt : std::optional<std::string>(v.c.as_string()); break;
      case 11: h.start_dir = v.c.as_string(); break;
      case 12: h.startup = v.c.as_string(); break;
    }
  });
  return h;
}

Settings read_settings(In in) {
  Settings s;
  records::read_struct(in, "Settings", settings_keys, [&s](std::size_t field, In v) {
    switch (field) {
      case 0: s.theme = v.c.as_string(); break;
      case 1: s.language = v.c.as_string(); break;
      case 2: s.parallel = v.c.as_u64(); break;
      case 3: s.font_size = v.c.as_u16(); break;
      case 4: s.copy_on_select = v.c.as_bool(); break;
      case 5: s.show_hidden = v.c.as_bool(); break;
      case 6: s.local_dir = v.c.as_string(); break;
    }
  });
  return s;
}

Snippet read_snippet(In in) {
  Snippet s;
  records::read_struct(in, "Snippet", snippet_keys, [&s](std::size_t field, In v) {
    // The slots follow snippet_keys, so field 2 is the command; a new key needs its slot at the
    // same position.
    std::string* slots[] = {&s.id, &s.name, &s.command};
    *slots[field] = v.c.as_string();
  });
  return s;
}

}  // namespace

// The enum value is used as an index without a range check, so it must be one that the table
// covers.
std::string_view protocol_name(Protocol protocol) { return protocol_names[static_cast<std::size_t>(protocol)]; }
std::string_view ftp_tls_name(FtpTls tls) { return ftp_tls_names[static_cast<std::size_t>(tls)]; }

Host host_from_value(JsonCursor c) { return read_host(In{c, false}); }
Auth auth_from_value(JsonCursor c) { return read_auth(In{c, false}); }
Settings settings_from_value(JsonCursor c) { return read_settings(In{c, false}); }
Snippet snippet_from_value(JsonCursor c) { return read_snippet(In{c, false}); }
std::vector<Snippet> snippets_from_value(JsonCursor c) {
  return records::read_list<Snippet>(In{c, false}, read_snippet);
}

std::vector<Host> parse_host_list(std::string_view text) {
  return records::read_text(text, [](In in) { return records::read_list<Host>(in, read_host); });
}
Settings parse_settings(std::string_view text) { return records::read_text(text, read_settings); }
std::vector<Snippet> parse_snippet_list(std::string_view text) {
  return records::read_text(text, [](In in) { return records::read_list<Snippet>(in, read_snippet); });
}

// Only the member that belongs to the type is written: an appKey login whose path is also set
// yields just "type" and "id".
OrderedJson to_json(const Auth& auth) {
  OrderedJson o;
  o["type"] = auth_tags[static_cast<std::size_t>(auth.type)];
  if (auth.type == Auth::Type::keyFile) o["path"] = auth.path;
  if (auth.type == Auth::Type::appKey) o["id"] = auth.id;
  return o;
}

// Keys must be spelled as in host_keys, or read_host will not find them again. Port 0 is written
// as it stands; the default of 22 is filled in when a target is resolved.
OrderedJson to_json(const Host& h) {
  OrderedJson o;
  o["id"] = h.id;
  o["name"] = h.name;
  o["protocol"] = protocol_name(h.protocol);
  o["host"] = h.host;
  o["port"] = h.port;
  o["user"] = h.user;
  o["auth"] = to_json(h.auth);
  o["tls"] = ftp_tls_name(h.tls);
  o["group"] = h.group;
  o["note"] = h.note;
  o["jump"] = h.jump ? OrderedJson(*h.jump) : OrderedJson(nullptr);
  o["startDir"] = h.start_dir;
  o["startup"] = h.startup;
  return o;
}

// The same holds for settings_keys: the member font_size travels as "fontSize".
OrderedJson to_json(const Settings& s) {
  OrderedJson o;
  o["theme"] = s.theme;
  o["language"] = s.language;
  o["parallel"] = s.parallel;
  o["fontSize"] = s.font_size;
  o["copyOnSelect"] = s.copy_on_select;
  o["showHidden"] = s.show_hidden;
  o["localDir"] = s.local_dir;
  return o;
}

OrderedJson to_json(const Snippet& s) {
  OrderedJson o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["command"] = s.command;
  return o;
}

}  // namespace ob
