// The store files in a private data directory: loads that never fail, set-aside copies, atomic writes.
#include "data_dir.h"
#include "store/store.h"

#include <thread>

#include <sys/stat.h>

using namespace ob;

namespace {

// Plants text in the store's files, calls a load, save or locked read and write, then checks both
// the result and what is left on disk. The load calls give an empty list or the defaults when a
// file is bad, while the read calls under a StoreGuard throw an AppError if going on would lose
// data. An update holds one StoreGuard from its read to its write.
class Store : public test::DataDirTest {};

// Only an AppError is caught; another exception type passes through and fails the test. A call
// that throws nothing gives the "none" error, so a check for "io" fails on the code.
AppError app_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  return AppError::make("none");
}

Host named(std::string id) {
  Host h;
  h.id = std::move(id);
  h.host = "example.org";
  return h;
}

}  // namespace

TEST_F(Store, FreshDirectoryLoadsEmptyAndCreatesNothing) {
  EXPECT_TRUE(load_hosts().empty());
  EXPECT_TRUE(load_keys().empty());
  EXPECT_TRUE(load_tunnels().empty());
  EXPECT_TRUE(load_snippets().empty());
  EXPECT_TRUE(load_known_hosts().empty());
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(find_host("x"), std::nullopt);
  StoreGuard held = lock_store();
  EXPECT_TRUE(read_hosts(held).empty());
  EXPECT_TRUE(read_keys(held).empty());
  EXPECT_TRUE(read_known_hosts(held).empty());
  // Counted while the guard is still held: neither the reads nor taking the lock may leave a file
  // behind.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(Store, UnparsableFilesAreSetAsideOnce) {
  // In order: no text at all, a byte order mark before a valid array, two values, a cut-off array,
  // a repeated key, and well-formed JSON whose port is out of range. One bad field sets the whole
  // file aside.
  const char* unparsable[] = {"", "\xEF\xBB\xBF[]", "[] []", "[", "[{\"id\":\"a\",\"id\":\"b\"}]", "[{\"port\":-1}]"};
  for (const char* text : unparsable) {
    // Each text needs a directory without the last round's copy; otherwise the new copy would go
    // to hosts.json.broken.1 and entries() would be 2.
    SetUp();
    put("hosts.json", text);
    EXPECT_TRUE(load_hosts().empty()) << text;
    EXPECT_FALSE(exists("hosts.json")) << text;
    EXPECT_EQ(get("hosts.json.broken"), text);
    // The second load finds no file and leaves the copy alone.
    EXPECT_TRUE(load_hosts().empty());
    EXPECT_EQ(get("hosts.json.broken"), text);
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(Store, WhiteSpaceAroundTheValueParses) {
  put("snippets.json", " \n\t[{\"id\":\"s\"}]\r\n\n ");
  ASSERT_EQ(load_snippets().size(), 1u);
  EXPECT_TRUE(exists("snippets.json"));
  EXPECT_FALSE(exists("snippets.json.broken"));
}

TEST_F(Store, TwoBreaksInARowKeepBothCopies) {
  put("tunnels.json", "first");
  EXPECT_TRUE(load_tunnels().empty());
  put("tunnels.json", "second");
  EXPECT_TRUE(load_tunnels().empty());
  put("tunnels.json", "third");
  EXPECT_TRUE(load_tunnels().empty());
  // A copy takes the first free name, so an older one is not overwritten: .broken, then .broken.1,
  // then .broken.2.
  EXPECT_EQ(get("tunnels.json.broken"), "first");
  EXPECT_EQ(get("tunnels.json.broken.1"), "second");
  EXPECT_EQ(get("tunnels.json.broken.2"), "third");
}

TEST_F(Store, UnparsableSettingsGiveDefaults) {
  put("settings.json", "{\"theme\":\"dark\",}");
  EXPECT_EQ(load_settings(), default_settings());
  EXPECT_EQ(get("settings.json.broken"), "{\"theme\":\"dark\",}");
  // An unknown field (zoom) and absent ones (language, parallel) do not make the file broken; the
  // theme is still taken from it.
  put("settings.json", "{\"theme\":\"dark\",\"zoom\":2}");
  EXPECT_EQ(load_settings().theme, "dark");
}

TEST_F(Store, UnreadableFileIsLeftAloneAndStopsAnUpdate) {
  // A directory under the file's name makes the read fail even for root, which removing
  // permissions would not.
  std::filesystem::create_directory(file("hosts.json"));
  put("hosts.json/inside", "kept");
  EXPECT_TRUE(load_hosts().empty());
  EXPECT_TRUE(std::filesystem::is_directory(file("hosts.json")));
  StoreGuard held = lock_store();
  // The locked read throws where the load above gave an empty list, because an update would write
  // that list back over the hosts.
  EXPECT_EQ(app_error_of([&] { read_hosts(held); }).code, "io");
  EXPECT_EQ(get("hosts.json/inside"), "kept");
  EXPECT_FALSE(exists("hosts.json.broken"));
}

// A whole-list save after a load that could not read the file (it gave an empty list) must not replace the file.
TEST_F(Store, WholeListSavesNeverReplaceAFileThatCouldNotBeRead) {
  struct Case {
    std::string name;
    std::function<void()> save;
  };
  std::vector<Case> cases{
      {"tunnels.json", [] { store_save(load_tunnels()); }},
      {"snippets.json", [] { store_save(load_snippets()); }},
      {"settings.json", [] { store_save(load_settings()); }},
  };
  for (const auto& c : cases) {
    // A FIFO can be neither read as a store file nor mistaken for one that is absent. Opening it
    // plainly for reading would block without a writer, so the load must not wait on it.
    ASSERT_EQ(::mkfifo(file(c.name).c_str(), 0600), 0) << c.name;
    EXPECT_EQ(app_error_of(c.save).code, "io") << c.name;
    struct stat st {};
    // lstat looks at the name itself; a save that renamed its new file into place would show up
    // here as a regular file.
    ASSERT_EQ(::lstat(file(c.name).c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c.name;
    EXPECT_FALSE(exists(c.name + ".tmp")) << c.name;
    std::filesystem::remove(file(c.name));
    // Once the file is gone, the save goes through.
    c.save();
    EXPECT_TRUE(exists(c.name)) << c.name;
  }
}

TEST_F(Store, UpdateStopsWhenTheBrokenFileCannotBeSetAside) {
  put("keys.json", "not json");
  // Takes all the names from .broken (n = 0) through .broken.999, so no name is free for the copy.
  for (int n = 0; n < 1000; ++n) put("keys.json.broken" + (n ? "." + std::to_string(n) : std::string()), "old");
  EXPECT_TRUE(load_keys().empty());  // a plain load still gives the empty list
  StoreGuard held = lock_store();
  // The refusal comes from the read, before the caller has a list to write, so the unparsable text
  // stays in place.
  EXPECT_EQ(app_error_of([&] { read_keys(held); }).code, "already_exists");
  EXPECT_EQ(get("keys.json"), "not json");
}

TEST_F(Store, WritesThePrettyFormAtomically) {
  // A stale .tmp must not be taken for settings by the load, nor stop the save, after which it is
  // gone.
  put("settings.json.tmp", "left over from a crash");
  EXPECT_EQ(load_settings(), default_settings());
  store_save(default_settings());
  EXPECT_EQ(get("settings.json"),
            "{\n  \"theme\": \"system\",\n  \"language\": \"system\",\n  \"parallel\": 3,\n  \"fontSize\": 14,\n"
            "  \"copyOnSelect\": false,\n  \"showHidden\": true,\n  \"localDir\": \"\"\n}");
  EXPECT_FALSE(exists("settings.json.tmp"));
  store_save(std::vector<TunnelDef>{});
  EXPECT_EQ(get("tunnels.json"), "[]");
  store_save(std::vector<Snippet>{{"s", "n", "uptime"}});
  EXPECT_EQ(load_snippets(), (std::vector<Snippet>{{"s", "n", "uptime"}}));
  // Settings, tunnels and snippets: one file each, with no .tmp or .broken beside them.
  EXPECT_EQ(entries(), 3u);
}

TEST_F(Store, ReadModifyWriteOfKeysAndKnownHosts) {
  {
    // One guard covers the updates of both files, and the block releases it before the plain loads
    // below.
    StoreGuard held = lock_store();
    KnownHosts known = read_known_hosts(held);
    known["tls h:990"] = {};
    known["ssh h:22"] = {"ssh-ed25519 AAAA"};
    write_known_hosts(held, known);
    std::vector<AppKey> keys = read_keys(held);
    keys.push_back(AppKey{"k", "n", "ssh-ed25519", "SHA256:x", "ssh-ed25519 AAAA", 1734000000000});
    write_keys(held, keys);
  }
  // The whole text is compared, so key order counts: ssh comes before tls although tls was
  // inserted first. A host with no keys is kept as [] and counts towards the size of 2.
  EXPECT_EQ(get("known-hosts.json"), "{\n  \"ssh h:22\": [\n    \"ssh-ed25519 AAAA\"\n  ],\n  \"tls h:990\": []\n}");
  EXPECT_EQ(load_known_hosts().size(), 2u);
  ASSERT_EQ(load_keys().size(), 1u);
  // This value needs more than 32 bits, so a narrower type on the way to disk or back would change
  // it.
  EXPECT_EQ(load_keys()[0].created_at, 1734000000000);
}

TEST_F(Store, SaveIntoAVanishedDirectoryFailsAndLeavesNothing) {
  std::filesystem::remove_all(dir());
  EXPECT_EQ(app_error_of([] { store_save(default_settings()); }).code, "not_found");
  StoreGuard held = lock_store();
  EXPECT_EQ(app_error_of([&] { write_hosts(held, {}); }).code, "not_found");
  // Neither save may create the directory anew.
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(Store, ConcurrentUpdatesLoseNothing) {
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        // The guard must span read and write. If two threads read the same list, the later write
        // would drop the host the other had added.
        StoreGuard held = lock_store();
        std::vector<Host> hosts = read_hosts(held);
        hosts.push_back(named(std::to_string(t) + "-" + std::to_string(i)));
        write_hosts(held, hosts);
      }
    });
  for (auto& th : threads) th.join();
  // 8 threads with 10 hosts each make 80, with ids from 0-0 to 7-9; 7-10 is not made because i
  // stops at 9.
  EXPECT_EQ(load_hosts().size(), 80u);
  EXPECT_TRUE(find_host("7-9").has_value());
  EXPECT_FALSE(find_host("7-10").has_value());
}
