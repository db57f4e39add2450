// JSON string literals: the writer's escapes and a bounded decoder.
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

// Decodes the string literal starting at input[pos] (which must be '"').
// On success returns the decoded text and sets `pos` just past the closing
// quote. On failure returns nothing and sets `pos` to the offending byte.
// Fails on raw control characters, bad escapes, lone surrogates and invalid
// UTF-8.
std::optional<std::string> decode_json_string(std::string_view input, std::size_t& pos);

// The whole input is one JSON string literal, with nothing around it but
// spaces, tabs, line feeds and carriage returns.
std::optional<std::string> decode_json_string_document(std::string_view input);

}  // namespace fw
