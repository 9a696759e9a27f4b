// An SSH client session: one engine thread owns the libssh session; callers await its results on the run time.
#pragma once

#include "core/runtime.h"
#include "keys/private_key.h"
#include "ssh/channel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ob::ssh {

class Engine;

// The server's host key as the trust check sees it: algorithm, OpenSSH line (no comment), fingerprint.
using ServerKey = keys::PublicKeyText;

// Judges the server key after key exchange and before authentication; it rejects by throwing its AppError.
using HostKeyCheck = std::function<Task<void>(const ServerKey&)>;

// The host-key algorithms in the order we offer them when nothing is trusted yet.
const std::vector<std::string>& default_host_key_algorithms();
// Default order re-sorted stably: families of the trusted algorithms first.
std::vector<std::string> sort_host_key_algorithms(const std::vector<std::string>& trusted);

// The ciphers we offer, best first: AES-GCM leads where the CPU has AES instructions (it then moves more bytes per
// core than ChaCha20), ChaCha20-Poly1305 elsewhere. The server's list still decides among them.
std::string cipher_preference(bool aes_in_hardware);

struct SessionSettings {
  std::string host;
  std::uint16_t port = 22;
  std::vector<std::string> host_key_algorithms = default_host_key_algorithms();
  std::chrono::milliseconds connect_limit{15000};
  // Version and key exchange; the host-key check that follows is not counted.
  std::chrono::milliseconds handshake_limit{30000};
  // Each authentication request until the server's reply; questions put to the user between them are not counted.
  std::chrono::milliseconds auth_step_limit{30000};
  // After authentication: a keepalive after this much silence; the fourth silent expiry ends the session.
  std::chrono::milliseconds keepalive_interval{20000};
};

enum class AuthResult { success, partial, denied, info };

struct KbdintQuestion {
  std::string text;
  bool echo = false;
};

// One round of keyboard-interactive: `info` carries questions to answer in the next round.
struct KbdintStep {
  AuthResult result = AuthResult::denied;
  std::string name;
  std::string instruction;
  std::vector<KbdintQuestion> questions;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // TCP connect within connect_limit, then the handshake and the host-key check. Throws AppError.
  static Task<std::shared_ptr<Session>> connect(SessionSettings settings, HostKeyCheck check);
  // The same over a connected stream socket whose ownership passes to the session (e.g. one end of a
  // socketpair bridged to a direct-tcpip channel of a jump host).
  static Task<std::shared_ptr<Session>> connect_stream(int fd, SessionSettings settings, HostKeyCheck check);
  // The same over a direct-tcpip channel of another session (a jump host): a socketpair bridged to the channel
  // carries the transport; the bridge keeps the channel, and so the jump session, for as long as it runs.
  static Task<std::shared_ptr<Session>> connect_through(std::shared_ptr<Channel> channel, SessionSettings settings,
                                                        HostKeyCheck check);

  Session(std::shared_ptr<Engine> engine, std::chrono::milliseconds auth_step_limit);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False once the transport has stopped (peer gone, keepalive time-out, close()); never waits.
  bool alive() const;
  // Ends the session now: every channel's stream ends.
  void close();

  // Authentication primitives; the user goes to every call.
  Task<std::vector<std::string>> auth_methods(std::string user);  // "none" attempt, then the server's list
  Task<AuthResult> auth_none(std::string user);
  Task<AuthResult> auth_password(std::string user, std::string password);
  Task<AuthResult> auth_publickey(std::string user, keys::PrivateKey key);
  // First call with no answers starts the exchange; later calls answer the questions of the last step.
  Task<KbdintStep> auth_kbdint(std::string user, std::vector<std::string> answers, bool start);

  Task<std::shared_ptr<Channel>> open_session();
  Task<std::shared_ptr<Channel>> open_direct_tcpip(std::string host, std::uint32_t port, std::string origin_host,
                                                   std::uint16_t origin_port);

  Engine& engine() { return *engine_; }
  // Runs one authentication request on the engine thread (defined in engine.h); a server that does not answer
  // within the step limit ends the session with "timeout", so a frozen login never holds its target for ever.
  // `user_time`: what a local party may add inside the request (an agent that asks its user to confirm).
  template <class R>
  Task<R> auth_request(std::function<std::optional<R>()> step,
                       std::chrono::milliseconds user_time = std::chrono::milliseconds(0));

 private:
  std::shared_ptr<Engine> engine_;
  std::chrono::milliseconds auth_step_limit_;
};

}  // namespace ob::ssh
