// SftpFs against a private sshd's sftp-server: listing, stat, changes, streams, errors, tree removal, fs_open.
#include "fs/sftp/remote_open.h"
#include "fs/sftp/sftp_fs.h"
#include "fs/support.h"
#include "ssh_conn/conn_test_util.h"
#include "support/delay_relay.h"

#include <pwd.h>
#include <sys/stat.h>
#include <utime.h>

#include <random>
#include <set>

using namespace ob;
using namespace ob::test;
using fs_test::failure;
using fs_test::read_file;
using fs_test::run;
using fs_test::StringSink;
using fs_test::TempDir;
using fs_test::write_file;
using namespace std::chrono_literals;

namespace {

// The fixed seed gives the same bytes on each run, so a failed comparison can be repeated.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Yields its bytes, then fails.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Task<std::size_t> read(std::span<char> buf) override {
    // Running dry is an error here, where the other readers return 0, so the copy cannot mistake
    // it for the end of the source.
    if (bytes_.empty()) throw io_error(IoKind::other, "source broke");
    std::size_t n = std::min(buf.size(), bytes_.size());
    std::memcpy(buf.data(), bytes_.data(), n);
    bytes_.erase(0, n);
    co_return n;
  }

 private:
  std::string bytes_;
};

// Gives at most a few bytes per call.
class TrickleReader final : public ByteReader {
 public:
  // Keeps only a view: the caller's bytes must outlive the reader.
  explicit TrickleReader(std::string_view bytes) : rest_(bytes) {}
  Task<std::size_t> read(std::span<char> buf) override {
    // With nothing left the minimum is 0, which tells the copy that the source has ended. The cap
    // of 7777 is odd, so pieces do not line up with round request sizes.
    std::size_t n = std::min({buf.size(), rest_.size(), std::size_t{7777}});
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view rest_;
};

// Takes at most a few bytes per call.
class TrickleSink final : public ByteWriter {
 public:
  std::string got;
  Task<std::size_t> write(std::span<const char> bytes) override {
    // Reports fewer bytes than were offered, so the copy has to offer the rest again; a caller
    // that ignored the result would lose data.
    std::size_t n = std::min<std::size_t>(bytes.size(), 7777);
    got.append(bytes.data(), n);
    co_return n;
  }
  Task<void> flush() override { co_return; }
};

// Yields its bytes up to `gate`, then waits until opened.
class GatedReader final : public ByteReader {
 public:
  // `gate` counts bytes from the start of the source.
  GatedReader(std::string_view bytes, std::size_t gate) : rest_(bytes), gate_(gate) {}
  Task<std::size_t> read(std::span<char> buf) override {
    while (given_ == gate_ && !open_) co_await sleep_for(5ms);
    // Before the gate a read is cut so that it ends exactly there: with 10 bytes to go, a larger
    // buffer still gets 10 and the next read waits. Past the gate only the buffer and the
    // remaining bytes limit it.
    std::size_t n = std::min({buf.size(), rest_.size(), given_ < gate_ ? gate_ - given_ : rest_.size()});
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    given_ += n;
    co_return n;
  }
  void open() { open_ = true; }

