// "api_download": the answer body streamed into a partial file that replaces the target only when complete.
#include "api/api_client.h"
#include "api/commands.h"
#include "core/error_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

namespace ob {

namespace {

// Two downloads to one target would share its partial file; a lock per target keeps them apart.
std::shared_ptr<AsyncMutex> target_lock(const std::string& target) {
  static std::mutex m;
  static std::map<std::string, std::weak_ptr<AsyncMutex>> locks;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(target, ec);
  std::string key = ec ? target : absolute.lexically_normal().string();
  std::lock_guard lock(m);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key];
  auto existing = slot.lock();
  if (existing) return existing;
  auto fresh = std::make_shared<AsyncMutex>();
  slot = fresh;
  return fresh;
}

[[noreturn]] void fail_errno() { throw map_io_error(io_error_from_errno(errno)); }

// The partial file's descriptor; closed on every path.
struct PartialFile {
  int fd = -1;
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
  }
  // Always a new file of our own: a link planted under the partial name would send the bytes into the file it
  // names. What is there is removed (a link itself, never what it points at), then the name is created exclusively.
  void open(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) fail_errno();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fail_errno();
  }
  void write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno();
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void finish() {
    if (::fsync(fd) != 0) fail_errno();
    int closing = std::exchange(fd, -1);
    if (::close(closing) != 0) fail_errno();
  }
};

constexpr std::size_t write_chunk = 256 * 1024;

Task<std::uint64_t> copy_body(http::Response& response, PartialFile& file, const std::string& partial) {
  co_await run_blocking([&] { file.open(partial); });
  std::vector<char> buffer(write_chunk);
  std::size_t filled = 0;
  std::uint64_t count = 0;
  for (;;) {
    std::size_t n = co_await response.read_some(buffer.data() + filled, buffer.size() - filled);
    filled += n;
    count += n;
    if (filled == buffer.size() || (n == 0 && filled > 0)) {
      co_await run_blocking([&] { file.write(buffer.data(), filled); });
      filled = 0;
    }
    if (n == 0) break;
  }
  co_await run_blocking([&] { file.finish(); });
  co_return count;
}

}  // namespace

Task<std::uint64_t> api_download(std::string path, std::string target) {
  check_api_path(path);
  auto lock = target_lock(target);
  auto guard = co_await lock->lock();
  auto response = co_await api_send(ApiRequest{"GET", path, {}, {}, std::nullopt});
  auto announced = response->content_length();
  std::string partial = target + ".obpart";
  PartialFile file;
  std::exception_ptr failure;
  std::uint64_t count = 0;
  try {
    count = co_await copy_body(*response, file, partial);
    if (announced && count != *announced) fail("connection_lost");
    co_await run_blocking([&] {
      if (std::rename(partial.c_str(), target.c_str()) != 0) fail_errno();
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Also after a cancel: the partial file is gone before the failure is told.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await run_blocking([&] {
      if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
      ::unlink(partial.c_str());
    });
    std::rethrow_exception(failure);
  }
  co_return count;
}

}  // namespace ob
