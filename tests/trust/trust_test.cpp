/*
 * Drives the host key trust check end to end: a test server presents a key, the check compares it
 * with the known hosts store, and a key without a match raises a "prompt" event that the fixture
 * answers from inside the event callback. The connection tests then judge up to three traces: the
 * algorithm or error code from connect(), the prompt payloads in the event recorder, and the
 * stored hosts. Reading the recorder empties it, so the answer must be installed before connecting
 * and the prompts collected before the next connection to be judged alone.
 */
#include "trust/trust.h"

#include "dispatch/dispatch.h"
#include "prompt/prompt.h"
#include "ssh/session.h"
#include "store/data_dir.h"
#include "store/store.h"
#include "support/command_call.h"
#include "support/recorded_events.h"
#include "support/run_task.h"
#include "support/sshd.h"

#include <gtest/gtest.h>

using namespace ob;
using namespace ob::test;

namespace {

// Keeps the first two whitespace-separated fields, so a comment at the end of a public key file is
// dropped. Accepted keys are stored in the same "algorithm base64" form, which lets tests compare
// the result directly with store entries.
std::string fixture_line(const std::string& name) {
  std::ifstream in(fixture(name));
  std::string algorithm, base64;
  in >> algorithm >> base64;
  return algorithm + " " + base64;
}

class Trust : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Events and a handler left by an earlier test would otherwise count in this one.
    events.take();
    events.on_event(nullptr);
  }

  // Answers every "prompt" with `accept` and keeps the payloads.
  void answer_prompts(bool accept) {
    // The handler outlives this call, so it holds `accept` by value. A later call takes the place
    // of the earlier answer.
    events.on_event([accept](const RecordedEvents::Event& e) {
      if (e.name == "prompt")
        answer_prompt(OrderedJson::parse(e.payload)["id"].get<std::string>(), Answer{accept, {}, false});
    });
  }

  std::vector<OrderedJson> prompts_seen() {
    std::vector<OrderedJson> out;
    for (const auto& e : events.take())
      if (e.name == "prompt") out.push_back(OrderedJson::parse(e.payload));
    return out;
  }

  // Connects the way the connection code does: trusted families first, then the trust check. Answers the
  // algorithm the server presented, or the error code.
  std::string connect(std::uint16_t port) {
    std::string presented;
    ssh::SessionSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.host_key_algorithms = ssh::sort_host_key_algorithms(known_ssh_key_algorithms("127.0.0.1", port));
    try {
      // The key callback notes the algorithm before the verdict, but a refusal throws and the
      // error code is returned instead. run_task finishes before the locals captured by reference
      // go away.
      run_task(ssh::Session::connect(settings, [&](const ssh::ServerKey& key) {
        presented = key.algorithm;
        return check_server_key("127.0.0.1", port, key);
      }));
    } catch (const AppError& e) {
      return e.code;
    }
    return presented;
  }

  RecordedEvents& events = RecordedEvents::install();
};

}  // namespace

TEST_F(Trust, FirstUseAsksThenTrustsAndAChangedKeyAsksWithTheOldFingerprint) {
  std::uint16_t port;
  std::string key_name;
  {
    // The inner block ends this server, which frees its port for the one with the changed key.
    Sshd sshd;
    port = sshd.port();
    key_name = known_host_key("ssh", "127.0.0.1", port);
    answer_prompts(true);
    EXPECT_EQ(connect(port), "ssh-ed25519");
    auto asked = prompts_seen();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["kind"], "hostKey");
    EXPECT_EQ(asked[0]["host"], "127.0.0.1");
    EXPECT_EQ(asked[0]["port"], port);
    EXPECT_EQ(asked[0]["algorithm"], "ssh-ed25519");
    EXPECT_EQ(asked[0]["fingerprint"], keys::key_fingerprint(fixture_line("host_ed25519.pub")).value());
    EXPECT_TRUE(asked[0]["previous"].is_null());
    EXPECT_EQ(load_known_hosts(), (KnownHosts{{key_name, {fixture_line("host_ed25519.pub")}}}));

    EXPECT_EQ(connect(port), "ssh-ed25519");
    EXPECT_TRUE(prompts_seen().empty());
  }
  // The port belongs to the known host name, so only a server on the same port meets the entry
  // stored above.
  Sshd changed({.host_keys = {"host_ed25519_other"}, .port = port});
  std::string before = get("known-hosts.json");
  answer_prompts(false);
  EXPECT_EQ(connect(port), "cancelled");
  auto asked = prompts_seen();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["previous"], keys::key_fingerprint(fixture_line("host_ed25519.pub")).value());
  EXPECT_EQ(asked[0]["fingerprint"], keys::key_fingerprint(fixture_line("host_ed25519_other.pub")).value());
  EXPECT_EQ(get("known-hosts.json"), before);

  answer_prompts(true);
  EXPECT_EQ(connect(port), "ssh-ed25519");
  // Accepting replaces the old key: the list holds one entry, not two.
  EXPECT_EQ(known_host_entries(key_name), std::vector<std::string>{fixture_line("host_ed25519_other.pub")});
}

