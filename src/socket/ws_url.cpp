// URL parsing for console sockets: strict about the authority, lenient only where browsers encode.
#include "socket/ws_url.h"

#include "core/app_error.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace ob {

namespace {

// Being noreturn lets the parsers below call it in mid-expression and carry on as if the checked
// condition holds.
[[noreturn]] void refuse(const std::string& reason) {
  throw AppError::with_source("invalid_data", "URL error: " + reason);
}

// ASCII only and independent of the locale, unlike std::tolower, so hosts compare the same
// everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::uint16_t default_port(const std::string& scheme) { return (scheme == "wss" || scheme == "https") ? 443 : 80; }

// Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere go: the way browsers read URLs.
std::string clean(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  // Spaces inside the text survive this step: a path turns them into "%20" later, and a host
  // refuses them.
  std::string out;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// "%" itself is left alone, so existing escapes are not encoded twice. A space becomes "%20", and
// the byte 0xC3 becomes "%C3" from its high half 12 and low half 3. Backquotes and braces are
// escaped only in a path, a single quote only in a query.
std::string encode_target(std::string_view raw, bool query) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' ||
                  (!query && (c == '`' || c == '{' || c == '}')) || (query && c == '\'');
    if (escape) (out += '%') += std::string{hex[c >> 4], hex[c & 15]};
    else out += ch;
  }
  return out;
}

// The address is parsed and printed back, and only an identical text passes. This leaves one
// accepted spelling per address, whatever inet_pton tolerates.
bool dotted_ipv4(const std::string& host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  char back[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, back, sizeof back) && host == back;
}

// A DNS name of letters, digits, "-", "_" and dots, or a canonical dotted IPv4 address. Anything a browser would
// rewrite (percent escapes, other IPv4 spellings, non-ASCII names) is refused rather than guessed.
void parse_host(const std::string& authority, WsUrl& u) {
  std::string host, port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) refuse("invalid IPv6 address");
    std::string literal = authority.substr(1, close - 1);
    in6_addr a{};
    char canon[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, literal.c_str(), &a) != 1 || !inet_ntop(AF_INET6, &a, canon, sizeof canon))
      refuse("invalid IPv6 address");
    // The printed form replaces the input, so different spellings compare equal:
    // "[2001:DB8:0:0::1]" is stored as "2001:db8::1".
    host = canon;
    u.ipv6 = u.host_is_ip = true;
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After the bracket only a port may follow: "[::1]:8080" passes, "[::1]x" does not.
      if (rest[0] != ':') refuse("invalid port number");
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // The first colon splits host and port, so an IPv6 address without brackets such as "::1"
    // leaves an empty host and is refused.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (host.empty()) refuse("empty host");
    for (char& c : host) {
      c = lower(c);
      if (!(alpha(c) || digit(c) || c == '-' || c == '_' || c == '.')) refuse("invalid host character");
    }
    // The search starts one character before the end, so a trailing dot is skipped: "a.com." gives
    // "com.", then "com". For a one-character host, size() - 2 wraps round to the largest value,
    // which searches the whole string.
    std::string last = host.substr(host.find_last_of('.', host.size() - 2) + 1);
    if (!last.empty() && last.back() == '.') last.pop_back();
    // A last label that is a number (decimal or 0x hex) makes the host an IPv4 address.
    bool hex = last.size() >= 2 && last[0] == '0' && last[1] == 'x';
    bool numeric = !last.empty() && std::all_of(last.begin() + (hex ? 2 : 0), last.end(), [hex](char c) {
      return digit(c) || (hex && ((c >= 'a' && c <= 'f')));
    });
    if (numeric) {
      if (!dotted_ipv4(host)) refuse("invalid IPv4 address");
      u.host_is_ip = true;
    }
  }
  u.host = host;
  u.port = default_port(u.scheme);
  // A colon with nothing after it keeps the scheme's default port.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars must consume the whole text, so "80a" fails, and 65536 fails the range test that
    // makes the cast below lossless.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535 || !digit(port_text[0]))
      refuse("invalid port number");
    u.port = static_cast<std::uint16_t>(value);
    // A default port that was written out is not kept as explicit: wss with ":443" prints without
    // a port.
    u.explicit_port = u.port != default_port(u.scheme);
  }
}

}  // namespace

WsUrl parse_url(std::string_view input) {
  std::string text = clean(input);
  // Browsers read a backslash as a slash in such URLs, which would end the host at a different
  // place than here.
  if (text.find('\\') != std::string::npos) refuse("backslash in URL");
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !alpha(text[0])) refuse("relative URL without a base");
  WsUrl u;
  for (char c : text.substr(0, colon)) {
    if (!(alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) refuse("invalid scheme");
    u.scheme += lower(c);
  }
  if (text.compare(colon + 1, 2, "//") != 0) refuse("URL has no authority");
  std::string rest = text.substr(colon + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  auto end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  // Only the authority is searched; an "@" in the path or query is fine.
  if (authority.find('@') != std::string::npos) refuse("user info is not allowed");
  parse_host(authority, u);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  auto q = tail.find('?');
  std::string path = tail.substr(0, q);
  if (path.empty()) path = "/";
  u.target = encode_target(path, false);
  // A "?" with nothing after it is kept, as "/p?" and "/p" are different targets.
  if (q != std::string::npos) u.target += "?" + encode_target(tail.substr(q + 1), true);
  return u;
}

std::string WsUrl::authority() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (explicit_port) out += ":" + std::to_string(port);
  return out;
}

std::string WsUrl::text() const { return scheme + "://" + authority() + target; }

// Expects site_host in lower case, as parse_url returns it. The port is not compared.
bool direct_vnc_url_allowed(const WsUrl& url, std::string_view site_host) {
  if (url.scheme != "wss" || url.host.empty() || site_host.empty()) return false;
  std::string_view host = url.host;
  if (host == site_host) return true;
  // The character before the suffix must be a dot, with something before that dot. With site
  // "b.c", "a.b.c" passes (index 5 - 3 - 1 = 1 is the dot), while "xxb.c" has an "x" there and
  // fails.
  return host.size() > site_host.size() + 1 && host.ends_with(site_host) &&
         host[host.size() - site_host.size() - 1] == '.';
}

}  // namespace ob
