// Tunnels against a private sshd and loopback peers: relaying, SOCKS5, refusals, stop, events, boot and busy.
#include "tunnel/peers.h"

#include "commands/shell_commands.h"
#include "ssh_conn/conn_test_util.h"
#include "tunnel/connection.h"
#include "tunnel/tunnel.h"

#include <random>

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// High byte first, as SOCKS5 sends ports: 443 becomes 1, 187.
std::string port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

// The three replies differ only in the second byte: 0 for success, 5 for a refused connection, 7
// for an unsupported command. The address and port that follow are zero even on success.
const std::string socks_ok = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string socks_failed = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
const std::string socks_refused = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});

// What a SOCKS5 client sends, and what it reads back before its connection ends.
struct SocksCase {
  const char* what;
  std::string sent;
  std::string answer;
};

// Each test saves definitions with define(), starts them through the command table with start() or
// refusal(), and then talks to the returned loopback port as an ordinary client. Data goes from
// there through the private sshd to a peer server in this process.
class Tunnels : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    save({host("h", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
    register_tunnel_commands(table);
    register_shell_commands(table, {});
    // Hands the shell commands their view of the running tunnels, from which "boot" and "busy"
    // answer. TearDown takes it back.
    set_running_tunnels(running_tunnels);
  }
  void TearDown() override {
    // Stopping only begins here; an entry leaves the map later. The loop polls up to 600 times 50
    // ms, about 30 seconds, so that the tunnels are gone before the base fixture and the sshd are
    // torn down.
    for (const auto& [id, port] : running_tunnels()) stop_tunnel(id);
    for (int i = 0; i < 600 && !running_tunnels().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(running_tunnels().empty());
    set_running_tunnels({});
    ConnTest::TearDown();
  }

  // A local port of 0 lets the system choose, and tunnel_start answers the real one. SOCKS
  // definitions pass 0 as the remote port because each client names its own destination.
  static TunnelDef def(std::string id, TunnelKind kind, std::uint16_t remote_port, std::uint16_t local_port = 0) {
    return TunnelDef{id, "Tunnel " + id, host_target("h"), kind, local_port, "127.0.0.1", remote_port};
  }
  void define(std::vector<TunnelDef> defs) { store_save(defs); }

  // Hides the free function of the same name, so calls with other arguments must be written as
  // test::call.
  Outcome call(const std::string& name, const std::string& id) {
    return test::call(table, name, OrderedJson{{"id", id}}.dump());
  }
  std::uint16_t start(const std::string& id) {
    // A refused start fails the test but does not end it; the caller goes on with port 0.
    auto out = call("tunnel_start", id);
    EXPECT_TRUE(out.resolved) << out.text;
    return out.resolved ? OrderedJson::parse(out.text).get<std::uint16_t>() : 0;
  }
  std::string refusal(const std::string& id) {
    auto out = call("tunnel_start", id);
    EXPECT_FALSE(out.resolved) << out.text;
    return OrderedJson::parse(out.text).value("code", "");
  }
  void wait_stopped(const std::string& id) {
    for (int i = 0; i < 600 && running_tunnels().contains(id); ++i) std::this_thread::sleep_for(50ms);
    // The assertion leaves only this helper, so a test that calls it continues after a time-out.
    ASSERT_FALSE(running_tunnels().contains(id));
  }
  std::vector<std::string> tunnel_events() {
    std::vector<std::string> out;
    // Taking empties the recorder and drops events of other names, so each call reports only what
    // happened since the last one.
    for (auto& e : events.take())
      if (e.name == "tunnels") out.push_back(e.payload);
    return out;
  }

  Sshd sshd;
  PeerServer echo;
  CommandTable table;
};

// A loopback port that was free a moment ago and that nobody listens on now.
std::uint16_t unused_port() {
  PeerServer gone;
  // The number is copied out before `gone` is destroyed, which closes the listener on return.
  // Nothing reserves the port afterwards.
  return gone.port();
}

std::string random_bytes(std::size_t n) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace

TEST_F(Tunnels, LocalTunnelRelaysBothWaysThenHalfCloses) {
  define({def("t", TunnelKind::local, echo.port())});
  std::uint16_t port = start("t");
  ASSERT_NE(port, 0);
  // The extra 123 bytes keep the size off a multiple of the usual buffer sizes, so a short last
  // piece is relayed too.
  const std::string data = random_bytes(6 * 1024 * 1024 + 123);
  // Clients cannot be copied, and the writer threads keep raw pointers to them. Owning them by
  // pointer keeps those addresses fixed when the vector grows.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  writers.reserve(clients.size());
  // Writing needs its own threads because the echo comes back while data is still being sent. One
  // thread that sent all 6 MiB before reading could fill the buffers both ways and block for good.
  for (auto& c : clients)
    writers.emplace_back([&data, client = c.get()] {
      send_all(client->fd(), data);
      client->shut_write();
    });
  for (auto& c : clients) {
    std::string back = read_to_end(c->fd());
    EXPECT_EQ(back.size(), data.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(back == data);
  }
  for (auto& w : writers) w.join();
}

TEST_F(Tunnels, ServerHalfCloseLeavesTheOtherDirectionOpen) {
  PeerServer greeter(PeerServer::Mode::greeter, "hello");
  define({def("t", TunnelKind::local, greeter.port())});
  Client client(start("t"));
  ASSERT_TRUE(client.connected());
  // This read returns once the server's end of data has come through. The client has not closed
  // its own direction yet, and the text sent next must still arrive.
  EXPECT_EQ(read_to_end(client.fd()), "hello");
  send_all(client.fd(), "still flowing");
  client.shut_write();
  EXPECT_EQ(greeter.wait_received(1), std::vector<std::string>{"still flowing"});
}

TEST_F(Tunnels, ADestinationThatDoesNotReadStopsTheClient) {
  // A held greeter with an empty greeting accepts the connection but reads nothing until
  // release().
  PeerServer sink(PeerServer::Mode::greeter, "", true);
  define({def("t", TunnelKind::local, sink.port())});
  Client client(start("t"));
  ASSERT_TRUE(client.connected());
  ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  // Push until the way is full: no progress through several waits for room.
  const std::string chunk(65536, 'z');
  std::size_t sent = 0;
  // Each wait lasts up to 500 ms and any sent byte resets the count, so the loop ends after about
  // two seconds without room. The 256 MiB bound ends it if nothing ever pushes back.
  for (int idle = 0; idle < 4 && sent < (256u << 20);) {
    ssize_t n = ::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      idle = 0;
      continue;
    }
    pollfd p{client.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) ++idle;
  }
  // Socket buffers on both sides plus one channel window, not everything offered.
  EXPECT_LT(sent, 64u << 20);
  ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) & ~O_NONBLOCK);
  // The end of data is queued behind the bytes already accepted. After the release the sink must
  // get exactly `sent` bytes, which shows that holding the client back lost nothing.
  client.shut_write();
  sink.release();
  auto received = sink.wait_received(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), sent);
  EXPECT_EQ(received[0].find_first_not_of('z'), std::string::npos);
}

