// Data channels: frames queue per channel and are written to the page's pipe on the main thread.
#include "framework/channels.h"

#include "framework/plugins.h"

#include <glib-unix.h>

#include <cerrno>
#include <unistd.h>

namespace fw {

namespace {

constexpr char kFrameJson = 0;
constexpr char kFrameBytes = 1;

class Sender final : public ChannelSender {
 public:
  Sender(std::weak_ptr<ChannelRegistry> registry, std::string id, std::shared_ptr<ChannelState> state)
      : registry_(std::move(registry)), id_(std::move(id)), state_(std::move(state)) {}
  ~Sender() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    if (auto registry = registry_.lock()) registry->schedule(id_, state_);
  }
  bool send_json(const std::string& json_text) override { return send(kFrameJson, json_text); }
  bool send_bytes(const std::string& bytes) override { return send(kFrameBytes, bytes); }

 private:
  bool send(char kind, const std::string& body) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      auto n = static_cast<std::uint32_t>(body.size());
      const char header[5] = {kind, static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                              static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
      state_->pending.append(header, sizeof header);
      state_->pending += body;
    }
    if (auto registry = registry_.lock()) registry->schedule(id_, state_);
    return true;
  }

  std::weak_ptr<ChannelRegistry> registry_;
  std::string id_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace

std::shared_ptr<ChannelState> ChannelRegistry::entry(const std::string& id) {
  auto& slot = states_[id];
  if (!slot) slot = std::make_shared<ChannelState>();
  return slot;
}

std::shared_ptr<ChannelSender> ChannelRegistry::open(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto existing = senders_[id].lock()) return existing;
  auto sender = std::make_shared<Sender>(weak_from_this(), id, entry(id));
  senders_[id] = sender;
  return sender;
}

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
    state->flush_scheduled = true;
  }
  run_on_main([self = shared_from_this(), id, state] { self->flush(id, state); });
}

void ChannelRegistry::flush(const std::string& id, std::shared_ptr<ChannelState> state) {
  for (;;) {
    if (state->outgoing.empty()) {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
      if (state->fd < 0) {
        state->flush_scheduled = false;
        return;
      }
      state->outgoing.swap(state->pending);
      if (state->outgoing.empty()) {
        state->flush_scheduled = false;
        if (state->sender_gone) finish(id, *state);
        return;
      }
    }
    ssize_t n = ::write(state->fd, state->outgoing.data(), state->outgoing.size());
    if (n > 0) {
      state->outgoing.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The page reads slower than we write: continue when the pipe has room.
      auto* data = new std::pair<std::shared_ptr<ChannelRegistry>, std::pair<std::string, std::shared_ptr<ChannelState>>>(
          shared_from_this(), {id, state});
      state->watch = g_unix_fd_add_full(
          G_PRIORITY_DEFAULT, state->fd, G_IO_OUT,
          [](gint, GIOCondition, gpointer p) -> gboolean {
            auto* d = static_cast<decltype(data)>(p);
            d->second.second->watch = 0;
            d->first->flush(d->second.first, d->second.second);
            return G_SOURCE_REMOVE;
          },
          data, [](gpointer p) { delete static_cast<decltype(data)>(p); });
      return;
    }
    // The page is gone (EPIPE): the channel ends and later sends answer false.
    std::lock_guard lock(state->mutex);
    state->outgoing.clear();
    state->pending.clear();
    finish(id, *state);
    return;
  }
}

void ChannelRegistry::finish(const std::string& id, ChannelState& state) {
  state.closed = true;
  state.flush_scheduled = false;
  if (state.watch) g_source_remove(state.watch);
  state.watch = 0;
  if (state.fd >= 0) ::close(state.fd);
  state.fd = -1;
  std::lock_guard lock(mutex_);
  states_.erase(id);
  senders_.erase(id);
}

void ChannelRegistry::reset() {
  std::map<std::string, std::shared_ptr<ChannelState>> states;
  {
    std::lock_guard lock(mutex_);
    states.swap(states_);
    senders_.clear();
  }
  for (auto& [id, state] : states) {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->pending.clear();
    state->outgoing.clear();
    if (state->watch) g_source_remove(state->watch);
    state->watch = 0;
    if (state->fd >= 0) ::close(state->fd);
    state->fd = -1;
  }
}

}  // namespace fw
