// The thread that owns one libssh session in non-blocking mode and serves the requests posted to it.
#pragma once

#include "core/error_map.h"
#include "core/runtime.h"
#include "ssh/channel.h"
#include "ssh/session.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ob::ssh {

// Settles one awaiting caller exactly once, from the engine thread or from a cancellation.
struct Completion {
  std::atomic<bool> done{false};
  std::function<void(std::exception_ptr)> deliver;
  bool finish(std::exception_ptr error) {
    if (done.exchange(true)) return false;
    deliver(error);
    return true;
  }
};

// An operation that libssh answers with SSH_AGAIN until done: step() runs on the engine thread until it
// answers true (it then has stored its result) or throws AppError. Operations of one lane (the session's
// own, or one channel's) run one after another; different lanes proceed side by side, so a slow channel
// open does not hold up the others.
struct Op {  // NOLINT(bugprone-exception-escape): its AppError's null details are made without the throwing branch
  std::function<bool()> step;
  const void* lane = nullptr;  // nullptr: the session (handshake, authentication)
  std::shared_ptr<Completion> completion;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  AppError on_deadline;
  // Stepped to its end even when its caller stops waiting, so that what it made (an opened channel) is let go
  // again rather than left half-made with the server.
  bool outlives_caller = false;
  bool started = false;
};

class SocketFeed;

// A TCP socket joined to a channel on the engine thread (a tunnel's connection): bytes move between the two where
// they arrive, without a hop to another thread. Engine thread only.
struct Splice {
  int fd = -1;
  short events = 0;            // what the socket is polled for now
  bool socket_ended = false;   // the socket's end of data is queued for the channel
  bool channel_ended = false;  // the channel's end of data has arrived
  bool channel_closed = false;
  bool shut_down = false;      // the socket's sending half is closed
  std::exception_ptr failure;  // the socket failed: ended from the engine's loop
  std::string to_socket;       // channel data the socket had no room for yet
  std::size_t to_channel = 0;  // socket data queued for the channel
  std::shared_ptr<Completion> done;
};

// What a channel shares between the engine thread and its consumer.
struct ChannelState {
  explicit ChannelState(asio::any_io_executor ex) : wake(ex, 1) {}

  std::mutex m;  // guards queue, queued, control_queued, capacity, finished
  std::deque<ChannelMessage> queue;
  std::size_t queued = 0;          // data bytes in queue
  std::size_t control_queued = 0;  // cost of the other messages in queue
  std::size_t capacity = 1 << 20;
  bool finished = false;                        // nothing follows what is queued
  std::atomic<std::uint32_t> widest_window{0};  // the most the remote's window has held when we sent
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::atomic<bool> stalled{false};  // libssh holds data we had no room for
  std::atomic<bool> refill_posted{false};

  // Engine thread only.
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  struct Write {
    enum class Kind { data, eof, close } kind;
    std::string bytes;
    std::size_t offset = 0;
    std::shared_ptr<Completion> completion;  // none for a splice's data
  };
  std::deque<Write> writes;
  std::unique_ptr<Splice> splice;
  std::size_t since_window = 0;  // data taken since the receive window was last widened
  class Engine* engine = nullptr;

  void push(ChannelMessage message, bool finishing = false);
};

