/*
 * Checks how failures from the system, SSH, SFTP, FTP, JSON and HTTP are turned into the small set
 * of codes in AppError. Most cases are tables of input and expected code, followed by checks on
 * which text survives as the message. The same cause can get a different code depending on the
 * layer that reports it, so the tables must not be merged.
 */
#include "core/error_map.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

using namespace ob;

TEST(ErrorMap, ErrnoTable) {
  struct Case {
    int err;
    const char* code;
  } cases[] = {
      {ENOENT, "not_found"},
      {EACCES, "permission_denied"},
      {EPERM, "permission_denied"},
      {ECONNRESET, "connection_lost"},
      {ECONNABORTED, "connection_lost"},
      {EPIPE, "connection_lost"},
      {EEXIST, "already_exists"},
      {ENOTEMPTY, "not_empty"},
      {ETIMEDOUT, "timeout"},
      {ENOSPC, "disk_full"},
      {ECONNREFUSED, "io"},
      {ENOTDIR, "io"},
      {EISDIR, "io"},
      {EROFS, "io"},
      {EDQUOT, "io"},
  };
  for (const auto& c : cases) {
    // The message joins the system text and the number: ENOENT on Linux gives "No such file or
    // directory (os error 2)". The last rows of the table share the general code "io", for which
    // the message is the only detail.
    AppError e = map_errno(c.err);
    EXPECT_EQ(e.code, c.code) << c.err;
    EXPECT_EQ(*e.message, std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")");
    EXPECT_TRUE(e.details.is_null());
  }
}

TEST(ErrorMap, IoKindsFromLibraries) {
  // End of file is an Asio error of its own and not an errno, so the errno table does not cover
  // it.
  EXPECT_EQ(map_io_error(io_error_from(boost::asio::error::eof)).code, "connection_lost");
  EXPECT_EQ(map_io_error(io_error(IoKind::timed_out, "deadline")).code, "timeout");
  IoError carrying = io_error(IoKind::other, "x");
  // An AppError carried inside wins over the kind and text around it. The comparison covers the
  // whole value, so "x" must not show up as its message.
  carrying.inner = AppError::make("cancelled");
  EXPECT_EQ(map_io_error(carrying), AppError::make("cancelled"));
}

TEST(ErrorMap, Ssh) {
  using K = SshError::Kind;
  EXPECT_EQ(map_ssh_error({K::no_common_algo, "kex: none", {}}), AppError::with_source("no_common_algo", "kex: none"));
  // The text is dropped here, whereas no_common_algo and other keep theirs as the message.
  EXPECT_EQ(map_ssh_error({K::host_key_rejected, "ignored", {}}), AppError::make("host_key_rejected"));
  EXPECT_EQ(map_ssh_error({K::channel_refused, "t", {}}).code, "channel_refused");
  EXPECT_EQ(map_ssh_error({K::disconnected, "t", {}}).code, "connection_lost");
  EXPECT_EQ(map_ssh_error({K::timed_out, "t", {}}).code, "timeout");
  EXPECT_EQ(map_ssh_error({K::other, "bad mac", {}}), AppError::with_source("ssh", "bad mac"));
  // An I/O failure under SSH never reads as a lost connection: it is about reaching the server.
  EXPECT_EQ(map_ssh_error({K::io, "", io_error_from_errno(ECONNRESET)}).code, "unreachable");
  // The errno table maps the same refusal to "io"; under SSH it gets a code of its own.
  EXPECT_EQ(map_ssh_error({K::io, "", io_error_from_errno(ECONNREFUSED)}).code, "refused");
  auto timed = map_ssh_error({K::io, "outer", io_error_from_errno(ETIMEDOUT)});
  EXPECT_EQ(timed.code, "timeout");
  // The message comes from the inner I/O error, not from "outer".
  EXPECT_EQ(timed.message, io_error_from_errno(ETIMEDOUT).text);
}

