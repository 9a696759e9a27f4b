// FTP control connection: reply reading, login, passive data connections and transfers.
#include "fs/ftp/client.h"

#include "core/error_map.h"
#include "fs/ftp/data_tls.h"
#include "fs/ftp/tls.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace ob {
namespace {

constexpr std::size_t max_line = 0x10000;
// A hostile server could send a listing without end.
constexpr std::size_t max_listing_bytes = 64u << 20;
// The longest wait of a transfer: a step of the exchange (opening it, its final reply), or a data connection that
// moves no byte and holds a copy slot and a pooled connection for nothing.
constexpr auto wait_limit = std::chrono::seconds(30);
// How long a failed data connect waits for the refusal of the transfer command that went out before it.
constexpr auto refusal_grace = std::chrono::seconds(2);
// How long a download's piece waits for more bytes before it goes on to the target, less than half full.
constexpr auto gather_time = std::chrono::milliseconds(20);

[[noreturn]] void io_failed(const boost::system::error_code& ec) {
  FtpError error;
  error.kind = FtpError::Kind::io;
  error.io = io_error_from(ec);
  throw map_ftp_error(error);
}

[[noreturn]] void reply_failed(const FtpReply& reply) {
  FtpError error;
  error.kind = FtpError::Kind::reply;
  error.reply_code = reply.code;
  error.text = reply.text;
  throw map_ftp_error(error);
}

[[noreturn]] void bad_reply(std::string text) {
  FtpError error;
  error.kind = FtpError::Kind::bad_reply;
  error.text = std::move(text);
  throw map_ftp_error(error);
}

[[noreturn]] void tls_failed(const boost::system::error_code& ec) {
  FtpError error;
  error.kind = FtpError::Kind::tls;
  error.text = ec.message();
  throw map_ftp_error(error);
}

// The name the certificate must carry: an address for IP literals (no SNI), else a host name.
void set_server_name(SSL* ssl, const std::string& name) {
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set1_host(ssl, name.c_str());
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
}

// 0xFF is the Telnet IAC byte on the control connection: a 0xFF in a name goes doubled.
std::string control_line(std::string line) {
  for (std::size_t at = line.find('\xff'); at != std::string::npos; at = line.find('\xff', at + 2))
    line.insert(at, 1, '\xff');
  return line + "\r\n";
}

int reply_code(std::string_view line) {
  if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// One timer for a whole transfer instead of one per wait: a wait (a step of the exchange, or a wait for data) that
// has lasted the limit cancels both connections' waits. Runs on the transfer's strand; after stop() its last
// handler touches nothing but itself.
class DataWatchdog : public std::enable_shared_from_this<DataWatchdog> {
 public:
  using Clock = std::chrono::steady_clock;
  DataWatchdog(Strand strand, FtpClient& client) : timer_(std::move(strand)), client_(client) {}
  void start() { arm(Clock::now() + wait_limit); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  void waiting() {
    waiting_ = true;
    since_ = Clock::now();
  }
  void moved() { waiting_ = false; }
  bool expired() const { return expired_; }

 private:
  void arm(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->check(); });
  }
  void check() {
    if (stopped_) return;
    auto now = Clock::now();
    if (waiting_ && now - since_ >= wait_limit) {
      expired_ = true;
      client_.cancel_waits();
      return;
    }
    arm((waiting_ ? since_ : now) + wait_limit);
  }
  asio::steady_timer timer_;
  FtpClient& client_;
  Clock::time_point since_;
  bool waiting_ = false;
  bool stopped_ = false;
  bool expired_ = false;
};

namespace {

// A wait on the data connection under the watchdog; its cancellation by the watchdog is the silence.
template <class Op>
Task<std::size_t> watched(DataWatchdog& dog, Op op, const char* silent) {
  dog.waiting();
  auto [ec, n] = co_await std::move(op);
  dog.moved();
  if (ec == asio::error::operation_aborted && dog.expired()) throw io_error(IoKind::timed_out, silent);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw io_error_from(ec);
  co_return n;
}

// A step of the exchange under the watchdog: one that outlasts the limit is a "timeout", as any other step.
Task<void> watched_step(DataWatchdog& dog, Task<void> task) {
  dog.waiting();
  std::exception_ptr failed;
  try {
    co_await std::move(task);
  } catch (...) {
    failed = std::current_exception();
  }
  dog.moved();
  if (failed && dog.expired()) fail("timeout");
  if (failed) std::rethrow_exception(failed);
}

// The data socket is non-blocking: a read or write that cannot go on at once answers instead of holding a run-time
// thread, so everything that waits is an asynchronous wait that a cancel or the watchdog ends.
// Hands on everything that has already arrived, up to the whole buffer, and waits for more while the buffer is less
// than half full and its first bytes came moments ago: one wait per TLS record or per few kilobytes costs more than
// the bytes themselves, and each handed-on piece wakes the copy's other side.
class DataReader final : public ByteReader {
 public:
  DataReader(asio::ip::tcp::socket& s, DataTls* tls, DataWatchdog& dog) : s_(s), tls_(tls), dog_(dog) {}
  Task<std::size_t> read(std::span<char> buf) override {
    std::size_t n = take_ready(buf);
    auto first = std::chrono::steady_clock::now();
    while (!ended_ && !buf.empty() && n <= buf.size() / 2) {
      if (n > 0 && std::chrono::steady_clock::now() - first >= gather_time) break;
      std::size_t got = co_await wait_and_read(buf.subspan(n));
      if (n == 0) first = std::chrono::steady_clock::now();
      n += got;
    }
    co_return n;
  }