 private:
  std::string_view rest_;
  std::size_t gate_;
  std::size_t given_ = 0;
  // Atomic because the test thread opens the gate while the upload reads on the runtime's
  // executor.
  std::atomic<bool> open_{false};
};

// The sftp-server processes of the sshd that hold a partial file in `dir` open, the earliest started first.
std::vector<pid_t> servers_writing(const Sshd& sshd, const std::string& dir) {
  // The start time comes first in the pair, so sorting puts the processes in the order they began.
  std::vector<std::pair<unsigned long long, pid_t>> found;
  for (pid_t pid : sshd.connection_pids()) {
    std::string proc = "/proc/" + std::to_string(pid);
    // A process may end while it is being looked at. With an error code its folder then reads as
    // empty and a vanished link as an empty path, which the check below passes over.
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      std::filesystem::path file = std::filesystem::read_symlink(fd.path(), ec);
      if (file.parent_path() != dir || file.extension() != ".obpart") continue;
      std::ifstream stat(proc + "/stat");
      std::string field;
      // The start time is the 22nd field; the name in parentheses has no blanks here.
      for (int i = 0; i < 22 && stat >> field; ++i) {
      }
      // After the loop `field` holds the 22nd field, the last one read.
      found.emplace_back(std::stoull(field), pid);
      // One partial file is enough, and going on could list the same process twice.
      break;
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> out;
  out.reserve(found.size());
  for (auto& [started, pid] : found) out.push_back(pid);
  return out;
}

// Each test gets its own sshd, scratch folder and open session on host "h". The host has to be
// trusted and saved before the session is opened, as the target names it only by id.
class SftpTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    save({host("h", sshd, current_user(), key())});
    fs = run(sftp_open_session(host_target("h")));
  }
  static Auth key() { return Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""}; }
  // A session on `server` through a relay that gives the link a 20 ms round trip.
  std::shared_ptr<SftpFs> open_long_link(const Sshd& server, const DelayRelay& relay, const std::string& id) {
    // The client connects to the relay's port, so trust is registered for that port as well as the
    // saved host being pointed at it.
    trust(relay.port());
    Host h = host(id, server, current_user(), key());
    h.port = relay.port();
    save({h});
    return run(sftp_open_session(host_target(id)));
  }
  // The sshd log line that counts how many SFTP channels were started.
  static constexpr const char* sftp_started = "subsystem 'sftp'";

  Sshd sshd;
  TempDir dir;
  std::shared_ptr<SftpFs> fs;
};

}  // namespace

// The expected path comes from the account database and not from HOME, which the environment of a
// test run may have changed.
TEST_F(SftpTest, HomeIsTheLoginDirectory) { EXPECT_EQ(run(fs->home()), std::string(::getpwuid(::getuid())->pw_dir)); }

TEST_F(SftpTest, ListFollowsLinksAndKeepsDanglingOnesAsThemselves) {
  write_file(dir / "b.txt", "hello");
  ::chmod((dir / "b.txt").c_str(), 0644);
  // In seconds, while an entry's `modified` is in milliseconds: 1,700,000,000 becomes
  // 1,700,000,000,000 below.
  struct utimbuf times {
    1'700'000'000, 1'700'000'000
  };
  ::utime((dir / "b.txt").c_str(), &times);
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "sub/inner", "0123456789");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "Linked");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");

  auto entries = run(fs->list(dir.path()));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  // Folders come first, with the link to a folder among them; the dangling link is sorted with the
  // files.
  EXPECT_EQ(names, (std::vector<std::string>{"Linked", "sub", "b.txt", "dangling"}));

  const Entry& linked = entries[0];
  EXPECT_TRUE(linked.dir && linked.link);
  // A folder is listed with size 0, whatever the server reports for it.
  EXPECT_EQ(linked.size, 0u);
  EXPECT_EQ(linked.path, dir / "Linked");
  const Entry& file = entries[2];
  EXPECT_FALSE(file.dir || file.link);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.mode, 0644u);
  EXPECT_EQ(file.modified, 1'700'000'000'000);
  EXPECT_EQ(file.owner, std::to_string(::getuid()));
  const Entry& dangling = entries[3];
  EXPECT_TRUE(dangling.link);
  EXPECT_FALSE(dangling.dir);
  // With no target to describe, the attributes are those of the link itself, and Linux gives
  // symbolic links mode 0777.
  EXPECT_EQ(dangling.mode, 0777u);

  EXPECT_TRUE(run(fs->list(dir / "sub/")).size() == 1);
  std::filesystem::create_directory(dir / "empty");
  EXPECT_TRUE(run(fs->list(dir / "empty")).empty());
}

