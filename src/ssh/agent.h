// Login with the keys of the user's SSH agent ($SSH_AUTH_SOCK), offered one by one in the agent's order.
#pragma once

#include "core/runtime.h"
#include "ssh/auth.h"

#include <chrono>

namespace ob {

// True when the server accepted a key of the agent; false when none was (or the agent holds none).
// Throws "agent_missing" when the agent cannot be reached, does not answer or fails to sign.
Task<bool> auth_agent(ssh::Session& session, const ConnectSpec& spec, AuthFlags& flags);

// How long the agent may take to list its keys (10 s) and to sign (110 s: it may ask its user to confirm).
struct AgentLimits {
  std::chrono::milliseconds listing{10000};
  std::chrono::milliseconds signing{110000};
};
void set_agent_limits(AgentLimits limits);

}  // namespace ob