 private:
  // One waiting read, then what else is there.
  Task<std::size_t> wait_and_read(std::span<char> buf) {
    auto b = asio::buffer(buf.data(), buf.size());
    const char* silent = "The server sent no data for 30 seconds";
    std::size_t n = tls_ ? co_await watched(dog_, tls_->async_read_some(b), silent)
                         : co_await watched(dog_, s_.async_read_some(b, asio::as_tuple(asio::use_awaitable)), silent);
    if (n == 0) ended_ = true;
    co_return n + take_ready(buf.subspan(n));
  }
  // Reads that complete without waiting; the end of the data is kept for the next call.
  std::size_t take_ready(std::span<char> buf) {
    std::size_t n = 0;
    while (n < buf.size() && !ended_) {
      boost::system::error_code ec;
      auto b = asio::buffer(buf.data() + n, buf.size() - n);
      n += tls_ ? tls_->read_some(b, ec) : s_.read_some(b, ec);
      if (would_block(ec)) break;
      if (ec == asio::error::eof) ended_ = true;
      else if (ec) throw io_error_from(ec);
    }
    return n;
  }

  asio::ip::tcp::socket& s_;
  DataTls* tls_;
  DataWatchdog& dog_;
  bool ended_ = false;
};

class DataWriter final : public ByteWriter {
 public:
  DataWriter(asio::ip::tcp::socket& s, DataTls* tls, DataWatchdog& dog) : s_(s), tls_(tls), dog_(dog) {}
  // A plain socket first takes what fits without waiting; only the rest waits. TLS sends all the records of a write
  // itself, the same way.
  Task<std::size_t> write(std::span<const char> bytes) override {
    const char* silent = "The server took no data for 30 seconds";
    if (tls_) co_return co_await watched(dog_, tls_->write(asio::buffer(bytes.data(), bytes.size())), silent);
    std::size_t n = write_ready(bytes);
    if (n < bytes.size()) {
      auto b = asio::buffer(bytes.data() + n, bytes.size() - n);
      n += co_await watched(dog_, asio::async_write(s_, b, asio::as_tuple(asio::use_awaitable)), silent);
    }
    co_return n;
  }
  Task<void> flush() override { co_return; }

 private:
  std::size_t write_ready(std::span<const char> bytes) {
    boost::system::error_code ec;
    std::size_t n = s_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (would_block(ec)) return 0;
    if (ec) throw io_error_from(ec);
    return n;
  }
  asio::ip::tcp::socket& s_;
  DataTls* tls_;
  DataWatchdog& dog_;
};

// A listing's bytes, up to its limit.
class ListingSink final : public ByteWriter {
 public:
  explicit ListingSink(std::string& all) : all_(all) {}
  Task<std::size_t> write(std::span<const char> bytes) override {
    all_.append(bytes.data(), bytes.size());
    if (all_.size() > max_listing_bytes)
      throw AppError::with_source("too_large", "The folder listing is larger than 64 MiB");
    co_return bytes.size();
  }
  Task<void> flush() override { co_return; }

