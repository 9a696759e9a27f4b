// Whole-file reads and atomic writes of the store files under STORE_LOCK.
#include "store/store.h"
#include "core/fd.h"

#include "core/error_map.h"
#include "core/events.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ob {

namespace {

// Loads store files whole into memory and replaces them whole, with this mutex serialising access
// within the process. Loads and saves that take no guard lock it themselves; the functions with a
// guard parameter run under the caller's lock, so a read, a change and a write can form one step.
// Reading goes from bytes to parser, and text that does not parse is renamed out of the way.
// Writing goes through a temporary file in the same directory that is synced and then renamed over
// the target.
std::mutex store_mutex;

// The logic_error is raised outside the JsonError handler in read_value, so even the lenient loads
// pass it on.
const std::filesystem::path& dir() {
  const std::filesystem::path* d = data_dir();
  if (!d) throw std::logic_error("store::init fehlt");
  return *d;
}

// The file's bytes, or the error that kept them from us.
std::optional<std::string> read_file(const std::filesystem::path& path, IoError& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // A failed open skips fstat, so errno still belongs to the call that failed.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    error = io_error_from_errno(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = io_error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = io_error_from_errno(errno);
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Moves an unparsable file aside without replacing an earlier copy: name.broken, name.broken.1, ...
std::optional<IoError> set_aside(const std::filesystem::path& d, std::string_view name) {
  std::filesystem::path from = d / name;
  for (int n = 0; n < 1000; ++n) {
    std::string aside = std::string(name) + ".broken" + (n ? "." + std::to_string(n) : "");
    std::filesystem::path to = d / aside;
    // The kernel checks the name and moves the file in one step, so an existing copy cannot be
    // overwritten between the two. EEXIST leads to the next number.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    int err = errno;
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS) return io_error_from_errno(err);
    // A file system without no-replace renames: look first (we hold the lock; only other programs could race).
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as a taken name.
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    return io_error_from_errno(errno);
  }
  return io_error(IoKind::already_exists, "too many set-aside copies of " + std::string(name));
}

// Lenient reads turn an I/O error into T{}; strict ones do so only for a missing file, because
// their callers write the result back.
template <class T>
T read_value(std::string_view name, T (*parse)(std::string_view), bool strict) {
  const std::filesystem::path& d = dir();
  IoError error;
  std::optional<std::string> bytes = read_file(d / name, error);
  if (!bytes) {
    if (strict && error.kind != IoKind::not_found) throw map_io_error(error);
    return T{};
  }
  try {
    return parse(*bytes);
  } catch (const JsonError&) {
    std::optional<IoError> failed = set_aside(d, name);
    // not_found means the file vanished after it was read, so nothing is left that a later write
    // could destroy.
    if (strict && failed && failed->kind != IoKind::not_found) throw map_io_error(*failed);
    return T{};
  }
}

template <class T>
T load_value(std::string_view name, T (*parse)(std::string_view)) {
  StoreGuard held = lock_store();
  return read_value(name, parse, false);
}

// write may accept only part of the data: if 6 of 10 bytes are taken, the next call offers the
// remaining 4 from offset 6.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw map_errno(errno);
    done += static_cast<std::size_t>(n);
  }
}

// The caller must hold the lock: the temporary name is fixed per file, so two writers at once
// would unlink or rename each other's work.
void write_text(std::string_view name, const std::string& text) {
  const std::filesystem::path& d = dir();
  std::filesystem::path target = d / name;
  std::filesystem::path tmp = d / (std::string(name) + ".tmp");
  // A left-over temporary file is replaced, never written through (it could be a link).
  ::unlink(tmp.c_str());
  // O_EXCL refuses a name that reappeared after the unlink. The owner-only mode carries over to
  // the target, since the rename puts this very file in its place.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw map_errno(errno);
  try {
    write_all(fd.get(), text);
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at incomplete content.
    if (::fsync(fd.get()) != 0) throw map_errno(errno);
    // release gives up ownership first, so the descriptor is not closed a second time, and a late
    // write error reported by close still stops the rename.
    if (::close(fd.release()) != 0) throw map_errno(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw map_errno(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename itself reaches the disk with the directory; a failure here loses nothing already visible.
  Fd dir_fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

// A whole-list save replaces what the last load gave; a file that exists but could not be read gave an empty list,
// and replacing it would lose what it holds.
template <class T>
void save_value(std::string_view name, const T& value) {
  StoreGuard held = lock_store();
  IoError error;
  if (!read_file(dir() / name, error) && error.kind != IoKind::not_found) throw map_io_error(error);
  write_text(name, to_pretty_text(value));
}

}  // namespace

// The guard must be released by the thread that took it, which a coroutine resumed elsewhere could
// not do.
StoreGuard lock_store() { return StoreGuard(store_mutex); }

std::vector<Host> load_hosts() { return load_value(hosts_file, parse_host_list); }
std::vector<AppKey> load_keys() { return load_value(keys_file, parse_key_list); }
std::vector<TunnelDef> load_tunnels() { return load_value(tunnels_file, parse_tunnel_list); }
std::vector<Snippet> load_snippets() { return load_value(snippets_file, parse_snippet_list); }
KnownHosts load_known_hosts() { return load_value(known_hosts_file, parse_known_hosts); }
Settings load_settings() { return load_value(settings_file, parse_settings); }

// The guard is not inspected; the parameter just makes callers show that they have one.
std::vector<Host> read_hosts(const StoreGuard&) { return read_value(hosts_file, parse_host_list, true); }
std::vector<AppKey> read_keys(const StoreGuard&) { return read_value(keys_file, parse_key_list, true); }
KnownHosts read_known_hosts(const StoreGuard&) { return read_value(known_hosts_file, parse_known_hosts, true); }

void write_hosts(const StoreGuard&, const std::vector<Host>& hosts) { write_text(hosts_file, to_pretty_text(hosts)); }
void write_keys(const StoreGuard&, const std::vector<AppKey>& keys) { write_text(keys_file, to_pretty_text(keys)); }
void write_known_hosts(const StoreGuard&, const KnownHosts& known) {
  write_text(known_hosts_file, to_pretty_text(known));
}

void store_save(const Settings& settings) { save_value(settings_file, settings); }
void store_save(const std::vector<Snippet>& snippets) { save_value(snippets_file, snippets); }
void store_save(const std::vector<TunnelDef>& tunnels) { save_value(tunnels_file, tunnels); }

// Locks through load_hosts, so it must not be called with a guard held. The loop keeps the
// temporary list alive, which allows moving the match out.
std::optional<Host> find_host(std::string_view id) {
  for (Host& h : load_hosts())
    if (h.id == id) return std::move(h);
  return std::nullopt;
}

}  // namespace ob
