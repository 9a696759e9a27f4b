// WebSocket connections on Beast: the connect with its time limit, and the one relay task per socket.
#include "socket/queue.h"

#include "config/app_identity.h"
#include "core/json.h"
#include "core/text.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <variant>

namespace ob {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

ssl::context& tls_context() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// A header value: no control byte other than the horizontal tab, no DEL; bytes from 0x80 up pass.
bool valid_header_value(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

using AnyWs = std::variant<PlainWs, TlsWs>;

AnyWs make_ws(asio::strand<asio::any_io_executor> s, bool tls) {
  if (tls) return AnyWs(std::in_place_type<TlsWs>, s, tls_context());
  return AnyWs(std::in_place_type<PlainWs>, s);
}

// One socket's stream; every operation on it runs on its strand.
struct Connection {
  Connection(asio::strand<asio::any_io_executor> s, bool tls) : strand(s), resolver(s), ws(make_ws(s, tls)) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  AnyWs ws;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& s) -> decltype(auto) { return f(s); }, ws);
  }
  // Relay only: set while the relay waits for the page; the end of the writer wakes it (the socket is gone).
  std::shared_ptr<OneShot<bool>> page_wait;

  beast::tcp_stream& tcp_layer() {
    return visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }
  // Ends every operation in flight at once: they complete with an error.
  void abort() {
    resolver.cancel();
    error_code ignored;
    tcp_layer().socket().close(ignored);
  }
};

// The I/O errors of connecting, by kind: a time-out, a refusal, anything else unreachable.
AppError io_failure(const error_code& ec) {
  if (ec == asio::error::timed_out) return AppError::with_source("timeout", ec.message());
  if (ec == asio::error::connection_refused) return AppError::with_source("refused", ec.message());
  return AppError::with_source("unreachable", ec.message());
}

// Handshake failures: a plain I/O error keeps its kind; TLS and protocol failures are "socket_failed".
AppError handshake_failure(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return io_failure(ec);
  return AppError::make("socket_failed");
}

Task<void> open(std::shared_ptr<Connection> c, WsUrl url, std::optional<std::string> origin,
                std::vector<std::string> protocols) {
  auto [rec, endpoints] = co_await c->resolver.async_resolve(url.host, std::to_string(url.port), tuple_awaitable);
  if (rec) throw io_failure(rec);
  auto [cec, ep] = co_await c->tcp_layer().async_connect(endpoints, tuple_awaitable);
  (void)ep;
  if (cec) throw io_failure(cec);

  if (auto* tls = std::get_if<TlsWs>(&c->ws)) {
    SSL* handle = tls->next_layer().native_handle();
    if (url.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, url.host.c_str());
      SSL_set1_host(handle, url.host.c_str());
    }
    auto [hec] = co_await tls->next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (hec) throw handshake_failure(hec);
  }

  std::string joined;
  for (const auto& p : protocols) joined += (joined.empty() ? "" : ", ") + p;
  if (origin && !valid_header_value(*origin)) origin.reset();
  if (!protocols.empty() && !valid_header_value(joined)) joined.clear();
  websocket::response_type response;
  auto [wec] = co_await c->visit([&](auto& s) {
    s.set_option(websocket::stream_base::decorator([origin, joined](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "Orbekhost-Manager/" + std::string(config::version));
      if (origin) req.set(beast::http::field::origin, *origin);
      if (!joined.empty()) req.set(beast::http::field::sec_websocket_protocol, joined);
    }));
    s.read_message_max(socket_limits().max_message);
    return s.async_handshake(response, url.authority(), url.target, tuple_awaitable);
  });
  if (wec == websocket::error::upgrade_declined && response.result_int() != 101)
    throw AppError::make("socket_rejected").with_status(static_cast<std::uint16_t>(response.result_int()));
  if (wec) throw handshake_failure(wec);
}

// Writes the queued messages in order; the end marker sends a Close frame without code or reason.
Task<void> write_loop(std::shared_ptr<Connection> c, std::shared_ptr<SocketQueue> queue) {
  for (;;) {
    auto [ec, next] = co_await queue->channel.async_receive(tuple_awaitable);
    if (ec) co_return;  // the relay ended
    std::optional<OutgoingMessage> message = std::move(next);
    if (!message) {
      // A peer that never answers the Close frame is cut off after the connect limit.
      asio::steady_timer limit(c->strand, socket_limits().connect);
      limit.async_wait([c](error_code e) {
        if (!e) c->abort();
      });
      co_await c->visit([](auto& s) { return s.async_close(websocket::close_reason{}, tuple_awaitable); });
      limit.cancel();
      c->abort();
      co_return;
    }
    auto [wec, n] = co_await c->visit([&](auto& s) {
      s.binary(message->binary);
      return s.async_write(asio::buffer(message->data), tuple_awaitable);
    });
    (void)n;
    if (wec) {
      c->abort();
      co_return;
    }
  }
}

