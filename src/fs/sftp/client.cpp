// The SFTP client: one reader task per channel hands each answer to the request that waits for it.
#include "fs/sftp/client.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace ob::sftp {

namespace {

using namespace std::chrono_literals;

// A request fails when the server has sent nothing for this long: on a slow link a queued request may wait much
// longer for its turn while answers keep coming.
constexpr auto silence_limit = 30s;
constexpr std::size_t default_length = 32768;
constexpr std::size_t largest_length = 262144 - 1024;
// A write stream keeps this much unanswered per channel: more than OpenSSH's channel window of 2 MiB, so the window
// stays full on a long link, and as much as the reads keep in flight.
constexpr std::size_t write_bytes_in_flight = 4u << 20;
// About what one channel carries on a short link, where its window never fills; below it, the window is the limit.
constexpr double unbound_channel_rate = 256.0 * (1 << 20);  // bytes per second
constexpr std::uint32_t largest_answer = 4u << 20;
// A hostile server could send a listing without end.
constexpr std::size_t max_listing_entries = 1'000'000;
// The server answers a handle's READDIRs one after another, 100 names each: enough of them queued that it never
// waits for the next while an answer crosses the two threads and the link back to us.
constexpr std::size_t readdirs_ahead = 16;
constexpr std::uint32_t init_id = 0;  // VERSION carries no id; it answers the slot of INIT

Failure failure(SftpError::Kind kind, std::string text, std::uint32_t status = 0) {
  return Failure(SftpError{kind, status, std::move(text)});
}

Failure status_failure(std::uint32_t status) {
  if (status == fx_ok) return failure(SftpError::Kind::protocol, "Unexpected success status");
  return failure(SftpError::Kind::status, status_text(status), status);
}

std::uint32_t status_of(const Reply& reply) { return PacketReader(reply.body).u32(); }

}  // namespace

// A waiting request: its answer's slot and when it was sent.
struct Waiter {
  std::shared_ptr<OneShot<Reply>> slot;
  std::chrono::steady_clock::time_point sent;
};

// What stands in the slot of a request that waited too long.
constexpr std::uint8_t timed_out = 0;

struct Link {
  std::shared_ptr<ssh::Channel> channel;
  std::mutex m;
  std::uint32_t next_id = 1;
  std::unordered_map<std::uint32_t, Waiter> waiting;
  bool closed = false;
  std::string closed_text;
  std::size_t handles = 0;
  std::uint64_t max_packet = 0;
  bool watched = false;  // a watch task runs while requests wait
  // The quickest answer so far: the link's round trip, at most.
  std::atomic<std::chrono::steady_clock::rep> quickest{std::chrono::steady_clock::duration::max().count()};
  std::atomic<std::chrono::steady_clock::rep> last_heard{std::chrono::steady_clock::now().time_since_epoch().count()};

  void heard() { last_heard = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::chrono::steady_clock::time_point heard_at() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_heard.load()));
  }

  // Under m. Answers whether the caller must start the watch.
  std::shared_ptr<OneShot<Reply>> enrol(std::uint32_t id, bool& start_watch) {
    auto slot = std::make_shared<OneShot<Reply>>();
    waiting[id] = Waiter{slot, std::chrono::steady_clock::now()};
    start_watch = !std::exchange(watched, true);
    return slot;
  }

  void deliver(std::uint32_t id, Reply reply) {
    // A server's own message number 0 must not read as a time-out.
    if (reply.type == timed_out) fail_protocol("Unexpected answer");
    std::shared_ptr<OneShot<Reply>> slot;
    {
      std::lock_guard lock(m);
      auto it = waiting.find(id);
      if (it == waiting.end()) return;  // abandoned by its caller
      auto took = (std::chrono::steady_clock::now() - it->second.sent).count();
      if (took < quickest) quickest = took;
      slot = std::move(it->second.slot);
      waiting.erase(it);
    }
    slot->set(std::move(reply));
  }

  void shut(std::string text) {
    std::unordered_map<std::uint32_t, Waiter> left;
    {
      std::lock_guard lock(m);
      closed = true;
      closed_text = std::move(text);
      left.swap(waiting);
    }
    for (auto& [id, w] : left) w.slot->close();
  }

  // Fails the requests the server has been silent on for silence_limit; answers when to look again, or none when
  // nothing waits any more (the watch then ends).
  std::optional<std::chrono::steady_clock::time_point> expire() {
    auto now = std::chrono::steady_clock::now();
    auto heard = heard_at();
    std::vector<std::shared_ptr<OneShot<Reply>>> expired;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
      std::lock_guard lock(m);
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto due = std::max(it->second.sent, heard) + silence_limit;
        if (due <= now) {
          expired.push_back(std::move(it->second.slot));
          it = waiting.erase(it);
          continue;
        }
        if (!next || due < *next) next = due;
        ++it;
      }
      if (!next || closed) {
        watched = false;
        next.reset();
      }
    }
    for (auto& slot : expired) slot->set(Reply{timed_out, {}});
    return next;
  }

  // Requests go out without waiting for the session thread: the requests in flight bound what is queued, and a
  // channel that cannot send ends, which fails every request still waiting.
  void write(std::string packet) {
    if (max_packet && packet.size() - 4 > max_packet) throw failure(SftpError::Kind::protocol, "Packet too long");
    channel->write_behind(std::move(packet));
  }
};

