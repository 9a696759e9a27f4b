// The permission check for framework and plugin commands.
#include "framework/permissions.h"

#include <fnmatch.h>

namespace fw {

namespace {

// Decides whether a window may call a command by matching its label against the glob patterns of
// the command's grants; a matching denial wins over a matching allowance, and a command without an
// entry in the allowed table is refused.
bool covers(const std::vector<Grant>& grants, std::string_view label, bool local) {
  // fnmatch needs a null-terminated string, which a string_view does not promise, so the label is
  // copied once.
  std::string name(label);
  for (const Grant& g : grants) {
    if (g.local_only && !local) continue;
    for (const std::string& pattern : g.windows)
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace

bool permitted(const PermissionTable& table, std::string_view command, std::string_view window_label, bool local) {
  if (auto it = table.denied.find(command); it != table.denied.end() && covers(it->second, window_label, local))
    return false;
  auto it = table.allowed.find(command);
  return it != table.allowed.end() && covers(it->second, window_label, local);
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace fw
