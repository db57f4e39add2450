// JSON string literals (the writer's escapes and a bounded decoder) and the
// UTF-8 helpers the wrappers share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

// Appends `text` as a JSON string literal with its quotes: the quotation mark
// and reverse solidus escaped, U+0008/9/A/C/D as \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower-case hex), everything else as it
// stands. Returns false, leaving `out` unchanged, when `text` is not UTF-8.
bool append_json_string(std::string& out, std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Why a string literal could not be decoded.
enum class JsonStringError {
  none,
  end_of_input,
  control_character,
  invalid_escape,
  invalid_unicode_escape,
  lone_surrogate,
  invalid_utf8,
};

// Decodes the string literal starting at input[pos] (which must be '"';
// otherwise nothing is returned and nothing set).
// On success returns the decoded text and sets `pos` just past the closing
// quote. On failure returns nothing, sets `pos` to the offending byte (the
// input's size when it ends inside the literal) and, when `error` is given,
// stores the reason there. Fails on raw control characters, bad escapes, lone
// surrogates and invalid UTF-8.
std::optional<std::string> decode_json_string(std::string_view input, std::size_t& pos,
                                              JsonStringError* error = nullptr);

// The whole input is one JSON string literal, with nothing around it but
// spaces, tabs, line feeds and carriage returns.
std::optional<std::string> decode_json_string_document(std::string_view input);

// The Unicode scalar values of `text`, or nothing when it is not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Copies `text` up to its first NUL into a fixed field of `capacity` bytes,
// always NUL-terminated, cut at a UTF-8 character boundary when too long.
void copy_text(std::string_view text, char* out, std::size_t capacity);

}  // namespace fw
