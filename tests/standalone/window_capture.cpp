/*
 * Turns a captured X11 window into a picture of four bytes a pixel, compares pictures over a
 * chosen area, and drives the editor's knob with real mouse events. Comparison crops both pictures
 * to the same area first, so differences elsewhere don't count.
 */
#include "tests/standalone/window_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/png.hpp"

namespace korvel::test {

graphics::Pixmap capture_window(X11Host& desktop, std::uint32_t window) {
  std::uint32_t width = 0, height = 0;
  const std::vector<std::uint32_t> pixels = desktop.capture(window, width, height);
  // With no pixels the copy loop below doesn't run, and the caller still gets a valid picture.
  if (pixels.empty()) width = height = 1;
  auto out = graphics::Pixmap::create(width, height);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    std::uint8_t* p = out->data() + i * 4;
    // Each value holds red, green and blue from bit 16 down: 0x336699 becomes the bytes 0x33,
    // 0x66, 0x99, 255.
    p[0] = pixels[i] >> 16 & 0xFF;
    p[1] = pixels[i] >> 8 & 0xFF;
    p[2] = pixels[i] & 0xFF;
    p[3] = 255;
  }
  return std::move(*out);
}

graphics::Pixmap crop(const graphics::Pixmap& from, Area area) {
  auto out = graphics::Pixmap::create(area.width, area.height);
  // Rows are copied one by one because the source stride is the full width: at width 100, an area
  // at x 10, y 5 starts at byte (5 * 100 + 10) * 4 = 2040.
  for (std::uint32_t y = 0; y < area.height; ++y)
    std::copy_n(from.data() + ((std::size_t{area.y} + y) * from.width() + area.x) * 4,
                std::size_t{area.width} * 4, out->data() + std::size_t{y} * area.width * 4);
  return std::move(*out);
}

std::size_t pixels_differing(const graphics::Pixmap& a, const graphics::Pixmap& b, Area area) {
  return compare_images(crop(a, area), crop(b, area), 0).pixels_over;
}

void drag_detune_to_zero(const Xvfb& xvfb, std::uint32_t editor) {
  const auto xdo = [&](std::vector<std::string> args) { EXPECT_EQ(xvfb.xdotool(args), 0); };
  xdo({"mousemove", "--window", std::to_string(editor), "115", "367"});
  xdo({"mousedown", "1"});
  // The pauses let the editor, a separate client, handle the press before the motion and the
  // motion before the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  xdo({"mousemove", "--window", std::to_string(editor), "115", "520"});  // 0.005 a pixel
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  xdo({"mouseup", "1"});
}

void keep_screenshot(const graphics::Pixmap& picture, const std::string& name) {
  if (const char* folder = std::getenv("KORVEL_SCREENSHOTS")) {
    EXPECT_TRUE(write_png(std::string(folder) + "/" + name + ".png", picture));
  }
}

}  // namespace korvel::test
