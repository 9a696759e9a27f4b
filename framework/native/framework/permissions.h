// The page's permission to call framework and plugin commands, and the fixed refusal texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct Grant {
  std::vector<std::string> windows;  // glob patterns of window labels
  bool local_only = true;            // pages served from the asset table
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // "plugin:group|command" → grants
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// True when a grant covers the call from the window with this label, on local content when local is true.
bool permitted(const PermissionTable& table, std::string_view command, std::string_view window_label, bool local);

std::string not_allowed_text(std::string_view command);  // "Command … not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command … not found"

}  // namespace fw
