// The SOCKS5 exchange against a scripted stream: refusals, destinations, exact reads and failures at every step.
#include "core/error_map.h"
#include "support/run_task.h"
#include "tunnel/socks5.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace ob;
using namespace ob::test;

namespace {

// Hands out its input and records what is written; the operation with index fail_at fails.
class ScriptedStream : public HandshakeStream {
 public:
  ScriptedStream(std::string input, std::optional<std::size_t> fail_at = std::nullopt)
      : input_(std::move(input)), fail_at_(fail_at) {}

  // Gives all the bytes asked for or throws. When too few remain, the rest counts as taken and
  // `out` is left unfilled: with 1 byte left and 2 wanted, rest() is empty afterwards.
  Task<void> read_exact(std::span<std::uint8_t> out) override {
    step();
    if (input_.size() - taken_ < out.size()) {
      taken_ = input_.size();
      throw map_io_error(io_error(IoKind::unexpected_eof, "early end of data"));
    }
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(taken_), out.size(), out.begin());
    taken_ += out.size();
    co_return;
  }
  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    step();
    written.append(bytes.begin(), bytes.end());
    co_return;
  }

  std::string rest() const { return input_.substr(taken_); }
  std::string written;
  std::size_t operations = 0;

 private:
  void step() {
    // The check comes before the count, so a failing operation moves no data and `operations`
    // stays equal to fail_at. An index of 0 fails the very first call, and no index means no
    // injected failure.
    if (fail_at_ && operations == *fail_at_) throw map_io_error(io_error(IoKind::broken_pipe, "injected"));
    ++operations;
  }
  std::string input_;
  std::size_t taken_ = 0;
  std::optional<std::size_t> fail_at_;
};

// Takes ints so that values above 127 need no cast at the call, and keeps zero bytes, at which a
// plain string literal would end.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

const std::string chosen = bytes({5, 0});
// A full reply of ten bytes: version, code 7 for an unsupported command, a reserved byte, address
// type IPv4, then four address and two port bytes, all zero.
const std::string refused = bytes({5, 0x07, 0, 1, 0, 0, 0, 0, 0, 0});

struct Outcome {
  std::string code;  // "ok" or the error's code
  Destination dest;
  std::string written;
  std::string rest;
};

// Turns one exchange into plain values. What was written and what stayed unread are recorded after
// a failure too, while `dest` then keeps its default.
Outcome run(std::string input, std::optional<std::size_t> fail_at = std::nullopt) {
  ScriptedStream stream(std::move(input), fail_at);
  Outcome out{"ok", {}, {}, {}};
  try {
    out.dest = run_task(socks5_handshake(stream));
  } catch (const AppError& e) {
    out.code = e.code;
  }
  out.written = stream.written;
  out.rest = stream.rest();
  return out;
}

}  // namespace

TEST(Socks5, RefusalsAndDestinations) {
  std::string greeting = bytes({5, 1, 0});
  struct Case {
    const char* what;
    std::string input;
    std::string code;
    std::string written;
    Destination dest;
  };
  // The written bytes show how far each exchange came. A wrong first byte gets no answer, a
  // greeting without method 0 gets 5, 0xFF, and a wrong command or request version gets the choice
  // plus a refusal. An unknown address type or a bad name gets the choice alone. Ports are high
  // byte first: 1, 0xBB is 1 * 256 + 187 = 443. The 0x55 in the reserved byte is accepted.
  std::vector<Case> cases{
      {"an HTTP client", "GET / HTTP/1.1\r\n\r\n", "socks", "", {}},
      {"SOCKS4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "socks", "", {}},
      {"only username/password", bytes({5, 1, 2}), "socks", bytes({5, 0xFF}), {}},
      {"no methods", bytes({5, 0}), "socks", bytes({5, 0xFF}), {}},
      {"BIND", greeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), "socks", chosen + refused, {}},
      {"UDP ASSOCIATE", greeting + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), "socks", chosen + refused, {}},
      {"request version 4", greeting + bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "socks", chosen + refused, {}},
      {"unknown ATYP", greeting + bytes({5, 1, 0, 2, 127, 0, 0, 1, 0, 80}), "socks", chosen, {}},
      {"name not UTF-8", greeting + bytes({5, 1, 0, 3, 2, 0xFF, 0xFE, 0, 80}), "socks", chosen, {}},
      {"IPv4", greeting + bytes({5, 1, 0, 1, 0x7F, 0, 0, 1, 0x01, 0xBB}), "ok", chosen, {"127.0.0.1", 443}},
      {"IPv4 zeros", greeting + bytes({5, 1, 0, 1, 10, 0, 200, 7, 0, 0}), "ok", chosen, {"10.0.200.7", 0}},
      {"domain",
       greeting + bytes({5, 1, 0x55, 3, 11}) + "example.com" + bytes({1, 0xBB}),
       "ok",
       chosen,
       {"example.com", 443}},
      {"UTF-8 domain",
       greeting + bytes({5, 1, 0, 3, 8}) + "b\xC3\xBCro.de" + bytes({0xFF, 0xFF}),
       "ok",
       chosen,
       {"b\xC3\xBCro.de", 65535}},
      {"empty domain", greeting + bytes({5, 1, 0, 3, 0, 0, 80}), "ok", chosen, {"", 80}},
      {"IPv6 loopback",
       greeting + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}),
       "ok",
       chosen,
       {"::1", 22}},
      {"several methods",
       bytes({5, 3, 2, 1, 0}) + bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 1}),
       "ok",
       chosen,
       {"1.2.3.4", 1}},
      {"early end in the greeting", bytes({5, 2, 0}), "connection_lost", "", {}},
      {"early end in the port", greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), "connection_lost", chosen, {}},
      {"closed before anything", "", "connection_lost", "", {}},
  };
  for (const auto& c : cases) {
    auto out = run(c.input);
    EXPECT_EQ(out.code, c.code) << c.what;
    EXPECT_EQ(out.written, c.written) << c.what;
    // Refused cases leave their destination empty in the table, so it is compared only on success.
    if (c.code == "ok") EXPECT_EQ(out.dest, c.dest) << c.what;
  }
}

