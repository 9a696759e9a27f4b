// FtpFs against a private vsftpd on loopback: listing, changes, transfers and the server's reply codes.
#include "fs/ftp/client.h"
#include "fs/ftp/ftp_fs.h"
#include "fs/sftp/remote_open.h"
#include "fs/support.h"
#include "ssh_conn/conn_test_util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

using namespace ob;
using fs_test::failure;
using fs_test::read_file;
using fs_test::run;
using fs_test::StringSink;
using fs_test::TempDir;
using fs_test::write_file;
using namespace std::chrono_literals;

namespace {

const char* const user = "obftp";
const char* const password = "obftp-secret-7";

// Binds (or connects) a fresh socket to 127.0.0.1:port and closes it again.
template <class Op>
bool on_loopback(int port, Op op) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = op(fd, reinterpret_cast<sockaddr*>(&a), socklen_t{sizeof a}) == 0;
  ::close(fd);
  return ok;
}

bool port_free(int port) { return on_loopback(port, ::bind); }
bool can_connect(int port) { return on_loopback(port, ::connect); }

// A base port whose next count ports are all free.
int free_ports(int count) {
  std::mt19937 gen(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
  for (;;) {
    int base = 20000 + static_cast<int>(gen() % 30000);
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) ok = port_free(base + i);
    if (ok) return base;
  }
}

// vsftpd logs in system users only, and changes into their home before its own root.
void ensure_user() {
  if (!::getpwnam(user)) {
    std::string add = std::string("useradd -m -s /bin/sh ") + user + " && echo '" + user + ":" + password +
                      "' | chpasswd";
    ASSERT_EQ(std::system(add.c_str()), 0);
  }
  auto pw = ::getpwnam(user);
  ASSERT_NE(pw, nullptr);
  std::filesystem::create_directories(pw->pw_dir);
  ASSERT_EQ(::chown(pw->pw_dir, pw->pw_uid, pw->pw_gid), 0);
}

class Vsftpd {
 public:
  // FTPS servers get a fresh self-signed certificate.
  Vsftpd(const std::string& root, FtpTls tls) {
    int base = free_ports(9);
    port_ = base;
    std::string conf = dir_ / "vsftpd.conf";
    write_file(conf, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(base) +
                         "\nbackground=NO\nseccomp_sandbox=NO\nanonymous_enable=NO\nlocal_enable=YES\n"
                         "write_enable=YES\nchroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_umask=022\nchmod_enable=YES\nlocal_root=" + root +
                         "\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" + std::to_string(base + 1) +
                         "\npasv_max_port=" + std::to_string(base + 8) +
                         "\nsecure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=vsftpd\n"
                         "xferlog_enable=NO\nuse_localtime=NO\n");
    if (tls != FtpTls::none) {
      std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
      std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                         " -days 2 -subj /CN=localhost >/dev/null 2>&1";
      EXPECT_EQ(std::system(make.c_str()), 0);
      std::ofstream(conf, std::ios::app) << "ssl_enable=YES\nrsa_cert_file=" << cert << "\nrsa_private_key_file=" << key
                                         << "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\nssl_ciphers=HIGH\n"
                                         << (tls == FtpTls::implicit ? "implicit_ssl=YES\n" : "");
    }
    std::filesystem::create_directories("/var/run/vsftpd/empty");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its session processes must not hold the test runner's output open after the test has ended.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/sbin/vsftpd", "vsftpd", conf.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !can_connect(port_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Vsftpd() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

class FtpTest : public test::ConnTest {
 protected:
  virtual FtpTls tls() const { return FtpTls::none; }
  void SetUp() override {
    ConnTest::SetUp();
    ensure_user();
    auto pw = ::getpwnam(user);
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(root.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
    server = std::make_unique<Vsftpd>(root.path(), tls());
    keyring->set("host:h1", password);
  }

  // The saved host "h1" of the fixture's server.
  Host saved_host() const {
    Host h;
    h.id = "h1";
    h.name = "FTP";
    h.protocol = Protocol::ftp;
    h.host = "127.0.0.1";
    h.port = server->port();
    h.user = user;
    h.tls = tls();
    return h;
  }

  std::shared_ptr<FtpFs> open() {
    auto fs = std::make_shared<FtpFs>(saved_host());
    run(fs->open());
    return fs;
  }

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
  auto pinned = known_host_entries("tls 127.0.0.1:" + std::to_string(server->port()));
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].size(), 95u);
  EXPECT_NE(prompts()[0].dump().find(pinned[0]), std::string::npos);

  std::string bytes = random_bytes(2 * 1024 * 1024 + 5);
  MemoryReader source(bytes);
  EXPECT_EQ(run(fs->write_from("/tls.bin", source, bytes.size())), bytes.size());
  // Several data connections on the same control connection, each on a resumed session.
  for (int i = 0; i < 3; ++i) {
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
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(FtpsTest, DeclinedCertificateIsCancelled) {
  answer_with({Answer{false, {}, false}});
  auto fs = std::make_shared<FtpFs>(saved_host());
  EXPECT_EQ(failure(fs->open()).code, "cancelled");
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
  EXPECT_FALSE(run(fs->stat("/missing/none")));
  EXPECT_TRUE(run(fs->stat("/"))->dir);

  run(fs->chmod("/sub/a.txt", 04600));
  EXPECT_EQ(run(fs->stat("/sub/a.txt"))->mode, 0600u);

  run(fs->rename("/sub/a.txt", "/sub/b.txt"));
  EXPECT_EQ(read_file(root / "sub/b.txt"), "hello");
  MemoryReader other("x");
  run(fs->write_from("/sub/c.txt", other, 1));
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
  EXPECT_EQ(run(fs->write_from("/big.bin", source, 0)), bytes.size());
  EXPECT_EQ(sha256(read_file(root / "big.bin")), sha256(bytes));

  // Six downloads on a pool of four connections.
  std::vector<std::future<std::string>> downloads;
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
  EXPECT_EQ(failure(fs->mkdir("/bad\r\nDELE x")).code, "invalid_name");
  // The connection that got the 550 replies still works.
  EXPECT_EQ(run(fs->home()), "/");
}

TEST_F(FtpTest, WrongStoredPasswordAsksAgainAndRemembersTheNewOne) {
  keyring->set("host:h1", "wrong");
  answer_with({test::typed(password, true)});
  auto fs = open();
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["retry"], true);
  EXPECT_EQ(keyring->snapshot()["host:h1"], password);
  // Further connections of the session use the cached password without asking.
  std::vector<std::future<std::vector<Entry>>> lists;
  for (int i = 0; i < 4; ++i) lists.push_back(asio::co_spawn(runtime_executor(), fs->list("/"), asio::use_future));
  for (auto& l : lists) EXPECT_TRUE(l.get().empty());
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(FtpTest, RejectedLoginIsAuthFailed) {
  auto e = failure([](std::uint16_t port) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto client = co_await FtpClient::start(std::move(socket));
    co_await client->login(user, "wrong");
  }(server->port()));
  EXPECT_EQ(e.code, "auth_failed");
  EXPECT_TRUE(e.message.has_value());
}

}  // namespace
