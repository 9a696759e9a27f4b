// The provider file back end against the fake provider: the requests it sends, the answers it reads, fs_open.
#include "api/api_fixture.h"
#include "core/error_map.h"
#include "fs/orbek/orbek_fs.h"
#include "fs/sftp/remote_open.h"
#include "fs/support.h"
#include "support/command_call.h"

#include <algorithm>

namespace ob::test {
namespace {

using fs_test::StringSink;

// The id in this path must match the one the fixture gives its OrbekFs, or the scripts and the
// request filter would miss its calls.
const std::string files = "/api/v1/instances/inst-1/files";

// Yields whole chunks of 'x', then fails with the given error instead of ending.
class FailingSource final : public ByteReader {
 public:
  FailingSource(int chunks, IoError error) : chunks_(chunks), error_(std::move(error)) {}
  Task<std::size_t> read(std::span<char> buf) override {
    // The count is tested before it drops, so a source made with 3 fills three buffers and throws
    // on the fourth read. How many bytes that makes depends on the caller's buffer.
    if (chunks_-- <= 0) throw error_;
    std::fill(buf.begin(), buf.end(), 'x');
    co_return buf.size();
  }

 private:
  int chunks_;
  IoError error_;
};

class RefusingSink final : public ByteWriter {
 public:
  Task<std::size_t> write(std::span<const char>) override {
    throw io_error(IoKind::storage_full, "No space left on device (os error 28)");
    // This line is never reached, but it makes write a coroutine, so the error travels through the
    // task instead of leaving the call directly.
    co_return 0;
  }
  Task<void> flush() override { co_return; }
};

// The session is set up before each test body, so file calls can get a token. Tests that expect no
// request at all look at the fake's full list, which would show a token refresh too.
class OrbekFsTest : public ApiTest {
 protected:
  OrbekFs fs{"inst-1", default_upload_limit};

  void SetUp() override {
    ApiTest::SetUp();
    sign_in();
  }