 private:
  std::string& all_;
};

}  // namespace

FtpClient::FtpClient(asio::ip::tcp::socket socket) : control_(std::move(socket)) {
  // A control connection idles through long transfers; keep-alive keeps middle boxes from forgetting it.
  boost::system::error_code ec;
  control_.set_option(asio::socket_base::keep_alive(true), ec);
  // Reads and writes that can go on at once do so without a wait; only the rest waits.
  control_.non_blocking(true, ec);
}
FtpClient::~FtpClient() { release_waiting_server(); }

Task<std::unique_ptr<FtpClient>> FtpClient::start(asio::ip::tcp::socket socket) {
  std::unique_ptr<FtpClient> client(new FtpClient(std::move(socket)));
  co_await client->read_greeting();
  co_return client;
}

Task<std::unique_ptr<FtpClient>> FtpClient::start_implicit(asio::ip::tcp::socket socket, asio::ssl::context& ctx,
                                                           std::string server_name) {
  std::unique_ptr<FtpClient> client(new FtpClient(std::move(socket)));
  co_await client->handshake(ctx, std::move(server_name));
  co_await client->read_greeting();
  // Some servers (vsftpd among them) keep data connections in the clear until asked, even on implicit TLS.
  co_await client->protect_data();
  co_return client;
}

Task<void> FtpClient::handshake(asio::ssl::context& ctx, std::string server_name) {
  ctx_ = &ctx;
  server_name_ = std::move(server_name);
  tickets_ = std::make_unique<TicketBox>();
  tls_ = std::make_unique<TlsStream>(control_, ctx);
  set_server_name(tls_->native_handle(), server_name_);
  tickets_->attach(tls_->native_handle());
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) tls_failed(ec);
}

Task<void> FtpClient::upgrade(asio::ssl::context& ctx, std::string server_name) {
  co_await expect("AUTH TLS", {234});
  co_await handshake(ctx, std::move(server_name));
  co_await protect_data();
}

Task<void> FtpClient::protect_data() {
  co_await expect("PBSZ 0", {200});
  co_await expect("PROT P", {200});
}

Task<void> FtpClient::read_greeting() {
  // A 120 reply ("ready in a moment") is followed by the real greeting.
  for (;;) {
    auto reply = co_await read_reply();
    if (reply.code == 120) continue;
    if (reply.code != 220) reply_failed(reply);
    co_return;
  }
}

Task<std::string> FtpClient::read_line() {
  // Replies often come several at once: a line already read needs no wait (and no trip through the run time).
  if (auto nl = buffer_.find('\n'); nl != std::string::npos) co_return take_line(nl + 1);
  if (auto nl = read_ready(); nl != std::string::npos) co_return take_line(nl + 1);
  auto dyn = asio::dynamic_buffer(buffer_, max_line);
  auto [ec, n] = tls_ ? co_await asio::async_read_until(*tls_, dyn, '\n', asio::as_tuple(asio::use_awaitable))
                      : co_await asio::async_read_until(control_, dyn, '\n', asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::not_found) bad_reply("Reply line too long");
  if (ec) io_failed(ec);
  co_return take_line(n);
}

std::size_t FtpClient::read_ready() {
  char chunk[4096];
  for (;;) {
    boost::system::error_code ec;
    auto b = asio::buffer(chunk, sizeof chunk);
    std::size_t n = tls_ ? tls_->read_some(b, ec) : control_.read_some(b, ec);
    // Errors and the end come again to the waiting read.
    if (ec || n == 0 || buffer_.size() + n > max_line) return std::string::npos;
    buffer_.append(chunk, n);
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) return nl;
  }
}

