// A TCP connection to a server by name or address, with a time limit and the connect failures as AppError.
#pragma once

#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ob {

// "timeout", "refused" or "unreachable", with the system's text.
AppError connect_error(const boost::system::error_code& ec);

// The connected socket's descriptor (TCP_NODELAY set), owned by the caller.
Task<int> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace ob
