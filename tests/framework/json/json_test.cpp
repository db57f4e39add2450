/*
 * Checks the JSON number writer, the pull reader and the pretty-printing writer through their
 * public calls. Reader tests hand read_json a text and a callback that pulls typed values from a
 * JsonReader; the result holds either the callback's value or one message with a line and column.
 * Most of them share a small record, Sample, whose reading function also serves inside arrays.
 * Writer tests make begin, key, value and end calls in document order and then collect the text
 * with take, which gives nothing if a value could not be written.
 */
#include "framework/json/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>

namespace fw {
namespace {

// The expectation sits inside the helper, so a refused value fails the calling test, which still
// gets whatever text was written.
std::string number_text(float value) {
  std::string out;
  EXPECT_TRUE(append_json_number(out, value));
  return out;
}

// A small record with one field of each kind the reader offers.
struct Sample {
  std::uint32_t count = 0;
  std::string label;
  std::map<std::string, float> table;
};
// The order matters twice: a name's index here is the number passed to the read_record callback,
// and in array form the elements are matched to fields by this order.
constexpr std::string_view kSampleFields[] = {"count", "label", "table"};
constexpr JsonRecordShape kSampleShape{"Sample", kSampleFields};

// Takes a reader rather than a text so that it can be used for a whole document and for one
// element of an array. For every field the callback has to pull exactly that field's value, since
// the reader then goes on from where the value ended.
Sample read_sample_record(JsonReader& r) {
  Sample s;
  r.read_record(kSampleShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        s.count = r.read_u32();
        break;
      case 1:
        s.label = r.read_string();
        break;
      default:
        r.read_map("an object", [&](std::string key) {
          // Assigning rather than inserting lets a repeated key take its later value. The move
          // only casts the key; the map takes it after read_f32 has returned.
          s.table.insert_or_assign(std::move(key), r.read_f32());
        });
    }
  });
  return s;
}

// Reads the text as one whole document, so anything but whitespace after the record is an error.
Outcome<Sample> read_sample(std::string_view text) {
  return read_json(text, read_sample_record);
}

Outcome<float> read_number(std::string_view text) {
  return read_json(text, [](JsonReader& r) { return r.read_f32(); });
}

