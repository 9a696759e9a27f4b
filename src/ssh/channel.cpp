// The consumer side of a channel: messages out of the shared queue, requests and writes into the engine.
#include "ssh/channel.h"

#include "ssh/engine.h"
#include "ssh/session.h"

namespace ob::ssh {

namespace {

// A request with want-reply: true when the server accepted; a dead session throws.
// Not coroutines: see await_completion.
Task<bool> channel_request(Engine& engine, std::shared_ptr<ChannelState> st, std::function<int(ssh_channel)> send) {
  Engine* e = &engine;
  // Read before st is moved into the step below; inside the same call it could already be null.
  // Operations with one lane run one after another, so requests on a channel keep their order
  // while other channels proceed.
  const void* lane = st.get();
  // The engine repeats the step until it yields a value, so SSH_AGAIN means "not yet". An error on
  // a live connection is the server's refusal and gives false; on a dead one it is thrown.
  return e->call<bool>(
      [e, st = std::move(st), send = std::move(send)]() -> std::optional<bool> {
        if (!st->channel) throw AppError::make("closed");
        int rc = send(st->channel);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc == SSH_OK) return true;
        if (!e->alive() || !ssh_is_connected(e->session())) throw e->error_now();
        return false;
      },
      lane);
}

// Drops the bool but lets an exception through, so window_change() can use the engine's typed call
// and still return nothing.
Task<void> without_result(Task<bool> request) { co_await std::move(request); }

}  // namespace

Channel::Channel(std::shared_ptr<Session> session, std::shared_ptr<ChannelState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

Channel::~Channel() { session_->engine().drop_channel(state_); }

std::uint32_t Channel::widest_window() const { return state_->widest_window; }

// Never waits. An empty queue gives nothing while the channel lives, and a default message, whose
// kind is `end`, on each call after it has finished.
std::optional<ChannelMessage> Channel::try_receive() {
  std::optional<ChannelMessage> out;
  bool refill = false;
  {
    std::lock_guard lock(state_->m);
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      // Data counts against the receive capacity and all else against the control limit, so each
      // kind is taken off the counter it belongs to.
      if (out->kind == ChannelMessage::Kind::data || out->kind == ChannelMessage::Kind::extended) {
        state_->queued -= out->bytes.size();
        // The flag is swapped only when the channel is stalled, and only the reader that finds it
        // false posts a refill. A run of reads thus posts one, not one per message.
        refill = state_->stalled && !state_->refill_posted.exchange(true);
      } else {
        state_->control_queued -= control_cost(*out);
      }
    } else if (state_->finished) {
      out = ChannelMessage{};
    }
  }
  if (refill) {
    Engine* e = &session_->engine();
    // The copy keeps the state alive until the engine's thread runs the refill, even if this
    // Channel is gone by then.
    auto st = state_;
    e->post([e, st] { e->refill(*st); });
  }
  return out;
}

