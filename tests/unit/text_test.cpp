/*
 * Checks the text helpers against fixed inputs and expected results. The two helpers that refuse
 * input do so by throwing AppError, so their tests call them inside a try block with ADD_FAILURE
 * on the next line, which is reached only when nothing was thrown.
 */
#include "core/app_error.h"
#include "core/text.h"

#include <gtest/gtest.h>

using namespace ob;

TEST(CheckId, AcceptsAndRefuses) {
  EXPECT_EQ(check_id("a"), "a");
  // 64 characters is the longest id accepted, and a leading dash is allowed; the 65 below is one
  // too many.
  std::string max(64, 'x');
  max[0] = '-';
  max[1] = '_';
  max[2] = '9';
  EXPECT_EQ(check_id(max), max);
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b"),
                                 std::string("a b"), std::string("a%b"), std::string("\xC3\xA4")}) {
    try {
      check_id(bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e, AppError::make("invalid_id"));
    }
  }
}

TEST(EscapeSingleQuotes, Cases) {
  // A quote inside a single-quoted shell word has to close the word, add an escaped quote and open
  // it again, hence four characters for one. Nothing else changes, not even a dollar sign.
  EXPECT_EQ(escape_single_quotes("it's"), "it'\\''s");
  EXPECT_EQ(escape_single_quotes("'"), "'\\''");
  EXPECT_EQ(escape_single_quotes(""), "");
  EXPECT_EQ(escape_single_quotes("plain $HOME"), "plain $HOME");
}

TEST(WindowsSafeName, Refusals) {
  // The explicit length 3 keeps the embedded NUL; without it the string would end after "a".
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("a\0b", 3)}) {
    try {
      windows_safe_name(bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "invalid_name");
      EXPECT_EQ(e.message, bad);
    }
  }
}

TEST(WindowsSafeName, Table) {
  // Only the last trailing dot or space is replaced, so "notes.." keeps its first dot. A device
  // name counts in any letter case, up to the first dot and without trailing spaces, and gets an
  // underscore in front. "CON." needs none: replacing its dot already gives "CON_", which is not
  // reserved.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"...", ".._"},
      {" ", "_"},
      {"report?.txt", "report_.txt"},
      {"a|b:c", "a_b_c"},
      {"a\tb", "a_b"},
      {"x\x7f"
       "y",
       "x_y"},
      {"\xC2\x85", "_"},  // U+0085 is a C1 control
      {"notes.", "notes_"},
      {"notes..", "notes._"},
      {"notes. .", "notes. _"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"lpt1", "_lpt1"},
      {"COM0.log", "_COM0.log"},
      {"CONIN$", "_CONIN$"},
      {"CON .txt", "_CON .txt"},
      {"CON\xE3\x80\x80.txt", "_CON\xE3\x80\x80.txt"},  // ideographic space trimmed from the stem
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"CON_", "CON_"},
      {"CON.", "CON_"},
      {".bashrc", ".bashrc"},
      {"  .txt", "  .txt"},
      {"Äpfel.txt", "Äpfel.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_safe_name(c.in), c.out) << c.in;
}

TEST(Utf8Helpers, LowerTrimValidate) {
  EXPECT_EQ(unicode_lower("ÄPFEL Straße"), "äpfel straße");
  EXPECT_EQ(unicode_lower("ΣΑΣ"), "σας");  // final sigma needs full lower-casing
  EXPECT_EQ(trim_white_space("\xC2\xA0 x y\t\n"), "x y");
  EXPECT_EQ(trim_white_space(" \t"), "");
  EXPECT_TRUE(is_valid_utf8("grüße"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  // The literal is split because b is a hex digit and would otherwise join the escape. The stray
  // byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(to_valid_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Uuid, Version4Form) {
  std::string a = new_uuid(), b = new_uuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version, index 19 opens
  // the fourth and holds the variant.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}