// What a message other than data counts against control_message_capacity.
std::size_t control_cost(const ChannelMessage& message);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Settings {
    std::chrono::milliseconds keepalive_interval{20000};
  };
  // Takes ownership of the session and of fd (libssh works on its own copy of the socket).
  Engine(ssh_session session, int fd, Settings settings);
  ~Engine();

  void start();
  // Ends the thread once everything posted before has run; the session and the socket go with it.
  void shutdown();
  void post(std::function<void()> f);

  // Runs `step` on the engine thread until it is done; the result travels back to the awaiting task.
  template <class R>
  Task<R> call(std::function<std::optional<R>()> step, const void* lane = nullptr,
               std::optional<std::chrono::milliseconds> limit = std::nullopt, AppError on_limit = {},
               bool outlives_caller = false);

  bool alive() const { return alive_.load(); }
  void close_now(AppError reason);

  // Engine-thread helpers used by the ops.
  ssh_session session() const { return session_; }
  AppError error_now(bool channel_open = false) const;  // the session's last error as an AppError
  void start_keepalive();
  void handshake_started();
  std::shared_ptr<ChannelState> adopt_channel(ssh_channel channel);
  void drop_channel(std::shared_ptr<ChannelState> state);
  void queue_write(std::shared_ptr<ChannelState> state, ChannelState::Write write);
  void refill(ChannelState& state);
  // Keeps the receive window as large as the room the consumer allows, past libssh's own size.
  void widen_window(ChannelState& state);
  // Joins the socket (its fd now owned by the engine) to the channel until both directions have ended.
  void splice(std::shared_ptr<ChannelState> state, int fd, std::shared_ptr<Completion> done);
  void splice_from_socket(ChannelState& state);
  void end_splice(ChannelState& state, std::exception_ptr error);

  void add_op(Op op);

 private:
  void run();
  void run_posted();
  void step_ops();
  void flush_writes();
  void tend_splices();
  void keepalive(std::chrono::steady_clock::time_point now);
  void die(const AppError& reason);
  int poll_timeout_ms(std::chrono::steady_clock::time_point now) const;

  ssh_session session_;
  int fd_;
  int wake_fd_;
  ssh_event event_ = nullptr;
  bool in_event_ = false;
  SocketFeed* feed_ = nullptr;  // the thread's, while it runs
  Settings settings_;
  std::atomic<bool> alive_{true};
  bool dead_ = false;
  std::optional<AppError> death_;
  bool stopping_ = false;

  std::mutex posted_m_;
  std::vector<std::function<void()>> posted_;

  std::deque<Op> ops_;
  std::vector<std::shared_ptr<ChannelState>> channels_;
  std::vector<char> window_buffer_;
  std::vector<char> splice_read_buffer_;

  ssh_counter_struct in_counter_{};
  ssh_counter_struct out_counter_{};
  std::uint64_t seen_in_bytes_ = 0;
  bool keepalive_on_ = false;
  int silent_expiries_ = 0;
  std::chrono::steady_clock::time_point keepalive_due_{};
};

// The exception a cancelled wait ends with.
std::exception_ptr cancelled_wait();

// Waits until `start`'s completion is finished (by the engine thread, or by cancelling the wait).
// Not a coroutine, nor are the operations built on it: the closures own their arguments outright, which g++ 12
// gets wrong for closure temporaries and arguments inside coroutines.
inline Task<void> await_completion(std::function<void(std::shared_ptr<Completion>)> start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [start = std::move(start)](auto handler) mutable {
        auto completion = std::make_shared<Completion>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, runtime_executor());
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        completion->deliver = [ex, shared](std::exception_ptr e) {
          asio::post(ex, [shared, e]() mutable { std::move (*shared)(e); });
        };
        if (slot.is_connected())
          slot.assign([completion](asio::cancellation_type) { completion->finish(cancelled_wait()); });
        start(completion);
      },
      asio::use_awaitable);
}

template <class R>
Task<R> take_result(Task<void> wait, std::shared_ptr<std::optional<R>> result) {
  co_await std::move(wait);
  co_return std::move(**result);
}

template <class R>
Task<R> Engine::call(std::function<std::optional<R>()> step, const void* lane,
                     std::optional<std::chrono::milliseconds> limit, AppError on_limit, bool outlives_caller) {
  auto result = std::make_shared<std::optional<R>>();
  Op op;
  op.step = [step = std::move(step), result]() {
    auto r = step();
    if (!r) return false;
    *result = std::move(r);
    return true;
  };
  op.lane = lane;
  if (limit) op.deadline = std::chrono::steady_clock::now() + *limit;
  op.on_deadline = std::move(on_limit);
  op.outlives_caller = outlives_caller;
  auto wait = await_completion([self = shared_from_this(), op = std::move(op)](std::shared_ptr<Completion> c) mutable {
    op.completion = std::move(c);
    self->add_op(std::move(op));
  });
  return take_result<R>(std::move(wait), std::move(result));
}

template <class R>
Task<R> Session::auth_request(std::function<std::optional<R>()> step, std::chrono::milliseconds user_time) {
  return engine_->call<R>(std::move(step), nullptr, auth_step_limit_ + user_time,
                          AppError::with_source("timeout", "SSH authentication time-out"));
}

}  // namespace ob::ssh