// A wake-up is only a hint: the queue is looked at again each time, and the loop sleeps on if
// nothing is there. Cancellation is the one wait error passed on.
Task<ChannelMessage> Channel::receive() {
  for (;;) {
    if (auto m = try_receive()) co_return std::move(*m);
    auto [ec] = co_await state_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

Task<std::optional<ChannelMessage>> Channel::receive_for(std::chrono::steady_clock::duration limit) {
  // A message already queued is returned whatever the limit, even zero; the limit bounds only the
  // waiting.
  if (auto m = try_receive()) co_return m;
  co_return co_await with_timeout(receive(), limit);
}

void Channel::set_receive_capacity(std::size_t bytes) {
  bool refill;
  {
    std::lock_guard lock(state_->m);
    state_->capacity = bytes;
    // A stalled channel is looked at again at once, because a larger capacity may have room
    // without any read taking place.
    refill = state_->stalled && !state_->refill_posted.exchange(true);
  }
  if (refill) {
    Engine* e = &session_->engine();
    auto st = state_;
    e->post([e, st] { e->refill(*st); });
  }
}

Task<bool> Channel::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows) {
  // The strings are captured by value: the step may run several times after this function has
  // returned, and c_str() must still point at living text.
  return channel_request(session_->engine(), state_, [=](ssh_channel c) {
    return ssh_channel_request_pty_size(c, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
  });
}

Task<bool> Channel::request_env(std::string name, std::string value) {
  return channel_request(session_->engine(), state_,
                         [=](ssh_channel c) { return ssh_channel_request_env(c, name.c_str(), value.c_str()); });
}

Task<bool> Channel::request_shell() {
  return channel_request(session_->engine(), state_, [](ssh_channel c) { return ssh_channel_request_shell(c); });
}

Task<bool> Channel::request_exec(std::string command) {
  return channel_request(session_->engine(), state_,
                         [=](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); });
}

Task<bool> Channel::request_subsystem(std::string name) {
  return channel_request(session_->engine(), state_,
                         [=](ssh_channel c) { return ssh_channel_request_subsystem(c, name.c_str()); });
}

Task<void> Channel::window_change(std::uint32_t cols, std::uint32_t rows) {
  Engine* e = &session_->engine();
  // Uses the channel's lane, so a resize waits behind a request still pending on the same channel.
  return without_result(e->call<bool>(
      [e, st = state_, cols, rows]() -> std::optional<bool> {
        if (!st->channel) throw AppError::make("closed");
        // No reply is asked for.
        if (ssh_channel_change_pty_size(st->channel, static_cast<int>(cols), static_cast<int>(rows)) == SSH_ERROR)
          throw e->error_now();
        return true;
      },
      state_.get()));
}

namespace {

// Data, end of data and close share one queue per channel, so an eof submitted after two writes
// cannot overtake them. The task is settled through the completion handed over with the entry.
Task<void> submit(Engine& engine, std::shared_ptr<ChannelState> st, ChannelState::Write::Kind kind,
                  std::string bytes) {
  Engine* e = &engine;
  return await_completion(
      [e, st = std::move(st), kind, bytes = std::move(bytes)](std::shared_ptr<Completion> c) mutable {
        e->queue_write(st, ChannelState::Write{kind, std::move(bytes), 0, std::move(c)});
      });
}

}  // namespace

Task<void> Channel::write(std::string bytes) {
  return submit(session_->engine(), state_, ChannelState::Write::Kind::data, std::move(bytes));
}

void Channel::write_behind(std::string bytes) {
  // Queued writes are finished through their completion, so one must exist even though nobody
  // waits; this one discards the outcome.
  auto unheard = std::make_shared<Completion>();
  unheard->deliver = [](std::exception_ptr) {};
  session_->engine().queue_write(
      state_, ChannelState::Write{ChannelState::Write::Kind::data, std::move(bytes), 0, std::move(unheard)});
}

Task<void> Channel::send_eof() { return submit(session_->engine(), state_, ChannelState::Write::Kind::eof, {}); }

Task<void> Channel::close() { return submit(session_->engine(), state_, ChannelState::Write::Kind::close, {}); }

Task<void> Channel::splice(int fd) {
  Engine* e = &session_->engine();
  return await_completion([e, st = state_, fd](std::shared_ptr<Completion> c) { e->splice(st, fd, std::move(c)); });
}

// Hands out one data message in pieces and receives again only when it is used up: a message of 10
// bytes read with max 4 gives 4, 4 and 2 bytes.
Task<std::string> Channel::read_some(std::size_t max) {
  // An empty data message leaves pending_ empty and the loop goes on, so with max above zero an
  // empty result means the end of data.
  while (pending_.empty() && !stream_ended_) {
    ChannelMessage m = co_await receive();
    switch (m.kind) {
      case ChannelMessage::Kind::data: pending_ = std::move(m.bytes); break;
      case ChannelMessage::Kind::eof:
      case ChannelMessage::Kind::close:
      case ChannelMessage::Kind::end: stream_ended_ = true; break;
      // These messages are consumed and lost here, so a caller that needs the exit status has to
      // use receive().
      default: break;  // extended data and status belong to the message view
    }
  }
  // exchange() leaves pending_ definitely empty, which the loop condition of the next call relies
  // on; a plain move would not promise that.
  if (pending_.size() <= max) co_return std::exchange(pending_, std::string{});
  std::string out = pending_.substr(0, max);
  pending_.erase(0, max);
  co_return out;
}

}  // namespace ob::ssh
