/*
 * Validates UTF-8 and converts between raw text and JSON string literals. utf8_sequence_length
 * decides what counts as well-formed: validation, literal decoding and decode_utf8 advance by the
 * length it returns and give up when it returns 0. Writing validates the whole text before
 * appending, while decoding validates as it goes and collects into a local string, so a failed
 * decode hands back no partial text. The decoder reports its progress through pos, which the
 * whole-document variant uses to see what follows the closing quote.
 */
#include "framework/json/json_string.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace fw {
namespace {

// Length of the UTF-8 sequence at text[i], or 0 when it is malformed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell values below 0x80, so
  // two-byte forms need no overlong test further down.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, since byte() indexes without a bounds check.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example, E0 80 AF assembles to 0x2F, which fits in one byte, so the three-byte form is
  // refused.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                        // surrogate
  if (cp > 0x10FFFF) return 0;
  return n;
}

// Expects a valid scalar value: surrogates are not checked here, and the decoder rules them out
// before calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at input[pos]; -1 when they are not there.
long read_hex4(std::string_view input, std::size_t pos) {
  // Checked first so that the loop cannot index past the end.
  if (pos + 4 > input.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(input[pos + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool append_json_string(std::string& out, std::string_view text) {
  // The loop below appends as it reads, so validation has to finish first for a refusal to leave
  // out as it was.
  if (!is_valid_utf8(text)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

std::optional<std::string> decode_json_string(std::string_view input, std::size_t& pos,
                                              JsonStringError* error) {
  // Every failure inside the literal leaves through here, so pos and the reason are set together.
  const auto fail = [&](std::size_t at, JsonStringError why) -> std::optional<std::string> {
    pos = at;
    if (error) *error = why;
    return std::nullopt;
  };
  if (pos >= input.size() || input[pos] != '"') return std::nullopt;  // not a literal
  std::string out;
  std::size_t i = pos + 1;
  while (i < input.size()) {
    // A run of printable ASCII other than '"' and '\\' is copied in one piece.
    std::size_t run = i;
    while (run < input.size() && input[run] >= 0x20 && input[run] != '"' && input[run] != '\\' &&
           static_cast<unsigned char>(input[run]) < 0x80) {
      ++run;
    }
    if (run > i) {
      out.append(input.substr(i, run - i));
      i = run;
      // The run reached the end without a closing quote. Leaving the loop leads to the
      // end_of_input failure and avoids reading input[i] out of range.
      if (i == input.size()) break;
    }
    const char c = input[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      pos = i + 1;
      if (error) *error = JsonStringError::none;
      return out;
    }
    if (u < 0x20) return fail(i, JsonStringError::control_character);
    if (c != '\\') {
      // Only bytes from 0x80 up get here, as the run, the quote, the control characters and the
      // backslash are already dealt with.
      const std::size_t n = utf8_sequence_length(input, i);
      if (n == 0) return fail(i, JsonStringError::invalid_utf8);
      out.append(input.substr(i, n));
      i += n;
      continue;
    }
    // A backslash as the last byte has no escape letter to read, so it counts as an unterminated
    // literal.
    if (i + 1 >= input.size()) break;
    const char e = input[i + 1];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        long cp = read_hex4(input, i + 2);
        if (cp < 0) {
          return fail(i, i + 6 > input.size() ? JsonStringError::end_of_input
                                              : JsonStringError::invalid_unicode_escape);
        }
        std::size_t used = 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {  // low half without a high half
          return fail(i, JsonStringError::lone_surrogate);
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const bool has_low = i + 7 < input.size() && input[i + 6] == '\\' && input[i + 7] == 'u';
          // The -1 for a missing or malformed second escape lies below 0xDC00, so the single range
          // test that follows covers those cases as well as a value that is no low half.
          const long low = has_low ? read_hex4(input, i + 8) : -1;
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail(i, i + 6 == input.size() ? JsonStringError::end_of_input
                                                 : JsonStringError::lone_surrogate);
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        }
        append_utf8(out, static_cast<std::uint32_t>(cp));
        i += used;
        // Continues the outer while loop. A break would only leave the switch and then skip two
        // more bytes.
        continue;
      }
      default:
        return fail(i, JsonStringError::invalid_escape);
    }
    i += 2;
  }
  return fail(input.size(), JsonStringError::end_of_input);  // unterminated
}

std::optional<std::string> decode_json_string_document(std::string_view input) {
  std::size_t pos = 0;
  while (pos < input.size() && is_json_space(input[pos])) ++pos;
  auto text = decode_json_string(input, pos);
  if (!text) return std::nullopt;
  while (pos < input.size() && is_json_space(input[pos])) ++pos;
  // Anything left after the trailing space fails, so "a" "b" is refused although its first literal
  // decodes.
  if (pos != input.size()) return std::nullopt;
  return text;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points, so the appends below do not
  // reallocate.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return std::nullopt;
    auto cp = static_cast<char32_t>(static_cast<unsigned char>(text[i]));
    if (n > 1) {
      // Strips the length marker from the lead byte, keeping 5, 4 or 3 payload bits. C3 A9 gives
      // 0x03, then (0x03 << 6) | 0x29 = 0xE9. No range checks are needed, as utf8_sequence_length
      // has made them.
      cp &= n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07;
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out += cp;
    i += n;
  }
  return out;
}

void copy_text(std::string_view text, char* out, std::size_t capacity) {
  // There is no room even for the terminator, so nothing is written; capacity - 1 would also wrap
  // round.
  if (capacity == 0) return;
  text = text.substr(0, text.find('\0'));
  // One byte is kept for the terminator. With the bytes 61 C3 A9 and a capacity of 3, n starts at
  // 2, finds the continuation byte A9 there and drops to 1, so only 61 is copied.
  std::size_t n = std::min(text.size(), capacity - 1);
  // Never end inside a multi-byte character: back off over continuation bytes.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace fw
