// Path and name rules, the listing order, the entry record's JSON form and the copy loop.
#include "core/error_map.h"
#include "fs/backend.h"
#include "fs/paths.h"
#include "support.h"

using namespace ob;
using fs_test::run;

TEST(PathRules, FileName) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/srv/www/index.html", "index.html"},
      {"/srv/www/", "www"},
      {"/srv/www", "www"},
      {"C:\\Users\\docs", "docs"},
      {"C:\\Users\\docs\\", "docs"},
      {"a\\b/c", "c"},
      {"plain", "plain"},
      {"/a/b//", "b"},
      {"C:\\a\\b\\\\", "b"},
      {"/\\//", ""},
      {"", ""},
      {"/srv/back\\slash", "slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name(c.path), c.name) << c.path;
}

// A "/" goes between the parts unless the folder is empty or already ends in "/". A trailing
// backslash does not count as an ending, hence C:\d\/x. The name is not checked: an empty one
// leaves the folder with its slash, and "b/c" is appended as it is.
TEST(PathRules, JoinPath) {
  struct Case {
    std::string dir, name, joined;
  } cases[] = {
      {"", "x", "x"},
      {"/", "x", "/x"},
      {"/home", "x", "/home/x"},
      {"/home/", "x", "/home/x"},
      {"C:\\d\\", "x", "C:\\d\\/x"},
      {"/home", "", "/home/"},
      {"/home/", "", "/home/"},
      {"/a", "b/c", "/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
}

// Two rules of different strictness: is_valid_name accepts a backslash, while check_new_name
// refuses it. Blanks and tabs pass both. The name with a NUL byte is built with an explicit
// length, because a plain literal would stop at the NUL and test "a" instead.
TEST(PathRules, ValidAndNewNames) {
  struct Case {
    std::string name;
    bool valid;
    bool new_ok;
  } cases[] = {
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {std::string("a\0b", 3), false, false},
      {"...", true, true},
      {".hidden", true, true},
      {"back\\slash", true, false},
      {" ", true, true},
      {"  padded  ", true, true},
      {"tab\tname", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name;
    // An accepted name comes back unchanged, so "  padded  " keeps its blanks. A refused one
    // throws an invalid_name error that carries the name itself.
    if (c.new_ok) {
      EXPECT_EQ(check_new_name(c.name), c.name);
    } else {
      try {
        check_new_name(c.name);
        ADD_FAILURE() << "accepted " << c.name;
      } catch (const AppError& e) {
        EXPECT_EQ(e, AppError::invalid_name(c.name));
      }
    }
  }
}

// Containment is decided on the text alone, with slash and backslash treated as equal and letter
// case significant. The match must end at a separator: /database starts with /data but continues
// with "b", so it is outside. A root written with a trailing slash does not contain the same
// folder written without it, and an empty root contains everything.
TEST(PathRules, PathWithin) {
  struct Case {
    std::string root, path;
    bool within;
  } cases[] = {
      {"/data", "/data", true},
      {"/data", "/data/x", true},
      {"/data", "\\data\\x", true},
      {"/data", "/database", false},
      {"/data/", "/data/x", true},
      {"/data/", "/data", false},
      {"C:\\Data", "c:\\data\\x", false},
      {"/", "/anything", true},
      {"/", "relative", false},
      {"", "/x", true},
      {"", "", true},
      {"//", "/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

namespace {

// The path defaults to empty and serves the ordering tests as a tag that tells entries with equal
// names apart.
Entry named(std::string name, bool dir = false, std::string path = "") {
  Entry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.dir = dir;
  return e;
}

// Takes the entries by value, so sorting leaves the caller's list alone. A tagged entry comes out
// as name@path, for example "README@2", which shows where each of several equal names ended up.
std::vector<std::string> sorted_names(std::vector<Entry> entries) {
  sort_entries(entries);
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.name + (e.path.empty() ? "" : "@" + e.path));
  return out;
}

}  // namespace

// Folders come first, then names compare by the bytes of their lower-case form, and entries that
// compare equal keep their input order, as Readme@1, README@2, readme@3 show. Digits are not read
// as numbers: "file10" precedes "file9" because "1" is below "9". "Äpfel" follows "Zebra" because
// the UTF-8 bytes of ä lie above every ASCII letter.
TEST(ListingOrder, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::vector<Entry> in;
    V out;
  } cases[] = {
      {{named("A"), named("b", true)}, {"b", "A"}},
      {{named("B"), named("a")}, {"a", "B"}},
      {{named("Readme", false, "1"), named("README", false, "2"), named("readme", false, "3")},
       {"Readme@1", "README@2", "readme@3"}},
      {{named("README", false, "1"), named("Readme", false, "2")}, {"README@1", "Readme@2"}},
      {{named("file9"), named("file10")}, {"file10", "file9"}},
      {{named("Äpfel"), named("Zebra")}, {"Zebra", "Äpfel"}},
      {{named("äb"), named("Äa")}, {"Äa", "äb"}},
      // Final sigma: ΟΔΟΣ lowers to οδος (final ς, U+03C2), equal to οδος and before οδοσ (σ, U+03C3).
      {{named("οδοσ", false, "3"), named("ΟΔΟΣ", false, "1"), named("οδος", false, "2")},
       {"ΟΔΟΣ@1", "οδος@2", "οδοσ@3"}},
      // İ lowers to i and a combining dot above (U+0307), whose bytes come after every ASCII letter.
      {{named("İ"), named("iz")}, {"iz", "İ"}},
      {{named("a.txt"), named("A")}, {"A", "a.txt"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted_names(c.in), c.out);
}

// A link whose dir flag is unset sorts among the files, here after "a", while the folder "y" leads
// in spite of its later name.
TEST(ListingOrder, LinkPlacedByItsDirFlag) {
  Entry link = named("zlink");
  link.link = true;
  EXPECT_EQ(sorted_names({link, named("a"), named("y", true)}), (std::vector<std::string>{"y", "a", "zlink"}));
  EXPECT_TRUE(entry_order(named("z", true), named("a")));
  // Neither name comes before the other, so the comparison treats "a" and "A" as equivalent.
  // Breaking the tie in either direction would override the input order that the table above
  // expects.
  EXPECT_FALSE(entry_order(named("a"), named("A")));
  EXPECT_FALSE(entry_order(named("A"), named("a")));
}

TEST(EntryJson, AllEightKeysInOrder) {
  Entry bare = named("x", false, "/x");
  Entry full = named("d", true, "/d");
  full.link = true;
  // The largest unsigned 64-bit value: a trip through a signed type would print it as -1.
  full.size = 18446744073709551615u;
  full.modified = -1500;
  // JSON has no octal numbers, so the mode is written in decimal: 7*64 + 5*8 + 5 = 493.
  full.mode = 0755;
  full.owner = "1000";
  EXPECT_EQ(entries_to_json({bare, full}),
            R"([{"name":"x","path":"/x","dir":false,"link":false,"size":0,)"
            R"("modified":null,"mode":null,"owner":null},)"
            R"({"name":"d","path":"/d","dir":true,"link":true,"size":18446744073709551615,)"
            R"("modified":-1500,"mode":493,"owner":"1000"}])");
  EXPECT_EQ(entries_to_json({}), "[]");
}

// The listing's text is the JSON library's for every kind of character: escapes, non-ASCII, bytes that are not UTF-8.
TEST(EntryJson, TextAsTheJsonLibraryWritesIt) {
  // The NUL case gives its length, 5, so that the text does not end at the NUL. The "bad" case is
  // joined from two literals because the "b" of "byte" would otherwise be read as another hex
  // digit of the escape. The last two are malformed UTF-8: a lead byte with nothing after it, and
  // an encoded surrogate.
  const std::string names[] = {"plain",
                               "quote\"d",
                               "back\\slash",
                               "tab\tnew\nline",
                               {"nul\0x", 5},
                               "\x01\x1f\x7f",
                               "\xC3\xA4rger \xF0\x9F\x98\x80",
                               std::string("bad\xFF") + "byte",
                               "cut\xC3",
                               "\xED\xA0\x80surrogate"};
  std::vector<Entry> entries;
  // The ordered type keeps keys as inserted, so the comparison covers key order as well as
  // escaping. Each text goes into name, path and owner, which checks all three string fields.
  OrderedJson expected = OrderedJson::array();
  for (const std::string& name : names) {
    Entry e = named(name, false, "/dir/" + name);
    e.owner = name;
    entries.push_back(e);
    expected.push_back(OrderedJson{{"name", e.name},
                                   {"path", e.path},
                                   {"dir", false},
                                   {"link", false},
                                   {"size", 0},
                                   {"modified", nullptr},
                                   {"mode", nullptr},
                                   {"owner", name}});
  }
  // The arguments ask for compact output with non-ASCII left as it is. The replace handler puts
  // U+FFFD where bytes are not valid UTF-8; the library's default handler would throw on those
  // names.
  EXPECT_EQ(entries_to_json(entries), expected.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

namespace {

// A scripted source: one read hands out bytes of a single chunk, and a chunk larger than the
// buffer is spread over several reads. Chunks must not be empty strings, since a read of 0 bytes
// means the end of the data.
class Chunks final : public ByteReader {
 public:
  std::vector<std::string> chunks;
  std::optional<IoError> fail_after;  // thrown once the chunks are used up
  Task<std::size_t> read(std::span<char> buf) override {
    if (chunks.empty()) {
      if (fail_after) throw *fail_after;
      co_return 0;
    }
    std::string& c = chunks.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks.erase(chunks.begin());
    co_return n;
  }
};

// Takes at most three bytes a write, to exercise the partial-write loop.
class Trickle final : public ByteWriter {
 public:
  std::string got;
  // Counted so that the tests can tell one flush after a complete copy from none after a failed
  // one.
  int flushes = 0;
  Task<std::size_t> write(std::span<const char> bytes) override {
    std::size_t n = std::min<std::size_t>(3, bytes.size());
    got.append(bytes.data(), n);
    co_return n;
  }
  Task<void> flush() override {
    ++flushes;
    co_return;
  }
};

}  // namespace

// The total is 6 + 5 + 200000 bytes. Since the sink takes three bytes at a time, a loop that
// ignored the count returned by write would lose the rest of each buffer.
TEST(CopyStream, CopiesEverythingAndFlushesOnce) {
  Chunks source;
  source.chunks = {"hello ", "world", std::string(200000, 'x')};
  Trickle sink;
  EXPECT_EQ(run(copy_stream(source, sink)), 11u + 200000u);
  EXPECT_EQ(sink.got, "hello world" + std::string(200000, 'x'));
  EXPECT_EQ(sink.flushes, 1);
}

TEST(CopyStream, EmptySourceFlushesAndAnswersZero) {
  Chunks source;
  Trickle sink;
  EXPECT_EQ(run(copy_stream(source, sink)), 0u);
  EXPECT_EQ(sink.flushes, 1);
  EXPECT_EQ(sink.got, "");
}

// An IoError without an AppError inside is translated by its kind, so connection_reset becomes
// "connection_lost" with the error's text as source. One that carries an AppError yields exactly
// that error. Bytes read before the failure have already reached the sink, but no flush follows.
TEST(CopyStream, FailuresAreMappedOrPassedThrough) {
  Chunks plain;
  plain.chunks = {"ab"};
  plain.fail_after = io_error(IoKind::connection_reset, "reset");
  Trickle sink;
  EXPECT_EQ(fs_test::failure(copy_stream(plain, sink)), AppError::with_source("connection_lost", "reset"));
  EXPECT_EQ(sink.got, "ab");
  EXPECT_EQ(sink.flushes, 0);

  Chunks carrying;
  carrying.fail_after = IoError{IoKind::other, "x", AppError::make("cancelled")};
  EXPECT_EQ(fs_test::failure(copy_stream(carrying, sink)), AppError::make("cancelled"));
}

// A reader and a writer that hold their bytes in chunks: copy_stream hands each chunk over whole, and the writer's
// spare buffers go back to the reader.
TEST(CopyStream, ChunksPassWholeBetweenSidesThatHoldThem) {
  class Handing final : public ByteReader {
   public:
    std::vector<std::string> texts{"first", "second"};
    std::vector<const char*> handed;
    std::vector<std::size_t> spares;  // the capacity of each spare given back
    // Answers the end at once, so a copy that fell back to plain reads would total 0 instead of
    // 11.
    Task<std::size_t> read(std::span<char>) override { co_return 0; }
    Task<Chunk> read_chunk(Chunk spare) override {
      spares.push_back(spare.capacity());
      if (texts.empty()) co_return Chunk();
      Chunk c(64);
      std::copy(texts.front().begin(), texts.front().end(), c.room().begin());
      c.resize(texts.front().size());
      texts.erase(texts.begin());
      // The address is noted before the chunk leaves. Finding the same address in the sink later
      // shows that the buffer itself travelled and its bytes were not copied.
      handed.push_back(c.bytes().data());
      co_return c;
    }
  };
  class Keeping final : public ByteWriter {
   public:
    std::vector<Chunk> kept;
    Task<std::size_t> write(std::span<const char>) override { co_return 0; }
    Task<Chunk> write_chunk(Chunk chunk) override {
      kept.push_back(std::move(chunk));
      // A capacity that differs from the copy's own buffer size, so the source can recognise the
      // spares that came from this writer.
      co_return Chunk(7);
    }
    Task<void> flush() override { co_return; }
  };
  Handing source;
  Keeping sink;
  EXPECT_EQ(run(copy_stream(source, sink)), 11u);
  ASSERT_EQ(sink.kept.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(sink.kept[i].bytes().data(), source.handed[i]);
  EXPECT_EQ(std::string(sink.kept[1].bytes().begin(), sink.kept[1].bytes().end()), "second");
  // Three reads happen for two chunks, the last one finding nothing left. The first gets a buffer
  // made by copy_stream, and the next two get the spares returned by the two writes.
  EXPECT_EQ(source.spares, (std::vector<std::size_t>{copy_buffer_size, 7, 7}));
}

// Minimal leaves chmod, remove_tree, join, max_upload_bytes and is_local alone, so the checks
// reach Backend's own versions. By default chmod fails with "unsupported", whereas remove_tree
// answers false without an error.
TEST(BackendDefaults, ChmodRemoveTreeJoinLimits) {
  class Minimal final : public Backend {
   public:
    Task<std::string> home() const override { co_return "/"; }
    Task<std::vector<Entry>> list(std::string) const override { co_return std::vector<Entry>{}; }
    Task<std::optional<Entry>> stat(std::string) const override { co_return std::nullopt; }
    Task<void> mkdir(std::string) const override { co_return; }
    Task<void> rename(std::string, std::string) const override { co_return; }
    Task<void> remove_file(std::string) const override { co_return; }
    Task<void> remove_dir(std::string) const override { co_return; }
    Task<std::uint64_t> read_into(std::string, ByteWriter&) const override { co_return 0; }
    Task<std::uint64_t> write_from(std::string, ByteReader&, std::uint64_t) const override { co_return 0; }
  } fs;
  EXPECT_EQ(fs_test::failure(fs.chmod("/x", 0644)), AppError::make("unsupported"));
  EXPECT_FALSE(run(fs.remove_tree("/x")));
  EXPECT_EQ(fs.join("/home", "x"), "/home/x");
  EXPECT_EQ(fs.max_upload_bytes(), std::nullopt);
  EXPECT_FALSE(fs.is_local());
}
