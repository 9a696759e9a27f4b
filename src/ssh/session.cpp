// Connecting (TCP in Asio, then the libssh handshake on the engine thread), authentication and channel opening.
#include "ssh/session.h"
#include "core/tcp_connect.h"

#include "ssh/engine.h"

#include <sys/socket.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>

namespace ob::ssh {

namespace {

using namespace std::chrono_literals;

std::string family(const std::string& algorithm) {
  if (algorithm == "ssh-rsa" || algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "rsa";
  return algorithm;  // ECDSA names carry their curve; the others are their own family
}

// libssh wants a host label although it resolves nothing here (the socket is ours, host keys are judged by our own
// "host:port" trust) and refuses names that DNS would not take, such as "db_1" or "bücher.example": those get a
// neutral label. A "user@" part would change the login user, so such a name never reaches it.
bool set_host_label(ssh_session s, const std::string& host) {
  if (!host.empty() && host.find('@') == std::string::npos &&
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) == SSH_OK)
    return true;
  return ssh_options_set(s, SSH_OPTIONS_HOST, "server") == SSH_OK;
}

bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES);
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#else
  return false;
#endif
}

ssh_session new_hardened_session(const SessionSettings& settings, int fd) {
  ssh_session s = ssh_new();
  if (!s) throw AppError::with_source("ssh", "out of memory");
  int off = 0;
  socket_t sock = fd;
  std::string algorithms;
  for (const auto& a : settings.host_key_algorithms) algorithms += (algorithms.empty() ? "" : ",") + a;
  static const std::string ciphers = cipher_preference(cpu_has_aes());
  uint64_t rekey_bytes = 1ull << 30;
  uint32_t rekey_seconds = 3600;
  // Our own user files must not reorder the host-key list or add identities: libssh reads none of them.
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            set_host_label(s, settings.host) && ssh_options_set(s, SSH_OPTIONS_FD, &sock) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &off) == SSH_OK;
  if (!ok) {
    AppError e = AppError::with_source("ssh", ssh_get_error(s));
    ssh_free(s);
    throw e;
  }
  ssh_set_blocking(s, 0);
  return s;
}

AuthResult auth_result(int rc, Engine& engine) {
  switch (rc) {
    case SSH_AUTH_SUCCESS: engine.start_keepalive(); return AuthResult::success;
    case SSH_AUTH_PARTIAL: return AuthResult::partial;
    case SSH_AUTH_DENIED: return AuthResult::denied;
    case SSH_AUTH_INFO: return AuthResult::info;
    default: throw engine.error_now();
  }
}

}  // namespace

const std::vector<std::string>& default_host_key_algorithms() {
  static const std::vector<std::string> list{"ssh-ed25519",
                                             "ecdsa-sha2-nistp256",
                                             "ecdsa-sha2-nistp384",
                                             "ecdsa-sha2-nistp521",
                                             "rsa-sha2-512",
                                             "rsa-sha2-256",
                                             "ssh-rsa"};
  return list;
}

std::string cipher_preference(bool aes_in_hardware) {
  std::string aead = aes_in_hardware ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com"
                                     : "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com";
  return aead + ",aes256-ctr,aes192-ctr,aes128-ctr";
}

std::vector<std::string> sort_host_key_algorithms(const std::vector<std::string>& trusted) {
  std::vector<std::string> out = default_host_key_algorithms();
  std::stable_partition(out.begin(), out.end(), [&](const std::string& a) {
    return std::any_of(trusted.begin(), trusted.end(), [&](const std::string& t) { return family(t) == family(a); });
  });
  return out;
}

Session::Session(std::shared_ptr<Engine> engine, std::chrono::milliseconds auth_step_limit)
    : engine_(std::move(engine)), auth_step_limit_(auth_step_limit) {}

Session::~Session() { engine_->shutdown(); }

bool Session::alive() const { return engine_->alive(); }

void Session::close() { engine_->close_now(AppError::with_source("connection_lost", "session closed")); }

Task<std::shared_ptr<Session>> Session::connect(SessionSettings settings, HostKeyCheck check) {
  int fd = co_await tcp_connect(settings.host, settings.port, settings.connect_limit);
  co_return co_await connect_stream(fd, std::move(settings), std::move(check));
}

