// The file commands through the dispatcher: on the local disk, and on a recording fake for call order and failures.
#include "fake_fs.h"
#include "fs/local.h"
#include "fs/sessions.h"
#include "fs/stream.h"
#include "support.h"
#include "support/command_call.h"

#include <sys/stat.h>

using namespace ob;
using fs_test::FakeFs;
using fs_test::read_file;
using fs_test::run;
using fs_test::TempDir;
using fs_test::write_file;
using ob::test::Outcome;
using V = std::vector<std::string>;

namespace {

// Drives the file commands as a client would: arguments go in as JSON text, and the answer or
// rejection comes back as text that is compared literally. Disk behaviour is tested with the id
// "local" on temporary folders. Call order, early refusals and injected failures are tested with a
// FakeFs that Session puts into the global session registry and takes out again at the end of the
// test. Because that registry and the remote opener outlive a test, whatever a test installs there
// has to be removed before it returns.
const CommandTable& table() {
  // The table is filled on first use and then shared by the tests, so commands must not rely on a
  // fresh table.
  static CommandTable t = [] {
    CommandTable t;
    register_fs_commands(t);
    return t;
  }();
  return t;
}

Outcome call(const std::string& name, const OrderedJson& args) { return ob::test::call(table(), name, args.dump()); }

// Rejections are compared as text, so spacing and key order count: code comes first, then message.
std::string rejection(const std::string& code) { return R"({"code":")" + code + R"("})"; }
std::string rejection(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}}.dump();
}

// A fake registered as a session for the length of a test.
struct Session {
  // fs must stay declared before id, because members are initialised in declaration order and id
  // registers fs.
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
  std::string id = add_session(fs);
  ~Session() { close_session(id); }
};

OrderedJson doomed(const std::string& path, bool dir, bool link) {
  return {{"path", path}, {"dir", dir}, {"link", link}};
}

// Builds the array explicitly, because the JSON library's brace initialisation turns a list of
// pairs that start with a string into an object instead.
OrderedJson list(std::initializer_list<OrderedJson> items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The limit is given in bytes: 4 * 1024 * 1024 = 4194304.
const std::string too_large = R"({"code":"too_large","details":{"limit":4194304}})";

}  // namespace

TEST(FsOpen, LocalAnswersItsFixedIdAndHome) {
  Outcome o = call("fs_open", {{"target", {{"type", "local"}}}});
  ASSERT_TRUE(o.resolved) << o.text;
  // OrderedJson keeps insertion order, so comparing the dumps also fixes the order of the keys in
  // the answer.
  OrderedJson expected = {
      {"id", "local"}, {"home", run(LocalFs().home())}, {"kind", "local"}, {"label", ""}, {"chmod", false}};
  EXPECT_EQ(o.text, expected.dump());
}

TEST(FsOpen, TargetIsRefusedBeforeTheBodyRuns) {
  Outcome missing = call("fs_open", OrderedJson::object());
  EXPECT_EQ(missing.text,
            "\"invalid args `target` for command `fs_open`: command fs_open missing required key target\"");
  // A bare string, an object without a type and a type that is no string all fail while the
  // arguments are decoded. Only the prefix is compared, since the reason after it differs by case.
  for (const OrderedJson& target : {OrderedJson("local"), OrderedJson{{"id", "x"}}, OrderedJson{{"type", 5}}}) {
    Outcome o = call("fs_open", {{"target", target}});
    EXPECT_FALSE(o.resolved);
    EXPECT_TRUE(o.text.starts_with("\"invalid args `target` for command `fs_open`: ")) << o.text;
  }
}

