// The transfer queue over the real FTP back end against a misbehaving server: short and cut files, stalls and
// refused extra logins (over FTP and FTPS), odd MLSD lines, copies inside one session, names that are not UTF-8,
// a bare 227 reply.
#include "fs/sessions.h"
#include "fs/sftp/remote_open.h"
#include "ssh_conn/conn_test_util.h"
#include "transfer_peers/ftp_peer.h"
#include "transfer_peers/queue.h"

using namespace ob;
using namespace ob::test;
using namespace transfer_peers;
namespace fs = std::filesystem;

namespace {

class FtpQueue : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    // Eight copy slots: more than the four pooled connections of one FTP session.
    put("settings.json", R"({"parallel": 8})");
  }
  std::string session(const FtpPeer& peer) { return add_session(peer.open()); }
  Outcome command(const std::string& name, const OrderedJson& args) {
    CommandTable table;
    register_fs_commands(table);
    register_transfer_commands(table);
    return test::call(table, name, args.dump());
  }

  fs_test::TempDir remote, local;
};

// Copies within one session on a server that takes any number of logins, or only two.
class FtpQueueLogins : public FtpQueue, public testing::WithParamInterface<std::vector<std::string>> {};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpQueueLogins,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--max-logins", "2"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& p) {
                           return p.param.empty() ? "AnyLogins" : "TwoLogins";
                         });

// The faults of the data and control connections, over plain FTP and over explicit TLS.
class FtpQueueEitherWay : public FtpQueue, public testing::WithParamInterface<FtpTls> {
 protected:
  void SetUp() override {
    FtpQueue::SetUp();
    // Each server's certificate is trusted when its first session asks.
    answer_with(std::vector<Answer>(4, Answer{true, {}, false}));
  }
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpQueueEitherWay, testing::Values(FtpTls::none, FtpTls::explicit_), tls_case_name);

TEST_P(FtpQueueEitherWay, AFileThatEndsEarlyIsNeverDone) {
  FtpPeer peer(remote.path(), {}, GetParam());
  std::string ftp = session(peer);
  for (std::string name : {"short.bin", "drop.bin"}) {
    SCOPED_TRACE(name);
    write_file(remote / name, pattern(300000));
    write_file(local / name, "former");
    TransferInfo info = finished(transfer(ftp, "/" + name, "local", local.path()));
    EXPECT_EQ(info.status, TransferStatus::failed);
    EXPECT_EQ(last_error(info).code, "connection_lost");
    EXPECT_EQ(info.bytes_done, 0u);
    EXPECT_EQ(read_file(local / name), "former");
    EXPECT_EQ(names_in(local.path()), std::set<std::string>{name});
    fs::remove(local / name);
  }
  // Into another FTP server, which is written in place: the copy still does not count as done.
  fs_test::TempDir other_root;
  FtpPeer other(other_root.path(), {}, GetParam());
  TransferInfo info = finished(transfer(ftp, "/short.bin", session(other), "/"));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(last_error(info).code, "connection_lost");
}

// Side by side: data that stops half way (timed out with the wait's own message), a server that never answers the
// RETR and one that never sends the final reply (timed out as any step).
TEST_P(FtpQueueEitherWay, AStalledDataConnectionTimesOutAndGivesItsConnectionBack) {
  FtpPeer peer(remote.path(), {}, GetParam());
  std::string ftp = session(peer);
  const std::pair<std::string, bool> stalls[] = {{"stall.bin", true}, {"mute.bin", false}, {"hush.bin", false}};
  std::vector<std::string> jobs;
  for (const auto& [name, told] : stalls) {
    write_file(remote / name, pattern(300000));
    jobs.push_back(transfer(ftp, "/" + name, "local", local.path()));
  }
  write_file(remote / "fine.txt", "fine");
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(stalls[i].first);
    TransferInfo info = finished(jobs[i]);
    EXPECT_EQ(info.status, TransferStatus::failed);
    EXPECT_EQ(last_error(info).code, "timeout");
    EXPECT_EQ(last_error(info).message.value_or("").empty(), !stalls[i].second);
  }
  EXPECT_EQ(finished(transfer(ftp, "/fine.txt", "local", local.path())).status, TransferStatus::done);
  EXPECT_EQ(read_file(local / "fine.txt"), "fine");
}

