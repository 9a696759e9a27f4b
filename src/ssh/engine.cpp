// The session thread: polls the socket and a wake-up eventfd, steps pending operations, moves channel data.
#include "ssh/engine.h"

#include "ssh/libssh_error.h"

#include <libssh/server.h>  // ssh_send_keepalive serves clients too
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace ob::ssh {

namespace {

using Clock = std::chrono::steady_clock;

int on_wake(socket_t fd, int, void*) {
  std::uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

ChannelState* state_of(void* userdata) { return static_cast<ChannelState*>(userdata); }

// Pulls what libssh still holds for the channel, up to `room` bytes (unbounded when room is npos).
void pull_leftover(ChannelState& st, std::size_t room) {
  char buf[32768];
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    while (room > 0) {
      int n = ssh_channel_read_nonblocking(st.channel, buf, std::min<std::size_t>(room, sizeof buf), is_stderr);
      if (n <= 0) break;
      ChannelMessage msg;
      msg.kind = is_stderr ? ChannelMessage::Kind::extended : ChannelMessage::Kind::data;
      msg.value = is_stderr ? 1 : 0;
      msg.bytes.assign(buf, static_cast<std::size_t>(n));
      if (room != std::string::npos) room -= static_cast<std::size_t>(n);
      st.push(std::move(msg));
    }
  }
}

bool libssh_holds_data(ChannelState& st) {
  return ssh_channel_poll(st.channel, 0) > 0 || ssh_channel_poll(st.channel, 1) > 0;
}

constexpr std::size_t coalesce_limit = 1 << 18;
// libssh keeps a channel's receive window at this size by itself; a larger one it opens only for a read that asks
// for more.
constexpr std::size_t libssh_window = 1280000;

// A splice holds at most this much in each direction before it stops taking more.
constexpr std::size_t splice_buffer = 1 << 20;
constexpr std::size_t splice_read = 1 << 17;

bool would_block(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

std::exception_ptr socket_failure(int err) {
  return std::make_exception_ptr(AppError::with_source("connection_lost", std::strerror(err)));
}

// Sends what the socket takes now, without waiting; a broken socket becomes the splice's failure.
std::size_t send_now(Splice& sp, const char* data, std::size_t len) {
  ssize_t n = ::send(sp.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && !would_block(n)) sp.failure = socket_failure(errno);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Channel data straight into the socket; what it has no room for waits in to_socket, up to splice_buffer.
std::size_t splice_take(ChannelState& st, const char* data, std::size_t len) {
  Splice& sp = *st.splice;
  std::size_t taken = 0;
  if (sp.to_socket.empty() && !sp.failure) {
    taken = send_now(sp, data, len);
    if (sp.failure) return len;  // nobody reads them any more
  }
  std::size_t room = splice_buffer > sp.to_socket.size() ? splice_buffer - sp.to_socket.size() : 0;
  std::size_t more = std::min(len - taken, room);
  sp.to_socket.append(data + taken, more);
  taken += more;
  if (taken < len) st.stalled = true;
  return taken;
}

// Pulls what libssh still holds for a spliced channel, up to `room` bytes.
void splice_pull(ChannelState& st, std::size_t room) {
  char buf[32768];
  while (room > 0) {
    int n = ssh_channel_read_nonblocking(st.channel, buf, static_cast<uint32_t>(std::min(room, sizeof buf)), 0);
    if (n <= 0) break;
    st.splice->to_socket.append(buf, static_cast<std::size_t>(n));
    room -= std::min(room, static_cast<std::size_t>(n));
  }
}

// Sends what waits for the socket, then its end of data once the channel's has come.
void splice_flush(Splice& sp) {
  while (!sp.to_socket.empty() && !sp.failure) {
    std::size_t n = send_now(sp, sp.to_socket.data(), sp.to_socket.size());
    if (n == 0) break;
    sp.to_socket.erase(0, n);
  }
  if (sp.to_socket.empty() && sp.channel_ended && !sp.shut_down && !sp.failure) {
    ::shutdown(sp.fd, SHUT_WR);
    sp.shut_down = true;
  }
}

int on_splice_socket(socket_t, int revents, void* userdata) {
  ChannelState& st = *state_of(userdata);
  if (!st.splice) return 0;
  if (revents & POLLOUT) splice_flush(*st.splice);
  if (revents & (POLLIN | POLLHUP | POLLERR)) st.engine->splice_from_socket(st);
  return 0;
}

int cb_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  ChannelState& st = *state_of(userdata);
  if (st.splice)  // a forwarded port carries no extended data
    return is_stderr ? static_cast<int>(len) : static_cast<int>(splice_take(st, static_cast<const char*>(data), len));
  std::size_t take;
  {
    std::lock_guard lock(st.m);
    std::size_t room = st.capacity > st.queued ? st.capacity - st.queued : 0;
    take = std::min<std::size_t>(len, room);
    if (take > 0) {
      auto kind = is_stderr ? ChannelMessage::Kind::extended : ChannelMessage::Kind::data;
      // Packets that arrive while the consumer is busy join the last unread piece: one wake-up for many packets.
      if (!st.queue.empty() && st.queue.back().kind == kind && st.queue.back().bytes.size() < coalesce_limit) {
        st.queue.back().bytes.append(static_cast<const char*>(data), take);
      } else {
        ChannelMessage msg;
        msg.kind = kind;
        msg.value = is_stderr ? 1 : 0;
        msg.bytes.assign(static_cast<const char*>(data), take);
        st.queue.push_back(std::move(msg));
      }
      st.queued += take;
    }
    // Under the lock: a consumer that frees room right now must see it and ask for a refill.
    if (take < len) st.stalled = true;
  }
  if (take > 0) st.wake.try_send(boost::system::error_code{});
  st.since_window += take;
  return static_cast<int>(take);
}

// The end of data and the close follow every byte sent before them: what libssh still holds is queued first.
void drain_before_end(ChannelState& st) {
  if (st.stalled.exchange(false)) pull_leftover(st, std::string::npos);
}

// A spliced channel's end: what libssh still holds goes to the socket first.
bool splice_ends(ChannelState& st, bool closed) {
  if (!st.splice) return false;
  if (st.stalled.exchange(false)) splice_pull(st, std::string::npos);
  st.splice->channel_ended = true;
  st.splice->channel_closed = st.splice->channel_closed || closed;
  return true;
}

void cb_eof(ssh_session, ssh_channel, void* userdata) {
  ChannelState& st = *state_of(userdata);
  if (splice_ends(st, false)) return;
  drain_before_end(st);
  st.push({ChannelMessage::Kind::eof, {}, 0});
}

void cb_close(ssh_session, ssh_channel, void* userdata) {
  ChannelState& st = *state_of(userdata);
  if (splice_ends(st, true)) return;
  drain_before_end(st);
  st.push({ChannelMessage::Kind::close, {}, 0}, true);
}

void cb_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  state_of(userdata)->push({ChannelMessage::Kind::exit_status, {}, static_cast<std::uint32_t>(status)});
}

void cb_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  state_of(userdata)->push({ChannelMessage::Kind::exit_signal, signal ? signal : "", 0});
}

}  // namespace

