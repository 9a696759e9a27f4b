// FtpFs against a private vsftpd on loopback: listing, changes, transfers and the server's reply codes.
#include "fs/ftp/client.h"
#include "fs/ftp/ftp_fs.h"
#include "fs/sftp/remote_open.h"
#include "fs/support.h"
#include "ssh_conn/conn_test_util.h"
#include "support/vsftpd.h"

#include <openssl/sha.h>

#include <random>

using namespace ob;
using fs_test::failure;
using fs_test::read_file;
using fs_test::run;
using fs_test::StringSink;
using fs_test::TempDir;
using fs_test::write_file;
using namespace std::chrono_literals;

namespace {

using test::Vsftpd;

// The fixed seed makes each call repeat the same sequence, so a failure can be reproduced and a
// shorter result is a prefix of a longer one.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Returns the 32 raw digest bytes, not hex. Comparing digests keeps a failed check from printing
// megabytes of data.
std::string sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

class FtpTest : public test::ConnTest {
 protected:
  // The derived fixtures override this to choose the server's mode. SetUp may rely on it because
  // it runs after construction; called from a constructor of this class, it would yield none for
  // every fixture.
  virtual FtpTls tls() const { return FtpTls::none; }
  void SetUp() override {
    ConnTest::SetUp();
    server = std::make_unique<Vsftpd>(root.path(), tls());
    // The key is "host:" followed by the id that saved_host assigns, so the two must change
    // together.
    keyring->set("host:h1", Vsftpd::password);
  }

  // The saved host "h1" of the fixture's server.
  Host saved_host() const {
    Host h;
    h.id = "h1";
    h.name = "FTP";
    h.protocol = Protocol::ftp;
    h.host = "127.0.0.1";
    h.port = server->port();
    h.user = Vsftpd::user;
    h.tls = tls();
    return h;
  }

  // Blocks until the session is open and throws its error otherwise. With TLS, the answer to the
  // certificate question has to be queued before this call.
  std::shared_ptr<FtpFs> open() {
    auto fs = std::make_shared<FtpFs>(saved_host());
    run(fs->open());
    return fs;
  }

  // Declared before the server so that it is destroyed after it: the folder is removed only once
  // the server object is gone.
  TempDir root;
  std::unique_ptr<Vsftpd> server;
};

class FtpsTest : public FtpTest {
 protected:
  FtpTls tls() const override { return FtpTls::explicit_; }
};

class ImplicitFtpsTest : public FtpTest {
 protected:
  FtpTls tls() const override { return FtpTls::implicit; }
};

TEST_F(ImplicitFtpsTest, TlsFromTheFirstByte) {
  answer_with({Answer{true, {}, false}});
  auto fs = open();
  // The password is already in the keyring, so the single prompt is the one about the certificate.
  EXPECT_EQ(prompts().size(), 1u);
  std::string bytes = random_bytes(300000);
  MemoryReader source(bytes);
  run(fs->write_from("/i.bin", source, bytes.size()));
  StringSink sink;
  run(fs->read_into("/i.bin", sink));
  EXPECT_EQ(sha256(sink.got), sha256(bytes));
}

TEST_F(FtpsTest, AcceptedCertificateIsPinnedAndTransfersAreProtected) {
  answer_with({Answer{true, {}, false}});
  auto fs = open();
  ASSERT_EQ(prompts().size(), 1u);
  // The entry is looked up by address and port together.
  auto pinned = known_host_entries("tls 127.0.0.1:" + std::to_string(server->port()));
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].size(), 95u);
  // The text that was pinned also appears in the prompt, so the user was shown what they accepted.
  EXPECT_NE(prompts()[0].dump().find(pinned[0]), std::string::npos);

  // Five bytes over 2 MiB, so the data does not end on a round block boundary and the last piece
  // is a short one.
  std::string bytes = random_bytes(2 * 1024 * 1024 + 5);
  MemoryReader source(bytes);
  EXPECT_EQ(run(fs->write_from("/tls.bin", source, bytes.size())), bytes.size());
  // Several data connections on the same control connection, each on a resumed session.
  for (int i = 0; i < 3; ++i) {
    // The sink appends, so each round needs a fresh one for its digest to match.
    StringSink sink;
    run(fs->read_into("/tls.bin", sink));
    EXPECT_EQ(sha256(sink.got), sha256(bytes));
    ASSERT_EQ(run(fs->list("/")).size(), 1u);
  }

  // A refused transfer answers its reply's code and keeps the connection.
  StringSink none;
  EXPECT_EQ(failure(fs->read_into("/nope.bin", none)).code, "not_found");
  EXPECT_EQ(run(fs->home()), "/");

  // A new session trusts the pinned certificate without asking.
  auto again = open();
  EXPECT_EQ(run(again->list("/"))[0].name, "tls.bin");
  // Still the one prompt from the first session, although a second session has been opened since.
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(FtpsTest, DeclinedCertificateIsCancelled) {
  answer_with({Answer{false, {}, false}});
  auto fs = std::make_shared<FtpFs>(saved_host());
  EXPECT_EQ(failure(fs->open()).code, "cancelled");
  // Declining must leave nothing pinned, or the next session would accept the certificate without
  // a question.
  EXPECT_TRUE(known_host_entries("tls 127.0.0.1:" + std::to_string(server->port())).empty());
}