TEST_F(Trust, ATrustedRsaKeyMakesTheServerPresentIt) {
  Sshd sshd({.host_keys = {"host_ed25519", "host_rsa"}});
  {
    // Any element of a longer list may match; values that are no keys are skipped when ordering.
    StoreGuard held = lock_store();
    write_known_hosts(
        held, {{known_host_key("ssh", "127.0.0.1", sshd.port()), {"not a key", fixture_line("host_rsa.pub")}}});
  }
  // A prompt would be refused here and give "cancelled", so "ssh-rsa" shows that the stored key
  // decided both the algorithm and the trust.
  answer_prompts(false);
  EXPECT_EQ(connect(sshd.port()), "ssh-rsa");
  EXPECT_TRUE(prompts_seen().empty());
}

TEST_F(Trust, AnAcceptedKeyThatCannotBeStoredRejectsWithTheStoreError) {
  Sshd sshd;
  // A directory at the temporary file's path makes the write fail after the prompt was accepted.
  std::filesystem::create_directories(file("known-hosts.json.tmp"));
  answer_prompts(true);
  std::string code = connect(sshd.port());
  EXPECT_NE(code, "ssh-ed25519");
  EXPECT_NE(code, "cancelled");
  EXPECT_FALSE(exists("known-hosts.json"));
}

TEST_F(Trust, KnownHostCommandsListAndForget) {
  CommandTable table;
  register_trust_commands(table);
  EXPECT_EQ(call(table, "known_hosts", "{}").text, "[]");
  std::string line = fixture_line("host_rsa.pub");
  remember_known_host("tls 10.0.0.5:21", "AB:CD");
  remember_known_host("ssh 10.0.0.5:22", line);
  auto fp = keys::key_fingerprint(line).value();
  // The list comes back in name order, not in the order of storing. The SSH line is shown as its
  // fingerprint, while the TLS entry appears as stored.
  EXPECT_EQ(call(table, "known_hosts", "{}").text, R"([{"host":"ssh 10.0.0.5:22","fingerprints":[")" + fp +
                                                       R"("]},{"host":"tls 10.0.0.5:21","fingerprints":["AB:CD"]}])");
  EXPECT_TRUE(tls_fingerprint_known("10.0.0.5", 21, "AB:CD"));
  EXPECT_FALSE(tls_fingerprint_known("10.0.0.5", 21, "ab:cd"));
  EXPECT_EQ(known_ssh_key_algorithms("10.0.0.5", 22), std::vector<std::string>{"ssh-rsa"});
  EXPECT_EQ(call(table, "known_host_forget", R"({"host":"ssh 10.0.0.5:22"})").text, "null");
  EXPECT_EQ(call(table, "known_host_forget", R"({"host":"ssh nowhere:22"})").text, "null");
  EXPECT_EQ(call(table, "known_hosts", "{}").text, R"([{"host":"tls 10.0.0.5:21","fingerprints":["AB:CD"]}])");
}

TEST_F(Trust, AStoredLineWithACommentNeverMatchesButNamesThePreviousKey) {
  Sshd sshd;
  // Matching compares the whole line, so the third field makes the same key unknown. The
  // fingerprint ignores that field, hence equal "previous" and "fingerprint" below.
  std::string with_comment = fixture_line("host_ed25519.pub") + " old comment";
  remember_known_host(known_host_key("ssh", "127.0.0.1", sshd.port()), with_comment);
  answer_prompts(false);
  EXPECT_EQ(connect(sshd.port()), "cancelled");
  auto asked = prompts_seen();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["previous"], asked[0]["fingerprint"]);
  EXPECT_EQ(known_host_entries(known_host_key("ssh", "127.0.0.1", sshd.port())),
            std::vector<std::string>{with_comment});
}
