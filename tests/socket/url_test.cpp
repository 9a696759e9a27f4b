// Console URLs: how they are parsed, and which direct console URLs stay inside the provider's domain.
#include "socket/ws_url.h"

#include "core/app_error.h"

#include <gtest/gtest.h>

namespace ob {
namespace {

// One accepted URL with the parts it must split into. The port is the effective one, so a URL that
// names none expects its scheme's default, 443 or 80.
struct Parsed {
  const char* text;
  const char* scheme;
  const char* host;
  int port;
  const char* authority;
  const char* target;
};

// The rows pin the normal form: scheme and host in lower case, no default port in the authority,
// "/" for an empty path, no fragment. An IPv6 host loses its brackets in `host` but keeps them in
// `authority`. An escape that is already there stays single: "%2B" does not become "%252B".
TEST(WsUrl, ParsesWhatItConnectsTo) {
  const Parsed cases[] = {
      {"wss://console.example.net/ws/kvm/1/console?ticket=a%2Bb", "wss", "console.example.net", 443,
       "console.example.net", "/ws/kvm/1/console?ticket=a%2Bb"},
      {"WS://Example.COM", "ws", "example.com", 80, "example.com", "/"},
      {"ws://127.0.0.1:9000?x=1", "ws", "127.0.0.1", 9000, "127.0.0.1:9000", "/?x=1"},
      {"wss://h.example:443/p", "wss", "h.example", 443, "h.example", "/p"},
      {"ws://[0:0::1]:8080/x#frag", "ws", "::1", 8080, "[::1]:8080", "/x"},
      {"  wss://h.example/a b?c d\"\n ", "wss", "h.example", 443, "h.example", "/a%20b?c%20d%22"},
      {"wss://h.example/\xc3\xa4", "wss", "h.example", 443, "h.example", "/%C3%A4"},
      {"wss://x.1abc:1/", "wss", "x.1abc", 1, "x.1abc:1", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WsUrl u = parse_url(c.text);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.authority(), c.authority);
    EXPECT_EQ(u.target, c.target);
  }
}

// Short numeric hosts such as "127.1" are refused because resolvers may read them as 127.0.0.1. A
// last label that is a number, decimal or hex, is enough for that, while "x.1abc" in the test
// above passes.
TEST(WsUrl, RefusesWhatItCannotReadUnambiguously) {
  for (const char* text : {"", "not a url", "/relative", "wss:host", "wss://", "wss://user@host/",
                           "wss://evil.example\\@provider.example/", "wss://host:99999/", "wss://host:12a/",
                           "wss://ho%73t/", "wss://h\xc3\xa4.example/", "wss://0x7f.1/", "wss://127.1/", "wss://[::1/",
                           "wss://example.123/", "wss://example.0x1f/"}) {
    SCOPED_TRACE(text);
    try {
      parse_url(text);
      // Not fatal, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "invalid_data");
      EXPECT_TRUE(e.message.has_value());
    }
  }
}

TEST(WsUrl, DirectConsoleUrlsStayInTheProvidersDomain) {
  const std::pair<const char*, bool> cases[] = {
      {"wss://provider.example/vnc", true},
      {"wss://PROVIDER.example:8443/vnc?x=1", true},
      {"wss://a.b.provider.example/vnc", true},
      {"ws://provider.example/vnc", false},
      {"https://provider.example/vnc", false},
      {"wss://evilprovider.example/", false},
      {"wss://provider.example.evil.net/", false},
      {"wss://a.provider.example./", false},
      {"wss://evil.net#@provider.example/", false},
      {"wss://evil.net?@provider.example/", false},
      {"wss://127.0.0.1/", false},
      {"wss://[::1]/", false},
  };
  for (const auto& [text, allowed] : cases) {
    SCOPED_TRACE(text);
    // Parsing is outside any try block, so every row must parse, https included; the refusal has
    // to come from the domain check.
    EXPECT_EQ(direct_vnc_url_allowed(parse_url(text), "provider.example"), allowed);
  }
}

}  // namespace
}  // namespace ob
