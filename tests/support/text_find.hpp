// Searching generated texts (SVG frames) in tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::test {

// How often `part` occurs in `text`, overlaps included.
inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace korvel::test
