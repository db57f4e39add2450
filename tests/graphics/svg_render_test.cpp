// The SVG renderer: golden images of fixtures that cover the whole subset,
// and measurements with known answers (areas, edges, opacity, dashes, clips).
//
// Golden images: tests/data/svg_render/<name>.png beside <name>.svg. Run with
// KORVEL_UPDATE_GOLDEN=1 to write them afresh (then look at them). A channel
// may differ by a few steps between FreeType versions; the comparison allows
// a mean difference of 0.5 and up to 0.2 % of pixels off by more than 16.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>

#include "graphics/svg.hpp"
#include "tests/support/png.hpp"

namespace korvel::graphics {
namespace {

const std::string kDir = std::string(KORVEL_TEST_DATA_DIR) + "/svg_render/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture : ::testing::Test {
  std::unique_ptr<FontDatabase> fonts = FontDatabase::with_embedded_font();
  SvgRenderer renderer;

  Pixmap draw(const std::string& text, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
    SvgOptions options;
    options.fonts = fonts.get();
    const SvgParse parsed = parse_svg(text, options);
    EXPECT_TRUE(parsed.ok) << parsed.error;
    auto pixmap = Pixmap::create(w, h);
    renderer.render(parsed.document, *pixmap, Transform{scale, scale, 0, 0});
    return std::move(*pixmap);
  }
  Pixmap draw_body(const std::string& body, std::uint32_t w = 40, std::uint32_t h = 40) {
    return draw("<svg width='" + std::to_string(w) + "' height='" + std::to_string(h) + "'>" +
                    body + "</svg>",
                w, h);
  }
};

// Sum of the alpha channel over the image, in pixels of full coverage.
double covered(const Pixmap& p) {
  double sum = 0.0;
  for (std::size_t i = 3; i < p.byte_size(); i += 4) sum += p.data()[i] / 255.0;
  return sum;
}

TEST_F(Fixture, GoldenImagesOfTheSubset) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    double scale;
  } cases[] = {{"shapes", 240, 160, 1.0}, {"shapes_x2", 480, 320, 2.0}, {"paths", 240, 160, 1.0},
               {"text", 320, 160, 1.0},   {"text_x2", 640, 320, 2.0},   {"groups", 560, 320, 1.0}};
  const bool update = std::getenv("KORVEL_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    std::string source = c.name;
    if (source.size() > 3 && source.substr(source.size() - 3) == "_x2")
      source.resize(source.size() - 3);
    const Pixmap image = draw(read_file(kDir + source + ".svg"), c.width, c.height, c.scale);
    const std::string golden = kDir + c.name + ".png";
    if (update) {
      ASSERT_TRUE(korvel::test::write_png(golden, image)) << golden;
      continue;
    }
    const auto expected = korvel::test::read_png(golden);
    ASSERT_TRUE(expected.has_value()) << golden << " is missing";
    const auto d = korvel::test::compare_images(image, *expected, 16);
    ASSERT_TRUE(d.same_size) << c.name;
    EXPECT_LT(d.mean_channel, 0.5) << c.name;
    EXPECT_LE(d.pixels_over, image.width() * image.height() / 500) << c.name;
    if (d.pixels_over > 0 || d.mean_channel > 0.05)
      korvel::test::write_png(std::string(KORVEL_BINARY_DIR) + "/" + c.name + "_actual.png", image);
  }
}

TEST_F(Fixture, RectanglesCoverTheirAreaWithExactColourInside) {
  const Pixmap p = draw_body("<rect x='5' y='6' width='10' height='20' fill='#ed6c46'/>");
  EXPECT_NEAR(covered(p), 200.0, 0.01);
  EXPECT_EQ(p.pixel(5, 6), (std::array<std::uint8_t, 4>{0xed, 0x6c, 0x46, 255}));
  EXPECT_EQ(p.pixel(14, 25)[3], 255);
  EXPECT_EQ(p.pixel(15, 25)[3], 0);
  EXPECT_EQ(p.pixel(4, 6)[3], 0);
  // Half a pixel of coverage at a half-pixel edge.
  const Pixmap half = draw_body("<rect x='5.5' y='6' width='10' height='20' fill='#fff'/>");
  EXPECT_NEAR(half.pixel(5, 10)[3], 128, 1);
  EXPECT_NEAR(half.pixel(15, 10)[3], 128, 1);
  EXPECT_NEAR(covered(half), 200.0, 0.5);
}

