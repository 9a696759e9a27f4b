// The one HTTP(S) client of the program: streamed request and response bodies, no redirects, idle time-outs.
#pragma once

#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ob::http {

using Duration = std::chrono::steady_clock::duration;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A producer of request-body bytes. read() answers 0 only at the end; an AppError it throws ends the send.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Task<std::size_t> read(char* buffer, std::size_t size) = 0;
};

struct StreamBody {
  std::shared_ptr<ByteSource> source;
  std::uint64_t length = 0;  // sent as content-length; the source must deliver exactly this many bytes
};

struct Request {
  std::string method;
  std::string url;  // http:// or https://, host, optional port, path and query
  Headers headers;  // sent in this order after Host and User-Agent
  std::variant<std::monostate, std::string, StreamBody> body;
  // Limit for the whole exchange, from connecting until the response body has been read to its end.
  std::optional<Duration> timeout;
};

// A response whose status and headers have arrived; the body is read by the holder. Dropping it closes the
// connection.
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  ~Response();

  std::uint16_t status() const;
  const Headers& headers() const;  // names in lower case
  std::optional<std::string> header(std::string_view lower_name) const;
  // The body length when the response announced it exactly (content-length, no chunking).
  std::optional<std::uint64_t> content_length() const;
  // Up to size body bytes; 0 at the end. Failures and time-outs throw the mapped HTTP error.
  Task<std::size_t> read_some(char* buffer, std::size_t size);
  // The whole body, at most `limit` bytes; a longer one fails with "too_large" (details: the limit) as soon as it
  // passes the limit, so a peer cannot make us hold more.
  Task<std::string> read_all(std::size_t limit);
  // True once a read failed because the peer closed the connection before the body's announced end.
  bool cut_short() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Limits {
  Duration connect = std::chrono::seconds(10);    // TCP connect and TLS handshake
  Duration read_idle = std::chrono::seconds(60);  // longest wait for the next data on an open connection
};

class Client {
 public:
  Client(std::string user_agent, Limits limits);
  ~Client();
  // Sends the request and answers once the status line and headers have arrived, whatever the status.
  // Transport failures and time-outs throw map_http_error's AppError ("offline" or "timeout").
  Task<std::unique_ptr<Response>> send(Request request);
  void set_limits(Limits limits);  // for tests

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client with the program's user agent, built on first use.
Client& http_client();

// An HTTP token (methods, header names): one or more ASCII letters, digits or "!#$%&'*+-.^_`|~".
bool is_token(std::string_view text);

// application/x-www-form-urlencoded: space as "+", only ASCII letters, digits and "*-._" kept.
std::string form_encode(std::string_view text);

}  // namespace ob::http