TEST_F(Tunnels, SocksConnectsToAddressesAndNames) {
  define({def("s", TunnelKind::socks, 0)});
  std::uint16_t port = start("s");
  // Both requests reach the same echo server, first by address type 1 with four bytes, then by
  // type 3 with the length 9 in front of "localhost".
  std::vector<std::string> requests{
      bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()),
      bytes({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo.port()),
  };
  for (const auto& request : requests) {
    Client client(port);
    // Greeting and request in one packet, with data behind them.
    send_all(client.fd(), bytes({5, 1, 0}) + request + "ping");
    // The answers must come in this order: two bytes of method choice, ten bytes of reply, then
    // the echo of the early "ping", which the handshake has to pass on rather than swallow.
    EXPECT_EQ(read_n(client.fd(), 2), bytes({5, 0}));
    EXPECT_EQ(read_n(client.fd(), 10), socks_ok);
    EXPECT_EQ(read_n(client.fd(), 4), "ping");
    send_all(client.fd(), "pong");
    client.shut_write();
    EXPECT_EQ(read_to_end(client.fd()), "pong");
  }
}

TEST_F(Tunnels, SocksRefusalsAndFailedChannels) {
  std::uint16_t dead_port = unused_port();
  define({def("s", TunnelKind::socks, 0)});
  std::uint16_t port = start("s");
  // The four cases stop at different points: a wrong first byte gets no answer, no usable method
  // gets 0xFF, a command other than connect gets code 7 after the choice, and a destination that
  // refuses gets code 5.
  std::vector<SocksCase> cases{
      {"HTTP instead of SOCKS5", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"username/password only", bytes({5, 1, 2}), bytes({5, 0xFF})},
      {"BIND", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()), bytes({5, 0}) + socks_refused},
      {"refused destination", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(dead_port),
       bytes({5, 0}) + socks_failed},
  };
  for (const auto& c : cases) {
    Client client(port);
    send_all(client.fd(), c.sent);
    EXPECT_EQ(read_to_end(client.fd()), c.answer) << c.what;
  }
}

