// The store's commands through the dispatcher, with an in-memory keychain and a private data directory.
#include "data_dir.h"
#include "store/store.h"
#include "store/store_commands.h"
#include "support/command_call.h"
#include "support/fake_keyring.h"

#include <future>
#include <regex>
#include <set>

using namespace ob;
using namespace std::chrono_literals;

namespace {

using test::Outcome;

// Runs the registered store commands with JSON argument text and checks their effects in three
// places: the files in the data directory, the in-memory keychain and the list of targets whose
// connections were dropped. Each test gets a new keychain and command table and starts with an
// empty directory.
class StoreCommands : public test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    keyring = std::make_shared<test::FakeKeyring>();
    set_keyring_backend(keyring);
    register_store_commands(table);
    forgotten.clear();
    // The hook may run on the thread that executes a command, so it locks before it appends.
    set_forget_connection_hook([this](const Target& t) {
      std::lock_guard lock(forgotten_mutex);
      forgotten.push_back(t);
    });
  }
  // The hook captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { set_forget_connection_hook({}); }

  Outcome call(const std::string& name, const std::string& body) { return test::call(table, name, body); }
  // Shorthand for saves that must succeed. A refusal is recorded as a failure and yields a null
  // value instead of parsing the error text.
  OrderedJson saved(const std::string& body) {
    Outcome o = call("host_save", body);
    EXPECT_TRUE(o.resolved) << body << " -> " << o.text;
    return o.resolved ? OrderedJson::parse(o.text) : OrderedJson();
  }

  CommandTable table;
  std::shared_ptr<test::FakeKeyring> keyring;
  std::mutex forgotten_mutex;
  std::vector<Target> forgotten;
};

}  // namespace

TEST_F(StoreCommands, HostSaveMintsAnIdStoresTheSecretAndWritesThePrettyFile) {
  // The blank name falls back to the cleaned address, which loses its outer blanks and both pairs
  // of brackets. The secret is stored unchanged, trailing blank included.
  OrderedJson answer =
      saved(R"({"host":{"id":"","name":"  ","host":" [[2001:db8::1]] ","user":"root"},"secret":"pw 1 "})");
  std::string id = answer["id"];
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(answer["host"], "2001:db8::1");
  EXPECT_EQ(answer["name"], "2001:db8::1");
  EXPECT_EQ(keyring->snapshot(), (std::map<std::string, std::string>{{"host:" + id, "pw 1 "}}));

  Host expected;
  expected.id = id;
  expected.name = expected.host = "2001:db8::1";
  expected.user = "root";
  EXPECT_EQ(answer.dump(), serialize_host(expected));
  EXPECT_EQ(get("hosts.json"), to_pretty_text(std::vector<Host>{expected}));
  // Even a newly created host triggers the hook, under the id it was just given.
  EXPECT_EQ(forgotten, (std::vector<Target>{{Target::Kind::host, id}}));
}

TEST_F(StoreCommands, HostSaveNormalisesTheAddressAndName) {
  struct Case {
    const char* host;
    const char* stored;  // nullptr: refused with host_empty
  } cases[] = {
      {" [ fe80::1 ] ", " fe80::1 "},
      {"\t[[::1]]\n", "::1"},
      {"example.org", "example.org"},
      {"[]", nullptr},
      {"   ", nullptr},
      {"[[]]", nullptr},
  };
  for (const Case& c : cases) {
    // The constant id makes each accepted save replace the same record, which is why one host
    // remains after the loop.
    Outcome o = call("host_save", OrderedJson{{"host", {{"id", "h"}, {"host", c.host}}}}.dump());
    if (!c.stored) {
      EXPECT_EQ(o.text, R"({"code":"host_empty"})") << c.host;
      continue;
    }
    ASSERT_TRUE(o.resolved) << c.host;
    EXPECT_EQ(OrderedJson::parse(o.text)["host"], c.stored);
    EXPECT_EQ(OrderedJson::parse(o.text)["name"], c.stored);
  }
  EXPECT_EQ(load_hosts().size(), 1u);
  EXPECT_TRUE(keyring->snapshot().empty());

  // A KVM machine's settings need no address; the connection dropped is the machine's.
  OrderedJson kvm = saved(R"({"host":{"id":"kvm:812","host":" [] ","name":" "},"secret":null})");
  EXPECT_EQ(kvm["host"], "");
  EXPECT_EQ(kvm["name"], "");
  // The "kvm:" prefix selects the target kind and is cut off, leaving the machine's id "812".
  EXPECT_EQ(forgotten.back(), (Target{Target::Kind::kvm, "812"}));
  EXPECT_EQ(find_host("kvm:812")->id, "kvm:812");
  // Ids are compared with case, prefix included.
  EXPECT_EQ(find_host("KVM:812"), std::nullopt);
}

