// Inside the transfer queue: the shared job record, its counters, and the steps the runner and the copy share.
#pragma once

#include "core/runtime.h"
#include "fs/backend.h"
#include "transfer/transfer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace ob {

// Fired once from any thread; wakes the job's runner now or later.
class JobCancel {
 public:
  void fire() {
    fired_ = true;
    signal_.close();
  }
  bool fired() const { return fired_; }
  Task<void> wait() {
    if (!fired_) co_await signal_.get();
  }

 private:
  std::atomic<bool> fired_{false};
  OneShot<bool> signal_;  // never set; closing it wakes the waiter
};

struct TransferJob {
  Request request;
  JobCancel cancel;
  std::mutex mutex;
  TransferInfo state;  // guarded by mutex; its bytes_done is unused
  std::atomic<std::uint64_t> bytes_done{0};
};

// The state under the job's lock, with bytes_done read after it.
TransferInfo job_snapshot(TransferJob& job);
// Sends the job's record to the page: progress coalesced per job a few times a second, a last record at once.
void emit_job(TransferJob& job);
void emit_record(const TransferInfo& info);
void start_job(TransferJob& job, bool is_dir, std::uint64_t size, const std::string& target);
// At most 100 are kept.
void add_failure(TransferJob& job, const std::string& path, const AppError& error);
void count_skipped(TransferJob& job);
void count_done(TransferJob& job);
// A linked directory the walk passes over.
void count_skipped_link(TransferJob& job);
// A file the walk queued.
void count_found(TransferJob& job, std::uint64_t size);
// "cancelled" ends it cancelled; another error is recorded without the limit; then done or failed.
void finish_job(TransferJob& job, const std::optional<AppError>& outcome, const std::string& path);

// One file to copy.
struct CopyItem {
  Entry source;
  std::string target;
};

// The job's task: runs until the job has finished and sent its last event.
Task<void> run_transfer(std::shared_ptr<TransferJob> job, std::shared_ptr<Backend> source,
                        std::shared_ptr<Backend> target);
// Copies (or skips) one file while holding a copy slot; rule is never rename here.
Task<void> copy_file(TransferJob& job, const Backend& source, const Backend& target, const CopyItem& item,
                     Conflict rule);
// Sends the job's record whenever bytesDone or filesDone changed, every 250 ms, until cancelled.
Task<void> progress_ticker(std::shared_ptr<TransferJob> job);

}  // namespace ob