  // The recorded requests below the instance's file API, without the token refresh.
  nlohmann::json file_requests() {
    nlohmann::json out = nlohmann::json::array();
    // rfind with position 0 tests for a prefix, so the upload, download, rename and directory
    // paths below it are kept as well. The order of sending is preserved, which the tests that
    // compare by index rely on.
    for (auto& r : fake.requests())
      if (r["path"].get<std::string>().rfind(files, 0) == 0) out.push_back(r);
    return out;
  }
};

TEST(OrbekPaths, TrimAndQuery) {
  // Only forward slashes at the two ends are cut. A backslash is an ordinary character in a Linux
  // file name and must survive.
  EXPECT_EQ(trim_slashes("//var/www//"), "var/www");
  EXPECT_EQ(trim_slashes("///"), "");
  EXPECT_EQ(trim_slashes("\\a\\"), "\\a\\");
  // The root yields no parameter at all, not an empty one.
  EXPECT_TRUE(path_query("/").empty());
  EXPECT_TRUE(path_query("").empty());
  EXPECT_EQ(path_query("/var/www/"), (QueryPairs{{"path", "var/www"}}));
}

TEST(OrbekPaths, Rfc3339) {
  // The offset is taken off to reach UTC: 05:04:05+02:00 is 03:04:05, and 21:34:05-05:30 is
  // 03:04:05 of the next day. Fractions are cut to milliseconds, also before 1970: second -1 with
  // .9999 is -1000 + 999 = -1. Refused are days that do not exist, hour 24, a missing offset, a
  // dot without digits and trailing text.
  const std::int64_t base = 1767323045000;  // 2026-01-02T03:04:05Z
  struct Case {
    std::string text;
    std::optional<std::int64_t> millis;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-01-02T03:04:05Z", base},
           {"2026-01-02t03:04:05z", base},
           {"2026-01-02 05:04:05+02:00", base},
           {"2026-01-01T21:34:05.123456-05:30", base + 123},
           {"1969-12-31T23:59:59.9999Z", -1},
           {"2024-02-29T00:00:00Z", 1709164800000},
           {"yesterday", std::nullopt},
           {"2026-02-30T00:00:00Z", std::nullopt},
           {"2026-01-02T03:04:05", std::nullopt},
           {"2026-01-02T03:04:05.Z", std::nullopt},
           {"2026-01-02T24:00:00Z", std::nullopt},
           {"2026-01-02T03:04:05Zx", std::nullopt},
       })
    EXPECT_EQ(parse_rfc3339_millis(c.text), c.millis) << c.text;
}

TEST_F(OrbekFsTest, ListingSendsThePathAndReadsUsableElements) {
  fake.script(
      {{"path", files},
       {"body", nlohmann::json::array({
                    {{"name", "b.txt"}, {"is_dir", false}, {"size", 12}, {"mod_time", "2026-01-02T05:04:05+02:00"}},
                    {{"name", "A"}, {"is_dir", true}, {"size", 4096}, {"mod_time", "2026-01-02T03:04:05Z"}},
                    {{"name", "s"}, {"is_dir", "yes"}, {"size", -1}, {"mod_time", "yesterday"}, {"symlink", true}},
                    {{"name", ".."}, {"is_dir", true}},
                    {{"is_dir", true}},
                    {{"name", 7}},
                    "plain",
                    nullptr,
                })}});
  auto entries = fs_test::run(fs.list("/var/www/"));
  // Of the eight elements, those without a usable text name and ".." are dropped. A bad field
  // alone does not cost an entry: "yes" counts as no folder, -1 as size 0 and an unreadable time
  // as none.
  ASSERT_EQ(entries.size(), 3u);
  // The folder comes first although it was sent second, and its size of 4096 is reported as 0.
  EXPECT_EQ(entries[0], (Entry{"A", "/var/www/A", true, false, 0, 1767323045000, {}, {}}));
  EXPECT_EQ(entries[1], (Entry{"b.txt", "/var/www/b.txt", false, false, 12, 1767323045000, {}, {}}));
  EXPECT_EQ(entries[2], (Entry{"s", "/var/www/s", false, true, 0, {}, {}, {}}));
  auto sent = file_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["query"], "path=var%2Fwww");

  // The root goes without the parameter; an answer that is no array lists nothing.
  fake.script({{"path", files}, {"body", {{"name", "x"}}}});
  EXPECT_TRUE(fs_test::run(fs.list("/")).empty());
  fake.script({{"path", files}, {"body", nlohmann::json::array({{{"name", "x"}}})}});
  // A name in the root gets a single slash in front, so the joined path is "/x" and not "//x".
  EXPECT_EQ(fs_test::run(fs.list("")).at(0).path, "/x");
  sent = file_requests();
  EXPECT_EQ(sent[1]["query"], "");
  EXPECT_EQ(sent[2]["query"], "");
}

