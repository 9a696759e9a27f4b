// FtpFs against proftpd (its default TLS settings) and pure-ftpd, plain and over explicit TLS: links in MLSD
// listings, many transfers in one session, refused uploads.
#include "fs/ftp/ftp_fs.h"
#include "fs/sessions.h"
#include "ssh_conn/conn_test_util.h"
#include "support/packaged_ftpd.h"
#include "support/vsftpd.h"
#include "transfer_peers/queue.h"

#include <map>

using namespace ob;
using namespace transfer_peers;
using fs_test::run;
using fs_test::StringSink;
using fs_test::TempDir;
namespace stdfs = std::filesystem;

namespace {

// A few hundred files in one session: far past the tickets a TLS session starts with.
constexpr int files = 300;
// Refused uploads in a row: each one a chance for the data connection and the reply to race.
constexpr int refusals = 200;
constexpr auto silence_limit = std::chrono::seconds(30);

using test::Ftpd;
using test::PackagedFtpd;

struct Peer {
  Ftpd kind;
  FtpTls tls;
};

class PackagedFtpdTest : public test::ConnTest, public testing::WithParamInterface<Peer> {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    server = std::make_unique<PackagedFtpd>(GetParam().kind, root.path(), GetParam().tls);
    keyring->set("host:h1", test::Vsftpd::password);
    answer_with(std::vector<Answer>(4, Answer{true, {}, false}));
  }

  std::shared_ptr<FtpFs> open() {
    Host h;
    h.id = "h1";
    h.name = "FTP";
    h.protocol = Protocol::ftp;
    h.host = "127.0.0.1";
    h.port = server->port();
    h.user = test::Vsftpd::user;
    h.tls = GetParam().tls;
    auto fs = std::make_shared<FtpFs>(h);
    run(fs->open());
    return fs;
  }

  TempDir root;
  std::unique_ptr<PackagedFtpd> server;
};

INSTANTIATE_TEST_SUITE_P(Servers, PackagedFtpdTest,
                         testing::Values(Peer{Ftpd::proftpd, FtpTls::explicit_}, Peer{Ftpd::pure_ftpd, FtpTls::none},
                                         Peer{Ftpd::pure_ftpd, FtpTls::explicit_}),
                         [](const testing::TestParamInfo<Peer>& p) {
                           return std::string(p.param.kind == Ftpd::proftpd ? "Proftpd" : "PureFtpd") +
                                  (p.param.tls == FtpTls::none ? "Plain" : "Tls");
                         });

TEST_P(PackagedFtpdTest, LinksToAFileAndAFolder) {
  stdfs::path top = root / "top";
  stdfs::create_directory(top);
  write_file(top / "target.txt", "linked bytes");
  stdfs::create_directory(top / "folder");
  write_file(top / "folder/inner.txt", "inner");
  stdfs::create_symlink("target.txt", top / "file-link");
  stdfs::create_symlink("folder", top / "folder-link");
  auto fs = open();
  std::map<std::string, Entry> listed;
  for (auto& e : run(fs->list("/top"))) listed[e.name] = e;
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_TRUE(listed["file-link"].link);
  EXPECT_FALSE(listed["file-link"].dir);
  EXPECT_EQ(listed["file-link"].size, 12u);
  EXPECT_TRUE(listed["folder-link"].link);
  EXPECT_TRUE(listed["folder-link"].dir);
  EXPECT_FALSE(listed["target.txt"].link);

  StringSink sink;
  run(fs->read_into("/top/file-link", sink));
  EXPECT_EQ(sink.got, "linked bytes");

  // A folder download copies the linked file and passes over the linked folder.
  TempDir local;
  TransferInfo info = finished(transfer(add_session(fs), "/top", "local", local.path()));
  EXPECT_EQ(info.status, TransferStatus::done) << last_error(info).code;
  EXPECT_EQ(info.files_done, 3u);
  EXPECT_EQ(read_file(local / "top/file-link"), "linked bytes");
  EXPECT_EQ(read_file(local / "top/target.txt"), "linked bytes");
  EXPECT_FALSE(stdfs::exists(local / "top/folder-link"));
  EXPECT_EQ(read_file(local / "top/folder/inner.txt"), "inner");
}

TEST_P(PackagedFtpdTest, AFolderOfManyFilesUpAndDownInOneSession) {
  TempDir local;
  stdfs::create_directory(local / "many");
  for (int i = 0; i < files; ++i) write_file(local / ("many/f" + std::to_string(i)), pattern(1000 + i * 37));
  std::string ftp = add_session(open());
  TransferInfo up = finished(transfer("local", local / "many", ftp, "/"));
  EXPECT_EQ(up.status, TransferStatus::done) << last_error(up).code << " " << last_error(up).message.value_or("");
  EXPECT_EQ(up.files_done, static_cast<std::uint64_t>(files));
  TempDir back;
  TransferInfo down = finished(transfer(ftp, "/many", "local", back.path()));
  EXPECT_EQ(down.status, TransferStatus::done)
      << last_error(down).code << " " << last_error(down).message.value_or("");
  for (int i = 0; i < files; ++i)
    ASSERT_TRUE(read_file(back / ("many/f" + std::to_string(i))) == pattern(1000 + i * 37)) << i;
}

TEST_P(PackagedFtpdTest, RefusedUploadsAnswerTheServersSentenceEveryTime) {
  // The server's sessions run as the FTP user: a folder of root's takes no files from them.
  stdfs::create_directory(root / "locked");
  TempDir local;
  write_file(local / "note.txt", "note");
  std::string ftp = add_session(open());
  for (int i = 0; i < refusals; ++i) {
    SCOPED_TRACE(i);
    auto started = std::chrono::steady_clock::now();
    TransferInfo info = finished(transfer("local", local / "note.txt", ftp, "/locked"));
    ASSERT_EQ(info.status, TransferStatus::failed);
    ASSERT_EQ(last_error(info).code, "permission_denied") << last_error(info).message.value_or("");
    ASSERT_NE(last_error(info).message.value_or("").find("ermission denied"), std::string::npos)
        << last_error(info).message.value_or("");
    ASSERT_LT(std::chrono::steady_clock::now() - started, silence_limit);
  }
  EXPECT_EQ(finished(transfer("local", local / "note.txt", ftp, "/")).status, TransferStatus::done);
  EXPECT_EQ(read_file(root / "note.txt"), "note");
}

}  // namespace
