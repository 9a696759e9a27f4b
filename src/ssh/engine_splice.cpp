// The splice paths: a tunnel's TCP socket joined to its channel on the engine thread, both directions buffered.
#include "ssh/engine_parts.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ob::ssh {

namespace {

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

}  // namespace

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

// A spliced channel's end: what libssh still holds goes to the socket first.
bool splice_ends(ChannelState& st, bool closed) {
  if (!st.splice) return false;
  if (st.stalled.exchange(false)) splice_pull(st, std::string::npos);
  st.splice->channel_ended = true;
  st.splice->channel_closed = st.splice->channel_closed || closed;
  return true;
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

}  // namespace ob::ssh
