/*
 * Draws the editor panel as SVG text from a set of synth parameters and a PanelState, and checks
 * the result without opening a window. The fixture supplies both inputs; a test changes them,
 * calls frame() and compares the text with a golden file or searches it for fragments holding
 * exact coordinates and colours. The last two tests call the control drawing directly with rows of
 * their own. Golden frames are taken in sequence from one shared state, so a field set for one
 * frame stays in the next until it is reset.
 */
#include "korvel/editor/panel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "korvel/editor/controls.hpp"
#include "korvel/editor/fx_eq_ui.hpp"
#include "korvel/editor/svg_text.hpp"
#include "tests/support/panel_image.hpp"
#include "tests/support/text_find.hpp"
#include "tests/support/xml_check.hpp"

namespace korvel {
namespace {

using test::contains;
using test::count_of;

// Compares the SVG text only. The image test reads several of these same SVG files from the test
// data directory and rasterises them, so an intended change of look has to reach the SVG files
// before the images are written again.
void expect_golden(const std::string& name, const std::string& svg) {
  test::expect_golden_svg(name, svg);
}

// GoogleTest builds a new fixture for each TEST_F, so changes to params or state never reach
// another test.
class Panel : public ::testing::Test {
 protected:
  // Held by pointer so that a test can swap in a whole new default set; frame() dereferences it on
  // each call and so draws the new one.
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  PanelState state;
  Panel() { state.shown_name = std::string(kInitPresetName); }
  // The id must name an existing parameter, because the lookup's result is dereferenced here.
  Parameter& param(std::string_view id) { return *param_by_id(*params, id); }
  std::string frame() const { return render_panel_svg(*params, state); }
};

// The states kept as golden frames (their PNGs are rendered from the same).
TEST_F(Panel, GoldenFrames) {
  expect_golden("panel_default", frame());
  {
    const std::string a = frame();
    EXPECT_EQ(a, frame());  // the same state gives the same bytes
    EXPECT_TRUE(
        a.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1120\" height=\"760\" "
                      "viewBox=\"0 0 1120 760\"><rect width=\"1120\" height=\"760\" rx=\"12\" "
                      "fill=\"#141819\"/><g font-family=\"URW Gothic, sans-serif\">"));
    EXPECT_TRUE(a.ends_with("</g></svg>"));
  }

  // Every switch on (and the multi-stage envelope), every key held, full meters.
  for (const PanelControl& row : synth_panel_controls())
    if (is_switch_box(row.id)) param(row.id).set_plain(1);
  param("noise_color").set_plain(1);
  param("mseg_enable").set_plain(1);
  // One bit per key: 24 set bits for the 24 keys drawn.
  state.key_mask = 0xFFFFFF;
  state.output_meter = 1.0f;
  state.voice_meter = 1.0f;
  state.modified = true;
  expect_golden("panel_switches_on", frame());

  // Every control at either end of its range, hovered knob included.
  auto params_at = [&](float normalized) {
    // Goes by index through the whole parameter set, so parameters without a control on this page
    // move to the end of their range too.
    for (std::size_t i = 0; i < kParamCount; ++i) (*params)[i].set_normalized(normalized);
  };
  // Drops the key mask, meters and modified mark of the previous frame. The name has to be set
  // again, since the fixture's constructor ran only once.
  state = PanelState{};
  state.shown_name = std::string(kInitPresetName);
  params_at(0.0f);
  // An index into the rows of synth_panel_controls(). It stays set for the maximum frame as well,
  // so both ends show the knob hovered.
  state.hovered_control = 5;  // CUTOFF
  expect_golden("panel_knobs_min", frame());
  params_at(1.0f);
  expect_golden("panel_knobs_max", frame());
  params_at(0.0f);
  params = SynthParams::make_default();

  state.hovered_control.reset();
  // Mixes UTF-8 sequences of different lengths with markup characters in an overlong name. The
  // letters after some escapes are written as \x63 and \x64 because a hex escape takes in every
  // hex digit that follows it: a plain "c" there would become part of the escape.
  state.shown_name =
      "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xCE\xA3\xCF\x8D\xCE\xBD\xCE\xB8\xCE\xB5\xCF\x83"
      "\xCE\xB7 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xB7\xE3\x83\xB3\xE3\x82"
      "\xBB \xF0\x9F\x8E\xB9 \xE2\x80\x94 a name far longer than the preset bar & <wide>";
  state.modified = true;
  expect_golden("panel_unicode_name", frame());

