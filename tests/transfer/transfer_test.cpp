// The transfer queue between local sessions and an in-memory back end: copies, trees, conflicts, cancel,
// retry, clear, busy and the copy slots.
#include "commands/shell_commands.h"
#include "core/events.h"
#include "fs/local.h"
#include "fs/sessions.h"
#include "support/command_call.h"
#include "support/recorded_events.h"
#include "transfer/fake_backend.h"
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace ob;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using transfer_test::FakeBackend;

namespace {

// Drives the transfer commands through a command table and judges each job by what the job list,
// the recorded events and the files at the target show. Jobs run between the "local" session, a
// second local session and in-memory back ends, and the tests poll the list until a job reaches
// the status they need. The job registry, the event recorder and the data directory belong to the
// process, so every fixture test begins by clearing old jobs and ends by waiting until none is
// active. Where a job must stay unfinished, the fake back end holds its read or write until it is
// released.
fs::path fresh_dir(const std::string& what) {
  std::string tmpl = (fs::temp_directory_path() / ("ob-transfer-" + what + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in the string itself, so tmpl holds the real name
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// One data directory per test process (the cell is write-once), with two copy slots.
void init_store() {
  // A function-local static is initialised once, so later calls skip the lambda and keep the first
  // directory.
  static bool done = [] {
    fs::path d = fresh_dir("data");
    init_data_dir(d);
    // SlotsBoundTheCopiesOfAllJobs counts on this 2.
    std::ofstream(d / "settings.json") << R"({"parallel": 2})";
    return true;
  }();
  (void)done;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes can be read, and the
  // file time changed, right after the call.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string; tests that must tell the two apart ask fs::exists as
// well.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Transfers : ::testing::Test {
  CommandTable table;
  test::RecordedEvents& events = test::RecordedEvents::install();
  fs::path src = fresh_dir("src");
  fs::path dst = fresh_dir("dst");
  std::string other;  // a second local session
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::string fake_id;

  void SetUp() override {
    init_store();
    // The registry is the process's: each test starts without the jobs of the tests before it.
    clear_transfers();
    // Clearing leaves active jobs in place, so an empty list also shows that no earlier test left
    // one running.
    ASSERT_TRUE(list_transfers().empty());
    register_transfer_commands(table);
    register_shell_commands(table, {});
    set_active_transfer_count(active_transfer_count);
    // Same disk as "local" but another session id, which lets a test copy between two sessions
    // without a remote side.
    other = add_session(std::make_shared<LocalFs>());
    fake_id = add_session(fake);
    // Drops events from before the test; StartRefusesClosedSessionsAndBadRequests needs an empty
    // recorder to show that a refusal sends none.
    events.take();
  }
  void TearDown() override {
    // Must come before the wait: a job held at the gate could not finish, and the loop below would
    // run its full 20 s.
    fake->release();
    // No job of this test runs on into the next one.
    for (int i = 0; i < 4000 && active_transfer_count() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(active_transfer_count(), 0u);
    // Removed only after the jobs have stopped, so that no copy still writes into the folders.
    fs::remove_all(src);
    fs::remove_all(dst);
  }

  // Goes through the command and not the function behind it, so the decoding of the request is
  // tested too. Answers the id of the new job, which may still be waiting.
  std::string start(const std::string& from_fs, const std::string& path, const std::string& to_fs,
                    const std::string& to_dir, const std::string& conflict = "overwrite") {
    OrderedJson request{
        {"fromFs", from_fs}, {"path", path}, {"toFs", to_fs}, {"toDir", to_dir}, {"conflict", conflict}};
    auto out = test::call(table, "transfer_start", OrderedJson{{"request", request}}.dump());
    EXPECT_TRUE(out.resolved) << out.text;
    return OrderedJson::parse(out.text).get<std::string>();
  }

  // Answers a copy of the job as it is now, or nothing once the job was cleared or replaced by a
  // retry.
  static std::optional<TransferInfo> find(const std::string& id) {
    for (auto& info : list_transfers())
      if (info.id == id) return info;
    return std::nullopt;
  }
  // Waits for the job to reach one of the statuses; a job that never does fails the test.
  static TransferInfo wait_for(const std::string& id, std::initializer_list<TransferStatus> wanted) {
    // 4000 rounds of 5 ms make about 20 s. A status that comes and goes between two rounds is
    // missed, so wait for an end status or for one that a held back end keeps in place.
    for (int i = 0; i < 4000; ++i) {
      auto info = find(id);
      if (info && std::find(wanted.begin(), wanted.end(), info->status) != wanted.end()) return *info;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "job " << id << " never got there";
    // After a timeout the caller still gets the last known state, and its own checks then show how
    // far the job came.
    return find(id).value_or(TransferInfo{});
  }
  static TransferInfo finished(const std::string& id) {
    return wait_for(id, {TransferStatus::done, TransferStatus::failed, TransferStatus::cancelled});
  }
  // The "transfer" events of a finished job, in order. Its last event may come a moment after the list shows it
  // finished: waits (up to 20 s) for it.
  std::vector<OrderedJson> job_events(const std::string& id) {
    std::vector<OrderedJson> out;
    auto final = [&] {
      if (out.empty()) return false;
      auto status = out.back()["status"];
      return status == "done" || status == "failed" || status == "cancelled";
    };
    for (int i = 0; i < 4000 && !final(); ++i) {
      if (i > 0) std::this_thread::sleep_for(5ms);
      // take() empties the recorder, so events of other jobs are dropped here. Ask for one job per
      // batch of events; a second call for the same job would wait out the whole time.
      for (auto& e : events.take()) {
        auto v = OrderedJson::parse(e.payload);
        if (e.name == "transfer" && v["id"] == id) out.push_back(v);
      }
    }
    return out;
  }
  // The code of the last recorded failure, or an empty string when there is none.
  static std::string error_code(const TransferInfo& info) {
    return info.failures.empty() ? "" : info.failures.back().error.code;
  }
};

TEST_F(Transfers, FileBetweenTwoLocalSessionsReportsProgressUntilDone) {
  write_file(src / "a.txt", "hello world");
  std::string id = start("local", (src / "a.txt").string(), other, dst.string());
  TransferInfo info = finished(id);
  EXPECT_EQ(info.status, TransferStatus::done);
  EXPECT_EQ(read_file(dst / "a.txt"), "hello world");
  EXPECT_EQ(info.direction, "copy");
  // Once the job is done, "to" is the full path of the copy; the first event below still shows the
  // folder that was asked for.
  EXPECT_EQ(info.to, (dst / "a.txt").string());
  EXPECT_EQ(info.files_done, 1u);
  EXPECT_EQ(info.bytes_done, 11u);

  auto seen = job_events(id);
  // That is "waiting", at least one event in between, and the final one.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front()["status"], "waiting");
  EXPECT_EQ(seen.front()["dir"], false);
  EXPECT_EQ(seen.front()["to"], dst.string());
  EXPECT_EQ(seen.front()["bytesDone"], 0);
  EXPECT_EQ(seen.back()["status"], "done");
  EXPECT_EQ(seen.back()["bytesDone"], 11);
  // The list writes the keys in their declared order.
  auto listed = OrderedJson::parse(test::call(table, "transfer_list", "{}").text);
  // OrderedJson keeps the keys in the order of the text, so comparing the two lists checks the
  // order as well as the names.
  std::vector<std::string> keys;
  for (auto& [k, v] : listed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "dir", "from", "to", "direction", "status", "files", "filesDone",
                                      "skipped", "bytes", "bytesDone", "failures", "targetFs", "targetDir"}));
}

TEST_F(Transfers, DirectionFollowsWhichSideIsLocal) {
  fake->add("/r.txt", FakeBackend::file("remote"));
  write_file(src / "l.txt", "local");
  std::string up = start("local", (src / "l.txt").string(), fake_id, "/");
  std::string down = start(fake_id, "/r.txt", "local", dst.string());
  EXPECT_EQ(finished(up).direction, "upload");
  EXPECT_EQ(finished(down).direction, "download");
  // Copying into "/" must give "/l.txt" and not "//l.txt"; the map of the fake back end would
  // treat those as two different paths.
  EXPECT_EQ(fake->node("/l.txt")->content, "local");
  EXPECT_EQ(read_file(dst / "r.txt"), "remote");
}

TEST_F(Transfers, TreeIsCopiedWithItsEmptyFolders) {
  write_file(src / "tree/x.txt", "xx");
  write_file(src / "tree/sub/y.txt", "yyy");
  write_file(src / "tree/sub/deeper/z.txt", "z");
  fs::create_directories(src / "tree/empty");
  std::string id = start("local", (src / "tree").string(), other, dst.string());
  TransferInfo info = finished(id);
  EXPECT_EQ(info.status, TransferStatus::done);
  EXPECT_TRUE(info.dir);
  // Only files are counted, not the four folders: x.txt, y.txt and z.txt with 2 + 3 + 1 = 6 bytes.
  EXPECT_EQ(info.files, 3u);
  EXPECT_EQ(info.files_done, 3u);
  EXPECT_EQ(info.bytes, 6u);
  EXPECT_EQ(info.bytes_done, 6u);
  EXPECT_EQ(read_file(dst / "tree/sub/deeper/z.txt"), "z");
  EXPECT_EQ(read_file(dst / "tree/x.txt"), "xx");
  EXPECT_TRUE(fs::is_directory(dst / "tree/empty"));
  EXPECT_EQ(job_events(id).back()["status"], "done");
}

TEST_F(Transfers, ConflictRules) {
  struct Case {
    std::string rule;
    std::string existing;
    int age_seconds;  // of the existing target, relative to the source
    std::string expect_a;
    std::string expect_copy;  // content of "a (2).txt", empty when absent
    std::uint64_t skipped;
  };
  // "old" has the same 3 bytes in length as the source "new", and "older" has 5. The "newer" rule
  // goes by time alone: a target of the same second or later is kept whatever its size, and an
  // older one is replaced.
  const Case cases[] = {
      {"overwrite", "old", +10, "new", "", 0}, {"skip", "old", -10, "old", "", 1},
      {"newer", "old", +10, "old", "", 1},      // same size, target newer: kept
      {"newer", "old", 0, "old", "", 1},        // same second: kept
      {"newer", "old", -10, "new", "", 0},      // target older: replaced
      {"newer", "older", +10, "older", "", 1},  // other size, target newer: kept
      {"newer", "older", -10, "new", "", 0},    // other size, target older: replaced
      {"rename", "old", 0, "old", "new", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule + " " + std::to_string(c.age_seconds));
    // Each case starts with an empty target, so an "a (2).txt" can only come from the case itself.
    fs::remove_all(dst);
    fs::create_directories(dst);
    write_file(src / "a.txt", "new");
    write_file(dst / "a.txt", c.existing);
    auto t = fs::last_write_time(src / "a.txt");
    // Set after both files are written, because writing would move the time again. With +10 the
    // target is ten seconds newer than the source.
    fs::last_write_time(dst / "a.txt", t + std::chrono::seconds(c.age_seconds));
    TransferInfo info = finished(start("local", (src / "a.txt").string(), other, dst.string(), c.rule));
    EXPECT_EQ(info.status, TransferStatus::done);
    EXPECT_EQ(read_file(dst / "a.txt"), c.expect_a);
    EXPECT_EQ(fs::exists(dst / "a (2).txt") ? read_file(dst / "a (2).txt") : "", c.expect_copy);
    EXPECT_EQ(info.skipped, c.skipped);
    // A skipped file counts as done with all its bytes, so the numbers are the same for each rule
    // and skipped alone tells the difference.
    EXPECT_EQ(info.bytes_done, 3u);
    EXPECT_EQ(info.files_done, 1u);
  }
}

TEST_F(Transfers, RenameFindsTheFirstFreeName) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string chosen;
  };
  // The number goes before the last dot: "archive.tar.gz" becomes "archive.tar (2).gz", and
  // "notes." becomes "notes (2).". A dot in first place starts no extension, so ".bashrc" becomes
  // ".bashrc (2)". Counting starts at 2 and passes over names that are taken.
  const Case cases[] = {
      {"a.txt", {"a.txt"}, "a (2).txt"},       {"a.txt", {"a.txt", "a (2).txt"}, "a (3).txt"},
      {".bashrc", {".bashrc"}, ".bashrc (2)"}, {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {"notes.", {"notes."}, "notes (2)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new back end for each case, so names taken in one do not disturb the next.
    auto target = std::make_shared<FakeBackend>();
    for (auto& t : c.taken) target->add("/in/" + t, FakeBackend::file("x"));
    target->add("/in", FakeBackend::folder());
    fake->add("/" + c.name, FakeBackend::file("data"));
    TransferInfo info = finished(start(fake_id, "/" + c.name, add_session(target), "/in", "rename"));
    EXPECT_EQ(info.status, TransferStatus::done);
    EXPECT_EQ(info.to, "/in/" + c.chosen);
    EXPECT_EQ(target->node("/in/" + c.chosen)->content, "data");
  }
  auto full = std::make_shared<FakeBackend>();
  full->add("/in/f", FakeBackend::file("x"));
  // With "f" and the numbers 2 to 999 taken, the search gives up, and the job fails with
  // "already_exists" instead of trying 1000.
  for (int n = 2; n <= 999; ++n) full->add("/in/f (" + std::to_string(n) + ")", FakeBackend::file("x"));
  fake->add("/f", FakeBackend::file("data"));
  TransferInfo info = finished(start(fake_id, "/f", add_session(full), "/in", "rename"));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(error_code(info), "already_exists");
}

TEST_F(Transfers, FolderIntoItself) {
  write_file(src / "d/sub/f.txt", "f");
  std::string d = (src / "d").string();
  // Copying d into its own parent makes the target the source itself, which none of these three
  // rules may touch.
  for (std::string rule : {"overwrite", "skip", "newer"}) {
    TransferInfo info = finished(start("local", d, "local", src.string(), rule));
    EXPECT_EQ(info.status, TransferStatus::failed) << rule;
    EXPECT_EQ(error_code(info), "into_itself") << rule;
    // The refusal comes before the job has recorded that the source is a folder or worked out a
    // target path, so dir is still false and "to" is still the folder asked for.
    EXPECT_FALSE(info.dir);
    EXPECT_EQ(info.to, src.string());
  }
  // A new name does not help here: the target would still lie inside the tree that is being
  // copied.
  TransferInfo below = finished(start("local", d, "local", (src / "d/sub").string(), "rename"));
  EXPECT_EQ(error_code(below), "into_itself");
  // With a free name beside the source, "d (2)", the same copy is allowed.
  TransferInfo renamed = finished(start("local", d, "local", src.string(), "rename"));
  EXPECT_EQ(renamed.status, TransferStatus::done);
  EXPECT_EQ(read_file(src / "d (2)/sub/f.txt"), "f");
}

TEST_F(Transfers, FileOntoItself) {
  fake->add("/in", FakeBackend::folder());
  fake->add("/in/f", FakeBackend::file("keep"));
  // Overwriting would truncate it on a back end that writes in place.
  TransferInfo overwrite = finished(start(fake_id, "/in/f", fake_id, "/in", "overwrite"));
  EXPECT_EQ(error_code(overwrite), "into_itself");
  EXPECT_EQ(fake->node("/in/f")->content, "keep");
  // Skipping is harmless to the source, so the job ends as done with one file skipped and not as
  // "into_itself".
  TransferInfo skip = finished(start(fake_id, "/in/f", fake_id, "/in", "skip"));
  EXPECT_EQ(skip.status, TransferStatus::done);
  EXPECT_EQ(skip.skipped, 1u);
  TransferInfo renamed = finished(start(fake_id, "/in/f", fake_id, "/in", "rename"));
  EXPECT_EQ(renamed.status, TransferStatus::done);
  EXPECT_EQ(fake->node("/in/f (2)")->content, "keep");
}

TEST_F(Transfers, SourceProblemsEndTheJob) {
  TransferInfo missing = finished(start("local", (src / "nothing").string(), other, dst.string()));
  EXPECT_EQ(missing.status, TransferStatus::failed);
  // A source that cannot be found gives exactly one failure, recorded under the source path.
  ASSERT_EQ(missing.failures.size(), 1u);
  EXPECT_EQ(missing.failures[0].path, (src / "nothing").string());
  EXPECT_EQ(missing.failures[0].error.code, "not_found");
  EXPECT_FALSE(missing.dir);

  fake->add("/", FakeBackend::folder());
  // The root has no last path part that could name the copy.
  EXPECT_EQ(error_code(finished(start(fake_id, "/", other, dst.string()))), "invalid_name");
}

TEST_F(Transfers, TreeFailuresAreRecordedAndTheRestIsCopied) {
  fake->add("/t", FakeBackend::folder());
  fake->add("/t/a.txt", FakeBackend::file("a"));
  fake->add("/t/b.txt", FakeBackend::file("b"));
  fake->add("/t/bad", FakeBackend::folder());
  fake->add("/t/good", FakeBackend::folder());
  fake->add("/t/good/c.txt", FakeBackend::file("c"));
  fake->add("/t/linked", FakeBackend::folder(true));
  fake->add("/t/x:y", FakeBackend::file("odd"));
  // One failure hits a folder while it is listed, the other a file while it is read; neither may
  // stop the items beside it.
  fake->fail_on["list /t/bad"] = "permission_denied";
  fake->fail_on["read_into /t/b.txt"] = "connection_lost";
  TransferInfo info = finished(start(fake_id, "/t", "local", dst.string()));
  EXPECT_EQ(info.status, TransferStatus::failed);
  std::map<std::string, std::string> failed;
  for (auto& f : info.failures) failed[f.path] = f.error.code;
  EXPECT_EQ(failed,
            (std::map<std::string, std::string>{{"/t/bad", "permission_denied"}, {"/t/b.txt", "connection_lost"}}));
  EXPECT_EQ(read_file(dst / "t/a.txt"), "a");
  EXPECT_EQ(read_file(dst / "t/good/c.txt"), "c");
  EXPECT_EQ(read_file(dst / "t/x:y"), "odd");  // a Linux name keeps every character but "/" and NUL
  // The target folder is made although its listing fails, so it exists and stays empty.
  EXPECT_TRUE(fs::is_directory(dst / "t/bad"));
  EXPECT_FALSE(fs::exists(dst / "t/linked"));
  EXPECT_EQ(info.skipped, 1u);  // the linked folder
  // The files are a.txt, b.txt, good/c.txt and x:y. All but b.txt arrive, which makes 3 done and 1
  // + 1 + 3 = 5 bytes. The linked folder is not entered and counts under skipped, not here.
  EXPECT_EQ(info.files, 4u);
  EXPECT_EQ(info.files_done, 3u);
  EXPECT_EQ(info.bytes_done, 5u);  // the failed file's bytes are taken back out

  fake->add("/u", FakeBackend::folder());
  fake->add("/u/sub", FakeBackend::folder());
  fake->add("/u/sub/f", FakeBackend::file("f"));
  fake->add("/u/z", FakeBackend::file("z"));
  // A plain file stands where the copy needs the folder "sub". Unlike the failures above, this one
  // ends the walk through the tree.
  write_file(dst / "u/sub", "a file where a folder goes");
  TransferInfo blocked = finished(start(fake_id, "/u", "local", dst.string()));
  ASSERT_EQ(blocked.failures.size(), 1u);
  EXPECT_EQ(blocked.failures[0].error.code, "already_exists");
  // The message carries the target path that was in the way, not the source path.
  EXPECT_EQ(blocked.failures[0].error.message, (dst / "u/sub").string());
  EXPECT_EQ(read_file(dst / "u/z"), "z");  // queued before the walk stopped
}

TEST_F(Transfers, AtMostAHundredItemFailuresAreKept) {
  fake->add("/many", FakeBackend::folder());
  // Five more than are kept: the list of failures stops at 100, while the count of files still
  // shows all 105.
  for (int i = 0; i < 105; ++i) {
    std::string path = "/many/f" + std::to_string(i);
    fake->add(path, FakeBackend::file("x"));
    fake->fail_on["read_into " + path] = "permission_denied";
  }
  TransferInfo info = finished(start(fake_id, "/many", "local", dst.string()));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(info.failures.size(), 100u);
  EXPECT_EQ(info.files, 105u);
  EXPECT_EQ(info.files_done, 0u);
  EXPECT_EQ(info.bytes_done, 0u);
}

TEST_F(Transfers, UploadLimitAndUnequalCountsFailTheFile) {
  fake->add("/out", FakeBackend::folder());
  fake->limit = 4;
  write_file(src / "four", "1234");
  write_file(src / "five", "12345");
  // The limit is inclusive: 4 bytes pass a limit of 4, and 5 bytes fail.
  EXPECT_EQ(finished(start("local", (src / "four").string(), fake_id, "/out")).status, TransferStatus::done);
  TransferInfo big = finished(start("local", (src / "five").string(), fake_id, "/out"));
  ASSERT_EQ(big.failures.size(), 1u);
  EXPECT_EQ(big.failures[0].error.code, "too_large");
  // The limit travels in the details of the error next to the code.
  EXPECT_EQ(big.failures[0].error.details, (Json{{"limit", 4}}));
  EXPECT_EQ(big.bytes_done, 0u);

  // Lifted first, or the five bytes would fail again as "too_large" before the count is compared.
  fake->limit.reset();
  // The back end stores 5 bytes and answers 4. The job compares that answer with what it sent,
  // reports "connection_lost" and takes the bytes out of its progress again.
  fake->short_count = true;
  TransferInfo lost = finished(start("local", (src / "five").string(), fake_id, "/out"));
  EXPECT_EQ(error_code(lost), "connection_lost");
  EXPECT_EQ(lost.bytes_done, 0u);
  EXPECT_EQ(lost.files_done, 0u);
}

TEST_F(Transfers, CancelLeavesNoTarget) {
  fake->add("/big", FakeBackend::file(std::string(100000, 'b')));
  // Makes the read of the source wait, so the job is caught in the middle of a copy.
  fake->hold_reads = true;
  fake->hold();
  std::string id = start(fake_id, "/big", "local", dst.string());
  // Running does not yet mean that the copy has reached the source; the loop on reads_waiting
  // makes sure of that before the cancel.
  wait_for(id, {TransferStatus::running});
  while (fake->reads_waiting == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(active_transfer_count(), 1u);
  auto out = test::call(table, "transfer_cancel", OrderedJson{{"id", id}}.dump());
  EXPECT_EQ(out.text, "null");
  // The gate has not been released, so the job can only end because the cancel breaks into the
  // waiting read.
  TransferInfo info = finished(id);
  EXPECT_EQ(info.status, TransferStatus::cancelled);
  // A cancel is not a failure: nothing is recorded, and the progress goes back to 0.
  EXPECT_TRUE(info.failures.empty());
  EXPECT_EQ(info.bytes_done, 0u);
  EXPECT_FALSE(fs::exists(dst / "big"));
  EXPECT_EQ(job_events(id).back()["status"], "cancelled");
  // Cancelling again, or an unknown id, changes nothing.
  EXPECT_EQ(test::call(table, "transfer_cancel", R"({"id":"nope"})").text, "null");
  // Straight to the function this time, on a job that has already ended; its status must stay as
  // it is.
  cancel_transfer(id);
  EXPECT_EQ(find(id)->status, TransferStatus::cancelled);
  // The slot came back: later copies still run.
  fake->hold_reads = false;
  fake->add("/small", FakeBackend::file("s"));
  EXPECT_EQ(finished(start(fake_id, "/small", "local", dst.string())).status, TransferStatus::done);
  EXPECT_EQ(finished(start(fake_id, "/small", "local", dst.string())).status, TransferStatus::done);
}

TEST_F(Transfers, RetryMakesANewJobThatKeepsWhatTheUserKept) {
  // The source is missing at first; then it appears, with a newer file of the same size at the target. A retry
  // keeps what the user chose to keep: "skip" and "rename" stay, "overwrite" and "newer" become "newer".
  struct Case {
    std::string rule;
    std::string second_copy;  // content of "late (2).txt", empty when absent
    std::uint64_t skipped;
  };
  std::string path = (src / "late.txt").string();
  std::string first;
  for (const Case& c :
       {Case{"overwrite", "", 1}, Case{"newer", "", 1}, Case{"skip", "", 1}, Case{"rename", "source", 0}}) {
    SCOPED_TRACE(c.rule);
    fs::remove_all(dst);
    fs::create_directories(dst);
    // Does nothing in the first round, where the file does not exist yet; later rounds remove the
    // source written by the round before.
    fs::remove(src / "late.txt");
    first = start("local", path, other, dst.string(), c.rule);
    EXPECT_EQ(finished(first).status, TransferStatus::failed);
    write_file(src / "late.txt", "source");
    write_file(dst / "late.txt", "target");
    // Both files have 6 bytes and the target is 5 s newer. A retry of "overwrite" now works as
    // "newer" and keeps the target, so skipped is 1; "rename" writes "late (2).txt" and skips
    // nothing.
    fs::last_write_time(dst / "late.txt", fs::last_write_time(src / "late.txt") + 5s);
    auto out = test::call(table, "transfer_retry", OrderedJson{{"id", first}}.dump());
    ASSERT_TRUE(out.resolved) << out.text;
    std::string second = OrderedJson::parse(out.text).get<std::string>();
    EXPECT_NE(second, first);
    // The new job takes the place of the old one, which leaves the list.
    EXPECT_FALSE(find(first));
    TransferInfo info = finished(second);
    EXPECT_EQ(info.status, TransferStatus::done);
    EXPECT_EQ(info.skipped, c.skipped);
    EXPECT_EQ(read_file(dst / "late.txt"), "target");
    EXPECT_EQ(fs::exists(dst / "late (2).txt") ? read_file(dst / "late (2).txt") : "", c.second_copy);
  }

  // The id of the last round was replaced by its retry, so it is now as unknown as one that never
  // existed.
  auto unknown = test::call(table, "transfer_retry", OrderedJson{{"id", first}}.dump());
  EXPECT_FALSE(unknown.resolved);
  EXPECT_EQ(OrderedJson::parse(unknown.text)["code"], "closed");

  fake->add("/slow", FakeBackend::file("s"));
  // With hold_reads off it is the write that waits, which keeps the job active until release().
  fake->hold();
  std::string active = start(fake_id, "/slow", fake_id, "/out");
  auto busy = test::call(table, "transfer_retry", OrderedJson{{"id", active}}.dump());
  EXPECT_EQ(OrderedJson::parse(busy.text)["code"], "already_running");
  // A refused retry leaves the running job in the list.
  EXPECT_TRUE(find(active));
  fake->release();
  finished(active);
}

TEST_F(Transfers, ClearKeepsActiveJobsAndBusyCountsThem) {
  write_file(src / "a.txt", "a");
  std::string done = start("local", (src / "a.txt").string(), other, dst.string());
  finished(done);
  // The finished job is still listed but no longer counts as busy.
  EXPECT_EQ(OrderedJson::parse(test::call(table, "busy", "{}").text)["transfers"], 0);

  fake->add("/slow", FakeBackend::file("s"));
  fake->add("/out", FakeBackend::folder());
  fake->hold();
  std::string active = start(fake_id, "/slow", fake_id, "/out");
  EXPECT_EQ(OrderedJson::parse(test::call(table, "busy", "{}").text)["transfers"], 1);
  // Only the finished job goes; the held one must survive the clear with its id.
  EXPECT_EQ(test::call(table, "transfer_clear", "{}").text, "null");
  auto left = list_transfers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, active);
  fake->release();
  EXPECT_EQ(finished(active).status, TransferStatus::done);
  // Checked without a wait: a job that the list shows as done must already be out of the active
  // count.
  EXPECT_EQ(active_transfer_count(), 0u);
  clear_transfers();
  EXPECT_EQ(test::call(table, "transfer_list", "{}").text, "[]");
}

TEST_F(Transfers, SlotsBoundTheCopiesOfAllJobs) {
  fake->add("/out", FakeBackend::folder());
  fake->hold();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    fake->add("/f" + std::to_string(i), FakeBackend::file("data"));
    ids.push_back(start(fake_id, "/f" + std::to_string(i), fake_id, "/out"));
  }
  // All five reach running although there are only two slots, so a job that waits for a slot
  // already has this status. The number of copies has to be read from the back end.
  for (auto& id : ids) wait_for(id, {TransferStatus::running});
  while (fake->active_writes < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for a copy that would wrongly start
  EXPECT_EQ(fake->active_writes, 2);
  EXPECT_EQ(active_transfer_count(), 5u);
  fake->release();
  for (auto& id : ids) EXPECT_EQ(finished(id).status, TransferStatus::done);
  // The peak covers the whole run, including the time after the release, and would show a third
  // write that the check above came too early or too late to see.
  EXPECT_EQ(fake->most_writes, 2);
}

TEST(TransferSlots, ParallelSettingIsClamped) {
  // The setting is held between 1 and 8: 0 would let nothing run and becomes 1, and 20 becomes 8.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {8, 8}, {20, 8}};
  for (auto [parallel, slots] : cases) EXPECT_EQ(slot_count(parallel), slots) << parallel;
}

TEST_F(Transfers, StartRefusesClosedSessionsAndBadRequests) {
  auto closed =
      test::call(table, "transfer_start",
                 R"({"request":{"fromFs":"gone","path":"/a","toFs":"local","toDir":"/","conflict":"skip"}})");
  EXPECT_FALSE(closed.resolved);
  EXPECT_EQ(OrderedJson::parse(closed.text)["code"], "closed");
  // The session is looked up before the job is registered, so a refusal leaves neither a list
  // entry nor an event.
  EXPECT_TRUE(list_transfers().empty());
  EXPECT_TRUE(events.take().empty());

  // An unknown rule, a missing rule, and an array with three of the five values. These fail while
  // the request is decoded and answer a plain string, not an object with a code.
  const char* refused[] = {
      R"({"request":{"fromFs":"local","path":"/a","toFs":"local","toDir":"/","conflict":"maybe"}})",
      R"({"request":{"fromFs":"local","path":"/a","toFs":"local","toDir":"/"}})",
      R"({"request":["local","/a","local"]})",
  };
  for (const char* body : refused) {
    auto out = test::call(table, "transfer_start", body);
    EXPECT_FALSE(out.resolved) << body;
    EXPECT_TRUE(OrderedJson::parse(out.text).is_string()) << out.text;
  }
  write_file(src / "a.txt", "a");
  // A request may also come as an array in the order of its fields, and the rule as an object with
  // the name as key and null as value.
  std::string positional =
      OrderedJson::array({"local", (src / "a.txt").string(), other, dst.string(), OrderedJson{{"skip", nullptr}}})
          .dump();
  auto out = test::call(table, "transfer_start", R"({"request":)" + positional + "}");
  ASSERT_TRUE(out.resolved) << out.text;
  EXPECT_EQ(finished(OrderedJson::parse(out.text).get<std::string>()).status, TransferStatus::done);
}

TEST_F(Transfers, StartManyStartsEachRequestInOrderUntilOneIsRefused) {
  auto request = [](const std::string& from_fs, const fs::path& path, const std::string& to_fs, const fs::path& dir) {
    return OrderedJson{{"fromFs", from_fs},
                       {"path", path.string()},
                       {"toFs", to_fs},
                       {"toDir", dir.string()},
                       {"conflict", "overwrite"}};
  };
  // Deliberately not in alphabetical order, so that starting them sorted would show.
  const std::string names[] = {"c.txt", "a.txt", "b.txt"};
  OrderedJson requests = OrderedJson::array();
  for (const std::string& name : names) {
    write_file(src / name, name);
    requests.push_back(request("local", src / name, other, dst));
  }
  auto out = test::call(table, "transfer_start_many", OrderedJson{{"requests", requests}}.dump());
  ASSERT_TRUE(out.resolved) << out.text;
  std::vector<std::string> ids = OrderedJson::parse(out.text).get<std::vector<std::string>>();
  ASSERT_EQ(ids.size(), 3u);
  // Announced in the order asked, each as by "transfer_start".
  std::vector<std::string> announced;
  // Taken right after the answer, so the three announcements must have been sent before the
  // command returned.
  for (auto& e : events.take())
    if (auto v = OrderedJson::parse(e.payload); v["status"] == "waiting") announced.push_back(v["id"]);
  ASSERT_GE(announced.size(), 3u);
  // Only the first three are compared; further "waiting" events after them are allowed.
  EXPECT_EQ(std::vector<std::string>(announced.begin(), announced.begin() + 3), ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TransferInfo info = finished(ids[i]);
    EXPECT_EQ(info.status, TransferStatus::done);
    EXPECT_EQ(info.name, names[i]);
  }
  EXPECT_EQ(read_file(dst / "b.txt"), "b.txt");

  // The second request names a session that is not open: the first runs, the rest never start, the answer is the
  // error.
  clear_transfers();
  events.take();
  // The bad request stands in the middle, which shows both that the one before it runs and that
  // the one after it does not.
  OrderedJson broken = OrderedJson::array({request("local", src / "a.txt", other, dst / "x"),
                                           request("gone", src / "b.txt", other, dst),
                                           request("local", src / "c.txt", other, dst / "x")});
  fs::create_directories(dst / "x");
  auto refused = test::call(table, "transfer_start_many", OrderedJson{{"requests", broken}}.dump());
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(OrderedJson::parse(refused.text)["code"], "closed");
  // The answer is an error and carries no ids, so the job that did start can only be found through
  // the list. It is not taken back.
  auto listed = list_transfers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(finished(listed[0].id).status, TransferStatus::done);
  EXPECT_EQ(read_file(dst / "x/a.txt"), "a.txt");
  EXPECT_FALSE(fs::exists(dst / "x/c.txt"));

  // A list that does not decode starts nothing.
  clear_transfers();
  // In the second list the first request is complete and only the next one is not. Nothing may
  // start even then, so the whole list has to be decoded before the first job begins.
  const std::string bad_lists[] = {
      R"({"requests":{"fromFs":"local"}})",
      OrderedJson{{"requests", OrderedJson::array({broken[0], OrderedJson{{"fromFs", "local"}}})}}.dump(),
      "{}",
  };
  for (const std::string& body : bad_lists) {
    auto bad = test::call(table, "transfer_start_many", body);
    EXPECT_FALSE(bad.resolved) << body;
    EXPECT_TRUE(OrderedJson::parse(bad.text).is_string()) << bad.text;
  }
  EXPECT_TRUE(list_transfers().empty());
}

}  // namespace
