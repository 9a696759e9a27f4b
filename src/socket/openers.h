// Console openers: where an instance console or a KVM machine's VNC console connects, and with which ticket.
#pragma once

#include "core/app_error.h"
#include "core/runtime.h"

#include <string>
#include <vector>

namespace ob {

class CommandTable;

// Asks the provider for a ticket of the scope and answers API base + path as ws/wss with "ticket" as the only
// query pair (form-encoded).
Task<std::string> ws_ticket_url(std::string scope, std::string id, std::string path);
// The string items of a console description's "protocols", in order; anything else gives none.
std::vector<std::string> collect_protocols(const OrderedJson& protocols);

// "console_open" and "vnc_open".
void register_console_commands(CommandTable& table);

}  // namespace ob
