// The commit queue of local writes: one task drains it, a batch per call on the blocking pool.
#include "fs/local_commit.h"

#include "core/error_map.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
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

// Local disk file systems whose syncfs writes every file's data and waits for it; elsewhere (network or user-space
// file systems) each file is flushed on its own.
bool syncfs_is_whole(int fd) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

// One syncfs per file system puts the whole batch on the disk with one journal commit and one cache flush; an fsync
// per file would cost a cache flush each. After it each file's own write-back errors are read without new I/O. Where
// syncfs fails or cannot be trusted, each file gets its fsync.
void flush_batch(Batch& batch) {
  std::map<dev_t, bool> synced;
  for (auto& f : batch) {
    struct stat st;
    bool whole = ::fstat(f->fd, &st) == 0;
    if (whole) {
      auto [it, fresh] = synced.try_emplace(st.st_dev, false);
      if (fresh) it->second = syncfs_is_whole(f->fd) && ::syncfs(f->fd) == 0;
      whole = it->second;
    }
    constexpr unsigned wait_all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    int rc = whole ? ::sync_file_range(f->fd, 0, 0, wait_all) : ::fsync(f->fd);
    if (rc != 0) f->failure = std::make_exception_ptr(map_io_error(io_error_from_errno(errno)));
  }
}

void flush_and_rename(Batch& batch) {
  flush_batch(batch);
  for (auto& f : batch) {
    if (f->failure) {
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
