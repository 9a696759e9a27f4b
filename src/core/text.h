// Small pure text helpers shared by several components.
#pragma once

#include <string>
#include <string_view>

namespace ob {

// Returns the id unchanged, or throws AppError "invalid_id": only 1 to 64 of [A-Za-z0-9_-] pass.
const std::string& check_id(const std::string& id);

// For use between single quotes in a POSIX shell: every ' becomes '\''.
std::string escape_single_quotes(std::string_view text);

// A name under which a file can be created on any common file system; throws AppError "invalid_name".
std::string windows_safe_name(std::string_view name);
void replace_bad_chars(std::string_view name, std::string& out);

// Full Unicode lower-casing (UTF-8 in, UTF-8 out); invalid sequences become U+FFFD first.
std::string unicode_lower(std::string_view text);
// Every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Trims Unicode White_Space at both ends.
std::string trim_white_space(std::string_view text);
bool is_white_space(char32_t c);

// A new random UUID version 4 in hyphenated lower-case form.
std::string new_uuid();

}  // namespace ob
