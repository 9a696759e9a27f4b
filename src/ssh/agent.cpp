// The agent client: we list the agent's keys ourselves and give libssh a small in-process agent that shows it
// one key at a time and forwards signing requests, each bounded in time, to the real agent.
#include "ssh/agent.h"

#include "keys/wire.h"
#include "ssh/engine.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ob {

namespace {

using Socket = asio::local::stream_protocol::socket;

// These are the message numbers of the SSH agent protocol; each is the first byte of a message
// body.
constexpr char agent_failure = 5;
constexpr char request_identities = 11;
constexpr char identities_answer = 12;
constexpr char sign_request = 13;
constexpr char sign_response = 14;
// Bounds what read_message allocates on the word of the other end: a length field alone could ask
// for 4 GiB.
constexpr std::uint32_t max_message = 256 * 1024;

// Atomic because set_agent_limits may run while a login is under way; each wait reads the limit
// when it starts.
std::atomic<std::chrono::milliseconds> listing_limit{AgentLimits{}.listing};
std::atomic<std::chrono::milliseconds> signing_limit{AgentLimits{}.signing};

AppError missing(std::string_view text) { return AppError::with_source("agent_missing", text); }

struct Identity {
  std::string blob;
  std::string comment;
};

// The key type is the first string inside the blob. A blob too broken to read counts as no
// certificate and stays in the list.
bool is_certificate(const Identity& id) {
  keys::WireReader r(id.blob);
  auto type = r.string();
  return type && type->ends_with("-cert-v01@openssh.com");
}

// A wire string is a four-byte big-endian length and the bytes, which is also the agent's framing:
// the body 0x0B becomes 00 00 00 01 0B.
std::string framed(std::string_view body) { return keys::WireWriter().string(body).take(); }

// One message from a socket: its length, then its body.
Task<std::string> read_message(Socket& socket) {
  unsigned char head[4];
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (ec) throw missing(ec == asio::error::eof ? "the SSH agent closed the connection" : ec.message());
  // Big-endian: 00 00 01 02 is 258. Each byte is widened before the shift, since shifting a
  // promoted int by 24 could reach the sign bit.
  std::uint32_t size = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                       (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  // Refusing an empty body here is what lets the callers use front() without a check.
  if (size == 0 || size > max_message) throw missing("the SSH agent sent a malformed message");
  std::string body(size, '\0');
  std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (ec) throw missing(ec.message());
  co_return body;
}

Task<void> write_message(Socket& socket, std::string_view body) {
  // Kept in the coroutine's frame, because the buffer must stay valid until the write has
  // finished.
  std::string bytes = framed(body);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) throw missing(ec.message());
}

// The body is taken by value: write_message only holds a view of it while it is suspended.
Task<std::string> exchange_unbounded(Socket& socket, std::string body) {
  co_await write_message(socket, body);
  co_return co_await read_message(socket);
}

// A request to the real agent and its answer; an agent that stays silent past the limit counts as missing.
Task<std::string> exchange(Socket& socket, std::string body, std::chrono::milliseconds limit) {
  // An empty result means the limit passed; errors from the exchange itself come through as
  // exceptions.
  auto reply = co_await with_timeout(exchange_unbounded(socket, std::move(body)), limit);
  if (!reply) throw missing("the SSH agent did not answer");
  co_return std::move(*reply);
}

std::vector<Identity> parse_identities(std::string_view reply) {
  std::vector<Identity> out;
  if (reply.front() != identities_answer) return out;  // any other answer: no keys
  keys::WireReader r(reply.substr(1));
  auto count = r.u32();
  if (!count) throw missing("the SSH agent's list of keys is malformed");
  // The count is not trusted with an allocation: a number larger than the real list ends at the
  // first string that cannot be read.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = r.string();
    auto comment = r.string();
    if (!blob || !comment) throw missing("the SSH agent's list of keys is malformed");
    out.push_back({std::string(*blob), std::string(*comment)});
  }
  return out;
}

