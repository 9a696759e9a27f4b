// The registry of open file sessions, and the file commands that work on them.
#pragma once

#include "dispatch/dispatch.h"
#include "fs/backend.h"
#include "store/records.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ob {

// "local" gives a new LocalFs; any other id the registered back end, or AppError "closed".
std::shared_ptr<Backend> fs_session(std::string_view id);
// Registers a fully opened remote back end under a new UUID and answers that id.
std::string add_session(std::shared_ptr<Backend> backend);
// Removes the id if registered; tasks that hold the back end finish with it.
void close_session(std::string_view id);

// A remote back end as its opener built it: "sftp", "ftp" or "orbek", a label (may be empty), and the start
// directory (empty: ask the back end's home).
struct OpenedBackend {
  std::shared_ptr<Backend> backend;
  std::string kind;
  std::string label;
  std::string start_dir;
};
// Builds the back end for every target but "local"; "fs_open" registers it once its home is known.
using RemoteOpener = std::function<Task<OpenedBackend>(const Target& target)>;
void set_remote_opener(RemoteOpener opener);

// Removes one entry with everything below it; a link is removed itself, never followed.
Task<void> remove_entry(const Backend& backend, const Entry& entry);

// The largest file "fs_read" answers.
inline constexpr std::uint64_t text_limit = 4'194'304;

// "fs_open", "fs_close", "fs_list", "fs_mkdir", "fs_create", "fs_rename", "fs_move", "fs_remove", "fs_chmod",
// "fs_read", "fs_write".
void register_fs_commands(CommandTable& table);

}  // namespace ob
