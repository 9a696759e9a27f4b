// FtpFs: the connection pool, connecting and logging in, and the file operations over pooled connections.
#include "fs/ftp/ftp_fs.h"
#include "core/tcp_connect.h"

#include "core/error_map.h"
#include "fs/ftp/client.h"
#include "fs/ftp/listing.h"
#include "fs/ftp/tls.h"
#include "fs/paths.h"
#include "prompt/prompt.h"
#include "secrets/secrets.h"
#include "trust/trust.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace ob {
namespace {

using namespace std::chrono_literals;

// Covers one whole step, not one reply: USER and PASS of a login share these 30 seconds. Downloads
// and uploads go without it, because the client limits their idle time and a long copy may take
// any time in total.
constexpr auto step_limit = 30s;
// Used by connect_tcp; with implicit TLS the connect counts against step_limit instead.
constexpr auto connect_limit = 15s;
// Counts logins, not prompts: when a stored password is refused first, three prompts remain.
constexpr int login_attempts = 4;
constexpr std::size_t pool_permits = 4;
const std::string anonymous_user = "anonymous";
const std::string anonymous_password = "anonymous@";

// One FTP step with its time limit; the limit elapsing is "timeout" without message.
template <class T>
Task<T> timed(Task<T> step) {
  // A void step has no value to hand on, so its result is only tested.
  if constexpr (std::is_void_v<T>) {
    if (!co_await with_timeout(std::move(step), step_limit)) fail("timeout");
  } else {
    auto result = co_await with_timeout(std::move(step), step_limit);
    if (!result) fail("timeout");
    co_return std::move(*result);
  }
}

Task<asio::ip::tcp::socket> connect_tcp(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto fd = co_await tcp_connect(host, port, connect_limit);
  boost::system::error_code ec;
  asio::ip::tcp::socket socket(ex);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6;
  // The socket must be told the family the descriptor was made with, which getsockname reads from
  // its local address. Until assign succeeds the descriptor belongs to this function, so the error
  // path closes it by hand.
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw connect_error(ec);
  }
  co_return socket;
}

// A listing gives a link's own size and no kind: what it points at decides, as the server sees it. A broken link
// stays a link to a file.
Task<void> follow_link(FtpClient& c, Entry& e) {
  // The reply text still starts with its code: "213 1234" has its number at offset 4, and the
  // length check makes sure that something follows the space.
  auto size = co_await c.send("SIZE " + e.path);
  if (size.code == 213 && size.text.size() > 4) {
    e.size = std::strtoull(size.text.c_str() + 4, nullptr, 10);
    co_return;
  }
  // No size suggests a directory, and entering it is the test. This moves the connection's working
  // directory, so it must not come between a listing's own CWD and its MLSD or LIST.
  if ((co_await c.send("CWD " + e.path)).code / 100 == 2) {
    e.dir = true;
    e.size = 0;
  }
}

// These codes mean that the server answered and the connection is still in step. After a timeout,
// say, a late reply could be taken for the answer to the next command, so such a connection is
// dropped.
bool keeps_connection(const std::string& code) {
  return code == "remote" || code == "not_found" || code == "unsupported" || code == "permission_denied";
}

// A CR or LF in a path would end the command line and make the rest of it a second command. The
// length 3 is needed because the literal starts with a NUL, at which a plain C string would end.
void check_path(const std::string& path) {
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) throw AppError::invalid_name(path);
}

}  // namespace

// A borrowed control connection and the permit it holds; dropping it closes the socket and frees the permit.
class FtpFs::Pooled {
 public:
  // The permit must already have been acquired; this object only gives it back.
  Pooled(AsyncSemaphore* permits, std::atomic<std::size_t>* live) : permits_(permits), live_(live) {}
  // Both the permit and the client leave the source, so its destructor neither releases nor counts
  // down a second time.
  Pooled(Pooled&& o) noexcept
      : permits_(std::exchange(o.permits_, nullptr)), live_(o.live_), client_(std::move(o.client_)) {}
  Pooled& operator=(Pooled&&) = delete;
  // The permit goes last: whoever it wakes finds the old connection already closed and uncounted,
  // and may open another in its place.
  ~Pooled() {
    if (client_) --*live_;
    client_.reset();
    if (permits_) permits_->release();
  }
  FtpClient& operator*() const { return *client_; }
  explicit operator bool() const { return client_ != nullptr; }
  // A connection that is open already (idle, and counted as live).
  void set(std::unique_ptr<FtpClient> client) { client_ = std::move(client); }
  void set_new(std::unique_ptr<FtpClient> client) {
    ++*live_;
    client_ = std::move(client);
  }
  // Leaves no client behind, so the destructor returns the permit but does not lower the live
  // count.
  std::unique_ptr<FtpClient> take() { return std::move(client_); }
  // The server accepts no more connections: this permit is not given back, and the pool stays that much smaller.
  void forfeit() { permits_ = nullptr; }

