// TLS on a data connection: records read straight from the socket many at a time, and written into a buffer that
// goes out in one send per write.
#include "fs/ftp/data_tls.h"

#include "core/app_error.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>

#include <cerrno>
#include <utility>

namespace ob {
namespace {

// What one socket read may bring: the records of a whole copy step.
constexpr std::size_t read_ahead_bytes = 256 * 1024;
// Room for the records of a whole copy step (256 KiB) and their framing: one write, one send.
constexpr std::size_t send_buffer_bytes = 320 * 1024;

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Before each call of the TLS stack: what failure() reads afterwards is then this call's own.
void fresh_errors() {
  ERR_clear_error();
  errno = 0;
}

}  // namespace

DataTls::DataTls(asio::ip::tcp::socket& socket, asio::ssl::context& ctx) : socket_(socket) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* in = ssl_ ? BIO_new_socket(socket.native_handle(), BIO_NOCLOSE) : nullptr;
  BIO* records = nullptr;
  // The TLS stack's end holds the records to send; ours never carries anything the other way.
  if (!in || BIO_new_bio_pair(&records, send_buffer_bytes, &out_, 1) != 1) {
    if (in) BIO_free(in);
    if (ssl_) SSL_free(ssl_);
    throw AppError::with_source("tls", "Could not set up TLS for the data connection");
  }
  SSL_set_bio(ssl_, in, records);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, read_ahead_bytes);
  SSL_set_connect_state(ssl_);
}

DataTls::~DataTls() {
  SSL_free(ssl_);
  BIO_free(out_);
}

boost::system::error_code DataTls::failure(int ret) const {
  int saved_errno = errno;
  int kind = SSL_get_error(ssl_, ret);
  unsigned long code = ERR_peek_error();  // the first, as Asio reports it
  ERR_clear_error();
  switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (code == 0 && saved_errno != 0) return {saved_errno, boost::system::system_category()};
      if (code == 0) return asio::ssl::error::stream_truncated;
      break;
    default: break;
  }
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  if (code == 0) return asio::ssl::error::unexpected_result;
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

Task<boost::system::error_code> DataTls::send_pending() {
  for (;;) {
    char* at = nullptr;
    int n = BIO_nread0(out_, &at);
    if (n <= 0) co_return boost::system::error_code();
    auto size = static_cast<std::size_t>(n);
    boost::system::error_code ec;
    std::size_t sent = socket_.write_some(asio::buffer(at, size), ec);
    if (ec && !would_block(ec)) co_return ec;
    if (sent < size) {
      auto [wec, more] = co_await asio::async_write(socket_, asio::buffer(at + sent, size - sent),
                                                    asio::as_tuple(asio::use_awaitable));
      (void)more;
      if (wec) co_return wec;
    }
    BIO_nread(out_, &at, n);
  }
}

Task<boost::system::error_code> DataTls::wait_readable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Task<boost::system::error_code> DataTls::handshake() {
  for (;;) {
    fresh_errors();
    int ret = SSL_do_handshake(ssl_);
    auto ec = ret == 1 ? boost::system::error_code() : failure(ret);
    if (auto sent = co_await send_pending()) co_return sent;
    if (ret == 1 || !would_block(ec)) co_return ec;
    // Wants more of the peer's bytes, or room for its own, which the send has just made.
    if (SSL_want_read(ssl_))
      if (auto wec = co_await wait_readable()) co_return wec;
  }
}

std::size_t DataTls::read_some(asio::mutable_buffer buf, boost::system::error_code& ec) {
  fresh_errors();
  std::size_t n = 0;
  if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) {
    ec = {};
    return n;
  }
  ec = failure(0);
  return 0;
}

Task<DataTls::Result> DataTls::async_read_some(asio::mutable_buffer buf) {
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = read_some(buf, ec);
    if (!would_block(ec)) co_return Result{ec, n};
    // A message of the peer (a key update) may have wanted an answer.
    if (auto sent = co_await send_pending()) co_return Result{sent, 0};
    if (SSL_want_read(ssl_))
      if (auto wec = co_await wait_readable()) co_return Result{wec, 0};
  }
}

Task<DataTls::Result> DataTls::write(asio::const_buffer bytes) {
  for (;;) {
    fresh_errors();
    std::size_t n = 0;
    // Without partial writes a write that found the buffer full goes on, given the same bytes again.
    int ret = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    auto ec = ret == 1 ? boost::system::error_code() : failure(0);
    if (auto sent = co_await send_pending()) co_return Result{sent, 0};
    if (ret == 1) co_return Result{ec, n};
    if (!would_block(ec)) co_return Result{ec, 0};
    if (SSL_want_read(ssl_))
      if (auto wec = co_await wait_readable()) co_return Result{wec, 0};
  }
}

Task<boost::system::error_code> DataTls::shutdown() {
  for (bool sent_ours = false;;) {
    fresh_errors();
    int ret = SSL_shutdown(ssl_);
    auto ec = ret < 0 ? failure(ret) : boost::system::error_code();
    if (auto sent = co_await send_pending()) co_return sent;
    if (ret == 1) co_return ec;
    // 0: ours went out; the next call reads the peer's, if it has come.
    if (ret == 0 && !std::exchange(sent_ours, true)) continue;
    if (ret < 0 && !would_block(ec)) co_return ec;
    if (ret == 0 || SSL_want_read(ssl_))
      if (auto wec = co_await wait_readable()) co_return wec;
  }
}

}  // namespace ob
