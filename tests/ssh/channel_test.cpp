/*
 * Drives the channels of an SSH session against a server started for each test, checking flow
 * control, order of data, half-close, lost connections and opens that are refused, slow or
 * abandoned. Each body is a coroutine given to run_task: it logs in, opens a channel, starts a
 * command or a forwarding, then reads until the channel's end message. Most tests use Sshd; those
 * that need replies at chosen moments use ScriptedSshd. Test locals are captured by reference, so
 * they have to outlive the run_task call.
 */
#include "ssh_test_util.h"
#include "support/scripted_sshd.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;

namespace {

// The scripted server takes any keyboard-interactive login without a question.
Task<std::shared_ptr<ssh::Session>> scripted_login(std::uint16_t port) {
  ssh::SessionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  auto session = co_await ssh::Session::connect(std::move(settings), accept_any());
  // A single step with no answers has to be enough. Any other result, a further question included,
  // becomes auth_failed.
  auto step = co_await session->auth_kbdint("tester", {}, true);
  if (step.result != ssh::AuthResult::success) throw AppError::make("auth_failed");
  co_return session;
}

}  // namespace

TEST(Channel, StalledChannelDoesNotHoldUpAnother) {
  Sshd sshd;
  run_task([&]() -> Task<void> {
    auto session = co_await login(settings_for(sshd));
    auto bulk = co_await session->open_session();
    // The command's 6,000,000 bytes are over ninety times this capacity, so the remote `head`
    // cannot finish before somebody reads.
    bulk->set_receive_capacity(64 * 1024);
    co_await bulk->request_exec("head -c 6000000 /dev/zero");
    // Nobody reads `bulk` now: its window closes while the second channel goes on.
    auto quick = co_await session->open_session();
    co_await quick->request_exec("echo second");
    // `bulk` is read only after this returns. If its full buffer blocked the whole session, this
    // wait would never end.
    auto q = co_await collect(*quick);
    EXPECT_EQ(q.out, "second\n");
    EXPECT_EQ(q.status, 0u);
    // Reading has to open the window again, and the exact size shows that the stall lost nothing.
    auto b = co_await collect(*bulk);
    EXPECT_EQ(b.out.size(), 6000000u);
    EXPECT_EQ(b.status, 0u);
  }());
}

TEST(Channel, WritesReachTheRemoteInOrderAndEofEndsIt) {
  Sshd sshd;
  run_task([&]() -> Task<void> {
    auto session = co_await login(settings_for(sshd));
    auto ch = co_await session->open_session();
    // sha256sum prints the digest only at the end of its input, followed by a file name; `cut`
    // keeps just the 64 hex digits.
    co_await ch->request_exec("sha256sum | cut -c1-64");
    std::string sent;
    for (int i = 0; i < 40; ++i) {
      // Forty blocks make 4,000,000 bytes. Neighbouring blocks hold different letters, so two of
      // them swapped would change the digest; after 'z' the letters start again, block 26 being
      // 'a'.
      std::string block(100000, static_cast<char>('a' + i % 26));
      sent += block;
      co_await ch->write(block);
    }
    // Without the EOF the remote sha256sum would go on waiting for input and `collect` would have
    // nothing to finish on.
    co_await ch->send_eof();
    auto c = co_await collect(*ch);
    unsigned char digest[32];
    EVP_Digest(sent.data(), sent.size(), digest, nullptr, EVP_sha256(), nullptr);
    std::string hex;
    // High half of the byte first, then the low half: 0xa7 gives "a7". The comma keeps both
    // appends in the one loop body.
    for (unsigned char d : digest) hex += "0123456789abcdef"[d >> 4], hex += "0123456789abcdef"[d & 15];
    EXPECT_EQ(c.out, hex + "\n");
  }());
}

