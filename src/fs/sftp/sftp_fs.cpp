// SftpFs: each operation takes the live client (reopening a closed connection once) and maps client failures.
#include "fs/sftp/sftp_fs.h"

#include "core/error_map.h"
#include "core/text.h"
#include "fs/paths.h"
#include "ssh/exec.h"

namespace ob {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t type_mask = 0170000, type_dir = 0040000, type_link = 0120000;

bool is_link(const sftp::Attrs& a) { return a.permissions && (*a.permissions & type_mask) == type_link; }

template <class T>
Task<T> mapped(Task<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (const sftp::Failure& f) {
    throw map_sftp_error(f.error);
  }
}

Task<void> mapped(Task<void> op) {
  try {
    co_await std::move(op);
  } catch (const sftp::Failure& f) {
    throw map_sftp_error(f.error);
  }
}

// While data moves, client failures become I/O errors: a time-out stays one, the rest are plain "io".
IoError io_from(const sftp::Failure& f) {
  return io_error(f.error.kind == SftpError::Kind::timeout ? IoKind::timed_out : IoKind::other, f.error.text);
}

class RemoteReader final : public ByteReader {
 public:
  explicit RemoteReader(sftp::Handle& handle) : stream_(handle) {}
  Task<std::size_t> read(std::span<char> buf) override {
    try {
      co_return co_await stream_.next(buf);
    } catch (const sftp::Failure& f) {
      throw io_from(f);
    }
  }

 private:
  sftp::FileReadStream stream_;
};

class RemoteWriter final : public ByteWriter {
 public:
  RemoteWriter(sftp::Handle& handle, std::shared_ptr<sftp::SecondHandle> second)
      : stream_(handle, std::move(second)) {}
  Task<std::size_t> write(std::span<const char> bytes) override {
    try {
      co_await stream_.write(std::string_view(bytes.data(), bytes.size()));
      co_return bytes.size();
    } catch (const sftp::Failure& f) {
      throw io_from(f);
    }
  }
  // The writes' answers are waited for by close.
  Task<void> flush() override {
    try {
      co_await stream_.send_held();
    } catch (const sftp::Failure& f) {
      throw io_from(f);
    }
  }
  Task<bool> close(std::optional<std::uint32_t> permissions) {
    try {
      co_return co_await stream_.close(permissions);
    } catch (const sftp::Failure& f) {
      throw map_io_error(io_from(f));
    }
  }

 private:
  sftp::FileWriteStream stream_;
};

}  // namespace

namespace {

// A "session" channel on the connection with the "sftp" subsystem, and a client on it.
Task<std::shared_ptr<sftp::Client>> start_client(const SshConnection& conn) {
  auto channel = co_await conn.handle->open_session();
  if (!co_await channel->request_subsystem("sftp"))
    throw AppError::with_source("sftp_unavailable", "The server refused the sftp subsystem");
  try {
    co_return co_await sftp::Client::start(std::move(channel));
  } catch (const sftp::Failure& f) {
    throw AppError::with_source("sftp_unavailable", f.error.text);
  }
}

}  // namespace

Task<SftpPair> open_sftp(Target target) {
  SftpPair pair;
  pair.conn = co_await ssh_connect(std::move(target));
  pair.client = co_await start_client(*pair.conn);
  co_return pair;
}

Entry sftp_entry(std::string name, std::string path, const sftp::Attrs& attrs, bool link) {
  Entry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.dir = attrs.permissions && (*attrs.permissions & type_mask) == type_dir;
  e.link = link;
  e.size = e.dir ? 0 : attrs.size.value_or(0);
  if (attrs.mtime) e.modified = static_cast<std::int64_t>(*attrs.mtime) * 1000;
  if (attrs.permissions) e.mode = *attrs.permissions & 07777;
  if (attrs.uid && attrs.gid) e.owner = std::to_string(*attrs.uid);
  return e;
}

std::optional<std::string> remove_tree_command(Target::Kind kind, const std::string& path) {
  if (kind == Target::Kind::instanceSftp || path.empty() || path.front() != '/') return std::nullopt;
  return "rm -rf -- '" + escape_single_quotes(path) + "'";
}

SftpFs::SftpFs(ConnectSpec spec, Target target, SftpPair live)
    : spec_(std::move(spec)), target_(std::move(target)), live_(std::move(live)) {}

Task<SftpPair> SftpFs::ensure_pair() const {
  auto held = co_await live_lock_.lock();
  if (!live_.conn || !live_.conn->open()) live_ = co_await open_sftp(target_);
  co_return live_;
}

Task<std::shared_ptr<sftp::Client>> SftpFs::ensure() const { co_return (co_await ensure_pair()).client; }

Task<std::string> SftpFs::home() const {
  auto client = co_await ensure();
  co_return co_await mapped(client->realpath("."));
}

