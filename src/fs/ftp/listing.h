// Turns one line of an FTP directory listing (MLSD facts, Unix or DOS LIST form) into an entry.
#pragma once

#include "fs/backend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ob {

// None for lines that name nothing: summaries, the directory itself and its parent, unknown forms. A name that
// cannot be a name ("a/b", "", a file called "..") comes with an empty path.
std::optional<Entry> ftp_entry(std::string_view line, std::string_view dir, bool use_mlst);
// The same with the clock fixed (Unix milliseconds), which places Unix dates without a year.
std::optional<Entry> ftp_entry_at(std::string_view line, std::string_view dir, bool use_mlst, std::int64_t now_ms);

}  // namespace ob
