// PNG files for the renderer's golden images and for looking at what tests
// drew: 8-bit RGBA, straight alpha in the file, premultiplied in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graphics/pixmap.hpp"

namespace korvel::test {

bool write_png(const std::string& path, const graphics::Pixmap& pixmap);
std::optional<graphics::Pixmap> read_png(const std::string& path);

struct ImageDifference {
  bool same_size = false;
  int max_channel = 0;          // largest difference of one channel, 0..255
  double mean_channel = 0.0;    // mean over all channels
  std::size_t pixels_over = 0;  // pixels with a channel differing by more than `loose`
};
ImageDifference compare_images(const graphics::Pixmap& a, const graphics::Pixmap& b, int loose);

}  // namespace korvel::test
