// Logging in on a fresh session: the host's method first, then passwords, with every question put to the user.
#pragma once

#include "core/runtime.h"
#include "ssh/connection.h"
#include "ssh/session.h"

#include <optional>
#include <string>

namespace ob {

// What the server may still accept during one login; every refusal replaces the first two.
struct AuthFlags {
  bool password_allowed = true;
  bool kbd_allowed = true;
  bool kbd_password_tried = false;
};

// Logs in as spec.user by spec.auth; throws the AppError of a failed login.
Task<void> authenticate(ssh::Session& session, const ConnectSpec& spec);

// Shared with the agent's login: the server's methods that can continue, into the flags.
Task<void> update_flags(ssh::Session& session, AuthFlags& flags);

}  // namespace ob