Task<std::vector<Entry>> SftpFs::list(std::string path) const {
  auto entries = co_await list_with_unusable(std::move(path));
  std::erase_if(entries, [](const Entry& e) { return e.path.empty(); });
  co_return entries;
}

Task<std::vector<Entry>> SftpFs::list_with_unusable(std::string path) const {
  auto client = co_await ensure();
  auto names = co_await mapped(client->read_dir(path));
  std::vector<Entry> out;
  for (auto& n : names) {
    if (!is_valid_name(n.name)) {
      bool own = (n.name == "." || n.name == "..") && n.attrs.permissions &&
                 (*n.attrs.permissions & type_mask) == type_dir;
      if (!own) out.push_back(sftp_entry(std::move(n.name), "", n.attrs, false));
      continue;
    }
    std::string full = join_path(path, n.name);
    if (!is_link(n.attrs)) {
      out.push_back(sftp_entry(std::move(n.name), std::move(full), n.attrs, false));
      continue;
    }
    // A link shows what it points to; a dangling or unreadable one shows itself.
    sftp::Attrs shown = n.attrs;
    try {
      shown = co_await client->stat(full);
    } catch (const sftp::Failure&) {
    }
    out.push_back(sftp_entry(std::move(n.name), std::move(full), shown, true));
  }
  sort_entries(out);
  co_return out;
}

Task<std::optional<Entry>> SftpFs::stat(std::string path) const {
  auto client = co_await ensure();
  sftp::Attrs attrs;
  std::optional<AppError> failed;
  try {
    attrs = co_await client->stat(path);
  } catch (const sftp::Failure& f) {
    failed = map_sftp_error(f.error);
  }
  if (failed) {
    if (failed->code == "not_found") co_return std::nullopt;
    throw *failed;
  }
  bool link = false;
  try {
    link = is_link(co_await client->lstat(path));
  } catch (const sftp::Failure&) {
  }
  co_return sftp_entry(file_name(path), path, attrs, link);
}

Task<void> SftpFs::mkdir(std::string path) const {
  auto client = co_await ensure();
  co_await mapped(client->mkdir(std::move(path)));
}

Task<void> SftpFs::rename(std::string from, std::string to) const {
  auto client = co_await ensure();
  co_await mapped(client->rename(std::move(from), std::move(to)));
}

Task<void> SftpFs::remove_file(std::string path) const {
  auto client = co_await ensure();
  co_await mapped(client->remove(std::move(path)));
}

Task<void> SftpFs::remove_dir(std::string path) const {
  auto client = co_await ensure();
  co_await mapped(client->rmdir(std::move(path)));
}

Task<void> SftpFs::chmod(std::string path, std::uint32_t mode) const {
  auto client = co_await ensure();
  sftp::Attrs attrs;
  attrs.permissions = mode & 07777;
  co_await mapped(client->setstat(std::move(path), attrs));
}

Task<std::uint64_t> SftpFs::read_into(std::string path, ByteWriter& sink) const {
  auto client = co_await ensure();
  auto file = co_await mapped(client->open(std::move(path), sftp::pflag_read));
  RemoteReader source(*file);
  std::uint64_t n = co_await copy_stream(source, sink);
  // Every byte is in: the close's answer is not waited for, the next request goes out behind it.
  try {
    co_await file->send_close();
  } catch (const sftp::Failure&) {
  }
  co_return n;
}

namespace {

struct Written {
  std::uint64_t bytes = 0;
  bool permissions_set = true;
};

// Writes the whole source into an open handle (and a second one on the same file when it comes), sets the
// permissions when given and closes it.
Task<Written> write_handle(std::unique_ptr<sftp::Handle> file, ByteReader& source,
                           std::optional<std::uint32_t> permissions,
                           std::shared_ptr<sftp::SecondHandle> second = nullptr) {
  RemoteWriter sink(*file, std::move(second));
  Written out;
  out.bytes = co_await copy_stream(source, sink);
  out.permissions_set = co_await sink.close(permissions);
  co_return out;
}

Task<void> remove_quietly(std::shared_ptr<sftp::Client> client, std::string path) {
  try {
    co_await client->remove(std::move(path));
  } catch (const sftp::Failure&) {
  }
}

// Removes the partial file of a write abandoned half way (a failed write removes its own before it answers).
class RemotePartial {
 public:
  RemotePartial(std::shared_ptr<sftp::Client> client, std::string path)
      : client_(std::move(client)), path_(std::move(path)) {}
  RemotePartial(const RemotePartial&) = delete;
  RemotePartial& operator=(const RemotePartial&) = delete;
  ~RemotePartial() {
    if (!settled_) spawn(remove_quietly(client_, path_));
  }
  const std::string& path() const { return path_; }
  void settled() { settled_ = true; }

