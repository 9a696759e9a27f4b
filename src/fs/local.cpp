// LocalFs: metadata, listing, renames, removals and whole-file reads and writes on the local disk.
#include "fs/local.h"
#include "core/fd.h"
#include "fs/local_commit.h"

#include "core/error_map.h"
#include "core/text.h"
#include "fs/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace ob {

std::vector<Entry> local_places();  // local_places.cpp
std::string local_home_dir();       // local_places.cpp

namespace {

// A C path for a system call; text with a NUL byte would name a different file.
const char* c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw map_io_error(io_error(IoKind::other, "file name contained an unexpected NUL byte"));
  return path.c_str();
}

[[noreturn]] void fail_errno(int err) { throw map_errno(err); }

// The name a path ends in; a backslash is part of a name here.
std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path.substr(path.find_last_of('/') + 1));
}

// Every read or write of a file is a round trip to the blocking pool, which costs more than moving the bytes; a
// large file's trips overlap the copy's other side (two buffers), and a write gathers the small pieces a download
// hands on into one large step. A small file takes a small buffer: a large one costs its allocation for every file.
constexpr std::size_t read_step = 1 << 20;
constexpr std::size_t write_step = 4 << 20;
constexpr std::size_t small_step = 64 << 10;

std::size_t step_for(std::uint64_t size, std::size_t most) {
  return std::clamp<std::uint64_t>(size + 1, small_step, most);
}

AppError not_regular() { return map_io_error(io_error(IoKind::other, "not a regular file")); }

// A FIFO or device must never block a worker: open without waiting, then accept regular files only.
int open_regular(const std::string& path, int flags, mode_t mode = 0) {
  Fd fd(::open(c_path(path), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) fail_errno(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail_errno(errno);
  if (S_ISDIR(st.st_mode)) fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw not_regular();
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) fail_errno(errno);
  return fd.release();
}

using File = std::shared_ptr<Fd>;

// A read or write of a file on the blocking pool that runs while the copy goes on with its other buffers. The step
// owns its buffers and shares the file until it answers: a copy that stops meanwhile leaves it nothing it could touch
// once they are gone.
template <class Buffers>
class DiskStep {
 public:
  // Starts step(fd, buffers).
  template <class Step>
  void start(File file, Buffers buffers, Step step) {
    done_ = std::make_shared<OneShot<Outcome>>();
    asio::post(blocking_pool(), [file = std::move(file), buffers = std::move(buffers), step, done = done_]() mutable {
      Outcome out;
      try {
        step(file->get(), buffers);
      } catch (...) {
        out.failure = std::current_exception();
      }
      out.buffers = std::move(buffers);
      done->set(std::move(out));
    });
  }
  bool running() const { return done_ != nullptr; }
  // The buffers back, after the step.
  Task<Buffers> result() {
    auto done = std::exchange(done_, nullptr);
    auto out = co_await done->get();
    // Never closed: without an outcome the step did not run, which must not pass for the end of a file.
    if (!out) throw AppError::make("io");
    if (out->failure) std::rethrow_exception(out->failure);
    co_return std::move(out->buffers);
  }

 private:
  struct Outcome {
    Buffers buffers;
    std::exception_ptr failure;
  };
  std::shared_ptr<OneShot<Outcome>> done_;
};

std::size_t read_some(int fd, char* bytes, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, bytes, size);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw map_io_error(io_error_from_errno(errno));
  return static_cast<std::size_t>(n);
}

