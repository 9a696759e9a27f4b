// SSH wire encoding (uint32, string) and base64, as the key formats use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ob::keys {

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  std::optional<std::uint32_t> u32();
  std::optional<std::string_view> string();
  std::optional<std::string_view> bytes(std::size_t n);
  bool empty() const { return data_.empty(); }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

class WireWriter {
 public:
  WireWriter& u32(std::uint32_t v);
  WireWriter& string(std::string_view s);
  WireWriter& raw(std::string_view s);
  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string base64_encode(std::string_view bytes);
// Standard alphabet; white space is skipped; none when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ob::keys