TEST(ErrorMap, SftpStatusTable) {
  // The index is the SFTP status number: 2 is not_found, 3 is permission_denied, 6 and 7 are
  // connection_lost and 8 is unsupported. Status 9 lies past the codes of protocol version 3 and
  // falls back to "remote", as do 0 and 1 when they arrive as errors.
  const char* expected[] = {"remote", "remote",          "not_found",       "permission_denied", "remote",
                            "remote", "connection_lost", "connection_lost", "unsupported",       "remote"};
  for (std::uint32_t status = 0; status < 10; ++status) {
    auto e = map_sftp_error({SftpError::Kind::status, status, "text"});
    EXPECT_EQ(e.code, expected[status]) << status;
    EXPECT_EQ(e.message, "text");
  }
  // For the other kinds the status number plays no part, and the code follows from the kind alone.
  EXPECT_EQ(map_sftp_error({SftpError::Kind::timeout, 0, "x"}), AppError::with_source("timeout", "x"));
  EXPECT_EQ(map_sftp_error({SftpError::Kind::io, 0, "reset"}), AppError::with_source("connection_lost", "reset"));
  EXPECT_EQ(map_sftp_error({SftpError::Kind::protocol, 0, "bad"}).code, "connection_lost");
}

TEST(ErrorMap, FtpReplies) {
  // For 550 and 553 the number does not settle the code. Wording about permission or denied access
  // decides first, in upper or lower case and inside a longer sentence; otherwise "No such file"
  // with 550 is not_found, while the 553 about creating a file stays "remote".
  struct Case {
    int reply;
    const char* text;
    const char* code;
  } cases[] = {
      {530, "Login incorrect.", "auth_failed"},
      {332, "Need account", "auth_failed"},
      {421, "Timeout.", "connection_lost"},
      {452, "full", "disk_full"},
      {552, "full", "disk_full"},
      {500, "?", "unsupported"},
      {502, "?", "unsupported"},
      {504, "?", "unsupported"},
      {550, "Permission DENIED", "permission_denied"},
      {550, "Keine Permission", "permission_denied"},
      {550, "No such file", "not_found"},
      {553, "access denied", "permission_denied"},
      {553, "Could not create file.", "remote"},
      {451, "local error", "remote"},
  };
  for (const auto& c : cases) {
    // The added spaces and line end must be trimmed: "  full\r\n" has to come out as "full".
    FtpError e{FtpError::Kind::reply, {}, c.reply, std::string("  ") + c.text + "\r\n"};
    AppError mapped = map_ftp_error(e);
    EXPECT_EQ(mapped.code, c.code) << c.reply << " " << c.text;
    EXPECT_EQ(mapped.message, c.text);
  }
  // E9 is é in Latin-1 but invalid as UTF-8 here, so it is replaced and the rest of the text is
  // kept. Servers may send such names.
  FtpError bad_utf8{FtpError::Kind::reply, {}, 550, "caf\xE9 denied"};
  EXPECT_EQ(map_ftp_error(bad_utf8).message, "caf\xEF\xBF\xBD denied");
  EXPECT_EQ(map_ftp_error({FtpError::Kind::tls, {}, 0, "handshake"}), AppError::with_source("tls", "handshake"));
  // An I/O failure under FTP goes by the errno meaning, unlike one under SSH.
  EXPECT_EQ(map_ftp_error({FtpError::Kind::io, io_error_from_errno(ENOENT), 0, ""}).code, "not_found");
  EXPECT_EQ(map_ftp_error({FtpError::Kind::bad_reply, {}, 0, "garbage"}).code, "remote");
}

TEST(ErrorMap, JsonHttpFramework) {
  // The position is optional: with the pair {1, 1} it is appended to the text, without it the text
  // stands alone.
  EXPECT_EQ(map_json_error({"EOF while parsing an object", std::pair{1, 1}}),
            AppError::with_source("invalid_data", "EOF while parsing an object at line 1 column 1"));
  EXPECT_EQ(map_json_error({"bad", std::nullopt}).message, "bad");
  // The first member marks a timeout and the last is the URL to take out of the text. Its query
  // may hold a token, which must not end up in a message.
  auto http = map_http_error({false, "error sending request for url (https://api.example/x?token=1): refused",
                              "https://api.example/x?token=1"});
  EXPECT_EQ(http.code, "offline");
  EXPECT_EQ(http.message->find("api.example"), std::string::npos);
  EXPECT_EQ(map_http_error({true, "timed out", ""}).code, "timeout");
  EXPECT_EQ(framework_error("no window"), AppError::with_source("app", "no window"));
}
