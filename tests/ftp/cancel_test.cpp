// Against a misbehaving server: Cancel while the server stops answering at each wait of the FTP client (the job
// ends at once and its copy slot, the only one, serves the next job), and idle connections the server forgot.
#include "fs/sessions.h"
#include "ssh_conn/conn_test_util.h"
#include "transfer_peers/ftp_peer.h"
#include "transfer_peers/queue.h"

using namespace ob;
using namespace transfer_peers;
using namespace std::chrono_literals;

namespace {

class FtpCancel : public test::ConnTest, public testing::WithParamInterface<FtpTls> {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    put("settings.json", R"({"parallel": 1})");
    answer_with(std::vector<Answer>(2, Answer{true, {}, false}));
  }
  fs_test::TempDir remote, local;
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpCancel, testing::Values(FtpTls::none, FtpTls::explicit_), tls_case_name);

struct Stuck {
  const char* name;
  bool upload;
  const char* wait;
};

const Stuck stuck[] = {
    {"mute.bin", false, "the data connection's handshake or the first reply"},
    {"stall.bin", false, "data in the middle of the file"},
    {"hush.bin", false, "the final reply"},
    {"mute-up.bin", true, "the data connection's handshake or the first reply"},
    {"deaf.bin", true, "the server taking data"},
};

TEST_P(FtpCancel, AJobStuckInAnyWaitEndsAtOnceAndFreesItsSlot) {
  FtpPeer peer(remote.path(), {}, GetParam());
  std::string ftp = add_session(peer.open());
  write_file(remote / "fine.txt", "fine");
  for (const auto& s : stuck) {
    SCOPED_TRACE(std::string(s.name) + ": " + s.wait);
    std::string id;
    if (s.upload) {
      write_file(local / s.name, pattern(16 << 20));
      id = transfer("local", local / s.name, ftp, "/");
    } else {
      write_file(remote / s.name, pattern(300000));
      id = transfer(ftp, std::string("/") + s.name, "local", local.path());
    }
    while (find_job(id) && find_job(id)->status == TransferStatus::waiting) std::this_thread::sleep_for(5ms);
    // Well into the wait.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(find_job(id)->status, TransferStatus::running);
    auto cancelled_at = std::chrono::steady_clock::now();
    cancel_transfer(id);
    EXPECT_EQ(finished(id).status, TransferStatus::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
    // The only slot serves the next job.
    EXPECT_EQ(finished(transfer(ftp, "/fine.txt", "local", local.path())).status, TransferStatus::done);
  }
}

TEST_P(FtpCancel, AnIdleConnectionThatFailsItsNoopGivesWayToAFreshOne) {
  FtpPeer peer(remote.path(), {"--drop-idle"}, GetParam());
  write_file(remote / "a.txt", "alpha");
  auto fs = peer.open();
  // Every operation after the first finds its idle connection dead at the "NOOP" sent with its first command.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(fs_test::run(fs->list("/")).size(), 1u);
    fs_test::StringSink sink;
    fs_test::run(fs->read_into("/a.txt", sink));
    EXPECT_EQ(sink.got, "alpha");
    EXPECT_EQ(fs_test::run(fs->home()), "/");
  }
}

}  // namespace
