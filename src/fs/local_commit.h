// Finished partial files reach the disk in batches: one flush for many files, then each gets its final name.
#pragma once

#include "core/runtime.h"

#include <string>

namespace ob {

// The most files one flush carries.
inline constexpr std::size_t commit_batch = 64;

// Flushes the written file behind fd to the disk, closes it and renames partial to target; a file under its final
// name always has its bytes on the disk. Takes fd in every case. Files that finish while a flush runs go together
// in the next one. A caller that stops waiting before its flush has begun leaves the file closed and unnamed.
Task<void> commit_partial(int fd, std::string partial, std::string target);

}  // namespace ob
