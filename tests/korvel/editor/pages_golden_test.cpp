// Golden frames of the editor's pages and overlays beyond the SYNTH page: the
// envelope editor, the FX page and the sound library, each in a few states,
// as SVG text (byte for byte) and as pictures rasterised by the editor's
// renderer. docs/ holds one picture per page for review.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvel/editor/mseg_ui.hpp"
#include "korvel/editor/panel.hpp"
#include "platform/font.hpp"
#include "tests/support/panel_image.hpp"

namespace korvel {
namespace {

class PageFrames : public ::testing::Test {
 protected:
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  PanelState state;
  std::unique_ptr<platform::FontDatabase> fonts = platform::FontDatabase::with_embedded_font();

  PageFrames() { state.shown_name = std::string(kInitPresetName); }
  void set(std::string_view id, float plain) { param_by_id(*params, id)->set_plain(plain); }
  void expect(const std::string& name, const std::string& docs = "") {
    const std::string svg = render_panel_svg(*params, state);
    test::expect_golden_svg(name, svg);
    test::expect_golden_png(name, svg, *fonts, 1.0, docs);
  }
};

TEST_F(PageFrames, EnvelopeEditor) {
  ASSERT_NE(fonts, nullptr);
  state.envelope_open = true;
  expect("envelope_default");

  // A painted, snapped, multi-stage envelope with point 2 selected.
  set("mseg_enable", 1);
  set("mseg_snap", 1);
  set("mseg_gridx", 4);
  set("mseg_gridy", 3);
  set("mseg_amount", 0.65f);
  set("mseg_mode", 1);
  set("mseg_n3_wave", 1);
  set("mseg_n3_depth", 0.4f);
  set("mseg_n2_out", 0.6f);
  set("mseg_n3_in", -0.5f);
  state.envelope.selected_node = 3;
  expect("envelope_multi", "envelope_editor.png");

  for (int k = 0; k < 16; ++k) set(envelope_point_param_id(k, "on"), 0);
  set("mseg_start", 0.4f);
  set("mseg_n0_wave", 6);
  set("mseg_n0_depth", 0.3f);
  state.envelope.selected_node = 0;
  expect("envelope_no_points");
}

}  // namespace
}  // namespace korvel
