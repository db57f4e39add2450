// A pixel buffer of premultiplied 8-bit RGBA, rows from the top, bounded in
// size so that no caller can ask for an absurd allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::graphics {

class Pixmap {
 public:
  // The largest buffer made: 256 MiB (8960 x 6080 pixels, the panel at scale 8,
  // is about 218 MiB).
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 28;
  // Widths from this on are refused, whatever the height.
  static constexpr std::uint32_t kMaxWidth = std::uint32_t{1} << 29;

  // A fully transparent buffer; none for a zero width or height, a width of
  // kMaxWidth or more, or more than kMaxBytes. [any]
  static std::optional<Pixmap> create(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // R, G, B, A bytes of each pixel, row after row, no padding.
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t byte_size() const { return bytes_.size(); }
  // Every pixel fully transparent again. [any]
  void clear();
  std::array<std::uint8_t, 4> pixel(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = bytes_.data() + (std::size_t{y} * width_ + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

 private:
  Pixmap(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), bytes_(std::size_t{width} * height * 4, 0) {}
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace korvel::graphics
