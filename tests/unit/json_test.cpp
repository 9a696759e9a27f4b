/*
 * Covers the JSON layer from reading to writing. The strict reader reports the first error with
 * line and column, keeps duplicate keys and limits nesting; a cheaper check applies the same limit
 * before the lenient reader runs. Cursors then convert the parsed values and explain mismatches,
 * with a position if one was recorded. Messages are compared word for word.
 */
#include "core/json.h"

#include <gtest/gtest.h>

using namespace ob;

namespace {

// Returns the error message, or "parsed" on success, so that both results can be compared as text.
std::string parse_error(std::string_view text) {
  JsonDocument doc;
  try {
    parse_strict(text, doc);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "parsed";
}

}  // namespace

TEST(StrictJson, SyntaxErrorsWithPositions) {
  // Columns count from 1 and start again after a line break; column 0 means that nothing on the
  // line was read. In the second line of "[\n  tru3]" the two spaces and "tru" fill columns 1 to
  // 5, so the 3 is reported at column 6. A byte order mark is not skipped.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 0"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[\n  tru3]", "expected ident at line 2 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  EXPECT_EQ(parse_error("[1]\t\r\n "), "parsed");
  // A form feed is not JSON whitespace, unlike the tab, line ends and space above.
  EXPECT_EQ(parse_error("[1]\f"), "trailing characters at line 1 column 4");
}

TEST(StrictJson, DepthLimit) {
  // 127 levels are the most that parse; the 128th opening bracket fails at its own column.
  EXPECT_EQ(parse_error(std::string(127, '[') + std::string(127, ']')), "parsed");
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
}

// The same limit, checked without recursing, guards the library's own reader.
TEST(StrictJson, NestingCheckAgreesWithTheStrictReader) {
  struct Case {
    std::string text;
    bool within;
  };
  // Arrays and objects count together, so 64 of each make 128 and exceed the limit. Brackets
  // inside a string do not count, and an escaped quote does not end that string. The unclosed
  // million shows that depth alone settles the answer.
  std::vector<Case> cases{
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
      {std::string(64, '[') + std::string(64, '{') + std::string(64, '}') + std::string(64, ']'), false},
      {"[\"" + std::string(1000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nesting_within_limit(c.text), c.within) << c.text.substr(0, 40);
    // The lenient reader must discard exactly the texts that the check turns down.
    EXPECT_EQ(parse_lenient(c.text).is_discarded(), !c.within);
  }
}

TEST(StrictJson, KeepsDuplicatesOrderAndPositions) {
  JsonDocument doc;
  parse_strict("{\"b\": 1,\n \"a\": \"x\\u00e4\\ud83d\\ude00\", \"b\": [true, null, -5, 1.5]}", doc);
  // The key b appears twice and both entries remain, in source order, so fields are addressed by
  // index here.
  const auto& fields = members(doc.value);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].first, "b");
  EXPECT_EQ(fields[1].first, "a");
  EXPECT_EQ(fields[1].second, "x\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(fields[2].first, "b");
  const OrderedJson& list = fields[2].second;
  EXPECT_TRUE(list[2].is_number_integer());
  EXPECT_TRUE(list[1].is_null());
  JsonCursor second(list, &doc.positions);
  try {
    second.at(list[0]).as_string();
    FAIL();
  } catch (const JsonError& e) {
    // The position is that of the value's last character: in the second line true fills columns 36
    // to 39. The column counts the escapes as written, not the decoded characters.
    EXPECT_EQ(e.message(), "invalid type: boolean `true`, expected a string at line 2 column 39");
  }
}

TEST(JsonCursor, TypeAndRangeMessages) {
  struct Case {
    const char* json;
    std::function<void(JsonCursor)> read;
    const char* message;
  } cases[] = {
      {"-1", [](JsonCursor c) { c.as_u32(); }, "invalid value: integer `-1`, expected u32"},
      {"4294967296", [](JsonCursor c) { c.as_u32(); }, "invalid value: integer `4294967296`, expected u32"},
      {"1.0", [](JsonCursor c) { c.as_u32(); }, "invalid type: floating point `1.0`, expected u32"},
      {"1e3", [](JsonCursor c) { c.as_u64(); }, "invalid type: floating point `1000.0`, expected u64"},
      {"\"5\"", [](JsonCursor c) { c.as_u64(); }, "invalid type: string \"5\", expected u64"},
      {"5", [](JsonCursor c) { c.as_string(); }, "invalid type: integer `5`, expected a string"},
      {"null", [](JsonCursor c) { c.as_bool(); }, "invalid type: null, expected a boolean"},
      {"{}", [](JsonCursor c) { c.as_string(); }, "invalid type: map, expected a string"},
      {"[]", [](JsonCursor c) { c.as_i64(); }, "invalid type: sequence, expected i64"},
      {"70000", [](JsonCursor c) { c.as_u16(); }, "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) {
    OrderedJson v = OrderedJson::parse(c.json);
    try {
      // Each read has to throw; if one does not, the failure is noted and the remaining cases
      // still run. The cursor gets no positions, so these messages end without a line and column.
      c.read(JsonCursor(v));
      ADD_FAILURE() << c.json;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The limits themselves must pass: the largest u32, and the smallest i64, whose magnitude has no
  // positive counterpart in that type.
  OrderedJson max = OrderedJson::parse("4294967295");
  EXPECT_EQ(JsonCursor(max).as_u32(), 4294967295u);
  OrderedJson neg = OrderedJson::parse("-9223372036854775808");
  EXPECT_EQ(JsonCursor(neg).as_i64(), INT64_MIN);
}

TEST(JsonText, CompactAndPrettyForms) {
  OrderedJson v = OrderedJson::object();
  v["z"] = "ä/\x01\t\"";
  v["a"] = OrderedJson::array();
  v["m"] = OrderedJson::object();
  EXPECT_EQ(to_json_text(v), "{\"z\":\"ä/\\u0001\\t\\\"\",\"a\":[],\"m\":{}}");
  // Empty arrays and objects stay on one line even in the pretty form.
  EXPECT_EQ(to_pretty_json_text(v), "{\n  \"z\": \"ä/\\u0001\\t\\\"\",\n  \"a\": [],\n  \"m\": {}\n}");
}
