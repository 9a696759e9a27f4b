// The session thread: polls the socket and a wake-up eventfd, steps pending operations, moves channel data.
#include "ssh/engine.h"

#include "ssh/libssh_error.h"

#include <libssh/server.h>  // ssh_send_keepalive serves clients too
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

int cb_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  ChannelState& st = *state_of(userdata);
  std::size_t take;
  {
    std::lock_guard lock(st.m);
    std::size_t room = st.capacity > st.queued ? st.capacity - st.queued : 0;
    take = std::min<std::size_t>(len, room);
    if (take > 0) {
      ChannelMessage msg;
      msg.kind = is_stderr ? ChannelMessage::Kind::extended : ChannelMessage::Kind::data;
      msg.value = is_stderr ? 1 : 0;
      msg.bytes.assign(static_cast<const char*>(data), take);
      st.queued += take;
      st.queue.push_back(std::move(msg));
    }
    // Under the lock: a consumer that frees room right now must see it and ask for a refill.
    if (take < len) st.stalled = true;
  }
  if (take > 0) st.wake.try_send(boost::system::error_code{});
  return static_cast<int>(take);
}

// The end of data and the close follow every byte sent before them: what libssh still holds is queued first.
void drain_before_end(ChannelState& st) {
  if (st.stalled.exchange(false)) pull_leftover(st, std::string::npos);
}

void cb_eof(ssh_session, ssh_channel, void* userdata) {
  ChannelState& st = *state_of(userdata);
  drain_before_end(st);
  st.push({ChannelMessage::Kind::eof, {}, 0});
}

void cb_close(ssh_session, ssh_channel, void* userdata) {
  ChannelState& st = *state_of(userdata);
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
  if (!st.channel || !st.stalled) return;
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
            for (auto& f : st->writes)
              f.completion->finish(std::make_exception_ptr(AppError::with_source("connection_lost", ssh_get_error(session_))));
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
      st->writes.front().completion->finish(nullptr);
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
      for (auto& st : channels_)
        if (st->stalled) refill(*st);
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
