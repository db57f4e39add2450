// What the standalone tests do and look at on their Xvfb: a window's pixels
// as a picture, parts of pictures compared, a knob dragged, and captures
// kept as PNG files in the folder KORVEL_SCREENSHOTS names.
#pragma once

#include <cstdint>
#include <string>

#include "graphics/pixmap.hpp"
#include "tests/support/x11_host.hpp"
#include "tests/support/xvfb.hpp"

namespace korvel::test {

// A rectangle in pixels.
struct Area {
  std::uint32_t x, y, width, height;
};

// The window's pixels, opaque; a 1 x 1 picture when it cannot be read.
graphics::Pixmap capture_window(X11Host& desktop, std::uint32_t window);
// The part of a picture inside `area` (which must lie inside it).
graphics::Pixmap crop(const graphics::Pixmap& from, Area area);
// How many pixels inside `area` differ at all between two pictures.
std::size_t pixels_differing(const graphics::Pixmap& a, const graphics::Pixmap& b, Area area);
// Drags the editor's DETUNE knob (window pixels at scale 1) down to 0.
void drag_detune_to_zero(const Xvfb& xvfb, std::uint32_t editor);
// Writes <KORVEL_SCREENSHOTS>/<name>.png when that variable is set.
void keep_screenshot(const graphics::Pixmap& picture, const std::string& name);

}  // namespace korvel::test