TEST_F(OrbekFsTest, ChangesSendTheirRequests) {
  // The calls build on each other in the fake's own store: the folder must exist for the upload,
  // and the download reads what was uploaded and renamed. Their paths differ in outer slashes on
  // purpose, as the requests must carry none.
  fs_test::run(fs.mkdir("/docs/"));
  MemoryReader content("hello world");
  EXPECT_EQ(fs_test::run(fs.write_from("/docs/a.txt", content, 11)), 11u);
  fs_test::run(fs.rename("/docs/a.txt", "/docs/b.txt"));
  StringSink sink;
  EXPECT_EQ(fs_test::run(fs.read_into("/docs/b.txt", sink)), 11u);
  EXPECT_EQ(sink.got, "hello world");
  fs_test::run(fs.remove_file("/docs/b.txt"));
  // A whole folder goes with one DELETE; its contents are not walked from here.
  EXPECT_TRUE(fs_test::run(fs.remove_tree("docs")));

  auto sent = file_requests();
  // rename first lists the target's folder to see that nothing is in the way.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> want = {
      {"POST", files + "/directory", "", R"({"path":"docs"})"},
      {"POST", files + "/upload", "path=docs%2Fa.txt", "hello world"},
      {"GET", files, "path=docs", ""},
      {"POST", files + "/rename", "", R"({"from":"docs/a.txt","to":"docs/b.txt"})"},
      {"GET", files + "/download", "path=docs%2Fb.txt", ""},
      {"DELETE", files, "path=docs%2Fb.txt", ""},
      {"DELETE", files, "path=docs", ""},
  };
  // The fatal check protects the loop below, which indexes both lists by the same number.
  ASSERT_EQ(sent.size(), want.size()) << sent.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto& [method, path, query, body] = want[i];
    EXPECT_EQ(sent[i]["method"], method) << i;
    EXPECT_EQ(sent[i]["path"], path) << i;
    EXPECT_EQ(sent[i]["query"], query) << i;
    EXPECT_EQ(sent[i]["body"], body) << i;
  }
  // Header names ignore case in HTTP, so they are lowered before the search. The length of 11
  // shows that the upload announces its size ahead of the body.
  auto upload_headers = lower_headers(sent[1]);
  EXPECT_NE(std::find(upload_headers.begin(), upload_headers.end(),
                      std::pair<std::string, std::string>{"content-type", "application/octet-stream"}),
            upload_headers.end());
  EXPECT_NE(std::find(upload_headers.begin(), upload_headers.end(),
                      std::pair<std::string, std::string>{"content-length", "11"}),
            upload_headers.end());
  EXPECT_TRUE(fs_test::run(fs.list("/")).empty());
}

