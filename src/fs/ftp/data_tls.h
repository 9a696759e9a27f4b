// TLS on an FTP data connection, driven here rather than through Asio's TLS stream, which moves one record (16 KiB)
// per socket call through 17 KiB buffers: here one socket read brings as many records as have arrived, and a write
// goes out as all its records in one send.
#pragma once

#include "core/runtime.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <tuple>

namespace ob {

// Errors come as Asio's TLS stream gives them: eof at the peer's close_notify, ssl::error::stream_truncated at an
// end without one, the TLS stack's own codes in Asio's ssl category. The socket stays the caller's and must be
// non-blocking; every wait on it is an Asio wait that its cancel or close ends.
class DataTls {
 public:
  using Result = std::tuple<boost::system::error_code, std::size_t>;
  DataTls(asio::ip::tcp::socket& socket, asio::ssl::context& ctx);
  DataTls(const DataTls&) = delete;
  DataTls& operator=(const DataTls&) = delete;
  ~DataTls();

  SSL* native_handle() const { return ssl_; }
  // The client side of the handshake.
  Task<boost::system::error_code> handshake();
  // Decrypted bytes that are there without waiting (at most one record); would_block when there are none.
  std::size_t read_some(asio::mutable_buffer buf, boost::system::error_code& ec);
  // The same, waiting until some have come.
  Task<Result> async_read_some(asio::mutable_buffer buf);
  // All of bytes, encrypted and sent.
  Task<Result> write(asio::const_buffer bytes);
  // Sends close_notify and waits for the peer's.
  Task<boost::system::error_code> shutdown();

 private:
  // The outcome of the SSL call that returned ret, taken at once (the error queue belongs to the thread).
  boost::system::error_code failure(int ret) const;
  // Sends what the TLS stack has written.
  Task<boost::system::error_code> send_pending();
  Task<boost::system::error_code> wait_readable();

  asio::ip::tcp::socket& socket_;
  SSL* ssl_ = nullptr;
  BIO* out_ = nullptr;  // our end of the pair the TLS stack writes records into
};

}  // namespace ob
