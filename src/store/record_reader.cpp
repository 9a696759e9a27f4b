// Shared pieces of the record readers.
#include "store/record_reader.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace ob::records {

namespace {

// Turns parsed JSON values into positions in name tables that the caller supplies, so the order of
// a table is part of its contract. The readers branch on the shape of the JSON value, look names
// up by one linear search that returns the table size for an unknown name, and hand back an index
// or pass it to a callback. Errors leave through the cursor inside In, and the calls that raise
// them are relied on not to return. The text flag travels with each child value and picks the
// wording and order of checks.
std::size_t index_of(std::span<const std::string_view> names, std::string_view name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The cursor passed as `at` only decides where the error is reported. The result is below
// names.size(), so callers may index parallel tables or cast it to an enum.
std::size_t variant_index(In at, std::span<const std::string_view> names, const std::string& name) {
  std::size_t i = index_of(names, name);
  if (i == names.size()) at.c.fail("unknown variant `" + name + "`, expected " + expected_names(names));
  return i;
}

}  // namespace

std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  // An empty list also ends up here and gives just "one of ".
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
  return out;
}

// Keyed input calls on_field in document order, positional input in the order of `keys`. A missing
// member causes no call, so the caller's initial value stays.
void read_struct(In in, std::string_view struct_name, std::span<const std::string_view> keys,
                 const std::function<void(std::size_t, In)>& on_field) {
  const OrderedJson& v = in.c.value();
  if (v.is_object()) {
    std::vector<bool> seen(keys.size());
    for (const auto& [key, value] : members(v)) {
      std::size_t i = index_of(keys, key);
      // An unknown key is skipped before its value is looked at, so that value may have any type.
      if (i == keys.size()) continue;
      if (seen[i]) in.at(value).c.fail("duplicate field `" + key + "`");
      seen[i] = true;
      on_field(i, in.at(value));
    }
    return;
  }
  if (v.is_array()) {
    // With 3 keys and 5 elements, fields 0 to 2 are read first, so a type error in them wins over
    // the length error. Then text input fails at element 3, value input with "invalid length 5".
    for (std::size_t i = 0; i < std::min(v.size(), keys.size()); ++i) on_field(i, in.at(v[i]));
    if (v.size() > keys.size()) {
      // A text reader stops at the element after the last field; a value reader counts the array.
      if (in.text) in.at(v[keys.size()]).c.fail("trailing characters");
      in.c.fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    return;
  }
  in.c.invalid_type("struct " + std::string(struct_name));
}

std::size_t read_unit_enum(In in, std::span<const std::string_view> names) {
  const OrderedJson& v = in.c.value();
  if (v.is_string()) return variant_index(in, names, v.get_ref<const std::string&>());
  if (v.is_object()) {
    const JsonMembers& ms = members(v);
    if (in.text) {
      // The text reader takes the variant key, then its unit value, then wants the closing brace.
      if (ms.empty()) in.c.fail("expected value");
      std::size_t i = variant_index(in.at(ms[0].second), names, ms[0].first);
      if (!ms[0].second.is_null()) in.at(ms[0].second).c.invalid_type("unit");
      if (ms.size() > 1) in.c.fail("expected value");
      return i;
    }
    // Value input counts the members before it looks at the name, while text input reports a bad
    // name or a non-null value ahead of a surplus member.
    if (ms.size() != 1) in.c.invalid_value("map with a single key");
    std::size_t i = variant_index(in, names, ms[0].first);
    if (!ms[0].second.is_null()) in.at(ms[0].second).c.invalid_type("unit");
    return i;
  }
  if (in.text) in.c.fail("expected value");
  in.c.invalid_type("string or map");
}

Tagged read_tagged(In in, const TaggedForm& form) {
  auto tag_of = [&](In at) {
    if (!at.c.value().is_string()) at.c.invalid_type("variant identifier");
    return variant_index(at, form.tags, at.c.value().get_ref<const std::string&>());
  };
  const OrderedJson& v = in.c.value();
  Tagged out;
  if (v.is_object()) {
    const JsonMembers& ms = members(v);
    std::optional<std::size_t> kind;
    // The tag may follow the payload in the object, so one pass finds the kind and a second one
    // looks for the key that this kind uses.
    for (const auto& [key, value] : ms) {
      if (key != "type") continue;
      if (kind) in.c.fail("duplicate field `type`");
      kind = tag_of(in.at(value));
    }
    if (!kind) in.c.fail("missing field `type`");
    out.kind = *kind;
    std::string_view payload_key = form.payload_keys[out.kind];
    if (payload_key.empty()) return out;  // members of a kind without payload are ignored
    bool seen = false;
    for (const auto& [key, value] : ms) {
      if (key != payload_key) continue;
      if (seen) in.c.fail("duplicate field `" + key + "`");
      seen = true;
      out.payload = in.at(value).c.as_string();
    }
    if (!seen) in.c.fail("missing field `" + std::string(payload_key) + "`");
    return out;
  }
  if (v.is_array()) {
    if (v.empty()) in.c.fail("missing field `type`");
    out.kind = tag_of(in.at(v[0]));
    // The empty array has already failed, so this cannot wrap. ["local", "x"] gives after_tag 1
    // and wanted 0, hence "invalid length 1, expected 0 elements in sequence".
    std::size_t after_tag = v.size() - 1;
    std::size_t wanted = form.payload_keys[out.kind].empty() ? 0 : 1;
    if (wanted == 1) {
      if (after_tag == 0)
        in.c.fail("invalid length 0, expected struct variant " + std::string(form.enum_name) +
                  "::" + std::string(form.variant_names[out.kind]) + " with 1 element");
      out.payload = in.at(v[1]).c.as_string();
    }
    if (after_tag > wanted)
      in.c.fail("invalid length " + std::to_string(after_tag) + ", expected " +
                (wanted == 1 ? "1 element in sequence" : "0 elements in sequence"));
    return out;
  }
  in.c.invalid_type("internally tagged enum " + std::string(form.enum_name));
}

}  // namespace ob::records
