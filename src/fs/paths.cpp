// Path and name rules.
#include "fs/paths.h"

#include "core/app_error.h"
#include "core/text.h"

#include <algorithm>

namespace ob {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string slashes_only(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string file_name(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  // A path made only of separators is already stripped to nothing here and gives an empty name.
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Hands back a reference to its argument, so the result must not be kept longer than the string
// passed in.
const std::string& check_new_name(const std::string& name) {
  if (!is_valid_name(name) || name.find('\\') != std::string::npos) throw AppError::invalid_name(name);
  return name;
}

bool path_within(std::string_view root, std::string_view path) {
  std::string r = slashes_only(root);
  std::string p = slashes_only(path);
  if (p == r) return true;
  while (!r.empty() && r.back() == '/') r.pop_back();
  // Ending the prefix in exactly one slash makes it stop at a component border: root "/srv"
  // becomes "/srv/", which "/srv/a" starts with and "/srv2" does not. A root of "/" or "" becomes
  // "/", which matches every path that starts with a slash.
  r += '/';
  return p.starts_with(r);
}

std::string partial_path(std::string_view path) {
  constexpr std::size_t longest_base = 200;
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The limit counts bytes: 200 here, a dot, 8 from the UUID and 7 for ".obpart" make at most 216.
  if (base.size() > longest_base) base = base.substr(0, longest_base);
  return std::string(dir) + std::string(base) + "." + new_uuid().substr(0, 8) + ".obpart";
}

}  // namespace ob
