// The transfer queue over the real SFTP back end against a misbehaving server: short and long files, a copy onto
// itself, partial files, uploads that must not cut the target, slow links and a server that stops answering.
#include "fs/local.h"
#include "fs/sessions.h"
#include "fs/sftp/sftp_fs.h"
#include "fs/support.h"
#include "ssh/connection.h"
#include "ssh_conn/conn_test_util.h"
#include "transfer_peers/queue.h"

#include <sys/stat.h>

#include <map>

using namespace ob;
using namespace ob::test;
using namespace transfer_peers;
namespace fs = std::filesystem;

namespace {

class SftpPeer : public ConnTest {
 protected:
  // Connections are cached per host id for the whole process, and the next test's hosts take the same ids.
  void TearDown() override {
    for (const Host& h : hosts_) forget_connection(host_target(h.id));
    ConnTest::TearDown();
  }
  // A server on its own sshd, serving `root` with the script's flags; answers the new session's id.
  std::string open_peer(const fs_test::TempDir& root, const std::string& flags = "") {
    std::string command = "ForceCommand python3 " MISBEHAVING_SFTP " " + root.path() + " " + flags;
    servers_.push_back(std::make_unique<Sshd>(SshdOptions{.extra_config = command}));
    return open_again(*servers_.back());
  }
  // Another session to a server that is already running.
  std::string open_again(const Sshd& sshd) {
    trust(sshd);
    std::string id = "s" + std::to_string(hosts_.size());
    hosts_.push_back(host(id, sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""}));
    save(hosts_);
    return add_session(fs_test::run(sftp_open_session(host_target(id))));
  }
  const Sshd& server(std::size_t i) const { return *servers_.at(i); }

  fs_test::TempDir remote, local;
  std::string other_local = add_session(std::make_shared<LocalFs>());

 private:
  std::vector<std::unique_ptr<Sshd>> servers_;
  std::vector<Host> hosts_;
};

TEST_F(SftpPeer, ACopyWhoseSourceEndsEarlyOrRunsLongFailsAndKeepsTheFormerTarget) {
  // "long" files announce 100 bytes less than they hold.
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {{"short.bin", "100000 of 200000 bytes arrived"},
                        {"long.bin", "199999 of 199900 bytes arrived"}};
  fs_test::TempDir second_remote;
  std::string peer = open_peer(remote);
  std::string second = open_peer(second_remote);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(remote.path() + "/" + c.name, pattern(200000));
    for (const auto& [to_fs, dir] : {std::pair{std::string("local"), local.path()}, {second, second_remote.path()}}) {
      write_file(dir + "/" + c.name, "former");
      TransferInfo info = finished(transfer(peer, "/" + c.name, to_fs, to_fs == "local" ? local.path() : "/"));
      EXPECT_EQ(info.status, TransferStatus::failed);
      EXPECT_EQ(last_error(info).code, "connection_lost");
      EXPECT_NE(last_error(info).message.value_or("").find(c.message.substr(c.message.find(" of "))),
                std::string::npos)
          << last_error(info).message.value_or("");
      EXPECT_EQ(info.bytes_done, 0u);
      EXPECT_EQ(read_file(dir + "/" + c.name), "former");
      EXPECT_EQ(names_in(dir), std::set<std::string>{c.name});
      fs::remove(dir + "/" + c.name);
    }
  }
}

TEST_F(SftpPeer, AFileCopiedOntoItselfThroughTwoSessionsFailsBeforeAnythingIsWritten) {
  std::string first = open_peer(remote);
  std::string second = open_again(server(0));
  write_file(remote / "same.txt", "precious");
  TransferInfo info = finished(transfer(first, "/same.txt", second, "/"));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(last_error(info).code, "into_itself");
  EXPECT_EQ(read_file(remote / "same.txt"), "precious");
  EXPECT_EQ(names_in(remote.path()), std::set<std::string>{"same.txt"});

  // Locally: the same file reached through a linked folder.
  write_file(local / "mine.txt", "precious");
  fs::create_directory_symlink(local.path(), local / "linked");
  info = finished(transfer("local", local / "mine.txt", other_local, local / "linked"));
  EXPECT_EQ(last_error(info).code, "into_itself");
  EXPECT_EQ(read_file(local / "mine.txt"), "precious");
}

