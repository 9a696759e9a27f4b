// Path and name rules on the text alone, shared by the file commands, every back end and the transfers.
#pragma once

#include <string>
#include <string_view>

namespace ob {

// The last component; trailing slashes and backslashes are ignored, both count as separators.
std::string file_name(std::string_view path);
// dir, a slash unless dir is empty or ends in one, then name.
std::string join_path(std::string_view dir, std::string_view name);
// False for the empty name, "." and "..", and names holding "/" or U+0000.
bool is_valid_name(std::string_view name);
// The name itself when valid and free of backslashes; otherwise throws AppError::invalid_name(name).
const std::string& check_new_name(const std::string& name);
// "<name>.<random>.obpart" in the folder of path, for a file written there before it replaces path; a long name
// is cut so that the partial name stays within common file-name limits.
std::string partial_path(std::string_view path);
// path equals root, or lies below it; backslashes count as slashes, nothing else is normalised.
bool path_within(std::string_view root, std::string_view path);

}  // namespace ob
