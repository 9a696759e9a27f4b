// Resolving and connecting, tried address by address, under one time limit.
#include "core/tcp_connect.h"

#include "core/error_map.h"

namespace ob {

// Turns a host and port into a raw connected descriptor: an inner coroutine resolves, connects and
// sets the socket option under one limit, with failed steps thrown through connect_error and an
// expired limit as "timeout".
AppError connect_error(const boost::system::error_code& ec) {
  IoError io = io_error_from(ec);
  const char* code = io.kind == IoKind::timed_out            ? "timeout"
                     : io.kind == IoKind::connection_refused ? "refused"
                                                             : "unreachable";
  return AppError::with_source(code, io.text);
}

Task<int> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = [](asio::any_io_executor ex, std::string host, std::uint16_t port) -> Task<int> {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) throw connect_error(rec);
    asio::ip::tcp::socket socket(ex);
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (cec) throw connect_error(cec);
    socket.set_option(asio::ip::tcp::no_delay(true));
    // Detaches the descriptor, since the socket's destructor would otherwise close it when this
    // coroutine ends.
    co_return socket.release();
  };
  auto fd = co_await with_timeout(attempt(ex, host, port), limit);
  // An empty result means the limit ran out first; failures of the attempt itself arrive as
  // exceptions.
  if (!fd) throw AppError::make("timeout");
  co_return *fd;
}

}  // namespace ob
