// Logins through an SSH agent: ssh-agent with RSA, an RSA certificate and Ed25519; a missing or silent agent.
#include "conn_test_util.h"

#include "ssh/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Keys made for the test: an RSA key with a certificate from a test CA, and an Ed25519 key.
struct AgentKeys {
  fs::path dir;
  AgentKeys() {
    char tmpl[] = "/tmp/ob-agent-keys-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (auto [name, type] : {std::pair{"rsa", "rsa -b 2048"}, {"ed", "ed25519"}, {"ca", "ed25519"}})
      run("ssh-keygen -q -N '' -t " + std::string(type) + " -f " + (dir / name).string());
    run("ssh-keygen -q -s " + (dir / "ca").string() + " -I test -n " + current_user() + " " +
        (dir / "rsa.pub").string());
  }
  ~AgentKeys() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string pub(const std::string& name) const { return (dir / (name + ".pub")).string(); }
};

// ssh-agent on its own socket, stopped by its pid.
class Agent {
 public:
  Agent() {
    char tmpl[] = "/tmp/ob-agent-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = (dir_ / "agent.sock").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Agent() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void add(const fs::path& key) { run("SSH_AUTH_SOCK=" + socket_ + " ssh-add -q " + key.string() + " 2>/dev/null"); }
  const std::string& socket() const { return socket_; }

 private:
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

class AgentLogin : public ConnTest {
 protected:
  void TearDown() override {
    ::unsetenv("SSH_AUTH_SOCK");
    set_agent_limits({});
    ConnTest::TearDown();
  }
  std::string login(const std::string& id) {
    return error_of([&] { run_task(ssh_connect(host_target(id))); });
  }
};

}  // namespace

TEST_F(AgentLogin, KeysInAgentOrderCertificatesNeverOffered) {
  AgentKeys keys;
  Agent agent;
  agent.add(keys.dir / "rsa");  // with its certificate beside it
  agent.add(keys.dir / "ed");
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  struct Case {
    std::string authorized;
    std::string accepted;  // key type in sshd's "Accepted" line
  };
  for (const Case& c : {Case{"ed", "ED25519"}, Case{"rsa", "RSA"}}) {
    SCOPED_TRACE(c.authorized);
    // The server would accept the certificate too: only our filter keeps it back.
    Sshd sshd({.authorized = {keys.pub(c.authorized)}, .extra_config = "TrustedUserCAKeys " + keys.pub("ca")});
    trust(sshd);
    save({host("a", sshd, current_user(), Auth{Auth::Type::agent, "", ""})});
    EXPECT_EQ(login("a"), "ok");
    EXPECT_EQ(logged_lines(sshd, "Accepted publickey for " + current_user() + " .* " + c.accepted + " ", 1), 1u)
        << sshd.log();
    EXPECT_EQ(count_lines(sshd.log(), "CERT"), 0u) << sshd.log();
    forget_connection(host_target("a"));
  }
  EXPECT_TRUE(prompts().empty());
}

TEST_F(AgentLogin, EmptyAgentFallsBackToThePassword) {
  Agent agent;
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  Sshd sshd({.pam_users = {{"alice", "wonderland"}}});
  trust(sshd);
  save({host("a", sshd, "alice", Auth{Auth::Type::agent, "", ""})});
  keyring->set("host:a", "wonderland");
  EXPECT_EQ(login("a"), "ok");
  EXPECT_TRUE(prompts().empty());
}

TEST_F(AgentLogin, MissingOrSilentAgentIsAgentMissingWithoutPrompts) {
  Sshd sshd({.pam_users = {{"alice", "wonderland"}}});
  trust(sshd);
  save({host("a", sshd, "alice", Auth{Auth::Type::agent, "", ""})});

  ::unsetenv("SSH_AUTH_SOCK");
  EXPECT_EQ(login("a"), "agent_missing");
  ::setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
  EXPECT_EQ(login("a"), "agent_missing");

  // An agent that takes the connection and never answers: the listing is bounded.
  char tmpl[] = "/tmp/ob-silent-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string path = (dir / "sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);
  set_agent_limits({.listing = 300ms});
  EXPECT_EQ(login("a"), "agent_missing");
  // The target's lock was let go: the next connect runs (and fails the same way) instead of waiting.
  EXPECT_EQ(login("a"), "agent_missing");
  ::close(listener);
  fs::remove_all(dir);
  EXPECT_TRUE(prompts().empty());
}
