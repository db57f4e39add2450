/*
 * Checks a requested size before allocating, and zeroes a buffer in place.
 */
#include "graphics/pixmap.hpp"

#include <algorithm>

namespace korvel::graphics {

std::optional<Pixmap> Pixmap::create(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width >= kMaxWidth) return std::nullopt;
  // The width limit keeps this product below 2^61, within 64 bits.
  if (std::size_t{width} * height > kMaxBytes / 4) return std::nullopt;
  return Pixmap(width, height);
}

void Pixmap::clear() {
  std::fill(bytes_.begin(), bytes_.end(), std::uint8_t{0});
}

}  // namespace korvel::graphics
