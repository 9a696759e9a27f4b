// The HTTP(S) client on Beast and OpenSSL; the only translation unit that includes Beast's HTTP code.
#include "api/http_client.h"

#include "config/app_identity.h"
#include "core/error_map.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

namespace ob::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Runs each HTTP/1.1 exchange on a connection of its own. Client::send checks the request, splits
// the URL and starts exchange on a strand, which resolves, connects, shakes hands for TLS, writes
// head and body and reads the response header. The Response shares ownership of the Connection, so
// its body can be read later on the same strand. Socket operations are bounded by arm, which caps
// their own limit by the deadline of the whole exchange. They hand back an error code instead of
// throwing, so each step names itself in the error.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Url {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string authority;  // the Host header
  std::string target;     // path and query
  bool host_is_ip = false;
};

[[noreturn]] void fail_url(const std::string& url) {
  throw map_http_error(HttpError{false, "builder error: invalid URL " + url, url});
}

// Unlike std::tolower it does not depend on the locale, and bytes outside ASCII pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Nothing a caller passes may add lines or fields to what goes on the wire.
void check_request(const Request& r) {
  auto bad = [&r](std::string_view what) {
    throw map_http_error(HttpError{false, "builder error: invalid " + std::string(what), r.url});
  };
  if (!is_token(r.method)) bad("method");
  // The unsigned type matters: as negative chars, bytes above 0x7F would fall under the limit.
  // They pass, while spaces and control characters, CR and LF among them, are refused.
  for (unsigned char c : r.url)
    if (c <= 0x20 || c == 0x7F) bad("URL");
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) bad("header name");
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) bad("header value");
  }
}

Url parse_url(const std::string& url) {
  Url u;
  auto sep = url.find("://");
  if (sep == std::string::npos) fail_url(url);
  std::string scheme;
  for (char c : url.substr(0, sep)) scheme += ascii_lower(c);
  if (scheme == "https") u.tls = true;
  else if (scheme != "http") fail_url(url);
  std::string rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  u.authority = rest.substr(0, end);
  u.target = end == std::string::npos ? "/" : rest.substr(end);
  // A fragment is never sent to a server.
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.erase(hash);
  // The target is empty when the URL had only a fragment after the host, and starts with '?' when
  // it had a query but no path.
  if (u.target.empty() || u.target[0] == '?') u.target.insert(0, "/");
  // User information before an '@' is refused, as it would otherwise end up in the Host header.
  if (u.authority.empty() || u.authority.find('@') != std::string::npos) fail_url(url);
  std::string port_text;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (u.authority[0] == '[') {
    auto close = u.authority.find(']');
    if (close == std::string::npos) fail_url(url);
    u.host = u.authority.substr(1, close - 1);
    if (close + 1 < u.authority.size()) {
      if (u.authority[close + 1] != ':') fail_url(url);
      port_text = u.authority.substr(close + 2);
    }
  } else {
    auto colon = u.authority.rfind(':');
    u.host = u.authority.substr(0, colon);
    if (colon != std::string::npos) port_text = u.authority.substr(colon + 1);
  }
  if (u.host.empty()) fail_url(url);
  // "host:" with nothing after the colon also gets the scheme's default port.
  if (port_text.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    // The length and digit tests come first, so std::stoul sees at most 99999 and cannot throw.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) fail_url(url);
    if (std::stoul(port_text) > 65535) fail_url(url);
    u.port = port_text;
  }
  boost::system::error_code ec;
  // Only the error code is of interest: it tells an address from a name, which decides how connect
  // checks the certificate.
  asio::ip::make_address(u.host, ec);
  u.host_is_ip = !ec;
  return u;
}

using Plain = beast::tcp_stream;
using Tls = beast::ssl_stream<beast::tcp_stream>;

// One connection, used for one exchange. Every operation runs on its strand, so Beast's timers never race the
// socket operations on the multi-threaded run time.
struct Connection {
  asio::strand<asio::any_io_executor> strand;
  std::variant<Plain, Tls> stream;
  // May hold body bytes that arrived together with the header, so header and body reads must share
  // it.
  beast::flat_buffer buffer;
  // Set from the request's timeout; it goes on counting while the caller reads the body. Empty
  // means no overall limit.
  std::optional<Clock::time_point> deadline;
  // Despite the name, it also bounds the writes of head and body.
  Duration read_idle;
  std::string url;