TEST_F(Tunnels, ASocksClientThatStopsTalkingIsClosedAfterTheHandshakeLimit) {
  // The limit outlasts this test, so the destructor restores it even when an assertion leaves
  // early. It is declared before the tunnel starts, so the short limit already holds for the first
  // client.
  struct ShortLimit {
    ShortLimit() { set_socks_handshake_limit(300ms); }
    ~ShortLimit() { set_socks_handshake_limit(socks_handshake_limit); }
  } short_limit;
  define({def("s", TunnelKind::socks, 0)});
  std::uint16_t port = start("s");
  // Each client stalls at a later point of the handshake. The last one announces a name of 9 bytes
  // and sends only the 5 of "local".
  std::vector<SocksCase> cases{
      {"says nothing", "", ""},
      {"half a greeting", bytes({5}), ""},
      {"greeting, no request", bytes({5, 1, 0}), bytes({5, 0})},
      {"half a request", bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "local", bytes({5, 0})},
  };
  for (const auto& c : cases) {
    Client client(port);
    send_all(client.fd(), c.sent);
    // Reading the exact count and then checking the end separately matters here: read_to_end()
    // returns the same text whether the peer closed or the receive time-out passed.
    EXPECT_EQ(read_n(client.fd(), c.answer.size()), c.answer) << c.what;
    EXPECT_TRUE(ended_by_peer(client.fd())) << c.what;
  }
  // The tunnel serves the next client as before.
  Client client(port);
  send_all(client.fd(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()) + "ping");
  // Two bytes of method choice plus ten of reply make twelve.
  EXPECT_EQ(read_n(client.fd(), 12), bytes({5, 0}) + socks_ok);
  EXPECT_EQ(read_n(client.fd(), 4), "ping");
}

TEST_F(Tunnels, LocalTunnelToARefusedDestinationClosesTheClient) {
  define({def("t", TunnelKind::local, unused_port())});
  // The tunnel's own listener accepts the client, so the refused destination shows up only as a
  // close without data.
  Client client(start("t"));
  send_all(client.fd(), "anyone?");
  EXPECT_EQ(read_to_end(client.fd()), "");
}

TEST_F(Tunnels, StartRefusals) {
  TunnelDef no_target = def("bare", TunnelKind::local, echo.port());
  no_target.target.reset();
  // Holds its port for the whole test, so "taken" cannot bind it.
  PeerServer occupant;
  // A target that cannot be connected: the listener bound before connecting is closed again.
  TunnelDef ghost = def("ghost", TunnelKind::local, echo.port(), unused_port());
  ghost.target = host_target("no-such-host");
  std::vector<TunnelDef> defs{def("t", TunnelKind::local, echo.port()), no_target,
                              def("taken", TunnelKind::local, echo.port(), occupant.port()), ghost};
  define(defs);
  std::uint16_t port = start("t");
  events.take();
  // This definition needs the port that "t" was given, which is known only after the start. The
  // full list is therefore saved a second time.
  defs.push_back(def("same-port", TunnelKind::socks, 0, port));
  define(defs);
  // Each refusal has its own cause: no such definition, no target, running already, a port held by
  // another listener, a port held by a tunnel, and a target host that is not saved.
  EXPECT_EQ(refusal("nothing"), "not_found");
  EXPECT_EQ(refusal("bare"), "host_missing");
  EXPECT_EQ(refusal("t"), "already_running");
  EXPECT_EQ(refusal("taken"), "port_in_use");
  EXPECT_EQ(refusal("same-port"), "port_in_use");
  EXPECT_EQ(refusal("ghost"), "host_missing");
  EXPECT_FALSE(Client(ghost.local_port).connected());
  auto out = call("tunnel_start", "taken");
  EXPECT_NE(OrderedJson::parse(out.text).value("message", "").find("Address already in use"), std::string::npos)
      << out.text;
  EXPECT_EQ(running_tunnels(), (std::map<std::string, std::uint16_t>{{"t", port}}));
  // The event of the successful start was taken above, so an empty list shows that refused starts
  // announce nothing.
  EXPECT_TRUE(tunnel_events().empty());
  // The running tunnel is untouched.
  Client client(port);
  send_all(client.fd(), "x");
  EXPECT_EQ(read_n(client.fd(), 1), "x");
}

