// Readers and writers of the stored records: defaults, refusals with their texts, and the written forms.
#include "store/records.h"

#include <gtest/gtest.h>

using namespace ob;

namespace {

// Reads a command-argument style value (parsed the way the dispatcher parses it: no positions, no duplicates).
template <class F>
std::string value_refusal(F reader, const std::string& json) {
  // Parsing stays outside the try block, so only the reader's own refusals become text; malformed
  // JSON in a table row would surface as an exception instead.
  OrderedJson v = OrderedJson::parse(json);
  try {
    reader(JsonCursor(v));
  } catch (const JsonError& e) {
    return e.message();
  }
  return "accepted";
}

// Counterpart of value_refusal for readers that take raw text. Those see the source itself, so
// their messages can end in a line and column and they can notice duplicate keys.
template <class F>
std::string text_refusal(F parse, const std::string& text) {
  try {
    parse(text);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "accepted";
}

// These three helpers let a JsonError escape, so they suit only input that must be accepted. The
// parsed value is a temporary that dies at the end of the return expression; the cursor must not
// be kept beyond it.
Host host(const std::string& json) { return host_from_value(JsonCursor(OrderedJson::parse(json))); }
TunnelDef tunnel(const std::string& json) { return tunnel_from_value(JsonCursor(OrderedJson::parse(json))); }
Target target(const std::string& json) { return target_from_value(JsonCursor(OrderedJson::parse(json))); }

struct Case {
  const char* input;
  // Compared as a whole, so a change of wording or punctuation in a reader fails the row.
  const char* message;  // "accepted" when read
};

}  // namespace

TEST(HostRecord, EmptyObjectTakesDefaults) {
  Host h = host("{}");
  EXPECT_EQ(h, Host{});
  // Unset fields are written too, in a fixed order, and an absent jump becomes null rather than
  // being left out.
  EXPECT_EQ(serialize_host(h),
            R"({"id":"","name":"","protocol":"ssh","host":"","port":0,"user":"","auth":{"type":"password"},)"
            R"("tls":"explicit","group":"","note":"","jump":null,"startDir":"","startup":""})");
}

// A missing field takes its default, but an explicit null is refused except for jump. A number of
// the right kind outside the range is an "invalid value" (65536 for a port), while a fraction,
// string or null is an "invalid type".
TEST(HostRecord, ValueReaderMessages) {
  // Enums such as protocol are read from a string or from a map with one key whose value is null.
  // Auth is tagged: in an object the tag may stand after its data, and in an array it comes first.
  // The lengths reported for an auth array leave out the tag, so ["appKey","k","x"] has length 2.
  // The record's own array counts everything: 13 fields fit, and a 14th element gives "invalid
  // length 14".
  const Case cases[] = {
      {R"({"port":65535})", "accepted"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":22.5})", "invalid type: floating point `22.5`, expected u16"},
      {R"({"port":"22"})", "invalid type: string \"22\", expected u16"},
      {R"({"port":null})", "invalid type: null, expected u16"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"protocol":"SSH"})", "unknown variant `SSH`, expected `ssh` or `ftp`"},
      {R"({"protocol":"sftp"})", "unknown variant `sftp`, expected `ssh` or `ftp`"},
      {R"({"protocol":{"ftp":null}})", "accepted"},
      {R"({"protocol":{"ftp":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"protocol":{}})", "invalid value: map, expected map with a single key"},
      {R"({"protocol":null})", "invalid type: null, expected string or map"},
      {R"({"tls":"tls"})", "unknown variant `tls`, expected one of `explicit`, `implicit`, `none`"},
      {R"({"auth":{"path":"C:\\keys\\id","type":"keyFile"}})", "accepted"},
      {R"({"auth":{"type":"keyFile"}})", "missing field `path`"},
      {R"({"auth":{"type":"appKey","path":"x"}})", "missing field `id`"},
      {R"({"auth":{"type":"keyFile","path":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"auth":{"path":"x"}})", "missing field `type`"},
      {R"({"auth":{"type":"pubkey"}})",
       "unknown variant `pubkey`, expected one of `password`, `keyFile`, `appKey`, `agent`"},
      {R"({"auth":{"type":1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"auth":"password"})", "invalid type: string \"password\", expected internally tagged enum Auth"},
      {R"({"auth":null})", "invalid type: null, expected internally tagged enum Auth"},
      {R"({"auth":[]})", "missing field `type`"},
      {R"({"auth":["keyFile"]})", "invalid length 0, expected struct variant Auth::KeyFile with 1 element"},
      {R"({"auth":["appKey","k","x"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"auth":["agent","x"]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"jump":1})", "invalid type: integer `1`, expected a string"},
      {R"(["a","b"])", "accepted"},
      {R"(["a","b","ssh","h",22,"u",["agent"],"none","g","n",null,"/","ls"])", "accepted"},
      {R"(["a","b","ssh","h",22,"u",["agent"],"none","g","n",null,"/","ls",1])",
       "invalid length 14, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Host"},
      {"null", "invalid type: null, expected struct Host"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_refusal(host_from_value, c.input), c.message) << c.input;
}

TEST(HostRecord, ReadsWhatTheFormAllows) {
  // The type may follow the path, and the unknown "color" field is skipped together with its
  // nested value.
  Host keyed =
      host(R"({"auth":{"path":"C:\\keys\\id","type":"keyFile"},"protocol":{"ftp":null},"color":[1,{"a":2}]})");
  EXPECT_EQ(keyed.auth, (Auth{Auth::Type::keyFile, "C:\\keys\\id", ""}));
  EXPECT_EQ(keyed.protocol, Protocol::ftp);
  // Data that the chosen auth type does not use is dropped: an agent entry keeps no path.
  EXPECT_EQ(host(R"({"auth":{"type":"agent","path":"x"}})").auth, (Auth{Auth::Type::agent, "", ""}));
  EXPECT_EQ(host(R"({"auth":["appKey","k1"]})").auth, (Auth{Auth::Type::appKey, "", "k1"}));
  // Null and the empty string stay distinct: null means no jump at all, "" is a jump with an empty
  // id.
  EXPECT_EQ(host(R"({"jump":null})").jump, std::nullopt);
  EXPECT_EQ(host(R"({"jump":""})").jump, std::optional<std::string>(""));
  // A short array fills fields from the front and leaves the rest at their defaults, hence port 0.
  Host positional = host(R"(["a","b"])");
  EXPECT_EQ(positional.id, "a");
  EXPECT_EQ(positional.name, "b");
  EXPECT_EQ(positional.port, 0);
  // Array positions follow the order in which the fields are written, so the output below lists
  // the same values in the same sequence.
  Host full = host(R"(["a","b","ftp","h",21,"u",["keyFile","/k"],"implicit","g","n","j","/srv","ls"])");
  EXPECT_EQ(to_json_text(to_json(full)),
            R"({"id":"a","name":"b","protocol":"ftp","host":"h","port":21,"user":"u",)"
            R"("auth":{"type":"keyFile","path":"/k"},"tls":"implicit","group":"g","note":"n","jump":"j",)"
            R"("startDir":"/srv","startup":"ls"})");
}

TEST(HostRecord, TextReaderMessagesCarryPositions) {
  const Case cases[] = {
      {R"([{"id":"a","id":"b"}])", "duplicate field `id` at line 1 column 19"},
      {"[{\"auth\":{\"type\":\"agent\",\n\"type\":\"agent\"}}]", "duplicate field `type` at line 2 column 15"},
      {R"([{"protocol":5}])", "expected value at line 1 column 14"},
      {R"([{"protocol":{"ftp":null,"x":1}}])", "expected value at line 1 column 31"},
      {R"([{"port":-1}])", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"([["a","b","ssh","h",22,"u",["agent"],"none","g","n",null,"/","ls",1]])",
       "trailing characters at line 1 column 67"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 2"},
      {R"([] x)", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" [ ]\n\n", "accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_refusal(parse_host_list, c.input), c.message) << c.input;
}

TEST(HostRecord, WrittenFormsRoundTrip) {
  Host h;
  h.id = "id/1";
  h.name = "Zürich \"prod\"\t\x01";
  h.host = "::1";
  h.port = 2222;
  h.auth = Auth{Auth::Type::appKey, "", "k"};
  h.jump = "j";
  EXPECT_EQ(serialize_host(h),
            "{\"id\":\"id/1\",\"name\":\"Zürich \\\"prod\\\"\\t\\u0001\",\"protocol\":\"ssh\",\"host\":\"::1\","
            "\"port\":2222,\"user\":\"\",\"auth\":{\"type\":\"appKey\",\"id\":\"k\"},\"tls\":\"explicit\","
            "\"group\":\"\",\"note\":\"\",\"jump\":\"j\",\"startDir\":\"\",\"startup\":\"\"}");
  // Pairs a filled record with a default one, so that both a set jump and a null jump survive the
  // round trip.
  std::vector<Host> list{h, Host{}};
  EXPECT_EQ(parse_host_list(to_pretty_text(list)), list);
  // An empty list stays on one line, and no pretty form ends with a newline.
  EXPECT_EQ(to_pretty_text(std::vector<Host>{}), "[]");
  EXPECT_EQ(to_pretty_text(std::vector<Host>{Host{}}),
            "[\n  {\n    \"id\": \"\",\n    \"name\": \"\",\n    \"protocol\": \"ssh\",\n    \"host\": \"\",\n"
            "    \"port\": 0,\n    \"user\": \"\",\n    \"auth\": {\n      \"type\": \"password\"\n    },\n"
            "    \"tls\": \"explicit\",\n    \"group\": \"\",\n    \"note\": \"\",\n    \"jump\": null,\n"
            "    \"startDir\": \"\",\n    \"startup\": \"\"\n  }\n]");
}

TEST(SettingsRecord, ReaderMessagesAndDefaults) {
  // The reader checks type and width but not whether a value is sensible: parallel accepts 0 and
  // 18446744073709551615, the largest u64. Settings has seven fields, so the eighth array element
  // is refused.
  const Case cases[] = {
      {R"({"parallel":0})", "accepted"},
      {R"({"parallel":18446744073709551615})", "accepted"},
      {R"({"parallel":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"parallel":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"fontSize":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"copyOnSelect":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"showHidden":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"theme":null})", "invalid type: null, expected a string"},
      {R"(["dark","de",4,12,true,false,"/x"])", "accepted"},
      {R"(["dark","de",4,12,true,false,"/x",1])", "invalid length 8, expected fewer elements in array"},
      {"[]", "accepted"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_refusal(settings_from_value, c.input), c.message) << c.input;
  EXPECT_EQ(parse_settings("{}"), default_settings());
  // The unknown "zoom" is ignored, and the absent parallel becomes 3, the value in
  // default_settings(), not zero.
  Settings s = parse_settings(R"({"zoom":2,"theme":"dark","language":"fr"})");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.language, "fr");
  EXPECT_EQ(s.parallel, 3u);
  // Column 24 is the closing quote of the second value, as with duplicate fields in a host.
  EXPECT_EQ(text_refusal(parse_settings, R"({"theme":"a","theme":"b"})"),
            "duplicate field `theme` at line 1 column 24");
}

TEST(SettingsRecord, DefaultPrettyFormIsExact) {
  // Pins the file form byte for byte: field order, two-space indent and no final newline.
  EXPECT_EQ(to_pretty_text(default_settings()),
            "{\n"
            "  \"theme\": \"system\",\n"
            "  \"language\": \"system\",\n"
            "  \"parallel\": 3,\n"
            "  \"fontSize\": 14,\n"
            "  \"copyOnSelect\": false,\n"
            "  \"showHidden\": true,\n"
            "  \"localDir\": \"\"\n"
            "}");
  // The compact form keeps the same field order, so the two writers differ only in white space.
  EXPECT_EQ(to_json_text(to_json(default_settings())),
            R"({"theme":"system","language":"system","parallel":3,"fontSize":14,"copyOnSelect":false,)"
            R"("showHidden":true,"localDir":""})");
}

TEST(SnippetRecord, ListReader) {
  // Neither null nor an empty object passes for an empty list. A bad element refuses the whole
  // list, and its message does not tell which element it was.
  const Case cases[] = {
      {"[]", "accepted"},
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"id":"a","command":5}])", "invalid type: integer `5`, expected a string"},
      {R"([["a","b","c","d"]])", "invalid length 4, expected fewer elements in array"},
      {R"([5])", "invalid type: integer `5`, expected struct Snippet"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_refusal(snippets_from_value, c.input), c.message) << c.input;
  // Object and array forms may be mixed in one list, and the repeated id "a" is kept, as the
  // reader does not check that ids are unique.
  auto list = snippets_from_value(JsonCursor(OrderedJson::parse(R"([{"id":"a","x":1},["a","n","ls -l"]])")));
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Snippet{"a", "", ""}));
  EXPECT_EQ(list[1], (Snippet{"a", "n", "ls -l"}));
  EXPECT_EQ(to_pretty_text(list),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"\",\n    \"command\": \"\"\n  },\n"
            "  {\n    \"id\": \"a\",\n    \"name\": \"n\",\n    \"command\": \"ls -l\"\n  }\n]");
  EXPECT_EQ(parse_snippet_list("[]"), std::vector<Snippet>{});
}

