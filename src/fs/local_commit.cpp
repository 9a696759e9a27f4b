// The commit queue of local writes: one task drains it, a batch per call on the blocking pool.
#include "fs/local_commit.h"

#include "core/error_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ob {

namespace {

struct Finished {
  Finished(int f, std::string p, std::string t) : fd(f), partial(std::move(p)), target(std::move(t)) {}
  int fd;
  std::string partial;
  std::string target;
  std::exception_ptr failure;
  OneShot<bool> committed;
};

using Batch = std::vector<std::shared_ptr<Finished>>;

std::exception_ptr errno_failure(int err) { return std::make_exception_ptr(map_errno(err)); }

// Starting every file's write-back first lets the first fsync's journal commit carry the whole batch; the fsyncs
// after it find their data on the disk already. Each file still has its own fsync, so its own errors are seen.
void flush_and_rename(Batch& batch) {
  for (auto& f : batch) ::sync_file_range(f->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  for (auto& f : batch) {
    if (::fsync(f->fd) != 0) {
      f->failure = std::make_exception_ptr(map_io_error(io_error_from_errno(errno)));
      ::close(f->fd);
      continue;
    }
    if (::close(f->fd) != 0) {
      f->failure = errno_failure(errno);
      continue;
    }
    if (::rename(f->partial.c_str(), f->target.c_str()) != 0) f->failure = errno_failure(errno);
  }
}

class CommitQueue {
 public:
  // Answers whether the caller must start the draining task.
  bool add(std::shared_ptr<Finished> file) {
    std::lock_guard lock(m_);
    waiting_.push_back(std::move(file));
    if (draining_) return false;
    draining_ = true;
    return true;
  }
  // Takes the file back unless a pass has it already.
  void withdraw(const std::shared_ptr<Finished>& file) {
    std::lock_guard lock(m_);
    if (std::erase(waiting_, file) > 0) ::close(file->fd);
  }
  // The next batch; empty when nothing waits, and then the drain has ended.
  Batch take() {
    std::lock_guard lock(m_);
    Batch batch;
    while (!waiting_.empty() && batch.size() < commit_batch) {
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    if (batch.empty()) draining_ = false;
    return batch;
  }

 private:
  std::mutex m_;
  std::deque<std::shared_ptr<Finished>> waiting_;
  bool draining_ = false;
};

CommitQueue& commit_queue() {
  static CommitQueue queue;
  return queue;
}

Task<void> drain() {
  for (;;) {
    Batch batch = commit_queue().take();
    if (batch.empty()) co_return;
    batch = co_await run_blocking([batch = std::move(batch)]() mutable {
      flush_and_rename(batch);
      return std::move(batch);
    });
    for (auto& f : batch) f->committed.set(true);
  }
}

// Withdraws the file of a caller that stopped waiting.
class WaitGuard {
 public:
  explicit WaitGuard(std::shared_ptr<Finished> file) : file_(std::move(file)) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard() {
    if (!answered_) commit_queue().withdraw(file_);
  }
  void answered() { answered_ = true; }

 private:
  std::shared_ptr<Finished> file_;
  bool answered_ = false;
};

}  // namespace

Task<void> commit_partial(int fd, std::string partial, std::string target) {
  auto file = std::make_shared<Finished>(fd, std::move(partial), std::move(target));
  WaitGuard guard(file);
  if (commit_queue().add(file)) spawn(drain());
  co_await file->committed.get();
  guard.answered();
  if (file->failure) std::rethrow_exception(file->failure);
}

}  // namespace ob
