// Encoding and decoding of SFTP packets and attribute records.
#include "fs/sftp/wire.h"

namespace ob::sftp {

namespace {
// Bits of the flags word that starts an attribute record. The fields carry no tags of their own,
// so writer and reader must handle them in the same order.
constexpr std::uint32_t attr_size = 0x1, attr_uidgid = 0x2, attr_permissions = 0x4, attr_acmodtime = 0x8,
                        attr_extended = 0x80000000;
}

void fail_protocol(std::string text) { throw Failure(SftpError{SftpError::Kind::protocol, 0, std::move(text)}); }

// The status is the index into the table: 2 gives "No such file", 9 is past its end and gives
// "Unknown status 9".
std::string status_text(std::uint32_t status) {
  static const char* const texts[] = {"Success",           "End of file",     "No such file",
                                      "Permission denied", "Failure",         "Bad message",
                                      "No connection",     "Connection lost", "Operation unsupported"};
  if (status < std::size(texts)) return texts[status];
  return "Unknown status " + std::to_string(status);
}

// The four zero bytes hold the place of the length that finish() writes; a default-constructed
// writer has no such place and must end with body().
PacketWriter::PacketWriter(std::uint8_t type) : buf_(4, '\0') { buf_.push_back(static_cast<char>(type)); }

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>((v >> shift) & 0xFF));
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
  // Each pair shares one bit, so a uid without a gid, or an atime without an mtime, is left out.
  // Permissions alone give flags 0x4 and eight bytes in all.
  std::uint32_t flags = (a.size ? attr_size : 0) | (a.uid && a.gid ? attr_uidgid : 0) |
                        (a.permissions ? attr_permissions : 0) | (a.atime && a.mtime ? attr_acmodtime : 0);
  u32(flags);
  if (flags & attr_size) u64(*a.size);
  if (flags & attr_uidgid) u32(*a.uid).u32(*a.gid);
  if (flags & attr_permissions) u32(*a.permissions);
  if (flags & attr_acmodtime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

PacketWriter& PacketWriter::raw(std::string_view bytes) {
  buf_.append(bytes);
  return *this;
}

std::string PacketWriter::finish() {
  // The length doesn't count itself: a type byte and one u32 make a 9-byte buffer and a length of
  // 5.
  auto n = static_cast<std::uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return std::move(buf_);
}

// The view points into the packet body, which must outlive it.
std::string_view PacketReader::take(std::size_t n) {
  if (rest_.size() < n) fail_protocol("Truncated packet");
  auto out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

std::uint8_t PacketReader::u8() { return static_cast<std::uint8_t>(take(1)[0]); }

std::uint32_t PacketReader::u32() {
  auto b = take(4);
  std::uint32_t v = 0;
  // The cast stops a byte such as 0xFF from being sign-extended where char is signed, which would
  // set all the higher bits.
  for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

std::uint64_t PacketReader::u64() {
  std::uint64_t high = u32();
  return (high << 32) | u32();
}

std::string PacketReader::str() { return std::string(str_view()); }

// take checks the announced length against what is left, so str() copies no more than the packet
// holds.
std::string_view PacketReader::str_view() {
  std::uint32_t n = u32();
  return take(n);
}

Attrs PacketReader::attrs() {
  Attrs a;
  std::uint32_t flags = u32();
  if (flags & attr_size) a.size = u64();
  if (flags & attr_uidgid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & attr_permissions) a.permissions = u32();
  if (flags & attr_acmodtime) {
    a.atime = u32();
    a.mtime = u32();
  }
  // Extended pairs are read and dropped to leave the reader at whatever follows the record; a
  // count larger than the data ends in take's failure.
  if (flags & attr_extended) {
    for (std::uint32_t n = u32(); n > 0; --n) {
      str();
      str();
    }
  }
  return a;
}

}  // namespace ob::sftp
