// "NOOP" and "PASV" go out together, and the transfer command before its data connection is made: a server that
// refuses the transfer, or the passive mode, fails that one operation and leaves the session in step with it.
#include "ssh_conn/conn_test_util.h"
#include "transfer_peers/ftp_peer.h"

#include <fstream>

using namespace ob;
using namespace transfer_peers;
using fs_test::failure;
using fs_test::run;
using fs_test::StringSink;
using fs_test::write_file;

namespace {

class FtpPipelined : public test::ConnTest, public testing::WithParamInterface<FtpTls> {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    answer_with(std::vector<Answer>(2, Answer{true, {}, false}));
  }
  FtpPeer peer(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"--count-sessions", state / "sessions"});
    return FtpPeer(remote.path(), std::move(flags), GetParam());
  }
  int sessions() {
    std::ifstream in(state / "sessions");
    int n = 0;
    in >> n;
    return n;
  }
  fs_test::TempDir remote, state;
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpPipelined, testing::Values(FtpTls::none, FtpTls::explicit_), tls_case_name);

struct Refusal {
  const char* what;
  bool upload;
  const char* path;
  const char* code;
};

const Refusal refusals[] = {
    {"RETR of a missing file", false, "/missing.bin", "not_found"},
    {"STOR answered 553 after the passive port closed", true, "/refused.bin", "remote"},
};

TEST_P(FtpPipelined, ARefusedTransferFailsAloneAndTheConnectionServesOn) {
  auto fake = peer({});
  write_file(remote / "a.txt", "alpha");
  auto fs = fake.open();
  int opened = sessions();  // over TLS one more: the connection whose certificate was asked about
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    if (r.upload) {
      MemoryReader source("never stored");
      EXPECT_EQ(failure(fs->write_from(r.path, source, 12)).code, r.code);
    } else {
      StringSink sink;
      EXPECT_EQ(failure(fs->read_into(r.path, sink)).code, r.code);
      EXPECT_TRUE(sink.got.empty());
    }
    // The same connection, its "NOOP" and "PASV" sent together again, reads its own answers.
    StringSink sink;
    EXPECT_EQ(run(fs->read_into("/a.txt", sink)), 5u);
    EXPECT_EQ(sink.got, "alpha");
    MemoryReader source("beta");
    EXPECT_EQ(run(fs->write_from("/b.txt", source, 4)), 4u);
    EXPECT_EQ(fs_test::read_file(remote / "b.txt"), "beta");
  }
  EXPECT_FALSE(std::filesystem::exists(remote / "refused.bin"));
  EXPECT_EQ(sessions(), opened);
}

TEST_P(FtpPipelined, ARefusedPassiveModeFailsTheTransferAndKeepsTheConnection) {
  auto fake = peer({"--no-passive"});
  auto fs = fake.open();
  int opened = sessions();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    StringSink sink;
    EXPECT_EQ(failure(fs->read_into("/a.txt", sink)).code, "unsupported");
    EXPECT_EQ(run(fs->home()), "/");
  }
  EXPECT_EQ(sessions(), opened);
}

}  // namespace