TEST_F(OrbekFsTest, StatAndRefusals) {
  // The root is answered at once, and never removed.
  for (std::string root : {"", "/", "///"}) {
    EXPECT_EQ(fs_test::run(fs.stat(root)), (Entry{"", "/", true, false, 0, {}, {}, {}})) << root;
    EXPECT_EQ(fs_test::failure(fs.remove_file(root)).code, "invalid_name") << root;
    EXPECT_EQ(fs_test::failure(fs.remove_tree(root)).code, "invalid_name") << root;
  }
  // Nothing was sent for any spelling of the root, neither a file request nor a token refresh.
  EXPECT_TRUE(fake.requests().empty());

  fs_test::run(fs.mkdir("/a"));
  MemoryReader content("12345");
  fs_test::run(fs.write_from("/a/b", content, 5));
  // stat is answered from a listing of the parent folder, so a name absent from that listing gives
  // none and not an error.
  auto b = fs_test::run(fs.stat("/a/b"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/a/b");
  EXPECT_EQ(b->size, 5u);
  EXPECT_FALSE(fs_test::run(fs.stat("/a/c")));
  // A backslash belongs to the name: stat of /a/x\b looks for x\b in /a, never for the file b beside it.
  EXPECT_FALSE(fs_test::run(fs.stat("/a/x\\b")));
  // A missing parent answers none, with either code the provider uses.
  EXPECT_FALSE(fs_test::run(fs.stat("/nope/c")));
  fake.script({{"path", files}, {"status", 404}, {"body", {{"error", {{"code", "file_not_found"}}}}}});
  EXPECT_FALSE(fs_test::run(fs.stat("/gone/c")));
  // Only a missing folder may be turned into none. A refusal of access must stay an error, or a
  // caller would take the name for free.
  fake.script({{"path", files}, {"status", 403}, {"body", {{"error", {{"code", "forbidden"}}}}}});
  EXPECT_EQ(fs_test::failure(fs.stat("/secret/c")).code, "forbidden");

  // Renaming onto an existing name sends no rename.
  MemoryReader other("x");
  fs_test::run(fs.write_from("/a/c", other, 1));
  // The target's folder is listed first, and finding b there ends the call; otherwise the file
  // could be replaced.
  EXPECT_EQ(fs_test::failure(fs.rename("/a/c", "/a/b")).code, "already_exists");
  EXPECT_TRUE(fake.requests_to(files + "/rename").empty());
  EXPECT_EQ(fs_test::failure(fs.chmod("/a/b", 0644)).code, "unsupported");
}

TEST_F(OrbekFsTest, UploadLimitAndStreaming) {
  OrbekFs small{"inst-1", 10};
  EXPECT_EQ(small.max_upload_bytes(), 10u);
  MemoryReader eleven("01234567890");
  // The announced size is checked before anything is sent, and the error carries the limit so that
  // it can be shown. The limit itself is allowed: 11 bytes are refused and 10 pass.
  auto refused = fs_test::failure(small.write_from("/f", eleven, 11));
  EXPECT_EQ(refused, AppError::make("too_large").with_detail("limit", 10));
  EXPECT_TRUE(fake.requests().empty());
  MemoryReader ten("0123456789");
  EXPECT_EQ(fs_test::run(small.write_from("/f", ten, 10)), 10u);

  // Many chunks arrive whole and in order.
  std::string big(1'000'003, '\0');
  // A pattern of 23 letters does not line up with chunks whose size is a power of two, so a lost
  // or swapped chunk changes the text. The odd total length also leaves an uneven last chunk.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  MemoryReader source(big);
  EXPECT_EQ(fs_test::run(fs.write_from("/big", source, big.size())), big.size());
  StringSink sink;
  EXPECT_EQ(fs_test::run(fs.read_into("/big", sink)), big.size());
  // The strings are compared outside EXPECT_EQ, which would print a million characters on a
  // mismatch.
  EXPECT_TRUE(sink.got == big);
}

TEST_F(OrbekFsTest, UploadFailures) {
  // A source that fails part way fails the upload with its own error, and the body is not sent complete.
  FailingSource failing(3, io_error(IoKind::permission_denied, "Permission denied (os error 13)"));
  // The announced size must be larger than the three chunks, so that the error strikes while the
  // body is still being sent.
  auto err = fs_test::failure(fs.write_from("/f", failing, 1'000'000));
  EXPECT_EQ(err.code, "permission_denied");
  EXPECT_EQ(err.message, "Permission denied (os error 13)");

  // A source that ends before its announced size fails the request; a refusal is the provider's error.
  MemoryReader short_source("abc");
  // Three of the ten announced bytes arrive, so the request can never be completed and ends as a
  // connection failure.
  EXPECT_EQ(fs_test::failure(fs.write_from("/f", short_source, 10)).code, "offline");
  // A source longer than announced would leave a cut file behind an answer of success.
  MemoryReader long_source("abcdef");
  EXPECT_EQ(fs_test::failure(fs.write_from("/f", long_source, 3)).code, "io");
  MemoryReader orphan("abc");
  // Here the source is fine and the fake refuses because the folder does not exist; its code
  // reaches the caller unchanged.
  EXPECT_EQ(fs_test::failure(fs.write_from("/no/parent/f", orphan, 3)).code, "not_found");
}

TEST_F(OrbekFsTest, DownloadFailures) {
  struct Case {
    nlohmann::json script;
    std::string code;
  };
  // The first two answers begin as a success and stop early: 60 of 100 announced bytes, then
  // 200000 of 300000. Both must fail, or a cut file would pass for a whole one. The third is an
  // error answer that keeps its own code.
  for (const auto& c : std::vector<Case>{
           {{{"body", std::string(60, 'x')}, {"content_length", 100}}, "connection_lost"},
           {{{"body", std::string(300000, 'x')}, {"cut_after", 200000}}, "connection_lost"},
           {{{"status", 404}, {"body", {{"error", {{"code", "file_not_found"}}}}}}, "file_not_found"},
       }) {
    auto scripted = c.script;
    scripted["path"] = files + "/download";
    fake.script(scripted);
    StringSink sink;
    // The script is cut to 80 characters because one of the bodies holds 300000.
    EXPECT_EQ(fs_test::failure(fs.read_into("/f", sink)).code, c.code) << c.script.dump().substr(0, 80);
  }
  fake.script({{"path", files + "/download"}, {"body", "data"}});
  RefusingSink refusing;
  // The download itself is good, so the error comes from the writing side: storage_full is
  // reported as "disk_full".
  EXPECT_EQ(fs_test::failure(fs.read_into("/f", refusing)).code, "disk_full");
}

// These tests go through the registered commands and the installed opener, not through an OrbekFs
// made by hand, so they also cover how a target is turned into a session.
class OrbekOpenTest : public OrbekFsTest {
 protected:
  CommandTable table;
  void SetUp() override {
    OrbekFsTest::SetUp();
    register_fs_commands(table);
    install_remote_opener();
  }
  // An object without a code gives an empty text, which fails the comparison; an answer that is no
  // JSON object throws.
  std::string code_of(const Outcome& out) { return nlohmann::json::parse(out.text).value("code", ""); }
};

TEST_F(OrbekOpenTest, FsOpenAnswersAnOrbekSession) {
  auto opened = call(table, "fs_open", R"({"target":{"type":"instance","id":"inst-1"}})");
  ASSERT_TRUE(opened.resolved) << opened.text;
  auto info = nlohmann::json::parse(opened.text);
  EXPECT_EQ(info["home"], "/");
  EXPECT_EQ(info["kind"], "orbek");
  EXPECT_EQ(info["label"], "");
  EXPECT_EQ(info["chmod"], false);
  // The id from the answer is the handle for every later call; here it is looked up directly to
  // read a limit that the answer is not asked for.
  auto session = fs_session(info["id"].get<std::string>());
  EXPECT_EQ(session->max_upload_bytes(), default_upload_limit);

  // The command takes the folder and the new name separately. The listing afterwards shows that
  // the session joined them to "/www".
  auto made = call(table, "fs_mkdir", nlohmann::json{{"id", info["id"]}, {"dir", "/"}, {"name", "www"}}.dump());
  ASSERT_TRUE(made.resolved) << made.text;
  auto listed = call(table, "fs_list", nlohmann::json{{"id", info["id"]}, {"path", "/"}}.dump());
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_EQ(nlohmann::json::parse(listed.text).at(0)["path"], "/www");

  // A bad id is refused before any request; an unknown instance is the provider's refusal.
  fake.reset();
  sign_in();
  // A slash in an id would change the path of the request, so it must be caught before sending.
  // The reset above clears the earlier requests, otherwise the check for none would fail.
  auto bad = call(table, "fs_open", R"({"target":{"type":"instance","id":"a/b"}})");
  EXPECT_EQ(code_of(bad), "invalid_id");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(code_of(call(table, "fs_open", R"({"target":{"type":"instance","id":"nope"}})")), "not_found");
}

TEST_F(OrbekOpenTest, UploadLimitFromTheInstanceRecord) {
  struct Case {
    nlohmann::json record;
    std::uint64_t limit;
  };
  // Only a positive whole number is taken as the limit. Zero, a negative number, a fraction, a
  // text, null, a missing field and a record that is no object each fall back to the default, so
  // an odd record does not stop the session from opening.
  for (const auto& c : std::vector<Case>{
           {{{"id", "i2"}, {"max_upload_bytes", 1048576}}, 1048576},
           {{{"id", "i2"}, {"max_upload_bytes", 0}}, default_upload_limit},
           {{{"id", "i2"}, {"max_upload_bytes", -5}}, default_upload_limit},
           {{{"id", "i2"}, {"max_upload_bytes", 1.5}}, default_upload_limit},
           {{{"id", "i2"}, {"max_upload_bytes", "big"}}, default_upload_limit},
           {{{"id", "i2"}, {"max_upload_bytes", nullptr}}, default_upload_limit},
           {{{"id", "i2"}}, default_upload_limit},
           {nlohmann::json::array(), default_upload_limit},
       }) {
    // The record is scripted anew for each case because every open asks the provider for it.
    fake.script({{"path", "/api/v1/instances/i2"}, {"body", c.record}});
    auto fs = fs_test::run(open_orbek_fs("i2"));
    EXPECT_EQ(fs->max_upload_bytes(), c.limit) << c.record.dump();
  }
}

}  // namespace
}  // namespace ob::test
