// Shared steps of the SSH session tests: log in to the fixture sshd with the fixture key.
#pragma once

#include "keys/private_key.h"
#include "ssh/session.h"
#include "support/run_task.h"
#include "support/sshd.h"

#include <fstream>
#include <sstream>

namespace ob::test {

// Opens a logged-in session to a local sshd and drains a channel into strings. settings_for
// supplies the endpoint, login connects with accept_any and then authenticates with a key loaded
// through read_fixture, and collect gathers what a channel sends. A refused key or a silent
// channel surfaces as an AppError.
inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline ssh::SessionSettings settings_for(const Sshd& sshd) {
  ssh::SessionSettings s;
  s.host = "127.0.0.1";
  s.port = sshd.port();
  return s;
}

inline ssh::HostKeyCheck accept_any() {
  return [](const ssh::ServerKey&) -> Task<void> { co_return; };
}

inline Task<std::shared_ptr<ssh::Session>> login(ssh::SessionSettings settings) {
  auto session = co_await ssh::Session::connect(std::move(settings), accept_any());
  auto key = keys::decode_private_key(read_fixture("user_ed25519"), std::nullopt);
  auto result = co_await session->auth_publickey(current_user(), key);
  if (result != ssh::AuthResult::success) throw AppError::make("auth_failed");
  co_return session;
}

// Every message until the channel's end, data and extended data joined per stream.
struct Collected {
  std::string out, err;
  std::optional<std::uint32_t> status;
  bool eof = false, closed = false;
};

inline Task<Collected> collect(ssh::Channel& ch) {
  Collected c;
  for (;;) {
    auto m = co_await ch.receive_for(std::chrono::seconds(30));
    // The 30 s bound restarts with each message, so a channel that keeps sending can be collected
    // for longer than that.
    if (!m) throw AppError::make("timeout");
    using K = ssh::ChannelMessage::Kind;
    switch (m->kind) {
      case K::data: c.out += m->bytes; break;
      case K::extended: c.err += m->bytes; break;
      case K::exit_status: c.status = m->value; break;
      case K::eof: c.eof = true; break;
      case K::close: c.closed = true; break;
      // Only end returns: eof and close just set their flags, so an exit status that follows eof
      // is still recorded.
      case K::end: co_return c;
      default: break;
    }
  }
}

}  // namespace ob::test
