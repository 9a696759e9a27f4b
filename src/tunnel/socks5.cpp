// The SOCKS5 handshake: greeting, method choice, CONNECT request and destination.
#include "tunnel/socks5.h"

#include "core/text.h"

#include <algorithm>
#include <cstdio>

namespace ob {

namespace {

// Reads a SOCKS5 greeting and CONNECT request from a HandshakeStream and turns them into a
// Destination, answering the client only where the exchange needs it before the connection is
// opened. One 255-byte buffer serves every read, so a field has to be used or copied out before
// the next read overwrites it; 255 is also the largest count a length byte can announce. The
// success reply is left to the caller, which can build it with socks5_reply.
constexpr std::uint8_t version = 0x05;
constexpr std::uint8_t no_auth = 0x00;
constexpr std::uint8_t no_acceptable = 0xFF;
constexpr std::uint8_t cmd_connect = 0x01;
constexpr std::uint8_t atyp_ipv4 = 0x01;
constexpr std::uint8_t atyp_domain = 0x03;
constexpr std::uint8_t atyp_ipv6 = 0x04;

std::string ipv4_text(std::span<const std::uint8_t> b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

std::array<std::uint8_t, 10> socks5_reply(std::uint8_t rep) { return {version, rep, 0, atyp_ipv4, 0, 0, 0, 0, 0, 0}; }

std::string ipv6_text(std::span<const std::uint8_t, 16> b) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                groups[5] == 0xFFFF;
  if (mapped) return "::ffff:" + ipv4_text(b.subspan(12));
  // The longest run of zero groups, the first of equal ones; a single zero group stays.
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // 8 matches no index in the output loop, so a lone zero group prints as "0". For
  // 2001:db8:0:0:1:0:0:1 best stays 2 with best_len 2, giving "2001:db8::1:0:0:1".
  if (best_len < 2) best = 8;
  std::string out;
  char piece[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(piece, sizeof piece, "%x", groups[i]);
    out += piece;
  }
  return out;
}

Task<Destination> socks5_handshake(HandshakeStream& stream) {
  std::array<std::uint8_t, 255> buf{};
  co_await stream.read_exact(std::span(buf).first(2));
  if (buf[0] != version) fail("socks");
  std::size_t methods = buf[1];
  co_await stream.read_exact(std::span(buf).first(methods));
  // The search stops at methods: later bytes of buf are leftovers or initial zeros, and a zero
  // there would count as no_auth. With no methods at all the range is empty and the client gets
  // no_acceptable.
  bool offered = std::find(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(methods), no_auth) !=
                 buf.begin() + static_cast<std::ptrdiff_t>(methods);
  std::array<std::uint8_t, 2> choice{version, offered ? no_auth : no_acceptable};
  co_await stream.write_all(choice);
  if (!offered) fail("socks");

  co_await stream.read_exact(std::span(buf).first(4));
  if (buf[0] != version || buf[1] != cmd_connect) {
    co_await stream.write_all(socks5_reply(socks_rep_refused));
    fail("socks");
  }
  Destination dest;
  // The type is taken from buf[3] once, before the cases reuse buf for the address.
  switch (buf[3]) {
    case atyp_ipv4:
      co_await stream.read_exact(std::span(buf).first(4));
      dest.host = ipv4_text(buf);
      break;
    case atyp_domain: {
      co_await stream.read_exact(std::span(buf).first(1));
      std::size_t len = buf[0];
      co_await stream.read_exact(std::span(buf).first(len));
      dest.host.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
      if (!is_valid_utf8(dest.host)) fail("socks");
      break;
    }
    case atyp_ipv6:
      co_await stream.read_exact(std::span(buf).first(16));
      dest.host = ipv6_text(std::span(buf).first<16>());
      break;
    default: fail("socks");
  }
  co_await stream.read_exact(std::span(buf).first(2));
  // The high byte comes first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
  dest.port = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
  co_return dest;
}

}  // namespace ob
