// Console sockets: WebSocket connections relayed to a page channel, written through a bounded per-socket queue.
#pragma once

#include "core/runtime.h"
#include "framework/invoke.h"
#include "socket/ws_url.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ob {

class CommandTable;

struct OutgoingMessage {
  bool binary = false;
  std::string data;
};

struct SocketLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(15);  // TCP, TLS and upgrade together
  std::size_t max_message = 16u << 20;  // largest incoming message; a bigger one ends the socket
  std::size_t queue = 256;              // outgoing messages waiting to be written
  // While the page is this far behind on the channel, the socket is not read: the server is slowed by TCP
  // instead of the process holding every frame the page has not taken yet.
  std::size_t page_backlog = 4u << 20;
};
SocketLimits socket_limits();
void set_socket_limits(SocketLimits limits);  // tests

// Opens the connection and starts its relay task; answers the new socket's id. Failures: "invalid_data",
// "timeout", "refused", "unreachable", "socket_rejected" (details {"status"}), "socket_failed".
Task<std::string> socket_connect(std::string url, std::optional<std::string> origin,
                                 std::vector<std::string> protocols, std::shared_ptr<fw::ChannelSender> channel);
// The same for an already parsed URL: the connection goes to exactly this host, port and target.
Task<std::string> socket_connect(WsUrl url, std::optional<std::string> origin, std::vector<std::string> protocols,
                                 std::shared_ptr<fw::ChannelSender> channel);

// Queues one message, waiting while the queue is full; "closed" for an unknown or ended socket.
Task<void> socket_enqueue(std::string id, OutgoingMessage message);
// Forgets the socket; its relay closes the connection once no enqueue holds the queue any more.
void socket_remove(const std::string& id);
bool socket_registered(const std::string& id);

// "socket_send", "socket_send_binary", "socket_close".
void register_socket_commands(CommandTable& table);

}  // namespace ob