TEST(Channel, KilledConnectionEndsEveryStream) {
  Sshd sshd;
  run_task([&]() -> Task<void> {
    auto session = co_await login(settings_for(sshd));
    auto a = co_await session->open_session();
    auto b = co_await session->open_session();
    co_await a->request_exec("sleep 60");
    co_await b->request_exec("sleep 60");
    sshd.signal_connections(SIGKILL);
    for (auto* ch : {a.get(), b.get()}) {
      std::optional<ssh::ChannelMessage> m;
      // Skips whatever comes before the end message. An empty result leaves the loop too, so
      // has_value() below tells a real end from a wait that ran out.
      do m = co_await ch->receive_for(3s);
      while (m && m->kind != ssh::ChannelMessage::Kind::end);
      EXPECT_TRUE(m.has_value());
    }
    EXPECT_FALSE(session->alive());
    // Only the connection_lost code counts: a write that succeeds or fails with another code
    // leaves this false.
    bool threw = false;
    try {
      co_await a->write("late");
    } catch (const AppError& e) {
      threw = e.code == "connection_lost";
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Channel, FrozenPeerEndsTheSessionAfterFourKeepaliveIntervals) {
  Sshd sshd;
  auto settings = settings_for(sshd);
  // Four intervals are 600 ms. The idle second below is longer, so a peer whose answers went
  // unnoticed would already have been dropped when alive() is checked.
  settings.keepalive_interval = 150ms;
  run_task([&]() -> Task<void> {
    auto session = co_await login(settings);
    auto ch = co_await session->open_session();
    co_await ch->request_exec("sleep 60");
    // A live idle peer answers the keepalives: the session stays.
    co_await sleep_for(1s);
    EXPECT_TRUE(session->alive());
    // A stopped process closes nothing and its kernel still acknowledges TCP data, so only the
    // missing keepalive replies can reveal it.
    sshd.signal_connections(SIGSTOP);
    std::optional<ssh::ChannelMessage> m;
    do m = co_await ch->receive_for(10s);
    while (m && m->kind != ssh::ChannelMessage::Kind::end);
    EXPECT_TRUE(m.has_value());
    EXPECT_FALSE(session->alive());
  }());
}

TEST(Channel, DirectTcpipIsAByteStreamWithHalfClose) {
  Sshd sshd;
  // An echo peer that answers everything once the client half-closes, then closes.
  asio::ip::tcp::acceptor acceptor(runtime(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  run_task([&]() -> Task<void> {
    // The coroutine reaches `acceptor` through this closure, so the closure is a named local and
    // not a temporary that would be gone after the spawn.
    auto echo = [&]() -> Task<void> {
      auto sock = co_await acceptor.async_accept(asio::use_awaitable);
      std::string got;
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // The client's half-close arrives here as end of file, the point at which the answer may
        // be sent.
        if (ec) break;
        got.append(buf, n);
      }
      // The joined string is a temporary, but it lives until the whole co_await expression is
      // done, so the buffer stays valid.
      co_await asio::async_write(sock, asio::buffer("echo:" + got), asio::use_awaitable);
      sock.shutdown(asio::ip::tcp::socket::shutdown_send);
    };
    // Runs beside this coroutine, which later waits for the answer and so could not serve the peer
    // itself.
    spawn(echo());
    auto session = co_await login(settings_for(sshd));
    auto ch = co_await session->open_direct_tcpip("127.0.0.1", port, "127.0.0.1", 0);
    co_await ch->write("hello ");
    co_await ch->write("world");
    co_await ch->send_eof();
    std::string back;
    for (;;) {
      auto part = co_await ch->read_some(3);
      // An empty part marks the end of the stream, brought about by the peer shutting down its
      // sending side.
      if (part.empty()) break;
      back += part;
    }
    EXPECT_EQ(back, "echo:hello world");
  }());
}

TEST(Channel, RefusedDirectTcpipMapsToChannelRefused) {
  // The server's own configuration forbids forwarding, so the outcome does not depend on anything
  // listening on port 9.
  Sshd sshd({.extra_config = "AllowTcpForwarding no"});
  run_task([&]() -> Task<void> {
    auto session = co_await login(settings_for(sshd));
    std::string code;
    try {
      co_await session->open_direct_tcpip("127.0.0.1", 9, "127.0.0.1", 0);
    } catch (const AppError& e) {
      code = e.code;
    }
    EXPECT_EQ(code, "channel_refused");
    // A refusal concerns the one channel; the session has to stay usable.
    EXPECT_TRUE(session->alive());
  }());
}

TEST(Channel, ASessionRunsOverADirectTcpipChannelOfAnother) {
  Sshd sshd;
  run_task([&]() -> Task<void> {
    auto jump = co_await login(settings_for(sshd));
    // The tunnel leads back to the same server, which thus serves as both jump host and
    // destination.
    auto tunnel = co_await jump->open_direct_tcpip("127.0.0.1", sshd.port(), "127.0.0.1", 0);
    auto inner = co_await ssh::Session::connect_through(tunnel, settings_for(sshd), accept_any());
    // From here the inner session must keep the channel alive by itself; the login and the command
    // below run without this reference.
    tunnel.reset();
    auto key = keys::decode_private_key(read_fixture("user_ed25519"), std::nullopt);
    EXPECT_EQ(co_await inner->auth_publickey(current_user(), key), ssh::AuthResult::success);
    auto ch = co_await inner->open_session();
    co_await ch->request_exec("echo through");
    auto c = co_await collect(*ch);
    EXPECT_EQ(c.out, "through\n");
  }());
}

TEST(Channel, ASlowChannelOpenDoesNotHoldUpOthers) {
  Sshd sshd;
  // A listener whose accept queue is full: the server's connect for a forwarding channel hangs, so does the open.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // The bind asked for port 0, so the kernel's choice has to be read back before the fillers can
  // connect to it.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  fillers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect to a full queue would otherwise hold up the test itself.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0) << std::strerror(errno);
    fillers.push_back(s);
    // Once the queue is full the handshake stays unanswered: EINPROGRESS is what fills it.
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EINPROGRESS) << "filler connect: " << std::strerror(errno);
    }
  }
  std::uint16_t port = ntohs(addr.sin_port);
  run_task([&]() -> Task<void> {
    auto session = co_await login(settings_for(sshd));
    auto slow_done = std::make_shared<std::atomic<bool>>(false);
    // Captures nothing and takes its arguments by value: they are copied into the coroutine's
    // frame, so it may outlive this lambda.
    auto slow = [](std::shared_ptr<ssh::Session> s, std::uint16_t p,
                   std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      try {
        co_await s->open_direct_tcpip("127.0.0.1", p, "127.0.0.1", 0);
      } catch (...) {
      }
      *done = true;
    };
    spawn(slow(session, port, slow_done));
    // Lets the slow open get under way first; otherwise the quick one might simply be ahead of it.
    co_await sleep_for(std::chrono::milliseconds(100));
    auto quick = co_await session->open_session();
    co_await quick->request_exec("echo quick");
    EXPECT_EQ((co_await collect(*quick)).out, "quick\n");
    // The flag is set on success and on failure alike, so false means that the slow open is still
    // pending.
    EXPECT_FALSE(slow_done->load());
    // The slow coroutine holds its own shared_ptr, so dropping ours would not end the session.
    session->close();
  }());
  // The fillers must stay open until here, or the queue they occupy could drain during the test.
  for (int s : fillers) ::close(s);
  ::close(listener);
}

TEST(Channel, AnOpenItsCallerGaveUpOnIsClosedOnceTheServerConfirmsIt) {
  // The server connects to the destination at once but confirms the channel only when the destination speaks.
  ScriptedSshd server({"--forward-on-cue"});
  asio::ip::tcp::acceptor destination(runtime(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = destination.local_endpoint().port();
  run_task([&]() -> Task<void> {
    auto session = co_await scripted_login(server.port());
    // Nothing has been sent to the destination yet, so no confirmation can come within the 200 ms
    // and the result is empty.
    auto abandoned = co_await with_timeout(session->open_direct_tcpip("127.0.0.1", port, "127.0.0.1", 0), 200ms);
    EXPECT_FALSE(abandoned);
    auto forwarded = co_await destination.async_accept(asio::use_awaitable);
    // This byte is the cue for the server to confirm an open that nobody waits for any more.
    co_await asio::async_write(forwarded, asio::buffer(std::string("!")), asio::use_awaitable);
    // Confirmed now, and closed at once: the server lets go of the destination.
    auto ended = [](asio::ip::tcp::socket& s) -> Task<bool> {
      char byte;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      co_return ec == asio::error::eof;
    };
    // Only an orderly end of file passes: a received byte or another error gives false, and a
    // timeout gives an empty optional.
    EXPECT_EQ(co_await with_timeout(ended(forwarded), 20s), std::optional<bool>(true));
    EXPECT_TRUE(session->alive());
  }());
}

TEST(Channel, AFloodOfExitStatusesIsHeldWithinItsBound) {
  // Twenty thousand exit statuses reach the channel before its exec is even answered; nobody reads meanwhile.
  ScriptedSshd server({"--exit-status-flood", "20000"});
  run_task([&]() -> Task<void> {
    auto session = co_await scripted_login(server.port());
    auto ch = co_await session->open_session();
    // The server answers on a thread of its own: its close may overtake its reply to the exec, which then fails.
    co_await ch->request_exec("anything");
    std::size_t statuses = 0;
    std::string out;
    for (;;) {
      auto m = co_await ch->receive_for(20s);
      if (!m || m->kind == ssh::ChannelMessage::Kind::end) break;
      if (m->kind == ssh::ChannelMessage::Kind::exit_status) ++statuses;
      if (m->kind == ssh::ChannelMessage::Kind::data) out += m->bytes;
    }
    EXPECT_GT(statuses, 0u);
    // The reading may begin while the flood still arrives, so a little more than one full queue can pass; an unbounded
    // queue would hand over all twenty thousand.
    EXPECT_LT(statuses, 2 * ssh::control_message_capacity / ssh::control_message_cost);
    // Data and the channel's end still come through.
    EXPECT_EQ(out, "served\n");
  }());
}
