// Strict JSON reading for stored files and command arguments, with reader messages in one fixed wording.
#pragma once

#include "core/app_error.h"
#include "core/error_map.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ob {

struct JsonPos {
  std::size_t line = 0;
  std::size_t column = 0;
};

// An object's members in text order, duplicates included.
using JsonMembers = std::vector<std::pair<const std::string, OrderedJson>>;
inline const JsonMembers& members(const OrderedJson& object) {
  return *object.get_ptr<const OrderedJson::object_t*>();
}

// Where each value of a parsed text ended (its last character), for messages of the form "... at line L column C".
using JsonPositions = std::unordered_map<const OrderedJson*, JsonPos>;

struct JsonDocument {
  OrderedJson value;  // objects keep text order and every duplicate member
  JsonPositions positions;

  // NOLINTNEXTLINE(bugprone-exception-escape): a null value is made without the throwing branch
  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;  // positions point into value
  JsonDocument& operator=(const JsonDocument&) = delete;
};

// One JSON value and nothing after it but space, tab, line feed and carriage return. No byte-order mark, nesting
// below 128 levels, valid UTF-8. Throws JsonError (with its position).
void parse_strict(std::string_view text, JsonDocument& out);

// False when an array or object in the text nests as deep as the strict reader refuses. The library's own reader and
// writer recurse once per level: a text from outside is checked before either sees it (a million levels end the
// process). Brackets inside strings do not count.
bool nesting_within_limit(std::string_view text);
// The library's reader without exceptions: a discarded value for a text that does not parse or nests too deep.
template <class J = OrderedJson>
J parse_lenient(std::string_view text) {
  if (!nesting_within_limit(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

// A value being decoded, with its position when it came from a text.
class JsonCursor {
 public:
  JsonCursor(const OrderedJson& value, const JsonPositions* positions = nullptr)
      : value_(&value), positions_(positions) {}

  const OrderedJson& value() const { return *value_; }
  JsonCursor at(const OrderedJson& child) const { return JsonCursor(child, positions_); }
  bool is_null() const { return value_->is_null(); }

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;
  // serde-style description of this value: "string \"x\"", "integer `5`", "map", ...
  std::string unexpected() const;

  std::string as_string() const;
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::uint32_t as_u32() const;
  std::uint16_t as_u16() const;
  std::int64_t as_i64() const;

 private:
  std::uint64_t as_unsigned(std::uint64_t max, std::string_view expected) const;
  const OrderedJson* value_;
  const JsonPositions* positions_;
};

// Compact JSON text of a value, escaping only what JSON requires (non-ASCII stays UTF-8).
std::string to_json_text(const OrderedJson& value);
// The store's pretty form: two-space indent, ": ", "[]" and "{}" for empty, no final line feed.
std::string to_pretty_json_text(const OrderedJson& value);

}  // namespace ob