TEST(JsonNumber, WritesShortestTextInPlainOrExponentForm) {
  struct Case {
    float value;
    const char* text;
  };
  // Plain form is used for decimal exponents from -6 to 12 and exponent form outside them. Plain
  // text has at least one digit after the point, so 2 becomes 2.0, while exponent form leaves the
  // point out when there is a single digit, as in 1e13.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.55f, "0.55"},
      {2.0f, "2.0"},
      {-3.25f, "-3.25"},
      {22000.0f, "22000.0"},
      {0.0001f, "0.0001"},
      {0.000001f, "0.000001"},  // exponent -6: still plain
      {1e-7f, "1e-7"},          // exponent -7: exponent form, no point without further digits
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},  // exponent 12: still plain
      {1e13f, "1e13"},
      {1.25e20f, "1.25e20"},
      {16777216.0f, "16777216.0"},
      // 123456792 is the float nearest 123456789; 9 digits are not needed to tell
      // it from its neighbours (123456784, 123456800), so the text pads with zeros.
      {123456789.0f, "123456790.0"},
      {FLT_MAX, "3.4028235e38"},
      {-FLT_MAX, "-3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {FLT_MIN, "1.1754944e-38"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;

  // A refused number must leave the text already in the output as it was.
  std::string out = "kept";
  EXPECT_FALSE(append_json_number(out, std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(append_json_number(out, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(out, "kept");
}

// Every finite float's text reads back as the same float, through our reader
// and through the standard library's float parser (an independent reference).
TEST(JsonNumber, EveryTextReadsBackAsTheSameFloat) {
  // The seed is fixed and the standard defines this generator's output, so a failure comes back on
  // the next run.
  std::mt19937 random(20240611);
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns spread the values over all exponents, denormals and both signs, which a
    // uniform range of floats would hardly reach.
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    // Patterns with all exponent bits set, about one in 256, are infinities or NaNs, which the
    // writer refuses.
    if (!std::isfinite(value)) continue;
    const std::string text = number_text(value);
    float reference = 0.0f;
    std::from_chars(text.data(), text.data() + text.size(), reference);
    // Bits are compared instead of values because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(reference), std::bit_cast<std::uint32_t>(value)) << text;
    const auto read = read_number(text);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read.value()), std::bit_cast<std::uint32_t>(value))
        << text;
  }
}

TEST(JsonReader, ConvertsNumbersToTheNearestFloat) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float value;
  };
  // The hard cases are those at the edges. A huge exponent must not overflow while it is parsed:
  // 1e999999999999999999 is infinite, yet the same exponent on a zero still gives 0. Results too
  // small for a float become zero and keep their sign.
  const Case cases[] = {
      {"0.1", 0.1f},
      {"7", 7.0f},
      {"-0", -0.0f},
      {"2.5E+3", 2500.0f},
      {"1e40", kInf},  // beyond the float range: infinite, not an error
      {"-1e40", -kInf},
      {"1e400", kInf},  // beyond the double range too
      {"-1e-400", -0.0f},
      {"1e999999999999999999", kInf},
      {"0e999999999999999999", 0.0f},
      {"0.000000000000000000000000000000000000000000001", std::numeric_limits<float>::denorm_min()},
      // Just above the largest float but below the halfway point to 2^128: rounds down.
      {"3.40282356e38", FLT_MAX},
      // Exactly halfway (2^128 - 2^103): ties to even, which is 2^128, so infinite.
      {"340282356779733661637539395458142568448", kInf},
  };
  for (const Case& c : cases) {
    const auto read = read_number(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    // Comparing bits tells -0 from 0, which the rows with a negative zero depend on.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read.value()), std::bit_cast<std::uint32_t>(c.value))
        << c.text;
  }
}

TEST(JsonReader, ReadsRecordsInObjectAndArrayForm) {
  // The fields come in another order than the shape lists them, with mixed whitespace and escapes,
  // and the count is the largest 32-bit unsigned value.
  const auto object = read_sample(
      " {\"table\": {\"b\": 1, \"a\": -2.5e-1, \"b\": 3},\r\n\t\"label\": \"caf\\u00e9 \\\"x\\\"\","
      " \"count\": 4294967295} \n");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object.value().count, 4294967295u);
  EXPECT_EQ(object.value().label, "caf\xc3\xa9 \"x\"");
  // A repeated key keeps its later value.
  EXPECT_EQ(object.value().table, (std::map<std::string, float>{{"a", -0.25f}, {"b", 3.0f}}));

  // In array form the values stand without names, and empty or zero values still count as present.
  const auto array = read_sample("[0, \"\", {}]");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array.value().count, 0u);
  EXPECT_TRUE(array.value().label.empty());
  EXPECT_TRUE(array.value().table.empty());

  // One array mixes both record forms, so the form is chosen for each record as it is met.
  const auto list =
      read_json("[[1,\"a\",{}], {\"count\":2,\"label\":\"b\",\"table\":{}}]", [](JsonReader& r) {
        std::vector<Sample> samples;
        // The callback ignores the element index and must consume exactly one element per call.
        r.read_array("an array", [&](std::size_t) { samples.push_back(read_sample_record(r)); });
        return samples;
      });
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list.value().size(), 2u);
  EXPECT_EQ(list.value()[1].label, "b");
}

