// A strict recursive-descent JSON reader that keeps member order, duplicates and value positions.
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace ob {

namespace {

// Turns JSON text into an ordered tree plus a table of where each value ended, then lets decoders
// read typed values and raise errors carrying those positions. The reader walks the bytes once,
// recursing per array or object, and throws JsonError at the first fault. End positions are
// gathered during the walk and tied to node addresses only once the whole text is accepted. The
// cursor later looks a value up by that address, so it must be given nodes of the parsed tree
// itself, not copies. The limit below is shared by the reader and the separate nesting check,
// which keeps their verdicts on depth equal.
constexpr int max_depth = 128;

class Parser {
 public:
  Parser(std::string_view text, JsonDocument& doc) : text_(text), doc_(doc) {}

  void run() {
    if (text_.starts_with("\xEF\xBB\xBF")) fail_here("expected value");
    skip_space();
    if (at_end()) fail_here("EOF while parsing a value");
    parse_value(doc_.value, 0);
    skip_space();
    if (!at_end()) {
      // Consuming the stray byte first makes the reported column point at it: for "1 x" the error
      // is at column 3.
      advance();
      fail_here("trailing characters");
    }
    // Positions were collected in pre-order; the finished tree no longer moves, so key them by address now.
    std::size_t index = 0;
    assign(doc_.value, index);
  }

 private:
  // Reports the last consumed byte. Callers therefore advance over an offending byte before
  // failing, while the end-of-text errors point at the final byte of the text.
  [[noreturn]] void fail_here(std::string message) const {
    throw JsonError{std::move(message), std::pair{line_, column_}};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Neither this nor advance() checks bounds, so callers must have ruled out at_end() first.
  char peek() const { return text_[pos_]; }
  char advance() {
    char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      // Zero, not one: the line feed itself is not a column of the new line, and the next
      // advance() makes its first byte column 1. Columns count bytes, so a two-byte character
      // moves the column by two.
      column_ = 0;
    } else {
      ++column_;
    }
    return c;
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  void expect_literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (advance() != w) fail_here("expected ident");
    }
  }
  // Takes an index rather than a reference because parsing children grows ends_, which may move
  // its elements.
  void record_end(std::size_t slot) { ends_[slot] = JsonPos{line_, column_}; }
  std::size_t new_slot() {
    ends_.emplace_back();
    return ends_.size() - 1;
  }

  // Expects whitespace to be skipped and at least one byte to remain. The slot is reserved before
  // any child is parsed, so a container precedes its contents: "[1,[2]]" gives slot 0 to the outer
  // array, 1 to the 1, 2 to the inner array and 3 to the 2.
  void parse_value(OrderedJson& out, int depth) {
    std::size_t slot = new_slot();
    char c = peek();
    switch (c) {
      case 'n':
        expect_literal("null");
        out = nullptr;
        break;
      case 't':
        expect_literal("true");
        out = true;
        break;
      case 'f':
        expect_literal("false");
        out = false;
        break;
      case '"':
        advance();
        out = parse_string();
        break;
      // The top-level value is at depth 0, so its brackets open depth 1; 127 nested levels pass
      // and the 128th is refused.
      case '[': parse_array(out, depth + 1); break;
      case '{': parse_object(out, depth + 1); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number(out);
        } else {
          advance();
          fail_here("expected value");
        }
    }
    // The value's last byte has just been consumed, so for a container this is the closing
    // bracket.
    record_end(slot);
  }

  void parse_array(OrderedJson& out, int depth) {
    advance();
    if (depth >= max_depth) fail_here("recursion limit exceeded");
    out = OrderedJson::array();
    // Filling the underlying vector in place is possible only after the assignment above has made
    // out an array.
    auto& items = *out.get_ptr<OrderedJson::array_t*>();
    skip_space();
    if (at_end()) fail_here("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return;
    }
    for (;;) {
      items.emplace_back();
      // The reference to the new element stays valid during the call, since nested values grow
      // their own vectors and not this one. The next emplace_back may move it, which is why
      // addresses are not recorded here.
      parse_value(items.back(), depth);
      skip_space();
      if (at_end()) fail_here("EOF while parsing a list");
      char c = advance();
      if (c == ']') return;
      if (c != ',') fail_here("expected `,` or `]`");
      skip_space();
      if (at_end()) fail_here("EOF while parsing a value");
      // Checked here because the loop would otherwise hand the bracket to parse_value, which
      // reports "expected value" instead.
      if (peek() == ']') {
        advance();
        fail_here("trailing comma");
      }
    }
  }

  void parse_object(OrderedJson& out, int depth) {
    advance();
    if (depth >= max_depth) fail_here("recursion limit exceeded");
    out = OrderedJson::object();
    // The base vector takes duplicates, which the record readers must see.
    auto& fields = static_cast<JsonMembers&>(*out.get_ptr<OrderedJson::object_t*>());
    skip_space();
    if (at_end()) fail_here("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return;
    }
    for (;;) {
      // Reached at the end of the text only after a comma, as in {"a":1, since the first pass has
      // already been checked above.
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        fail_here("key must be a string");
      }
      advance();
      std::string key = parse_string();
      skip_space();
      if (at_end()) fail_here("EOF while parsing an object");
      if (advance() != ':') fail_here("expected `:`");
      skip_space();
      if (at_end()) fail_here("EOF while parsing a value");
      // The member is added with a null value first so that its value can be parsed straight into
      // its final place in the vector.
      fields.emplace_back(std::move(key), OrderedJson());
      parse_value(fields.back().second, depth);
      skip_space();
      if (at_end()) fail_here("EOF while parsing an object");
      char c = advance();
      if (c == '}') return;
      if (c != ',') fail_here("expected `,` or `}`");
      skip_space();
      if (!at_end() && peek() == '}') {
        advance();
        fail_here("trailing comma");
      }
    }
  }

  // Reads exactly four hex digits, most significant first, so the result is at most 0xFFFF: "00e9"
  // gives 0xE9.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = advance();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail_here("invalid escape");
    }
    return v;
  }

  // Encodes in the shortest UTF-8 form: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80. It
  // does no checking, so parse_string must have resolved surrogates beforehand.
  static void append_code_point(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Validates one UTF-8 sequence starting with lead byte b (already consumed) and appends it.
  void copy_utf8(std::string& out, unsigned char b) {
    int extra = 0;
    unsigned cp = 0;
    // Leads C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF.
    // Bytes 80 to BF are continuations and cannot start a sequence.
    if (b >= 0xC2 && b <= 0xDF) extra = 1, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) extra = 2, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) extra = 3, cp = b & 0x07;
    else fail_here("invalid unicode code point");
    out += static_cast<char>(b);
    for (int i = 0; i < extra; ++i) {
      if (at_end()) fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(peek());
      // The byte is peeked at, not consumed, so the error position stays on the last byte that
      // fitted the sequence.
      if ((c & 0xC0) != 0x80) fail_here("invalid unicode code point");
      advance();
      cp = (cp << 6) | (c & 0x3F);
      out += static_cast<char>(c);
    }
    // The lead byte alone cannot exclude these: E0 80 80 is an overlong zero, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 decodes to 0x110000. Two-byte forms need no check because
    // their lead starts at C2.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      fail_here("invalid unicode code point");
  }

  // Starts after the opening quote and consumes the closing one. Object keys and string values
  // both come through here.
  std::string parse_string() {
    std::string out;
    for (;;) {
      if (at_end()) fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(advance());
      if (c == '"') return out;
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        if (at_end()) fail_here("EOF while parsing a string");
        char e = advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // The order of the tests matters: each advance() runs only after at_end() has
              // answered false.
              if (at_end() || advance() != '\\' || at_end() || advance() != 'u')
                fail_here("unexpected end of hex escape");
              unsigned low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
              // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
              // 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_code_point(out, cp);
            break;
          }
          default: fail_here("invalid escape");
        }
      } else if (c >= 0x80) {
        copy_utf8(out, c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }

  void parse_number(OrderedJson& out) {
    std::size_t start = pos_;
    bool negative = false, is_float = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    // Consumes a run of digits and returns its length, so that a zero tells the callers a required
    // digit is missing.
    auto digits = [&] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') advance(), ++n;
      return n;
    };
    if (at_end()) fail_here("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at its second digit.
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        fail_here("invalid number");
      }
    } else if (digits() == 0) {
      // At the end of the text there is no byte to consume, so the error stays on the last one
      // read.
      if (!at_end()) advance();
      fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (digits() == 0) {
        if (!at_end()) advance();
        fail_here("invalid number");
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) {
        if (!at_end()) advance();
        fail_here("invalid number");
      }
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    // An integer literal too wide for 64 bits falls through to the double below:
    // 18446744073709551615 stays exact, while 18446744073709551616 becomes a floating value.
    // Literals with a fraction or exponent are floating even when whole, such as 1e2.
    if (!is_float) {
      // The sign of the literal picks the stored type: signed with a minus, unsigned without. The
      // cursor's integer readers depend on this distinction.
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
        if (ec == std::errc() && p == literal.data() + literal.size()) {
          out = v;
          return;
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
        if (ec == std::errc() && p == literal.data() + literal.size()) {
          out = v;
          return;
        }
      }
    }
    // strtod accepts exactly the JSON forms we validated above; a literal too large is out of range.
    std::string copy(literal);
    double d = std::strtod(copy.c_str(), nullptr);
    // A literal such as 1e400 overflows to infinity and is refused here; one too small, such as
    // 1e-400, stays finite and is accepted.
    if (!std::isfinite(d)) fail_here("number out of range");
    out = d;
  }

  // Must visit nodes in the same order in which parse_value reserved slots. The index is shared by
  // reference across the recursion, so each node takes the next slot.
  void assign(const OrderedJson& node, std::size_t& index) {
    doc_.positions[&node] = ends_[index++];
    if (node.is_array()) {
      for (const auto& item : node) assign(item, index);
    } else if (node.is_object()) {
      for (const auto& member : members(node)) assign(member.second, index);
    }
  }

  std::string_view text_;
  JsonDocument& doc_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::vector<JsonPos> ends_;
};

