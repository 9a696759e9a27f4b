// SFTP version 3 packets: message numbers, the attribute record, and the byte-level writer and reader.
#pragma once

#include "core/error_map.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ob::sftp {

enum Type : std::uint8_t {
  fxp_init = 1,
  fxp_version = 2,
  fxp_open = 3,
  fxp_close = 4,
  fxp_read = 5,
  fxp_write = 6,
  fxp_lstat = 7,
  fxp_fstat = 8,
  fxp_setstat = 9,
  fxp_fsetstat = 10,
  fxp_opendir = 11,
  fxp_readdir = 12,
  fxp_remove = 13,
  fxp_mkdir = 14,
  fxp_rmdir = 15,
  fxp_realpath = 16,
  fxp_stat = 17,
  fxp_rename = 18,
  fxp_status = 101,
  fxp_handle = 102,
  fxp_data = 103,
  fxp_name = 104,
  fxp_attrs = 105,
  fxp_extended = 200,
  fxp_extended_reply = 201,
};

inline constexpr std::uint32_t fx_ok = 0;
inline constexpr std::uint32_t fx_eof = 1;
inline constexpr std::uint32_t fx_failure = 4;

inline constexpr std::uint32_t pflag_read = 0x01;
inline constexpr std::uint32_t pflag_write = 0x02;
inline constexpr std::uint32_t pflags_replace = 0x02 | 0x08 | 0x10;     // write, create, truncate
inline constexpr std::uint32_t pflags_create_new = 0x02 | 0x08 | 0x20;  // write, create, exclusive

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;  // the whole mode, file type included
  std::optional<std::uint32_t> atime, mtime;
};

// What the client throws; the back end maps it with map_sftp_error or turns it into an IoError.
struct Failure : std::exception {
  explicit Failure(SftpError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.text.c_str(); }
  SftpError error;
};
[[noreturn]] void fail_protocol(std::string text);
// The client's text for a server status.
std::string status_text(std::uint32_t status);

// One packet: the length prefix is filled in by finish().
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type);
  // A request body without framing, taken with body().
  PacketWriter() = default;
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& str(std::string_view s);
  PacketWriter& attrs(const Attrs& a);
  PacketWriter& raw(std::string_view bytes);
  std::string finish();
  std::string body() { return std::move(buf_); }

 private:
  std::string buf_;
};

// Reads a packet body; running short is a protocol failure.
class PacketReader {
 public:
  explicit PacketReader(std::string_view body) : rest_(body) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str();
  // A string's bytes where they lie in the packet.
  std::string_view str_view();
  Attrs attrs();
  bool done() const { return rest_.empty(); }

 private:
  std::string_view take(std::size_t n);
  std::string_view rest_;
};

}  // namespace ob::sftp