TEST(JsonReader, ReportsEachErrorWithItsPosition) {
  struct Case {
    std::string text;
    // A std::string can hold the NUL byte that one of the messages contains; a C string would end
    // there.
    std::string message;
  };
  // The column depends on the kind of error. A scalar of the wrong type is reported at its last
  // byte, so null in columns 10 to 13 gives 13, but an array or object at its opening bracket.
  // Unknown and duplicate fields are reported at the key's closing quote, and missing fields at
  // the closing brace. Bad escapes and bad UTF-8 point to their first byte. Input that ends early
  // gives the number of bytes in its last line, which is 0 for an empty text. Columns count bytes:
  // the two-byte letter in the last row moves the key's closing quote from 19 to 20.
  const Case cases[] = {
      // Syntax.
      {"", "unexpected end of input at line 1 column 0"},
      {"  \n ", "unexpected end of input at line 2 column 1"},
      {"{", "unexpected end of input at line 1 column 1"},
      {"{\"count\"", "unexpected end of input at line 1 column 8"},
      {"{\"label\":\"abc", "unexpected end of input at line 1 column 13"},
      {"{\"count\":1e", "unexpected end of input at line 1 column 11"},
      {"{\"count\" 1}", "expected `:` at line 1 column 10"},
      {"{\"count\":1 \"label\"", "expected `,` or `}` at line 1 column 12"},
      {"{\"count\":01}", "expected `,` or `}` at line 1 column 11"},
      {"{,}", "expected a key at line 1 column 2"},
      {"{'count':1}", "expected a key at line 1 column 2"},
      {"{\"count\":1,}", "expected a key at line 1 column 12"},
      {"[1 \"a\"]", "expected `,` or `]` at line 1 column 4"},
      {"{\"label\":@}", "expected a value at line 1 column 10"},
      {"{\"count\":1.}", "invalid number at line 1 column 12"},
      {"{\"count\":-}", "invalid number at line 1 column 11"},
      {"{\"label\":nul}", "invalid literal at line 1 column 13"},
      {"{\"label\":\"a\\x\"}", "invalid escape in string at line 1 column 12"},
      {"{\"label\":\"\\u12g4\"}", "invalid unicode escape in string at line 1 column 11"},
      {"{\"label\":\"\\ud800x\"}", "lone surrogate in unicode escape at line 1 column 11"},
      {"{\"label\":\"\\udc00\"}", "lone surrogate in unicode escape at line 1 column 11"},
      {"{\"label\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 11"},
      {"{\"label\":\"\xc3(\"}", "invalid UTF-8 in string at line 1 column 11"},
      {"{\"label\":\"\xed\xa0\x80\"}", "invalid UTF-8 in string at line 1 column 11"},  // surrogate
      {"{\"label\":\"a\tb\"}", "control character in string at line 1 column 12"},
      // Types and values.
      {"{\"count\":null}", "invalid type: null, expected u32 at line 1 column 13"},
      {"{\"count\":2.0}", "invalid type: floating point `2.0`, expected u32 at line 1 column 12"},
      {"{\"count\":1e2}", "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
      {"{\"count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"{\"count\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"{\"count\":\"7\"}", "invalid type: string \"7\", expected u32 at line 1 column 12"},
      {"{\"label\":true}", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {"{\"label\":[1]}", "invalid type: array, expected a string at line 1 column 10"},
      {"{\"label\":123456789012345678901234567890}",
       "invalid type: floating point `1.2345678901234568e29`, expected a string at line 1 column "
       "39"},
      {"{\"label\":1e999}",
       "invalid type: floating point `inf`, expected a string at line 1 column 14"},
      {"{\"count\":-1e999}",
       "invalid type: floating point `-inf`, expected u32 at line 1 column 15"},
      {"{\"count\":1e-999}",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 15"},
      {"{\"table\":[]}", "invalid type: array, expected an object at line 1 column 10"},
      {"{\"table\":{\"a\":\"x\\ty\"}}",
       "invalid type: string \"x\\ty\", expected f32 at line 1 column 20"},
      {"{\"table\":{\"a\":{}}}", "invalid type: object, expected f32 at line 1 column 15"},
      {"\"text\"", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {"false", "invalid type: boolean `false`, expected struct Sample at line 1 column 5"},
      // Records.
      {"{\"count\":1,\"colour\":2}",
       "unknown field `colour`, expected one of `count`, `label`, `table` at line 1 column 19"},
      {"{\"count\":1,\"count\":2}", "duplicate field `count` at line 1 column 18"},
      {"{\"count\":1,\"table\":{}}", "missing field `label` at line 1 column 22"},
      {"{}", "missing field `count` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {"[1,\"a\"]", "invalid length 2, expected struct Sample with 3 elements at line 1 column 7"},
      {"[1,\"a\",{},2]", "trailing characters at line 1 column 10"},
      {"[1,\"a\",{}", "unexpected end of input at line 1 column 9"},
      {"{\"count\":1,\"label\":\"\",\"table\":{}} x", "trailing characters at line 1 column 35"},
      // Lines are counted from 1, columns in bytes of the line read so far.
      {"{\n  \"count\": 1,\n  \"label\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 12"},
      {"{\n  \"count\": 1,\n  \"label\": \"\",\n  \"table\": {}\n}\n\nx",
       "trailing characters at line 7 column 1"},
      {std::string("{\"x\\u0000y\":1}"),
       std::string("unknown field `x") + '\0' +
           "y`, expected one of `count`, `label`, `table` at line 1 column 11"},  // NUL kept
      {"{\"label\":\"caf\xc3\xa9\",\"x\":1}",
       "unknown field `x`, expected one of `count`, `label`, `table` at line 1 column 20"},
  };
  for (const Case& c : cases) {
    const auto read = read_sample(c.text);
    // Stops the test here on an unexpected success, because there would be no error to compare
    // below.
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
}

TEST(JsonReader, NamesTheFieldsOfSmallRecordsInTheUnknownFieldMessage) {
  // The wording follows the number of fields: one name stands alone, two are joined by "or", and
  // the three of Sample come as a list after "one of". The length message likewise changes between
  // "element" and "elements".
  constexpr std::string_view two[] = {"format", "values"};
  constexpr std::string_view one[] = {"f32"};
  const auto read_with = [](std::span<const std::string_view> fields, std::string_view text) {
    return read_json(text, [&](JsonReader& r) {
      // An unknown name is refused before the callback could be asked for it, so the callback
      // needs no switch.
      r.read_record({"Pair", fields}, [&](std::size_t) { r.read_u32(); });
      // Only the error is looked at, but read_json needs some value from the callback.
      return 0;
    });
  };
  EXPECT_EQ(read_with(two, "{\"x\":1}").error(),
            "unknown field `x`, expected `format` or `values` at line 1 column 4");
  EXPECT_EQ(read_with(two, "[1]").error(),
            "invalid length 1, expected struct Pair with 2 elements at line 1 column 3");
  EXPECT_EQ(read_with(one, "{\"i32\":1}").error(),
            "unknown field `i32`, expected `f32` at line 1 column 6");
  EXPECT_EQ(read_with(one, "[]").error(),
            "invalid length 0, expected struct Pair with 1 element at line 1 column 2");
}

// A reader whose own shape nests without end (arrays of arrays) is stopped at
// the depth limit rather than by the stack.
TEST(JsonReader, RefusesNestingBeyondTheDepthLimit) {
  // A lambda cannot name itself, so the recursion goes through a std::function captured by
  // reference, which has to outlive each read.
  std::function<int(JsonReader&)> nested = [&](JsonReader& r) {
    r.read_array("an array", [&](std::size_t) { nested(r); });
    return 0;
  };
  // Far more brackets than the limit: the error must come at the 65th, with 64 levels already
  // open, and not after the whole text.
  const std::string deep(100000, '[');
  EXPECT_EQ(read_json(deep, nested).error(), "nesting deeper than 64 levels at line 1 column 65");
  // Exactly the allowed depth passes; the innermost array is empty, so its callback is not called.
  const std::string limit = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(read_json(limit, nested).ok()) << read_json(limit, nested).error();
}

TEST(JsonReader, RefusesInputBeyondTheSizeLimit) {
  const auto read_count = [](std::string_view text) {
    return read_json(text, [](JsonReader& r) { return r.read_u32(); });
  };
  // The digit is the last byte within the limit. The view cut to the limit therefore reads as 7
  // after a long run of spaces, while the full text has just one more space. That space would be
  // valid JSON, so size is the only reason to refuse it, and column 0 shows that nothing was read.
  std::string text(kJsonMaxInputBytes + 1, ' ');
  text[kJsonMaxInputBytes - 1] = '7';
  EXPECT_EQ(read_count(std::string_view(text).substr(0, kJsonMaxInputBytes)).value(), 7u);
  EXPECT_EQ(read_count(text).error(), "input larger than 16777216 bytes at line 1 column 0");
}

TEST(JsonWriter, WritesThePrettyLayout) {
  JsonWriter w;
  w.begin_object();
  w.key("format");
  // The braces fix the type to a 32-bit unsigned integer, so the integer overload is called and
  // the text has no decimal point.
  w.value(std::uint32_t{4294967295u});
  w.key("name");
  // Quote, backslash and control characters are escaped, while the two-byte letter and 0x7f go out
  // unchanged.
  w.value(std::string_view("a\"b\\c\t\x01\xc3\xa9\x7f"));
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("values");
  w.begin_object();
  w.key("a");
  w.value(0.0f);
  w.key("b");
  w.begin_object();
  w.key("c");
  w.value(-1e-7f);
  w.end_object();
  w.end_object();
  w.end_object();
  // Each level indents by two spaces, an object without members stays on one line, and no newline
  // follows the last brace.
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"format\": 4294967295,\n"
            "  \"name\": \"a\\\"b\\\\c\\t\\u0001\xc3\xa9\x7f\",\n"
            "  \"empty\": {},\n"
            "  \"values\": {\n"
            "    \"a\": 0.0,\n"
            "    \"b\": {\n"
            "      \"c\": -1e-7\n"
            "    }\n"
            "  }\n"
            "}");

  JsonWriter empty;
  empty.begin_object();
  empty.end_object();
  EXPECT_EQ(empty.take(), "{}");
}

TEST(JsonWriter, GivesNoTextForInvalidUtf8OrNonFiniteNumbers) {
  // The parameter is generic so that the argument's own type picks the overload of value, string
  // or float.
  const auto write = [](auto value) {
    JsonWriter w;
    w.begin_object();
    w.key("k");
    w.value(value);
    w.end_object();
    return w.take();
  };
  EXPECT_FALSE(write(std::string_view("\xc3")));
  EXPECT_FALSE(write(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(write(-std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(write(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(write(std::string_view("\xc3\xa9")));
  // A bad key spoils the whole text: the valid calls after it do not clear the failure, which
  // shows only when take is called. Callers can thus check once at the end.
  JsonWriter bad_key;
  bad_key.begin_object();
  bad_key.key("\xff");
  bad_key.value(1.0f);
  bad_key.end_object();
  EXPECT_FALSE(bad_key.take());
}

TEST(JsonReader, ReadsSignedIntegersAndBooleans) {
  const auto i32 = [](std::string_view text) {
    return read_json(text, [](JsonReader& r) { return r.read_i32(); });
  };
  // Both ends of the range are accepted, and 2147483648, one past the upper end, is refused as a
  // value rather than wrapped. The error for -3.5 is about the type instead, as the text has a
  // fraction.
  EXPECT_EQ(i32("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(i32(" 2147483647 ").value(), 2147483647);
  EXPECT_EQ(i32("2147483648").error(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(i32("-3.5").error(),
            "invalid type: floating point `-3.5`, expected i32 at line 1 column 4");
  EXPECT_EQ(i32("true").error(), "invalid type: boolean `true`, expected i32 at line 1 column 4");
  const auto boolean = [](std::string_view text) {
    return read_json(text, [](JsonReader& r) { return r.read_bool(); });
  };
  EXPECT_TRUE(boolean("true").value());
  EXPECT_FALSE(boolean("false").value());
  // Numbers are not converted to booleans, not even 0 or 1.
  EXPECT_EQ(boolean("1").error(),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // A literal cut short by the end of the text counts as missing input; it is an invalid literal
  // only when a wrong character follows, as with nul} in the table of errors.
  EXPECT_EQ(boolean("tru").error(), "unexpected end of input at line 1 column 3");
}

}  // namespace
}  // namespace fw
