// LocalFs against real temporary folders: links, odd names, times, renames, removals, whole-file writes.
#include "core/error_map.h"
#include "fs/local.h"
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

using namespace ob;
using namespace std::chrono_literals;
using fs_test::failure;
using fs_test::read_file;
using fs_test::run;
using fs_test::StringSink;
using fs_test::TempDir;
using fs_test::write_file;

namespace {

// Runs file operations on real temporary folders through one shared, stateless-looking constant
// object, then checks the result with plain reads of the disk. Most tests wait for one operation
// at a time with run() or failure(). The tests on cancelling, taking turns and finishing together
// start writes on the runtime's executor and steer them with readers that hold back, end or fail
// at a chosen moment. Tests of writing often finish by comparing the folder's names, because a
// leftover partial file would show up there.
const LocalFs local;

// The pointer leads into the caller's vector and is valid only as long as that is unchanged. It is
// null when the name isn't listed.
const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

void set_mtime(const std::string& path, std::int64_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  // Sets the time of a link itself, not of its target. A failed assertion leaves only this helper,
  // so the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Yields the given chunks, then fails or ends.
class Script final : public ByteReader {
 public:
  std::vector<std::string> chunks;
  bool fail_at_end = false;
  Task<std::size_t> read(std::span<char> buf) override {
    // With no chunks left the source either ends, by answering 0, or breaks off like a lost
    // connection.
    if (chunks.empty()) {
      if (fail_at_end) throw AppError::make("connection_lost");
      co_return 0;
    }
    // Each read hands over one whole chunk, so a chunk has to fit into the caller's buffer.
    std::string c = std::move(chunks.front());
    chunks.erase(chunks.begin());
    std::copy(c.begin(), c.end(), buf.begin());
    co_return c.size();
  }
};

std::uint64_t write_text(const std::string& path, const std::string& text) {
  MemoryReader source(text);
  return run(local.write_from(path, source, text.size()));
}

}  // namespace

TEST(LocalFs, ListsLinksWithWhatTheyPointTo) {
  TempDir d;
  ::mkdir((d / "Sub").c_str(), 0755);
  write_file(d / "file.txt", "12345");
  set_mtime(d / "file.txt", 1'700'000'000, 123'456'789);
  ASSERT_EQ(::symlink((d / "Sub").c_str(), (d / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((d / "file.txt").c_str(), (d / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink((d / "gone").c_str(), (d / "dangling").c_str()), 0);
  auto entries = run(local.list(d.path()));
  ASSERT_EQ(entries.size(), 5u);
  // A link to a folder sorts among the folders, so "to-dir" comes ahead of the files.
  EXPECT_EQ(entries[0].name, "Sub");
  EXPECT_EQ(entries[1].name, "to-dir");

  const Entry* to_dir = find(entries, "to-dir");
  EXPECT_TRUE(to_dir->dir && to_dir->link);
  EXPECT_EQ(to_dir->size, 0u);
  EXPECT_EQ(to_dir->path, d / "to-dir");

  const Entry* to_file = find(entries, "to-file");
  EXPECT_TRUE(!to_file->dir && to_file->link);
  EXPECT_EQ(to_file->size, 5u);
  // Size and time are those of the target, not of the link. The 123'456'789 nanoseconds are cut to
  // 123 milliseconds, giving 1'700'000'000 * 1000 + 123.
  EXPECT_EQ(to_file->modified, 1'700'000'000'123);

  const Entry* dangling = find(entries, "dangling");
  // A link to nothing is still listed, as a link with size 0 and no time, and doesn't make the
  // listing fail.
  EXPECT_EQ(*dangling, (Entry{"dangling", d / "dangling", false, true, 0, std::nullopt, std::nullopt, std::nullopt}));

  const Entry* file = find(entries, "file.txt");
  EXPECT_FALSE(file->link);
  EXPECT_EQ(file->mode, std::nullopt);
  EXPECT_EQ(file->owner, std::nullopt);
}

TEST(LocalFs, StatFollowsLinksAndAnswersNoneForNothing) {
  TempDir d;
  ::mkdir((d / "Sub").c_str(), 0755);
  write_file(d / "f", "x");
  ::symlink((d / "Sub").c_str(), (d / "to-dir").c_str());
  ::symlink((d / "gone").c_str(), (d / "dangling").c_str());
  auto to_dir = run(local.stat(d / "to-dir"));
  ASSERT_TRUE(to_dir);
  EXPECT_TRUE(to_dir->dir && to_dir->link);
  EXPECT_EQ(to_dir->name, "to-dir");
  // Unlike list, stat follows the link to its end, so a dangling one counts as absent.
  EXPECT_EQ(run(local.stat(d / "dangling")), std::nullopt);
  EXPECT_EQ(run(local.stat(d / "missing")), std::nullopt);
  // A path that runs through a regular file can't exist, so it too answers nothing instead of an
  // error.
  EXPECT_EQ(run(local.stat(d / "f/below-a-file")), std::nullopt);
  EXPECT_EQ(run(local.stat("")), std::nullopt);
  // The length of 7 keeps the zero byte inside the string. A system call would stop there and look
  // at "/tmp" instead, so such a path is refused.
  EXPECT_EQ(failure(local.stat(std::string("/tmp\0/x", 7))).code, "io");
  auto root = run(local.stat("/"));
  EXPECT_TRUE(root->dir);
  EXPECT_EQ(root->name, "/");
}

TEST(LocalFs, NameThatIsNotUtf8IsListedWithReplacement) {
  TempDir d;
  write_file(d / "bad\xFFname", "abc");
  auto entries = run(local.list(d.path()));
  ASSERT_EQ(entries.size(), 1u);
  // The byte FF isn't valid UTF-8 and becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(entries[0].name, "bad\xEF\xBF\xBDname");
  // The path carries the replacement as well, so it no longer spells the file's real name on disk.
  EXPECT_EQ(entries[0].path, d / "bad\xEF\xBF\xBDname");
  EXPECT_EQ(entries[0].size, 3u);  // metadata read under the real name
  EXPECT_EQ(OrderedJson::parse(entries_to_json(entries))[0]["name"], "bad\xEF\xBF\xBDname");
}

TEST(LocalFs, ModificationTimes) {
  TempDir d;
  // Times before 1970 become no time at all, even one nanosecond before it (-1 s plus 999'999'999
  // ns), while the epoch itself is a real 0. Fractions are cut, not rounded: 999'999'999 ns give
  // 999. The last case lies beyond 32-bit seconds.
  struct Case {
    std::int64_t sec;
    long nsec;
    std::optional<std::int64_t> millis;
  } cases[] = {
      {-86400, 0, std::nullopt},
      {-1, 999'999'999, std::nullopt},
      {0, 999'999'999, 999},
      {0, 0, 0},
      {4'102'444'800, 1'000'000, 4'102'444'800'001},
  };
  write_file(d / "t", "");
  for (const auto& c : cases) {
    // stat and list are both checked for the same file, as the two must agree on its time.
    set_mtime(d / "t", c.sec, c.nsec);
    EXPECT_EQ(run(local.stat(d / "t"))->modified, c.millis) << c.sec;
    EXPECT_EQ(run(local.list(d.path()))[0].modified, c.millis) << c.sec;
  }
}

TEST(LocalFs, ListFailures) {
  TempDir d;
  write_file(d / "f", "");
  EXPECT_EQ(failure(local.list(d / "missing")).code, "not_found");
  EXPECT_EQ(failure(local.list(d / "f")).code, "io");
  ::mkdir((d / "empty").c_str(), 0755);
  EXPECT_TRUE(run(local.list(d / "empty")).empty());
}

TEST(LocalFs, EmptyPathListsRootAndMountPoints) {
  auto places = run(local.list(""));
  ASSERT_FALSE(places.empty());
  // The root comes first, and no size or time is given for it.
  EXPECT_EQ(places[0], (Entry{"/", "/", true, false, 0, std::nullopt, std::nullopt, std::nullopt}));
  for (const auto& e : places) EXPECT_TRUE(e.dir && !e.link && e.size == 0 && !e.modified) << e.path;
}

TEST(LocalFs, MountPointsShownToTheUser) {
  // Text in the format of Linux's mountinfo, where the fifth field is the mount point and a space
  // in it is written as octal 040.
  std::string info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:5 / /proc rw - proc proc rw\n"
      "41 22 8:17 / /media/anna/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
      "42 22 8:18 / /run/media/anna/Backup rw - ext4 /dev/sdb2 rw\n"
      "43 22 8:19 / /run/media/bert/Other rw - ext4 /dev/sdb3 rw\n"
      "44 22 8:20 / /mnt/data rw - ext4 /dev/sdc1 rw\n"
      "45 22 8:20 / /mnt/data rw - ext4 /dev/sdc1 rw\n"
      "46 22 8:21 / /mnt rw - ext4 /dev/sdc2 rw\n"
      "47 22 8:22 / /media rw - ext4 /dev/sdc3 rw\n"
      "broken line\n";
  // Kept are places below /media, /mnt and the user's own folder in /run/media. The root, /proc,
  // the bare /mnt and /media, another user's drive, the repeated /mnt/data and the malformed line
  // drop out; the order of the text stays.
  EXPECT_EQ(user_mount_points(info, "anna"),
            (std::vector<std::string>{"/media/anna/USB STICK", "/run/media/anna/Backup", "/mnt/data"}));
  // Without a user name no /run/media entry can match, but /media/anna remains, since paths below
  // /media aren't tied to the user.
  EXPECT_EQ(user_mount_points(info, ""), (std::vector<std::string>{"/media/anna/USB STICK", "/mnt/data"}));
}

TEST(LocalFs, DownloadFolderFromUserDirs) {
  // $HOME is expanded, escaped quotes are unescaped, and the last assignment wins. A relative
  // path, a missing closing quote or a commented-out line counts as not configured.
  struct Case {
    std::string text;
    std::optional<std::string> dir;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n", "/home/anna/Herunterladen"},
      {"# comment\n  XDG_DOWNLOAD_DIR=\"/data/dl\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/anna/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "/home/anna/with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/anna"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"/x\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xdg_download_dir(c.text, "/home/anna"), c.dir) << c.text;
}

TEST(LocalFs, HomeIsTheDownloadFolderWhenItExists) {
  TempDir d;
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_cfg = std::getenv("XDG_CONFIG_HOME");
  // Copied now, because the pointer from getenv may not survive the setenv calls below. Later
  // old_cfg only tells whether the variable was set at all.
  std::string saved_cfg = old_cfg ? old_cfg : "";
  ::setenv("HOME", d.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (d / "cfg").c_str(), 1);
  EXPECT_EQ(run(local.home()), d.path());  // nothing there
  ::mkdir((d / "Downloads").c_str(), 0755);
  EXPECT_EQ(run(local.home()), d / "Downloads");
  ::mkdir((d / "cfg").c_str(), 0755);
  write_file(d / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n");
  // The configured folder doesn't exist, so the home folder is used. "Downloads" exists but isn't
  // tried, because a configured name takes its place.
  EXPECT_EQ(run(local.home()), d.path());  // configured but missing
  ::mkdir((d / "Herunterladen").c_str(), 0755);
  EXPECT_EQ(run(local.home()), d / "Herunterladen");
  ::setenv("HOME", old_home.c_str(), 1);
  if (old_cfg) ::setenv("XDG_CONFIG_HOME", saved_cfg.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(LocalFs, RenameNeverReplaces) {
  TempDir d;
  write_file(d / "a.txt", "A");
  write_file(d / "b.txt", "B");
  EXPECT_EQ(failure(local.rename(d / "a.txt", d / "b.txt")), AppError::make("already_exists"));
  EXPECT_EQ(read_file(d / "a.txt"), "A");
  EXPECT_EQ(read_file(d / "b.txt"), "B");
  // Names differing only in case are two files on this disk: still no replacing.
  write_file(d / "Report.txt", "upper");
  // Needs a case-sensitive file system; on another kind this would overwrite "Report.txt".
  write_file(d / "report.txt", "lower");
  EXPECT_EQ(failure(local.rename(d / "Report.txt", d / "report.txt")), AppError::make("already_exists"));
  EXPECT_EQ(read_file(d / "report.txt"), "lower");
  // A change of case to a free name, and a move into another folder.
  run(local.rename(d / "a.txt", d / "A.TXT"));
  EXPECT_EQ(read_file(d / "A.TXT"), "A");
  ::mkdir((d / "sub").c_str(), 0755);
  run(local.rename(d / "A.TXT", d / "sub/a.txt"));
  EXPECT_EQ(read_file(d / "sub/a.txt"), "A");
  // A dangling link at the target is an entry too.
  ::symlink("nowhere", (d / "link").c_str());
  // A test that follows links would find nothing here and take the name for free, and the rename
  // would then replace the link.
  EXPECT_EQ(failure(local.rename(d / "b.txt", d / "link")), AppError::make("already_exists"));
  EXPECT_EQ(failure(local.rename(d / "missing", d / "free")).code, "not_found");
}

TEST(LocalFs, RenameToItselfChangesNothing) {
  TempDir d;
  write_file(d / "same", "S");
  // Source and target being the same entry isn't treated as "already_exists"; the call succeeds.
  run(local.rename(d / "same", d / "same"));
  EXPECT_EQ(read_file(d / "same"), "S");
}

TEST(LocalFs, Removals) {
  TempDir d;
  ::mkdir((d / "full").c_str(), 0755);
  write_file(d / "full/x", "x");
  EXPECT_EQ(failure(local.remove_dir(d / "full")).code, "not_empty");
  // A folder is refused even by remove_file, so the two removals can't stand in for each other.
  EXPECT_EQ(failure(local.remove_file(d / "full")).code, "io");
  ::symlink((d / "full").c_str(), (d / "link").c_str());
  // Removes the link alone; the folder behind it keeps its content, as the read below shows.
  run(local.remove_file(d / "link"));
  // symlink_status looks at the link itself. A plain exists() would follow it and could miss one
  // left dangling.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d / "link")));
  EXPECT_EQ(read_file(d / "full/x"), "x");
  run(local.remove_file(d / "full/x"));
  run(local.remove_dir(d / "full"));
  EXPECT_FALSE(std::filesystem::exists(d / "full"));
  EXPECT_EQ(failure(local.remove_file(d / "full")).code, "not_found");
  run(local.mkdir(d / "new"));
  EXPECT_EQ(failure(local.mkdir(d / "new")).code, "already_exists");
  // Only the last component is created; missing parents are an error.
  EXPECT_EQ(failure(local.mkdir(d / "no/parent")).code, "not_found");
}

TEST(LocalFs, WriteCountsWhatTheSourceGave) {
  TempDir d;
  Script source;
  source.chunks = {"abc"};
  // The size of 10 is only an announcement. The source ends after 3 bytes, and the write succeeds
  // and reports those 3.
  EXPECT_EQ(run(local.write_from(d / "f", source, 10)), 3u);
  EXPECT_EQ(read_file(d / "f"), "abc");
  EXPECT_EQ(write_text(d / "f", ""), 0u);
  EXPECT_EQ(read_file(d / "f"), "");
  EXPECT_EQ(fs_test::names_in(d.path()), std::set<std::string>{"f"});
}

TEST(LocalFs, BackslashIsPartOfALocalName) {
  TempDir d;
  // On this disk a backslash doesn't separate, so "x\.." is one plain file name and not a step to
  // the parent.
  EXPECT_EQ(write_text(d / "x\\..", "b"), 1u);
  EXPECT_EQ(read_file(d / "x\\.."), "b");
  EXPECT_EQ(run(local.stat(d / "x\\.."))->name, "x\\..");
  EXPECT_EQ(run(local.list(d.path()))[0].name, "x\\..");
}

TEST(LocalFs, FailedSourceLeavesTargetUntouched) {
  TempDir d;
  write_file(d / "f", "old content");
  Script source;
  source.chunks = {"new ", "bytes"};
  source.fail_at_end = true;
  // Both chunks had been handed over before the source failed, so new bytes must not reach the
  // target until the source has ended well.
  EXPECT_EQ(failure(local.write_from(d / "f", source, 9)), AppError::make("connection_lost"));
  EXPECT_EQ(read_file(d / "f"), "old content");
  EXPECT_EQ(fs_test::names_in(d.path()), std::set<std::string>{"f"});
}

TEST(LocalFs, ACancelledWriteRemovesItsPartialBeforeItAnswers) {
  TempDir d;
  write_file(d / "f", "old content");
  struct Waiting final : ByteReader {
    OneShot<bool> never;
    std::promise<void> started;
    bool begun = false;
    Task<std::size_t> read(std::span<char> buf) override {
      // The first read gives three bytes and reports that the write is under way; the second waits
      // on a value that isn't ever set, so only cancelling can end it.
      if (!std::exchange(begun, true)) {
        started.set_value();
        std::fill_n(buf.begin(), 3, 'n');
        co_return 3;
      }
      co_await never.get();
      co_return 0;
    }
  } source;
  asio::cancellation_signal cancel;
  auto write = asio::co_spawn(runtime_executor(), local.write_from(d / "f", source, 9),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Without this wait the cancel could arrive before the write had begun, and there would be no
  // partial to remove.
  source.started.get_future().wait();

  // Every blocking thread is held, so a removal left to run later is still pending when the write answers.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held = 0;
  // Each task holds one pool thread until release. The shared future is copied into the task, so
  // all of them wake on the same signal.
  for (int i = 0; i < 64; ++i) asio::post(blocking_pool(), [&held, released] { ++held, released.wait(); });
  while (held == 0) std::this_thread::sleep_for(1ms);
  // One task is known to be running; the pause gives the others time to take the remaining
  // threads.
  std::this_thread::sleep_for(50ms);
  // Sent from the runtime's executor and not from this thread, because asio's cancellation signals
  // aren't thread-safe.
  asio::post(runtime_executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Two behaviours are acceptable: answering at once with the partial already gone, or answering
  // late because the removal waits for a pool thread. In the first case the names must be taken
  // before the threads are released, or a late removal would go unnoticed.
  bool answered_at_once = write.wait_for(300ms) == std::future_status::ready;
  std::set<std::string> names_when_answered;
  if (answered_at_once) names_when_answered = fs_test::names_in(d.path());
  release.set_value();
  if (!answered_at_once) {
    write.wait();
    names_when_answered = fs_test::names_in(d.path());
  }
  EXPECT_THROW(write.get(), std::exception);
  EXPECT_EQ(names_when_answered, std::set<std::string>{"f"});
  EXPECT_EQ(read_file(d / "f"), "old content");
}

TEST(LocalFs, ReplacingKeepsPermissionBits) {
  TempDir d;
  write_file(d / "run.sh", "#!/bin/sh\n");
  ::chmod((d / "run.sh").c_str(), 0750);
  // Writing puts new content in place of the old, so the mode has to be carried over; otherwise a
  // script would lose its execute bit.
  write_text(d / "run.sh", "#!/bin/sh\necho hi\n");
  struct stat st;
  ASSERT_EQ(::stat((d / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(read_file(d / "run.sh"), "#!/bin/sh\necho hi\n");
}

TEST(LocalFs, WriteRefusesWhatIsNoFile) {
  TempDir d;
  ::mkdir((d / "dir").c_str(), 0755);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  MemoryReader empty("");
  EXPECT_EQ(failure(local.write_from("/", empty, 0)), AppError::make("invalid_name"));
  // A path whose last component is ".." names no file to write, just like the root.
  EXPECT_EQ(failure(local.write_from(d / "..", empty, 0)), AppError::make("invalid_name"));
  EXPECT_EQ(failure(local.write_from(d / "dir", empty, 0)).code, "io");
  // Opening a fifo for writing can block until somebody reads from it, so the refusal must come
  // without waiting.
  EXPECT_EQ(failure(local.write_from(d / "fifo", empty, 0)).message, std::optional<std::string>("not a regular file"));
  EXPECT_EQ(fs_test::names_in(d.path()), (std::set<std::string>{"dir", "fifo"}));
  EXPECT_TRUE(std::filesystem::is_fifo(d / "fifo"));
}

TEST(LocalFs, ReadRefusesWhatIsNoFile) {
  TempDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  StringSink sink;
  EXPECT_EQ(failure(local.read_into(d / "fifo", sink)).message, std::optional<std::string>("not a regular file"));
  // This device supplies bytes without end, so reading it would not finish.
  EXPECT_EQ(failure(local.read_into("/dev/zero", sink)).message, std::optional<std::string>("not a regular file"));
  EXPECT_EQ(failure(local.read_into(d.path(), sink)).code, "io");
  EXPECT_EQ(failure(local.read_into(d / "missing", sink)).code, "not_found");
  write_file(d / "f", std::string(300000, 'q'));
  EXPECT_EQ(run(local.read_into(d / "f", sink)), 300000u);
  EXPECT_EQ(sink.got, std::string(300000, 'q'));
}

// Small files come whole with their open, larger ones read on: either way every byte arrives once.
TEST(LocalFs, ReadsEveryByteWhateverTheSize) {
  TempDir d;
  // The sizes lie around 65536, just below, at and just above it, where a read that gets the whole
  // file at once gives way to one that continues.
  for (std::size_t size : {0, 1, 4096, 65535, 65536, 65537, 300000}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, which doesn't divide a power-of-two block, so a block
    // that is lost, doubled or swapped changes the content.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 251);
    write_file(d / "f", content);
    StringSink sink;
    EXPECT_EQ(run(local.read_into(d / "f", sink)), size);
    EXPECT_TRUE(sink.got == content);
  }
}

TEST(LocalFs, WritesToOneTargetTakeTurns) {
  TempDir d;
  std::atomic<bool> first_done{false};
  // The first write stops after its first chunk until released; the second starts meanwhile.
  struct Held final : ByteReader {
    OneShot<bool> gate;
    std::promise<void> started;
    int step = 0;
    std::atomic<bool>* done = nullptr;
    Task<std::size_t> read(std::span<char> buf) override {
      // The first read delivers data and signals that this write has its turn; the next one stays
      // at the gate until the test opens it.
      if (step++ == 0) {
        started.set_value();
        std::fill_n(buf.begin(), 4, 'A');
        co_return 4;
      }
      co_await gate.get();
      *done = true;
      co_return 0;
    }
  } first;
  first.done = &first_done;
  auto first_started = first.started.get_future();
  auto first_write = asio::co_spawn(runtime_executor(), local.write_from(d / "t", first, 4), asio::use_future);
  // Makes sure that the first write is already reading before the second one is started.
  first_started.wait();
  struct Second final : ByteReader {
    std::atomic<bool>* first_done = nullptr;
    bool saw_first_done = false;
    bool given = false;
    Task<std::size_t> read(std::span<char> buf) override {
      if (given) co_return 0;
      given = true;
      // Noted at the very first read: if the second write were let in early, the flag would still
      // be false.
      saw_first_done = *first_done;
      std::fill_n(buf.begin(), 2, 'B');
      co_return 2;
    }
  } second;
  second.first_done = &first_done;
  auto second_write = asio::co_spawn(runtime_executor(), local.write_from(d / "t", second, 2), asio::use_future);
  // Opened only after the second write was started, so that the two really compete for the target.
  first.gate.set(true);
  EXPECT_EQ(first_write.get(), 4u);
  EXPECT_EQ(second_write.get(), 2u);
  EXPECT_TRUE(second.saw_first_done);
  // The second write follows the first completely, so its two bytes are the whole content and no
  // "A" is left behind them.
  EXPECT_EQ(read_file(d / "t"), "BB");
  EXPECT_EQ(fs_test::names_in(d.path()), std::set<std::string>{"t"});
}

// More files than one flush pass takes finish together: each arrives whole under its own name, a failed one
// nowhere, and no partial file stays.
TEST(LocalFs, ManyWritesFinishingTogetherAllArriveWhole) {
  TempDir d;
  constexpr int count = 150;
  std::vector<std::string> contents;
  std::vector<std::unique_ptr<Script>> sources;
  std::vector<std::future<std::uint64_t>> writes;
  for (int i = 0; i < count; ++i) {
    // Lengths run from 100 to 249 and the letters change, so content that ended up under a
    // neighbour's name would be noticed.
    contents.push_back(std::string(100 + i, static_cast<char>('a' + i % 26)));
    auto source = std::make_unique<Script>();
    source->chunks = {contents.back()};
    // Number 7 fails after delivering its chunk, in the midst of the others, and must not take
    // them down with it.
    source->fail_at_end = i == 7;
    writes.push_back(
        asio::co_spawn(runtime_executor(), local.write_from(d / std::to_string(i), *source, 0), asio::use_future));
    // The writes only refer to their sources, so these are kept until the results are in. Moving
    // the pointer leaves the Script itself where it is.
    sources.push_back(std::move(source));
  }
  std::set<std::string> expected;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    if (i == 7) {
      EXPECT_THROW(writes[i].get(), AppError);
      continue;
    }
    EXPECT_EQ(writes[i].get(), contents[i].size());
    EXPECT_EQ(read_file(d / std::to_string(i)), contents[i]);
    expected.insert(std::to_string(i));
  }
  EXPECT_EQ(fs_test::names_in(d.path()), expected);
}

TEST(LocalFs, CapabilitiesAndJoin) {
  EXPECT_EQ(failure(local.chmod("/tmp", 0644)), AppError::make("unsupported"));
  TempDir d;
  // False means nothing was removed and the caller has to walk the tree, which is why the folder
  // still exists.
  EXPECT_FALSE(run(local.remove_tree(d.path())));
  EXPECT_TRUE(std::filesystem::exists(d.path()));
  EXPECT_EQ(local.max_upload_bytes(), std::nullopt);
  EXPECT_TRUE(local.is_local());
  EXPECT_EQ(local.join("/home", "a.txt"), "/home/a.txt");
  EXPECT_EQ(local.join("/", "a.txt"), "/a.txt");
  EXPECT_EQ(local.join("", "x"), "x");
  // An absolute name replaces the base, so names must be checked before joining if the result has
  // to stay inside the folder.
  EXPECT_EQ(local.join("/home", "/etc"), "/etc");
}
