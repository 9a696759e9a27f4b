// One accepted connection of a tunnel: destination, one "direct-tcpip" channel, and copying both ways.
#pragma once

#include "core/runtime.h"
#include "ssh/connection.h"
#include "store/records.h"
#include "tunnel/cancel_token.h"

#include <chrono>
#include <memory>

namespace ob {

// How long a SOCKS5 client has to name its destination: one that connects and says nothing would hold its task
// until the tunnel stops. Tests shorten it.
inline constexpr std::chrono::milliseconds socks_handshake_limit{30000};
void set_socks_handshake_limit(std::chrono::milliseconds limit);

// Serves the socket until both directions have ended or the tunnel is cancelled; failures go nowhere.
// Run it on a strand: its two directions share the socket.
Task<void> tunnel_connection_task(TunnelDef definition, std::shared_ptr<SshConnection> connection,
                                  std::shared_ptr<CancelToken> cancel, asio::ip::tcp::socket stream);

// The connection's work; throws the AppError that ended it. The socket and the channel close on return.
Task<void> forward_connection(TunnelDef definition, std::shared_ptr<SshConnection> connection,
                              asio::ip::tcp::socket stream);

}  // namespace ob
