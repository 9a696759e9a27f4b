// Shared SSH connections per target: resolution, the per-target cache, jump chains, and the handshake.
#pragma once

#include "core/runtime.h"
#include "ssh/session.h"
#include "store/records.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ob {

// A target resolved for connecting.
struct ConnectSpec {
  Auth auth;
  std::string label;
  std::string host;  // as given; only the TCP connect resolves it
  std::string user;  // may be empty
  std::string start_dir;
  std::string startup;
  std::optional<std::string> account;  // keychain account of the password
  std::optional<std::string> kvm_id;
  std::optional<std::string> jump;  // saved host to connect through
  std::uint16_t port = 22;
};

// A live, authenticated connection shared by its holders; it closes when the last one lets go, and with it goes
// its hold on the jump host's connection.
struct SshConnection {
  ConnectSpec spec;
  std::shared_ptr<ssh::Session> handle;  // opens channels on the connection
  std::shared_ptr<SshConnection> jump_connection;

  // False once the transport has stopped; such a connection is never handed out again.
  bool open() const { return handle && handle->alive(); }
};

// The shared connection of the target, made (resolved, connected, trusted, logged in) when none is open.
// Connects of one target run one at a time; the answer is a new holder. depth: 0 for every caller outside.
Task<std::shared_ptr<SshConnection>> ssh_connect(Target target, std::uint8_t depth = 0);

// Drops the target's cache entry; connections already made keep their holders.
void forget_connection(const Target& target);

// The bound on each authentication step of every login that ssh_connect makes (tests shorten it).
void set_auth_step_limit(std::chrono::milliseconds limit);

// The target as it would be connected to: "host", "kvm" and "instanceSftp"; the others are "not_ssh".
Task<ConnectSpec> resolve_target(Target target);

}  // namespace ob
