/*
 * Checks a requested size before building a pixmap.
 */
#include "platform/pixmap.hpp"

namespace korvel::platform {

std::optional<Pixmap> Pixmap::create(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width >= kMaxWidth) return std::nullopt;
  // Dividing the limit avoids multiplying the product by 4.
  if (std::size_t{width} * height > kMaxBytes / 4) return std::nullopt;
  return Pixmap(width, height);
}

}  // namespace korvel::platform