TEST_F(FtpTest, ChangesAndListing) {
  auto fs = open();
  EXPECT_FALSE(fs->uses_mlst());  // this server has no MLSD: LIST lines are parsed
  EXPECT_EQ(run(fs->home()), "/");
  run(fs->mkdir("/sub"));
  MemoryReader small("hello");
  EXPECT_EQ(run(fs->write_from("/sub/a.txt", small, 5)), 5u);
  auto listed = run(fs->list("/sub"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "a.txt");
  EXPECT_EQ(listed[0].path, "/sub/a.txt");
  EXPECT_EQ(listed[0].size, 5u);
  EXPECT_EQ(listed[0].mode, 0644u);
  EXPECT_TRUE(listed[0].modified.has_value());

  auto top = run(fs->list("/"));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_TRUE(top[0].dir);

  auto st = run(fs->stat("/sub/a.txt"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_FALSE(run(fs->stat("/sub/none")));
  // A missing parent folder gives the same empty answer as a missing file, not an error.
  EXPECT_FALSE(run(fs->stat("/missing/none")));
  EXPECT_TRUE(run(fs->stat("/"))->dir);

  // The leading 4 is the setuid bit; the mode read back afterwards is 0600, without it.
  run(fs->chmod("/sub/a.txt", 04600));
  EXPECT_EQ(run(fs->stat("/sub/a.txt"))->mode, 0600u);

  run(fs->rename("/sub/a.txt", "/sub/b.txt"));
  EXPECT_EQ(read_file(root / "sub/b.txt"), "hello");
  MemoryReader other("x");
  run(fs->write_from("/sub/c.txt", other, 1));
  // Renaming onto an existing file is refused and both files stay, which is why both are removed
  // below before their folder.
  EXPECT_EQ(failure(fs->rename("/sub/b.txt", "/sub/c.txt")).code, "already_exists");

  run(fs->remove_file("/sub/b.txt"));
  run(fs->remove_file("/sub/c.txt"));
  run(fs->remove_dir("/sub"));
  EXPECT_TRUE(run(fs->list("/")).empty());
}

TEST_F(FtpTest, MebibytesUpAndDownInParallel) {
  auto fs = open();
  std::string bytes = random_bytes(3 * 1024 * 1024 + 17);
  MemoryReader source(bytes);
  // The size passed is 0 although the source holds over 3 MiB: the result has to count the bytes
  // really sent, not repeat the announced size.
  EXPECT_EQ(run(fs->write_from("/big.bin", source, 0)), bytes.size());
  EXPECT_EQ(sha256(read_file(root / "big.bin")), sha256(bytes));

  // Six downloads on a pool of four connections.
  std::vector<std::future<std::string>> downloads;
  downloads.reserve(6);
  // Each run call blocks its thread, so every download gets a thread of its own. The lambdas refer
  // to fs by reference, which holds because the futures are awaited before the test ends.
  for (int i = 0; i < 6; ++i)
    downloads.push_back(std::async(std::launch::async, [&] {
      StringSink sink;
      run(fs->read_into("/big.bin", sink));
      return sink.got;
    }));
  for (auto& d : downloads) EXPECT_EQ(sha256(d.get()), sha256(bytes));
}

TEST_F(FtpTest, FsOpenOpensSavedFtpHosts) {
  CommandTable table;
  register_fs_commands(table);
  // Goes through the command table as a caller would: the host is saved first because fs_open
  // names it only by id, and the id in the reply is what fs_list then takes.
  install_remote_opener();
  Host h = saved_host();
  h.name = "Files";
  save({h});
  write_file(root / "seen.txt", "x");
  auto opened = test::call(table, "fs_open", R"({"target":{"type":"host","id":"h1"}})");
  ASSERT_TRUE(opened.resolved) << opened.text;
  auto info = Json::parse(opened.text);
  EXPECT_EQ(info["kind"], "ftp");
  EXPECT_EQ(info["label"], "Files");
  EXPECT_EQ(info["home"], "/");
  auto listed = test::call(table, "fs_list", OrderedJson{{"id", info["id"]}, {"path", "/"}}.dump());
  ASSERT_TRUE(listed.resolved) << listed.text;
  auto entries = Json::parse(listed.text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], "/seen.txt");
}

TEST_F(FtpTest, ServerRepliesBecomeCodes) {
  auto fs = open();
  StringSink sink;
  auto missing = failure(fs->read_into("/nope.txt", sink));
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(failure(fs->list("/nope")).code, "not_found");
  EXPECT_EQ(failure(fs->remove_file("/nope")).code, "not_found");
  // A line break ends an FTP command, so this name sent as it stands would make "DELE x" a second
  // command. It is refused as an invalid name instead.
  EXPECT_EQ(failure(fs->mkdir("/bad\r\nDELE x")).code, "invalid_name");
  // The connection that got the 550 replies still works.
  EXPECT_EQ(run(fs->home()), "/");
}

TEST_F(FtpTest, WrongStoredPasswordAsksAgainAndRemembersTheNewOne) {
  // Replaces the good password stored by SetUp, so the first login fails and the prompt arrives
  // marked as a retry. The typed answer then overwrites the stored password.
  keyring->set("host:h1", "wrong");
  answer_with({test::typed(Vsftpd::password, true)});
  auto fs = open();
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["retry"], true);
  EXPECT_EQ(keyring->snapshot()["host:h1"], Vsftpd::password);
  // Further connections of the session use the cached password without asking.
  std::vector<std::future<std::vector<Entry>>> lists;
  lists.reserve(4);
  // Spawned without waiting in between, so the four listings overlap and cannot all share one
  // connection in turn.
  for (int i = 0; i < 4; ++i) lists.push_back(asio::co_spawn(runtime_executor(), fs->list("/"), asio::use_future));
  for (auto& l : lists) EXPECT_TRUE(l.get().empty());
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(FtpTest, RejectedLoginIsAuthFailed) {
  // Talks to FtpClient directly, below the session that would ask for another password, so the
  // rejection itself comes out. The port is a parameter because parameters are copied into the
  // coroutine's frame, which leaves the body independent of the lambda object.
  auto e = failure([](std::uint16_t port) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto client = co_await FtpClient::start(std::move(socket));
    co_await client->login(Vsftpd::user, "wrong");
  }(server->port()));
  EXPECT_EQ(e.code, "auth_failed");
  EXPECT_TRUE(e.message.has_value());
}

}  // namespace
