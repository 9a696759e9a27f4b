// The local disk as a Backend: POSIX calls, each on the blocking pool.
#pragma once

#include "fs/backend.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

// Stateless: every use may make a new one. Entries carry no mode or owner, and chmod stays unsupported.
class LocalFs final : public Backend {
 public:
  // The XDG download folder when it is a directory, else $HOME.
  Task<std::string> home() const override;
  // The empty path lists "/" and the user-visible mount points.
  Task<std::vector<Entry>> list(std::string path) const override;
  Task<std::optional<Entry>> stat(std::string path) const override;
  Task<void> mkdir(std::string path) const override;
  // Never replaces an existing entry ("already_exists"), except the same file under a name differing in case.
  Task<void> rename(std::string from, std::string to) const override;
  Task<void> remove_file(std::string path) const override;
  Task<void> remove_dir(std::string path) const override;
  // Regular files only.
  Task<std::uint64_t> read_into(std::string path, ByteWriter& sink) const override;
  // Through "<name>.<random>.obpart" beside the target, renamed over it when complete and removed otherwise;
  // one write per target at a time.
  Task<std::uint64_t> write_from(std::string path, ByteReader& source, std::uint64_t size) const override;
  // An absolute name stands alone.
  std::string join(std::string_view dir, std::string_view name) const override;
  bool is_local() const override { return true; }
  std::string server_key() const override { return "local"; }
  // Device and inode, links followed.
  Task<std::optional<std::string>> file_identity(std::string path) const override;
};

// Mount points from /proc/self/mountinfo text that a user sees as removable or extra disks:
// below /media/, /mnt/ and /run/media/<user>/, in text order without repeats.
std::vector<std::string> user_mount_points(std::string_view mountinfo, std::string_view user);
// XDG_DOWNLOAD_DIR from the text of user-dirs.dirs, $HOME expanded; none when it sets no usable value.
std::optional<std::string> xdg_download_dir(std::string_view user_dirs, std::string_view home);

}  // namespace ob
