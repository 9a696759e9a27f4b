// The provider account's commands: API requests and downloads, session state and sign-out.
#pragma once

#include "dispatch/dispatch.h"

#include <cstdint>
#include <string>

namespace ob {

// "api_request", "api_download", "session_state", "sign_out".
void register_api_commands(CommandTable& table);

// GETs the path into target + ".obpart" and renames that over the target once the body is complete; answers
// the byte count. Downloads to one target run one after the other.
Task<std::uint64_t> api_download(std::string path, std::string target);

// True when a refresh token is stored.
Task<bool> session_state();
// Logs the stored refresh token out at the provider (outcome ignored), deletes it, forgets the access token and
// sends "session" false. Waits for a refresh that is running.
Task<void> sign_out();

}  // namespace ob
