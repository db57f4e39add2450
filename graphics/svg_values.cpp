/*
 * Turns SVG attribute text into numbers, lengths, paints, transforms and paths. Each list,
 * transform or path parser moves one Scanner left to right over a view of the caller's text, and
 * its loop ends only when the cursor reaches the end. A piece that cannot be read makes the whole
 * result nullopt, so callers never get a partly parsed value. Colours bypass the scanner and are
 * checked by digit and length instead.
 */
#include "graphics/svg_values.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace korvel::graphics {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A cursor over attribute text.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  // The '\0' at the end lets callers compare the next character without a bounds check of their
  // own.
  char peek() const { return done() ? '\0' : s[i]; }
  void skip_spaces() {
    while (!done() && is_space(s[i])) ++i;
  }
  // Spaces, at most one comma, spaces.
  void skip_separator() {
    skip_spaces();
    // Only one comma is taken, so "1,,2" fails at the second one, while a trailing comma as in
    // "1,2," passes.
    if (peek() == ',') {
      ++i;
      skip_spaces();
    }
  }
  // Looks at one character only: "-" or "." alone passes here and still fails in number(), so
  // callers must check that result too.
  bool starts_number() const {
    const char c = peek();
    return is_digit(c) || c == '-' || c == '+' || c == '.';
  }

  // One number in the SVG grammar; none (cursor unmoved) when there is none.
  std::optional<double> number() {
    const std::size_t start = i;
    // The scan runs on j, and i moves only once the value is accepted; that keeps the cursor in
    // place on failure.
    std::size_t j = i;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t mantissa = j;
    while (j < s.size() && is_digit(s[j])) ++j;
    bool digits = j > mantissa;
    if (j < s.size() && s[j] == '.') {
      const std::size_t frac = ++j;
      while (j < s.size() && is_digit(s[j])) ++j;
      // Digits on either side of the point are enough: "5." and ".5" pass, "." does not.
      digits = digits || j > frac;
    }
    if (!digits) return std::nullopt;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      const std::size_t exp_digits = k;
      while (k < s.size() && is_digit(s[k])) ++k;
      if (k > exp_digits) j = k;  // a lone "e" is not part of the number
    }
    std::string_view body = s.substr(start, j - start);
    // from_chars does not accept a leading plus sign, though the grammar here does.
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    double value = 0.0;
    // from_chars reads ".5" and "5." as strtod does; hex and "inf" cannot
    // reach it, the grammar above excludes them.
    const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
    // A value out of range, such as "1e999", counts as no number.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(value))
      return std::nullopt;
    i = j;
    return value;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  Scanner sc{text};
  sc.skip_spaces();
  const auto v = sc.number();
  sc.skip_spaces();
  if (!v || !sc.done()) return std::nullopt;
  return v;
}

std::optional<double> parse_length(std::string_view text) {
  text = trim(text);
  // Other units fail in parse_number: "10em" leaves "em" behind the 10.
  if (text.size() >= 2 && text.substr(text.size() - 2) == "px") text.remove_suffix(2);
  return parse_number(text);
}

// Separators are optional where the grammar itself splits the text: "1-2" gives 1 and -2, "1.5.5"
// gives 1.5 and 0.5. Empty text gives an empty list, not nullopt.
std::optional<std::vector<double>> parse_number_list(std::string_view text) {
  Scanner sc{text};
  std::vector<double> out;
  sc.skip_spaces();
  while (!sc.done()) {
    const auto v = sc.number();
    if (!v) return std::nullopt;
    out.push_back(*v);
    sc.skip_separator();
  }
  return out;
}

std::optional<SvgPaint> parse_paint(std::string_view text) {
  text = trim(text);
  if (text == "none") return SvgPaint{};
  if (text.empty() || text[0] != '#') return std::nullopt;
  const std::string_view hex = text.substr(1);
  // Every digit is checked before the lambdas run, since the -1 of hex_value would otherwise enter
  // their arithmetic.
  for (char c : hex)
    if (hex_value(c) < 0) return std::nullopt;
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint8_t>(hex_value(hex[at]) * 16 + hex_value(hex[at + 1]));
  };
  const auto nibble = [&](std::size_t at) {
    // Times 17 doubles the digit: "a" gives 10 * 17 = 170, the same as "aa".
    return static_cast<std::uint8_t>(hex_value(hex[at]) * 17);
  };
  if (hex.size() == 6) return SvgPaint{true, byte(0), byte(2), byte(4)};
  if (hex.size() == 3) return SvgPaint{true, nibble(0), nibble(1), nibble(2)};
  return std::nullopt;
}