std::string FtpClient::take_line(std::size_t n) {
  std::string line = buffer_.substr(0, n - 1);
  buffer_.erase(0, n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Task<FtpReply> FtpClient::read_reply() {
  FtpReply reply;
  std::string first = co_await read_line();
  reply.code = reply_code(first);
  if (reply.code < 100) bad_reply("Malformed reply: " + first);
  reply.text = first;
  if (first.size() > 3 && first[3] == '-') {
    // A multi-line reply ends with the same code followed by a space.
    std::string end = first.substr(0, 3) + " ";
    for (;;) {
      std::string line = co_await read_line();
      reply.text += "\n" + line;
      if (line.starts_with(end) || line == first.substr(0, 3)) break;
      if (reply.text.size() > max_line * 4) bad_reply("Reply too long");
    }
  }
  co_return reply;
}

Task<void> FtpClient::write_control(std::string bytes) {
  std::size_t sent = 0;
  // A command line fits the socket at once: no wait. TLS always waits (a record cut short must be finished first).
  if (!tls_) {
    boost::system::error_code ec;
    sent = control_.write_some(asio::buffer(bytes), ec);
    if (ec && !would_block(ec)) io_failed(ec);
    if (sent == bytes.size()) co_return;
  }
  auto rest = asio::buffer(bytes) + sent;
  auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, rest, asio::as_tuple(asio::use_awaitable))
                      : co_await asio::async_write(control_, rest, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) io_failed(ec);
}

Task<void> FtpClient::write_checked(std::string lines) {
  if (!std::exchange(noop_due_, false)) {
    co_await write_control(std::move(lines));
    co_return;
  }
  try {
    co_await write_control(control_line("NOOP") + lines);
    if ((co_await read_reply()).code == 200) co_return;
  } catch (const AppError&) {
  }
  throw FtpStale();
}

Task<FtpReply> FtpClient::send(std::string line) {
  line = control_line(std::move(line));
  // Commands that change nothing ride behind the NOOP without waiting for its answer; the others wait for it.
  bool harmless = line.starts_with("PASV") || line.starts_with("EPSV") || line.starts_with("CWD ") ||
                  line == "PWD\r\n";
  if (noop_due_ && !harmless) co_await write_checked(std::string());
  co_await write_checked(std::move(line));
  co_return co_await read_reply();
}

Task<FtpReply> FtpClient::expect(std::string line, std::initializer_list<int> ok) {
  auto reply = co_await send(std::move(line));
  if (std::find(ok.begin(), ok.end(), reply.code) == ok.end()) reply_failed(reply);
  co_return reply;
}

Task<void> FtpClient::login(const std::string& user, const std::string& password) {
  auto reply = co_await expect("USER " + user, {230, 331});
  if (reply.code == 331) co_await expect("PASS " + password, {230, 202});
}

Task<std::string> FtpClient::pwd() {
  auto reply = co_await expect("PWD", {257});
  // The name is quoted; a doubled quote stands for one.
  auto open = reply.text.find('"');
  if (open == std::string::npos) bad_reply("No directory in the PWD reply: " + reply.text);
  std::string dir;
  for (std::size_t i = open + 1; i < reply.text.size(); ++i) {
    if (reply.text[i] != '"') {
      dir += reply.text[i];
    } else if (i + 1 < reply.text.size() && reply.text[i + 1] == '"') {
      dir += '"';
      ++i;
    } else {
      co_return dir;
    }
  }
  bad_reply("No directory in the PWD reply: " + reply.text);
}

std::uint16_t FtpClient::passive_port(const FtpReply& reply) const {
  if (extended_) {
    if (reply.code != 229) reply_failed(reply);
    auto open = reply.text.find('(');
    auto close = reply.text.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos || close - open < 6)
      bad_reply("Malformed EPSV reply: " + reply.text);
    std::string inner = reply.text.substr(open + 1, close - open - 1);
    char d = inner[0];
    if (inner.size() < 5 || inner[1] != d || inner[2] != d || inner.back() != d)
      bad_reply("Malformed EPSV reply: " + reply.text);
    std::string port = inner.substr(3, inner.size() - 4);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoul(port) > 65535)
      bad_reply("Malformed EPSV reply: " + reply.text);
    return static_cast<std::uint16_t>(std::stoul(port));
  }
  if (reply.code != 227) reply_failed(reply);
  // h1,h2,h3,h4,p1,p2 somewhere after the code; the address is not used (the control peer's is).
  std::vector<unsigned> nums;
  unsigned cur = 0;
  bool in = false;
  for (char c : std::string_view(reply.text).substr(std::min<std::size_t>(4, reply.text.size()))) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<unsigned>(c - '0');
      if (cur > 255) break;
      in = true;
    } else if (in) {
      nums.push_back(cur);
      cur = 0;
      in = false;
      if (c != ',' && nums.size() < 6) nums.clear();
      if (nums.size() == 6) break;
    }
  }
  if (in && nums.size() == 5) nums.push_back(cur);
  if (nums.size() != 6) bad_reply("Malformed PASV reply: " + reply.text);
  return static_cast<std::uint16_t>(nums[4] * 256 + nums[5]);
}

