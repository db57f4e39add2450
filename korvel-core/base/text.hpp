// Message formatting without <format>: each "{}" in the pattern is replaced by
// the next argument. Numbers use std::to_chars (floats in their shortest
// round-trip form); texts are copied as they stand.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvel {

namespace detail {

template <class T>
void append_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
  } else {
    out += std::string_view(value);
  }
}

inline void format_rest(std::string& out, std::string_view pattern) {
  out += pattern;
}

template <class First, class... Rest>
void format_rest(std::string& out, std::string_view pattern, const First& first,
                 const Rest&... rest) {
  const auto at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out += pattern;
    return;
  }
  out += pattern.substr(0, at);
  append_value(out, first);
  format_rest(out, pattern.substr(at + 2), rest...);
}

}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  detail::format_rest(out, pattern, args...);
  return out;
}

// The shortest decimal text that reads back to the same value.
template <std::floating_point F>
std::string shortest_text(F value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace korvel
