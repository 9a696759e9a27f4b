// Text and name helpers: identifier check, shell quoting, safe file names, UTF-8 and case.
#include "core/text.h"

#include "core/app_error.h"

#include <openssl/rand.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace ob {

namespace {

// Checks and rewrites text without keeping state between calls. The Unicode functions share one
// loop: next_code_point decodes at a byte index and moves it on, and the caller keeps, replaces or
// skips the bytes between the old and new index. A negative code point marks invalid input, and
// each caller decides what that means. Lower-casing repairs such input first, while the file name
// function chains replacement, trimming and upper-casing before it compares with the reserved
// names.
bool is_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Decodes one code point at i (advancing i); invalid input yields U_SENTINEL (< 0).
UChar32 next_code_point(std::string_view s, std::int32_t& i) {
  UChar32 c;
  // Needs i below the size. It moves i by at least one byte even on invalid input, so the callers'
  // loops end.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

// Slashes, backslashes and NUL in a name are not replaced but refused earlier by
// windows_safe_name.
bool is_bad_char(UChar32 c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '|';
}

// Expects the part before the first dot, already upper-cased and without trailing white space; COM
// and LPT count only with exactly one digit, so "COM1" matches and "COM10" does not.
bool is_reserved_stem(const std::string& stem) {
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto p : plain)
    if (stem == p) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

std::string trim_end_white_space(std::string_view text) {
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
    UChar32 c = next_code_point(text, i);
    // Invalid bytes count as text, so they are kept; end stays just behind the last code point
    // that is not white space.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) end = i;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

}  // namespace

const std::string& check_id(const std::string& id) {
  // The limit counts bytes, which equal characters here because the loop below admits ASCII only.
  if (id.empty() || id.size() > 64) fail("invalid_id");
  for (unsigned char c : id)
    if (!is_id_char(c)) fail("invalid_id");
  return id;
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes it'\''s.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void replace_bad_chars(std::string_view name, std::string& out) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(name.size());) {
    std::int32_t start = i;
    UChar32 c = next_code_point(name, i);
    // Invalid bytes pass through unchanged here; only decoded characters are replaced.
    if (c >= 0 && is_bad_char(c)) out += '_';
    else out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

std::string windows_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos ||
      name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    throw AppError::invalid_name(std::string(name));
  std::string out;
  out.reserve(name.size() + 1);
  replace_bad_chars(name, out);
  // out cannot be empty, since the name is not and each loop step appended something. Only the
  // last character changes: "a.." becomes "a._".
  if (out.back() == '.' || out.back() == ' ') out.back() = '_';
  // Without a dot, find gives npos and the whole name is taken. "nul .txt" yields "nul", then
  // "NUL", and so ends as "_nul .txt".
  std::string upper = trim_end_white_space(std::string_view(out).substr(0, out.find('.')));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (is_reserved_stem(upper)) out.insert(out.begin(), '_');
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(bytes.size());) {
    std::int32_t start = i;
    UChar32 c = next_code_point(bytes, i);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(bytes.size());)
    if (next_code_point(bytes, i) < 0) return false;
  return true;
}

std::string trim_white_space(std::string_view text) {
  // first stays -1 until something other than white space is seen, which tells an all-blank text
  // from one that starts at offset 0.
  std::int32_t first = -1, end = 0;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
    std::int32_t start = i;
    UChar32 c = next_code_point(text, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      if (first < 0) first = start;
      end = i;
    }
  }
  if (first < 0) return {};
  return std::string(text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));
}

std::string unicode_lower(std::string_view text) {
  // Plain ASCII, most names, needs no Unicode case mapping.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string valid = to_valid_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  // Each conversion runs twice, first without a buffer to learn the length. That run reports an
  // overflow in status, and ICU calls do nothing when given a failed status, so it is reset before
  // every call.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<std::size_t>(lower_len) + 1);
  u_strToLower(lower.data(), lower_len + 1, src.data(), len16, "", &status);
  status = U_ZERO_ERROR;
  std::int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
  status = U_ZERO_ERROR;
  // Sized without room for a terminator, which ICU reports only as a warning; std::string keeps
  // its own.
  std::string out(static_cast<std::size_t>(len8), '\0');
  u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &status);
  return out;
}

std::string new_uuid() {
  std::uint8_t b[16];
  RAND_bytes(b, sizeof b);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xFF
  // becomes 0x4F and 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace ob