std::string float_text(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, p);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Scans without recursion and judges depth alone, so malformed text can still answer true.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The byte after a backslash is skipped whatever it is, so an escaped quote does not end the
      // string and expose later brackets to the count.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Clears out first, so a document can be reused. If parsing throws, out.value may hold a partial
// tree, while positions stays empty because it is filled last.
void parse_strict(std::string_view text, JsonDocument& out) {
  out.value = nullptr;
  out.positions.clear();
  Parser(text, out).run();
}

void JsonCursor::fail(std::string message) const {
  JsonError error{std::move(message), std::nullopt};
  if (positions_) {
    // The lookup is by address, so a value from outside the parsed tree yields an error without a
    // position.
    auto it = positions_->find(value_);
    if (it != positions_->end()) error.position = std::pair{it->second.line, it->second.column};
  }
  throw error;
}

std::string JsonCursor::unexpected() const {
  const auto& v = *value_;
  switch (v.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case OrderedJson::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case OrderedJson::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case OrderedJson::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case OrderedJson::value_t::string:
      return "string " +
             OrderedJson(v.get_ref<const std::string&>()).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    case OrderedJson::value_t::array: return "sequence";
    case OrderedJson::value_t::object: return "map";
    default: return "value";
  }
}

void JsonCursor::invalid_type(std::string_view expected) const {
  fail("invalid type: " + unexpected() + ", expected " + std::string(expected));
}