std::exception_ptr cancelled_wait() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

std::size_t control_cost(const ChannelMessage& message) { return control_message_cost + message.bytes.size(); }

void ChannelState::push(ChannelMessage message, bool finishing) {
  {
    std::lock_guard lock(m);
    if (finished) return;
    if (message.kind == ChannelMessage::Kind::data || message.kind == ChannelMessage::Kind::extended) {
      queued += message.bytes.size();
    } else {
      std::size_t cost = control_cost(message);
      if (!finishing && control_queued + cost > control_message_capacity) return;
      control_queued += cost;
    }
    queue.push_back(std::move(message));
    if (finishing) finished = true;
  }
  wake.try_send(boost::system::error_code{});
}

Engine::Engine(ssh_session session, int fd, Settings settings)
    : session_(session), fd_(fd), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), settings_(settings) {
  ssh_set_counters(session_, &in_counter_, &out_counter_);
}

Engine::~Engine() {
  for (auto& st : channels_) {
    if (st->channel) ssh_channel_free(st->channel);
    st->channel = nullptr;
  }
  if (event_) {
    if (in_event_) ssh_event_remove_session(event_, session_);
    ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_free(event_);
  }
  ssh_free(session_);  // closes libssh's own copy of the socket once a handshake was started
  ::close(fd_);
  ::close(wake_fd_);
}