// All bytes of the chunks, in as few calls as the system takes.
void write_chunks(int fd, const std::vector<Chunk>& chunks) {
  std::vector<iovec> left;
  left.reserve(chunks.size());
  for (const Chunk& c : chunks) left.push_back(iovec{const_cast<char*>(c.bytes().data()), c.size()});
  std::span<iovec> rest(left);
  while (!rest.empty()) {
    ssize_t n = ::writev(fd, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw map_io_error(io_error_from_errno(errno));
    auto done = static_cast<std::size_t>(n);
    while (!rest.empty() && done >= rest.front().iov_len) {
      done -= rest.front().iov_len;
      rest = rest.subspan(1);
    }
    if (!rest.empty()) {
      rest.front().iov_base = static_cast<char*>(rest.front().iov_base) + done;
      rest.front().iov_len -= done;
    }
  }
}

// Hands the file on a buffer at a time while the blocking pool reads the next one.
Task<std::uint64_t> read_ahead(File file, ByteWriter& sink, std::size_t step) {
  auto read = [](int fd, Chunk& chunk) { chunk.resize(read_some(fd, chunk.room().data(), chunk.capacity())); };
  DiskStep<Chunk> reading;
  reading.start(file, Chunk(step), read);
  Chunk spare(step);
  std::uint64_t total = 0;
  for (;;) {
    Chunk got = co_await reading.result();
    if (got.empty()) break;
    reading.start(file, std::move(spare), read);
    co_await write_whole(sink, got.bytes());
    total += got.size();
    spare = std::move(got);
  }
  co_await flush_mapped(sink);
  co_return total;
}

// Gathers what the source hands on while the blocking pool writes the previous gathering to the file; written
// buffers go back to the source for its next bytes.
Task<std::uint64_t> write_behind(ByteReader& source, File file, std::size_t step) {
  DiskStep<std::vector<Chunk>> writing;
  std::vector<Chunk> spares;
  std::uint64_t total = 0;
  bool ended = false;  // the source is never read past its end
  while (!ended) {
    // A whole step per write: every trip to the pool and back waits for a thread to wake, which on a busy machine
    // takes longer than the write.
    std::vector<Chunk> gathered;
    std::size_t n = 0;
    while (!ended && n < step) {
      Chunk spare;
      if (!spares.empty()) {
        spare = std::move(spares.back());
        spares.pop_back();
      }
      Chunk got = co_await read_chunk_mapped(source, std::move(spare));
      ended = got.empty();
      n += got.size();
      if (!ended) gathered.push_back(std::move(got));
    }
    if (writing.running()) spares = co_await writing.result();
    if (n == 0) break;
    writing.start(file, std::move(gathered), write_chunks);
    total += n;
  }
  if (writing.running()) co_await writing.result();
  co_return total;
}

std::optional<std::int64_t> unix_millis(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;  // before 1970: reported as no time
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

Entry local_entry(std::string path, std::string name, const struct stat& st, bool link) {
  Entry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.dir = S_ISDIR(st.st_mode);
  e.link = link;
  e.size = e.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  e.modified = unix_millis(st.st_mtim);
  return e;
}

std::string local_join_text(std::string_view dir, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  return join_path(dir, name);
}

std::vector<Entry> list_dir(const std::string& path) {
  Fd dfd(::open(c_path(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) fail_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dfd.get()), ::closedir);
  if (!dir) fail_errno(errno);
  dfd.release();
  int fd = ::dirfd(dir.get());
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir.get());
    if (!de) {
      if (errno != 0) fail_errno(errno);
      break;
    }
    std::string_view raw = de->d_name;
    if (raw == "." || raw == "..") continue;
    bool link = de->d_type == DT_LNK;
    if (de->d_type == DT_UNKNOWN) {  // some file systems leave the type to lstat
      struct stat own;
      link = ::fstatat(fd, de->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    }
    // Names that are not UTF-8 are shown with U+FFFD; such an entry cannot be addressed again.
    std::string name = to_valid_utf8(raw);
    std::string entry_path = local_join_text(path, name);
    struct stat st;
    if (::fstatat(fd, de->d_name, &st, 0) == 0) {
      entries.push_back(local_entry(std::move(entry_path), std::move(name), st, link));
    } else {
      Entry e;
      e.name = std::move(name);
      e.path = std::move(entry_path);
      e.link = link;
      entries.push_back(std::move(e));
    }
  }
  sort_entries(entries);
  return entries;
}

std::optional<Entry> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(c_path(path), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail_errno(errno);
  }
  struct stat own;
  bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  std::string name = last_component(path);
  if (name.empty()) name = "/";  // the root, named as the empty path lists it
  return local_entry(path, std::move(name), st, link);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void rename_path(const std::string& from, const std::string& to) {
  c_path(from);
  c_path(to);
  // A change of letter case alone replaces nothing when both names are one file (a case-insensitive disk).
  if (unicode_lower(from) == unicode_lower(to) && same_file(from, to)) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno(errno);
    return;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EEXIST) throw AppError::make("already_exists");
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) fail_errno(err);
  // File systems without the no-replace flag: test, then rename.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) throw AppError::make("already_exists");
  if (errno != ENOENT) fail_errno(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) fail_errno(errno);
}

// The file a write replaces: its permission bits, or none when there is no file yet.
std::optional<mode_t> replaced_file_mode(const std::string& target) {
  struct stat st;
  if (::stat(c_path(target), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno(errno);
  }
  if (S_ISDIR(st.st_mode)) fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw not_regular();
  // Replacing by rename needs only the folder's permission; the file's own must allow writing too.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail_errno(errno);
  return st.st_mode & 0777;
}

// A partial name beside the target, created exclusively: it can never be a file of the user's.
std::pair<int, std::string> create_partial(const std::string& target, std::optional<mode_t> mode) {
  for (int attempt = 0;; ++attempt) {
    std::string partial = partial_path(target);
    int raw = ::open(c_path(partial), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      fail_errno(errno);
    }
    Fd fd(raw);
    if (mode && ::fchmod(fd.get(), *mode) != 0) {
      int err = errno;
      ::unlink(partial.c_str());
      fail_errno(err);
    }
    return {fd.release(), partial};
  }
}

// One write per target at a time.
std::shared_ptr<AsyncMutex> write_lock(const std::string& target) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<AsyncMutex>> locks;
  std::string key = std::filesystem::path(target).lexically_normal().string();
  std::lock_guard guard(mutex);
  std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
  auto& slot = locks[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<AsyncMutex>(runtime_executor());
    slot = lock;
  }
  return lock;
}