TEST(FsOpen, RemoteSessionsAreRegisteredOnceOpened) {
  auto fake = std::make_shared<FakeFs>();
  std::vector<Target> asked;
  // Stands in for the real connection code. The id picks the outcome: "missing" fails, "www" comes
  // with a start directory, anything else comes without one. The target's kind picks the reported
  // back-end kind.
  set_remote_opener([&](const Target& target) -> Task<OpenedBackend> {
    asked.push_back(target);
    if (target.id == "missing") throw AppError::make("host_missing");
    co_return OpenedBackend{fake, target.kind == Target::Kind::instance ? "orbek" : "sftp", "web",
                            target.id == "www" ? "/var/www" : ""};
  });
  Outcome www = call("fs_open", {{"target", {{"type", "host"}, {"id", "www"}}}});
  ASSERT_TRUE(www.resolved) << www.text;
  Json info = Json::parse(www.text);
  EXPECT_EQ(
      www.text,
      OrderedJson({{"id", info["id"]}, {"home", "/var/www"}, {"kind", "sftp"}, {"label", "web"}, {"chmod", true}})
          .dump());
  // The registry hands out the very object the opener returned, not a copy or a wrapper.
  EXPECT_EQ(fs_session(info["id"].get<std::string>()), fake);
  EXPECT_TRUE(fake->calls().empty());  // the start directory spares the home lookup

  Outcome files = call("fs_open", {{"target", {{"type", "instance"}, {"id", "i-1"}}}});
  Json second = Json::parse(files.text);
  // This target came with an empty start directory, so home falls back to what the back end's
  // home() says, which is "/" for the fake.
  EXPECT_EQ(second["home"], "/");
  // Both sessions share one fake, so the flag can't come from the back-end object: it is true for
  // the sftp session and false for this one.
  EXPECT_EQ(second["chmod"], false);
  EXPECT_NE(second["id"], info["id"]);
  EXPECT_EQ(call("fs_open", {{"target", {{"type", "host"}, {"id", "missing"}}}}).text, rejection("host_missing"));
  // The opener ran once per fs_open, in order, and the failed open is among them.
  EXPECT_EQ(asked,
            (std::vector<Target>{
                {Target::Kind::host, "www"}, {Target::Kind::instance, "i-1"}, {Target::Kind::host, "missing"}}));
  close_session(info["id"].get<std::string>());
  close_session(second["id"].get<std::string>());
  // The opener holds references to locals of this test, so it must be gone before they are
  // destroyed.
  set_remote_opener(nullptr);
  EXPECT_EQ(call("fs_open", {{"target", {{"type", "kvm"}, {"id", "k"}}}}).text, rejection("unsupported"));
}

TEST(FsSessions, RegistryLookupAndClose) {
  auto s = std::make_unique<Session>();
  // Ids have the text form of a version 4 UUID: 36 characters with the version digit at index 14.
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(s->id[14], '4');
  EXPECT_EQ(fs_session(s->id), s->fs);
  Session other;
  EXPECT_NE(other.id, s->id);
  EXPECT_TRUE(fs_session("local")->is_local());
  // The local back end isn't a stored session: two lookups give two separate objects, so no state
  // can be kept in one between commands.
  EXPECT_NE(fs_session("local"), fs_session("local"));
  std::string id = s->id;
  EXPECT_EQ(call("fs_close", {{"id", id}}).text, "null");
  EXPECT_EQ(call("fs_list", {{"id", id}, {"path", "/"}}).text, rejection("closed"));
  // Closing is idempotent. An id that is already closed and the fixed local id both answer null,
  // which also lets Session's destructor close this id once more.
  EXPECT_EQ(call("fs_close", {{"id", id}}).text, "null");
  EXPECT_EQ(call("fs_close", {{"id", "local"}}).text, "null");
  // The name is invalid too, yet the answer is "closed": the session is looked up before the name
  // is checked.
  EXPECT_EQ(call("fs_rename", {{"id", id}, {"from", "/a"}, {"dir", "/"}, {"name", "a/b"}}).text, rejection("closed"));
  // Ids are compared with case, so "LOCAL" is just an unknown session.
  EXPECT_EQ(call("fs_read", {{"id", "LOCAL"}, {"path", "/"}}).text, rejection("closed"));
}

TEST(FsList, LocalEntriesCarryAllEightKeys) {
  TempDir d;
  ::mkdir((d / "b").c_str(), 0755);
  write_file(d / "A", "xyz");
  Outcome o = call("fs_list", {{"id", "local"}, {"path", d.path()}});
  ASSERT_TRUE(o.resolved) << o.text;
  Json list = Json::parse(o.text);
  ASSERT_EQ(list.size(), 2u);
  // The text is compared only up to "modified", whose value differs from run to run. Folder "b"
  // comes ahead of file "A" because directories are listed first, whatever their names.
  EXPECT_EQ(o.text.substr(0, o.text.find("\"modified\"")),
            R"([{"name":"b","path":")" + d.path() + R"(/b","dir":true,"link":false,"size":0,)");
  EXPECT_EQ(list[1]["size"], 3);
  EXPECT_TRUE(list[1]["modified"].is_number_integer());
  EXPECT_TRUE(list[1]["mode"].is_null());
  EXPECT_TRUE(list[1]["owner"].is_null());
  EXPECT_EQ(
      call("fs_list", {{"id", "local"}, {"path", d / "missing"}}).text.find("\"not_found\"") != std::string::npos,
      true);
  ::mkdir((d / "empty").c_str(), 0755);
  EXPECT_EQ(call("fs_list", {{"id", "local"}, {"path", d / "empty"}}).text, "[]");
}