 private:
  std::shared_ptr<sftp::Client> client_;
  std::string path_;
  bool settled_ = false;
};

// A second channel costs a few round trips to open while the first writes on: worth it for a file that takes many.
constexpr std::uint64_t second_channel_from = 32u << 20;

// Opens the file being written once more, on a channel of its own. A server that refuses the channel (its limit of
// sessions per connection) or the subsystem leaves the writes on the first channel.
Task<void> open_second_handle(std::shared_ptr<SshConnection> conn, std::string path,
                              std::shared_ptr<sftp::SecondHandle> second) {
  try {
    auto client = co_await start_client(*conn);
    // Neither created nor truncated: a file already renamed or removed stays so.
    second->offer(co_await client->open(std::move(path), sftp::pflag_write));
  } catch (const AppError&) {
  } catch (const sftp::Failure&) {
  }
}

// The permission bits of the file a write replaces, from a STAT sent before; none when there is none yet.
Task<std::optional<std::uint32_t>> replaced_mode(sftp::Pending stat) {
  constexpr std::uint32_t no_such_file = 2;
  try {
    sftp::Reply r = co_await stat.reply();
    if (r.type == sftp::fxp_status && sftp::PacketReader(r.body).u32() == no_such_file) co_return std::nullopt;
    if (r.type == sftp::fxp_status) sftp::expect_ok(r);
    if (r.type != sftp::fxp_attrs) sftp::fail_protocol("Unexpected answer to STAT");
    sftp::Attrs attrs = sftp::PacketReader(r.body).attrs();
    co_return attrs.permissions ? std::optional<std::uint32_t>(*attrs.permissions & 07777) : std::nullopt;
  } catch (const sftp::Failure& f) {
    throw map_sftp_error(f.error);
  }
}

}  // namespace

Task<std::uint64_t> SftpFs::write_from(std::string path, ByteReader& source, std::uint64_t size) const {
  auto [conn, client] = co_await ensure_pair();
  std::unique_ptr<sftp::Handle> file;
  std::string partial_name = partial_path(path);
  std::optional<sftp::Pending> stat;
  if (client->offers_posix_rename()) {
    // The STAT of the file being replaced goes out together with the OPEN: one round trip for both.
    stat.emplace(co_await mapped(client->send(sftp::fxp_stat, sftp::PacketWriter().str(path).body())));
    try {
      file = co_await client->open(partial_name, sftp::pflags_create_new);
    } catch (const sftp::Failure& f) {
      if (map_sftp_error(f.error).code != "permission_denied") throw map_sftp_error(f.error);
    }
  }
  if (!file) {
    auto in_place = co_await mapped(client->open(std::move(path), sftp::pflags_replace));
    co_return (co_await write_handle(std::move(in_place), source, std::nullopt)).bytes;
  }
  RemotePartial partial(client, std::move(partial_name));
  std::exception_ptr failure;
  std::uint64_t n = 0;
  // On a long link one channel's window holds a large upload back: a second channel writes part of its ranges.
  std::shared_ptr<sftp::SecondHandle> second;
  if (size >= second_channel_from && client->window_bound()) {
    second = std::make_shared<sftp::SecondHandle>();
    spawn(open_second_handle(conn, partial.path(), second));
  }
  try {
    auto mode = co_await replaced_mode(std::move(*stat));
    Written written = co_await write_handle(std::move(file), source, mode, std::move(second));
    n = written.bytes;
    // A server without FSETSTAT sets them by name.
    if (!written.permissions_set) {
      sftp::Attrs attrs;
      attrs.permissions = *mode;
      co_await mapped(client->setstat(partial.path(), attrs));
    }
    co_await mapped(client->posix_rename(partial.path(), path));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Also after a cancel: the partial file is gone before the failure is told.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await remove_quietly(client, partial.path());
  }
  partial.settled();
  if (failure) std::rethrow_exception(failure);
  co_return n;
}

std::string SftpFs::server_key() const {
  std::string key = "sftp:" + spec_.user + "@" + spec_.host + ":" + std::to_string(spec_.port);
  if (spec_.jump) key += " via " + *spec_.jump;
  return key;
}

Task<std::optional<std::string>> SftpFs::file_identity(std::string path) const {
  if (!co_await stat(path)) co_return std::nullopt;
  auto client = co_await ensure();
  co_return co_await mapped(client->realpath(std::move(path)));
}

Task<bool> SftpFs::remove_tree(std::string path) const {
  auto command = remove_tree_command(target_.kind, path);
  if (!command) co_return false;
  std::shared_ptr<SshConnection> conn;
  {
    auto held = co_await live_lock_.lock();
    conn = live_.conn;
  }
  std::optional<std::uint32_t> code;
  try {
    code = (co_await exec_command(std::move(conn), std::move(*command), 600s)).code;
  } catch (const AppError&) {
  }
  co_return code == 0u;
}

Task<std::shared_ptr<SftpFs>> sftp_open_session(Target target) {
  SftpPair pair = co_await open_sftp(target);
  ConnectSpec spec = pair.conn->spec;
  co_return std::make_shared<SftpFs>(std::move(spec), std::move(target), std::move(pair));
}

}  // namespace ob
