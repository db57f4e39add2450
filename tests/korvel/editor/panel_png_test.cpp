// The golden panel frames (tests/data/panel_*.svg, pinned byte for byte by
// panel_test) rasterised by the editor's renderer and compared with their
// golden images tests/data/panel_*.png. With KORVEL_UPDATE_GOLDEN set the
// images are written instead; docs/panel.png is the default frame.
#include <gtest/gtest.h>

#include <string>

#include "graphics/svg.hpp"
#include "tests/support/panel_image.hpp"

namespace korvel {
namespace {

using graphics::FontDatabase;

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
  for (const auto& c : cases) {
    const std::string svg =
        test::read_text_file(std::string(KORVEL_TEST_DATA_DIR) + "/" + c.name + ".svg");
    ASSERT_FALSE(svg.empty()) << c.name;
    const bool is_default = std::string(c.name) == "panel_default";
    test::expect_golden_png(std::string(c.name) + (c.scale == 1 ? "" : "_x2"), svg, *fonts, c.scale,
                            is_default && c.scale == 1 ? "panel.png" : "");
  }
}

}  // namespace
}  // namespace korvel
