/*
 * Draws the panel's SVG into a pixmap and checks text or picture against stored files. In update
 * mode the same calls write those files and return before comparing. The picture check rasterises
 * first in either mode, so both see the same drawing path.
 */
#include "tests/support/panel_image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "graphics/svg.hpp"
#include "tests/support/png.hpp"
#include "tests/support/xml_check.hpp"

namespace korvel::test {
namespace {

std::string data_path(const std::string& name, const char* extension) {
  return std::string(KORVEL_TEST_DATA_DIR) + "/" + name + extension;
}

}  // namespace

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only the variable's presence counts: an empty value or "0" also turns updating on.
bool updating_golden() {
  return std::getenv("KORVEL_UPDATE_GOLDEN") != nullptr;
}

graphics::Pixmap rasterise_panel(const std::string& svg, graphics::FontDatabase& fonts,
                                 double scale) {
  graphics::SvgOptions options;
  options.fonts = &fonts;
  const graphics::SvgParse parsed = graphics::parse_svg(svg, options);
  EXPECT_TRUE(parsed.ok) << parsed.error;
  // The size is cut to whole pixels, and the transform is derived from the cut size so the panel
  // still fills the pixmap: a scale of 0.33 gives 369 pixels across and a factor of 369/1120.
  const auto w = static_cast<std::uint32_t>(1120 * scale);
  const auto h = static_cast<std::uint32_t>(760 * scale);
  auto pixmap = graphics::Pixmap::create(w, h);
  graphics::SvgRenderer renderer;
  renderer.render(
      parsed.document, *pixmap,
      graphics::Transform{static_cast<float>(w) / 1120.0f, static_cast<float>(h) / 760.0f, 0, 0});
  return std::move(*pixmap);
}

void expect_golden_svg(const std::string& name, const std::string& svg) {
  const auto error = xml_error(svg);
  // The message, and with it *error, is evaluated only when the check fails, that is when error
  // holds a value.
  EXPECT_FALSE(error) << name << ": " << *error;
  const std::string path = data_path(name, ".svg");
  if (updating_golden()) {
    std::ofstream(path, std::ios::binary) << svg;
    return;
  }
  const std::string stored = read_text_file(path);
  ASSERT_FALSE(stored.empty()) << "missing " << path;
  // Comparing inside EXPECT_TRUE keeps both whole SVG texts out of the failure message.
  EXPECT_TRUE(stored == svg) << name << " differs from its golden file";
}

void expect_golden_png(const std::string& png_name, const std::string& svg,
                       graphics::FontDatabase& fonts, double scale, const std::string& docs_name) {
  const graphics::Pixmap image = rasterise_panel(svg, fonts, scale);
  const std::string path = data_path(png_name, ".png");
  if (updating_golden()) {
    ASSERT_TRUE(write_png(path, image)) << path;
    if (!docs_name.empty()) {
      ASSERT_TRUE(write_png(std::string(KORVEL_SOURCE_DIR) + "/docs/" + docs_name, image));
    }
    return;
  }
  const auto expected = read_png(path);
  ASSERT_TRUE(expected) << path;
  // The rasteriser's anti-aliasing may move by a step or two between
  // FreeType builds; a changed shape or colour moves far more pixels.
  const ImageDifference d = compare_images(image, *expected, 16);
  EXPECT_TRUE(d.same_size) << path;
  // One pixel in 2000 may differ by more than 16 steps: at scale 1, 851200 pixels allow 425.
  EXPECT_LE(d.pixels_over, image.width() * image.height() / 2000) << path;
  // Catches a slight shift over the whole picture, which stays below the 16 steps a pixel needs to
  // be counted.
  EXPECT_LT(d.mean_channel, 0.5) << path;
  if (d.pixels_over > 0)
    write_png(std::string(KORVEL_BINARY_DIR) + "/" + png_name + "_actual.png", image);
}

}  // namespace korvel::test