Task<void> FtpClient::open_data(std::string command) {
  data_tls_.reset();
  data_.reset();
  data_done_ = false;
  std::uint16_t port = passive_port(co_await send(extended_ ? "EPSV" : "PASV"));
  boost::system::error_code ec;
  auto peer = control_.remote_endpoint(ec);
  if (ec) io_failed(ec);
  // The transfer command goes out before the connect: its answer and the data connection are on their way together.
  // From here until the data connection is made the server waits for it.
  co_await write_control(control_line(std::move(command)));
  awaited_ = asio::ip::tcp::endpoint(peer.address(), port);
  // Made in place, so that the watchdog's cancel reaches the connect.
  auto& data = data_.emplace(control_.get_executor());
  auto [cec] = co_await data.async_connect(*awaited_, asio::as_tuple(asio::use_awaitable));
  // A connect broken off still leaves the server waiting; one that was made or failed does not.
  if (cec != asio::error::operation_aborted) awaited_.reset();
  if (cec) co_await data_connect_failed(cec);
  data.set_option(asio::socket_base::keep_alive(true), ec);
  // Without it the close_notify after an upload's last record waits for the server's delayed ACK (about 40 ms).
  data.set_option(asio::ip::tcp::no_delay(true), ec);
  data.non_blocking(true, ec);
  if (ec) io_failed(ec);
  if (!tls_) {
    auto reply = co_await read_reply();
    if (reply.code >= 300) reply_failed(reply);
    data_done_ = reply.code >= 200;
  } else {
    // The handshake starts right away; servers wait for it before they answer.
    data_tls_ = std::make_unique<DataTls>(*data_, *ctx_);
    set_server_name(data_tls_->native_handle(), server_name_);
    tickets_->resume(data_tls_->native_handle(), tls_->native_handle());
    share_key_as(data_tls_->native_handle(), tls_->native_handle());
    // Both run until each has ended: a refusal closes the data connection, which ends a handshake the server
    // never answers, and a handshake the server broke off still waits for the reply that says why.
    auto handshake_or_refusal = [](FtpClient& self) -> Task<FtpReply> {
      auto answer = [](FtpClient& self) -> Task<FtpReply> {
        FtpReply reply;
        std::exception_ptr lost;  // a lost control connection ends the handshake too
        try {
          reply = co_await self.read_reply();
        } catch (...) {
          lost = std::current_exception();
        }
        if (lost || reply.code >= 300) {
          boost::system::error_code ec;
          self.data_->close(ec);
        }
        if (lost) std::rethrow_exception(lost);
        co_return reply;
      };
      // The handshake runs as a task on this strand too: its socket steps then never overlap the close above.
      auto handshake = [](FtpClient& self) -> Task<boost::system::error_code> {
        co_return co_await self.data_tls_->handshake();
      };
      auto ex = co_await asio::this_coro::executor;
      auto [order, lost, hec, error, reply] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, handshake(self), asio::deferred),
                                                           asio::co_spawn(ex, answer(self), asio::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      if (lost) std::rethrow_exception(lost);
      if (error) std::rethrow_exception(error);
      if (reply.code >= 300) reply_failed(reply);
      if (hec) tls_failed(hec);
      co_return reply;
    };
    auto reply = co_await on_own_strand(handshake_or_refusal(*this));
    data_done_ = reply.code >= 200;
  }
}

