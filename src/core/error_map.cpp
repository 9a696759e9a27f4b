// One mapping function per library family, applied where its errors arise.
#include "core/error_map.h"

#include "core/text.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <cstring>

namespace ob {

namespace {

// Errors not listed become "other", which map_io_error reports as "io"; the number itself survives
// in the text from os_text.
IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::not_found;
    case EACCES:
    case EPERM: return IoKind::permission_denied;
    case ECONNRESET: return IoKind::connection_reset;
    case ECONNABORTED: return IoKind::connection_aborted;
    case EPIPE: return IoKind::broken_pipe;
    case EEXIST: return IoKind::already_exists;
    case ENOTEMPTY: return IoKind::not_empty;
    case ETIMEDOUT: return IoKind::timed_out;
    case ENOSPC: return IoKind::storage_full;
    case ECONNREFUSED: return IoKind::connection_refused;
    default: return IoKind::other;
  }
}

// Appends the number to the system's text: ENOENT gives "No such file or directory (os error 2)"
// in an English locale.
std::string os_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

IoError io_error_from_errno(int err) { return IoError{kind_of_errno(err), os_text(err), std::nullopt}; }

IoError io_error(IoKind kind, std::string text) { return IoError{kind, std::move(text), std::nullopt}; }

IoError io_error_from(const boost::system::error_code& ec) {
  // Only values of these two categories are errno numbers. Other categories number their errors
  // independently, so passing their values to kind_of_errno would pick unrelated kinds.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return io_error_from_errno(ec.value());
  // Both mean that the stream ended early, once in plain TCP and once in TLS without a proper
  // shutdown; map_io_error turns them into "connection_lost".
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated)
    return io_error(IoKind::unexpected_eof, ec.message());
  return io_error(IoKind::other, ec.message());
}

AppError map_io_error(const IoError& error) {
  // An AppError carried inside the I/O error wins unchanged, so a code chosen earlier is not
  // flattened to a generic one.
  if (error.inner) return *error.inner;
  const char* code = "io";
  switch (error.kind) {
    case IoKind::not_found: code = "not_found"; break;
    case IoKind::permission_denied: code = "permission_denied"; break;
    case IoKind::connection_reset:
    case IoKind::connection_aborted:
    case IoKind::broken_pipe:
    case IoKind::unexpected_eof: code = "connection_lost"; break;
    case IoKind::already_exists: code = "already_exists"; break;
    case IoKind::not_empty: code = "not_empty"; break;
    case IoKind::timed_out: code = "timeout"; break;
    case IoKind::storage_full: code = "disk_full"; break;
    // A refused connection has no code of its own here; map_ssh_error checks for that kind itself
    // and answers "refused".
    case IoKind::connection_refused:
    case IoKind::other: code = "io"; break;
  }
  return AppError::with_source(code, error.text);
}

AppError map_errno(int err) { return map_io_error(io_error_from_errno(err)); }

// Keeps the source's text except for a rejected host key, where the code stands alone.
AppError map_ssh_error(const SshError& error) {
  using K = SshError::Kind;
  switch (error.kind) {
    case K::no_common_algo: return AppError::with_source("no_common_algo", error.text);
    case K::host_key_rejected: return AppError::make("host_key_rejected");
    case K::channel_refused: return AppError::with_source("channel_refused", error.text);
    case K::disconnected: return AppError::with_source("connection_lost", error.text);
    case K::timed_out: return AppError::with_source("timeout", error.text);
    // The text comes from the nested I/O error, not from error.text. Whatever is neither a
    // time-out nor a refusal counts as "unreachable", so this branch does not go through
    // map_io_error.
    case K::io:
      if (error.io.kind == IoKind::timed_out) return AppError::with_source("timeout", error.io.text);
      if (error.io.kind == IoKind::connection_refused) return AppError::with_source("refused", error.io.text);
      return AppError::with_source("unreachable", error.io.text);
    case K::other: break;
  }
  return AppError::with_source("ssh", error.text);
}

AppError map_sftp_error(const SftpError& error) {
  using K = SftpError::Kind;
  switch (error.kind) {
    // The server answered, so its status number picks the code; a number outside the table, such
    // as 4, stays "remote" with the server's text. Time-outs, I/O and protocol failures are
    // handled by the outer switch.
    case K::status: {
      const char* code = "remote";
      switch (error.status) {
        case 2: code = "not_found"; break;
        case 3: code = "permission_denied"; break;
        case 6:
        case 7: code = "connection_lost"; break;
        case 8: code = "unsupported"; break;
        default: break;
      }
      return AppError::with_source(code, error.text);
    }
    case K::timeout: return AppError::with_source("timeout", error.text);
    case K::io:
    case K::protocol: break;
  }
  return AppError::with_source("connection_lost", error.text);
}

// Only the reply kind reaches the code below the switch; the other kinds return at once, I/O
// errors through the common mapping.
AppError map_ftp_error(const FtpError& error) {
  using K = FtpError::Kind;
  switch (error.kind) {
    case K::io: return map_io_error(error.io);
    case K::tls: return AppError::with_source("tls", error.text);
    case K::bad_reply: return AppError::with_source("remote", error.text);
    case K::reply: break;
  }
  // Made valid UTF-8 before anything else, since the text is lower-cased as Unicode below and ends
  // up in a JSON message.
  std::string text = trim_white_space(to_valid_utf8(error.text));
  // Replies 550 and 553 cover several causes, so the wording decides, in any letter case. For 550,
  // "Permission denied" gives "permission_denied" and "No such file" falls back to "not_found";
  // for 553 the fallback is "remote".
  auto by_words = [&](const char* otherwise) {
    std::string lower = unicode_lower(text);
    if (lower.find("denied") != std::string::npos || lower.find("permission") != std::string::npos)
      return "permission_denied";
    return otherwise;
  };
  const char* code = "remote";
  switch (error.reply_code) {
    case 332:
    case 530: code = "auth_failed"; break;
    case 421: code = "connection_lost"; break;
    case 452:
    case 552: code = "disk_full"; break;
    case 500:
    case 502:
    case 504: code = "unsupported"; break;
    case 550: code = by_words("not_found"); break;
    case 553: code = by_words("remote"); break;
    default: break;
  }
  return AppError::with_source(code, text);
}

std::string JsonError::message() const {
  if (!position) return text;
  return text + " at line " + std::to_string(position->first) + " column " + std::to_string(position->second);
}

AppError map_json_error(const JsonError& error) { return AppError::with_source("invalid_data", error.message()); }

AppError map_http_error(const HttpError& error) {
  std::string text = error.text;
  // Strips each occurrence of the URL, so the message shown does not repeat it. The search resumes
  // at the same offset because the erase pulls the remaining text there. The empty check is
  // needed: an empty string is found at every position and erases nothing, so the loop would never
  // end.
  if (!error.url.empty()) {
    for (auto at = text.find(error.url); at != std::string::npos; at = text.find(error.url, at))
      text.erase(at, error.url.size());
  }
  return AppError::with_source(error.timeout ? "timeout" : "offline", text);
}

AppError framework_error(std::string_view text) { return AppError::with_source("app", text); }

}  // namespace ob
