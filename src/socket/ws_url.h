// WebSocket URLs parsed once: what a connection is checked against is exactly what it connects to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ob {

struct WsUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address without brackets
  std::uint16_t port = 0;
  bool explicit_port = false;
  bool host_is_ip = false;
  bool ipv6 = false;
  std::string target;  // path and query, percent-encoded as sent; never empty

  bool tls() const { return scheme == "wss" || scheme == "https"; }
  // The Host header: the host (bracketed for IPv6) and the port when it is not the scheme's default.
  std::string authority() const;
  std::string text() const;
};

// Parses an absolute URL with an authority. Refused (AppError "invalid_data" with the reason): no "//" authority,
// user info, a backslash, a host that is not a plain DNS name or a literal IPv4/IPv6 address, a bad port. The
// fragment is dropped; spaces and bytes outside printable ASCII in path and query are percent-encoded.
WsUrl parse_url(std::string_view text);

// Only wss URLs on the site's host or any host below it, compared on the parsed, lower-cased host.
bool direct_vnc_url_allowed(const WsUrl& url, std::string_view site_host);

}  // namespace ob