void JsonCursor::invalid_value(std::string_view expected) const {
  fail("invalid value: " + unexpected() + ", expected " + std::string(expected));
}

std::string JsonCursor::as_string() const {
  if (!value_->is_string()) invalid_type("a string");
  return value_->get<std::string>();
}

bool JsonCursor::as_bool() const {
  if (!value_->is_boolean()) invalid_type("a boolean");
  return value_->get<bool>();
}

// Separates a wrong range from a wrong type. For as_u16, 70000 and -1 give "invalid value", while
// 5.0 and "5" give "invalid type".
std::uint64_t JsonCursor::as_unsigned(std::uint64_t max, std::string_view expected) const {
  if (value_->is_number_unsigned()) {
    auto v = value_->get<std::uint64_t>();
    if (v > max) invalid_value(expected);
    return v;
  }
  if (value_->is_number_integer()) invalid_value(expected);  // negative
  invalid_type(expected);
}

std::uint64_t JsonCursor::as_u64() const { return as_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"); }
std::uint32_t JsonCursor::as_u32() const {
  // The cast loses nothing, since the limit passed in is the largest value of the target type.
  return static_cast<std::uint32_t>(as_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint16_t JsonCursor::as_u16() const {
  return static_cast<std::uint16_t>(as_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16"));
}

std::int64_t JsonCursor::as_i64() const {
  // The library's is_number_integer() also answers true for unsigned values, so these are excluded
  // here and range-checked below.
  if (value_->is_number_integer() && !value_->is_number_unsigned()) return value_->get<std::int64_t>();
  if (value_->is_number_unsigned()) {
    auto v = value_->get<std::uint64_t>();
    // Values above 9223372036854775807 would not survive the cast to signed.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) invalid_value("i64");
    return static_cast<std::int64_t>(v);
  }
  invalid_type("i64");
}

std::string to_json_text(const OrderedJson& value) {
  // With the replacing handler, a string holding invalid UTF-8 is written with replacement
  // characters where the library's default would throw.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_pretty_json_text(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace ob