TEST_F(StoreCommands, SecretNullKeepsEmptyDeletes) {
  // The secret has three meanings: text stores it, null or a missing key keeps the old one, and an
  // empty string deletes it. The host changes with each save, so the final "h4" shows that the
  // record is updated in all of these cases.
  saved(R"({"host":{"id":"a","host":"h"},"secret":"pw"})");
  saved(R"({"host":{"id":"a","host":"h2"},"secret":null})");
  EXPECT_EQ(call("host_has_secret", R"({"id":"a"})").text, "true");
  saved(R"({"host":{"id":"a","host":"h3"}})");
  EXPECT_EQ(keyring->snapshot().at("host:a"), "pw");
  saved(R"({"host":{"id":"a","host":"h4"},"secret":""})");
  EXPECT_EQ(call("host_has_secret", R"({"id":"a"})").text, "false");
  EXPECT_EQ(call("host_has_secret", R"({"id":"A"})").text, "false");
  ASSERT_EQ(load_hosts().size(), 1u);
  EXPECT_EQ(load_hosts()[0].host, "h4");
}

TEST_F(StoreCommands, HostSaveReplacesTheFirstOfTwoRecords) {
  // With a repeated id, the save replaces the first match in its place; the later duplicate and
  // the order of the list stay as they were.
  put("hosts.json", R"([{"id":"d","name":"one"},{"id":"x"},{"id":"d","name":"two"}])");
  saved(R"({"host":{"id":"d","name":"new","host":"h"}})");
  std::vector<Host> hosts = load_hosts();
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].name, "new");
  EXPECT_EQ(hosts[2].name, "two");
}