// Until the page has taken enough of what the channel holds, or the socket has ended.
Task<void> page_caught_up(std::shared_ptr<Connection> c, fw::ChannelSender& channel, bool& writer_ended) {
  if (writer_ended) co_return;
  c->page_wait = std::make_shared<OneShot<bool>>(c->strand);
  channel.when_below(socket_limits().page_backlog, [ready = c->page_wait] { ready->set(true); });
  co_await c->page_wait->get();
  c->page_wait.reset();
}

Task<void> relay(std::shared_ptr<Connection> c, std::shared_ptr<SocketQueue> queue, std::string id,
                 std::shared_ptr<fw::ChannelSender> channel) {
  auto writer_done = std::make_shared<OneShot<bool>>(c->strand);
  auto writer_ended = std::make_shared<bool>(false);
  // Runs on the strand, like the relay.
  asio::co_spawn(c->strand, write_loop(c, queue), [c, writer_done, writer_ended](std::exception_ptr) {
    *writer_ended = true;
    if (c->page_wait) c->page_wait->set(true);
    writer_done->set(true);
  });
  beast::flat_buffer buffer;
  for (;;) {
    co_await page_caught_up(c, *channel, *writer_ended);
    auto [ec, n] = co_await c->visit([&](auto& s) { return s.async_read(buffer, tuple_awaitable); });
    (void)n;
    if (ec) break;  // Close frame, end of stream, read error, oversized message
    bool text = c->visit([](auto& s) { return s.got_text(); });
    std::string payload = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // A page that went away is no reason to stop reading.
    if (text) channel->send_json(to_json_text(OrderedJson{{"text", std::move(payload)}}));
    else channel->send_bytes(payload);
  }
  queue->end();
  c->abort();
  co_await writer_done->get();
  socket_remove(id);
  channel->send_json(R"({"closed":true})");
}

Task<std::string> connect_on_strand(asio::strand<asio::any_io_executor> strand, WsUrl url,
                                    std::optional<std::string> origin, std::vector<std::string> protocols,
                                    std::shared_ptr<fw::ChannelSender> channel) {
  SocketLimits limits = socket_limits();
  auto c = std::make_shared<Connection>(strand, url.tls());
  // The limit closes the socket under whatever step is running; that step then fails and "timeout" wins.
  asio::steady_timer timer(strand, limits.connect);
  timer.async_wait([c](error_code ec) {
    if (!ec) c->abort();
  });
  std::exception_ptr failure;
  try {
    co_await open(c, url, std::move(origin), std::move(protocols));
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing left to cancel: the limit has passed (its handler has run or is about to).
  if (timer.cancel() == 0) throw AppError::make("timeout");
  if (failure) std::rethrow_exception(failure);

  std::string id = new_uuid();
  auto queue = std::make_shared<SocketQueue>(strand, limits.queue);
  register_socket(id, std::make_shared<QueueSender>(queue));
  asio::co_spawn(strand, relay(c, queue, id, std::move(channel)), asio::detached);
  co_return id;
}

}  // namespace

Task<std::string> socket_connect(std::string url, std::optional<std::string> origin,
                                 std::vector<std::string> protocols, std::shared_ptr<fw::ChannelSender> channel) {
  co_return co_await socket_connect(parse_url(url), std::move(origin), std::move(protocols), std::move(channel));
}

Task<std::string> socket_connect(WsUrl url, std::optional<std::string> origin, std::vector<std::string> protocols,
                                 std::shared_ptr<fw::ChannelSender> channel) {
  if (url.scheme != "ws" && url.scheme != "wss")
    throw AppError::with_source("invalid_data", "URL error: URL scheme not supported");
  auto strand = asio::make_strand(runtime_executor());
  co_return co_await run_on(
      strand, connect_on_strand(strand, std::move(url), std::move(origin), std::move(protocols), std::move(channel)));
}

}  // namespace ob