TEST(FsNames, BadNamesAreRefusedBeforeAnyCall) {
  Session s;
  // The last name needs its explicit length of 3; without it the string would end at the zero byte
  // and become the valid name "a".
  for (const std::string& name : V{"..", ".", "", "a\\b", "a/b", std::string("a\0b", 3)}) {
    for (const char* command : {"fs_mkdir", "fs_create"})
      EXPECT_EQ(call(command, {{"id", s.id}, {"dir", "/d"}, {"name", name}}).text, rejection("invalid_name", name));
    EXPECT_EQ(call("fs_rename", {{"id", s.id}, {"from", "/d/x"}, {"dir", "/d"}, {"name", name}}).text,
              rejection("invalid_name", name));
  }
  // An empty call list shows that the names were refused before the back end was touched.
  EXPECT_TRUE(s.fs->calls().empty());
  EXPECT_EQ(call("fs_mkdir", {{"id", s.id}, {"dir", "/d"}, {"name", " x "}}).text, "null");
  EXPECT_EQ(call("fs_rename", {{"id", s.id}, {"from", "/d/x"}, {"dir", "/e"}, {"name", "y"}}).text, "null");
  // Spaces around a name are kept as given, so " x " in "/d" becomes "/d/ x ".
  EXPECT_EQ(s.fs->calls(), (V{"mkdir /d/ x ", "rename /d/x /e/y"}));
}

TEST(FsCreate, NeverReplacesAnything) {
  TempDir d;
  write_file(d / "f", "keep");
  ::mkdir((d / "sub").c_str(), 0755);
  // A folder blocks the name just as a file does.
  for (const char* name : {"f", "sub"})
    EXPECT_EQ(call("fs_create", {{"id", "local"}, {"dir", d.path()}, {"name", name}}).text,
              rejection("already_exists"));
  EXPECT_EQ(read_file(d / "f"), "keep");
  EXPECT_EQ(call("fs_create", {{"id", "local"}, {"dir", d.path()}, {"name", "new"}}).text, "null");
  EXPECT_TRUE(std::filesystem::is_regular_file(d / "new"));
  EXPECT_EQ(std::filesystem::file_size(d / "new"), 0u);
}

TEST(FsRename, LocalRefusesAnExistingTarget) {
  TempDir d;
  write_file(d / "a", "A");
  write_file(d / "b", "B");
  EXPECT_EQ(call("fs_rename", {{"id", "local"}, {"from", d / "a"}, {"dir", d.path()}, {"name", "b"}}).text,
            rejection("already_exists"));
  EXPECT_EQ(read_file(d / "b"), "B");
  // That this succeeds also shows the refused rename left the source where it was.
  EXPECT_EQ(call("fs_rename", {{"id", "local"}, {"from", d / "a"}, {"dir", d.path()}, {"name", "c"}}).text, "null");
  EXPECT_EQ(read_file(d / "c"), "A");
}

TEST(FsMove, StopsAtTheFirstFailure) {
  Session s;
  // Entries must match the recorded call in full, operation and arguments, for the fake to fail
  // it.
  s.fs->fail_on = {"rename /a/two /c/two"};
  EXPECT_EQ(call("fs_move", {{"id", s.id}, {"paths", list({"/a/one", "/a/two", "/a/three"})}, {"dir", "/c"}}).text,
            rejection("permission_denied"));
  // The third path isn't tried after the second fails, and the first move isn't undone, so a
  // failed fs_move can leave part of the work done.
  EXPECT_EQ(s.fs->calls(), (V{"rename /a/one /c/one", "rename /a/two /c/two"}));
  EXPECT_EQ(call("fs_move", {{"id", s.id}, {"paths", list({"/a/b/"})}, {"dir", "/c"}}).text, "null");
  // The trailing slash is ignored when the new name is taken from the source, giving "/c/b", but
  // the source path itself is passed on unchanged.
  EXPECT_EQ(s.fs->calls().back(), "rename /a/b/ /c/b");
  EXPECT_EQ(call("fs_move", {{"id", s.id}, {"paths", OrderedJson::array()}, {"dir", "/c"}}).text, "null");
  // Still the two calls from before plus one, so an empty list of paths reaches no back end.
  EXPECT_EQ(s.fs->calls().size(), 3u);
}

