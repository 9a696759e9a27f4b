// The channel pump: libssh's channel callbacks fill each consumer's queue within its room, writes go out in order.
#include "ssh/engine_parts.h"

#include <algorithm>

namespace ob::ssh {

namespace {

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

constexpr std::size_t coalesce_limit = 1 << 18;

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

bool libssh_holds_data(ChannelState& st) {
  return ssh_channel_poll(st.channel, 0) > 0 || ssh_channel_poll(st.channel, 1) > 0;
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

void Engine::flush_writes() {
  for (auto& st : channels_) {
    while (!st->writes.empty() && st->channel) {
      auto& w = st->writes.front();
      if (w.kind == ChannelState::Write::Kind::data) {
        bool blocked = false;
        // Servers grant their window after the open, with the first adjust.
        if (std::uint32_t window = ssh_channel_window_size(st->channel); window > st->widest_window)
          st->widest_window = window;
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
      if (done.completion) done.completion->finish(nullptr);
      else if (st->splice && done.kind == ChannelState::Write::Kind::data) st->splice->to_channel -= done.bytes.size();
      st->writes.pop_front();
    }
  }
}

}  // namespace ob::ssh
