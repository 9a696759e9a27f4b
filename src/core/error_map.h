// The library-error families and their one mapping each to an AppError code.
#pragma once

#include "core/app_error.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ob {

enum class IoKind {
  not_found,
  permission_denied,
  connection_reset,
  connection_aborted,
  broken_pipe,
  unexpected_eof,
  already_exists,
  not_empty,
  timed_out,
  storage_full,
  connection_refused,
  other,
};

struct IoError {
  IoKind kind = IoKind::other;
  std::string text;
  // A byte source or sink may carry the AppError that stopped it; it passes through unchanged.
  std::optional<AppError> inner;
};

// The system's message text followed by " (os error N)".
IoError io_error_from_errno(int err);
IoError io_error_from(const boost::system::error_code& ec);
IoError io_error(IoKind kind, std::string text);

struct SshError {
  enum class Kind { no_common_algo, host_key_rejected, channel_refused, disconnected, timed_out, io, other };
  Kind kind = Kind::other;
  std::string text;
  IoError io;  // for Kind::io
};

struct SftpError {
  enum class Kind { status, io, timeout, protocol };
  Kind kind = Kind::protocol;
  std::uint32_t status = 0;
  std::string text;
};

struct FtpError {
  enum class Kind { io, tls, bad_reply, reply };
  Kind kind = Kind::bad_reply;
  IoError io;
  int reply_code = 0;
  std::string text;  // for replies: the raw reply bytes
};

struct JsonError {
  std::string text;
  std::optional<std::pair<std::size_t, std::size_t>> position;  // line, column (1-based)
  std::string message() const;
};

struct HttpError {
  bool timeout = false;
  std::string text;
  std::string url;  // removed from the text before it becomes a message
};

AppError map_io_error(const IoError& error);
AppError map_errno(int err);
AppError map_ssh_error(const SshError& error);
AppError map_sftp_error(const SftpError& error);
AppError map_ftp_error(const FtpError& error);
AppError map_json_error(const JsonError& error);
AppError map_http_error(const HttpError& error);
AppError framework_error(std::string_view text);

}  // namespace ob
