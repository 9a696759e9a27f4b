// The session thread: polls the socket and a wake-up eventfd, steps pending operations, keeps the session alive.
#include "ssh/engine.h"

#include "ssh/engine_parts.h"
#include "ssh/libssh_error.h"
#include "ssh/socket_feed.h"

#include <libssh/server.h>  // ssh_send_keepalive serves clients too
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace ob::ssh {

namespace {

using Clock = std::chrono::steady_clock;

int on_wake(socket_t fd, int, void*) {
  // Reading resets the eventfd's counter; left unread, it would make each later poll return at
  // once. The descriptor does not block, so the loop ends at the first read that finds nothing.
  std::uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

}  // namespace

// The same error code that Channel::receive() throws when its wait is cancelled.
std::exception_ptr cancelled_wait() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

Engine::Engine(ssh_session session, int fd, Settings settings)
    : session_(session), fd_(fd), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), settings_(settings) {
  // keepalive() reads both counters: incoming bytes prove the server alive, outgoing packets show
  // whether a keepalive really went out.
  ssh_set_counters(session_, &in_counter_, &out_counter_);
}

Engine::~Engine() {
  // The order matters: channels belong to the session and go before ssh_free(), and the event lets
  // go of the session and the wake-up descriptor before these are freed or closed.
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

// Callable from any thread. The function is queued before the wake-up is written, so the woken
// thread finds it. A failed write is harmless: a full counter already keeps the descriptor
// readable.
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

// Unlike shutdown(), this leaves the thread running, so operations added later are still answered
// with the reason.
void Engine::close_now(AppError reason) {
  post([this, reason] { die(reason); });
}

void Engine::add_op(Op op) {
  post([this, op = std::move(op)]() mutable {
    // step_ops() no longer runs after death, so an operation queued now would leave its caller
    // waiting forever.
    if (dead_) {
      op.completion->finish(std::make_exception_ptr(*death_));
      return;
    }
    ops_.push_back(std::move(op));
  });
}

void Engine::handshake_started() {
  if (!in_event_ && ssh_event_add_session(event_, session_) == SSH_OK) in_event_ = true;
  // feed_ points at a local of run(), so this has to be called on the engine's thread while the
  // loop is running.
  feed_->watch(ssh_get_fd(session_));
}

void Engine::start_keepalive() {
  keepalive_on_ = true;
  silent_expiries_ = 0;
  keepalive_due_ = Clock::now() + settings_.keepalive_interval;
}

AppError Engine::error_now(bool channel_open) const {
  return map_ssh_error(classify_libssh_error(session_, channel_open));
}

void Engine::run_posted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(posted_m_);
    // Swapped out so that the functions run without the lock and may call post() themselves; what
    // they add runs in the next round.
    batch.swap(posted_);
  }
  for (auto& f : batch) f();
}

// Gives each lane's oldest operation one step. With A1, A2 and B1 queued, a pending A1 holds back
// A2 but not B1; if A1 finishes, A2 is stepped in the same pass.
void Engine::step_ops() {
  std::vector<const void*> busy;  // lanes whose earlier operation is still pending
  for (auto it = ops_.begin(); it != ops_.end() && !dead_;) {
    // An abandoned operation is dropped, except one marked outlives_caller that has already
    // started: it is stepped to its end and keeps its lane busy until then.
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
      // die() empties ops_ and finishes this operation too, so `it` is invalid afterwards; that is
      // why the reason was copied first.
      die(reason);
      return;
    }
    if (!done) {
      busy.push_back(it->lane);
      ++it;
      continue;
    }
    // Taken out before the erase, so the operation has left the list when its waiter hears. A null
    // error means success.
    auto completion = it->completion;
    it = ops_.erase(it);
    completion->finish(error);
  }
}

void Engine::keepalive(Clock::time_point now) {
  // Any incoming byte counts as a sign of life, not just a keepalive reply.
  if (in_counter_.in_bytes != seen_in_bytes_) {
    seen_in_bytes_ = in_counter_.in_bytes;
    silent_expiries_ = 0;
    keepalive_due_ = now + settings_.keepalive_interval;
  }
  if (!keepalive_on_ || now < keepalive_due_) return;
  // With an interval of 15 s, a silent server gets keepalives at 15, 30 and 45 s, and the session
  // dies at 60 s.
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
  // Only the first reason counts; later calls change nothing.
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
    // Queued writes fail with "connection_lost" whatever the reason was, while pending operations
    // and splices get the reason itself.
    for (auto& w : st->writes) w.completion->finish(std::make_exception_ptr(AppError::make("connection_lost")));
    st->writes.clear();
    st->push({ChannelMessage::Kind::end, {}, 0}, true);
  }
}

int Engine::poll_timeout_ms(Clock::time_point now) const {
  auto wait = std::chrono::milliseconds(500);
  auto until = [&](Clock::time_point t) {
    // The cast cuts off fractions, so one millisecond is added: with 0.4 ms left the poll would
    // otherwise get 0 and spin until the time came. Times already past are clamped to 0.
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1);
    wait = std::clamp(d, std::chrono::milliseconds(0), wait);
  };
  if (keepalive_on_ && !dead_) until(keepalive_due_);
  for (const auto& op : ops_)
    if (op.deadline) until(*op.deadline);
  return static_cast<int>(wait.count());
}

void Engine::run() {
  SocketFeed feed;
  feed_ = &feed;
  while (!stopping_) {
    run_posted();
    if (stopping_) break;
    // A dead engine stays in the loop just to run posted functions, until shutdown() ends it.
    if (!dead_) {
      step_ops();
      flush_writes();
      tend_splices();
      for (auto& st : channels_) {
        if (st->stalled && !st->splice) refill(*st);
        // The window is widened only after half of libssh_window has come in, not for each
        // message. Spliced channels are skipped here and in the refill above.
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
  // After an ordinary shutdown this fails whatever is still pending; if the session died earlier,
  // it does nothing.
  die(AppError::make("connection_lost"));
  feed_ = nullptr;
}

}  // namespace ob::ssh