TEST_P(FtpQueueEitherWay, AServerThatRefusesExtraLoginsStillGetsTheWholeFolder) {
  FtpPeer peer(remote.path(), {"--max-logins", "1"}, GetParam());
  fs::create_directory(remote / "tree");
  for (int i = 0; i < 12; ++i) write_file(remote / ("tree/f" + std::to_string(i)), pattern(1000 + i));
  TransferInfo info = finished(transfer(session(peer), "/tree", "local", local.path()));
  EXPECT_EQ(info.status, TransferStatus::done) << last_error(info).code;
  EXPECT_EQ(info.files_done, 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read_file(local / ("tree/f" + std::to_string(i))), pattern(1000 + i));
}

TEST_F(FtpQueue, OddMlsdLinesStillNameTheirFiles) {
  FtpPeer peer(remote.path(), {"--odd-mlsd"});
  std::string ftp = session(peer);
  write_file(remote / "a.txt", "former");
  write_file(remote / "semi;colon; name.txt", "semi");
  // Times with a fraction of a second: the existing file is seen, and "skip" keeps it.
  write_file(local / "a.txt", "new");
  TransferInfo up = finished(transfer("local", local / "a.txt", ftp, "/", Conflict::skip));
  EXPECT_EQ(up.status, TransferStatus::done);
  EXPECT_EQ(up.skipped, 1u);
  EXPECT_EQ(read_file(remote / "a.txt"), "former");

  TransferInfo down = finished(transfer(ftp, "/semi;colon; name.txt", "local", local.path()));
  EXPECT_EQ(down.status, TransferStatus::done) << last_error(down).code;
  EXPECT_EQ(read_file(local / "semi;colon; name.txt"), "semi");

  Outcome listed = command("fs_list", {{"id", ftp}, {"path", "/"}});
  ASSERT_TRUE(listed.resolved) << listed.text;
  auto entries = OrderedJson::parse(listed.text);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_FALSE(e["modified"].is_null()) << e.dump();
    EXPECT_TRUE(e["owner"].is_null()) << e.dump();
  }
}

TEST_F(FtpQueue, ManyCopiesInsideOneSessionAllEnd) {
  FtpPeer peer(remote.path(), {});
  std::string ftp = session(peer);
  fs::create_directory(remote / "from");
  fs::create_directory(remote / "to");
  // Files larger than what the copy's pipe and the sockets buffer: a reader holds its connection until its
  // writer takes the data.
  constexpr int count = 12;
  constexpr std::size_t size = 3'000'000;
  std::vector<std::string> ids;
  ids.reserve(count);
  for (int i = 0; i < count; ++i) write_file(remote / ("from/f" + std::to_string(i)), pattern(size + i));
  for (int i = 0; i < count; ++i) ids.push_back(transfer(ftp, "/from/f" + std::to_string(i), ftp, "/to"));
  for (const auto& id : ids) EXPECT_EQ(finished(id).status, TransferStatus::done);
  for (int i = 0; i < count; ++i) EXPECT_TRUE(read_file(remote / ("to/f" + std::to_string(i))) == pattern(size + i));
}

