// Where the local file system starts: the home folder of a session and the places the empty path lists.
#include "fs/local.h"

#include "core/text.h"
#include "fs/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ob {

namespace {

// Works out the folder where a local session starts and builds the places shown for the empty
// path. The two parsers work on text passed to them and touch no disk; local_home_dir and
// local_places feed them from the environment, user-dirs.dirs and mountinfo. An unset variable or
// unreadable file becomes an empty string, so it leads to a fallback instead of an error. Nothing
// is cached between calls.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value && is_valid_utf8(value) ? std::string(value) : std::string();
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads to the end of the stream without asking for a size, since files under /proc report 0. A
// file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// mountinfo writes space, tab, line feed and backslash as \ooo.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three octal digits after the backslash; anything else is copied unchanged.
    // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The password database is asked only when USER is unset, empty or not valid UTF-8.
std::string user_name() {
  std::string name = env_text("USER");
  if (!name.empty()) return name;
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return {};
}

}  // namespace

std::vector<std::string> user_mount_points(std::string_view mountinfo, std::string_view user) {
  std::vector<std::string> prefixes = {"/media/", "/mnt/"};
  if (!user.empty()) prefixes.push_back("/run/media/" + std::string(user) + "/");
  std::vector<std::string> out;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    // id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field[5];
    // Splitting at white space works only while the mount point is still escaped, so decoding
    // comes afterwards.
    if (!(fields >> field[0] >> field[1] >> field[2] >> field[3] >> field[4])) continue;
    std::string point = unescape_octal(field[4]);
    bool shown = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
      return point.size() > prefix.size() && point.starts_with(prefix);
    });
    if (shown && std::find(out.begin(), out.end(), point) == out.end()) out.push_back(point);
  }
  return out;
}

std::optional<std::string> xdg_download_dir(std::string_view user_dirs, std::string_view home) {
  std::optional<std::string> found;
  std::istringstream lines{std::string(user_dirs)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '"') {
        closed = true;
        break;
      }
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    }
    // An unclosed value is skipped and an earlier one stays. With home "/home/u", "$HOME/Dl"
    // becomes "/home/u" plus "/Dl", as "$HOME" has 5 characters.
    if (!closed) continue;
    // The file allows "$HOME/..." and absolute paths only; like a shell, the last assignment wins.
    if (value == "$HOME" || value.starts_with("$HOME/")) found = std::string(home) + value.substr(5);
    else if (value.starts_with('/')) found = value;
  }
  return found;
}

std::string local_home_dir() {
  std::string home = env_text("HOME");
  std::string config = env_text("XDG_CONFIG_HOME");
  if (!config.starts_with('/')) config = join_path(home, ".config");
  std::optional<std::string> downloads = xdg_download_dir(read_file(join_path(config, "user-dirs.dirs")), home);
  std::string candidate = downloads ? *downloads : join_path(home, "Downloads");
  // A configured folder that does not exist falls back to home, not to "Downloads".
  return is_valid_utf8(candidate) && is_directory(candidate) ? candidate : home;
}

std::vector<Entry> local_places() {
  Entry root;
  root.name = "/";
  root.path = "/";
  root.dir = true;
  std::vector<Entry> mounts;
  for (const std::string& point : user_mount_points(read_file("/proc/self/mountinfo"), user_name())) {
    if (!is_directory(point)) continue;
    Entry e;
    e.name = to_valid_utf8(file_name(point));
    e.path = to_valid_utf8(point);
    e.dir = true;
    mounts.push_back(std::move(e));
  }
  sort_entries(mounts);
  // Inserted after the sort so that "/" stays first whatever the mounts are called.
  mounts.insert(mounts.begin(), std::move(root));
  return mounts;
}

}  // namespace ob
