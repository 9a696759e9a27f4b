// The SOCKS5 exchange of a tunnel port: CONNECT without authentication, read field by field.
#pragma once

#include "core/runtime.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ob {

// Where one forwarded connection goes; the SSH server resolves the host.
struct Destination {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Destination&) const = default;
};

// The client's side of the handshake. Both throw AppError; an early end of data is "connection_lost".
class HandshakeStream {
 public:
  virtual ~HandshakeStream() = default;
  // Fills `out` completely, taking nothing beyond it.
  virtual Task<void> read_exact(std::span<std::uint8_t> out) = 0;
  virtual Task<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// Conducts the exchange up to the request; the caller sends the reply once the channel has answered.
// Refusals are AppError "socks" (with the refusal reply written where one is due).
Task<Destination> socks5_handshake(HandshakeStream& stream);

// The 10-byte reply carrying REP.
std::array<std::uint8_t, 10> socks5_reply(std::uint8_t rep);
inline constexpr std::uint8_t socks_rep_ok = 0x00;
inline constexpr std::uint8_t socks_rep_failed = 0x05;
inline constexpr std::uint8_t socks_rep_refused = 0x07;

// Text form of an IPv6 address: lower case, longest zero run (two groups or more) as "::", IPv4-mapped dotted.
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace ob