Task<std::vector<Identity>> connect_and_list(Socket& agent, std::string path) {
  auto [ec] =
      co_await agent.async_connect(asio::local::stream_protocol::endpoint(path), asio::as_tuple(asio::use_awaitable));
  if (ec) throw missing(ec.message());
  // Uses the unbounded exchange because list_identities puts one limit over connecting and listing
  // together.
  co_return parse_identities(co_await exchange_unbounded(agent, std::string(1, request_identities)));
}

// Reaching the agent and its list of keys, bounded: a silent agent must not hold the target's connect for ever.
Task<std::vector<Identity>> list_identities(Socket& agent, std::string path) {
  auto identities = co_await with_timeout(connect_and_list(agent, std::move(path)), listing_limit.load());
  if (!identities) throw missing("the SSH agent did not answer");
  co_return std::move(*identities);
}

// Everything runs on one strand: the sockets are never touched from two threads at once.
class AgentProxy : public std::enable_shared_from_this<AgentProxy> {
 public:
  AgentProxy(Strand strand, Socket agent, Socket local)
      : strand_(strand), agent_(std::move(agent)), local_(std::move(local)) {}

  // Holding the proxy by value keeps it alive for as long as the loop runs, even after auth_agent
  // has returned. Requests are answered strictly one after the other, so the real agent never has
  // two signatures pending from here.
  static Task<void> serve(std::shared_ptr<AgentProxy> self) {
    try {
      for (;;) {
        std::string request = co_await read_message(self->local_);
        co_await write_message(self->local_, co_await self->answer(std::move(request)));
      }
    } catch (const std::exception&) {
      // libssh's end closed, or we stopped: nothing is waiting for this loop.
    }
  }

  // Replaces the previous key. The lock is needed because auth_agent calls this from outside the
  // strand on which answer() reads it.
  void offer(const Identity& identity) {
    std::lock_guard lock(m_);
    offered_ = identity;
  }
  std::optional<std::string> failure() {
    std::lock_guard lock(m_);
    return failure_;
  }
  void stop() {
    // Sockets may only be closed on their strand, hence the post. Closing them fails the pending
    // read or write, which ends serve(); the captured reference keeps the proxy alive until then.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->local_.close(ignored);
      self->agent_.close(ignored);
    });
  }

 private:
  // Not a coroutine itself: it picks a task and returns it, so the lock is gone before the reply
  // is awaited.
  Task<std::string> answer(std::string request) {
    if (request.front() == request_identities) {
      std::lock_guard lock(m_);
      keys::WireWriter w;
      // A list of one key or of none: the count, then the blob and comment of the key on offer.
      w.raw(std::string(1, identities_answer)).u32(offered_ ? 1 : 0);
      if (offered_) w.string(offered_->blob).string(offered_->comment);
      return ready(w.take());
    }
    if (request.front() == sign_request) return sign(std::move(request));
    // Requests other than listing and signing never reach the real agent.
    return ready(std::string(1, agent_failure));
  }

  static Task<std::string> ready(std::string reply) { co_return reply; }

  // Turns every AppError into a failure reply, so libssh gets an answer instead of waiting, and
  // keeps the reason for auth_agent to report.
  Task<std::string> sign(std::string request) {
    std::string failure;
    try {
      // After one failure the agent is not asked again. An answer that came after its time limit
      // could otherwise be taken for the reply to the next request.
      if (failure_) co_return std::string(1, agent_failure);
      std::string reply = co_await exchange(agent_, std::move(request), signing_limit.load());
      if (reply.front() == sign_response) co_return reply;
      failure = "the SSH agent refused to sign";
    } catch (const AppError& e) {
      failure = e.message.value_or(e.code);
    }
    // Locked only after the wait for the agent, so the mutex is never held across a suspension.
    std::lock_guard lock(m_);
    failure_ = failure;
    co_return std::string(1, agent_failure);
  }

  Strand strand_;
  Socket agent_;
  Socket local_;
  std::mutex m_;
  std::optional<Identity> offered_;
  std::optional<std::string> failure_;
};

// Stops the proxy on every way out of auth_agent, exceptions included; otherwise serve() could
// wait on its socket and keep itself alive.
struct StopProxy {
  std::shared_ptr<AgentProxy> proxy;
  ~StopProxy() { proxy->stop(); }  // NOLINT(bugprone-exception-escape): only running out of memory throws here
};