void Engine::start() {
  event_ = ssh_event_new();
  ssh_event_add_fd(event_, wake_fd_, POLLIN, on_wake, nullptr);
  // The thread keeps the engine until it has finished; nobody joins it.
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Engine::post(std::function<void()> f) {
  {
    std::lock_guard lock(posted_m_);
    posted_.push_back(std::move(f));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Engine::shutdown() {
  post([this] { stopping_ = true; });
}

void Engine::close_now(AppError reason) {
  post([this, reason] { die(reason); });
}

void Engine::add_op(Op op) {
  post([this, op = std::move(op)]() mutable {
    if (dead_) {
      op.completion->finish(std::make_exception_ptr(*death_));
      return;
    }
    ops_.push_back(std::move(op));
  });
}

void Engine::handshake_started() {
  if (!in_event_ && ssh_event_add_session(event_, session_) == SSH_OK) in_event_ = true;
}

void Engine::start_keepalive() {
  keepalive_on_ = true;
  silent_expiries_ = 0;
  keepalive_due_ = Clock::now() + settings_.keepalive_interval;
}

AppError Engine::error_now(bool channel_open) const {
  return map_ssh_error(classify_libssh_error(session_, channel_open));
}

std::shared_ptr<ChannelState> Engine::adopt_channel(ssh_channel channel) {
  auto st = std::make_shared<ChannelState>(runtime_executor());
  st->channel = channel;
  st->engine = this;
  auto& cb = st->callbacks;
  cb.userdata = st.get();
  cb.channel_data_function = cb_data;
  cb.channel_eof_function = cb_eof;
  cb.channel_close_function = cb_close;
  cb.channel_exit_status_function = cb_exit_status;
  cb.channel_exit_signal_function = cb_exit_signal;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(channel, &cb);
  channels_.push_back(st);
  // Data processed together with the open confirmation reached libssh before our callbacks did.
  if (libssh_holds_data(*st)) st->stalled = true;
  refill(*st);
  // So did an end of data sent right behind it (a peer that writes and half-closes at once).
  if (ssh_channel_is_eof(channel)) cb_eof(session_, channel, st.get());
  return st;
}

void Engine::drop_channel(std::shared_ptr<ChannelState> state) {
  post([this, state] {
    auto it = std::find(channels_.begin(), channels_.end(), state);
    if (it == channels_.end()) return;
    channels_.erase(it);
    if (state->splice) end_splice(*state, std::make_exception_ptr(AppError::make("closed")));
    for (auto& w : state->writes) w.completion->finish(std::make_exception_ptr(AppError::make("closed")));
    state->writes.clear();
    if (state->channel) {
      ssh_remove_channel_callbacks(state->channel, &state->callbacks);
      if (!dead_ && ssh_channel_is_open(state->channel)) ssh_channel_close(state->channel);
      ssh_channel_free(state->channel);
      state->channel = nullptr;
    }
  });
}

void Engine::queue_write(std::shared_ptr<ChannelState> state, ChannelState::Write write) {
  post([this, state, write = std::move(write)]() mutable {
    if (dead_ || !state->channel) {
      write.completion->finish(std::make_exception_ptr(AppError::make("connection_lost")));
      return;
    }
    state->writes.push_back(std::move(write));
  });
}

void Engine::refill(ChannelState& st) {
  st.refill_posted = false;
  if (!st.channel || !st.stalled || st.splice) return;
  std::size_t room;
  {
    std::lock_guard lock(st.m);
    room = st.capacity > st.queued ? st.capacity - st.queued : 0;
  }
  if (room == 0) return;
  st.stalled = false;
  pull_leftover(st, room);
  if (libssh_holds_data(st)) st.stalled = true;
}

void Engine::splice(std::shared_ptr<ChannelState> state, int fd, std::shared_ptr<Completion> done) {
  post([this, state, fd, done] {
    if (dead_ || !state->channel) {
      ::close(fd);
      done->finish(std::make_exception_ptr(AppError::make("connection_lost")));
      return;
    }
    auto sp = std::make_unique<Splice>();
    sp->fd = fd;
    sp->done = done;
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      // What arrived before the socket was joined goes first.
      std::lock_guard lock(state->m);
      for (auto& m : state->queue) {
        if (m.kind == ChannelMessage::Kind::data) sp->to_socket += m.bytes;
        if (m.kind == ChannelMessage::Kind::eof) sp->channel_ended = true;
        if (m.kind == ChannelMessage::Kind::close || m.kind == ChannelMessage::Kind::end)
          sp->channel_ended = sp->channel_closed = true;
      }
      state->queue.clear();
      state->queued = state->control_queued = 0;
    }
    state->splice = std::move(sp);
  });
}

void Engine::splice_from_socket(ChannelState& st) {
  Splice& sp = *st.splice;
  while (!sp.socket_ended && !sp.failure && sp.to_channel < splice_buffer) {
    splice_read_buffer_.resize(splice_read);
    ssize_t n = ::recv(sp.fd, splice_read_buffer_.data(), splice_read_buffer_.size(), MSG_DONTWAIT);
    if (n > 0) {
      std::string bytes(splice_read_buffer_.data(), static_cast<std::size_t>(n));
      sp.to_channel += bytes.size();
      st.writes.push_back({ChannelState::Write::Kind::data, std::move(bytes), 0, nullptr});
    } else if (n == 0) {
      sp.socket_ended = true;
      st.writes.push_back({ChannelState::Write::Kind::eof, {}, 0, nullptr});
    } else {
      if (!would_block(n)) sp.failure = socket_failure(errno);
      break;
    }
  }
}

void Engine::end_splice(ChannelState& st, std::exception_ptr error) {
  auto sp = std::move(st.splice);
  if (sp->events) ssh_event_remove_fd(event_, sp->fd);
  ::close(sp->fd);
  std::erase_if(st.writes, [](const ChannelState::Write& w) { return !w.completion; });
  sp->done->finish(error);
}

// Between polls: flushes and ends the splices, and polls each socket for what it may do next.
void Engine::tend_splices() {
  for (auto& st : channels_) {
    if (!st->splice) continue;
    Splice& sp = *st->splice;
    if (st->stalled && sp.to_socket.size() < splice_buffer && !sp.failure) {
      st->stalled = false;
      splice_pull(*st, splice_buffer - sp.to_socket.size());
      if (libssh_holds_data(*st)) st->stalled = true;
    }
    splice_flush(sp);
    bool drained = sp.to_socket.empty() && !st->stalled;
    if (sp.failure || (sp.channel_closed && drained) ||
        (sp.socket_ended && sp.channel_ended && drained && st->writes.empty())) {
      end_splice(*st, sp.failure);
      continue;
    }
    short want = (!sp.socket_ended && sp.to_channel < splice_buffer ? POLLIN : 0) |
                 (sp.to_socket.empty() ? 0 : POLLOUT);
    if (want == sp.events) continue;
    if (sp.events) ssh_event_remove_fd(event_, sp.fd);
    if (want) ssh_event_add_fd(event_, sp.fd, want, on_splice_socket, st.get());
    sp.events = want;
  }
}

void Engine::widen_window(ChannelState& st) {
  st.since_window = 0;
  std::size_t room;
  {
    std::lock_guard lock(st.m);
    room = st.capacity > st.queued ? st.capacity - st.queued : 0;
  }
  if (room <= libssh_window) return;
  // The callbacks take what arrives; only what they had no room for lands in the buffer.
  window_buffer_.resize(room);
  int n = ssh_channel_read_timeout(st.channel, window_buffer_.data(), static_cast<uint32_t>(room), 0, 0);
  if (n > 0) {
    ChannelMessage msg;
    msg.kind = ChannelMessage::Kind::data;
    msg.bytes.assign(window_buffer_.data(), static_cast<std::size_t>(n));
    st.push(std::move(msg));
  }
  if (libssh_holds_data(st)) st.stalled = true;
}

void Engine::run_posted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(posted_m_);
    batch.swap(posted_);
  }
  for (auto& f : batch) f();
}

