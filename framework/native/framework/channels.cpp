// Data channels: frames queue per channel and are written to the page's pipe on the main thread.
#include "framework/channels.h"

#include "framework/plugins.h"

#include <glib-unix.h>

#include <cerrno>
#include <tuple>
#include <unistd.h>

namespace fw {

namespace {

// Moves framed messages from any thread into the pipe of a page. A Sender appends frames to the
// channel's pending text and asks the registry to schedule a flush, which swaps pending into
// outgoing and writes it on the main thread. Either side may come first: open and attach meet in
// the same ChannelState through its id, and frames wait until a descriptor is there. A channel
// ends when its sender is gone and all is written, when the page stops reading or is reset, or
// when no page connects in time. Waiters are called after the locks are released.
constexpr char kFrameJson = 0;
constexpr char kFrameBytes = 1;

using Waiters = std::vector<std::function<void()>>;

// Under the state's lock: the waiters whose threshold the backlog is below now (every one once the page is gone).
Waiters due_waiters(ChannelState& state) {
  Waiters due;
  // A waiter is due strictly below its threshold: with a threshold of 100 it stays at 100 unsent
  // bytes and leaves at 99.
  std::erase_if(state.waiters, [&](auto& waiter) {
    if (!state.closed && state.unsent >= waiter.first) return false;
    due.push_back(std::move(waiter.second));
    return true;
  });
  return due;
}

// Must run without the state's lock, because a callback may call send or when_below on the same
// channel and the mutex is not recursive.
void call_all(Waiters waiters) {
  for (auto& ready : waiters) ready();
}

class Sender final : public ChannelSender {
 public:
  Sender(std::weak_ptr<ChannelRegistry> registry, std::string id, std::shared_ptr<ChannelState> state)
      : registry_(std::move(registry)), id_(std::move(id)), state_(std::move(state)) {}
  // Marks the channel as finished by the logic and schedules a flush, which writes the remaining
  // frames before it closes the pipe.
  ~Sender() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    if (auto registry = registry_.lock()) registry->schedule(id_, state_);
  }
  bool send_json(const std::string& json_text) override { return send(kFrameJson, json_text); }
  bool send_bytes(const std::string& bytes) override { return send(kFrameBytes, bytes); }
  // Calls ready at once when the backlog is already below the limit or the channel is closed, so a
  // producer that waits for room is not left hanging.
  void when_below(std::size_t bytes, std::function<void()> ready) override {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed && state_->unsent >= bytes) {
        state_->waiters.emplace_back(bytes, std::move(ready));
        return;
      }
    }
    ready();
  }

 private:
  // A true result means queued, not received by the page; false means that the channel has ended.
  bool send(char kind, const std::string& body) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      auto n = static_cast<std::uint32_t>(body.size());
      // The header is the kind and the body length in little-endian order: 300 bytes give 2c 01 00
      // 00, and unsent grows by 5 + 300 = 305.
      const char header[5] = {kind, static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                              static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
      state_->pending.append(header, sizeof header);
      state_->pending += body;
      state_->unsent += sizeof header + body.size();
    }
    if (auto registry = registry_.lock()) registry->schedule(id_, state_);
    return true;
  }

  std::weak_ptr<ChannelRegistry> registry_;
  std::string id_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace

// Finds or creates the state for an id; the caller must hold mutex_.
std::shared_ptr<ChannelState> ChannelRegistry::entry(const std::string& id) {
  auto& slot = states_[id];
  if (!slot) slot = std::make_shared<ChannelState>();
  return slot;
}

std::shared_ptr<ChannelSender> ChannelRegistry::open(const std::string& id) {
  std::shared_ptr<ChannelState> state;
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(mutex_);
    // senders_ holds weak references, so the map does not keep a sender alive and its destructor
    // can end the channel.
    if (auto existing = senders_[id].lock()) return existing;
    state = entry(id);
    sender = std::make_shared<Sender>(weak_from_this(), id, state);
    senders_[id] = sender;
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->fd >= 0) return sender;  // the page connected first
  }
  using Check = std::tuple<std::shared_ptr<ChannelRegistry>, std::string, std::shared_ptr<ChannelState>>;
  // The timer keeps the registry and the state alive until it fires. It is not cancelled when the
  // page connects; drop_unattached then sees the descriptor and does nothing.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(attach_limit_.count()),
      [](gpointer p) -> gboolean {
        auto& [registry, channel_id, channel_state] = *static_cast<Check*>(p);
        registry->drop_unattached(channel_id, channel_state);
        return G_SOURCE_REMOVE;
      },
      new Check(shared_from_this(), id, state), [](gpointer p) { delete static_cast<Check*>(p); });
  return sender;
}

void ChannelRegistry::drop_unattached(const std::string& id, const std::shared_ptr<ChannelState>& state) {
  Waiters waiters;
  {
    std::lock_guard lock(state->mutex);
    if (state->fd >= 0 || state->closed) return;
    state->pending.clear();
    state->unsent = 0;
    waiters = finish(id, *state);
  }
  call_all(std::move(waiters));
}