TEST_F(SftpPeer, PartialFilesNeverMeetAUserFileAndGoWithEveryFailureAndCancel) {
  std::string peer = open_peer(remote);
  write_file(remote / "x", "new content");
  write_file(local / "x", "old");
  write_file(local / "x.obpart", "a file of the user's");
  EXPECT_EQ(finished(transfer(peer, "/x", "local", local.path())).status, TransferStatus::done);
  EXPECT_EQ(read_file(local / "x"), "new content");
  EXPECT_EQ(read_file(local / "x.obpart"), "a file of the user's");

  // A download cancelled while the server holds back the second half.
  write_file(remote / "stall.bin", pattern(400000));
  std::string id = transfer(peer, "/stall.bin", "local", local.path());
  for (int i = 0; i < 2000 && find_job(id)->bytes_done == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel_transfer(id);
  EXPECT_EQ(finished(id).status, TransferStatus::cancelled);
  EXPECT_EQ(settled_names(local.path(), {"x", "x.obpart"}), (std::set<std::string>{"x", "x.obpart"}));
}

TEST_F(SftpPeer, UploadsReplaceTheTargetInOneStepAndKeepItsMode) {
  std::string peer = open_peer(remote);
  write_file(local / "up.txt", "new content");
  write_file(remote / "up.txt", "former");
  ::chmod((remote / "up.txt").c_str(), 0640);
  EXPECT_EQ(finished(transfer("local", local / "up.txt", peer, "/")).status, TransferStatus::done);
  EXPECT_EQ(read_file(remote / "up.txt"), "new content");
  struct stat st {};
  ASSERT_EQ(::stat((remote / "up.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(remote.path()), std::set<std::string>{"up.txt"});

  // A cancelled upload on a slow link leaves the former file whole and no partial file.
  fs_test::TempDir slow_remote;
  std::string slow = open_peer(slow_remote, "--delay 0.3");
  write_file(slow_remote / "big.bin", "former");
  write_file(local / "big.bin", pattern(3'000'000));
  std::string id = transfer("local", local / "big.bin", slow, "/");
  for (int i = 0; i < 4000 && find_job(id)->bytes_done == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel_transfer(id);
  EXPECT_EQ(finished(id).status, TransferStatus::cancelled);
  EXPECT_EQ(settled_names(slow_remote.path(), {"big.bin"}), std::set<std::string>{"big.bin"});
  EXPECT_EQ(read_file(slow_remote / "big.bin"), "former");

  // A server that cannot replace a file by renaming is written in place.
  fs_test::TempDir plain_remote;
  std::string plain = open_peer(plain_remote, "--no-posix-rename");
  write_file(plain_remote / "up.txt", "former");
  EXPECT_EQ(finished(transfer("local", local / "up.txt", plain, "/")).status, TransferStatus::done);
  EXPECT_EQ(read_file(plain_remote / "up.txt"), "new content");
}

// The writes, the permissions and the close of an upload go out together, and the rename after them runs when the
// copy has given its slot back: whichever of them fails, the file is failed, the former target stays and the
// partial file goes.
TEST_F(SftpPeer, AnUploadWhoseWriteCloseOrRenameFailsKeepsTheFormerTarget) {
  std::string peer = open_peer(remote);
  struct Case {
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {
      {"badwrite.bin", 300000}, {"badclose.bin", 5000}, {"badclose-big.bin", 300000}, {"badrename.bin", 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(local / c.name, pattern(c.size));
    write_file(remote / c.name, "former");
    ::chmod((remote / c.name).c_str(), 0640);
    TransferInfo info = finished(transfer("local", local / c.name, peer, "/"));
    EXPECT_EQ(info.status, TransferStatus::failed);
    EXPECT_EQ(info.files_done, 0u);
    EXPECT_EQ(info.bytes_done, 0u);
    EXPECT_EQ(read_file(remote / c.name), "former");
    EXPECT_EQ(settled_names(remote.path(), {c.name}), std::set<std::string>{c.name});
    fs::remove(remote / c.name);
  }
}

// A folder of small files goes up with the last steps of each file outside its copy slot: the good files arrive
// whole, each failed one is failed and counted nowhere else, and no partial file stays.
TEST_F(SftpPeer, AFolderUploadedAroundFailingFilesCountsEachFileOnce) {
  std::string peer = open_peer(remote);
  fs::create_directory(local / "many");
  for (int i = 0; i < 200; ++i) write_file(local / ("many/f" + std::to_string(i)), pattern(100 + i));
  const std::set<std::string> failing{"badwrite.bin", "badclose.bin", "badrename.bin"};
  for (const std::string& name : failing) write_file(local / ("many/" + name), pattern(200000));
  TransferInfo info = finished(transfer("local", local / "many", peer, "/"));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(info.files, 203u);
  EXPECT_EQ(info.files_done, 200u);
  std::set<std::string> failed;
  for (const auto& f : info.failures) failed.insert(fs::path(f.path).filename().string());
  EXPECT_EQ(failed, failing);
  std::uint64_t good_bytes = 0;
  for (int i = 0; i < 200; ++i) good_bytes += 100 + i;
  EXPECT_EQ(info.bytes_done, good_bytes);
  std::set<std::string> good;
  for (int i = 0; i < 200; ++i) good.insert("f" + std::to_string(i));
  EXPECT_EQ(settled_names(remote / "many", good), good);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(read_file(remote / ("many/f" + std::to_string(i))) == pattern(100 + i));
}

// A folder of small files goes to the disk in batches: every good file arrives whole under its own name, the
// short one fails, and no partial file stays behind.
TEST_F(SftpPeer, AFolderOfSmallFilesArrivesWholeAroundAFailedOne) {
  std::string peer = open_peer(remote);
  fs::create_directory(remote / "many");
  for (int i = 0; i < 300; ++i) write_file(remote / ("many/f" + std::to_string(i)), pattern(100 + i));
  write_file(remote / "many/short.bin", pattern(5000));
  TransferInfo info = finished(transfer(peer, "/many", "local", local.path()));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(info.files, 301u);
  EXPECT_EQ(info.files_done, 300u);
  ASSERT_EQ(info.failures.size(), 1u);
  EXPECT_EQ(info.failures[0].path, "/many/short.bin");
  std::set<std::string> names = names_in(local / "many");
  EXPECT_EQ(names.size(), 300u);
  EXPECT_FALSE(names.contains("short.bin"));
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(read_file(local / ("many/f" + std::to_string(i))) == pattern(100 + i));
}

TEST_F(SftpPeer, ASlowLinkCountsSilenceNotTheAgeOfARequest) {
  // Each answer comes 2.5 s after the one before: the sixteen reads in flight wait up to 40 s for their turn.
  std::string peer = open_peer(remote, "--delay 2.5");
  std::string content = pattern(14 * 32768);
  write_file(remote / "slow.bin", content);
  TransferInfo info = finished(transfer(peer, "/slow.bin", "local", local.path()));
  EXPECT_EQ(info.status, TransferStatus::done)
      << last_error(info).code << " " << last_error(info).message.value_or("");
  EXPECT_TRUE(read_file(local / "slow.bin") == content);
}

TEST_F(SftpPeer, AServerThatStopsAnsweringEndsTheCopyWithATimeout) {
  std::string peer = open_peer(remote);
  write_file(remote / "stall.bin", pattern(400000));
  TransferInfo info = finished(transfer(peer, "/stall.bin", "local", local.path()));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(last_error(info).code, "timeout");
  EXPECT_FALSE(last_error(info).message.value_or("").empty());
  EXPECT_TRUE(names_in(local.path()).empty());

  // The app goes on: a new session to the same server takes an upload while the stalled one is still open.
  std::string again = open_again(server(0));
  write_file(local / "up.txt", "up");
  EXPECT_EQ(finished(transfer("local", local / "up.txt", again, "/")).status, TransferStatus::done);
  EXPECT_EQ(read_file(remote / "up.txt"), "up");
}

TEST_F(SftpPeer, AfterFailedCopiesOnASlowLinkNewSessionsStillTakeUploads) {
  // Each answer comes a while after the one before; the failing copies leave requests and handles behind, whose
  // time limits run out while later answers arrive.
  std::string slow = open_peer(remote, "--delay 0.3");
  write_file(remote / "short.bin", pattern(6 * 32768));
  write_file(remote / "drop.bin", pattern(6 * 32768));
  write_file(remote / "big.bin", pattern(40 * 32768));
  write_file(local / "up.txt", "up");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (std::string name : {"short.bin", "drop.bin"}) {
      TransferInfo info = finished(transfer(slow, "/" + name, "local", local.path()));
      EXPECT_EQ(info.status, TransferStatus::failed) << name;
      if (name == "drop.bin") slow = open_again(server(0));
    }
    // A copy cancelled while its requests wait on the slow link.
    std::string id = transfer(slow, "/big.bin", "local", local.path());
    for (int i = 0; i < 4000 && find_job(id)->bytes_done == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel_transfer(id);
    EXPECT_EQ(finished(id).status, TransferStatus::cancelled);
    std::string again = open_again(server(0));
    fs::remove(remote / "up.txt");
    EXPECT_EQ(finished(transfer("local", local / "up.txt", again, "/")).status, TransferStatus::done);
    EXPECT_EQ(read_file(remote / "up.txt"), "up");
  }
}

TEST_F(SftpPeer, NamesThatCannotBeNamesAreFailedItemsAndNothingLandsOutsideTheFolder) {
  std::string peer = open_peer(remote, "--hostile-names");
  fs::create_directory(remote / "t");
  write_file(remote / "t/good.txt", "good");
  fs::create_directory(local / "in");
  TransferInfo info = finished(transfer(peer, "/t", "local", local / "in"));
  EXPECT_EQ(info.status, TransferStatus::failed);
  std::map<std::string, std::string> failed;
  for (const auto& f : info.failures) failed[f.path] = f.error.code;
  for (std::string path : {"/t/a/b", "/t/", "/t/.", "/t/..", "/t//abs"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(failed[path], "invalid_name");
  }
  EXPECT_FALSE(failed.contains("/t/good.txt"));
  EXPECT_EQ(read_file(local / "in/t/good.txt"), "good");
  EXPECT_EQ(names_in(local.path()), std::set<std::string>{"in"});
  EXPECT_EQ(names_in(local / "in"), std::set<std::string>{"t"});
  EXPECT_EQ(names_in(local / "in/t"), (std::set<std::string>{"good.txt"}));
}

}  // namespace