TEST(Socks5, DataBehindTheRequestStaysUnread) {
  // Bytes sent early belong to the relayed connection, so the handshake must not read past the
  // port.
  auto out = run(bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}) + "GET / HTTP/1.1\r\n");
  ASSERT_EQ(out.code, "ok");
  EXPECT_EQ(out.rest, "GET / HTTP/1.1\r\n");
  // A refused greeting takes the two bytes it judged and nothing more.
  EXPECT_EQ(run("GET / HTTP/1.1\r\n").rest, "T / HTTP/1.1\r\n");
}

TEST(Socks5, AFailureAtEveryStepEndsTheExchangeWithIt) {
  std::string input = bytes({5, 2, 2, 0}) + bytes({5, 1, 0, 3, 4}) + "host" + bytes({0, 8});
  std::size_t steps = 0;
  // The loop has no bound of its own: it ends at the first index past the last operation. Failures
  // at 0 to 6 hit the seven steps, and with n = 7 nothing fails.
  for (std::size_t n = 0;; ++n) {
    ScriptedStream stream(input, n);
    try {
      auto dest = run_task(socks5_handshake(stream));
      EXPECT_EQ(dest, (Destination{"host", 8}));
      steps = n;
      break;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "connection_lost") << n;
      // The failing operation is not counted, so this shows that n operations succeeded before it.
      EXPECT_EQ(stream.operations, n);
    }
  }
  EXPECT_EQ(steps, 7u);  // greeting, methods, choice, request, length, name, port
}

TEST(Socks5, Ipv6Text) {
  // Expects eight groups and stores each high byte first: 0x2001 becomes 0x20, 0x01. More than
  // eight would write past the array.
  auto text = [](std::initializer_list<int> groups) {
    std::array<std::uint8_t, 16> b{};
    std::size_t i = 0;
    for (int g : groups) {
      b[i++] = static_cast<std::uint8_t>(g >> 8);
      b[i++] = static_cast<std::uint8_t>(g & 0xFF);
    }
    return ipv6_text(b);
  };
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(text({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1");
  // Of two zero runs of equal length, the first is shortened.
  EXPECT_EQ(text({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1");
  // A single zero group is written out, not shortened to "::".
  EXPECT_EQ(text({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1");
  // The longer run wins although it comes later: three zeros against two.
  EXPECT_EQ(text({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3");
  EXPECT_EQ(text({0xFE80, 0, 0, 0, 0xABCD, 0, 0, 0}), "fe80::abcd:0:0:0");
  EXPECT_EQ(text({1, 0, 0, 0, 0, 0, 0, 0}), "1::");
  // The ffff group before the last two selects dotted text: 0xC000, 0x0201 gives 192.0.2.1.
  // Without it, as in the next line, the groups stay hexadecimal.
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0201}), "::ffff:192.0.2.1");
  EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304");
}