Task<void> FtpClient::data_connect_failed(boost::system::error_code ec) {
  // A server that refused the transfer command may have closed its passive port before the connect came: its
  // answer says why. Without an answer soon the command's answer would come out of step: the connection goes.
  auto reply = co_await with_timeout(read_reply(), refusal_grace);
  if (reply && reply->code >= 300) reply_failed(*reply);
  abandon();
  io_failed(ec);
}

namespace {

// A connection to a passive port that only ends the server's wait for it.
Task<void> knock(asio::ip::tcp::endpoint at) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [](asio::ip::tcp::socket& s, asio::ip::tcp::endpoint at) -> Task<void> {
    co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
  };
  co_await with_timeout(connect(socket, at), wait_limit);
}

}  // namespace

void FtpClient::release_waiting_server() {
  // A server that took the transfer command waits for its data connection (some for ever) and holds the session
  // meanwhile: it gets one, empty, and ends the transfer.
  if (auto at = std::exchange(awaited_, std::nullopt)) spawn(knock(*at));
}

void FtpClient::abandon() {
  release_waiting_server();
  abandoned_ = true;
  boost::system::error_code ec;
  data_tls_.reset();
  if (data_) data_->close(ec);
  control_.close(ec);
}

void FtpClient::cancel_waits() {
  boost::system::error_code ec;
  control_.cancel(ec);
  if (data_) data_->cancel(ec);
}

// The whole transfer on one strand of its own under one watchdog: no hop between its steps, and the connections of a
// job run side by side. The caller's cancel reaches the waits through run_on.
template <class Copy>
Task<std::uint64_t> FtpClient::watched_transfer(std::string command, Copy copy) {
  Strand strand = asio::make_strand(runtime_executor());
  auto body = [](FtpClient& self, Strand strand, std::string command, Copy copy) -> Task<std::uint64_t> {
    auto dog = std::make_shared<DataWatchdog>(strand, self);
    dog->start();
    auto step = [&dog](Task<void> task) { return watched_step(*dog, std::move(task)); };
    std::uint64_t n = 0;
    try {
      co_await step(self.open_data(std::move(command)));
      try {
        n = co_await copy(self, *dog);
      } catch (...) {
        // A transfer stopped half way leaves the connection unusable, whatever stopped it.
        self.abandon();
        throw;
      }
      co_await step(self.finish_data());
    } catch (...) {
      dog->stop();
      throw;
    }
    dog->stop();
    co_return n;
  };
  co_return co_await run_on(strand, body(*this, strand, std::move(command), std::move(copy)));
}

Task<std::uint64_t> FtpClient::download(std::string command, ByteWriter& sink) {
  co_return co_await watched_transfer(std::move(command),
                                      [&sink](FtpClient& self, DataWatchdog& dog) -> Task<std::uint64_t> {
                                        DataReader reader(*self.data_, self.data_tls_.get(), dog);
                                        co_return co_await copy_stream(reader, sink);
                                      });
}

Task<std::uint64_t> FtpClient::upload(std::string command, ByteReader& source) {
  co_return co_await watched_transfer(std::move(command),
                                      [&source](FtpClient& self, DataWatchdog& dog) -> Task<std::uint64_t> {
                                        DataWriter writer(*self.data_, self.data_tls_.get(), dog);
                                        co_return co_await copy_stream(source, writer);
                                      });
}

Task<void> FtpClient::finish_data() {
  if (data_tls_) {
    // close_notify on every data connection, downloads included: without it the server drops the session.
    co_await data_tls_->shutdown();
    data_tls_.reset();
  }
  if (data_) {
    boost::system::error_code ec;
    data_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    data_->close(ec);
    data_.reset();
  }
  if (data_done_) co_return;
  auto reply = co_await read_reply();
  if (reply.code != 226 && reply.code != 250) reply_failed(reply);
}

Task<std::vector<std::string>> FtpClient::read_lines(std::string command) {
  std::string all;
  ListingSink sink(all);
  co_await download(std::move(command), sink);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t nl = all.find('\n', at);
    if (nl == std::string::npos) nl = all.size();
    std::string line = all.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    at = nl + 1;
  }
  co_return lines;
}

}  // namespace ob