namespace {

// One timer per session instead of one per request: it wakes when the oldest silence could run out.
// Holds the link only while it looks: a session nobody uses any more is not kept for the watch.
Task<void> watch_silence(std::weak_ptr<Link> watched) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto link = watched.lock();
    if (!link) co_return;
    auto next = link->expire();
    link.reset();
    if (!next) co_return;
    timer.expires_at(*next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Cuts the channel's bytes into answers. Each answer's body is copied once, from the channel's pieces into a string
// of its own, wherever the pieces' borders fall: a READ's data is not copied again on its way to the file.
class AnswerCutter {
 public:
  // Takes the next bytes and hands each answer they complete to the link.
  void feed(std::string_view bytes, Link& link) {
    for (;;) {
      if (!in_body_) {
        if (!take_header(bytes)) return;
        in_body_ = true;
      }
      std::size_t n = std::min(body_left_, bytes.size());
      reply_.body.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      body_left_ -= n;
      if (body_left_ > 0) return;
      in_body_ = false;
      head_size_ = 0;
      link.deliver(id_, std::exchange(reply_, Reply{}));
    }
  }

 private:
  // Fills the header up to n bytes; false when the bytes ran out first.
  bool gather(std::string_view& bytes, std::size_t n) {
    std::size_t k = std::min(n > head_size_ ? n - head_size_ : 0, bytes.size());
    std::copy_n(bytes.data(), k, head_.data() + head_size_);
    head_size_ += k;
    bytes.remove_prefix(k);
    return head_size_ >= n;
  }

  // The length, the message number and the request id (VERSION has none); false until all of it is in.
  bool take_header(std::string_view& bytes) {
    if (!gather(bytes, 5)) return false;
    PacketReader rd(std::string_view(head_.data(), head_.size()));
    std::uint32_t length = rd.u32();
    std::uint8_t type = rd.u8();
    bool has_id = type != fxp_version;
    if (length == 0 || length > largest_answer || (has_id && length < 5)) fail_protocol("Bad packet length");
    if (has_id && !gather(bytes, 9)) return false;
    reply_.type = type;
    id_ = has_id ? rd.u32() : init_id;
    body_left_ = length - (has_id ? 5 : 1);
    reply_.body.reserve(body_left_);
    return true;
  }

  std::array<char, 9> head_{};
  std::size_t head_size_ = 0;
  bool in_body_ = false;
  std::size_t body_left_ = 0;
  std::uint32_t id_ = 0;
  Reply reply_;
};

Task<void> run_reader(std::shared_ptr<Link> link) {
  std::string text = "session closed";
  AnswerCutter cutter;
  try {
    for (;;) {
      std::string more = co_await link->channel->read_some(1u << 20);
      if (more.empty()) break;
      link->heard();
      cutter.feed(more, *link);
    }
  } catch (const std::exception& e) {
    text = e.what();
  }
  link->shut(std::move(text));
}

Task<void> close_channel(std::shared_ptr<ssh::Channel> channel) {
  try {
    co_await channel->close();
  } catch (...) {
  }
}

// The handle counts as held until the server has answered its close.
Task<void> close_in_background(std::shared_ptr<Client> client, std::string payload) {
  try {
    co_await client->call(fxp_close, std::move(payload));
  } catch (...) {
  }
  client->handle_closed();
}

}  // namespace

Pending::Pending(std::shared_ptr<Link> link, std::uint32_t id, std::shared_ptr<OneShot<Reply>> slot)
    : link_(std::move(link)), id_(id), slot_(std::move(slot)) {}

Pending::~Pending() {
  if (!link_) return;
  std::lock_guard lock(link_->m);
  link_->waiting.erase(id_);
}

Task<Reply> Pending::reply() {
  auto got = co_await slot_->get();
  if (!got) {
    std::lock_guard lock(link_->m);
    throw failure(SftpError::Kind::io, link_->closed_text);
  }
  if (got->type == timed_out) throw failure(SftpError::Kind::timeout, "The server sent nothing for 30 seconds");
  co_return std::move(*got);
}

void expect_ok(const Reply& reply) {
  if (reply.type != fxp_status) fail_protocol("Unexpected answer");
  if (std::uint32_t status = status_of(reply); status != fx_ok) throw status_failure(status);
}

Handle::~Handle() {
  if (!closed_) spawn(close_in_background(client_, PacketWriter().str(id_).body()));
  // A CLOSE sent but not waited for: the server closes the handle all the same.
  else if (closing_) client_->handle_closed();
}

Task<void> Handle::send_close() {
  closed_ = true;
  try {
    closing_.emplace(co_await client_->send(fxp_close, PacketWriter().str(id_).body()));
  } catch (...) {
    client_->handle_closed();
    throw;
  }
}

Task<void> Handle::close() {
  if (!closed_) co_await send_close();
  if (!closing_) co_return;
  std::exception_ptr failed;
  try {
    expect_ok(co_await closing_->reply());
  } catch (...) {
    failed = std::current_exception();
  }
  closing_.reset();
  client_->handle_closed();
  if (failed) std::rethrow_exception(failed);
}

Task<std::shared_ptr<Client>> Client::start(std::shared_ptr<ssh::Channel> channel) {
  auto link = std::make_shared<Link>();
  link->channel = channel;
  channel->set_receive_capacity(largest_answer);
  // INIT's slot before the reader: a server that closes at once (no sftp there) must find it to fail it.
  std::shared_ptr<OneShot<Reply>> slot;
  bool start_watch = false;
  {
    std::lock_guard lock(link->m);
    slot = link->enrol(init_id, start_watch);
  }
  if (start_watch) spawn(watch_silence(link));
  spawn(run_reader(link));
  auto client = std::make_shared<Client>(link);
  Pending init(link, init_id, slot);
  link->write(PacketWriter(fxp_init).u32(3).finish());
  Reply version = co_await init.reply();
  if (version.type != fxp_version) fail_protocol("Unexpected answer to INIT");
  PacketReader rd(version.body);
  rd.u32();
  bool has_limits = false;
  while (!rd.done()) {
    std::string name = rd.str(), data = rd.str();
    if (name == "limits@openssh.com" && data == "1") has_limits = true;
    if (name == "posix-rename@openssh.com" && data == "1") client->posix_rename_ = true;
  }
  if (has_limits) {
    Pending p = co_await client->send(fxp_extended, PacketWriter().str("limits@openssh.com").body());
    Reply answer = co_await p.reply();
    if (answer.type == fxp_status) throw status_failure(status_of(answer));
    if (answer.type != fxp_extended_reply) fail_protocol("Unexpected answer to the limits request");
    PacketReader lr(answer.body);
    Limits& l = client->limits_;
    l.max_packet = lr.u64();
    l.max_read = lr.u64();
    l.max_write = lr.u64();
    l.max_handles = lr.u64();
    link->max_packet = l.max_packet;
  }
  co_return client;
}

Client::~Client() { spawn(close_channel(link_->channel)); }

Task<Pending> Client::send(std::uint8_t type, std::string payload) {
  co_return co_await send(type, std::string_view(payload), std::string_view());
}

Task<Pending> Client::send(std::uint8_t type, std::string_view head, std::string_view tail) {
  std::uint32_t id;
  std::shared_ptr<OneShot<Reply>> slot;
  bool start_watch = false;
  {
    std::lock_guard lock(link_->m);
    if (link_->closed) throw failure(SftpError::Kind::protocol, "session closed");
    id = link_->next_id++;
    if (link_->next_id == init_id) link_->next_id = 1;
    slot = link_->enrol(id, start_watch);
  }
  if (start_watch) spawn(watch_silence(link_));
  Pending pending(link_, id, std::move(slot));
  link_->write(PacketWriter(type).u32(id).raw(head).raw(tail).finish());
  co_return std::move(pending);
}

Task<void> Client::call(std::uint8_t type, std::string payload) {
  Pending p = co_await send(type, std::move(payload));
  expect_ok(co_await p.reply());
}

std::size_t Client::read_length() const {
  return limits_.max_read ? std::min<std::uint64_t>(limits_.max_read, largest_length) : default_length;
}

std::size_t Client::write_length(std::size_t handle_size) const {
  std::uint64_t n = limits_.max_write ? std::min<std::uint64_t>(limits_.max_write, largest_length) : default_length;
  std::uint64_t framing = 1 + 4 + 4 + handle_size + 8 + 4;
  if (limits_.max_packet > framing) n = std::min(n, limits_.max_packet - framing);
  return static_cast<std::size_t>(n);
}

bool Client::window_bound() const {
  std::uint32_t window = link_->channel->widest_window();
  double round_trip = std::chrono::duration<double>(std::chrono::steady_clock::duration(link_->quickest)).count();
  return window > 0 && window < unbound_channel_rate * round_trip;
}

void Client::handle_closed() {
  std::lock_guard lock(link_->m);
  if (link_->handles > 0) --link_->handles;
}

Task<std::string> Client::realpath(std::string path) {
  Pending p = co_await send(fxp_realpath, PacketWriter().str(path).body());
  Reply r = co_await p.reply();
  if (r.type == fxp_status) throw status_failure(status_of(r));
  if (r.type != fxp_name) fail_protocol("Unexpected answer to REALPATH");
  PacketReader rd(r.body);
  if (rd.u32() == 0) fail_protocol("No name in the answer to REALPATH");
  co_return rd.str();
}

namespace {

Task<Attrs> attrs_request(Client& client, std::uint8_t type, std::string path) {
  Pending p = co_await client.send(type, PacketWriter().str(path).body());
  Reply r = co_await p.reply();
  if (r.type == fxp_status) throw status_failure(status_of(r));
  if (r.type != fxp_attrs) fail_protocol("Unexpected answer to STAT");
  co_return PacketReader(r.body).attrs();
}

}  // namespace

Task<Attrs> Client::stat(std::string path) { return attrs_request(*this, fxp_stat, std::move(path)); }
Task<Attrs> Client::lstat(std::string path) { return attrs_request(*this, fxp_lstat, std::move(path)); }

Task<void> Client::mkdir(std::string path) { return call(fxp_mkdir, PacketWriter().str(path).attrs({}).body()); }

Task<void> Client::rename(std::string from, std::string to) {
  return call(fxp_rename, PacketWriter().str(from).str(to).body());
}

Task<void> Client::posix_rename(std::string from, std::string to) {
  return call(fxp_extended, PacketWriter().str("posix-rename@openssh.com").str(from).str(to).body());
}

Task<void> Client::remove(std::string path) { return call(fxp_remove, PacketWriter().str(path).body()); }
Task<void> Client::rmdir(std::string path) { return call(fxp_rmdir, PacketWriter().str(path).body()); }

Task<void> Client::setstat(std::string path, Attrs attrs) {
  return call(fxp_setstat, PacketWriter().str(path).attrs(attrs).body());
}

Task<std::unique_ptr<Handle>> Client::open_handle(std::uint8_t type, std::string payload, const char* limit_text) {
  {
    std::lock_guard lock(link_->m);
    if (limits_.max_handles && link_->handles >= limits_.max_handles) fail_protocol(limit_text);
    ++link_->handles;
  }
  try {
    Pending p = co_await send(type, std::move(payload));
    Reply r = co_await p.reply();
    if (r.type == fxp_status) throw status_failure(status_of(r));
    if (r.type != fxp_handle) fail_protocol("Unexpected answer to OPEN");
    co_return std::make_unique<Handle>(shared_from_this(), PacketReader(r.body).str());
  } catch (...) {
    handle_closed();
    throw;
  }
}

Task<std::unique_ptr<Handle>> Client::open(std::string path, std::uint32_t pflags) {
  return open_handle(fxp_open, PacketWriter().str(path).u32(pflags).attrs({}).body(), "handle limit reached");
}

Task<std::vector<NameEntry>> Client::read_dir(std::string path) {
  auto dir = co_await open_handle(fxp_opendir, PacketWriter().str(path).body(), "Handle limit reached");
  std::vector<NameEntry> out;
  // A few READDIRs ahead: the server answers one handle's requests in order, each with the next names.
  std::deque<Pending> ahead;
  for (;;) {
    while (ahead.size() < readdirs_ahead)
      ahead.push_back(co_await send(fxp_readdir, PacketWriter().str(dir->id()).body()));
    Pending p = std::move(ahead.front());
    ahead.pop_front();
    Reply r = co_await p.reply();
    if (r.type == fxp_status) {
      if (std::uint32_t status = status_of(r); status != fx_eof) throw status_failure(status);
      break;
    }
    if (r.type != fxp_name) fail_protocol("Unexpected answer to READDIR");
    PacketReader rd(r.body);
    std::uint32_t count = rd.u32();
    if (out.size() + count > max_listing_entries)
      throw failure(SftpError::Kind::status, "The folder holds more than 1,000,000 entries", fx_failure);
    for (std::uint32_t n = count; n > 0; --n) {
      NameEntry e;
      e.name = to_valid_utf8(rd.str());
      rd.str();  // the long form is not read
      e.attrs = rd.attrs();
      out.push_back(std::move(e));
    }
  }
  co_await dir->close();
  co_return out;
}

Task<void> FileReadStream::ask(std::uint64_t offset, std::uint32_t length, bool front) {
  Client& c = handle_.client();
  Pending p = co_await c.send(fxp_read, PacketWriter().str(handle_.id()).u64(offset).u32(length).body());
  Request r{offset, length, std::move(p)};
  if (front) flight_.push_front(std::move(r));
  else flight_.push_back(std::move(r));
}

// The first READ goes out with an FSTAT, so a small file needs one round trip and no READs past its end.
Task<void> FileReadStream::start(std::uint32_t chunk) {
  started_ = true;
  Client& c = handle_.client();
  Pending stat = co_await c.send(fxp_fstat, PacketWriter().str(handle_.id()).body());
  co_await ask(0, chunk, false);
  next_offset_ = chunk;
  try {
    Reply r = co_await stat.reply();
    if (r.type == fxp_attrs) size_ = PacketReader(r.body).attrs().size;
  } catch (const Failure&) {
    // Without a size the reads go on until the server answers the end of the file.
  }
}

Task<std::size_t> FileReadStream::next(std::span<char> buf) {
  while (ready_.empty()) {
    if (eof_) co_return 0;
    auto chunk = static_cast<std::uint32_t>(handle_.client().read_length());
    if (!started_) co_await start(chunk);
    while (flight_.size() < requests_in_flight && (flight_.empty() || !size_ || next_offset_ <= *size_)) {
      co_await ask(next_offset_, chunk, false);
      next_offset_ += chunk;
    }
    Request r = std::move(flight_.front());
    flight_.pop_front();
    Reply a = co_await r.pending.reply();
    if (a.type == fxp_status) {
      if (std::uint32_t status = status_of(a); status != fx_eof) throw status_failure(status);
      eof_ = true;
      flight_.clear();
      continue;
    }
    if (a.type != fxp_data) fail_protocol("Unexpected answer to READ");
    answer_ = std::move(a.body);
    std::string_view data = PacketReader(answer_).str_view();
    if (data.size() > r.length) fail_protocol("More data than asked for");
    if (data.empty()) {
      eof_ = true;
      flight_.clear();
      continue;
    }
    if (data.size() < r.length) {
      if (size_ && r.offset + data.size() >= *size_) {
        eof_ = true;
        flight_.clear();
      } else {
        // A short answer inside the file: ask for the rest before anything queued behind it.
        co_await ask(r.offset + data.size(), static_cast<std::uint32_t>(r.length - data.size()), true);
      }
    }
    ready_ = data;
  }
  std::size_t n = std::min(buf.size(), ready_.size());
  std::copy_n(ready_.data(), n, buf.data());
  ready_.remove_prefix(n);
  co_return n;
}

void SecondHandle::offer(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(m_);
  handle_ = std::move(handle);
}

std::unique_ptr<Handle> SecondHandle::take() {
  std::lock_guard lock(m_);
  return std::move(handle_);
}

FileWriteStream::FileWriteStream(Handle& handle, std::shared_ptr<SecondHandle> second)
    : handle_(handle), second_(std::move(second)) {
  lanes_[0].handle = &handle_;
}

Task<void> FileWriteStream::settle_oldest(Lane& lane) {
  Written oldest = std::move(lane.flight.front());
  lane.flight.pop_front();
  lane.in_flight -= oldest.bytes;
  expect_ok(co_await oldest.pending.reply());
}

Task<void> FileWriteStream::send_piece(std::string_view piece) {
  if (second_ && (second_handle_ = second_->take())) {
    second_.reset();
    // Its WRITEs must fit the first handle's size.
    if (second_handle_->client().write_length(second_handle_->id().size()) >=
        handle_.client().write_length(handle_.id().size()))
      lanes_[lane_count_++].handle = second_handle_.get();
  }
  // In turn: each handle settles its own oldest WRITE when full, so both windows stay in use.
  Lane& lane = lanes_[pieces_sent_++ % lane_count_];
  while (!lane.flight.empty() && lane.in_flight + piece.size() > write_bytes_in_flight) co_await settle_oldest(lane);
  Handle& handle = *lane.handle;
  std::string head = PacketWriter().str(handle.id()).u64(offset_).u32(static_cast<std::uint32_t>(piece.size())).body();
  lane.flight.push_back(Written{co_await handle.client().send(fxp_write, head, piece), piece.size()});
  lane.in_flight += piece.size();
  offset_ += piece.size();
}

Task<void> FileWriteStream::write(std::string_view bytes) {
  std::size_t chunk = handle_.client().write_length(handle_.id().size());
  while (!bytes.empty()) {
    if (held_.empty() && bytes.size() >= chunk) {
      co_await send_piece(bytes.substr(0, chunk));
      bytes.remove_prefix(chunk);
      continue;
    }
    std::size_t n = std::min(chunk - held_.size(), bytes.size());
    held_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (held_.size() == chunk) {
      co_await send_piece(held_);
      held_.clear();
    }
  }
}

Task<void> FileWriteStream::send_held() {
  if (held_.empty()) co_return;
  co_await send_piece(held_);
  held_.clear();
}

Task<bool> FileWriteStream::close(std::optional<std::uint32_t> permissions) {
  co_await send_held();
  Client& c = handle_.client();
  std::optional<Pending> setstat;
  if (permissions) {
    Attrs attrs;
    attrs.permissions = *permissions;
    setstat.emplace(co_await c.send(fxp_fsetstat, PacketWriter().str(handle_.id()).attrs(attrs).body()));
  }
  for (auto& lane : lanes()) co_await lane.handle->send_close();
  for (auto& lane : lanes())
    while (!lane.flight.empty()) co_await settle_oldest(lane);
  bool set = true;
  if (setstat) {
    try {
      expect_ok(co_await setstat->reply());
    } catch (const Failure& f) {
      if (f.error.kind != SftpError::Kind::status) throw;
      set = false;
    }
  }
  for (auto& lane : lanes()) co_await lane.handle->close();
  co_return set;
}

}  // namespace ob::sftp