 private:
  // Null once moved from or forfeited; the destructor then releases nothing.
  AsyncSemaphore* permits_;
  std::atomic<std::size_t>* live_;
  std::unique_ptr<FtpClient> client_;
};

Host ftp_resolved_host(Host host) {
  if (host.port == 0) host.port = host.tls == FtpTls::implicit ? 990 : 21;
  return host;
}

// The verifier is shared with the TLS context, so that open_connection can ask it afterwards which
// certificate a failed handshake refused.
FtpFs::FtpFs(Host host)
    : host_(std::move(host)),
      verifier_(std::make_shared<Verifier>(host_.host, host_.port)),
      permits_(runtime_executor(), pool_permits),
      capacity_(pool_permits) {
  // Stays null for plain FTP; open_once dereferences it only in the two TLS modes.
  if (host_.tls != FtpTls::none) tls_ = ftp_tls_context(verifier_);
}
FtpFs::~FtpFs() = default;

Task<FtpFs::Pooled> FtpFs::acquire() const {
  for (;;) {
    // Idle connections hold no permit. A new one is opened only when none is idle, which keeps
    // those in use and idle together within the permits.
    co_await permits_.acquire();
    Pooled pooled(&permits_, &live_);
    std::unique_ptr<FtpClient> client;
    {
      // The lock covers just the pop and ends before the co_await below. The connection used last
      // is taken first, as the server is least likely to have timed it out.
      std::lock_guard lock(idle_lock_);
      if (!idle_.empty()) {
        client = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (client) {
      // Tested by the "NOOP" that goes out with its first command.
      client->check_before_next_command();
      pooled.set(std::move(client));
      co_return pooled;
    }
    try {
      pooled.set_new(co_await connect());
      co_return pooled;
    } catch (const AppError& e) {
      // A server that refuses another login (421) while our other connections work: wait for one of those,
      // unless it takes only one, which a copy within the session may hold while it waits for a second.
      if (e.code != "connection_lost" || live_ == 0) throw;
      // With two connections live and a third login refused, capacity_ falls from 4 to 3 and the
      // loop waits for a permit that a working connection returns. Forfeiting before the count
      // keeps permits and capacity_ equal even if the next line throws.
      pooled.forfeit();
      if (--capacity_ < 2 && copying_within_) throw;
    }
  }
}

Task<std::shared_ptr<void>> FtpFs::enter_copy_within() const {
  auto one_connection = [] {
    return AppError::with_source("connection_lost",
                                 "The server takes one connection at a time; a copy within it needs two");
  };
  // Tested before the lock to fail without queueing, and again after it, because capacity_ may
  // have dropped during the wait.
  if (capacity_ < 2) throw one_connection();
  auto guard = std::make_shared<AsyncMutex::Guard>(co_await copy_within_lock_.lock());
  if (capacity_ < 2) throw one_connection();
  copying_within_ = true;
  // A shared_ptr runs its deleter even for a null pointer, so the last owner going away ends the
  // copy. The flag is cleared while the captured guard still holds the lock, so it cannot wipe out
  // the flag of the next copy. The deleter uses this object, which must outlive the pointer.
  co_return std::shared_ptr<void>(nullptr, [this, guard](void*) { copying_within_ = false; });
}

void FtpFs::release(Pooled& connection) const {
  // Idle connections stay live.
  auto client = connection.take();
  std::lock_guard lock(idle_lock_);
  // The client is in the list before the caller's Pooled frees its permit, so a waiter that wakes
  // finds it instead of opening another.
  idle_.push_back(std::move(client));
}

// The body may run more than once, so it has to reset whatever it collects, as list_with_unusable
// does with its entries.
Task<void> FtpFs::on_connection(std::function<Task<void>(FtpClient&)> body) const {
  for (;;) {
    // Declared inside the loop, so a stale connection is closed and its permit returned before the
    // next acquire.
    auto connection = co_await acquire();
    try {
      co_await body(*connection);
    } catch (const FtpStale&) {
      // Dropped without report; the body starts again on the next idle connection or a new one.
      continue;
    } catch (const AppError& e) {
      if (keeps_connection(e.code) && !(*connection).abandoned()) release(connection);
      throw;
    }
    release(connection);
    co_return;
  }
}

Task<std::unique_ptr<FtpClient>> FtpFs::open_once() const {
  // TLS gets the server name without the brackets of an IPv6 literal.
  std::string name = host_.host;
  while (name.starts_with('[')) name.erase(0, 1);
  while (name.ends_with(']')) name.pop_back();
  if (host_.tls == FtpTls::implicit) {
    // One limit for the connect, the handshake and the greeting; a failed connect is an I/O error here.
    auto whole = [](std::string host, std::uint16_t port, asio::ssl::context& ctx,
                    std::string name) -> Task<std::unique_ptr<FtpClient>> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::resolver resolver(ex);
      asio::ip::tcp::socket socket(ex);
      auto [rec, endpoints] =
          co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
      // Starts as the resolver's error and is overwritten by the connect's, so one test below
      // serves both.
      boost::system::error_code cec = rec;
      if (!rec)
        std::tie(cec, std::ignore) =
            co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
      if (cec) {
        FtpError error;
        error.kind = FtpError::Kind::io;
        error.io = io_error_from(cec);
        throw map_ftp_error(error);
      }
      co_return co_await FtpClient::start_implicit(std::move(socket), ctx, std::move(name));
    };
    co_return co_await timed(whole(host_.host, host_.port, *tls_, name));
  }
  auto socket = co_await connect_tcp(host_.host, host_.port);
  auto client = co_await timed(FtpClient::start(std::move(socket)));
  // Comes before the login that connect() sends, so the user name and password travel encrypted.
  // It has its own 30 seconds, apart from those of the greeting.
  if (host_.tls == FtpTls::explicit_) co_await timed(client->upgrade(*tls_, name));
  co_return client;
}

Task<std::unique_ptr<FtpClient>> FtpFs::open_connection() const {
  bool prompted = false;
  for (;;) {
    // A refusal found after a failure must come from this try, not from an earlier one.
    verifier_->clear_refused();
    std::exception_ptr failed;
    try {
      auto client = co_await open_once();
      verifier_->clear_refused();
      co_return client;
    } catch (const AppError&) {
      // A catch block cannot contain co_await, so the error is kept and the prompt is made after
      // it.
      failed = std::current_exception();
    }
    auto refused = verifier_->take_refused();
    // Without a refused certificate the failure had another cause. A second refusal in the same
    // call is reported, not asked about again.
    if (!refused || prompted) std::rethrow_exception(failed);
    prompted = true;
    std::string key = known_host_key("tls", host_.host, host_.port);
    // The fingerprint known so far, if there is one, lets the prompt set the old certificate
    // against the new.
    auto previous = co_await run_blocking([key] {
      auto entries = known_host_entries(key);
      return entries.empty() ? std::optional<std::string>() : std::optional<std::string>(entries.front());
    });
    co_await ask_prompt(CertificatePrompt{host_.host, host_.port, refused->fingerprint, previous, refused->reason});
    // Reached only when the prompt returns without throwing; the next round then connects afresh.
    co_await run_blocking([key, fp = refused->fingerprint] { remember_known_host(key, fp); });
  }
}

Task<std::unique_ptr<FtpClient>> FtpFs::connect() const {
  // Held for the whole connect, so logins run one at a time: a second caller waits and then finds
  // password_ filled in instead of prompting again.
  auto guard = co_await password_lock_.lock();
  std::string account = "host:" + host_.id;
  std::string user = host_.user.empty() ? anonymous_user : host_.user;
  if (!password_) {
    if (user == anonymous_user) password_ = anonymous_password;
    else password_ = co_await secret_get(account);
  }
  bool retry = false;
  for (int attempt = 1;; ++attempt) {
    bool remember = false;
    std::string password;
    if (password_) {
      password = *password_;
    } else {
      SecretPrompt ask{"password", host_.host, user, retry, true};
      auto answer = co_await ask_prompt(ask);
      if (!answer.values.empty()) password = answer.values.front();
      remember = answer.remember;
    }
    // Opened after the prompt, so the server is not kept waiting while the user types. Each
    // attempt gets a new connection, the previous one closing at the end of its round.
    auto client = co_await open_connection();
    boost::system::error_code ec;
    auto peer = client->control().remote_endpoint(ec);
    // A PASV reply can only carry an IPv4 address, so an IPv6 peer needs EPSV.
    client->use_extended_passive(!ec && peer.address().is_v6());
    try {
      co_await timed(client->login(user, password));
    } catch (const AppError& e) {
      if (e.code != "auth_failed") throw;
      // Forgetting the refused password is what makes the next round prompt instead of sending it
      // again.
      password_.reset();
      if (attempt >= login_attempts) fail("auth_failed");
      retry = true;
      continue;
    }
    // Binary mode: in FTP's default ASCII type line ends may be converted, which would damage
    // files.
    co_await timed(client->expect("TYPE I", {200}));
    try {
      co_await timed(client->send("OPTS UTF8 ON"));
    } catch (const AppError&) {
      // Servers without the option work in their own encoding.
    }
    // Saved only after the login went through, so a mistyped password does not reach the store.
    if (remember) co_await secret_set(account, password);
    password_ = password;
    co_return client;
  }
}

Task<void> FtpFs::open() {
  // Outside the try, so a failed connect or login reaches the caller, while a failed FEAT does
  // not.
  auto connection = co_await acquire();
  try {
    auto reply = co_await timed((*connection).send("FEAT"));
    if (reply.code == 211) {
      std::size_t at = 0;
      while (at < reply.text.size()) {
        std::size_t nl = reply.text.find('\n', at);
        if (nl == std::string::npos) nl = reply.text.size();
        std::string line = reply.text.substr(at, nl - at);
        at = nl + 1;
        auto start = line.find_first_not_of(' ');
        // Feature lines are indented and the first and last lines of the reply are not. " MLST
        // type*;size*;" starts at 1 and gives "MLST"; "211 End" starts at 0 and is skipped.
        if (start == std::string::npos || start == 0) continue;
        std::string name = line.substr(start, line.find(' ', start) - start);
        for (auto& c : name)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // Servers announce MLSD through MLST, so either name is enough.
        if (name == "MLST" || name == "MLSD") use_mlst_ = true;
      }
    }
  } catch (const AppError&) {
    // A server without FEAT gets LIST.
  }
  release(connection);
}

Task<std::string> FtpFs::home() const {
  std::string dir;
  co_await on_connection([&](FtpClient& c) -> Task<void> { dir = co_await timed(c.pwd()); });
  co_return dir;
}

Task<std::vector<Entry>> FtpFs::list(std::string path) const {
  auto entries = co_await list_with_unusable(std::move(path));
  // An empty path marks an entry that cannot be addressed; callers who want those too use
  // list_with_unusable.
  std::erase_if(entries, [](const Entry& e) { return e.path.empty(); });
  co_return entries;
}

Task<std::vector<Entry>> FtpFs::list_with_unusable(std::string path) const {
  check_path(path);
  // Read once, so that the command sent and the parsing of its lines agree.
  bool mlst = use_mlst_;
  std::vector<Entry> entries;
  co_await on_connection([&](FtpClient& c) -> Task<void> {
    entries.clear();
    // The listing command then goes without an argument, which spares servers that would read a
    // leading dash as an option or expand wildcards.
    co_await timed(c.expect("CWD " + path, {250, 200}));
    for (const auto& line : co_await timed(c.read_lines(mlst ? "MLSD" : "LIST")))
      if (auto e = ftp_entry(line, path, mlst)) entries.push_back(std::move(*e));
    // Links wait until the listing has been read completely, because their commands use the same
    // control connection. Each has its own time limit.
    for (auto& e : entries)
      if (e.link && !e.path.empty()) co_await timed(follow_link(c, e));
  });
  sort_entries(entries);
  co_return entries;
}

Task<std::optional<Entry>> FtpFs::stat(std::string path) const {
  check_path(path);
  // The root has no parent whose listing could name it.
  if (path.empty() || path == "/") {
    Entry root;
    root.path = path;
    root.dir = true;
    co_return root;
  }
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // "/a/b/" is looked up in "/a", "/a" in "/", and a bare "a" in the working directory ".".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string name = file_name(path);
  std::vector<Entry> entries;
  try {
    entries = co_await list(parent);
  } catch (const AppError& e) {
    // A missing parent means that the entry is missing too, which is an answer and not an error.
    if (e.code == "not_found") co_return std::nullopt;
    throw;
  }
  for (auto& e : entries)
    if (e.name == name) {
      // The caller gets back the path as it was given, even with a trailing slash.
      e.path = path;
      co_return e;
    }
  co_return std::nullopt;
}

Task<void> FtpFs::mkdir(std::string path) const {
  check_path(path);
  co_await on_connection([&](FtpClient& c) -> Task<void> { co_await timed(c.expect("MKD " + path, {257, 250})); });
}

Task<void> FtpFs::rename(std::string from, std::string to) const {
  check_path(from);
  check_path(to);
  // Many servers replace an existing target without a word, so it is looked up first.
  if (co_await stat(to)) fail("already_exists");
  co_await on_connection([&](FtpClient& c) -> Task<void> {
    // RNTO acts on the RNFR just before it, so both go out on one connection, under one limit.
    auto both = [](FtpClient& c, std::string from, std::string to) -> Task<void> {
      co_await c.expect("RNFR " + from, {350});
      co_await c.expect("RNTO " + to, {250, 200});
    };
    co_await timed(both(c, from, to));
  });
}

Task<void> FtpFs::remove_file(std::string path) const {
  check_path(path);
  co_await on_connection([&](FtpClient& c) -> Task<void> { co_await timed(c.expect("DELE " + path, {250, 200})); });
}

Task<void> FtpFs::remove_dir(std::string path) const {
  check_path(path);
  co_await on_connection([&](FtpClient& c) -> Task<void> { co_await timed(c.expect("RMD " + path, {250, 200})); });
}

Task<void> FtpFs::chmod(std::string path, std::uint32_t mode) const {
  check_path(path);
  char digits[8];
  // The mask keeps the nine permission bits and the padding gives three digits: 0100644 becomes
  // "644", 7 becomes "007".
  std::snprintf(digits, sizeof digits, "%03o", mode & 0777);
  std::string line = std::string("SITE CHMOD ") + digits + " " + path;
  co_await on_connection([&](FtpClient& c) -> Task<void> { co_await timed(c.expect(line, {200})); });
}

Task<std::uint64_t> FtpFs::read_into(std::string path, ByteWriter& sink) const {
  check_path(path);
  std::uint64_t copied = 0;
  // A rerun after FtpStale cannot write bytes twice, since the NOOP fails before the transfer
  // starts.
  co_await on_connection([&](FtpClient& c) -> Task<void> { copied = co_await c.download("RETR " + path, sink); });
  co_return copied;
}

Task<std::uint64_t> FtpFs::write_from(std::string path, ByteReader& source, std::uint64_t) const {
  check_path(path);
  std::uint64_t copied = 0;
  co_await on_connection([&](FtpClient& c) -> Task<void> { copied = co_await c.upload("STOR " + path, source); });
  co_return copied;
}

std::string FtpFs::server_key() const {
  // An empty user stays empty here and does not become "anonymous".
  return "ftp:" + host_.user + "@" + host_.host + ":" + std::to_string(host_.port);
}

Task<std::optional<std::string>> FtpFs::file_identity(std::string path) const {
  // Costs a listing of the parent. A file reached through two paths has two identities.
  if (!co_await stat(path)) co_return std::nullopt;
  co_return path;
}

}  // namespace ob
