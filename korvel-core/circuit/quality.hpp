// The voice's solver quality.
#pragma once

#include <cstdint>

namespace korvel {

// 0 precise, 1 standard, 2 economy. Economy lowers oversampling, loosens
// tolerances, caps iterations and switches blocks to tables or reduced solvers.
enum class Quality : std::uint8_t { Precise = 0, Standard = 1, Economy = 2 };

// A quality byte from outside (settings), limited to the known values.
inline Quality quality_from_byte(std::uint8_t byte) {
  return byte >= 2 ? Quality::Economy : static_cast<Quality>(byte);
}

}  // namespace korvel