TEST(FsChmod, EachPathInTurnAndUnsupportedLocally) {
  Session s;
  EXPECT_EQ(call("fs_chmod", {{"id", s.id}, {"paths", list({"/a", "/b"})}, {"mode", 0755}}).text, "null");
  // The mode travels as a plain number: octal 0755 is 7*64 + 5*8 + 5 = 493.
  EXPECT_EQ(s.fs->calls(), (V{"chmod /a 493", "chmod /b 493"}));
  TempDir d;
  write_file(d / "f", "");
  EXPECT_EQ(call("fs_chmod", {{"id", "local"}, {"paths", list({d / "f"})}, {"mode", 0600}}).text,
            rejection("unsupported"));
  EXPECT_FALSE(call("fs_chmod", {{"id", "local"}, {"paths", list({d / "f"})}, {"mode", -1}}).resolved);
}

TEST(FsRemove, GuardRefusesRootsDrivesAndDotComponents) {
  Session s;
  // Both slash and backslash count as separators here, and a trailing slash doesn't hide a dot
  // component. Removing any of these could hit a root, a whole drive or a parent folder.
  for (const std::string& path :
       V{"/", "", "C:\\", "C:", ".", "/srv/..", "/srv/../", "/srv/.", "/srv/./", "srv\\..", "a\\.", "..", "\\\\"}) {
    // The bad path sits between two good ones, which shows that entries are checked one at a time:
    // "/first" is already gone when the refusal comes, and "/never" isn't reached.
    OrderedJson entries =
        list({doomed("/first", false, false), doomed(path, true, false), doomed("/never", false, false)});
    EXPECT_EQ(call("fs_remove", {{"id", s.id}, {"entries", entries}}).text, rejection("invalid_name", path)) << path;
  }
  for (const auto& c : s.fs->calls()) EXPECT_EQ(c, "remove_file /first");
  // Only a last component that is exactly "." or ".." is refused; "..x" is an ordinary name.
  EXPECT_EQ(call("fs_remove", {{"id", s.id}, {"entries", list({doomed("/srv/..x", false, false)})}}).text, "null");
}

TEST(FsRemove, WalksTheTreeWhenTheBackEndCannot) {
  Session s;
  s.fs->add("/d/a", {.dir = true});
  s.fs->add("/d/a/x", {});
  s.fs->add("/d/b", {.dir = true});
  s.fs->add("/d/f", {});
  // A link to a folder carries dir and link together. It has to be removed as a link, since
  // walking into it would delete what it points to.
  s.fs->add("/d/l", {.dir = true, .link = true});
  EXPECT_EQ(call("fs_remove", {{"id", s.id}, {"entries", list({list({"/d", true, false})})}}).text, "null");
  // remove_tree answers false, so the command walks instead. Files and links go as soon as their
  // folder is listed; folders wait on a stack, so b is listed before a. Folders are removed last,
  // in reverse order of listing (listed d, b, a; removed a, b, d), so that children go before
  // their parent.
  EXPECT_EQ(s.fs->calls(),
            (V{"remove_tree /d", "list /d", "remove_file /d/l", "remove_file /d/f", "list /d/b", "list /d/a",
               "remove_file /d/a/x", "remove_dir /d/a", "remove_dir /d/b", "remove_dir /d"}));
}

TEST(FsRemove, LinksAndOneStepTrees) {
  Session s;
  // The link flag wins over the dir flag: one remove_file and no attempt at remove_tree.
  EXPECT_EQ(call("fs_remove", {{"id", s.id}, {"entries", list({doomed("/l", true, true)})}}).text, "null");
  // Now the fake claims to have removed the whole tree, so no list or single removals may follow.
  s.fs->tree_step = true;
  EXPECT_EQ(call("fs_remove", {{"id", s.id}, {"entries", list({list({"/t", true, false})})}}).text, "null");
  EXPECT_EQ(s.fs->calls(), (V{"remove_file /l", "remove_tree /t"}));
}

TEST(FsRemove, FailedFileKeepsEveryDirectory) {
  Session s;
  s.fs->add("/d/a", {});
  s.fs->add("/d/b", {});
  s.fs->add("/d/sub", {.dir = true});
  s.fs->fail_on = {"remove_file /d/b"};
  EXPECT_EQ(call("fs_remove", {{"id", s.id}, {"entries", list({list({"/d", true, false})})}}).text,
            rejection("permission_denied"));
  // After the failure "sub" isn't even listed and no remove_dir is sent, but "/d/a", removed
  // before it, is not restored.
  EXPECT_EQ(s.fs->calls(), (V{"remove_tree /d", "list /d", "remove_file /d/a", "remove_file /d/b"}));
}