// The libssh end of the in-process agent, owned by whoever claims it first: libssh, or the caller when the
// session ended (or the wait was given up) before the engine took it.
Task<bool> hand_over(ssh::Session& s, int fd, std::shared_ptr<std::atomic<bool>> claimed) {
  ssh::Engine* e = &s.engine();
  // The job may run after the caller has given up, so it captures by value and shares ownership of
  // the flag.
  return e->call<bool>([e, fd, claimed]() -> std::optional<bool> {
    // exchange answers the earlier value: true means the caller has claimed the descriptor and
    // closes it, so it must not be touched here.
    if (claimed->exchange(true)) return false;
    if (ssh_set_agent_socket(e->session(), fd) != SSH_OK) {
      ::close(fd);
      throw e->error_now();
    }
    return true;
  });
}

Task<ssh::AuthResult> offer_key(ssh::Session& s, std::string user) {
  ssh::Engine* e = &s.engine();
  return s.auth_request<ssh::AuthResult>(
      [e, user = std::move(user)]() -> std::optional<ssh::AuthResult> {
        switch (ssh_userauth_agent(e->session(), user.c_str())) {
          // libssh is not finished and wants to be called again; the empty result says there is no
          // answer yet.
          case SSH_AUTH_AGAIN: return std::nullopt;
          case SSH_AUTH_SUCCESS: e->start_keepalive(); return ssh::AuthResult::success;
          case SSH_AUTH_PARTIAL: return ssh::AuthResult::partial;
          case SSH_AUTH_DENIED: return ssh::AuthResult::denied;
          default: throw e->error_now();
        }
      },
      signing_limit.load());
}

}  // namespace

void set_agent_limits(AgentLimits limits) {
  listing_limit = limits.listing;
  signing_limit = limits.signing;
}

// True once a key logs in, false when the agent has no usable key or the server took none of them
// to a full login. Trouble with the agent is thrown as "agent_missing".
Task<bool> auth_agent(ssh::Session& session, const ConnectSpec& spec, AuthFlags& flags) {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (!path || !*path) throw missing("SSH_AUTH_SOCK is not set");
  Strand strand = asio::make_strand(runtime_executor());
  Socket agent(strand);
  auto identities = co_await run_on(strand, list_identities(agent, path));
  // Filtered before the empty test, so an agent holding only certificates counts as having no
  // keys.
  std::erase_if(identities, is_certificate);
  if (identities.empty()) co_return false;

  int fds[2];
  // The pair joins the proxy at fds[0] to libssh at fds[1]. Close-on-exec keeps both ends out of
  // programs the process starts; a leaked copy would keep the connection open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw missing(std::strerror(errno));
  auto proxy =
      std::make_shared<AgentProxy>(strand, std::move(agent), Socket(strand, asio::local::stream_protocol(), fds[0]));
  StopProxy stop{proxy};
  // The loop has to run before the first offer, as libssh's requests would otherwise find nobody
  // to answer them.
  asio::co_spawn(strand, AgentProxy::serve(proxy), asio::detached);
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  try {
    co_await hand_over(session, fds[1], claimed);
  } catch (...) {
    // False from exchange means the engine had not taken the descriptor, so it is closed here. A
    // job that still runs later sees the claim and leaves it alone.
    if (!claimed->exchange(true)) ::close(fds[1]);
    throw;
  }

  for (const auto& identity : identities) {
    // Must precede offer_key: libssh asks the proxy for its list during that call and should see
    // this key alone.
    proxy->offer(identity);
    ssh::AuthResult result;
    try {
      result = co_await offer_key(session, spec.user);
    } catch (const AppError& e) {
      // The proxy's reason comes first, because libssh only sees a failure reply and cannot tell a
      // timeout from a refusal.
      throw missing(proxy->failure().value_or(e.message.value_or(e.code)));
    }
    if (result == ssh::AuthResult::success) co_return true;
    // Denied and partial both go on to the next key, after the flags have been brought up to date
    // with the server's answer.
    co_await update_flags(session, flags);
  }
  co_return false;
}

}  // namespace ob
