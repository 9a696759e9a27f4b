// The one asynchronous file-system interface that every session's back end implements, and its entry record.
#pragma once

#include "core/app_error.h"
#include "core/runtime.h"
#include "fs/stream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ob {

// One directory entry as a back end reports it.
struct Entry {
  std::string name;  // last path component
  std::string path;  // full path in the session's own syntax
  bool dir = false;
  bool link = false;
  std::uint64_t size = 0;                // 0 where the back end reports none
  std::optional<std::int64_t> modified;  // Unix milliseconds
  std::optional<std::uint32_t> mode;     // the low twelve bits of a POSIX mode
  std::optional<std::string> owner;

  bool operator==(const Entry&) const = default;
};

// The JSON text of a listing: each entry always with the eight keys in this order, absent optionals as null.
std::string entries_to_json(const std::vector<Entry>& entries);
// An integer of milliseconds or null.
OrderedJson modified_to_json(const std::optional<std::int64_t>& modified);

// Directories first, then the Unicode lower-cased names as UTF-8 bytes; no locale, no number order.
bool entry_order(const Entry& a, const Entry& b);
// Stable: entries whose lower-cased names are equal keep their order.
void sort_entries(std::vector<Entry>& entries);

// A file system behind a session. Held through shared handles; every operation may run concurrently with any
// other, so an implementation guards its own changing state. A caller may abandon an operation at any suspension
// point; the back end stays usable. Operations fail by throwing AppError.
class Backend {
 public:
  virtual ~Backend() = default;

  // The directory a session starts in.
  virtual Task<std::string> home() const = 0;
  // The entries directly inside path, sorted by sort_entries; a missing or unreadable directory fails.
  virtual Task<std::vector<Entry>> list(std::string path) const = 0;
  // list() and also the names a server gave that cannot be names ("a/b", "", "/abs"; not the folder's own "." and
  // ".."), each with an empty path: for a copy that reports what it could not take.
  virtual Task<std::vector<Entry>> list_with_unusable(std::string path) const;
  // None when nothing exists at path; every other problem fails.
  virtual Task<std::optional<Entry>> stat(std::string path) const = 0;
  // One directory; the parent must exist.
  virtual Task<void> mkdir(std::string path) const = 0;
  virtual Task<void> rename(std::string from, std::string to) const = 0;
  // One file or link.
  virtual Task<void> remove_file(std::string path) const = 0;
  // One empty directory.
  virtual Task<void> remove_dir(std::string path) const = 0;
  // Fails with "unsupported" unless the back end has permissions.
  virtual Task<void> chmod(std::string path, std::uint32_t mode) const;
  // The whole file into sink, which is flushed but not shut down; answers the bytes written.
  virtual Task<std::uint64_t> read_into(std::string path, ByteWriter& sink) const = 0;
  // Creates or replaces the file with what source yields until it ends; size is the announced length.
  virtual Task<std::uint64_t> write_from(std::string path, ByteReader& source, std::uint64_t size) const = 0;
  // The path of name inside dir, on the text alone.
  virtual std::string join(std::string_view dir, std::string_view name) const;
  // True when the back end removed the whole tree in one step; false when the caller must walk it.
  virtual Task<bool> remove_tree(std::string path) const;
  // The largest file write_from accepts; none for no limit.
  virtual std::optional<std::uint64_t> max_upload_bytes() const { return std::nullopt; }
  virtual bool is_local() const { return false; }
  // True when write_from, once it has taken the source's last byte, only finishes the file (answers to writes
  // already sent, a flush, a rename) without holding more than a few MiB of it: such a copy gives its slot back
  // then, so that the next file starts meanwhile.
  virtual bool finishes_without_slot() const { return is_local(); }
  // Who serves the files: back ends with the same non-empty key may reach one file under two names.
  virtual std::string server_key() const { return {}; }
  // What names the file itself on that server (its resolved path, or device and inode); none when nothing
  // exists at path or the back end cannot tell.
  virtual Task<std::optional<std::string>> file_identity(std::string path) const;
  // Held by a copy whose source and target are both this back end while it runs; a back end whose reads and writes
  // draw on one small pool of connections limits such copies here so that none waits for ever for its other side.
  virtual Task<std::shared_ptr<void>> enter_copy_within() const;
};

}  // namespace ob