Task<std::shared_ptr<Session>> Session::connect_stream(int fd, SessionSettings settings, HostKeyCheck check) {
  // libssh gets a copy of the socket: whether it closes its copy depends on the session's state, ours we close.
  int libssh_fd = ::dup(fd);
  if (libssh_fd < 0) {
    AppError error = map_errno(errno);
    ::close(fd);
    throw error;
  }
  ssh_session raw;
  try {
    raw = new_hardened_session(settings, libssh_fd);
  } catch (...) {
    ::close(libssh_fd);
    ::close(fd);
    throw;
  }
  auto engine = std::make_shared<Engine>(raw, fd, Engine::Settings{settings.keepalive_interval});
  engine->start();
  auto session = std::make_shared<Session>(engine, settings.auth_step_limit);
  Engine* e = engine.get();
  co_await e->call<bool>(
      [e]() -> std::optional<bool> {
        int rc = ssh_connect(e->session());
        e->handshake_started();
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) throw e->error_now();
        return true;
      },
      nullptr, settings.handshake_limit, AppError::with_source("timeout", "SSH handshake time-out"));
  ServerKey server_key = co_await e->call<ServerKey>([e]() -> std::optional<ServerKey> {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(e->session(), &key) != SSH_OK) throw e->error_now();
    auto owned = keys::adopt_key(key);
    return keys::public_key_text(owned.get());
  });
  co_await check(server_key);
  co_return session;
}

// The methods below are not coroutines: their lambdas must own copies of the arguments (see await_completion).
namespace {

using LocalSocket = asio::local::stream_protocol::socket;

using namespace asio::experimental::awaitable_operators;

// The session's socket to the channel; it ends when the session has let go of its socket.
Task<void> bridge_up(LocalSocket& local, Channel& channel) {
  char buf[32768];
  for (;;) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    co_await channel.write(std::string(buf, n));
  }
  co_await channel.send_eof();
}

// The channel to the session's socket; it ends with the channel's data.
Task<void> bridge_down(LocalSocket& local, Channel& channel) {
  for (;;) {
    std::string part = co_await channel.read_some(32768);
    if (part.empty()) co_return;
    auto [ec, n] = co_await asio::async_write(local, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

// An SSH transport lives on both directions, so the end of either ends the bridge: the socket closes (the session
// sees its end) and the channel goes. Above all, once the session has let go of its socket the channel goes even
// while the target keeps its end open, so the bridge never holds the jump host's session beyond its last holder.
Task<void> bridge(std::shared_ptr<LocalSocket> local, std::shared_ptr<Channel> channel) {
  co_await (bridge_up(*local, *channel) || bridge_down(*local, *channel));
}

}  // namespace

Task<std::shared_ptr<Session>> Session::connect_through(std::shared_ptr<Channel> channel, SessionSettings settings,
                                                        HostKeyCheck check) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw map_errno(errno);
  auto local =
      std::make_shared<LocalSocket>(co_await asio::this_coro::executor, asio::local::stream_protocol(), fds[0]);
  // On a strand: both directions use the one socket.
  asio::co_spawn(asio::make_strand(runtime_executor()), bridge(local, std::move(channel)), asio::detached);
  co_return co_await connect_stream(fds[1], std::move(settings), std::move(check));
}

Task<AuthResult> Session::auth_none(std::string user) {
  Engine* e = engine_.get();
  return auth_request<AuthResult>([e, user = std::move(user)]() -> std::optional<AuthResult> {
    int rc = ssh_userauth_none(e->session(), user.c_str());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return auth_result(rc, *e);
  });
}

namespace {

Task<std::vector<std::string>> methods_after(Task<AuthResult> none, Task<std::vector<std::string>> list) {
  AuthResult first = co_await std::move(none);
  std::vector<std::string> methods;
  if (first != AuthResult::success) methods = co_await std::move(list);
  co_return methods;
}

}  // namespace

Task<std::vector<std::string>> Session::auth_methods(std::string user) {
  Engine* e = engine_.get();
  auto list = auth_request<std::vector<std::string>>([e, user]() -> std::optional<std::vector<std::string>> {
    int mask = ssh_userauth_list(e->session(), user.c_str());
    std::vector<std::string> out;
    if (mask & SSH_AUTH_METHOD_PUBLICKEY) out.push_back("publickey");
    if (mask & SSH_AUTH_METHOD_PASSWORD) out.push_back("password");
    if (mask & SSH_AUTH_METHOD_INTERACTIVE) out.push_back("keyboard-interactive");
    if (mask & SSH_AUTH_METHOD_HOSTBASED) out.push_back("hostbased");
    if (mask & SSH_AUTH_METHOD_GSSAPI_MIC) out.push_back("gssapi-with-mic");
    return out;
  });
  return methods_after(auth_none(std::move(user)), std::move(list));
}

Task<AuthResult> Session::auth_password(std::string user, std::string password) {
  Engine* e = engine_.get();
  return auth_request<AuthResult>(
      [e, user = std::move(user), password = std::move(password)]() -> std::optional<AuthResult> {
        int rc = ssh_userauth_password(e->session(), user.c_str(), password.c_str());
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        return auth_result(rc, *e);
      });
}

Task<AuthResult> Session::auth_publickey(std::string user, keys::PrivateKey key) {
  Engine* e = engine_.get();
  return auth_request<AuthResult>([e, user = std::move(user), key = std::move(key)]() -> std::optional<AuthResult> {
    int rc = ssh_userauth_publickey(e->session(), user.c_str(), key.key.get());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    return auth_result(rc, *e);
  });
}

Task<KbdintStep> Session::auth_kbdint(std::string user, std::vector<std::string> answers, bool start) {
  Engine* e = engine_.get();
  auto answered = std::make_shared<bool>(start);
  return auth_request<KbdintStep>(
      [e, user = std::move(user), answers = std::move(answers), answered]() -> std::optional<KbdintStep> {
        ssh_session s = e->session();
        if (!*answered) {
          for (std::size_t i = 0; i < answers.size(); ++i)
            if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str()) < 0)
              throw e->error_now();
          *answered = true;
        }
        int rc = ssh_userauth_kbdint(s, user.c_str(), nullptr);
        if (rc == SSH_AUTH_AGAIN) return std::nullopt;
        KbdintStep step;
        step.result = auth_result(rc, *e);
        if (step.result == AuthResult::info) {
          const char* name = ssh_userauth_kbdint_getname(s);
          const char* instruction = ssh_userauth_kbdint_getinstruction(s);
          step.name = name ? name : "";
          step.instruction = instruction ? instruction : "";
          int n = ssh_userauth_kbdint_getnprompts(s);
          for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
            step.questions.push_back({text ? text : "", echo != 0});
          }
        }
        return step;
      });
}

