/*
 * Holds JSON string encoding and decoding to the same tables of text. What append_json_string
 * writes goes straight back through decode_json_string, while decode_json_string_document is given
 * whole texts in which only whitespace may surround the one literal. Byte sequences that are not
 * valid UTF-8 must be refused in both directions and by decode_utf8.
 */
#include "framework/json/json_string.hpp"

#include <gtest/gtest.h>

namespace fw {
namespace {

TEST(JsonString, WritesTheEscapesAndKeepsOtherCharacters) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\x0b", 3), "\"\\u0001\\u001f\\u000b\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"/\x7f caf\xc3\xa9 \xf0\x9f\x8e\xb9", "\"/\x7f caf\xc3\xa9 \xf0\x9f\x8e\xb9\""},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(append_json_string(out, c.text));
    EXPECT_EQ(out, c.expected);
    // The position is read and written: it starts on the opening quote and must end just past the
    // closing one.
    std::size_t pos = 0;
    EXPECT_EQ(decode_json_string(out, pos), c.text);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(JsonString, RefusesToEncodeInvalidUtf8) {
  // In order: a byte that never occurs in UTF-8, a cut-off sequence, an overlong form, an encoded
  // surrogate (U+D800) and a value above U+10FFFF.
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    std::string out = "kept";
    EXPECT_FALSE(append_json_string(out, bad));
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonString, DecodesEscapesAndSurrogatePairs) {
  const auto decode = [](std::string_view s) { return decode_json_string_document(s); };
  EXPECT_EQ(decode("\"\\u00e9\\/\\\"\""), "\xc3\xa9/\"");
  // The pair combines as 0x10000 + (0x3C << 10) + 0x3B9 = 0x1F3B9, which takes four UTF-8 bytes.
  EXPECT_EQ(decode("\"\\ud83c\\udfb9\""), "\xf0\x9f\x8e\xb9");
  EXPECT_EQ(decode(" \t\r\n\"x\"\n "), "x");
  EXPECT_EQ(decode("\"\""), "");
}

TEST(JsonString, RejectsMalformedLiterals) {
  // The last entry ends in a vertical tab, which JSON does not count as whitespace.
  const char* bad[] = {
      "",       "x",        "\"open",    "\"a\" b",     "\"a\"\"b\"",  "42",
      "null",   "\"\\x\"",  "\"\\u12\"", "\"\\ud83c\"", "\"\\udfb9\"", "\"\\ud83c\\u0041\"",
      "\"\t\"", "\"\xff\"", "\"\\",      "'a'",         "\"a\"\v",
  };
  for (const char* s : bad) EXPECT_FALSE(decode_json_string_document(s)) << s;
}

TEST(JsonString, DecodesUtf8IntoScalarValues) {
  EXPECT_EQ(decode_utf8("a\xc3\xa9\xe2\x80\x93\xf0\x9f\x8e\xb9\x7f"),
            U"a\u00e9\u2013\U0001F3B9\u007f");
  EXPECT_EQ(decode_utf8(""), U"");
  for (std::string bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(decode_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace fw
