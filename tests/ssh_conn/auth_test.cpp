// Logins by password, keyboard-interactive and key file against sshd with PAM logins (no system accounts).
#include "conn_test_util.h"
#include "support/scripted_sshd.h"

using namespace ob;
using namespace ob::test;

namespace {

// Drives ssh_connect through the login methods and checks the error code, the prompts raised and
// what the keyring holds afterwards. The host key, the saved host, the keyring entry and the
// scripted answers must be in place before login runs, because ConnTest answers prompts from its
// queue while the connect is still in progress, and refuses a prompt once the queue is empty. The
// list of seen prompts grows through the whole test, so a test with several logins has to count
// from where each one began.
class Auth_ : public ConnTest {
 protected:
  // Connects the saved host "h" and answers the error code, or "ok".
  std::string login() {
    return error_of([&] { run_task(ssh_connect(host_target("h"))); });
  }

  // The "secret" prompts seen, as "what:retry".
  std::vector<std::string> secret_prompts() {
    std::vector<std::string> out;
    for (const auto& p : prompts())
      if (p["kind"] == "secret")
        out.push_back(p["what"].get<std::string>() + ":" + (p["retry"].get<bool>() ? "retry" : "first"));
    return out;
  }
};

}  // namespace

TEST_F(Auth_, PasswordTable) {
  struct Case {
    std::string name;
    std::string extra_config;
    // With nullopt the keyring has no entry for the host, so the first password has to come from a
    // prompt.
    std::optional<std::string> stored;
    std::vector<Answer> answers;
    std::string result;
    std::vector<std::string> secrets;  // the secret prompts shown
    std::size_t interactive = 0;       // interactive prompts shown
    std::optional<std::string> kept;   // the keychain's password afterwards
  };
  // In "stored refused, typed" the keyring's "old" is tried without a prompt, so the first
  // question already counts as a retry; the typed password is not marked to be remembered, so
  // "old" stays stored. In "three refusals" the right password is queued as a fourth answer, yet
  // the login fails after three prompts, which shows the limit comes from the client's count and
  // not from a lack of answers.
  std::vector<Case> cases{
      {"stored works", "", "wonderland", {}, "ok", {}, 0, "wonderland"},
      {"stored refused, typed", "", "old", {typed("wonderland")}, "ok", {"password:retry"}, 0, "old"},
      {"nothing stored", "", std::nullopt, {typed("wonderland")}, "ok", {"password:first"}, 0, std::nullopt},
      {"three refusals",
       "",
       std::nullopt,
       {typed("a"), typed("b"), typed("c"), typed("wonderland")},
       "auth_failed",
       {"password:first", "password:retry", "password:retry"},
       0,
       std::nullopt},
      {"remember after success only",
       "",
       std::nullopt,
       {typed("bad", true), typed("wonderland", true)},
       "ok",
       {"password:first", "password:retry"},
       0,
       "wonderland"},
      {"refused prompt",
       "",
       std::nullopt,
       {Answer{false, {}, false}},
       "cancelled",
       {"password:first"},
       0,
       std::nullopt},
      {"keyboard-interactive only",
       "Match all\nPasswordAuthentication no",
       "wonderland",
       {},
       "ok",
       {},
       0,
       "wonderland"},
      {"second factor",
       "AuthenticationMethods password,keyboard-interactive",
       "wonderland",
       {Answer{true, {"wonderland"}, false}},
       "ok",
       {},
       1,
       "wonderland"},
      // The second refusal (the password, then the same through keyboard-interactive) ends the connection.
      {"dropped after tries",
       "MaxAuthTries 2",
       std::nullopt,
       {typed("a"), typed("b")},
       "auth_failed",
       {"password:first"},
       0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sshd sshd({.extra_config = c.extra_config, .pam_users = {{"alice", "wonderland"}}});
    trust(sshd);
    save({host("h", sshd, "alice")});
    // The keyring lasts for the whole table, and an earlier row may have left or stored a password
    // under this name.
    keyring->remove("host:h");
    if (c.stored) keyring->set("host:h", *c.stored);
    // This replaces the queue, so the unused fourth answer of "three refusals" cannot reach the
    // next row.
    answer_with(c.answers);
    auto before = prompts().size();
    EXPECT_EQ(login(), c.result);
    auto all = prompts();
    std::vector<std::string> secrets;
    std::size_t interactive = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i]["kind"] == "secret")
        secrets.push_back(all[i]["what"].get<std::string>() + ":" + (all[i]["retry"].get<bool>() ? "retry" : "first"));
      if (all[i]["kind"] == "interactive") {
        ++interactive;
        EXPECT_EQ(all[i]["fields"].size(), 1u);
        EXPECT_EQ(all[i]["user"], "alice");
      }
    }
    EXPECT_EQ(secrets, c.secrets);
    EXPECT_EQ(interactive, c.interactive);
    auto entries = keyring->snapshot();
    // The count comes first because indexing a map with an absent name would insert an empty
    // string, and a row expecting nullopt would fail.
    auto kept = entries.count("host:h") ? std::optional<std::string>(entries["host:h"]) : std::nullopt;
    EXPECT_EQ(kept, c.kept);
    // The next row saves the same id for a new sshd, so this row's connection must not be handed
    // out again.
    forget_connection(host_target("h"));
  }
}