// The blocking steps of the two coroutines below, each handed to the pool as one call.
// An open file, its size (which sizes the read buffer) and its first bytes.
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::string head;
  bool whole = false;  // head holds the file up to its end
};

// A small file is read to its end in the same call: it costs one trip to the pool, not three.
Task<OpenedFile> open_for_reading(std::string path) {
  return run_blocking([path = std::move(path)] {
    Fd fd(open_regular(path, O_RDONLY));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) fail_errno(errno);
    OpenedFile out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (out.size < small_step) {
      out.head.resize(out.size + 1);  // one byte more than the size: a read of 0 then tells the end
      std::size_t got = 0;
      while (got < out.head.size()) {
        std::size_t n = read_some(fd.get(), out.head.data() + got, out.head.size() - got);
        if (n == 0) {
          out.whole = true;
          break;
        }
        got += n;
      }
      out.head.resize(got);
    }
    out.fd = fd.release();
    return out;
  });
}

// The partial file, with the mode of the file it replaces: one call, as small files pay for every hop.
Task<std::pair<int, std::string>> create_partial_async(std::string target) {
  return run_blocking([target = std::move(target)] { return create_partial(target, replaced_file_mode(target)); });
}

// Clean-up after a failed write; its own outcome does not matter.
Task<void> unlink_async(std::string path) {
  return run_blocking([path = std::move(path)] { ::unlink(path.c_str()); });
}

// Removes the partial file of a write abandoned half way (a failed write removes its own before it answers).
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!kept_) spawn(unlink_async(path_));
  }
  const std::string& path() const { return path_; }
  void settled() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

Task<std::string> LocalFs::home() const {
  return run_blocking([] { return local_home_dir(); });
}

Task<std::vector<Entry>> LocalFs::list(std::string path) const {
  return run_blocking([path = std::move(path)] { return path.empty() ? local_places() : list_dir(path); });
}

Task<std::optional<Entry>> LocalFs::stat(std::string path) const {
  return run_blocking([path = std::move(path)] { return stat_path(path); });
}

Task<void> LocalFs::mkdir(std::string path) const {
  return run_blocking([path = std::move(path)] {
    if (::mkdir(c_path(path), 0777) != 0) fail_errno(errno);
  });
}

Task<void> LocalFs::rename(std::string from, std::string to) const {
  return run_blocking([from = std::move(from), to = std::move(to)] { rename_path(from, to); });
}

Task<void> LocalFs::remove_file(std::string path) const {
  return run_blocking([path = std::move(path)] {
    if (::unlink(c_path(path)) != 0) fail_errno(errno);  // a link goes, never what it points to
  });
}

Task<void> LocalFs::remove_dir(std::string path) const {
  return run_blocking([path = std::move(path)] {
    if (::rmdir(c_path(path)) != 0) fail_errno(errno == EEXIST ? ENOTEMPTY : errno);
  });
}

Task<std::uint64_t> LocalFs::read_into(std::string path, ByteWriter& sink) const {
  OpenedFile opened = co_await open_for_reading(std::move(path));
  auto file = std::make_shared<Fd>(opened.fd);
  co_await write_whole(sink, opened.head);
  if (opened.whole) {
    co_await flush_mapped(sink);
    co_return opened.head.size();
  }
  co_return opened.head.size() + co_await read_ahead(std::move(file), sink, step_for(opened.size, read_step));
}

Task<std::uint64_t> LocalFs::write_from(std::string path, ByteReader& source, std::uint64_t size) const {
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  std::string name = last_component(target);
  if (name.empty() || name == "." || name == "..") throw AppError::make("invalid_name");

  auto lock = write_lock(target);
  auto guard = co_await lock->lock();
  auto [raw, partial_path] = co_await create_partial_async(target);
  auto file = std::make_shared<Fd>(raw);
  PartialFile partial(std::move(partial_path));
  std::exception_ptr failure;
  std::uint64_t count = 0;
  try {
    count = co_await write_behind(source, file, step_for(size, write_step));
    co_await commit_partial(file->release(), partial.path(), target);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Also after a cancel: the partial file is gone before the failure is told.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await unlink_async(partial.path());
  }
  partial.settled();
  if (failure) std::rethrow_exception(failure);
  co_return count;
}

Task<std::optional<std::string>> LocalFs::file_identity(std::string path) const {
  return run_blocking([path = std::move(path)]() -> std::optional<std::string> {
    struct stat st;
    if (::stat(c_path(path), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      fail_errno(errno);
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  });
}

std::string LocalFs::join(std::string_view dir, std::string_view name) const { return local_join_text(dir, name); }

}  // namespace ob