TEST(FsRemove, LocalFolderWithContents) {
  TempDir d;
  std::filesystem::create_directories(d / "top/a/b");
  write_file(d / "top/a/b/f", "x");
  write_file(d / "top/g", "y");
  std::filesystem::create_directory(d / "outside");
  write_file(d / "outside/keep", "k");
  // Puts a link to a folder outside the doomed tree inside it, to prove on a real disk that the
  // walk doesn't follow links.
  std::filesystem::create_directory_symlink(d / "outside", d / "top/link");
  EXPECT_EQ(call("fs_remove", {{"id", "local"}, {"entries", list({list({d / "top", true, false})})}}).text, "null");
  EXPECT_FALSE(std::filesystem::exists(d / "top"));
  EXPECT_EQ(read_file(d / "outside/keep"), "k");
}

TEST(FsRemove, EntriesAreDecodedStrictly) {
  // An entry may be an object with all three fields or an array of exactly three values in the
  // order path, dir, link. Anything else is refused as an argument error, before any removal
  // starts.
  struct Case {
    OrderedJson entries;
    std::string reason;
  } cases[] = {
      {list({{{"path", "/x"}, {"dir", false}}}), "missing field `link`"},
      {list({list({"/x", false})}), "invalid length 2, expected struct Doomed with 3 elements"},
      {list({"x"}), "invalid type: string \"x\", expected struct Doomed"},
      {list({{{"path", "/x"}, {"dir", "no"}, {"link", false}}}), "invalid type: string \"no\", expected a boolean"},
      {OrderedJson{{"path", "/x"}}, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("fs_remove", {{"id", "local"}, {"entries", c.entries}}).text,
              Json("invalid args `entries` for command `fs_remove`: " + c.reason).dump());
  // An unknown field is ignored: the request gets past decoding and fails only because the path
  // doesn't exist.
  OrderedJson extra = list({{{"path", "/nonexistent-ob-test"}, {"dir", false}, {"link", false}, {"other", 1}}});
  EXPECT_EQ(call("fs_remove", {{"id", "local"}, {"entries", extra}}).text.find("not_found") != std::string::npos,
            true);
}

TEST(FsRead, SizeLimit) {
  TempDir d;
  // The limit is inclusive: exactly text_limit bytes are readable, one more is refused.
  write_file(d / "max", std::string(text_limit, 'a'));
  Outcome ok = call("fs_read", {{"id", "local"}, {"path", d / "max"}});
  ASSERT_TRUE(ok.resolved);
  EXPECT_EQ(Json::parse(ok.text)["size"], text_limit);
  write_file(d / "over", std::string(text_limit + 1, 'a'));
  EXPECT_EQ(call("fs_read", {{"id", "local"}, {"path", d / "over"}}).text, too_large);

  Session s;
  s.fs->add("/big", {.content = "x", .reported_size = text_limit + 1});
  EXPECT_EQ(call("fs_read", {{"id", s.id}, {"path", "/big"}}).text, too_large);
  EXPECT_EQ(s.fs->calls(), (V{"stat /big"}));  // refused before any byte is read
  // Models a file that grows after stat, or whose size is reported as 0. The first check passes,
  // so the limit has to be enforced again while bytes arrive.
  s.fs->add("/grew", {.content = std::string(5'000'000, 'g'), .reported_size = 0});
  EXPECT_EQ(call("fs_read", {{"id", s.id}, {"path", "/grew"}}).text, too_large);
  EXPECT_LE(s.fs->bytes_served(), text_limit + 2 * copy_buffer_size);  // stopped near the limit, not at the end
}

TEST(FsRead, TextChecks) {
  TempDir d;
  // The zero byte is looked for before the encoding, so "\xE4\0" counts as binary although it is
  // invalid UTF-8 too. A byte order mark and CRLF line ends come back unchanged, because the text
  // may be saved again.
  struct Case {
    std::string bytes;
    std::string answer;  // the rejection, or the text
    bool ok;
  } cases[] = {
      {std::string("a\0b", 3), rejection("binary_file"), false},
      {std::string("\xE4\0", 2), rejection("binary_file"), false},
      {"\xE4", rejection("not_utf8"), false},
      {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi", true},
      {"\xC3\xA4"
       "b",
       "\xC3\xA4"
       "b",
       true},
      {"", "", true},
      {"line\r\nnext", "line\r\nnext", true},
  };
  for (const auto& c : cases) {
    write_file(d / "f", c.bytes);
    Outcome o = call("fs_read", {{"id", "local"}, {"path", d / "f"}});
    if (!c.ok) {
      EXPECT_EQ(o.text, c.answer);
      continue;
    }
    ASSERT_TRUE(o.resolved) << o.text;
    Json answer = Json::parse(o.text);
    EXPECT_EQ(o.text.substr(0, 8), "{\"text\":");
    EXPECT_EQ(answer["text"], c.answer);
    // Size counts bytes, not characters: the two-byte letter followed by "b" gives 3.
    EXPECT_EQ(answer["size"], c.bytes.size());
    EXPECT_EQ(answer["modified"], run(LocalFs().stat(d / "f"))->modified.value());
  }
  EXPECT_EQ(call("fs_read", {{"id", "local"}, {"path", d / "missing"}}).text, rejection("not_found"));
}

TEST(FsWrite, ChangedForceAndExpected) {
  TempDir d;
  std::string f = d / "f";
  write_file(f, "one");
  // This time is the token for the conflict test: a caller sends it back as expected when it
  // saves.
  std::int64_t first = Json::parse(call("fs_read", {{"id", "local"}, {"path", f}}).text)["modified"];

  // One millisecond off is enough to be refused, and the check comes before anything is written.
  EXPECT_EQ(
      call("fs_write", {{"id", "local"}, {"path", f}, {"text", "x"}, {"expected", first + 1}, {"force", false}}).text,
      rejection("changed"));
  EXPECT_EQ(read_file(f), "one");

  Outcome same =
      call("fs_write", {{"id", "local"}, {"path", f}, {"text", "two"}, {"expected", first}, {"force", false}});
  ASSERT_TRUE(same.resolved) << same.text;
  EXPECT_EQ(read_file(f), "two");
  // The answer is the file's new time, so the next save can use it as expected without reading the
  // file again.
  EXPECT_EQ(Json::parse(same.text), run(LocalFs().stat(f))->modified.value());

  Outcome forced =
      call("fs_write", {{"id", "local"}, {"path", f}, {"text", "three"}, {"expected", 1}, {"force", true}});
  ASSERT_TRUE(forced.resolved) << forced.text;
  EXPECT_EQ(Json::parse(forced.text), run(LocalFs().stat(f))->modified.value());
  EXPECT_EQ(read_file(f), "three");
  EXPECT_TRUE(
      call("fs_write", {{"id", "local"}, {"path", f}, {"text", "\r\n"}, {"expected", nullptr}, {"force", false}})
          .resolved);
  EXPECT_EQ(read_file(f), "\r\n");
  // Leaving expected out means the same as null: no conflict test.
  EXPECT_TRUE(call("fs_write", {{"id", "local"}, {"path", f}, {"text", ""}, {"force", false}}).resolved);
  EXPECT_EQ(read_file(f), "");

  // A file deleted meanwhile is no conflict, even with expected given; the save creates it again.
  std::filesystem::remove(f);
  Outcome again =
      call("fs_write", {{"id", "local"}, {"path", f}, {"text", "back"}, {"expected", first}, {"force", false}});
  EXPECT_TRUE(again.resolved) << again.text;
  EXPECT_EQ(read_file(f), "back");
  EXPECT_FALSE(
      call("fs_write", {{"id", "local"}, {"path", f}, {"text", "x"}, {"expected", 1.5}, {"force", false}}).resolved);
}

TEST(FsWrite, NoTimeTestWithoutExpectedOrWithForce) {
  Session s;
  EXPECT_EQ(
      call("fs_write", {{"id", s.id}, {"path", "/f"}, {"text", "abc"}, {"expected", nullptr}, {"force", false}}).text,
      "null");
  EXPECT_EQ(call("fs_write", {{"id", s.id}, {"path", "/f"}, {"text", "ab"}, {"expected", 5}, {"force", true}}).text,
            "null");
  // The only stat comes after the write, to fetch the new time for the answer. The fake stores
  // nothing it is given, so that stat finds no entry and the answer is null.
  EXPECT_EQ(s.fs->calls(), (V{"write_from /f 3", "stat /f", "write_from /f 2", "stat /f"}));
  s.fs->add("/g", {});  // no modification time: no conflict
  EXPECT_EQ(call("fs_write", {{"id", s.id}, {"path", "/g"}, {"text", ""}, {"expected", 5}, {"force", false}}).text,
            "null");
}
