// Forwarding of one tunnel connection: the SOCKS5 exchange where due, the channel, and the two copy directions.
#include "tunnel/connection.h"

#include "core/error_map.h"
#include "tunnel/socks5.h"

#include <atomic>

namespace ob {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

AppError socket_error(const boost::system::error_code& ec) { return map_io_error(io_error_from(ec)); }

std::atomic<std::chrono::milliseconds::rep> handshake_limit_ms{socks_handshake_limit.count()};

// The accepted socket as the handshake reads it: exactly the bytes asked for.
class SocketHandshake : public HandshakeStream {
 public:
  explicit SocketHandshake(tcp::socket& socket) : socket_(socket) {}
  Task<void> read_exact(std::span<std::uint8_t> out) override {
    auto [ec, n] =
        co_await asio::async_read(socket_, asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) throw socket_error(ec);
  }
  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) throw socket_error(ec);
  }

 private:
  tcp::socket& socket_;
};

}  // namespace

Task<void> forward_connection(TunnelDef definition, std::shared_ptr<SshConnection> connection, tcp::socket stream) {
  bool socks = definition.kind == TunnelKind::socks;
  Destination dest{definition.remote_host, definition.remote_port};
  SocketHandshake handshake(stream);
  if (socks) {
    auto named = co_await with_timeout(socks5_handshake(handshake), std::chrono::milliseconds(handshake_limit_ms));
    if (!named) fail("timeout");
    dest = std::move(*named);
  }

  std::shared_ptr<ssh::Channel> channel;
  std::optional<AppError> refused;
  try {
    channel = co_await connection->handle->open_direct_tcpip(dest.host, dest.port, "127.0.0.1", 0);
  } catch (const AppError& e) {
    refused = e;
  }
  if (socks) co_await handshake.write_all(socks5_reply(refused ? socks_rep_failed : socks_rep_ok));
  if (refused) throw *refused;

  // Both directions move on the session's thread: no hop per chunk.
  co_await channel->splice(stream.release());
}

void set_socks_handshake_limit(std::chrono::milliseconds limit) { handshake_limit_ms = limit.count(); }

Task<void> tunnel_connection_task(TunnelDef definition, std::shared_ptr<SshConnection> connection,
                                  std::shared_ptr<CancelToken> cancel, tcp::socket stream) {
  try {
    // Whichever ends first; a cancellation abandons the forwarding, which closes its socket and channel.
    co_await (cancel->wait() || forward_connection(std::move(definition), std::move(connection), std::move(stream)));
  } catch (...) {
    // Nobody hears of one connection's failure.
  }
}

}  // namespace ob