namespace {

// A channel opened for a caller who may have stopped waiting meanwhile: unclaimed, it is closed again. An open the
// caller gave up on (a stopped tunnel, a time-out) still runs until the server answers, and the channel it
// confirms is closed then instead of staying open, with its forwarded connection, for the life of the session.
struct OpenedChannel {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<ChannelState> state;
  ~OpenedChannel() {
    if (state) engine->drop_channel(std::move(state));
  }
};

Task<std::shared_ptr<Channel>> wrap_channel(std::shared_ptr<Session> session,
                                            Task<std::shared_ptr<OpenedChannel>> open) {
  auto opened = co_await std::move(open);
  co_return std::make_shared<Channel>(std::move(session), std::exchange(opened->state, nullptr));
}

Task<std::shared_ptr<Channel>> open_channel(std::shared_ptr<Session> session, std::function<int(ssh_channel)> open) {
  Engine* e = &session->engine();
  auto channel = std::make_shared<ssh_channel>(nullptr);
  const void* lane = channel.get();
  auto opening = e->call<std::shared_ptr<OpenedChannel>>(
      [e, open = std::move(open), channel]() -> std::optional<std::shared_ptr<OpenedChannel>> {
        if (!*channel) {
          *channel = ssh_channel_new(e->session());
          if (!*channel) throw e->error_now();
        }
        int rc = open(*channel);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) {
          AppError error = e->error_now(true);
          ssh_channel_free(*channel);
          *channel = nullptr;
          throw error;
        }
        return std::shared_ptr<OpenedChannel>(
            new OpenedChannel{e->shared_from_this(), e->adopt_channel(std::exchange(*channel, nullptr))});
      },
      lane, std::nullopt, {}, true);
  return wrap_channel(std::move(session), std::move(opening));
}

}  // namespace

Task<std::shared_ptr<Channel>> Session::open_session() {
  return open_channel(shared_from_this(), [](ssh_channel c) { return ssh_channel_open_session(c); });
}

Task<std::shared_ptr<Channel>> Session::open_direct_tcpip(std::string host, std::uint32_t port,
                                                          std::string origin_host, std::uint16_t origin_port) {
  return open_channel(shared_from_this(), [host = std::move(host), port, origin_host = std::move(origin_host),
                                           origin_port](ssh_channel c) {
    return ssh_channel_open_forward(c, host.c_str(), static_cast<int>(port), origin_host.c_str(), origin_port);
  });
}

}  // namespace ob::ssh