TEST_F(Fixture, CirclesAndRoundedCornersHaveTheirGeometricArea) {
  // A cubic quarter circle is within 0.03 % of the true radius.
  const Pixmap c = draw_body("<circle cx='20' cy='20' r='15' fill='#fff'/>");
  EXPECT_NEAR(covered(c), std::numbers::pi * 225.0, 0.005 * std::numbers::pi * 225.0);
  const Pixmap r = draw_body("<rect x='2' y='2' width='30' height='20' rx='4' fill='#fff'/>");
  EXPECT_NEAR(covered(r), 600.0 - (4.0 - std::numbers::pi) * 16.0, 1.0);
}

TEST_F(Fixture, StrokesAreCentredOnTheirPathWithTheirCapsAndJoins) {
  // A 2-wide line on y = 10 covers rows 9 and 10 fully, nothing else.
  const Pixmap line = draw_body("<path d='M5 10H35' stroke='#fff' stroke-width='2'/>");
  EXPECT_EQ(line.pixel(20, 9)[3], 255);
  EXPECT_EQ(line.pixel(20, 10)[3], 255);
  EXPECT_EQ(line.pixel(20, 8)[3], 0);
  EXPECT_EQ(line.pixel(20, 11)[3], 0);
  EXPECT_NEAR(covered(line), 60.0, 0.5);  // butt caps: exactly the segment
  const Pixmap round =
      draw_body("<path d='M5 10H35' stroke='#fff' stroke-width='2' stroke-linecap='round'/>");
  EXPECT_NEAR(covered(round), 60.0 + std::numbers::pi, 0.5);
  const Pixmap square =
      draw_body("<path d='M5 10H35' stroke='#fff' stroke-width='2' stroke-linecap='square'/>");
  EXPECT_NEAR(covered(square), 64.0, 0.5);
  // A right-angle miter fills the corner square; a bevel cuts half of it.
  const std::string corner = "<path d='M5 30V10H30' fill='none' stroke='#fff' stroke-width='4'";
  const double miter = covered(draw_body(corner + "/>"));
  const double bevel = covered(draw_body(corner + " stroke-linejoin='bevel'/>"));
  EXPECT_NEAR(miter - bevel, 2.0, 0.3);
  // A sharp angle past the miter limit is bevelled, not drawn as a spike.
  const Pixmap sharp =
      draw_body("<path d='M2 20L38 22L2 24' fill='none' stroke='#fff' stroke-width='2'/>", 60, 40);
  for (int x = 42; x < 60; ++x) EXPECT_EQ(sharp.pixel(x, 22)[3], 0) << x;
}

TEST_F(Fixture, DashesAlternateAlongThePathFromTheOffset) {
  const Pixmap p = draw_body("<path d='M0 10.5H40' stroke='#fff' stroke-dasharray='3 3'/>");
  for (int x = 0; x < 36; ++x) EXPECT_EQ(p.pixel(x, 10)[3], (x % 6) < 3 ? 255 : 0) << x;
  const Pixmap shifted = draw_body(
      "<path d='M0 10.5H40' stroke='#fff' stroke-dasharray='3 3' stroke-dashoffset='1'/>");
  for (int x = 0; x < 35; ++x) EXPECT_EQ(shifted.pixel(x, 10)[3], ((x + 1) % 6) < 3 ? 255 : 0) << x;
  // Dashes run round a closed shape, through its closing side.
  const Pixmap box =
      draw_body("<path d='M5 5.5H35V35.5H5Z' fill='none' stroke='#fff' stroke-dasharray='5 5'/>");
  EXPECT_NEAR(covered(box), 60.0, 2.0);
}