// The tag is matched exactly, so "Host" and " host" are both unknown. It is also judged before the
// data: {"type":7} complains about the tag although the id is missing as well.
TEST(TargetRecord, ReaderMessages) {
  // An empty id passes here. The local kind has no data: its object form ignores an id or other
  // extra fields, but its array form refuses a second element.
  const Case cases[] = {
      {R"({"type":"host","id":"abc"})", "accepted"},
      {R"({"type":"local","id":"x","extra":1})", "accepted"},
      {R"({"type":"instanceSftp","id":""})", "accepted"},
      {R"({"id":"7","type":"host","note":"x"})", "accepted"},
      {R"({"type":"Host","id":"a"})",
       "unknown variant `Host`, expected one of `host`, `kvm`, `instance`, `instanceSftp`, `local`"},
      {R"({"type":" host","id":"a"})",
       "unknown variant ` host`, expected one of `host`, `kvm`, `instance`, `instanceSftp`, `local`"},
      {R"({"id":"a"})", "missing field `type`"},
      {R"({"type":"kvm"})", "missing field `id`"},
      {R"({"type":"kvm","id":812})", "invalid type: integer `812`, expected a string"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"(["kvm","812"])", "accepted"},
      {R"(["local"])", "accepted"},
      {R"(["kvm"])", "invalid length 0, expected struct variant Target::Kvm with 1 element"},
      {R"(["instanceSftp"])", "invalid length 0, expected struct variant Target::InstanceSftp with 1 element"},
      {"[]", "missing field `type`"},
      {R"(["local","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["host","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"null", "invalid type: null, expected internally tagged enum Target"},
      {R"("host")", "invalid type: string \"host\", expected internally tagged enum Target"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_refusal(target_from_value, c.input), c.message) << c.input;
  // The tag may come after the id; key order does not matter.
  EXPECT_EQ(target(R"({"id":"7","type":"host"})"), (Target{Target::Kind::host, "7"}));
  EXPECT_EQ(target(R"(["kvm","812"])"), (Target{Target::Kind::kvm, "812"}));
  // The id given for a local target is not kept, so it is gone when the target is written again.
  EXPECT_EQ(to_json_text(to_json(target(R"({"type":"local","id":"x"})"))), R"({"type":"local"})");
  EXPECT_EQ(to_json_text(to_json(target(R"({"type":"kvm","id":"812"})"))), R"({"type":"kvm","id":"812"})");
  // A default-constructed OrderedJson is null, which the optional reader takes as "no target"
  // while target_from_value refuses it.
  EXPECT_EQ(optional_target_from_value(JsonCursor(OrderedJson())), std::nullopt);
}

TEST(TunnelRecord, ReaderMessages) {
  // What counts is how a number is written, not its value: 22.0 and 2e1 are floating point and
  // refused, the latter reported as 20.0. A null target is allowed, but one that is present is
  // checked in full, so a kvm target without an id refuses the tunnel.
  const Case cases[] = {
      {R"({"localPort":0,"remotePort":65535})", "accepted"},
      {R"({"localPort":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"localPort":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"localPort":22.0})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"localPort":2e1})", "invalid type: floating point `20.0`, expected u16"},
      {R"({"localPort":"22"})", "invalid type: string \"22\", expected u16"},
      {R"({"kind":"LOCAL"})", "unknown variant `LOCAL`, expected `local` or `socks`"},
      {R"({"kind":null})", "invalid type: null, expected string or map"},
      {R"({"kind":{"socks":null,"local":null}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"socks":null}})", "accepted"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"target":null})", "accepted"},
      {R"({"target":{"type":"kvm"}})", "missing field `id`"},
      {"[]", "accepted"},
      {R"(["t","n",null,"local",1,"h",2])", "accepted"},
      {R"(["t","n",null,"local",1,"h",2,3])", "invalid length 8, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct TunnelDef"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_refusal(tunnel_from_value, c.input), c.message) << c.input;
  EXPECT_EQ(value_refusal(tunnels_from_value, "null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(value_refusal(tunnels_from_value, "{}"), "invalid type: map, expected a sequence");
  // The unknown note disappears, and each field that was not given is written with its default,
  // including a null target and kind "local".
  TunnelDef t1 = tunnel(R"({"id":"t1","note":"x"})");
  EXPECT_EQ(to_json_text(to_json(t1)),
            R"({"id":"t1","name":"","target":null,"kind":"local","localPort":0,"remoteHost":"","remotePort":0})");
  EXPECT_EQ(tunnel(R"({"kind":{"socks":null}})").kind, TunnelKind::socks);
  // Column 49 is the closing brace of the target object, not the place of the repeated key; the
  // next check likewise ends at the brace in column 44.
  EXPECT_EQ(text_refusal(parse_tunnel_list, R"([{"target":{"type":"host","type":"host","id":"a"}}])"),
            "duplicate field `type` at line 1 column 49");
  EXPECT_EQ(text_refusal(parse_tunnel_list, R"([{"target":{"type":"host","id":"a","id":"b"}}])"),
            "duplicate field `id` at line 1 column 44");
  // The local kind ignores its id, so even a repeated one is not refused.
  EXPECT_EQ(text_refusal(parse_tunnel_list, R"([{"target":{"type":"local","id":"a","id":"b"}}])"), "accepted");
}

TEST(TunnelRecord, PrettyFormWithHostTargetIsExact) {
  // Every field differs from its default and the two ports differ from each other, so swapped or
  // dropped fields would show in the text.
  TunnelDef t{"t1", "db", Target{Target::Kind::host, "h1"}, TunnelKind::socks, 15432, "127.0.0.1", 5432};
  std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"t1\",\n"
      "    \"name\": \"db\",\n"
      "    \"target\": {\n"
      "      \"type\": \"host\",\n"
      "      \"id\": \"h1\"\n"
      "    },\n"
      "    \"kind\": \"socks\",\n"
      "    \"localPort\": 15432,\n"
      "    \"remoteHost\": \"127.0.0.1\",\n"
      "    \"remotePort\": 5432\n"
      "  }\n"
      "]";
  EXPECT_EQ(to_pretty_text(std::vector<TunnelDef>{t}), expected);
  // Reading the expected text back proves that the written form is also valid input.
  EXPECT_EQ(parse_tunnel_list(expected), std::vector<TunnelDef>{t});
  EXPECT_EQ(to_pretty_text(std::vector<TunnelDef>{}), "[]");
}

TEST(KeyRecord, ReaderMessages) {
  // Timestamps are signed 64-bit: -9223372036854775808 is the lowest value accepted, and
  // 9223372036854775808 is one above the highest. Exponent notation makes a number floating point
  // even when it is whole. An AppKey has six fields, so seven elements are too many.
  const Case cases[] = {
      {R"({"createdAt":1734000000000})", "accepted"},
      {R"({"createdAt":-1})", "accepted"},
      {R"({"createdAt":-9223372036854775808})", "accepted"},
      {R"({"createdAt":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"createdAt":1.734e12})", "invalid type: floating point `1.734e+12`, expected i64"},
      {R"({"createdAt":"1734000000000"})", "invalid type: string \"1734000000000\", expected i64"},
      {R"({"createdAt":null})", "invalid type: null, expected i64"},
      {R"({"publicKey":null})", "invalid type: null, expected a string"},
      {R"(["a","b","c","d","e",1,2])", "invalid length 7, expected fewer elements in array"},
      {"false", "invalid type: boolean `false`, expected struct AppKey"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_refusal(app_key_from_value, c.input), c.message) << c.input;
  // Mixes an object that has an unknown field and no createdAt, which becomes 0, with a complete
  // array whose negative time must be kept.
  auto keys =
      parse_key_list(R"([{"id":"k","comment":"x"},["k2","n","ssh-ed25519","SHA256:x","ssh-ed25519 AAAA",-1]])");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (AppKey{"k", "", "", "", "", 0}));
  EXPECT_EQ(
      to_json_text(to_json(keys[1])),
      R"({"id":"k2","name":"n","algorithm":"ssh-ed25519","fingerprint":"SHA256:x","publicKey":"ssh-ed25519 AAAA","createdAt":-1})");
  // 1e3 is shown as 1000.0, and column 17 is its last character.
  EXPECT_EQ(text_refusal(parse_key_list, R"([{"createdAt":1e3}])"),
            "invalid type: floating point `1000.0`, expected i64 at line 1 column 17");
  EXPECT_EQ(to_pretty_text(std::vector<AppKey>{}), "[]");
}

TEST(KnownHosts, ReadsAndWritesSortedByBytes) {
  KnownHosts known = parse_known_hosts(
      R"({"tls 10.0.0.2:990":[],"ssh 9.0.0.1:22":["ssh-ed25519 AAAA1","ssh-rsa AAAA2"],"ssh 10.0.0.2:22":["k"]})");
  EXPECT_EQ(to_pretty_text(known),
            "{\n"
            "  \"ssh 10.0.0.2:22\": [\n"
            "    \"k\"\n"
            "  ],\n"
            "  \"ssh 9.0.0.1:22\": [\n"
            "    \"ssh-ed25519 AAAA1\",\n"
            "    \"ssh-rsa AAAA2\"\n"
            "  ],\n"
            "  \"tls 10.0.0.2:990\": []\n"
            "}");
  EXPECT_EQ(to_pretty_text(KnownHosts{}), "{}");
  // Here a repeated key is not an error: the last list replaces the earlier one, and the two are
  // not merged.
  EXPECT_EQ(parse_known_hosts(R"({"a":["1"],"a":["2","3"]})"), (KnownHosts{{"a", {"2", "3"}}}));
  // Positions point at the end of the offending value: null ends in column 9, the number 1 stands
  // in column 11.
  const Case refused[] = {
      {R"({"a":null})", "invalid type: null, expected a sequence at line 1 column 9"},
      {R"({"a":["x",1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 2"},
  };
  for (const Case& c : refused) EXPECT_EQ(text_refusal(parse_known_hosts, c.input), c.message) << c.input;
}