  Connection(asio::strand<asio::any_io_executor> s, bool tls, ssl::context& ctx, Duration idle, std::string u)
      : strand(s), stream(make_stream(s, tls, ctx)), read_idle(idle), url(std::move(u)) {}

  static std::variant<Plain, Tls> make_stream(asio::strand<asio::any_io_executor> s, bool tls, ssl::context& ctx) {
    if (tls) return std::variant<Plain, Tls>(std::in_place_type<Tls>, s, ctx);
    return std::variant<Plain, Tls>(std::in_place_type<Plain>, s);
  }

  // The timers live in the tcp_stream, which for TLS is the layer beneath, so both kinds are armed
  // through here.
  beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
  }

  // The next operation may wait at most `limit`, and never past the whole exchange's deadline.
  void arm(Duration limit) {
    auto at = Clock::now() + limit;
    if (deadline && *deadline < at) at = *deadline;
    // Call this before each operation: an expiry that passed while nothing was pending would make
    // the next one time out at once.
    tcp().expires_at(at);
  }

  [[noreturn]] void fail(const boost::system::error_code& ec, std::string_view what) const {
    bool timeout = ec == beast::error::timeout;
    throw map_http_error(HttpError{timeout, std::string(what) + ": " + ec.message(), url});
  }
};

}  // namespace

struct Response::Impl {
  std::shared_ptr<Connection> conn;
  // buffer_body stores nothing itself; body bytes go straight into the memory that read_body
  // points it at.
  bhttp::response_parser<bhttp::buffer_body> parser;
  Headers headers;
  bool cut_short = false;
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;

std::uint16_t Response::status() const { return static_cast<std::uint16_t>(impl_->parser.get().result_int()); }
const Headers& Response::headers() const { return impl_->headers; }

// Stored names are lower case and the comparison is exact, so another spelling finds nothing. Of
// repeated fields the first wins.
std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [k, v] : impl_->headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  if (impl_->parser.chunked()) return std::nullopt;
  auto n = impl_->parser.content_length();
  if (!n) return std::nullopt;
  return *n;
}

namespace {

// Runs on the connection's strand; the reader waits for it, so r outlives it.
Task<std::size_t> read_body(Response::Impl& r, char* buffer, std::size_t size) {
  Connection& c = *r.conn;
  // One read may consume only framing, such as a chunk header, and bring no body bytes. Looping
  // keeps 0 for the end of the body.
  while (!r.parser.is_done()) {
    auto& body = r.parser.get().body();
    body.data = buffer;
    body.size = size;
    c.arm(c.read_idle);
    auto [ec, n] = co_await std::visit(
        [&](auto& s) { return bhttp::async_read(s, c.buffer, r.parser, tuple_awaitable); }, c.stream);
    (void)n;
    // need_buffer only says that the caller's memory is full, which is a success here.
    if (ec == bhttp::error::need_buffer) ec = {};
    // Set before the throw below, so the caller can still ask the Response whether its body broke
    // off.
    if (ec == bhttp::error::partial_message) r.cut_short = true;
    if (ec) c.fail(ec, "error reading the response body");
    // The parser leaves the unused room in size: 16384 given and 16000 left means that 384 bytes
    // arrived.
    std::size_t got = size - r.parser.get().body().size;
    if (got > 0) co_return got;
  }
  co_return std::size_t{0};
}

}  // namespace

Task<std::size_t> Response::read_some(char* buffer, std::size_t size) {
  // With no room read_body could make no progress and would loop.
  if (size == 0) co_return 0;
  co_return co_await run_on(impl_->conn->strand, read_body(*impl_, buffer, size));
}

bool Response::cut_short() const { return impl_->cut_short; }

Task<std::string> Response::read_all(std::size_t limit) {
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    std::size_t n = co_await read_some(chunk.data(), chunk.size());
    if (n == 0) break;
    // Checked before appending, so out never exceeds limit and the subtraction cannot wrap. With a
    // limit of 65536, a body of exactly that size passes and one more byte throws.
    if (n > limit - out.size()) throw AppError::make("too_large").with_detail("limit", limit);
    out.append(chunk.data(), n);
  }
  co_return out;
}