void Engine::step_ops() {
  std::vector<const void*> busy;  // lanes whose earlier operation is still pending
  for (auto it = ops_.begin(); it != ops_.end() && !dead_;) {
    if (it->completion->done && !(it->outlives_caller && it->started)) {  // its caller stopped waiting
      it = ops_.erase(it);
      continue;
    }
    if (std::find(busy.begin(), busy.end(), it->lane) != busy.end()) {
      ++it;
      continue;
    }
    bool done = false;
    std::exception_ptr error;
    it->started = true;
    try {
      done = it->step();
    } catch (...) {
      error = std::current_exception();
      done = true;
    }
    if (!done && it->deadline && Clock::now() >= *it->deadline) {
      // The session is dead before its waiter hears of it: the waiter may look at alive() at once.
      AppError reason = it->on_deadline;
      die(reason);
      return;
    }
    if (!done) {
      busy.push_back(it->lane);
      ++it;
      continue;
    }
    auto completion = it->completion;
    it = ops_.erase(it);
    completion->finish(error);
  }
}

void Engine::flush_writes() {
  for (auto& st : channels_) {
    while (!st->writes.empty() && st->channel) {
      auto& w = st->writes.front();
      if (w.kind == ChannelState::Write::Kind::data) {
        bool blocked = false;
        while (w.offset < w.bytes.size()) {
          std::size_t chunk = std::min<std::size_t>(w.bytes.size() - w.offset, 1 << 16);
          int n = ssh_channel_write(st->channel, w.bytes.data() + w.offset, static_cast<uint32_t>(chunk));
          if (n == SSH_ERROR) {
            auto error = std::make_exception_ptr(AppError::with_source("connection_lost", ssh_get_error(session_)));
            if (st->splice) st->splice->failure = error;
            for (auto& f : st->writes)
              if (f.completion) f.completion->finish(error);
            st->writes.clear();
            break;
          }
          if (n <= 0) {  // window full or re-key in progress
            blocked = true;
            break;
          }
          w.offset += static_cast<std::size_t>(n);
        }
        if (st->writes.empty() || blocked) break;
      } else if (w.kind == ChannelState::Write::Kind::eof) {
        if (ssh_channel_is_open(st->channel)) ssh_channel_send_eof(st->channel);
      } else {
        if (ssh_channel_is_open(st->channel)) ssh_channel_close(st->channel);
      }
      auto& done = st->writes.front();
      if (done.completion)
        done.completion->finish(nullptr);
      else if (st->splice && done.kind == ChannelState::Write::Kind::data)
        st->splice->to_channel -= done.bytes.size();
      st->writes.pop_front();
    }
  }
}

