// One FTP control connection over Asio: replies, login, commands and passive data connections.
#pragma once

#include "core/runtime.h"
#include "fs/stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ob {

class DataTls;
class TicketBox;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

struct FtpReply {
  int code = 0;
  std::string text;  // every line of the reply, without the final line end
};

// A reused connection that failed its NOOP: nothing else was done on it, and the caller goes on with another.
struct FtpStale : std::runtime_error {
  FtpStale() : std::runtime_error("The idle connection no longer answers") {}
};

// Every failure is thrown as the AppError that map_ftp_error gives it.
class FtpClient {
 public:
  // Reads the greeting on a connected socket.
  static Task<std::unique_ptr<FtpClient>> start(asio::ip::tcp::socket socket);
  // The TLS handshake from the first byte, then the greeting; data connections are protected.
  static Task<std::unique_ptr<FtpClient>> start_implicit(asio::ip::tcp::socket socket, asio::ssl::context& ctx,
                                                         std::string server_name);
  ~FtpClient();

  // "AUTH TLS", the handshake, then "PBSZ 0" and "PROT P".
  Task<void> upgrade(asio::ssl::context& ctx, std::string server_name);

  // Sends one command line and reads its whole reply.
  Task<FtpReply> send(std::string line);
  // The same; any reply whose code is not in ok fails.
  Task<FtpReply> expect(std::string line, std::initializer_list<int> ok);

  // "USER", then "PASS" when the server asks for it.
  Task<void> login(const std::string& user, const std::string& password);
  // The directory named by the 257 reply of "PWD".
  Task<std::string> pwd();
  // "EPSV" instead of "PASV" for every later data connection.
  void use_extended_passive(bool on) { extended_ = on; }

  // A transfer: a new data connection for command ("RETR", "STOR", a listing), its bytes into sink or source's
  // bytes onto it, then its final reply. Opening it and the final reply fail with "timeout" after 30 seconds, the
  // copy when no byte moves for 30 seconds; a failure of the copy leaves the client abandoned.
  Task<std::uint64_t> download(std::string command, ByteWriter& sink);
  Task<std::uint64_t> upload(std::string command, ByteReader& source);
  // A whole listing: the data connection's lines without line ends.
  Task<std::vector<std::string>> read_lines(std::string command);

  // A connection taken from the idle ones: its next command goes out behind a "NOOP", and a failed "NOOP" throws
  // FtpStale.
  void check_before_next_command() { noop_due_ = true; }

  asio::ip::tcp::socket& control() { return control_; }
  // Closes both connections after a transfer stopped half way; the client is then only good for dropping.
  void abandon();
  bool abandoned() const { return abandoned_; }
  // Ends the waits on both connections (a transfer's watchdog, on the transfer's strand).
  void cancel_waits();

 private:
  void release_waiting_server();
  explicit FtpClient(asio::ip::tcp::socket socket);
  Task<FtpReply> read_reply();
  Task<void> read_greeting();
  Task<void> protect_data();
  Task<std::string> read_line();
  // Adds to the buffer what has arrived, without waiting; the position of a line end in it, if one came.
  std::size_t read_ready();
  // The first n bytes of the buffer, a line with its end, without the line end.
  std::string take_line(std::size_t n);
  // The data port of a "PASV" or "EPSV" reply.
  std::uint16_t passive_port(const FtpReply& reply) const;
  Task<void> handshake(asio::ssl::context& ctx, std::string server_name);
  Task<void> write_control(std::string bytes);
  // Writes lines behind the due "NOOP" and reads its answer; a failed "NOOP" throws FtpStale.
  Task<void> write_checked(std::string lines);

  // Opens a data connection and sends command on the control connection; the 1xx reply has been read.
  Task<void> open_data(std::string command);
  // Fails with the server's refusal of the transfer command, else with the connect's error.
  Task<void> data_connect_failed(boost::system::error_code ec);
  // Closes the data connection (an upload's end) and reads the transfer's final reply.
  Task<void> finish_data();
  template <class Copy>
  Task<std::uint64_t> watched_transfer(std::string command, Copy copy);
  asio::ip::tcp::socket control_;
  std::string buffer_;
  bool extended_ = false;
  bool abandoned_ = false;
  bool noop_due_ = false;
  std::optional<asio::ip::tcp::socket> data_;
  bool data_done_ = false;  // the final reply came with the opening one
  // The passive port of a transfer command that went out, until its data connection is made.
  std::optional<asio::ip::tcp::endpoint> awaited_;
  std::unique_ptr<TicketBox> tickets_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<DataTls> data_tls_;
  asio::ssl::context* ctx_ = nullptr;
  std::string server_name_;
};

}  // namespace ob