TEST_F(Fixture, OpacityFadesAShapeOrAGroupAsOnePicture) {
  // Fill and stroke of one shape: the stroke lies over the fill, then both
  // fade together (no double blend where they meet).
  const Pixmap shape = draw_body(
      "<rect x='10' y='10' width='20' height='20' fill='#ff0000' stroke='#0000ff' "
      "stroke-width='4' opacity='0.5'/>");
  const auto edge = shape.pixel(10, 20);
  EXPECT_NEAR(edge[3], 128, 1);
  EXPECT_EQ(edge[0], 0);
  EXPECT_NEAR(edge[2], 128, 1);
  // Two overlapping rects in a faded group: the overlap shows the top one at
  // half strength, as in the rest of it.
  const Pixmap group = draw_body(
      "<g opacity='0.5'><rect width='20' height='20' fill='#ff0000'/>"
      "<rect x='10' y='10' width='20' height='20' fill='#00ff00'/></g>");
  EXPECT_EQ(group.pixel(15, 15), group.pixel(25, 25));
  EXPECT_NEAR(group.pixel(15, 15)[3], 128, 1);
  EXPECT_EQ(group.pixel(15, 15)[0], 0);
  // Element opacity on a plain fill multiplies its alpha.
  const Pixmap dimmer = draw_body("<rect width='40' height='40' fill='#070b0c' opacity='.82'/>");
  EXPECT_EQ(dimmer.pixel(0, 0)[3], 209);
}

TEST_F(Fixture, ClipRectanglesCutWithFractionalEdges) {
  const Pixmap p = draw_body(
      "<defs><clipPath id='c'><rect x='10.5' y='0' width='10' height='40'/></clipPath></defs>"
      "<g clip-path='url(#c)'><rect width='40' height='40' fill='#fff'/></g>");
  EXPECT_EQ(p.pixel(9, 5)[3], 0);
  EXPECT_NEAR(p.pixel(10, 5)[3], 128, 1);
  EXPECT_EQ(p.pixel(15, 5)[3], 255);
  EXPECT_NEAR(p.pixel(20, 5)[3], 128, 1);
  EXPECT_EQ(p.pixel(21, 5)[3], 0);
  EXPECT_NEAR(covered(p), 400.0, 0.5);
  // The clip's rect is in the user units of the group that refers to it.
  const Pixmap scaled = draw_body(
      "<defs><clipPath id='c'><rect width='5' height='5'/></clipPath></defs>"
      "<g transform='scale(2)' clip-path='url(#c)'><rect width='40' height='40' fill='#fff'/></g>");
  EXPECT_NEAR(covered(scaled), 100.0, 0.5);
}

TEST_F(Fixture, TextIsAnchoredAtItsStartMiddleOrEnd) {
  // Columns holding ink, for a text anchored at x = 100.
  const auto ink = [&](const char* anchor) {
    const Pixmap p = draw(
        "<svg width='200' height='30'><text x='100' y='20' font-size='14' "
        "fill='#fff' text-anchor='" +
            std::string(anchor) + "'>MIDDLE</text></svg>",
        200, 30);
    int first = -1, last = -1;
    for (int x = 0; x < 200; ++x)
      for (int y = 0; y < 30; ++y)
        if (p.pixel(x, y)[3] > 64) {
          if (first < 0) first = x;
          last = x;
          break;
        }
    return std::pair{first, last};
  };
  const auto start = ink("start"), middle = ink("middle"), end = ink("end");
  EXPECT_GE(start.first, 100);
  EXPECT_LE(start.first, 102);
  EXPECT_LE(end.second, 100);
  EXPECT_GE(end.second, 97);
  EXPECT_NEAR((middle.first + middle.second) / 2.0, 100.0, 2.0);
  EXPECT_NEAR(middle.second - middle.first, start.second - start.first, 1);
}

