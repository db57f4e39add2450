/*
 * Writes the numbers, escaped texts and small elements that make up the panel's SVG. Numbers go
 * through std::to_chars, so the locale cannot change the decimal point. Escaping, counting and
 * cutting of texts share one UTF-8 decoder, so a broken sequence is counted as the same single
 * character that is drawn for it. The element functions build on each other: the two button looks
 * call svg_button, which writes the rectangle and hands its label to svg_text_element, where it is
 * escaped.
 */
#include "korvel/editor/svg_text.hpp"

#include <charconv>
#include <cmath>
#include <numbers>

namespace korvel {
namespace {

// Fixed notation of any double fits: at most 309 integral digits, or 324
// fractional ones for the smallest subnormal.
constexpr std::size_t kNumberBuffer = 400;

void append_chars(std::string& out, const char* begin, const char* end) {
  // A negative zero ("-0") is written as zero.
  if (end - begin == 2 && begin[0] == '-' && begin[1] == '0') ++begin;
  out.append(begin, end);
}

// One character of a UTF-8 text: its scalar value, or -1 for an invalid
// sequence, and the bytes it takes (an invalid sequence takes its longest
// valid-looking start, at least one byte).
struct Decoded {
  std::int32_t scalar;
  std::size_t length;
};

// The lead byte fixes how many bytes follow and supplies the top bits; each further byte adds six.
// E2 82 AC starts with 2, becomes 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
// `at` must be inside the text.
Decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t need;
  std::int32_t scalar;
  // Narrowing the second byte after E0 and F0 rejects overlong forms, and after F4 it rejects
  // values above U+10FFFF. C0 and C1 could only start overlong forms, so they fall through to the
  // invalid case.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= text.size()) return {-1, i};
    const unsigned char c = byte(at + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    // The byte that does not fit is left out of the length, so the next call decodes it afresh: E2
    // 41 gives one invalid byte and then "A".
    if (c < min || c > max) return {-1, i};
    scalar = (scalar << 6) | (c & 0x3F);
  }
  return {scalar, need + 1};
}

bool xml_forbidden(std::int32_t scalar) {
  if (scalar < 0) return true;
  if (scalar < 0x20) return scalar != 0x09 && scalar != 0x0A && scalar != 0x0D;
  return scalar == 0xFFFE || scalar == 0xFFFF;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

void append_number(std::string& out, double value) {
  char buf[kNumberBuffer];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  append_chars(out, buf, r.ptr);
}

// A separate overload keeps floats short: 0.1f is written "0.1", while the same value widened to
// double would need many more digits to read back.
void append_number(std::string& out, float value) {
  char buf[kNumberBuffer];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  append_chars(out, buf, r.ptr);
}

void append_number(std::string& out, std::int64_t value) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The sign, digits and point must fit in 400 characters, which limits `decimals` for very large
// values.
std::string fixed_text(double value, int decimals, bool always_sign) {
  char buf[kNumberBuffer + 1];
  char* const begin = buf + 1;  // room for a leading plus sign
  const auto r = std::to_chars(begin, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  char* first = begin;
  if (*first == '-') {
    bool zero = true;
    for (const char* p = first + 1; p < r.ptr; ++p)
      if (*p >= '1' && *p <= '9') zero = false;
    // -0.04 with one decimal arrives as "-0.0" and becomes "0.0". If a sign is wanted, the plus
    // below then takes the place of the minus, giving "+0.0".
    if (zero) ++first;  // rounds to zero from below: no minus sign
  }
  if (always_sign && *first != '-' && *first != 'n') *--first = '+';
  return std::string(static_cast<const char*>(first), static_cast<const char*>(r.ptr));
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // Plain ASCII skips the decoder; control bytes and bytes from 0x80 up go through it.
    if (c >= 0x20 && c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    const Decoded d = decode(text, at);
    if (xml_forbidden(d.scalar))
      out += kReplacement;
    else
      out.append(text.data() + at, d.length);
    at += d.length;
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode(text, at).length) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < characters && at < text.size(); ++n) at += decode(text, at).length;
  return text.substr(0, at);
}

// Sequences are only decoded forwards, so the suffix is found by skipping from the front: 5
// characters with 2 wanted skips 3. The result is a view into `text` and must not outlive it.
std::string_view utf8_suffix(std::string_view text, std::size_t characters) {
  const std::size_t length = utf8_length(text);
  if (length <= characters) return text;
  std::size_t at = 0;
  for (std::size_t n = 0; n < length - characters; ++n) at += decode(text, at).length;
  return text.substr(at);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

SvgPoint polar_point(double cx, double cy, double degrees, double radius) {
  const double a = degrees * (std::numbers::pi / 180.0);
  return {cx + radius * std::cos(a), cy + radius * std::sin(a)};
}

void svg_text_element(std::string& out, double x, double y, int size, std::string_view fill,
                      std::string_view text, std::string_view anchor) {
  // append_svg copies texts as they are, so `fill` and `anchor` must already be fit for an
  // attribute; only the element's text is escaped, by the separate call below.
  append_svg(out, "<text x=\"{}\" y=\"{}\" fill=\"{}\" font-size=\"{}\" text-anchor=\"{}\">", x, y,
             fill, size, anchor);
  append_escaped(out, text);
  out += "</text>";
}

void svg_button(std::string& out, double x, double y, double w, double h, std::string_view fill,
                std::string_view stroke, std::string_view label, std::string_view label_fill) {
  append_svg(
      out,
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"4\" fill=\"{}\" stroke=\"{}\"/>", x,
      y, w, h, fill, stroke);
  // SVG places text by its baseline, so the extra 4 lowers the label to look centred: y = 10 and h
  // = 24 put it at 26.
  svg_text_element(out, x + w / 2, y + h / 2 + 4, 11, label_fill, label, "middle");
}

void svg_plain_button(std::string& out, double x, double y, double w, double h,
                      std::string_view label) {
  svg_button(out, x, y, w, h, colour::kButtonFill, colour::kButtonStroke, label, colour::kLabel);
}

void svg_lit_button(std::string& out, double x, double y, double w, double h,
                    std::string_view label) {
  svg_button(out, x, y, w, h, colour::kAccent, colour::kAccent, label, colour::kLabelOnLight);
}

}  // namespace korvel