TEST_F(SftpTest, StatAnswersNoneForMissingAndDanglingPaths) {
  write_file(dir / "f", "abc");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_directory_symlink(dir / "d", dir / "ld");
  std::filesystem::create_symlink(dir / "nothing", dir / "dangling");

  auto f = run(fs->stat(dir / "f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "f");
  EXPECT_EQ(f->size, 3u);
  auto ld = run(fs->stat(dir / "ld"));
  ASSERT_TRUE(ld);
  EXPECT_TRUE(ld->dir && ld->link);
  EXPECT_FALSE(run(fs->stat(dir / "missing")));
  // Unlike a listing, which keeps a dangling link as an entry, stat follows it and finds nothing.
  EXPECT_FALSE(run(fs->stat(dir / "dangling")));
}

TEST_F(SftpTest, ChangesReachTheDisk) {
  run(fs->mkdir(dir / "new"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
  // Only the last folder of a path is created; missing parents are an error.
  EXPECT_EQ(failure(fs->mkdir(dir / "no/such/parent")).code, "not_found");

  write_file(dir / "a", "A");
  run(fs->rename(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "A");
  // Replacing an existing target is the server's call; this one refuses and keeps both.
  write_file(dir / "c", "C");
  EXPECT_EQ(failure(fs->rename(dir / "b", dir / "c")).code, "remote");
  // One comparison for both files: "A" is still in b and "C" still in c.
  EXPECT_EQ(read_file(dir / "b") + read_file(dir / "c"), "AC");

  // The mode is passed with the regular-file type bits, as a stat gives it; only the permission
  // bits 0755 reach the file.
  run(fs->chmod(dir / "c", 0100755));
  EXPECT_EQ(std::filesystem::status(dir / "c").permissions(), std::filesystem::perms(0755));

  run(fs->remove_file(dir / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
  write_file(dir / "new/x", "x");
  // The folder still holds x. Only an empty folder can be removed this way, hence the two steps
  // that follow.
  EXPECT_EQ(failure(fs->remove_dir(dir / "new")).code, "remote");
  run(fs->remove_file(dir / "new/x"));
  run(fs->remove_dir(dir / "new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  EXPECT_EQ(failure(fs->remove_file(dir / "gone")).code, "not_found");
}

TEST_F(SftpTest, FilesRoundTripThroughPipelinedRequests) {
  // The odd remainder past 3 MiB makes the last request a short one.
  std::string data = random_bytes(3 * 1024 * 1024 + 12345);
  MemoryReader source(data);
  EXPECT_EQ(run(fs->write_from(dir / "big", source, data.size())), data.size());
  EXPECT_TRUE(read_file(dir / "big") == data);
  // Pieces smaller than a WRITE gather into full ones.
  TrickleReader trickle(data);
  EXPECT_EQ(run(fs->write_from(dir / "pieces", trickle, data.size())), data.size());
  EXPECT_TRUE(read_file(dir / "pieces") == data);

  // The sink takes only part of what it is given, so this also checks that the reading side offers
  // the rest again and in order.
  TrickleSink sink;
  EXPECT_EQ(run(fs->read_into(dir / "big", sink)), data.size());
  EXPECT_TRUE(sink.got == data);

  StringSink empty;
  write_file(dir / "zero", "");
  EXPECT_EQ(run(fs->read_into(dir / "zero", empty)), 0u);
  EXPECT_EQ(failure(fs->read_into(dir / "none", empty)).code, "not_found");
}

TEST_F(SftpTest, WritesReplaceTheFileAndAFailedSourceKeepsTheFormerContent) {
  write_file(dir / "f", std::string(100000, 'o'));
  std::filesystem::permissions(dir / "f", std::filesystem::perms(0640));
  // Three bytes over a file of 100000: any tail of the former content would show. The mode 0640
  // must survive the replacement too.
  MemoryReader shorter("new");
  run(fs->write_from(dir / "f", shorter, 3));
  EXPECT_EQ(read_file(dir / "f"), "new");
  EXPECT_EQ(std::filesystem::status(dir / "f").permissions(), std::filesystem::perms(0640));

  std::string part = random_bytes(200000);
  FailingReader broken(part);
  // A million bytes are announced, but the source fails after 200000, in the middle of the upload.
  AppError e = failure(fs->write_from(dir / "f", broken, 1'000'000));
  EXPECT_EQ(e.code, "io");
  EXPECT_EQ(e.message, "source broke");
  EXPECT_EQ(read_file(dir / "f"), "new");
  // The partial file is gone as well, so a failed upload leaves nothing behind but the former
  // file.
  EXPECT_EQ(fs_test::names_in(dir.path()), std::set<std::string>{"f"});
  // The session stays usable.
  EXPECT_TRUE(run(fs->stat(dir / "f")));
}

TEST_F(SftpTest, TreesGoInOneCommandWhenThePathIsAbsolute) {
  // The apostrophe puts the quoting of the remote command to the test: inside single quotes it has
  // to be written as '\'' to close the quotes, add a quote and open them again.
  std::filesystem::create_directories(dir / "it's here/deep/er");
  write_file(dir / "it's here/deep/er/f", "x");
  EXPECT_TRUE(run(fs->remove_tree(dir / "it's here")));
  EXPECT_FALSE(std::filesystem::exists(dir / "it's here"));

  struct Case {
    Target::Kind kind;
    std::string path;
    // No value where a tree cannot go in one command: for a path that is relative or empty, and
    // for a target of the kind instanceSftp.
    std::optional<std::string> command;
  };
  for (const auto& c : std::vector<Case>{
           {Target::Kind::host, "/srv/it's here", "rm -rf -- '/srv/it'\\''s here'"},
           {Target::Kind::kvm, "/a b", "rm -rf -- '/a b'"},
           {Target::Kind::host, "relative/dir", std::nullopt},
           {Target::Kind::host, "", std::nullopt},
           {Target::Kind::instanceSftp, "/srv", std::nullopt},
       })
    EXPECT_EQ(remove_tree_command(c.kind, c.path), c.command) << c.path;
  // False tells the caller that the tree was not removed this way; it is not an error.
  EXPECT_FALSE(run(fs->remove_tree("relative")));
}

TEST_F(SftpTest, ManyOperationsShareOneSession) {
  // Eight copies at once, as a transfer's workers run them, plus stats in between.
  std::string data = random_bytes(700000);
  // The copies hold references to their readers, so each reader lives behind a pointer and keeps
  // its address when the vector grows. The sinks below need the same.
  std::vector<std::unique_ptr<MemoryReader>> sources;
  std::vector<std::future<std::uint64_t>> writes;
  for (int i = 0; i < 8; ++i) {
    // Source i starts at byte i, so the eight files differ in content and length (700000 - i), and
    // answers handed to the wrong copy would show.
    sources.push_back(std::make_unique<MemoryReader>(std::string_view(data).substr(i)));
    // The announced size is 0, yet the whole source is written: the size does not limit the copy.
    auto write = fs->write_from(dir / ("f" + std::to_string(i)), *sources.back(), 0);
    writes.push_back(asio::co_spawn(runtime_executor(), std::move(write), asio::use_future));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(writes[i].get(), data.size() - i);

  std::vector<std::unique_ptr<StringSink>> sinks;
  std::vector<std::future<std::uint64_t>> reads;
  std::vector<std::future<std::optional<Entry>>> stats;
  for (int i = 0; i < 8; ++i) {
    sinks.push_back(std::make_unique<StringSink>());
    std::string path = dir / ("f" + std::to_string(i));
    // Reads and stats are started side by side, so their requests are under way on the one session
    // at the same time.
    reads.push_back(asio::co_spawn(runtime_executor(), fs->read_into(path, *sinks.back()), asio::use_future));
    stats.push_back(asio::co_spawn(runtime_executor(), fs->stat(path), asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(reads[i].get(), data.size() - i);
    EXPECT_TRUE(sinks[i]->got == data.substr(i));
    EXPECT_EQ(stats[i].get()->size, data.size() - i);
  }
}

TEST_F(SftpTest, ReadOnlyServerRefusesWithPermissionDenied) {
  // With -R the sftp-server refuses requests that would change anything.
  Sshd readonly(SshdOptions{.extra_config = "ForceCommand " + std::string(sftp_server) + " -R"});
  trust(readonly);
  save({host("ro", readonly, current_user(), key())});
  auto ro = run(sftp_open_session(host_target("ro")));
  MemoryReader source("x");
  EXPECT_EQ(failure(ro->write_from(dir / "f", source, 1)).code, "permission_denied");
  EXPECT_EQ(failure(ro->mkdir(dir / "d")).code, "permission_denied");
  // Reading still works, and the empty listing shows that neither the file nor the folder was
  // made.
  EXPECT_TRUE(run(ro->list(dir.path())).empty());
}

TEST_F(SftpTest, ServerWithoutSftpIsUnavailable) {
  // Login succeeds, but the forced command ends at once without speaking SFTP, so the error must
  // be about SFTP and not about the connection.
  Sshd none(SshdOptions{.extra_config = "ForceCommand /bin/true"});
  trust(none);
  save({host("none", none, current_user(), key())});
  EXPECT_EQ(failure(sftp_open_session(host_target("none"))).code, "sftp_unavailable");
}

TEST_F(SftpTest, SessionReopensOnceAfterTheConnectionDrops) {
  write_file(dir / "f", "x");
  auto old = run(ssh_connect(host_target("h")));  // the connection the session runs on
  sshd.signal_connections(SIGKILL);
  // Waits up to 200 × 50 ms = 10 s for the client to notice; calls made earlier could still go to
  // the dying connection.
  for (int i = 0; i < 200 && old->open(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(old->open());

  // Five listings start together on the dead session. All must succeed, and the log must show two
  // logins: the first one and a single reconnection that the five share.
  std::vector<std::future<std::vector<Entry>>> calls;
  calls.reserve(5);
  for (int i = 0; i < 5; ++i)
    calls.push_back(asio::co_spawn(runtime_executor(), fs->list(dir.path()), asio::use_future));
  for (auto& c : calls) EXPECT_EQ(c.get().size(), 1u);
  EXPECT_EQ(logged_lines(sshd, "Accepted publickey", 2), 2u);
}

TEST_F(SftpTest, AFolderIsReadOnceWhicheverDescriptorTheServerGivesIt) {
  // The server looks up owner names between its reads of a folder. Each new session lists the folder with a few
  // files already open, so the folder gets each low descriptor in turn; it is older than the account files, so a
  // lookup through a descriptor that is now the folder's would read it again from the start.
  TempDir held;
  for (int i = 0; i < 6; ++i) write_file(held / std::to_string(i), "");
  write_file(dir / "f", "x");
  struct utimbuf old {
    1'600'000'000, 1'600'000'000
  };
  ::utime(dir.path().c_str(), &old);
  for (int open_before = 0; open_before < 6; ++open_before) {
    // A fresh client for each round and not the fixture's session, so that the server's
    // descriptors start from the same state each time.
    auto client = run(open_sftp(host_target("h"))).client;
    // The handles live to the end of the round, which keeps their files open while the folder is
    // read.
    std::vector<std::unique_ptr<sftp::Handle>> open;
    open.reserve(open_before);
    for (int i = 0; i < open_before; ++i)
      open.push_back(run(client->open(held / std::to_string(i), sftp::pflag_read)));
    // A multiset keeps repeated names; a set would hide a folder that was read twice.
    std::multiset<std::string> names;
    for (const auto& n : run(client->read_dir(dir.path()))) names.insert(n.name);
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "f"})) << open_before << " files open before";
  }
}

TEST_F(SftpTest, FsOpenAnswersTheSessionAndListsIt) {
  CommandTable table;
  register_fs_commands(table);
  install_remote_opener();
  // A host of its own: the cached connection of "h" keeps the settings it was made with.
  Host with_dir = host("w", sshd, current_user(), key());
  // The start folder takes the place of the login directory as the "home" that fs_open answers.
  with_dir.start_dir = dir.path();
  save({with_dir});
  write_file(dir / "hello", "hi");

  auto opened = call(table, "fs_open", R"({"target":{"type":"host","id":"w"}})");
  ASSERT_TRUE(opened.resolved) << opened.text;
  auto info = Json::parse(opened.text);
  EXPECT_EQ(info["home"], dir.path());
  EXPECT_EQ(info["kind"], "sftp");
  EXPECT_EQ(info["label"], "Host w");
  EXPECT_EQ(info["chmod"], true);
  // Uses the id that fs_open answered, which ties the listing to the session just opened.
  auto listed = call(table, "fs_list", OrderedJson{{"id", info["id"]}, {"path", dir.path()}}.dump());
  ASSERT_TRUE(listed.resolved) << listed.text;
  auto entries = Json::parse(listed.text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], dir / "hello");

  struct Case {
    std::string target;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{{R"({"type":"host","id":"nope"})", "host_missing"}}) {
    auto out = call(table, "fs_open", R"({"target":)" + c.target + "}");
    EXPECT_FALSE(out.resolved);
    EXPECT_EQ(Json::parse(out.text)["code"], c.code) << c.target;
  }
}

TEST_F(SftpTest, LargeUploadsOnALongLinkTakeASecondChannelWhereTheServerAllowsOne) {
  std::string data = random_bytes(40u << 20);
  // Allows one session per connection, so the request for a second channel is turned down.
  Sshd limited(SshdOptions{.extra_config = "MaxSessions 1"});
  DelayRelay relay(sshd.port(), 10ms), limited_relay(limited.port(), 10ms);
  struct Case {
    const Sshd& server;
    const DelayRelay& relay;
    // The size given to write_from, not the source's real length: the first case announces 1 MiB,
    // yet all 40 MiB must arrive over its one channel.
    std::uint64_t announced;
    std::size_t channels;
  };
  for (const auto& c : std::vector<Case>{
           {sshd, relay, 1u << 20, 1},                // too small to be worth a second channel
           {sshd, relay, data.size(), 2},             // the server's window of each channel is the limit
           {limited, limited_relay, data.size(), 1},  // the server refuses a second session: one goes on alone
       }) {
    // The log already holds the fixture's session, and the first two cases share one server, so
    // only the lines added in this round count.
    std::size_t before = count_lines(c.server.log(), sftp_started);
    auto slow = open_long_link(c.server, c.relay, "slow");
    MemoryReader source(data);
    EXPECT_EQ(run(slow->write_from(dir / "f", source, c.announced)), data.size());
    EXPECT_TRUE(read_file(dir / "f") == data);
    EXPECT_EQ(fs_test::names_in(dir.path()), std::set<std::string>{"f"});
    EXPECT_EQ(logged_lines(c.server, sftp_started, before + c.channels) - before, c.channels) << c.announced;
    std::filesystem::remove(dir / "f");
    // Each round uses the id "slow" again for another link, so the cached connection has to go
    // before the next one opens.
    forget_connection(host_target("slow"));
  }
}

TEST_F(SftpTest, AFailureOnTheSecondChannelFailsTheUploadAndKeepsTheFormerFile) {
  std::string data = random_bytes(48u << 20);
  DelayRelay relay(sshd.port(), 10ms);
  auto slow = open_long_link(sshd, relay, "slow");
  write_file(dir / "f", "former");
  // Holds the source back after 16 MiB of 48, so 32 MiB are still to be sent when the second
  // channel's server is killed.
  GatedReader source(data, 16u << 20);
  auto upload = asio::co_spawn(runtime_executor(), slow->write_from(dir / "f", source, data.size()), asio::use_future);
  // Both channels' servers hold the partial file open: the second one's handle is there for the next WRITE.
  std::vector<pid_t> holding;
  // Waits up to 400 × 25 ms = 10 s for both channels. The list is ordered by start time, so its
  // second entry is the server of the channel opened later.
  for (int i = 0; i < 400 && holding.size() < 2; ++i) {
    std::this_thread::sleep_for(25ms);
    holding = servers_writing(sshd, dir.path());
  }
  ASSERT_EQ(holding.size(), 2u);
  std::this_thread::sleep_for(200ms);  // the second OPEN's answer on its way back
  ::kill(holding[1], SIGKILL);
  // Opened only after the kill, so that the remaining data meets a channel that has lost its
  // server.
  source.open();
  // The wait is bounded, so an upload that never notices the loss is reported as a failure here.
  ASSERT_EQ(upload.wait_for(30s), std::future_status::ready);
  try {
    upload.get();
    ADD_FAILURE() << "the upload was reported done";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "io") << e.message.value_or("");
  }
  // The data went into a partial file beside the target, so the former content is whole, and the
  // partial file must be gone too.
  EXPECT_EQ(read_file(dir / "f"), "former");
  EXPECT_EQ(fs_test::names_in(dir.path()), std::set<std::string>{"f"});
}