TEST_F(Auth_, KeyboardInteractiveOnlyAsksTheUserAfterTheFirstPassword) {
  Sshd sshd({.extra_config = "Match all\nPasswordAuthentication no", .pam_users = {{"alice", "wonderland"}}});
  trust(sshd);
  save({host("h", sshd, "alice")});
  // The first attempt's password goes through keyboard-interactive; the next attempt is the server's question.
  answer_with({typed("wrong"), Answer{true, {"wonderland", "extra"}, false}});
  // "wonderland" answers the one question checked below; the surplus "extra" must not spoil the
  // login.
  EXPECT_EQ(login(), "ok");
  auto seen = prompts();
  // An assertion that stops the test, since the lines below index both prompts.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["kind"], "secret");
  EXPECT_EQ(seen[1]["kind"], "interactive");
  EXPECT_EQ(seen[1]["fields"][0]["label"], "Password");
  EXPECT_EQ(seen[1]["fields"][0]["echo"], false);
}

TEST_F(Auth_, EncryptedKeyFileAsksItsPassphrase) {
  Sshd sshd({.authorized = {"user_ed25519_enc.pub"}});
  trust(sshd);
  std::string path = fixture("user_ed25519_enc").string();
  save({host("h", sshd, current_user(), Auth{Auth::Type::keyFile, path, ""})});
  // Passphrases are stored by key path, not by host id. The stale one is tried first, which is why
  // both prompts below are retries and none is a first question.
  keyring->set("passphrase:" + path, "stale");
  answer_with({typed("nope", true), typed("secret", true)});
  EXPECT_EQ(login(), "ok");
  EXPECT_EQ(secret_prompts(), (std::vector<std::string>{"passphrase:retry", "passphrase:retry"}));
  EXPECT_EQ(prompts()[0]["host"], path);
  // Both answers asked to be remembered, but only the one that opened the key is kept: "nope" must
  // not end up here.
  EXPECT_EQ(keyring->snapshot()["passphrase:" + path], "secret");
}

TEST_F(Auth_, RefusedKeyFallsBackToPasswords) {
  // The server authorizes the ECDSA key while the host offers the Ed25519 one, so the key is
  // certain to be refused and the stored password has to finish the login.
  Sshd sshd({.authorized = {"user_ecdsa.pub"}, .pam_users = {{"alice", "wonderland"}}});
  trust(sshd);
  save({host("h", sshd, "alice", Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
  keyring->set("host:h", "wonderland");
  EXPECT_EQ(login(), "ok");
  EXPECT_TRUE(prompts().empty());
}

TEST_F(Auth_, MissingAppKeyAndRefusedKeyWithoutPasswords) {
  Sshd sshd({.authorized = {"user_ecdsa.pub"}});
  trust(sshd);
  // Host "h" names an app key that was not stored, while "k" has a readable key file that the
  // server does not authorize; the two must end in different codes.
  save({host("h", sshd, current_user(), Auth{Auth::Type::appKey, "", "nokey"}),
        host("k", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
  EXPECT_EQ(login(), "key_missing");
  // The server offers public keys only: no password can follow.
  EXPECT_EQ(error_of([&] { run_task(ssh_connect(host_target("k"))); }), "key_rejected");
  EXPECT_TRUE(prompts().empty());
}

// Keyboard-interactive ends with the server's acceptance whenever it comes, also after the tenth round: the
// session is logged in then, and nothing more may be sent as if it were not.
TEST_F(Auth_, KeyboardInteractiveAcceptanceAfterManyRoundsLogsIn) {
  // Nine and ten lie on either side of the round count where a limit could mistake a late
  // acceptance for a failure; zero covers acceptance without extra rounds.
  for (int rounds : {0, 9, 10}) {
    ScriptedSshd server({"--kbdint-rounds", std::to_string(rounds)});
    trust(server.port());
    Host h;
    // A separate id for each round count keeps a connection cached for an earlier server from
    // being reused.
    h.id = "k" + std::to_string(rounds);
    h.name = h.id;
    h.host = "127.0.0.1";
    h.port = server.port();
    h.user = "u";
    save({h});
    keyring->set("host:" + h.id, "pw");
    auto connection = run_task(ssh_connect(host_target(h.id)));
    // Running a command shows that the session is usable, which a returned connection alone would
    // not prove.
    auto out = run_task(exec_command(connection, "anything", std::chrono::seconds(20)));
    EXPECT_EQ(out.stdout_text, "served\n") << rounds;
    EXPECT_TRUE(prompts().empty()) << rounds;
  }
}
