/*
 * Checks how an SSH session is negotiated, authenticated and ended, and which error code each
 * failure gives. The two order tests call plain functions; the others start an Sshd and pass
 * coroutines to run_task, which returns their result or lets their AppError through. A session
 * first connects, with the host key check running inside that call, then authenticates, and only
 * then opens channels. Tests that need just a working session use `login`, while those about a
 * single step call connect and the auth methods themselves.
 */
#include "ssh_test_util.h"

#include "core/tcp_connect.h"
#include "support/generated_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <signal.h>

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;

TEST(HostKeyOrder, TrustedFamiliesLead) {
  struct Case {
    std::vector<std::string> trusted;
    std::vector<std::string> expected;
  };
  // Trusting nothing, or only ssh-ed25519, leaves the default order as it is. "ssh-rsa" brings
  // both rsa-sha2 algorithms along and ahead of itself, since all three use the same kind of key.
  // An ECDSA curve moves alone: nistp384 leads, while nistp256 and nistp521 stay behind
  // ssh-ed25519.
  std::vector<Case> cases{
      {{}, ssh::default_host_key_algorithms()},
      {{"ssh-ed25519"}, ssh::default_host_key_algorithms()},
      {{"ssh-rsa"},
       {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521"}},
      {{"ecdsa-sha2-nistp384"},
       {"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521", "rsa-sha2-512",
        "rsa-sha2-256", "ssh-rsa"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh::sort_host_key_algorithms(c.trusted), c.expected);
}

TEST(CipherOrder, AesGcmLeadsOnlyWithAesInHardware) {
  // Whole strings are compared because the position is the preference. The flag swaps the two GCM
  // ciphers as well as moving them: aes128 is first with hardware support, aes256 without it. The
  // CTR ciphers stay last either way.
  EXPECT_EQ(ssh::cipher_preference(true),
            "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,"
            "aes128-ctr");
  EXPECT_EQ(ssh::cipher_preference(false),
            "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,"
            "aes128-ctr");
}

// The server's list decides: whichever one cipher of ours it allows, the session works.
TEST(Session, ServerThatAllowsOneOfOurCiphersIsServed) {
  for (std::string cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr"}) {
    SCOPED_TRACE(cipher);
    // With a single name in the server's list, the handshake can only succeed if the client offers
    // that very cipher.
    Sshd sshd(SshdOptions{.extra_config = "Ciphers " + cipher});
    auto result = run_task([&]() -> Task<Collected> {
      auto session = co_await login(settings_for(sshd));
      auto ch = co_await session->open_session();
      co_await ch->request_exec("head -c 300000 /dev/zero | wc -c");
      co_return co_await collect(*ch);
    }());
    EXPECT_EQ(result.out, "300000\n");
    EXPECT_EQ(result.status, 0u);
  }
}

TEST(Session, ExecGivesOutputStreamsAndStatusInOrder) {
  Sshd sshd;
  auto result = run_task([&]() -> Task<Collected> {
    auto session = co_await login(settings_for(sshd));
    auto ch = co_await session->open_session();
    // Each stream gets its own text without a newline, and the status is not zero, so a mixed-up
    // stream or a status left at a default would show.
    co_await ch->request_exec("printf out; printf err >&2; exit 3");
    co_return co_await collect(*ch);
  }());
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.status, 3u);
  EXPECT_TRUE(result.eof);
  EXPECT_TRUE(result.closed);
}

TEST(Session, AuthPrimitivesReportMethodsAndRefusals) {
  Sshd sshd;
  run_task([&]() -> Task<void> {
    auto session = co_await ssh::Session::connect(settings_for(sshd), accept_any());
    auto methods = co_await session->auth_methods(current_user());
    EXPECT_EQ(methods, std::vector<std::string>{"publickey"});
    auto stranger = keys::decode_private_key(read_fixture("user_ecdsa"), std::nullopt);
    // A denial is a returned value, not an exception, and it leaves the session open: the same
    // session takes two refusals here and then the right key.
    EXPECT_EQ(co_await session->auth_publickey(current_user(), stranger), ssh::AuthResult::denied);
    EXPECT_EQ(co_await session->auth_password(current_user(), "nope"), ssh::AuthResult::denied);
    auto key = keys::decode_private_key(read_fixture("user_ed25519"), std::nullopt);
    EXPECT_EQ(co_await session->auth_publickey(current_user(), key), ssh::AuthResult::success);
    EXPECT_TRUE(session->alive());
  }());
}

TEST(Session, ConnectFailuresMapToCodes) {
  // Gives the error code, or "connected" if nothing was thrown, so an unexpected success shows up
  // as a plain mismatch. Both returns must have the same type for the lambda's return type to be
  // deduced, hence the explicit std::string.
  auto code_of = [](ssh::SessionSettings s) {
    try {
      run_task(ssh::Session::connect(std::move(s), accept_any()));
    } catch (const AppError& e) {
      return e.code;
    }
    return std::string("connected");
  };
  // A closed port.
  ssh::SessionSettings closed;
  closed.host = "127.0.0.1";
  {
    // Borrowed only for its port number: the server is gone at the end of this block, which leaves
    // a port that nobody listens on.
    Sshd probe;
    closed.port = probe.port();
  }
  EXPECT_EQ(code_of(closed), "refused");

  // A server that accepts and never speaks: the handshake limit ends it.
  asio::io_context io;
  // The kernel completes TCP connections for a listening socket by itself. As `io` is never run
  // and nothing is accepted, the client connects and then hears nothing.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  ssh::SessionSettings silent;
  silent.host = "127.0.0.1";
  silent.port = acceptor.local_endpoint().port();
  silent.handshake_limit = 300ms;
  EXPECT_EQ(code_of(silent), "timeout");
}

TEST(Session, RejectingCheckEndsTheConnectWithItsError) {
  Sshd sshd;
  std::string seen;
  try {
    run_task(ssh::Session::connect(settings_for(sshd), [&](const ssh::ServerKey& key) -> Task<void> {
      seen = key.line();
      EXPECT_EQ(key.algorithm, "ssh-ed25519");
      EXPECT_EQ(key.fingerprint.size(), 50u);
      // The error thrown by the check has to reach the caller of connect with its code unchanged.
      throw AppError::make("cancelled");
      // Never reached, but it makes the lambda a coroutine, so the throw happens inside the Task
      // and not in the call that creates it.
      co_return;
    }));
    FAIL() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "cancelled");
  }
  std::string pub = read_fixture("host_ed25519.pub");
  // A public key file holds algorithm, key and comment. Cutting at the last space drops the
  // comment and the newline after it, which leaves the form that line() gives.
  EXPECT_EQ(seen, pub.substr(0, pub.rfind(' ')));
}

TEST(Session, EndedSessionsLeaveNoDescriptorsBehind) {
  Sshd sshd;
  auto count_fds = [] {
    std::size_t n = 0;
    // Listing the directory opens a descriptor of its own. It is in both counts, so the comparison
    // still holds.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  run_task(login(settings_for(sshd)));  // the run time's own descriptors exist from here on
  // Lets the first session release its descriptors. Counted too early, they would raise `before`
  // and the final equality would fail.
  std::this_thread::sleep_for(200ms);
  std::size_t before = count_fds();
  for (int i = 0; i < 5; ++i) {
    run_task([&]() -> Task<void> {
      auto session = co_await login(settings_for(sshd));
      auto ch = co_await session->open_session();
      co_await ch->request_exec("true");
      co_await collect(*ch);
    }());
  }
  // Engine threads let go of their sessions on their own; give them a moment.
  std::size_t after = count_fds();
  // Waits at most 100 times 20 ms, two seconds, and stops as soon as the count is back.
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(20ms);
    after = count_fds();
  }
  EXPECT_EQ(after, before);
}

TEST(Session, PasswordAndKeyboardInteractiveSteps) {
  Sshd sshd({.pam_users = {{"alice", "wonderland"}}});
  run_task([&]() -> Task<void> {
    auto session = co_await ssh::Session::connect(settings_for(sshd), accept_any());
    auto methods = co_await session->auth_methods("alice");
    EXPECT_NE(std::find(methods.begin(), methods.end(), "password"), methods.end());
    EXPECT_NE(std::find(methods.begin(), methods.end(), "keyboard-interactive"), methods.end());
    EXPECT_EQ(co_await session->auth_password("alice", "wrong"), ssh::AuthResult::denied);
    // The first call passes true and no answers; the calls that carry this exchange on pass false.
    auto step = co_await session->auth_kbdint("alice", {}, true);
    EXPECT_EQ(step.result, ssh::AuthResult::info);
    EXPECT_EQ(step.questions.size(), 1u);
    // EXPECT_EQ does not stop the test, so this keeps the indexing below from touching an empty
    // vector.
    if (step.questions.empty()) throw AppError::make("no question");
    EXPECT_FALSE(step.questions[0].echo);
    // Leaving out the first letter accepts both "Password" and "password".
    EXPECT_NE(step.questions[0].text.find("assword"), std::string::npos);
    step = co_await session->auth_kbdint("alice", {"wonderland"}, false);
    // The server may send rounds without a question, and each needs an empty reply before the
    // verdict comes. A round with a new question ends the loop and fails the check below.
    while (step.result == ssh::AuthResult::info && step.questions.empty())
      step = co_await session->auth_kbdint("alice", {}, false);
    EXPECT_EQ(step.result, ssh::AuthResult::success);
    // (The PAM stand-in cannot set credentials, so sshd ends the session right after the login.)
  }());
  // The password method needs a connection of its own, as the first one has already completed its
  // login.
  run_task([&]() -> Task<void> {
    auto session = co_await ssh::Session::connect(settings_for(sshd), accept_any());
    EXPECT_EQ(co_await session->auth_password("alice", "wonderland"), ssh::AuthResult::success);
  }());
  EXPECT_TRUE(sshd.log_shows("Accepted keyboard-interactive/pam for alice"));
  EXPECT_TRUE(sshd.log_shows("Accepted password for alice"));
}

TEST(Session, ServerFrozenDuringLoginEndsWithTimeoutWhileOthersLogIn) {
  Sshd sshd;
  ssh::SessionSettings settings = settings_for(sshd);
  settings.auth_step_limit = 300ms;
  // The server stops answering right after the key exchange: every process serving the connection is frozen.
  auto freeze = [&](const ssh::ServerKey&) -> Task<void> {
    sshd.signal_connections(SIGSTOP);
    co_return;
  };
  auto session = run_task(ssh::Session::connect(settings, freeze));
  auto key = keys::decode_private_key(read_fixture("user_ed25519"), std::nullopt);
  std::string code;
  try {
    run_task(session->auth_publickey(current_user(), key));
  } catch (const AppError& e) {
    code = e.code;
  }
  EXPECT_EQ(code, "timeout");
  EXPECT_FALSE(session->alive());
  // A new connection to the same server is served by a fresh process and logs in.
  auto other = run_task(login(settings_for(sshd)));
  EXPECT_TRUE(other->alive());
  // Stopped processes cannot act on an ordinary termination signal, so they are set running again
  // before the server is torn down.
  sshd.signal_connections(SIGCONT);
}

TEST(Session, HostNamesThatDnsWouldRefuseStillLogIn) {
  Sshd sshd;
  // The socket is connected by us; the name only labels the session (a jump host forwards to it unresolved).
  for (std::string name : {"db_1", "bücher.example", "user@host", "127.0.0.1", "::1", ""}) {
    ssh::SessionSettings settings = settings_for(sshd);
    settings.host = name;
    auto alive = run_task([&]() -> Task<bool> {
      // The address used here is fixed, so `name` reaches the session through its settings alone
      // and plays no part in making the connection.
      int fd = co_await tcp_connect("127.0.0.1", sshd.port(), std::chrono::seconds(15));
      auto session = co_await ssh::Session::connect_stream(fd, settings, accept_any());
      auto key = keys::decode_private_key(read_fixture("user_ed25519"), std::nullopt);
      co_return co_await session->auth_publickey(current_user(), key) == ssh::AuthResult::success;
    }());
    EXPECT_TRUE(alive) << name;
  }
}

TEST(Session, RsaKeysLogInFromEveryFormTheyAreKeptIn) {
  GeneratedKey encrypted({.type = "rsa", .bits = 1024, .passphrase = "pass"});
  // The first public key must serve the plain file, the PuTTY file and the copy stored from it;
  // the second serves the encrypted key and its stored copy.
  Sshd sshd({.authorized = {"user_rsa1024.pub", encrypted.public_path()}});
  auto from_file = keys::decode_private_key(read_fixture("user_rsa1024"), std::nullopt);
  auto from_putty = keys::decode_private_key(read_fixture("user_rsa1024.ppk"), std::nullopt);
  auto from_encrypted = keys::decode_private_key(encrypted.text(), "pass");
  // As the keychain keeps an application key.
  auto stored = keys::decode_private_key(keys::encode_openssh_private_key(from_putty), std::nullopt);
  auto stored_encrypted = keys::decode_private_key(keys::encode_openssh_private_key(from_encrypted), std::nullopt);
  for (const auto& key : {from_file, from_putty, stored, from_encrypted, stored_encrypted}) {
    auto result = run_task([&]() -> Task<ssh::AuthResult> {
      // Each key gets a fresh session, because a session that has logged in cannot show whether
      // the next key would be accepted.
      auto session = co_await ssh::Session::connect(settings_for(sshd), accept_any());
      co_return co_await session->auth_publickey(current_user(), key);
    }());
    EXPECT_EQ(result, ssh::AuthResult::success);
  }
}