TEST_F(Tunnels, EventsBootAndBusyFollowStartAndStop) {
  define({def("t", TunnelKind::local, echo.port())});
  events.take();
  std::uint16_t port = start("t");
  // The payload is the whole map of running tunnels, from id to local port, so after the stop it
  // is "{}".
  EXPECT_EQ(tunnel_events(), std::vector<std::string>{R"({"t":)" + std::to_string(port) + "}"});
  auto boot = OrderedJson::parse(test::call(table, "boot", "{}").text);
  EXPECT_EQ(boot["running"], (OrderedJson{{"t", port}}));
  EXPECT_EQ(OrderedJson::parse(test::call(table, "busy", "{}").text)["tunnels"], 1);

  // The command answers before the tunnel is gone, so the event and the "busy" count are checked
  // only after wait_stopped().
  auto stopped = call("tunnel_stop", "t");
  EXPECT_TRUE(stopped.resolved);
  EXPECT_EQ(stopped.text, "null");
  wait_stopped("t");
  EXPECT_EQ(tunnel_events(), std::vector<std::string>{"{}"});
  EXPECT_EQ(OrderedJson::parse(test::call(table, "busy", "{}").text)["tunnels"], 0);
  // A stop of what does not run answers null and says nothing.
  EXPECT_EQ(call("tunnel_stop", "t").text, "null");
  EXPECT_TRUE(tunnel_events().empty());
  // The port is free again and the same definition starts anew on it.
  EXPECT_FALSE(Client(port).connected());
  // Asks for the port just given up instead of 0, so an equal answer shows that the stop released
  // it.
  define({def("t", TunnelKind::local, echo.port(), port)});
  EXPECT_EQ(start("t"), port);
}

TEST_F(Tunnels, StopClosesOpenConnections) {
  define({def("t", TunnelKind::local, echo.port())});
  std::uint16_t port = start("t");
  Client a(port), b(port);
  for (Client* c : {&a, &b}) {
    // A round trip first makes sure that both connections are relayed to the echo server before
    // the stop, rather than still being opened.
    send_all(c->fd(), "x");
    EXPECT_EQ(read_n(c->fd(), 1), "x");
  }
  stop_tunnel("t");
  EXPECT_EQ(read_to_end(a.fd()), "");
  EXPECT_EQ(read_to_end(b.fd()), "");
  wait_stopped("t");
}

TEST_F(Tunnels, AnEndedConnectionEndsTheTunnel) {
  define({def("t", TunnelKind::local, echo.port())});
  start("t");
  events.take();
  // Ends the SSH connection from the server's side, without any call to stop_tunnel(). The tunnel
  // must leave the map by itself and announce it just as a stop does.
  sshd.signal_connections(SIGTERM);
  wait_stopped("t");
  EXPECT_EQ(tunnel_events(), std::vector<std::string>{"{}"});
}

TEST_F(Tunnels, TheFirstOfTwoDefinitionsWithOneIdStarts) {
  // The two kinds tell which definition was started: a local tunnel echoes the plain text, while a
  // SOCKS tunnel would close at its first byte, which is not 5.
  define({def("dup", TunnelKind::local, echo.port()), def("dup", TunnelKind::socks, 0)});
  Client client(start("dup"));
  send_all(client.fd(), "plain bytes");
  client.shut_write();
  EXPECT_EQ(read_to_end(client.fd()), "plain bytes");
}