  // A sound's description from outside, shown in the status line.
  state.shown_name = "Tab\there";
  // Control bytes, ready-made markup, a noncharacter and broken UTF-8 in one line. The zero byte
  // is appended as a string of its own, because a literal converted from a char pointer ends at
  // its first zero.
  state.status_line = std::string("Bell \x01\x02 tone <b>&amp; \"lead\"\x0B\x1F \xEF\xBF\xBE end") +
                      std::string(1, '\0') + "\xFF\xC3( bytes";
  expect_golden("panel_forbidden_chars", frame());
}

// Each overlay has its own open flag, and the previous one is cleared before the next is set, so
// each golden frame shows a single overlay.
TEST_F(Panel, OverlayGoldenFrames) {
  for (const char* name :
       {"Foundation", "Deep Sub", "Init \xE2\x80\x94 Korvel", "Rubber <&> Bass"}) {
    Preset p;
    p.name = name;
    p.category = "Bass";
    // The window narrows library_view itself when a search is typed. Here the list is filled by
    // hand, so it need not agree with the search text below.
    state.library_view.push_back(p);
  }
  state.library_open = true;
  state.library_search = "bass";
  expect_golden("panel_library", frame());

  state.library_open = false;
  state.save_open = true;
  state.save_name = "My & Sound";
  state.save_category = 3;
  state.status_line = "Choose a name; click category to change it.";
  expect_golden("panel_save_dialog", frame());

  state.save_open = false;
  state.about_open = true;
  expect_golden("panel_about", frame());
}

// The lit count is the level times 16, rounded down and held to 0..16: 0.0624 gives 0.9984 and
// lights none, 0.0625 gives exactly 1, 1.7 stops at 16. NaN has to count as silence.
TEST_F(Panel, OutputMeterSegments) {
  const struct {
    float level;
    int lit;
  } cases[] = {{0.0f, 0},  {0.0624f, 0}, {0.0625f, 1},      {0.5f, 8},
               {1.7f, 16}, {-1.0f, 0},   {std::nanf(""), 0}};
  for (const auto& c : cases) {
    state.output_meter = c.level;
    const std::string svg = frame();
    EXPECT_EQ(count_of(svg, "y=\"576\" width=\"15\" height=\"25\" rx=\"2\" fill=\"#ed6c46\""),
              static_cast<std::size_t>(c.lit))
        << c.level;
    // Without the fill colour the pattern matches lit and dark segments alike, so the total must
    // stay 16 at any level.
    EXPECT_EQ(count_of(svg, "y=\"576\" width=\"15\" height=\"25\""), 16u);
  }
}

// The meter is held to 0..1; the inner circle takes it as its opacity and the outer one 0.22 of
// it. So 0.5 gives 0.5 and 0.11, and 2.0 gives 1 and 0.22.
TEST_F(Panel, VoiceLampOpacities) {
  const struct {
    float meter;
    const char *outer, *inner;
  } cases[] = {
      {0.5f, "0.11", "0.5"}, {0.0f, "0", "0"}, {2.0f, "0.22", "1"}, {std::nanf(""), "0", "0"}};
  for (const auto& c : cases) {
    state.voice_meter = c.meter;
    const std::string svg = frame();
    EXPECT_TRUE(contains(svg, std::string("r=\"10\" fill=\"#ed6c46\" opacity=\"") + c.outer + "\""))
        << c.meter;
    EXPECT_TRUE(contains(svg, std::string("r=\"5\" fill=\"#ff794b\" opacity=\"") + c.inner + "\""))
        << c.meter;
  }
}

TEST_F(Panel, VoiceModeCaptions) {
  param("mode").set_plain(1);
  std::string svg = frame();
  EXPECT_TRUE(contains(svg, ">7 \xC3\x97 SAW</text>"));
  EXPECT_TRUE(contains(svg, ">8 NOTE POLYPHONY</text>"));
  EXPECT_FALSE(contains(svg, "Korvel CIRCUIT CORE"));
  param("mode").set_plain(0);
  svg = frame();
  EXPECT_TRUE(contains(svg, ">2 \xC3\x97 VCO</text>"));
  EXPECT_TRUE(contains(svg, ">Korvel CIRCUIT CORE</text>"));
  EXPECT_TRUE(contains(svg, ">ONE LADDER. BIG SOUND.</text>"));
}

// Enable decides first: when on, the button is orange even at amount 0. When off, a non-zero
// amount, negative included, makes it white, and only zero leaves it plain.
TEST_F(Panel, EnvelopeButtonLooks) {
  const std::string white =
      "fill=\"#e5e7df\" stroke=\"#e5e7df\"/><text x=\"321\" y=\"712.5\" fill=\"#17191a\"";
  const std::string orange =
      "fill=\"#ed6c46\" stroke=\"#ed6c46\"/><text x=\"321\" y=\"712.5\" fill=\"#17191a\"";
  const std::string plain =
      "fill=\"#222628\" stroke=\"#3d4142\"/><text x=\"321\" y=\"712.5\" fill=\"#d8dad5\"";
  const struct {
    float enable, amount;
    // A reference to one of the strings above, which therefore have to outlive the table.
    const std::string& look;
  } cases[] = {{0, -0.3f, white}, {1, 0.5f, orange}, {1, 0, orange}, {0, 0, plain}};
  for (const auto& c : cases) {
    param("mseg_enable").set_plain(c.enable);
    param("mseg_amount").set_plain(c.amount);
    EXPECT_TRUE(
        contains(frame(), c.look + " font-size=\"11\" text-anchor=\"middle\">MULTI-STAGE ENV."))
        << c.enable << " " << c.amount;
  }
}

// The status line is cut to its first 100 characters: those must fill the whole text element, and
// the first 101 must appear nowhere.
TEST_F(Panel, StatusLineNameAndKeys) {
  std::string status;
  for (int i = 0; i < 150; ++i) status += static_cast<char>('a' + i % 26);
  state.status_line = status;
  state.shown_name = "A<B&C";
  // White and black keys aside, the rectangles checked below stand 24 apart from x = 420, so bit 0
  // lights x = 420 and bit 13 lights 420 + 13 * 24 = 732. Bit 24 must light nothing, which leaves
  // two lit of 24.
  state.key_mask = 1u | 1u << 13 | 1u << 24;  // bit 24 lies beyond the keyboard
  state.shown_category = "Lead";
  const std::string svg = frame();
  EXPECT_TRUE(contains(svg, ">" + status.substr(0, 100) + "</text>"));
  EXPECT_FALSE(contains(svg, status.substr(0, 101)));
  EXPECT_TRUE(contains(svg, ">A&lt;B&amp;C</text>"));
  EXPECT_TRUE(contains(svg, ">LEAD  /  512 FACTORY SOUNDS</text>"));
  EXPECT_TRUE(contains(
      svg, "<rect x=\"420\" y=\"687\" width=\"21\" height=\"43\" rx=\"3\" fill=\"#ed6c46\"/>"));
  EXPECT_TRUE(contains(
      svg, "<rect x=\"732\" y=\"687\" width=\"21\" height=\"43\" rx=\"3\" fill=\"#ed6c46\"/>"));
  EXPECT_TRUE(contains(
      svg, "<rect x=\"444\" y=\"687\" width=\"21\" height=\"43\" rx=\"3\" fill=\"#2b3437\"/>"));
  EXPECT_EQ(count_of(svg, "y=\"687\" width=\"21\" height=\"43\" rx=\"3\" fill=\"#ed6c46\""), 2u);
  EXPECT_EQ(count_of(svg, "y=\"687\" width=\"21\" height=\"43\""), 24u);
  state.modified = true;
  EXPECT_TRUE(contains(frame(), ">A&lt;B&amp;C \xE2\x80\xA2</text>"));
  // A category from a user's file is free text, in capitals by Unicode's
  // rules: "Bäß" is "BÄSS", not "BäSS".
  state.shown_category = "B\u00E4\u00DF";
  EXPECT_TRUE(contains(frame(), ">B\u00C4SS  /  512 FACTORY SOUNDS</text>"));
}

// The hover colour appears nowhere else in these frames, so searching for the bare colour is
// enough to prove that nothing is highlighted.
TEST_F(Panel, HoverColoursKnobsOnlyAndNeverOnTheFxPage) {
  state.hovered_control = 0;  // OUTPUT
  std::string svg = frame();
  EXPECT_TRUE(contains(svg, "stroke=\"#ff956f\" stroke-width=\"3\""));
  EXPECT_TRUE(
      contains(svg, "fill=\"#ff956f\" font-size=\"11\" text-anchor=\"middle\">7.00</text>"));
  state.hovered_control = 1;  // a box: no hover colour
  EXPECT_FALSE(contains(frame(), "#ff956f"));
  state.fx_page = true;
  state.hovered_control = 0;
  svg = frame();
  EXPECT_FALSE(contains(svg, "#ff956f"));
  // OUTPUT is drawn on the FX page too, so the missing hover colour above is not due to a missing
  // knob.
  EXPECT_TRUE(contains(svg, ">OUTPUT</text>"));
  EXPECT_FALSE(contains(svg, ">CUTOFF</text>"));
  EXPECT_FALSE(contains(svg, "01</text>"));  // no SYNTH page sections
  // The FX tab is lit, the SYNTH tab plain.
  EXPECT_TRUE(contains(
      svg, "<rect x=\"242\" y=\"72\" width=\"78\" height=\"26\" rx=\"4\" fill=\"#ed6c46\""));
  EXPECT_TRUE(contains(
      svg, "<rect x=\"242\" y=\"36\" width=\"78\" height=\"26\" rx=\"4\" fill=\"#222628\""));
}

TEST_F(Panel, ControlDrawing) {
  // The OUTPUT knob at 7 of 0..10: ticks, body, pointer, caption and value.
  std::string out;
  // Only the first row, OUTPUT, is drawn, so the tick count below belongs to one knob.
  draw_panel_controls(out, *params, synth_panel_controls().first<1>(), std::nullopt);
  EXPECT_EQ(count_of(out, "stroke=\"#525b5e\" stroke-width=\"1.4\"/>"), 11u);
  EXPECT_TRUE(
      contains(out,
               "<circle cx=\"1045\" cy=\"59\" r=\"22\" fill=\"#101415\" stroke=\"#3e474a\" "
               "stroke-width=\"2\"/><circle cx=\"1045\" cy=\"59\" r=\"17\" fill=\"#292f31\"/>"));
  EXPECT_TRUE(contains(out,
                       "<text x=\"1045\" y=\"18\" fill=\"#afb8b8\" font-size=\"10\" "
                       "text-anchor=\"middle\">OUTPUT</text>"));
  EXPECT_TRUE(contains(out, "<text x=\"1045\" y=\"109\" fill=\"#ed6c46\""));  // volume: y + r + 28
  // The first tick runs at -225 degrees from radius 29 to 33.
  const SvgPoint a = polar_point(1045, 59, -225, 29), b = polar_point(1045, 59, -225, 33);
  // The expected path is built with the drawing code's own helpers, so the digits agree to the
  // last place; this checks angle and radii, not polar_point itself.
  std::string tick;
  append_svg(tick, "<path d=\"M {} {} L {} {}\"", a.x, a.y, b.x, b.y);
  EXPECT_TRUE(contains(out, tick));

  // A mix knob turns its colours round; a switch shows caption and value and
  // is lit only above 0.5; a selector shows its caption above the box.
  const PanelControl rows[] = {
      {"fx_chorus_mix", "MIX", 100, 200, 19, 0, ControlKind::kKnob},
      {"arp_on", "ARP", 394, 532, 80, 30, ControlKind::kBox},
      {"fx_eq_on", "", 970, 144, 84, 27, ControlKind::kBox},
      {"arp_rate", "DIVISION", 646, 532, 100, 30, ControlKind::kBox},
  };
  param("arp_on").set_plain(1);
  // Emptied so that the checks below cannot match the OUTPUT knob drawn before.
  out.clear();
  draw_panel_controls(out, *params, rows, std::nullopt);
  EXPECT_TRUE(contains(out,
                       "stroke=\"#9b462f\" stroke-width=\"2\"/><circle cx=\"100\" cy=\"200\" "
                       "r=\"14\" fill=\"#ed6c46\"/>"));
  EXPECT_TRUE(contains(out, "stroke=\"#e5e7df\" stroke-width=\"3\""));
  // The switch's text is centred in its box: 394 + 80 / 2 = 434. Caption and value share one
  // string with two spaces between; the fx_eq_on row has an empty caption and shows its value
  // alone.
  EXPECT_TRUE(contains(out,
                       "<rect x=\"394\" y=\"532\" width=\"80\" height=\"30\" rx=\"4\" "
                       "fill=\"#ed6c46\" stroke=\"#ed6c46\"/><text x=\"434\" y=\"551\" "
                       "fill=\"#17191a\" font-size=\"11\" text-anchor=\"middle\">ARP  ON</text>"));
  EXPECT_TRUE(contains(out, "fill=\"#d8dad5\" font-size=\"11\" text-anchor=\"middle\">OFF</text>"));
  EXPECT_TRUE(contains(out,
                       "<text x=\"646\" y=\"523\" fill=\"#899598\" font-size=\"9\" "
                       "text-anchor=\"start\">DIVISION</text>"));
  EXPECT_FALSE(contains(out, ">ARP</text>"));
}

// EXPECT_DEATH runs the call in a child process and matches the message against its error output,
// so the stop does not end the test program.
TEST(PanelDeathTest, ControlWithoutParameterStops) {
  const auto params = SynthParams::make_default();
  const PanelControl row{"no_such", "X", 10, 10, 10, 0, ControlKind::kKnob};
  std::string out;
  EXPECT_DEATH(draw_panel_controls(out, *params, std::span(&row, 1), std::nullopt),
               "panel control exists");
}

}  // namespace
}  // namespace korvel