TEST_P(FtpQueueLogins, AFolderCopiedInsideOneSessionEnds) {
  FtpPeer peer(remote.path(), GetParam());
  std::string ftp = session(peer);
  fs::create_directory(remote / "from");
  fs::create_directory(remote / "to");
  // Eight workers want to copy at once; a reader holds its connection until its writer takes the data.
  constexpr int count = 16;
  constexpr std::size_t size = 3'000'000;
  for (int i = 0; i < count; ++i) write_file(remote / ("from/f" + std::to_string(i)), pattern(size + i));
  TransferInfo info = finished(transfer(ftp, "/from", ftp, "/to"));
  EXPECT_EQ(info.status, TransferStatus::done) << last_error(info).code;
  EXPECT_EQ(info.files_done, static_cast<std::uint64_t>(count));
  for (int i = 0; i < count; ++i)
    EXPECT_TRUE(read_file(remote / ("to/from/f" + std::to_string(i))) == pattern(size + i));
}

TEST_F(FtpQueue, ACopyInsideASessionToAServerThatTakesOneLoginFailsInsteadOfWaitingForEver) {
  // The copy's reader holds the one connection the server takes while its writer waits for a second.
  FtpPeer peer(remote.path(), {"--max-logins", "1"});
  std::string ftp = session(peer);
  fs::create_directory(remote / "to");
  write_file(remote / "a.bin", pattern(3'000'000));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TransferInfo info = finished(transfer(ftp, "/a.bin", ftp, "/to"));
    EXPECT_EQ(info.status, TransferStatus::failed);
    EXPECT_EQ(last_error(info).code, "connection_lost");
  }
  EXPECT_EQ(names_in(remote / "to"), std::set<std::string>{});
  // The one connection still serves everything else.
  TransferInfo down = finished(transfer(ftp, "/a.bin", "local", local.path()));
  EXPECT_EQ(down.status, TransferStatus::done) << last_error(down).code;
  EXPECT_TRUE(read_file(local / "a.bin") == pattern(3'000'000));
}

TEST_F(FtpQueue, NamesThatAreNotUtf8FailOnlyTheirOwnItem) {
  FtpPeer peer(remote.path(), {"--hostile-names"});
  std::string ftp = session(peer);
  fs::create_directory(remote / "t");
  write_file(remote / "t/good.txt", "good");
  write_file(remote / "t/\xff.txt", "iac");  // 0xFF goes doubled on the control connection
  Outcome listed = command("fs_list", {{"id", ftp}, {"path", "/t"}});
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_NE(listed.text.find("caf\xEF\xBF\xBD.txt"), std::string::npos) << listed.text;

  TransferInfo info = finished(transfer(ftp, "/t", "local", local.path()));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(read_file(local / "t/good.txt"), "good");
  EXPECT_EQ(read_file(local / "t/\xff.txt"), "iac");
  std::set<std::string> failed;
  for (const auto& f : info.failures) failed.insert(f.path);
  EXPECT_TRUE(failed.contains("/t/caf\xe9.txt"));
  EXPECT_FALSE(failed.contains("/t/good.txt"));
  Outcome jobs = command("transfer_list", OrderedJson::object());
  EXPECT_TRUE(jobs.resolved) << jobs.text;
}

TEST_F(FtpQueue, ABare227ReplyIsTheServersError) {
  FtpPeer peer(remote.path(), {"--bare-227"});
  write_file(remote / "a.txt", "a");
  TransferInfo info = finished(transfer(session(peer), "/a.txt", "local", local.path()));
  EXPECT_EQ(info.status, TransferStatus::failed);
  EXPECT_EQ(last_error(info).code, "remote");
  EXPECT_NE(last_error(info).message.value_or("").find("227"), std::string::npos);
}

TEST_F(FtpQueue, AHomeThatIsNotUtf8OpensOneUsableSession) {
  FtpPeer peer(remote.path(), {"--home", "/caf\\xe9"});
  save({peer.host("h")});
  install_remote_opener();
  Outcome opened = command("fs_open", {{"target", {{"type", "host"}, {"id", "h"}}}});
  ASSERT_TRUE(opened.resolved) << opened.text;
  auto info = OrderedJson::parse(opened.text);
  EXPECT_EQ(info["home"], "/caf\xEF\xBF\xBD");
  EXPECT_NO_THROW(fs_session(info["id"].get<std::string>()));
}

}  // namespace