// Takes ownership of write_fd only when it returns true. Frames queued before the page connected
// are flushed right away.
bool ChannelRegistry::attach(const std::string& id, int write_fd) {
  std::shared_ptr<ChannelState> state;
  {
    std::lock_guard lock(mutex_);
    state = entry(id);
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->fd >= 0 || state->closed) return false;
    state->fd = write_fd;
  }
  schedule(id, state);
  return true;
}

void ChannelRegistry::schedule(const std::string& id, const std::shared_ptr<ChannelState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->flush_scheduled) return;
    // The flag allows one flush at a time per channel; frames added meanwhile are picked up by its
    // loop.
    state->flush_scheduled = true;
  }
  run_on_main([self = shared_from_this(), id, state] { self->flush(id, state); });
}

void ChannelRegistry::flush(const std::string& id, std::shared_ptr<ChannelState> state) {
  for (;;) {
    // outgoing is used without the lock because only the main thread touches it. New frames are
    // taken once it is empty, which keeps them in order.
    if (state->outgoing.empty()) {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
      // With no page connected the frames stay in pending, and attach schedules the next flush.
      if (state->fd < 0) {
        state->flush_scheduled = false;
        return;
      }
      state->outgoing.swap(state->pending);
      if (state->outgoing.empty()) {
        // Cleared under the same lock that found pending empty, so a send after this point
        // schedules a new flush and no frame is stranded.
        state->flush_scheduled = false;
        // Nobody can wait on a channel whose sender is gone.
        if (state->sender_gone) (void)finish(id, *state);
        return;
      }
    }
    ssize_t n = ::write(state->fd, state->outgoing.data(), state->outgoing.size());
    if (n > 0) {
      // A write may be partial: of 305 bytes with 200 written, 105 stay for the next round, even
      // in the middle of a frame.
      state->outgoing.erase(0, static_cast<std::size_t>(n));
      Waiters waiters;
      {
        std::lock_guard lock(state->mutex);
        state->unsent -= static_cast<std::size_t>(n);
        waiters = due_waiters(*state);
      }
      call_all(std::move(waiters));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The page reads slower than we write: continue when the pipe has room.
      auto* data =
          new std::pair<std::shared_ptr<ChannelRegistry>, std::pair<std::string, std::shared_ptr<ChannelState>>>(
              shared_from_this(), {id, state});
      // flush_scheduled stays true while the watch waits, so new sends only queue and do not start
      // a second flush.
      state->watch = g_unix_fd_add_full(
          G_PRIORITY_DEFAULT, state->fd, G_IO_OUT,
          [](gint, GIOCondition, gpointer p) -> gboolean {
            auto* d = static_cast<decltype(data)>(p);
            // Zeroed before flushing because returning G_SOURCE_REMOVE removes this source; finish
            // would otherwise remove it a second time.
            d->second.second->watch = 0;
            d->first->flush(d->second.first, d->second.second);
            return G_SOURCE_REMOVE;
          },
          data, [](gpointer p) { delete static_cast<decltype(data)>(p); });
      return;
    }
    // The page is gone (EPIPE): the channel ends and later sends answer false.
    Waiters waiters;
    {
      std::lock_guard lock(state->mutex);
      state->outgoing.clear();
      state->pending.clear();
      state->unsent = 0;
      waiters = finish(id, *state);
    }
    call_all(std::move(waiters));
    return;
  }
}

// Closing the write end gives the page its end of stream. mutex_ is taken here under the state's
// lock, so no code may take a state's lock while holding mutex_.
std::vector<std::function<void()>> ChannelRegistry::finish(const std::string& id, ChannelState& state) {
  state.closed = true;
  state.flush_scheduled = false;
  if (state.watch) g_source_remove(state.watch);
  state.watch = 0;
  if (state.fd >= 0) ::close(state.fd);
  state.fd = -1;
  {
    std::lock_guard lock(mutex_);
    states_.erase(id);
    senders_.erase(id);
  }
  return due_waiters(state);
}

void ChannelRegistry::reset() {
  std::map<std::string, std::shared_ptr<ChannelState>> states;
  {
    std::lock_guard lock(mutex_);
    // The maps are emptied first, so the next page can use the same ids with fresh states. A flush
    // still queued for an old state finds it closed and stops.
    states.swap(states_);
    senders_.clear();
  }
  for (auto& [id, state] : states) {
    Waiters waiters;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      // Unsent frames are discarded, and with closed set every waiter is due regardless of its
      // threshold.
      state->pending.clear();
      state->outgoing.clear();
      state->unsent = 0;
      if (state->watch) g_source_remove(state->watch);
      state->watch = 0;
      if (state->fd >= 0) ::close(state->fd);
      state->fd = -1;
      waiters = due_waiters(*state);
    }
    call_all(std::move(waiters));
  }
}

}  // namespace fw
