// SSH wire encoding and base64 helpers for the key formats.
#include "keys/wire.h"

#include <openssl/evp.h>

namespace ob::keys {

// Reads and writes SSH wire values, big-endian 32-bit numbers and length-prefixed strings, and
// converts base64. The reader consumes its view from the front and gives none when too little is
// left; the writer appends and returns itself for chaining.
std::optional<std::uint32_t> WireReader::u32() {
  if (data_.size() < 4) return std::nullopt;
  // Going through unsigned char stops bytes from 0x80 up from being sign-extended.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data_[i])); };
  std::uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  data_.remove_prefix(4);
  return v;
}

// The result points into the reader's input, which must outlive it.
std::optional<std::string_view> WireReader::bytes(std::size_t n) {
  if (data_.size() < n) return std::nullopt;
  auto out = data_.substr(0, n);
  data_.remove_prefix(n);
  return out;
}

std::optional<std::string_view> WireReader::string() {
  auto n = u32();
  if (!n) return std::nullopt;
  return bytes(*n);
}

WireWriter& WireWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  return *this;
}

WireWriter& WireWriter::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

WireWriter& WireWriter::raw(std::string_view s) {
  out_.append(s);
  return *this;
}

std::string base64_encode(std::string_view bytes) {
  // Rounds up to whole groups: 32 bytes give 4 * 11 = 44 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean.push_back(c);
  // Padding is required, so unpadded text such as "QQ" is rejected.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, less 2 leaves one byte.
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace ob::keys
