// Shared steps of the connection tests: saved hosts, a trusted sshd, a fake keyring and scripted prompt answers.
#pragma once

#include "dispatch/dispatch.h"
#include "prompt/prompt.h"
#include "secrets/secrets.h"
#include "ssh/ssh_test_util.h"
#include "ssh/connection.h"
#include "ssh/exec.h"
#include "store/data_dir.h"
#include "store/store.h"
#include "store/store_commands.h"
#include "support/command_call.h"
#include "support/fake_keyring.h"
#include "support/recorded_events.h"
#include "support/run_task.h"
#include "support/sshd.h"
#include "trust/trust.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace ob::test {

inline std::size_t count_lines(const std::string& log, const std::string& pattern) {
  std::regex re(pattern);
  auto n = std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
  return static_cast<std::size_t>(n);
}

// sshd logs a login a moment after the client is in: waits (up to 10 s) until `expected` lines match, then answers
// how many do.
inline std::size_t logged_lines(const Sshd& sshd, const std::string& pattern, std::size_t expected) {
  std::size_t n = count_lines(sshd.log(), pattern);
  for (int i = 0; i < 200 && n < expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = count_lines(sshd.log(), pattern);
  }
  return n;
}

class ConnTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    set_keyring_backend(keyring);
    events.on_event([this](const RecordedEvents::Event& e) { on_event(e); });
    events.take();
    set_prompt_timeout(std::chrono::seconds(20));
  }
  void TearDown() override { events.on_event(nullptr); }

  // The sshd's key is trusted for 127.0.0.1 and its port (or a port that leads to it): no host-key question in these
  // tests.
  void trust(const Sshd& sshd) { trust(sshd.port()); }
  void trust(std::uint16_t port) {
    std::string pub = read_fixture("host_ed25519.pub");
    std::istringstream in(pub);
    std::string algorithm, base64;
    in >> algorithm >> base64;
    remember_known_host(known_host_key("ssh", "127.0.0.1", port), algorithm + " " + base64);
  }

  Host host(const std::string& id, const Sshd& sshd, const std::string& user, Auth auth = {}) {
    Host h;
    h.id = id;
    h.name = "Host " + id;
    h.host = "127.0.0.1";
    h.port = sshd.port();
    h.user = user;
    h.auth = std::move(auth);
    return h;
  }

  // A host that logs in with the fixture key and connects through `jump`.
  Host hop(const std::string& id, const Sshd& sshd, std::optional<std::string> jump) {
    Host h = host(id, sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""});
    h.jump = std::move(jump);
    return h;
  }

  void save(std::vector<Host> hosts) {
    StoreGuard held = lock_store();
    write_hosts(held, hosts);
  }

  // The answers given to the next prompts, in order; a prompt with none left is refused.
  void answer_with(std::vector<Answer> answers) {
    std::lock_guard lock(m);
    script.assign(answers.begin(), answers.end());
  }

  std::vector<OrderedJson> prompts() {
    std::lock_guard lock(m);
    return seen;
  }

  static Target host_target(const std::string& id) { return Target{Target::Kind::host, id}; }

  static std::string error_of(std::function<void()> f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.code;
    }
    return "ok";
  }

  // While set, prompts stay unanswered.
  std::atomic<bool> silent{false};
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  RecordedEvents& events = RecordedEvents::install();

 private:
  void on_event(const RecordedEvents::Event& e) {
    if (e.name != "prompt") return;
    auto payload = OrderedJson::parse(e.payload);
    Answer answer;
    {
      std::lock_guard lock(m);
      seen.push_back(payload);
      if (silent) return;
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      }
    }
    answer_prompt(payload["id"].get<std::string>(), answer);
  }

  std::mutex m;
  std::deque<Answer> script;
  std::vector<OrderedJson> seen;
};

inline Answer typed(std::string value, bool remember = false) { return Answer{true, {std::move(value)}, remember}; }

}  // namespace ob::test