void Engine::keepalive(Clock::time_point now) {
  if (in_counter_.in_bytes != seen_in_bytes_) {
    seen_in_bytes_ = in_counter_.in_bytes;
    silent_expiries_ = 0;
    keepalive_due_ = now + settings_.keepalive_interval;
  }
  if (!keepalive_on_ || now < keepalive_due_) return;
  if (++silent_expiries_ >= 4) {
    die(AppError::with_source("timeout", "keepalive time-out"));
    return;
  }
  // A reply to an earlier keepalive may still be unclaimed; libssh then settles it without sending.
  for (int i = 0; i < 2; ++i) {
    auto before = out_counter_.out_packets;
    ssh_send_keepalive(session_);
    if (out_counter_.out_packets != before) break;
  }
  keepalive_due_ = now + settings_.keepalive_interval;
}

void Engine::die(const AppError& reason) {
  if (dead_) return;
  dead_ = true;
  death_ = reason;
  alive_ = false;
  if (in_event_) {
    ssh_event_remove_session(event_, session_);
    in_event_ = false;
  }
  ::shutdown(fd_, SHUT_RDWR);
  auto ops = std::move(ops_);
  ops_.clear();
  for (auto& op : ops) op.completion->finish(std::make_exception_ptr(reason));
  for (auto& st : channels_) {
    if (st->splice) end_splice(*st, std::make_exception_ptr(reason));
    for (auto& w : st->writes) w.completion->finish(std::make_exception_ptr(AppError::make("connection_lost")));
    st->writes.clear();
    st->push({ChannelMessage::Kind::end, {}, 0}, true);
  }
}

int Engine::poll_timeout_ms(Clock::time_point now) const {
  auto wait = std::chrono::milliseconds(500);
  auto until = [&](Clock::time_point t) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1);
    wait = std::clamp(d, std::chrono::milliseconds(0), wait);
  };
  if (keepalive_on_ && !dead_) until(keepalive_due_);
  for (const auto& op : ops_)
    if (op.deadline) until(*op.deadline);
  return static_cast<int>(wait.count());
}

void Engine::run() {
  while (!stopping_) {
    run_posted();
    if (stopping_) break;
    if (!dead_) {
      step_ops();
      flush_writes();
      tend_splices();
      for (auto& st : channels_) {
        if (st->stalled && !st->splice) refill(*st);
        if (!st->stalled && !st->splice && st->channel && st->since_window >= libssh_window / 2) widen_window(*st);
      }
      if (in_event_ && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        die(error_now());
        continue;
      }
      keepalive(Clock::now());
      if (dead_) continue;
    }
    int rc = ssh_event_dopoll(event_, poll_timeout_ms(Clock::now()));
    if (rc == SSH_ERROR && !dead_ && in_event_) die(error_now());
  }
  die(AppError::make("connection_lost"));
}

}  // namespace ob::ssh
