// The number and text forms of the panel's SVG text, and the two elements
// every piece of the panel writes: a text element and a button. All of it runs
// on the editor's thread and only appends to the frame text. [main]
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvel {

// Shortest decimal that reads back to the same double (or float), in fixed
// notation, never with an exponent; an integral value has no decimal point and
// a negative zero is written "0".
void append_number(std::string& out, double value);
void append_number(std::string& out, float value);
void append_number(std::string& out, std::int64_t value);
void append_number(std::string& out, std::uint64_t value);

// The exact value rounded to `decimals` digits after the point, ties to even.
// A result that is zero prints without a minus sign; with `always_sign` a
// positive result or zero carries a plus sign ("+0.0").
std::string fixed_text(double value, int decimals, bool always_sign = false);

// The text with "&", "<", ">" and the double quote replaced by their entities,
// and every character XML 1.0 forbids (controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF) and every invalid UTF-8 sequence replaced by
// U+FFFD, so that no text from outside can make a frame unreadable.
std::string xml_escape(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// UTF-8 texts counted in characters (Unicode scalar values; an invalid
// sequence counts as the one replacement character it is drawn as).
std::size_t utf8_length(std::string_view text);
std::string_view utf8_prefix(std::string_view text, std::size_t characters);
std::string_view utf8_suffix(std::string_view text, std::size_t characters);

// The text with a to z in capitals; other characters unchanged (the fixed
// labels it is used for are ASCII; text from files takes unicode_upper).
std::string ascii_upper(std::string_view text);

// Appends `pattern` with each "{}" replaced by the next value: numbers in the
// form above, texts unchanged (not escaped).
namespace svg_detail {
inline void put(std::string& out, std::string_view text) {
  out += text;
}
inline void put(std::string& out, const char* text) {
  out += text;
}
inline void put(std::string& out, const std::string& text) {
  out += text;
}
inline void put(std::string& out, double value) {
  append_number(out, value);
}
inline void put(std::string& out, float value) {
  append_number(out, value);
}
template <class Int>
requires std::is_integral_v<Int>
void put(std::string& out, Int value) {
  if constexpr (std::is_signed_v<Int>)
    append_number(out, static_cast<std::int64_t>(value));
  else
    append_number(out, static_cast<std::uint64_t>(value));
}
inline void fill(std::string& out, std::string_view pattern) {
  out += pattern;
}
template <class First, class... Rest>
void fill(std::string& out, std::string_view pattern, const First& first, const Rest&... rest) {
  const std::size_t at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out += pattern;
    return;
  }
  out.append(pattern.data(), at);
  put(out, first);
  fill(out, pattern.substr(at + 2), rest...);
}
}  // namespace svg_detail

template <class... Args>
void append_svg(std::string& out, std::string_view pattern, const Args&... args) {
  svg_detail::fill(out, pattern, args...);
}

// The point at an angle (degrees, clockwise from the x axis since y grows
// downwards) and a radius about (cx, cy).
struct SvgPoint {
  double x;
  double y;
};
SvgPoint polar_point(double cx, double cy, double degrees, double radius);

// <text x y fill font-size text-anchor> with the escaped text.
void svg_text_element(std::string& out, double x, double y, int size, std::string_view fill,
                      std::string_view text, std::string_view anchor = "start");

// A button: the rectangle with rx 4 and its label, size 11, centred at
// (x + w / 2, y + h / 2 + 4).
void svg_button(std::string& out, double x, double y, double w, double h, std::string_view fill,
                std::string_view stroke, std::string_view label, std::string_view label_fill);

// The panel's colours, each the same literal everywhere.
namespace colour {
inline constexpr std::string_view kAccent = "#ed6c46";
inline constexpr std::string_view kButtonFill = "#222628";
inline constexpr std::string_view kButtonStroke = "#3d4142";
inline constexpr std::string_view kLabel = "#d8dad5";
inline constexpr std::string_view kLabelOnLight = "#17191a";
inline constexpr std::string_view kCaption = "#8d9799";
inline constexpr std::string_view kHint = "#899598";
inline constexpr std::string_view kLight = "#e5e7df";
}  // namespace colour

// A button in the plain look (dark fill) or the lit look (accent fill).
void svg_plain_button(std::string& out, double x, double y, double w, double h,
                      std::string_view label);
void svg_lit_button(std::string& out, double x, double y, double w, double h,
                    std::string_view label);

}  // namespace korvel
