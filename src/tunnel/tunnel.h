// Tunnels: saved definitions run as listeners on 127.0.0.1 that forward over SSH "direct-tcpip" channels.
#pragma once

#include "dispatch/dispatch.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace ob {

// "tunnel_start", "tunnel_stop".
void register_tunnel_commands(CommandTable& table);

// Tunnel id → local port of every tunnel whose listener is still open (running or stopping).
std::map<std::string, std::uint16_t> running_tunnels();

// Cancels the tunnel and all its connections; the entry goes when its accept loop has left. Unknown ids are ignored.
void stop_tunnel(const std::string& id);

// How often a running tunnel checks whether its SSH connection has ended.
inline constexpr auto tunnel_check_interval = std::chrono::seconds(3);

}  // namespace ob
