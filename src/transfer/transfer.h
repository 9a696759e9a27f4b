// The transfer queue: jobs that copy a file or a tree between two open file sessions, and their commands.
#pragma once

#include "core/app_error.h"
#include "dispatch/dispatch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ob {

enum class Conflict : std::uint8_t { overwrite, skip, newer, rename };

// One item the front end asked to copy.
struct Request {
  std::string from_fs;
  std::string path;
  std::string to_fs;
  std::string to_dir;
  Conflict conflict = Conflict::overwrite;
};

enum class TransferStatus : std::uint8_t { waiting, running, done, failed, cancelled };

struct Failure {
  std::string path;  // the failed item's source path
  AppError error;
};

// A job as the front end sees it.
struct TransferInfo {
  std::string id;
  std::string name;
  bool dir = false;
  std::string from;
  std::string to;  // the target directory until running, then the full target path
  std::string direction;
  TransferStatus status = TransferStatus::waiting;
  std::uint64_t files = 0;
  std::uint64_t files_done = 0;
  std::uint64_t skipped = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bytes_done = 0;
  std::vector<Failure> failures;
  std::string target_fs;
  std::string target_dir;
};

// The keys in the order "transfer_list" writes them.
OrderedJson to_json(const TransferInfo& info);

// Registers a job for two open sessions and starts it; throws the session lookup's "closed".
std::string enqueue_transfer(const Request& request);
std::vector<TransferInfo> list_transfers();
// Jobs that are waiting or running.
std::size_t active_transfer_count();
// Fires the job's cancellation; unknown ids and finished jobs are left alone.
void cancel_transfer(const std::string& id);
// Forgets every finished job.
void clear_transfers();
// Replaces a finished job by a new one of the same request ("overwrite" becomes "newer"); answers the new id.
std::string retry_transfer(const std::string& id);

// Copy slots for a "parallel" setting: 1 to 8.
std::size_t slot_count(std::uint64_t parallel);

// "transfer_start", "transfer_start_many", "transfer_list", "transfer_cancel", "transfer_retry", "transfer_clear".
void register_transfer_commands(CommandTable& table);

}  // namespace ob
