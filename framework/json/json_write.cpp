/*
 * Formats numbers as JSON and builds indented objects in one output string. JsonWriter keeps a
 * member count for each open object in members_; the count decides on commas, and the stack's
 * depth sets the indentation. Calls must nest: begin_object before key, a value after each key,
 * then end_object. A number or text that cannot be written clears ok_ for good, and take then
 * returns nothing.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "framework/json/json.hpp"
#include "framework/json/json_string.hpp"

namespace fw {
namespace {

template <class F>
bool append_number(std::string& out, F value) {
  if (!std::isfinite(value)) return false;
  // The shortest round-trip digits, e.g. "-1.5e-07", "2.2e+04", "0e+00".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (text.front() == '-') out += '-';
  // Exponents from -6 to 12 are written positionally, the rest in scientific form: -1.5e-07 comes
  // out as -1.5e-7.
  if (exponent >= -6 && exponent <= 12) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // The digits end before the decimal point, so zeros fill the gap: 2.2e+04 has digits 22 and
      // int_len 5, giving 22000.0. Otherwise the point falls among them, as in 1.25e+01, giving
      // 12.5.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      // For 2.5e-03 this adds two zeros, giving 0.0025.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return true;
}

}  // namespace

// Stays in float, because the shortest digits depend on the type: 0.1f gives 0.1, but widened to
// double it would give 0.10000000149011612.
bool append_json_number(std::string& out, float value) {
  return append_number(out, value);
}
bool append_json_number(std::string& out, double value) {
  return append_number(out, value);
}

void JsonWriter::indent(std::size_t levels) {
  out_.append(2 * levels, ' ');
}

void JsonWriter::begin_object() {
  out_ += '{';
  members_.push_back(0);
}

void JsonWriter::end_object() {
  const std::size_t members = members_.back();
  members_.pop_back();
  // An empty object stays {} on one line. The count is already popped, so the brace lines up with
  // the enclosing level.
  if (members > 0) {
    out_ += '\n';
    indent(members_.size());
  }
  out_ += '}';
}

void JsonWriter::key(std::string_view name) {
  // Needs an open object, as back() on an empty stack is undefined.
  if (members_.back()++ > 0) out_ += ',';
  out_ += '\n';
  indent(members_.size());
  // The append stands on the left of && so that it still runs after an earlier failure.
  ok_ = append_json_string(out_, name) && ok_;
  out_ += ": ";
}

void JsonWriter::value(std::uint32_t number) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, number);
  out_.append(buf, r.ptr);
}

void JsonWriter::value(std::int32_t number) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, number);
  out_.append(buf, r.ptr);
}

void JsonWriter::boolean(bool flag) {
  out_ += flag ? "true" : "false";
}

void JsonWriter::value(float number) {
  ok_ = append_json_number(out_, number) && ok_;
}

void JsonWriter::value(std::string_view text) {
  ok_ = append_json_string(out_, text) && ok_;
}

std::optional<std::string> JsonWriter::take() {
  if (!ok_) return std::nullopt;
  return std::move(out_);
}

}  // namespace fw