TEST_F(Fixture, WhiteSpaceInTextIsDrawnCollapsed) {
  // Runs of spaces and tabs draw as one space, leading and trailing ones not
  // at all (so an anchored text keeps its place), line breaks vanish.
  const auto text = [&](const char* anchor, const std::string& body) {
    return draw(
        "<svg width='240' height='30'><text x='120' y='20' font-size='14' fill='#fff' "
        "text-anchor='" +
            std::string(anchor) + "'>" + body + "</text></svg>",
        240, 30);
  };
  const auto same = [](const Pixmap& a, const Pixmap& b) {
    for (std::uint32_t y = 0; y < a.height(); ++y)
      for (std::uint32_t x = 0; x < a.width(); ++x)
        for (int c = 0; c < 4; ++c)
          if (a.pixel(x, y)[c] != b.pixel(x, y)[c]) return false;
    return true;
  };
  for (const char* anchor : {"start", "middle", "end"}) {
    const Pixmap plain = text(anchor, "A / B");
    EXPECT_TRUE(same(plain, text(anchor, "A  /  B"))) << anchor;
    EXPECT_TRUE(same(plain, text(anchor, "  A \t/\t\t B   "))) << anchor;
    EXPECT_TRUE(same(plain, text(anchor, "A /\n B"))) << anchor;
    EXPECT_FALSE(same(plain, text(anchor, "A/B"))) << anchor;
  }
  // Nothing but spaces draws nothing.
  EXPECT_LT(covered(text("start", "   ")), 0.5);
}

TEST_F(Fixture, TextKeptFromEarlierFramesDrawsAsAFreshRendererDrawsIt) {
  // The renderer keeps a text's coverage between frames; drawn again under
  // another clip, colour and opacity, or at another scale, the pixels are
  // those of a renderer that never saw the text.
  const std::string text = "<text x='10' y='30' font-size='20' fill='#fff'>Korvel 0.20 AV</text>";
  const std::string later =
      "<defs><clipPath id='c'><rect x='11.5' y='20.5' width='60.25' height='14'/></clipPath>"
      "</defs><g clip-path='url(#c)' opacity='0.5'><text x='10' y='30' font-size='20' "
      "fill='#ed6c46'>Korvel 0.20 AV</text></g>";
  const auto svg = [](const std::string& body) {
    return "<svg width='200' height='60'>" + body + "</svg>";
  };
  const auto same = [](const Pixmap& a, const Pixmap& b) {
    return a.byte_size() == b.byte_size() &&
           std::equal(a.data(), a.data() + a.byte_size(), b.data());
  };
  draw(svg(text), 200, 60);  // kept by this renderer
  const Pixmap kept = draw(svg(later), 200, 60);
  const Pixmap kept_x2 = draw(svg(later), 400, 120, 2.0);
  const auto fresh = [&](std::uint32_t w, std::uint32_t h, double scale) {
    SvgOptions options;
    options.fonts = fonts.get();
    SvgRenderer renderer_of_its_own;
    auto p = Pixmap::create(w, h);
    renderer_of_its_own.render(parse_svg(svg(later), options).document, *p,
                               Transform{scale, scale, 0, 0});
    return std::move(*p);
  };
  EXPECT_TRUE(same(kept, fresh(200, 60, 1.0)));
  EXPECT_TRUE(same(kept_x2, fresh(400, 120, 2.0)));
  // More texts than it keeps: it lets them go and still draws the same.
  std::string many;
  for (int i = 0; i < 2500; ++i)
    many += "<text x='" + std::to_string(i % 50 * 4) + "' y='" + std::to_string(i / 50 + 5) +
            "' font-size='4' fill='#fff'>" + std::to_string(i) + "</text>";
  draw(svg(many), 200, 60);
  EXPECT_TRUE(same(draw(svg(later), 200, 60), kept));
  EXPECT_GT(covered(kept), 20.0);
}

TEST_F(Fixture, RenderingIsBoundedByTheTargetAndItsClip) {
  // Shapes far outside, huge coordinates and a zero-area clip draw nothing
  // and do not fail.
  const Pixmap p = draw_body(
      "<rect x='-1e9' y='-1e9' width='1e8' height='10' fill='#fff'/>"
      "<circle cx='1e12' cy='5' r='3' fill='#fff'/>"
      "<path d='M-1e7 -1e7L1e7 1e7' stroke='#fff' stroke-width='1e-7'/>"
      "<defs><clipPath id='z'><rect width='0' height='10'/></clipPath></defs>"
      "<g clip-path='url(#z)'><rect width='40' height='40' fill='#fff'/></g>");
  EXPECT_LT(covered(p), 0.5);
}

}  // namespace
}  // namespace korvel::graphics
