// JSON for the program's own files and the host state: a reader that reads
// typed records straight from the text (no document tree) and a writer of the
// pretty layout.
//
// Reading stops at the first error. Its message ends with the position where
// reading stopped: " at line L column C", the line counted from 1 and the
// column being the number of bytes of that line read so far. The reader
// recurses only as deep as the record being read, never as deep as the text
// nests, and refuses nesting beyond kJsonMaxDepth and input beyond
// kJsonMaxInputBytes. Readers and writers share nothing: any thread may use
// its own. [any]
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/json/outcome.hpp"

namespace fw {

inline constexpr std::size_t kJsonMaxDepth = 64;
inline constexpr std::size_t kJsonMaxInputBytes = std::size_t{16} << 20;  // 16 MiB
inline constexpr std::string_view kJsonInputTooLarge = "input larger than 16777216 bytes";
static_assert(kJsonMaxInputBytes == 16777216);

// The fields of a record in declared order, which is also the order of its
// array form. At most 64 fields.
struct JsonRecordShape {
  std::string_view name;  // as in "struct Preset"
  std::span<const std::string_view> fields;
};

// Thrown inside the reader to unwind to read_json(); never escapes it.
class JsonReadError : public std::exception {
 public:
  explicit JsonReadError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  // The whole message; a decoded key in it may hold a NUL character.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // One value each. The expectation named in a type error is given in
  // parentheses.
  std::uint32_t read_u32();   // a JSON integer 0..4294967295 ("u32")
  std::int32_t read_i32();    // a JSON integer -2147483648..2147483647 ("i32")
  bool read_bool();           // `true` or `false` ("a boolean")
  float read_f32();           // any JSON number, nearest float, beyond range infinite ("f32")
  std::string read_string();  // ("a string")

  // An object with free keys: on_member(std::string key) is called for each
  // member in text order and must read the member's value.
  template <class F>
  void read_map(std::string_view expected, F&& on_member) {
    begin_container('{', expected);
    std::string key;
    for (bool first = true; next_key(key, first);) {
      expect_colon();
      on_member(std::move(key));
    }
  }

  // An array: on_element(std::size_t index) is called for each element and
  // must read it.
  template <class F>
  void read_array(std::string_view expected, F&& on_element) {
    begin_container('[', expected);
    for (std::size_t i = 0; next_element(i); ++i) on_element(i);
  }

  // A record, as an object (members in any order, each field exactly once, no
  // other key) or as an array of exactly its fields in declared order.
  // on_field(std::size_t field_index) must read the field's value.
  template <class F>
  void read_record(const JsonRecordShape& shape, F&& on_field) {
    if (begin_record(shape)) {
      std::uint64_t seen = 0;
      std::string key;
      for (bool first = true; next_key(key, first);) {
        const std::size_t field = record_field(shape, key, seen);
        expect_colon();
        on_field(field);
      }
      check_all_fields(shape, seen);
    } else {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        record_element(shape, i);
        on_field(i);
      }
      end_record_array();
    }
  }

  // Only whitespace may follow the value read. Called by read_json().
  void finish();

  // Stops reading with `message` and the current position.
  [[noreturn]] void fail(std::string_view message) const;

 private:
  // Skips whitespace; fails at the end of the input.
  char peek_value();
  void skip_space();
  std::string read_string_literal();
  struct NumberToken {
    std::string_view text;
    bool integer;
  };
  NumberToken scan_number();
  std::int64_t read_integer(std::string_view expected, std::int64_t min, std::int64_t max);
  void expect_literal(std::string_view word);
  // Consumes the value here and fails with "invalid type: ..., expected ...".
  [[noreturn]] void type_error(std::string_view expected);

  void begin_container(char open, std::string_view expected);
  void enter();
  bool next_key(std::string& key, bool& first);
  void expect_colon();
  bool next_element(std::size_t index);
  bool begin_record(const JsonRecordShape& shape);
  std::size_t record_field(const JsonRecordShape& shape, const std::string& key,
                           std::uint64_t& seen);
  void check_all_fields(const JsonRecordShape& shape, std::uint64_t seen);
  void record_element(const JsonRecordShape& shape, std::size_t index);
  void end_record_array();

  std::string_view text_;
  std::size_t pos_ = 0;  // bytes read
  std::size_t depth_ = 0;
};

// Runs read_value(JsonReader&) over the whole of `text` and checks that only
// whitespace follows. Nothing is returned unless everything was read.
template <class F>
auto read_json(std::string_view text, F&& read_value)
    -> Outcome<decltype(read_value(std::declval<JsonReader&>()))> {
  using Result = Outcome<decltype(read_value(std::declval<JsonReader&>()))>;
  JsonReader reader(text);
  try {
    if (text.size() > kJsonMaxInputBytes) reader.fail(kJsonInputTooLarge);
    auto value = read_value(reader);
    reader.finish();
    return Result(std::move(value));
  } catch (const JsonReadError& error) {
    return Result::failure(error.message());
  }
}

// Appends the number text of the program's files: the shortest decimal that
// reads back as the same value; plain notation with at least one digit after
// the point when the first significant digit's decimal exponent is -6..12
// ("0.0", "-0.0", "22000.0", "0.000001"), else "1e-7", "1.5e13". Only finite
// values have a text; others append nothing and return false.
bool append_json_number(std::string& out, float value);
bool append_json_number(std::string& out, double value);

// Writes the pretty layout: each member on its own line indented by two
// spaces per level, ": " after the key, a comma ending every member line but
// the last, a closing brace on its own line at the opening line's indent
// ("{}" when empty), no line feed at the end. Members come out in call order.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  // Starts a member; its value follows.
  void key(std::string_view name);
  void value(std::uint32_t number);
  void value(std::int32_t number);
  void boolean(bool flag);  // not an overload of value(): a string literal would choose it
  void value(float number);
  void value(std::string_view text);

  // The text, or nothing when a string was not UTF-8 or a number not finite.
  std::optional<std::string> take();

 private:
  void indent(std::size_t levels);
  std::string out_;
  std::vector<std::size_t> members_;  // members written per open object
  bool ok_ = true;
};

}  // namespace fw
