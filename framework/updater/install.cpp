// Whether the running executable may be replaced, and its atomic replacement.
#include "updater.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fw::updater {

namespace {

// First refuses an executable that the system package lists or whose folder is not writable, then
// installs new bytes under its name. The bytes go to a temporary file in the same folder, are
// flushed to disk and only then renamed over the executable. Failures are thrown as runtime_error,
// and those after the temporary file was opened remove it first.
[[noreturn]] void fail_errno(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

void check_replaceable(const std::filesystem::path& executable, const std::filesystem::path& package_files) {
  std::ifstream list(package_files);
  for (std::string line; std::getline(list, line);) {
    std::error_code ec;
    // The list names paths as the package has them; with a merged /usr, /bin/x is /usr/bin/x.
    if (!line.empty() && std::filesystem::weakly_canonical(line, ec) == executable && !ec)
      throw std::runtime_error(std::string(system_package_refusal));
  }
  if (::access(executable.parent_path().c_str(), W_OK) != 0)
    fail_errno("cannot write beside " + executable.string(), errno);
}

void install_executable(const std::filesystem::path& executable, std::string_view bytes) {
  // A rename is atomic only within one file system, hence the same folder.
  std::filesystem::path temp = executable.parent_path() / ("." + executable.filename().string() + ".update");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) fail_errno("cannot write beside " + executable.string(), errno);
  auto abandon = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail_errno(what, err);
  };
  // write may take only part of the bytes, so the loop goes on from what is done.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write the update", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for a file that already existed.
  if (::fchmod(fd, 0755) != 0) abandon("cannot make the update executable", errno);
  if (::fsync(fd) != 0) abandon("cannot flush the update", errno);
  if (::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    fail_errno("cannot write the update", err);
  }
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail_errno("cannot install the update over " + executable.string(), err);
  }
}

}  // namespace fw::updater
