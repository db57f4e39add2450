// The golden panel frames (tests/data/panel_*.svg, pinned byte for byte by
// panel_test) rasterised by the editor's renderer and compared with their
// golden images tests/data/panel_*.png. With KORVEL_UPDATE_GOLDEN set the
// images are written instead; docs/panel.png is the default frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/svg.hpp"
#include "tests/support/png.hpp"

namespace korvel {
namespace {

using platform::FontDatabase;
using platform::Pixmap;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The frame as the window draws it: parsed, then scaled to the pixel size.
Pixmap rasterise(const std::string& svg, FontDatabase& fonts, double scale) {
  platform::SvgOptions options;
  options.fonts = &fonts;
  const platform::SvgParse parsed = platform::parse_svg(svg, options);
  EXPECT_TRUE(parsed.ok) << parsed.error;
  const auto w = static_cast<std::uint32_t>(1120 * scale);
  const auto h = static_cast<std::uint32_t>(760 * scale);
  auto pixmap = Pixmap::create(w, h);
  platform::SvgRenderer renderer;
  renderer.render(
      parsed.document, *pixmap,
      platform::Transform{static_cast<float>(w) / 1120.0f, static_cast<float>(h) / 760.0f, 0, 0});
  return std::move(*pixmap);
}

TEST(PanelImages, GoldenFramesRenderAsReviewed) {
  auto fonts = FontDatabase::with_embedded_font();
  ASSERT_NE(fonts, nullptr);
  const struct {
    const char* name;
    double scale;
  } cases[] = {{"panel_default", 1},         {"panel_default", 2},   {"panel_switches_on", 1},
               {"panel_knobs_min", 1},       {"panel_knobs_max", 1}, {"panel_unicode_name", 1},
               {"panel_forbidden_chars", 1}, {"panel_library", 1},   {"panel_save_dialog", 1},
               {"panel_about", 1},           {"fx_eq_panel", 1}};
  const std::string dir = std::string(KORVEL_TEST_DATA_DIR) + "/";
  for (const auto& c : cases) {
    const std::string svg = read_text(dir + c.name + ".svg");
    ASSERT_FALSE(svg.empty()) << c.name;
    const Pixmap image = rasterise(svg, *fonts, c.scale);
    const std::string png = dir + c.name + (c.scale == 1 ? "" : "_x2") + ".png";
    if (std::getenv("KORVEL_UPDATE_GOLDEN")) {
      ASSERT_TRUE(test::write_png(png, image)) << png;
      if (std::string(c.name) == "panel_default" && c.scale == 1) {
        ASSERT_TRUE(test::write_png(std::string(KORVEL_SOURCE_DIR) + "/docs/panel.png", image));
      }
      continue;
    }
    const auto expected = test::read_png(png);
    ASSERT_TRUE(expected) << png;
    // The rasteriser's anti-aliasing may move by a step or two between
    // FreeType builds; a changed shape or colour moves far more pixels.
    const test::ImageDifference d = test::compare_images(image, *expected, 16);
    EXPECT_TRUE(d.same_size) << png;
    EXPECT_LE(d.pixels_over, image.width() * image.height() / 2000) << png;
    EXPECT_LT(d.mean_channel, 0.5) << png;
    if (d.pixels_over > 0)
      test::write_png(std::string(KORVEL_BINARY_DIR) + "/" + c.name + "_actual.png", image);
  }
}

}  // namespace
}  // namespace korvel