struct Client::Impl {
  std::string user_agent;
  // Guards limits only; user_agent is not changed after construction and is read without it.
  std::mutex m;
  Limits limits;
  ssl::context tls{ssl::context::tls_client};
};

namespace {

Task<void> write_all(Connection& c, const char* data, std::size_t size) {
  // One expiry covers the whole block, but write_stream_body comes here per chunk, so a long
  // upload gets a fresh read_idle for each.
  c.arm(c.read_idle);
  auto [ec, n] = co_await std::visit(
      [&](auto& s) { return asio::async_write(s, asio::buffer(data, size), tuple_awaitable); }, c.stream);
  (void)n;
  if (ec) c.fail(ec, "error sending the request");
}

Task<void> write_stream_body(Connection& c, const StreamBody& body) {
  std::vector<char> chunk(64 * 1024);
  std::uint64_t left = body.length;
  while (left > 0) {
    // The minimum is taken in 64 bits before narrowing. 150000 bytes go out as 65536, 65536 and
    // 18928 if the source fills each request.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    std::size_t got = 0;
    try {
      got = co_await body.source->read(chunk.data(), want);
    } catch (const AppError& e) {
      throw map_http_error(HttpError{false, "error reading the request body: " + e.message.value_or(e.code), c.url});
    }
    // The head has already announced the length, so a short body cannot be mended and the exchange
    // must fail.
    if (got == 0) throw map_http_error(HttpError{false, "the request body ended before its announced length", c.url});
    got = std::min(got, want);
    co_await write_all(c, chunk.data(), got);
    left -= got;
  }
}

// Name resolution counts against the connect limit: a DNS server that never answers must not hold a sign-out or a
// token refresh past its bound.
Task<tcp::resolver::results_type> resolve(Connection& c, const Url& u, Duration limit) {
  // Captures nothing and takes its arguments by value, so the coroutine leans on nothing in the
  // frame of resolve.
  auto lookup = [](asio::strand<asio::any_io_executor> strand, std::string host,
                   std::string port) -> Task<std::pair<boost::system::error_code, tcp::resolver::results_type>> {
    tcp::resolver resolver(strand);
    auto [ec, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
    co_return std::pair{ec, std::move(endpoints)};
  };
  if (c.deadline) limit = std::min<Duration>(limit, *c.deadline - Clock::now());
  auto answer = co_await with_timeout(lookup(c.strand, u.host, u.port), limit);
  // Running out of time is reported with Beast's own timeout code, so fail marks it like a socket
  // timeout.
  if (!answer) c.fail(beast::error::timeout, "error resolving the server's name");
  if (answer->first) c.fail(answer->first, "error resolving the server's name");
  co_return std::move(answer->second);
}

Task<void> connect(Connection& c, const Url& u, Duration connect_limit) {
  auto started = Clock::now();
  auto endpoints = co_await resolve(c, u, connect_limit);
  // The lookup has used up part of the limit: of 10 seconds with 3 spent on it, 7 are left.
  c.arm(connect_limit - (Clock::now() - started));
  auto [cec, ep] = co_await c.tcp().async_connect(endpoints, tuple_awaitable);
  (void)ep;
  if (cec) c.fail(cec, "error connecting");
  if (auto* tls = std::get_if<Tls>(&c.stream)) {
    SSL* handle = tls->native_handle();
    if (u.host_is_ip) {
      // An address is matched against the certificate's IP entries. No server name is sent, as
      // that extension carries only host names.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), u.host.c_str());
    } else {
      // Two separate jobs: this tells the server which certificate to present, and SSL_set1_host
      // makes verification compare the name in it.
      SSL_set_tlsext_host_name(handle, u.host.c_str());
      SSL_set1_host(handle, u.host.c_str());
    }
    tls->set_verify_mode(ssl::verify_peer);
    c.arm(connect_limit);
    auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (hec) c.fail(hec, "TLS handshake failed");
  }
}

Task<std::unique_ptr<Response>> exchange(std::shared_ptr<Connection> conn, Request req, Url u, Limits limits,
                                         std::string user_agent) {
  Connection& c = *conn;
  // Set before connecting, so name lookup and handshake count against the request's timeout.
  if (req.timeout) c.deadline = Clock::now() + *req.timeout;
  co_await connect(c, u, limits.connect);

  // The message type has no body because head and body are written separately, so content-length
  // has to be set by hand below.
  bhttp::request<bhttp::empty_body> head;
  head.version(11);
  head.method_string(req.method);
  head.target(u.target);
  head.set(bhttp::field::host, u.authority);
  head.set(bhttp::field::user_agent, user_agent);
  // insert keeps repeated fields side by side. The set calls for content-length come after it, so
  // the real length replaces one given by the caller.
  for (const auto& [k, v] : req.headers) head.insert(k, v);
  if (auto* text = std::get_if<std::string>(&req.body))
    head.set(bhttp::field::content_length, std::to_string(text->size()));
  if (auto* stream = std::get_if<StreamBody>(&req.body))
    head.set(bhttp::field::content_length, std::to_string(stream->length));
  bhttp::request_serializer<bhttp::empty_body> serializer(head);
  c.arm(c.read_idle);
  auto [wec, wn] = co_await std::visit(
      [&](auto& s) { return bhttp::async_write_header(s, serializer, tuple_awaitable); }, c.stream);
  (void)wn;
  if (wec) c.fail(wec, "error sending the request");
  if (auto* text = std::get_if<std::string>(&req.body)) co_await write_all(c, text->data(), text->size());
  if (auto* stream = std::get_if<StreamBody>(&req.body)) co_await write_stream_body(c, *stream);

  auto impl = std::make_unique<Response::Impl>();
  impl->conn = conn;
  impl->parser.header_limit(256 * 1024);
  // A download may be of any size and is not held in memory here; read_all applies a limit of its
  // own.
  impl->parser.body_limit(boost::none);
  // An answer to HEAD can announce a length but carries no body, and without this the parser would
  // wait for one.
  if (req.method == "HEAD") impl->parser.skip(true);
  c.arm(c.read_idle);
  auto [rec, rn] = co_await std::visit(
      [&](auto& s) { return bhttp::async_read_header(s, c.buffer, impl->parser, tuple_awaitable); }, c.stream);
  (void)rn;
  if (rec) c.fail(rec, "error reading the response");
  for (const auto& field : impl->parser.get()) {
    std::string name(field.name_string());
    for (char& ch : name) ch = ascii_lower(ch);
    impl->headers.emplace_back(std::move(name), std::string(field.value()));
  }
  co_return std::make_unique<Response>(std::move(impl));
}

}  // namespace

Client::Client(std::string user_agent, Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->user_agent = std::move(user_agent);
  impl_->limits = limits;
  boost::system::error_code ec;
  impl_->tls.set_default_verify_paths(ec);
  if (!ec) impl_->tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) throw std::runtime_error("HTTP-Client");
}

Client::~Client() = default;

void Client::set_limits(Limits limits) {
  std::lock_guard lock(impl_->m);
  impl_->limits = limits;
}

Task<std::unique_ptr<Response>> Client::send(Request request) {
  Limits limits;
  {
    // Copied under the lock, so set_limits affects later sends only and the mutex is not held
    // across a co_await.
    std::lock_guard lock(impl_->m);
    limits = impl_->limits;
  }
  // Runs before the URL is parsed and any connection is opened, so a bad request costs no network
  // traffic.
  check_request(request);
  Url u = parse_url(request.url);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto conn = std::make_shared<Connection>(strand, u.tls, impl_->tls, limits.read_idle, request.url);
  // run_on, not a bare co_spawn: Boost 1.81's co_spawn hands a late cancel a pointer into the ended exchange.
  co_return co_await run_on(strand, exchange(conn, std::move(request), std::move(u), limits, impl_->user_agent));
}

Client& http_client() {
  // Built on the first call, and once only even when threads race. If the constructor throws, the
  // next call tries again.
  static Client client("Orbekhost-Manager/" + std::string(config::version), Limits{});
  return client;
}

bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// Encodes byte by byte, so a UTF-8 character becomes one escape per byte: "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace ob::http
