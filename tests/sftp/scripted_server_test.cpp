// The client against a scripted server: announced limits, short reads, odd names, answers the server may give.
#include "fs/sftp/sftp_fs.h"
#include "fs/support.h"
#include "ssh_conn/conn_test_util.h"

#include <atomic>

using namespace ob;
using namespace ob::test;
using fs_test::failure;
using fs_test::read_file;
using fs_test::run;
using fs_test::StringSink;
using fs_test::TempDir;
using namespace std::chrono_literals;

namespace {

std::string served_content() {
  std::string out(200000, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Holds the first write until released.
class GatedSink final : public ByteWriter {
 public:
  std::string got;
  std::atomic<bool> waiting{false};
  OneShot<int> gate;
  Task<std::size_t> write(std::span<const char> bytes) override {
    if (got.empty()) {
      waiting = true;
      co_await gate.get();
    }
    got.append(bytes.data(), bytes.size());
    co_return bytes.size();
  }
  Task<void> flush() override { co_return; }
};

// Stops the copy at its first write, as a cancelled transfer's sink does.
class RefusingSink final : public ByteWriter {
 public:
  Task<std::size_t> write(std::span<const char>) override {
    throw AppError::make("cancelled");
    co_return 0;
  }
  Task<void> flush() override { co_return; }
};

class ScriptedServer : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    save({host("s", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
    fs = run(sftp_open_session(host_target("s")));
  }

  TempDir out;
  Sshd sshd{SshdOptions{.extra_config = "ForceCommand python3 " FAKE_SFTP_SERVER " " + out.path()}};
  std::shared_ptr<SftpFs> fs;
};

}  // namespace

TEST_F(ScriptedServer, ShortReadsAreAskedForAgainWithinTheReadLimit) {
  StringSink sink;
  EXPECT_EQ(run(fs->read_into("/file", sink)), 200000u);
  EXPECT_TRUE(sink.got == served_content());
}

TEST_F(ScriptedServer, AFileSmallerThanOneReadTakesOneRead) {
  StringSink sink;
  EXPECT_EQ(run(fs->read_into("/small", sink)), 4000u);
  EXPECT_EQ(sink.got.substr(0, 20), "a small file's bytes");
  // The size from FSTAT and the short answer that reaches it end the file: no READs past its end.
  EXPECT_EQ(read_file(out / "small-reads"), "0\n");
}

TEST_F(ScriptedServer, WritesStayWithinTheWriteLimit) {
  std::string data = served_content().substr(0, 123457);
  MemoryReader source(data);
  EXPECT_EQ(run(fs->write_from("/upload", source, data.size())), data.size());
  EXPECT_TRUE(read_file(out / "upload") == data);
}

TEST_F(ScriptedServer, HandleLimitRefusesWithoutAsking) {
  GatedSink sink;
  auto reading = asio::co_spawn(runtime_executor(), fs->read_into("/file", sink), asio::use_future);
  for (int i = 0; i < 400 && !sink.waiting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sink.waiting);
  AppError refused = failure(fs->list("/dir"));
  EXPECT_EQ(refused.code, "connection_lost");
  EXPECT_EQ(refused.message, "Handle limit reached");
  sink.gate.set(1);
  EXPECT_EQ(reading.get(), 200000u);
  EXPECT_EQ(run(fs->list("/dir")).size(), 2u);  // the handle came back
}

TEST_F(ScriptedServer, AStoppedCopyGivesItsHandleBack) {
  RefusingSink refusing;
  EXPECT_EQ(failure(fs->read_into("/file", refusing)).code, "cancelled");
  // The dropped handle is closed in the background; until then it still counts against the limit.
  AppError e = failure(fs->list("/dir"));
  for (int i = 0; i < 200 && e.code != ""; ++i) {
    EXPECT_EQ(e.message, "Handle limit reached");
    std::this_thread::sleep_for(10ms);
    e = failure(fs->list("/dir"));
  }
  EXPECT_EQ(e.code, "");
  StringSink sink;
  EXPECT_EQ(run(fs->read_into("/file", sink)), 200000u);
}

TEST_F(ScriptedServer, ListingDropsDotsAndNamesWithSlashes) {
  auto entries = run(fs->list("/dir"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries_to_json(entries),
            R"([{"name":"sub","path":"/dir/sub","dir":true,"link":false,"size":0,"modified":1700000000000,)"
            R"("mode":493,"owner":"1000"},)"
            R"({"name":"file","path":"/dir/file","dir":false,"link":false,"size":10,"modified":1700000000000,)"
            R"("mode":420,"owner":"1000"}])");
}

TEST_F(ScriptedServer, ServerAnswersMapToCodes) {
  EXPECT_EQ(failure(fs->home()).code, "connection_lost");  // a REALPATH answer without a name
  EXPECT_FALSE(run(fs->stat("/anything")));
  EXPECT_EQ(failure(fs->mkdir("/x")).code, "unsupported");
  EXPECT_EQ(failure(fs->rename("/a", "/b")).code, "unsupported");
}
