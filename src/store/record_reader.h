// Shared pieces of the record readers: structs, unit enums and tagged unions in the reader's fixed wording.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ob::records {

// A value being read, and whether it came from a file text (the text reader's wording differs in places).
struct In {
  JsonCursor c;
  bool text = false;
  In at(const OrderedJson& child) const { return {c.at(child), text}; }
};

// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// A struct in keyed form (unknown keys skipped, a known key twice refused) or positional form (shorter arrays
// keep defaults). on_field gets the index of the key in `keys` and the member's value.
void read_struct(In in, std::string_view struct_name, std::span<const std::string_view> keys,
                 const std::function<void(std::size_t, In)>& on_field);

// An enum of unit variants: its name as a string, or an object with that one key and a null value.
std::size_t read_unit_enum(In in, std::span<const std::string_view> names);

// An internally tagged union whose kinds carry at most one text member.
struct TaggedForm {
  std::string_view enum_name;                       // "Target"
  std::span<const std::string_view> tags;           // "host", ...
  std::span<const std::string_view> variant_names;  // "Host", ... (for the too-short array message)
  std::span<const std::string_view> payload_keys;   // per kind: "id", or empty for none
};
struct Tagged {
  std::size_t kind = 0;
  std::string payload;
};
Tagged read_tagged(In in, const TaggedForm& form);

// A JSON array read element by element.
template <class T, class F>
std::vector<T> read_list(In in, F read_one) {
  if (!in.c.value().is_array()) in.c.invalid_type("a sequence");
  std::vector<T> out;
  for (const auto& item : in.c.value()) out.push_back(read_one(in.at(item)));
  return out;
}

// Parses a file text strictly and reads it with positions in the messages.
template <class F>
auto read_text(std::string_view text, F read) {
  JsonDocument doc;
  parse_strict(text, doc);
  return read(In{JsonCursor(doc.value, &doc.positions), true});
}

}  // namespace ob::records
