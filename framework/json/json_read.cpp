/*
 * Reads JSON by moving one position, pos_, forward through the text, with a single byte of
 * lookahead and no tree. The typed readers look at the first byte of a value and either scan it or
 * hand over to type_error(), which reads the unexpected value to describe it. The container steps
 * are driven by the loops of read_map, read_array and read_record, and depend on the callback
 * consuming exactly one value between two steps. Errors leave through fail(), which derives line
 * and column from pos_; that is why the code moves pos_ past an offending byte before failing.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "framework/json/json.hpp"
#include "framework/json/json_string.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

namespace fw {
namespace {

// Shared by the scanners and the string errors, so truncated input gives the same message wherever
// it breaks off.
constexpr std::string_view kEndOfInput = "unexpected end of input";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Running out of input inside a string gets the general end-of-input text. The value none shares
// that path only to keep the switch complete.
std::string_view string_error_text(JsonStringError error) {
  switch (error) {
    case JsonStringError::control_character:
      return "control character in string";
    case JsonStringError::invalid_escape:
      return "invalid escape in string";
    case JsonStringError::invalid_unicode_escape:
      return "invalid unicode escape in string";
    case JsonStringError::lone_surrogate:
      return "lone surrogate in unicode escape";
    case JsonStringError::invalid_utf8:
      return "invalid UTF-8 in string";
    case JsonStringError::end_of_input:
    case JsonStringError::none:
      break;
  }
  return kEndOfInput;
}

// The decimal exponent of the first significant digit of a number token that
// holds at least one non-zero digit; saturates far beyond any double.
long leading_exponent(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  std::size_t int_digits = 0;
  while (i + int_digits < token.size() && is_digit(token[i + int_digits])) ++int_digits;
  // Traced for 0.001e5: one integer digit puts the start at 0, the three zeros lower it to -3
  // where the 1 stands, and the exponent 5 gives 2, as the value is 100.
  long position = static_cast<long>(int_digits) - 1;  // exponent of the digit at k
  long first = std::numeric_limits<long>::min();
  for (std::size_t k = i; k < token.size() && token[k] != 'e' && token[k] != 'E'; ++k) {
    if (token[k] == '.') continue;
    if (token[k] != '0') {
      first = position;
      break;
    }
    --position;
  }
  if (first == std::numeric_limits<long>::min()) return first;  // all digits zero
  long exponent = 0;
  const auto e = token.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    const bool negative = token[k] == '-';
    if (token[k] == '-' || token[k] == '+') ++k;
    // The cap keeps a very long exponent from overflowing the long.
    for (; k < token.size(); ++k) exponent = std::min(exponent * 10 + (token[k] - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  return first + exponent;
}

// The token as a double, the nearest one; beyond the double range infinite
// or zero with the token's sign.
double to_double(std::string_view token) {
  double value = 0.0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars reports too large and too small with the same error and leaves value unset, so the
  // decimal exponent has to tell them apart: 1e400 becomes infinite, 1e-400 zero.
  if (r.ec == std::errc::result_out_of_range) {
    const double magnitude =
        leading_exponent(token) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return token[0] == '-' ? -magnitude : magnitude;
  }
  return value;
}

// Nearest float, ties to even; magnitudes from halfway between the largest
// float and 2^128 upwards become infinite (a plain cast would be undefined).
float to_float(double value) {
  // The largest float is 0x1.fffffep127 and the next step would be 2^128; this is the midpoint,
  // where ties to even already rounds up.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(value) >= kOverflow) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return value > 0 ? kInfinity : -kInfinity;
  }
  return static_cast<float>(value);
}

// "integer `5`" for whole numbers that fit in 64 bits, else "floating point
// `2.5`": the value as read, so a number beyond the double range is `inf` or
// `-inf`.
std::string describe_number(std::string_view token, bool integer) {
  // Signed is tried first to cover negatives, then unsigned for 2^63 up to 2^64 - 1. A larger
  // whole number fits neither and is described as floating point.
  if (integer) {
    std::int64_t signed_value = 0;
    const char* end = token.data() + token.size();
    if (std::from_chars(token.data(), end, signed_value).ec == std::errc{}) {
      return korvel::format("integer `{}`", signed_value);
    }
    std::uint64_t unsigned_value = 0;
    if (std::from_chars(token.data(), end, unsigned_value).ec == std::errc{}) {
      return korvel::format("integer `{}`", unsigned_value);
    }
  }
  std::string text = "floating point `";
  const double value = to_double(token);
  // append_json_number() writes nothing for a value that is not finite, so infinities are spelled
  // out here.
  if (std::isinf(value))
    text += value < 0 ? "-inf" : "inf";
  else
    append_json_number(text, value);
  text += '`';
  return text;
}

}  // namespace

void JsonReader::fail(std::string_view message) const {
  const std::string_view read = text_.substr(0, pos_);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const auto last_feed = read.rfind('\n');
  const std::size_t column = last_feed == std::string_view::npos ? pos_ : pos_ - last_feed - 1;
  throw JsonReadError(korvel::format("{} at line {} column {}", message, line, column));
}

void JsonReader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

char JsonReader::peek_value() {
  skip_space();
  if (pos_ >= text_.size()) fail(kEndOfInput);
  return text_[pos_];
}

// pos_ steps over the first stray byte so that the reported column includes it.
void JsonReader::finish() {
  skip_space();
  if (pos_ < text_.size()) {
    ++pos_;
    fail("trailing characters");
  }
}

std::string JsonReader::read_string_literal() {
  std::size_t at = pos_;
  JsonStringError error = JsonStringError::none;
  auto text = decode_json_string(text_, at, &error);
  if (!text) {
    // On failure, at tells where decoding stopped. One more byte is counted as read, but never
    // beyond the end of the text.
    pos_ = std::min(at + 1, text_.size());
    fail(string_error_text(error));
  }
  pos_ = at;
  return std::move(*text);
}

// Expects pos_ at a minus sign or a digit, which callers check first. Follows the JSON grammar
// strictly, so ".5", "+1" and "1." are not numbers. It stops at the first byte that cannot
// continue the number and leaves judging that byte to whoever reads next.
JsonReader::NumberToken JsonReader::scan_number() {
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const auto at_end = [&] { return i >= text_.size(); };
  // Checks without consuming; the code after each call moves over the digit.
  const auto require_digit = [&] {
    if (at_end()) {
      pos_ = i;
      fail(kEndOfInput);
    }
    if (!is_digit(text_[i])) {
      pos_ = i + 1;
      fail("invalid number");
    }
  };
  bool integer = true;
  if (text_[i] == '-') ++i;
  require_digit();
  // A leading zero stands alone: for "01" the token is "0", and the 1 then fails in the next step,
  // for example as trailing characters in finish().
  if (text_[i] == '0') {
    ++i;
  } else {
    while (!at_end() && is_digit(text_[i])) ++i;
  }
  if (!at_end() && text_[i] == '.') {
    integer = false;
    ++i;
    require_digit();
    while (!at_end() && is_digit(text_[i])) ++i;
  }
  if (!at_end() && (text_[i] == 'e' || text_[i] == 'E')) {
    integer = false;
    ++i;
    if (!at_end() && (text_[i] == '+' || text_[i] == '-')) ++i;
    require_digit();
    while (!at_end() && is_digit(text_[i])) ++i;
  }
  pos_ = i;
  return {text_.substr(start, i - start), integer};
}

// Advances byte by byte, so an error points at the first byte that differs: "trux" fails at column
// 4. What follows the word is not examined here.
void JsonReader::expect_literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ >= text_.size()) fail(kEndOfInput);
    if (text_[pos_] != word[k]) {
      ++pos_;
      fail("invalid literal");
    }
  }
}

// Reading the value first puts the position after it and lets a malformed value report its own
// error instead. For true where read_u32() wants a number, the message is "invalid type: boolean
// `true`, expected u32".
void JsonReader::type_error(std::string_view expected) {
  const char c = peek_value();
  std::string found;
  if (c == '"') {
    append_json_string(found, read_string_literal());  // decoded text is UTF-8
    found.insert(0, "string ");
  } else if (c == '-' || is_digit(c)) {
    const NumberToken token = scan_number();
    found = describe_number(token.text, token.integer);
  } else if (c == 't' || c == 'f') {
    expect_literal(c == 't' ? "true" : "false");
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == 'n') {
    expect_literal("null");
    found = "null";
  } else {
    // Only the opening bracket of an array or object is consumed, so the contents are neither read
    // nor checked.
    ++pos_;
    if (c == '[') {
      found = "array";
    } else if (c == '{') {
      found = "object";
    } else {
      fail("expected a value");
    }
  }
  fail(korvel::format("invalid type: {}, expected {}", found, expected));
}

std::string JsonReader::read_string() {
  if (peek_value() != '"') type_error("a string");
  return read_string_literal();
}

std::int64_t JsonReader::read_integer(std::string_view expected, std::int64_t min,
                                      std::int64_t max) {
  const char c = peek_value();
  if (c != '-' && !is_digit(c)) type_error(expected);
  const NumberToken token = scan_number();
  // The spelling decides, not the value: 2.0 and 1e3 are refused as floating point although they
  // are whole.
  if (!token.integer) {
    fail(korvel::format("invalid type: {}, expected {}", describe_number(token.text, false),
                        expected));
  }
  std::int64_t value = 0;
  const auto r = std::from_chars(token.text.data(), token.text.data() + token.text.size(), value);
  // Covers both numbers beyond 64 bits and those outside the caller's range. For u32, -1 gives
  // "invalid value: integer `-1`, expected u32".
  if (r.ec != std::errc{} || value < min || value > max) {
    fail(korvel::format("invalid value: {}, expected {}", describe_number(token.text, true),
                        expected));
  }
  return value;
}

std::uint32_t JsonReader::read_u32() {
  // The cast loses nothing, since read_integer() has already enforced the range.
  return static_cast<std::uint32_t>(
      read_integer("u32", 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t JsonReader::read_i32() {
  return static_cast<std::int32_t>(read_integer("i32", std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max()));
}

bool JsonReader::read_bool() {
  const char c = peek_value();
  // The first letter picks the word to expect, so "trye" is reported as an invalid literal rather
  // than a type error.
  if (c != 't' && c != 'f') type_error("a boolean");
  expect_literal(c == 't' ? "true" : "false");
  return c == 't';
}

float JsonReader::read_f32() {
  const char c = peek_value();
  if (c != '-' && !is_digit(c)) type_error("f32");
  // Whole numbers are accepted as well. A value such as 1e39 is fine as a double and becomes
  // infinite only in the step to float.
  return to_float(to_double(scan_number().text));
}

void JsonReader::enter() {
  // Counts the containers now open; level 64 passes and level 65 fails. next_key(), next_element()
  // and end_record_array() count back down at the closing bracket.
  if (++depth_ > kJsonMaxDepth) {
    fail(korvel::format("nesting deeper than {} levels", kJsonMaxDepth));
  }
}

void JsonReader::begin_container(char open, std::string_view expected) {
  if (peek_value() != open) type_error(expected);
  ++pos_;
  enter();
}

// Moves to the next member and leaves pos_ after its key, or consumes the closing brace and
// returns false. The caller passes first as true for the first call only; it is cleared here once
// a member begins.
bool JsonReader::next_key(std::string& key, bool& first) {
  char c = peek_value();
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') {
      ++pos_;
      fail("expected `,` or `}`");
    }
    ++pos_;
    // After a comma a key must follow, so a closing brace in this place fails with "expected a
    // key" and trailing commas are refused.
    c = peek_value();
  }
  first = false;
  if (c != '"') {
    ++pos_;
    fail("expected a key");
  }
  key = read_string_literal();
  return true;
}

void JsonReader::expect_colon() {
  if (peek_value() != ':') {
    ++pos_;
    fail("expected `:`");
  }
  ++pos_;
}

// Leaves pos_ in front of the element for the callback to read. In "[1,]" the comma is taken here
// and the value reader then meets the bracket and fails.
bool JsonReader::next_element(std::size_t index) {
  const char c = peek_value();
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (index > 0) {
    ++pos_;
    if (c != ',') fail("expected `,` or `]`");
  }
  return true;
}

bool JsonReader::begin_record(const JsonRecordShape& shape) {
  // seen holds one bit per field in 64 bits. A larger shape is a mistake in the program, not in
  // the input, so it stops instead of throwing a read error.
  if (shape.fields.size() > 64) korvel::stop("a JSON record of more than 64 fields");
  const char c = peek_value();
  if (c != '{' && c != '[') type_error(korvel::format("struct {}", shape.name));
  ++pos_;
  enter();
  // True selects the object form and false the array form; read_record() branches on it.
  return c == '{';
}

// Turns a key into its field index and marks it in seen. It runs before the colon is read, so an
// unknown or repeated key is refused without looking at its value.
std::size_t JsonReader::record_field(const JsonRecordShape& shape, const std::string& key,
                                     std::uint64_t& seen) {
  const auto it = std::find(shape.fields.begin(), shape.fields.end(), key);
  if (it == shape.fields.end()) {
    std::string expected;
    const std::size_t n = shape.fields.size();
    // Two fields read "`a` or `b`", three read "one of `a`, `b`, `c`", and a single field is named
    // alone.
    if (n > 2) expected = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) expected += n == 2 ? " or " : ", ";
      expected += korvel::format("`{}`", shape.fields[i]);
    }
    fail(korvel::format("unknown field `{}`, expected {}", key, expected));
  }
  const auto index = static_cast<std::size_t>(it - shape.fields.begin());
  const std::uint64_t bit = std::uint64_t{1} << index;
  if (seen & bit) fail(korvel::format("duplicate field `{}`", key));
  seen |= bit;
  return index;
}

// Reports the first missing field in declared order, whatever order the text used.
void JsonReader::check_all_fields(const JsonRecordShape& shape, std::uint64_t seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)))
      fail(korvel::format("missing field `{}`", shape.fields[i]));
  }
}

void JsonReader::record_element(const JsonRecordShape& shape, std::size_t index) {
  const char c = peek_value();
  // The array closed too early, and index equals the number of elements read: one value for a
  // record of two gives "invalid length 1, expected struct ... with 2 elements".
  if (c == ']') {
    ++pos_;
    const std::size_t n = shape.fields.size();
    fail(korvel::format("invalid length {}, expected struct {} with {} element{}", index,
                        shape.name, n, n == 1 ? "" : "s"));
  }
  if (index > 0) {
    ++pos_;
    if (c != ',') fail("expected `,` or `]`");
  }
}

// Called once the last field is read, so anything but the closing bracket is surplus: "[1,2,3]"
// for two fields fails at the second comma.
void JsonReader::end_record_array() {
  const char c = peek_value();
  ++pos_;
  if (c != ']') fail("trailing characters");
  --depth_;
}

}  // namespace fw