std::optional<Transform> parse_transform(std::string_view text) {
  Scanner sc{text};
  Transform total;
  sc.skip_spaces();
  while (!sc.done()) {
    // The scanner views this same text, so its cursor indexes both.
    std::size_t name_end = sc.i;
    while (name_end < text.size() && text[name_end] >= 'a' && text[name_end] <= 'z') ++name_end;
    const std::string_view name = text.substr(sc.i, name_end - sc.i);
    sc.i = name_end;
    sc.skip_spaces();
    if (sc.peek() != '(') return std::nullopt;
    ++sc.i;
    sc.skip_spaces();
    std::vector<double> args;
    while (sc.starts_number()) {
      const auto v = sc.number();
      if (!v) return std::nullopt;
      args.push_back(*v);
      sc.skip_separator();
    }
    if (sc.peek() != ')') return std::nullopt;
    ++sc.i;
    Transform step;
    if (name == "translate" && (args.size() == 1 || args.size() == 2)) {
      step.tx = args[0];
      step.ty = args.size() == 2 ? args[1] : 0.0;
    } else if (name == "scale" && (args.size() == 1 || args.size() == 2)) {
      step.sx = args[0];
      step.sy = args.size() == 2 ? args[1] : args[0];
    } else {
      return std::nullopt;  // rotations, skews and matrices are outside the subset
    }
    // Steps combine in the order written, with the same call the renderer uses to put an item's
    // transform under its parent's.
    total = total.then_after(step);
    sc.skip_separator();
  }
  return total;
}

std::optional<Path> parse_path_data(std::string_view text) {
  Scanner sc{text};
  Path path;
  char command = '\0';
  // Stays true after a close, so drawing may go on after Z without a new move.
  bool open = false;  // a subpath has been started
  sc.skip_spaces();
  while (!sc.done()) {
    const char c = sc.peek();
    if (!sc.starts_number()) {
      // The letter is remembered, so numbers that follow without one repeat the command. Any other
      // stray character also lands here and is refused below.
      command = c;
      ++sc.i;
      sc.skip_spaces();
      if (command == 'Z' || command == 'z') {
        if (!open) return std::nullopt;
        path.close();
        sc.skip_separator();
        continue;
      }
      if (std::string_view("MmLlHhVv").find(command) == std::string_view::npos) return std::nullopt;
    } else if (command == '\0' || command == 'Z' || command == 'z') {
      return std::nullopt;  // numbers before any command, or after Z
    }
    // Lower-case letters sort after upper-case ones in ASCII.
    const bool relative = command >= 'a';
    const Point at = path.current();
    switch (command) {
      case 'M':
      case 'm':
      case 'L':
      case 'l': {
        const auto x = sc.number();
        sc.skip_separator();
        const auto y = x ? sc.number() : std::nullopt;
        if (!x || !y) return std::nullopt;
        // A first "m" has no point to be relative to and is taken as absolute: "m 10 10 5 0" moves
        // to (10, 10), then draws a line to (15, 10).
        const Point p = relative && open ? Point{at.x + *x, at.y + *y} : Point{*x, *y};
        if (command == 'M' || command == 'm') {
          path.move_to(p);
          open = true;
          command = relative ? 'l' : 'L';  // further pairs are lines
        } else {
          if (!open) return std::nullopt;
          path.line_to(p);
        }
        break;
      }
      case 'H':
      case 'h':
      case 'V':
      case 'v': {
        const auto v = sc.number();
        if (!v || !open) return std::nullopt;
        const bool horizontal = command == 'H' || command == 'h';
        const double base = horizontal ? at.x : at.y;
        const double value = relative ? base + *v : *v;
        path.line_to(horizontal ? Point{value, at.y} : Point{at.x, value});
        break;
      }
      default:
        return std::nullopt;
    }
    sc.skip_separator();
  }
  return path;
}

}  // namespace korvel::graphics
