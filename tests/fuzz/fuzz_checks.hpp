// The checks the fuzz targets share. A failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/sounds/presets.hpp"

namespace korvel::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

// Whether a reader's error message ends with the position it names.
inline bool ends_with_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at != std::string::npos && message.find(" column ", at) != std::string::npos;
}

// The same ids with the same bits of value (so -0 differs from 0, and a NaN
// matches only itself).
inline bool same_bits(const ParamValueMap& a, const ParamValueMap& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    if (std::bit_cast<std::uint32_t>(i->second) != std::bit_cast<std::uint32_t>(j->second)) {
      return false;
    }
  }
  return true;
}

}  // namespace korvel::fuzz
