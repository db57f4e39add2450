/*
 * Checks the equalizer panel from two sides: the control areas that fx_eq_controls_layout returns
 * in screen coordinates, and the SVG text that fx_eq_panel_svg appends for the current parameters.
 * Most tests set parameters, draw into a string and then search it for exact snippets or read
 * coordinates back out. The drawing uses design units inside a scaled group while the layout has
 * the scale worked in, so the two have to change together.
 */
#include "korvel/editor/fx_eq_ui.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/editor/svg_text.hpp"
#include "tests/support/text_find.hpp"
#include "tests/support/xml_check.hpp"

namespace korvel {
namespace {

using test::contains;
using test::count_of;

// The four numbers of the single-quoted line that ends with `tail`.
std::vector<double> line_before(const std::string& svg, std::string_view tail) {
  // Finds the tail first and then goes backwards to the nearest path opening, which is 11
  // characters long. A missing tail gives an empty vector, which a check for four numbers catches.
  const std::size_t end = svg.find(tail);
  if (end == std::string::npos) return {};
  const std::size_t begin = svg.rfind("<path d='M ", end);
  std::istringstream in(svg.substr(begin + 11, end - begin - 11));
  // The SVG has decimal points, so reading must not follow a global locale with decimal commas.
  in.imbue(std::locale::classic());
  double x0, y0, x1, y1;
  std::string l;
  in >> x0 >> y0 >> l >> x1 >> y1;
  return {x0, y0, x1, y1};
}

class EqPanel : public ::testing::Test {
 protected:
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  Parameter& param(std::string_view id) { return *param_by_id(*params, id); }
  std::string panel(double top = 132) const {
    std::string out;
    fx_eq_panel_svg(out, *params, top);
    return out;
  }
};

// Screen positions follow from the group transform tested below: the dial's centre (350, 238)
// becomes 48 + (350 - 28) * 1.35484 = 484.258 and 188 + (238 - 117) * 1.35484 = 351.935.
TEST(EqLayout, RowsInScreenCoordinates) {
  const auto rows = fx_eq_controls_layout(132);
  ASSERT_EQ(rows.size(), 13u);
  // The dial's three rows share the centre.
  for (std::size_t i : {0u, 1u, 8u}) {
    EXPECT_EQ(rows[i].x, 484.258064516129) << rows[i].id;
    EXPECT_EQ(rows[i].y, 351.93548387096774) << rows[i].id;
    EXPECT_EQ(rows[i].kind, ControlKind::kKnob);
  }
  EXPECT_EQ(rows[0].id, "fx_eq_tilt");
  EXPECT_EQ(rows[8].id, "fx_eq_q");
  EXPECT_NEAR(rows[0].w, 54.19, 0.01);
  EXPECT_NEAR(rows[1].w, 112.45, 0.01);
  EXPECT_NEAR(rows[8].w, 85.35, 0.01);
  EXPECT_EQ(rows[1].w, rows[1].h);
  EXPECT_EQ(rows[9].id, "fx_eq_low_slope");
  EXPECT_EQ(rows[9].x, 91.35483870967741);
  // The strip of five slope cells, 118 x 21 in design units before scaling.
  EXPECT_EQ(rows[9].w, 159.87096774193546);
  EXPECT_EQ(rows[9].h, 28.451612903225804);
  EXPECT_EQ(rows[10].caption, "SLOPE");
  EXPECT_EQ(rows[11].id, "fx_eq_mix");
  EXPECT_EQ(rows[11].x, 941);
  EXPECT_EQ(rows[11].y, 614);
  EXPECT_EQ(rows[11].w, 19);
  EXPECT_EQ(rows[12].id, "fx_eq_analog");
  EXPECT_EQ(rows[12].y, 600);
  EXPECT_EQ(rows[12].kind, ControlKind::kBox);
  // The module top moves every row with it (a scrolled page).
  const auto scrolled = fx_eq_controls_layout(-100);
  EXPECT_EQ(scrolled[0].y - rows[0].y, -232);
}

TEST_F(EqPanel, GoldenFrame) {
  param("fx_eq_tilt").set_plain(-4.5f);
  param("fx_eq_pivot").set_plain(2500);
  param("fx_eq_low").set_plain(120);
  param("fx_eq_high_slope").set_plain(2);
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1120\" height=\"760\" viewBox=\"0 0 "
      "1120 760\"><rect width=\"1120\" height=\"760\" rx=\"12\" fill=\"#141819\"/><g "
      "font-family=\"URW Gothic, sans-serif\">";
  fx_eq_panel_svg(svg, *params, 132);
  svg += "</g></svg>";
  const auto error = test::xml_error(svg);
  EXPECT_FALSE(error) << *error;
  const std::string path = std::string(KORVEL_TEST_DATA_DIR) + "/fx_eq_panel.svg";
  // With this variable set the run stores the frame as the new reference and compares nothing;
  // only the XML check above still counts.
  if (std::getenv("KORVEL_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << svg;
    return;
  }
  // Binary mode keeps the comparison byte for byte. A missing file reads as empty and fails, and
  // EXPECT_TRUE keeps two whole frames out of the message.
  std::ifstream in(path, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_TRUE(stored.str() == svg) << "differs from " << path;
}

TEST_F(EqPanel, GroupTransformAndCaption) {
  const std::string svg = panel(132);
  EXPECT_TRUE(svg.starts_with(
      "<g transform=\"translate(48 188) scale(1.3548387096774193) translate(-28 -117)\">"));
  EXPECT_TRUE(
      svg.ends_with("</g><text x=\"68\" y=\"618\" fill=\"#899598\" font-size=\"10\" "
                    "text-anchor=\"start\">K EQ / TILT EQUALIZER</text>"));
}

// The dial turns 11.25 degrees per dB, with 0 dB straight up at -90. So -0.04 dB points to -90.45,
// but its text must not read -0.0.
TEST_F(EqPanel, TiltTextAndLobes) {
  const struct {
    float tilt;
    const char* text;
    double degrees;
  } cases[] = {{-12, "-12.0 dB", -225},
               {0, "+0.0 dB", -90},
               {12, "+12.0 dB", 45},
               {-0.04f, "+0.0 dB", -90.45}};
  for (const auto& c : cases) {
    param("fx_eq_tilt").set_plain(c.tilt);
    const std::string svg = panel();
    EXPECT_TRUE(contains(svg, std::string("font-size='13' fill='#ed6c46'>") + c.text + "</text>"))
        << c.tilt;
    // The outline: 193 points from "M" to "Z", its first lobe at the angle.
    const std::size_t end = svg.find("Z' fill='#292f31'");
    ASSERT_NE(end, std::string::npos);
    const std::size_t begin = svg.rfind("<path d='", end);
    const std::string data = svg.substr(begin + 9, end - begin - 9);
    std::size_t points = 0;
    for (char ch : data) points += ch == 'M' || ch == 'L';
    EXPECT_EQ(points, 193u);
    const double theta = c.degrees * std::numbers::pi / 180;
    // The outline starts at angle 0, right of the centre, and its twelve lobes turn with the tilt.
    // At 0 dB, 12 * 90 degrees is three full turns, so the cosine is 1 and x is 391.80; at -12 dB
    // it is seven and a half turns, giving -1 and 388.20.
    const double rho = 40 + 1.8 * std::cos(12 * -theta);
    EXPECT_TRUE(data.starts_with("M " + fixed_text(350 + rho, 2) + " 238.00 L"))
        << data.substr(0, 30);
    // The tilt pointer from 24.8 to 35.6 at the angle.
    const auto line = line_before(svg, "stroke='#ed6c46' stroke-width='3'");
    ASSERT_EQ(line.size(), 4u);
    EXPECT_NEAR(line[2], 350 + 35.6 * std::cos(theta), 1e-3);
    EXPECT_NEAR(line[3], 238 + 35.6 * std::sin(theta), 1e-3);
  }
}

// A decade turns the pointer by 135 degrees: 1000 Hz is straight up at -90 and 100 Hz is at -225,
// where x is 350 - 49.5 = 300.5.
TEST_F(EqPanel, PivotPointerFollowsTheLogScale) {
  param("fx_eq_pivot").set_plain(1000);
  auto line = line_before(panel(), "stroke='#101415' stroke-width='3.5'");
  ASSERT_EQ(line.size(), 4u);
  EXPECT_NEAR(line[0], 350, 1e-3);  // straight up
  EXPECT_NEAR(line[1], 238 - 70, 1e-3);
  EXPECT_NEAR(line[3], 238 - 76, 1e-3);
  EXPECT_TRUE(contains(panel(), ">1000 Hz</text>"));
  param("fx_eq_pivot").set_plain(100);
  line = line_before(panel(), "stroke='#101415' stroke-width='3.5'");
  EXPECT_NEAR(line[0], 350 + 70 * std::cos(-225 * std::numbers::pi / 180), 1e-3);
}

// The cuts read OFF at their open ends, the high one already at 21999. Values stay set from case
// to case, which is why Q 0.71 is still found after the loop.
TEST_F(EqPanel, SmallKnobTexts) {
  const struct {
    std::string_view id;
    float v;
    const char* text;
  } cases[] = {
      {"fx_eq_low", 20, "OFF"},          {"fx_eq_low", 21, "21 Hz"},
      {"fx_eq_low", 1500, "1.50 kHz"},   {"fx_eq_high", 22000, "OFF"},
      {"fx_eq_high", 21999, "OFF"},      {"fx_eq_high", 20000, "20.00 kHz"},
      {"fx_eq_saturation", 0.5f, "50%"}, {"fx_eq_bass", 0, "+0.0 dB"},
      {"fx_eq_bass", -6.5f, "-6.5 dB"},  {"fx_eq_output", 3, "+3.0 dB"},
      {"fx_eq_bass_q", 0.707f, "0.71"},
  };
  for (const auto& c : cases) {
    param(c.id).set_plain(c.v);
    EXPECT_TRUE(
        contains(panel(), std::string("font-size='11' fill='#ed6c46'>") + c.text + "</text>"))
        << c.id << " " << c.v;
  }
  EXPECT_TRUE(contains(panel(), ">Q 0.71</text>"));
  EXPECT_TRUE(contains(panel(), ">300 Hz SHELF</text>"));
}

// The slope value is a cell's index, and cells start at x 60, 24 apart: 4 lights the one at 60 + 4
// * 24 = 156, labelled 96, and 0 the one at 60.
TEST_F(EqPanel, SlopeSelectorsLightTheChosenStep) {
  param("fx_eq_low_slope").set_plain(4);
  param("fx_eq_high_slope").set_plain(0);
  const std::string svg = panel();
  // LOW CUT's strip at design y 175 + 51, HIGH CUT's at 305 + 57.
  EXPECT_TRUE(contains(svg,
                       "<rect x='156' y='226' width='22' height='21' rx='3' fill='#ed6c46' "
                       "stroke='#ed6c46'/><text x='167' y='240' text-anchor='middle' "
                       "font-size='9' fill='#101415'>96</text>"));
  EXPECT_TRUE(contains(svg, "<rect x='60' y='362' width='22' height='21' rx='3' fill='#ed6c46'"));
  EXPECT_TRUE(contains(svg,
                       "<rect x='60' y='226' width='22' height='21' rx='3' fill='#222729' "
                       "stroke='#343b3e'/><text x='71' y='240' text-anchor='middle' "
                       "font-size='9' fill='#afb8b8'>12</text>"));
  // One lit cell for each strip; a third match would mean an unchosen step is lit too.
  EXPECT_EQ(count_of(svg, "height='21' rx='3' fill='#ed6c46'"), 2u);
}

}  // namespace
}  // namespace korvel