TEST_F(StoreCommands, RefusedArgumentsChangeNothing) {
  // A known file is the baseline: afterwards the directory must hold just this entry with the same
  // bytes.
  put("hosts.json", "[]");
  struct Case {
    const char* name;
    const char* body;
    const char* rejection;
  } cases[] = {
      {"host_save", R"({"secret":"x"})",
       "invalid args `host` for command `host_save`: command host_save missing required key host"},
      {"host_save", R"({"host":{"host":"h","port":70000}})",
       "invalid args `host` for command `host_save`: invalid value: integer `70000`, expected u16"},
      {"host_save", R"({"host":"h"})",
       "invalid args `host` for command `host_save`: invalid type: string \"h\", expected struct Host"},
      {"host_save", R"({"host":{"host":"h","auth":{"type":"keyFile"}}})",
       "invalid args `host` for command `host_save`: missing field `path`"},
      {"host_save", R"({"host":{"host":"h","protocol":"SSH"}})",
       "invalid args `host` for command `host_save`: unknown variant `SSH`, expected `ssh` or `ftp`"},
      {"host_save", R"({"host":{"host":"h"},"secret":5})",
       "invalid args `secret` for command `host_save`: invalid type: integer `5`, expected a string"},
      {"host_remove", "{}",
       "invalid args `id` for command `host_remove`: command host_remove missing required key id"},
      {"host_has_secret", R"({"id":null})",
       "invalid args `id` for command `host_has_secret`: invalid type: null, expected a string"},
      {"settings_save", R"({"settings":{"parallel":-1}})",
       "invalid args `settings` for command `settings_save`: invalid value: integer `-1`, expected u64"},
      {"settings_save", R"({"settings":{"copyOnSelect":1}})",
       "invalid args `settings` for command `settings_save`: invalid type: integer `1`, expected a boolean"},
      {"snippets_save", R"({"snippets":{}})",
       "invalid args `snippets` for command `snippets_save`: invalid type: map, expected a sequence"},
      {"tunnels_save", R"({"tunnels":null})",
       "invalid args `tunnels` for command `tunnels_save`: invalid type: null, expected a sequence"},
      {"tunnels_save", R"({"tunnels":[{"target":{"type":"Host","id":"a"}}]})",
       "invalid args `tunnels` for command `tunnels_save`: unknown variant `Host`, expected one of `host`, `kvm`, "
       "`instance`, `instanceSftp`, `local`"},
      {"tunnels_save", "{}",
       "invalid args `tunnels` for command `tunnels_save`: command tunnels_save missing required key tunnels"},
  };
  for (const auto& c : cases) {
    Outcome o = call(c.name, c.body);
    EXPECT_FALSE(o.resolved) << c.body;
    // Argument errors are rejected as a plain JSON string, not as an object with a code, so the
    // expected text is encoded before comparing.
    EXPECT_EQ(o.text, OrderedJson(c.rejection).dump()) << c.body;
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(get("hosts.json"), "[]");
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(StoreCommands, FailingKeychainLeavesTheFileByteIdentical) {
  saved(R"({"host":{"id":"a","host":"h"},"secret":"pw"})");
  std::string before = get("hosts.json");
  // The setup save above already triggered the hook, so its entry is dropped before the failing
  // calls.
  forgotten.clear();
  keyring->failing = true;
  // One body replaces an existing host, the other adds one. The second has an empty secret, so a
  // save that merely deletes must report the keychain error too.
  for (const char* body :
       {R"({"host":{"id":"a","host":"other"},"secret":"new"})", R"({"host":{"id":"","host":"new"},"secret":""})"}) {
    Outcome o = call("host_save", body);
    EXPECT_FALSE(o.resolved);
    EXPECT_EQ(OrderedJson::parse(o.text)["code"], "keychain");
  }
  EXPECT_EQ(OrderedJson::parse(call("host_remove", R"({"id":"a"})").text)["code"], "keychain");
  EXPECT_EQ(OrderedJson::parse(call("host_has_secret", R"({"id":"a"})").text)["code"], "keychain");
  EXPECT_EQ(get("hosts.json"), before);
  EXPECT_TRUE(forgotten.empty());
  keyring->failing = false;
  // The refused save and the refused removal must both leave the old secret in place.
  EXPECT_EQ(keyring->snapshot().at("host:a"), "pw");
}

TEST_F(StoreCommands, UnreadableHostsFileStopsTheSave) {
  // A directory under the file's name makes reading fail. That differs from a missing file, which
  // counts as an empty list; here the save must stop and leave no temporary file behind.
  std::filesystem::create_directory(file("hosts.json"));
  Outcome o = call("host_save", R"({"host":{"id":"a","host":"h"}})");
  EXPECT_EQ(OrderedJson::parse(o.text)["code"], "io");
  EXPECT_TRUE(std::filesystem::is_directory(file("hosts.json")));
  EXPECT_FALSE(exists("hosts.json.tmp"));
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(StoreCommands, HostRemoveClearsJumpsAndTheSecret) {
  // Removal takes out both records with id "j", unlike a save, which touches only the first. The
  // jump of "b" pointed to "j" and is cleared; that of "c" names "x" and stays, although no such
  // host exists.
  put("hosts.json", R"([{"id":"j","host":"a"},{"id":"b","jump":"j"},{"id":"j"},{"id":"c","jump":"x"}])");
  keyring->set("host:j", "pw");
  EXPECT_EQ(call("host_remove", R"({"id":"j"})").text, "null");
  std::vector<Host> hosts = load_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].id, "b");
  EXPECT_EQ(hosts[0].jump, std::nullopt);
  EXPECT_EQ(hosts[1].jump, std::optional<std::string>("x"));
  EXPECT_TRUE(keyring->snapshot().empty());
  // Removing a host does not call the hook, whereas saving one does.
  EXPECT_TRUE(forgotten.empty());
  // With no file and no matching id the command still succeeds and writes an empty list.
  std::filesystem::remove(file("hosts.json"));
  EXPECT_EQ(call("host_remove", R"({"id":"none"})").text, "null");
  EXPECT_EQ(get("hosts.json"), "[]");
}

TEST_F(StoreCommands, SettingsSnippetsAndTunnelsAreReplacedWhole) {
  // Saving does not merge with earlier settings: a field left out returns to its default, here
  // font size 14. The value 100 is stored without being limited.
  EXPECT_EQ(call("settings_save", R"({"settings":{"theme":"dark","parallel":100}})").text, "null");
  Settings s = load_settings();
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.parallel, 100u);
  EXPECT_EQ(s.font_size, 14);
  EXPECT_EQ(call("snippets_save", R"({"snippets":[]})").text, "null");
  EXPECT_EQ(get("snippets.json"), "[]");
  EXPECT_EQ(call("snippets_save", R"({"snippets":[{"id":"s","name":"a"},["s","b","df -h"]]})").text, "null");
  // Snippets sharing an id are both kept, in the order given.
  EXPECT_EQ(load_snippets(), (std::vector<Snippet>{{"s", "a", ""}, {"s", "b", "df -h"}}));
  EXPECT_EQ(call("tunnels_save", R"({"tunnels":[{"id":"t1","note":"x"},{"id":"t1","kind":{"socks":null}}]})").text,
            "null");
  // Built from defaults to show what is written: the unknown note is dropped, and the map form of
  // kind comes out as a plain string.
  TunnelDef plain, socks;
  plain.id = socks.id = "t1";
  socks.kind = TunnelKind::socks;
  EXPECT_EQ(get("tunnels.json"), to_pretty_text(std::vector<TunnelDef>{plain, socks}));
  EXPECT_EQ(call("tunnels_save", R"({"tunnels":[]})").text, "null");
  EXPECT_EQ(get("tunnels.json"), "[]");
}

// Each save reads the whole list, adds its host and writes it back, so overlapping calls that were
// not serialised would overwrite each other's records.
TEST_F(StoreCommands, ConcurrentSavesOfDifferentHostsLoseNothing) {
  std::vector<std::future<Outcome>> calls;
  calls.reserve(24);
  // No id is sent, so each call creates its own record and its own keychain entry.
  for (int i = 0; i < 24; ++i)
    calls.push_back(test::start_call(
        table, "host_save", OrderedJson{{"host", {{"host", "h" + std::to_string(i)}}}, {"secret", "s"}}.dump()));
  for (auto& f : calls) {
    // The time limit turns a deadlock between the saves into a failed check before get() could
    // block.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get().resolved);
  }
  std::vector<Host> hosts = load_hosts();
  EXPECT_EQ(hosts.size(), 24u);
  EXPECT_EQ(keyring->snapshot().size(), 24u);
  // Each name is derived from its host, so 24 distinct names prove that no record was lost while
  // another was stored twice.
  std::set<std::string> names;
  for (const Host& h : hosts) names.insert(h.name);
  EXPECT_EQ(names.size(), 24u);
}
