// Golden frames of the editor's panel: the SVG text compared byte for byte
// with tests/data/<name>.svg, and the frame rasterised by the editor's
// renderer compared with tests/data/<name>.png. With KORVEL_UPDATE_GOLDEN set
// both are written instead (and, where a docs name is given, the picture is
// also written to docs/ for review).
#pragma once

#include <string>

#include "graphics/font.hpp"
#include "graphics/pixmap.hpp"

namespace korvel::test {

// The frame as the window draws it: parsed, then scaled to 1120 x 760 times
// `scale` pixels.
graphics::Pixmap rasterise_panel(const std::string& svg, graphics::FontDatabase& fonts,
                                 double scale);

// Whether golden files are being rewritten.
bool updating_golden();

// tests/data/<name>.svg against `svg`.
void expect_golden_svg(const std::string& name, const std::string& svg);
// tests/data/<png_name>.png against the rasterised frame; `docs_name`, when
// not empty, names the copy under docs/ written with the golden file.
void expect_golden_png(const std::string& png_name, const std::string& svg,
                       graphics::FontDatabase& fonts, double scale = 1.0,
                       const std::string& docs_name = "");

std::string read_text_file(const std::string& path);

}  // namespace korvel::test
