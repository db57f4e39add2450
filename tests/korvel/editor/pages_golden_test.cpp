// Golden frames of the editor's pages and overlays beyond the SYNTH page: the
// envelope editor, the FX page and the sound library, each in a few states,
// as SVG text (byte for byte) and as pictures rasterised by the editor's
// renderer. docs/ holds one picture per page for review.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "graphics/font.hpp"
#include "korvel/editor/fx_page.hpp"
#include "korvel/editor/mseg_ui.hpp"
#include "korvel/editor/panel.hpp"
#include "tests/korvel/editor/editor_harness.hpp"
#include "tests/support/panel_image.hpp"
#include "tests/support/sound_files.hpp"

namespace korvel {
namespace {

class PageFrames : public ::testing::Test {
 protected:
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  PanelState state;
  std::unique_ptr<graphics::FontDatabase> fonts = graphics::FontDatabase::with_embedded_font();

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

TEST_F(PageFrames, FxPage) {
  ASSERT_NE(fonts, nullptr);
  state.fx_page = true;
  expect("fx_page_default");

  // Scrolled to the inflator, phaser and chorus with the phaser's header
  // dragged towards the stereo delay's slot, the phaser's RATE knob hovered
  // and some modules on.
  set("fx_infl_on", 1);
  set("fx_phaser_on", 1);
  set("fx_phaser_rate", 1.5f);
  set("fx_phaser_stages", 8);
  set("fx_chorus_mode", 2);
  set("fx_infl_amount", 0.8f);
  state.fx_scroll = 640;
  const std::vector<PanelControl> rows = fx_controls_layout(*params, state.fx_scroll);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == "fx_phaser_rate") state.hovered_control = i + 1;  // after OUTPUT
  FxHeaderDrag drag;
  drag.source_slot = 2;
  drag.target_slot = 4;
  drag.moved = true;
  state.fx_header_drag = drag;
  expect("fx_page_drag", "fx_page.png");

  // Reverb first and the EQ last, every effect on, the stereo delay in view.
  state.hovered_control.reset();
  state.fx_header_drag.reset();
  set("fx_order", 719);
  for (const char* id : {"fx_eq_on", "fx_infl_on", "fx_phaser_on", "fx_chorus_on", "fx_delay_on",
                         "fx_reverb_on", "fx_delay_sync", "fx_delay_ping", "fx_eq_analog"})
    set(id, 1);
  set("fx_delay_link", 0);
  set("fx_eq_low_slope", 4);
  set("fx_eq_tilt", 6.5f);
  set("fx_delay_div_l", 9);
  state.fx_scroll = 150;
  expect("fx_page_reordered");
}

// The sound library and the save dialog as the window leaves them after
// the user's clicks and keys, over the test library (40 Bass sounds, then
// the test bank).
TEST(LibraryFrames, LibraryAndSaveDialog) {
  auto fonts = graphics::FontDatabase::with_embedded_font();
  ASSERT_NE(fonts, nullptr);
  test::Harness h;
  const auto frame = [&] {
    h.w().render();  // refreshes the shown name, category and modified mark
    return render_panel_svg(*h.params, h.w().view);
  };
  const auto expect = [&](const std::string& name, const std::string& docs = "") {
    const std::string svg = frame();
    test::expect_golden_svg(name, svg);
    test::expect_golden_png(name, svg, *fonts, 1.0, docs);
  };
  h.click(835, 60);                       // next: the first Bass sound
  h.click(835, 60);                       // and the second, drawn selected
  h.click(500, 60);                       // the library opens over the page
  h.key(platform::NamedKey::arrow_down);  // the third, from the keyboard
  expect("library_bass");

  h.type("ee");  // narrows to the names holding "ee"
  expect("library_search");

  // A name whose user file exists is refused; the dialog stays with the reason.
  test::ScratchDir dir;
  test::ScopedEnv env("KORVEL_PRESETS", dir.path().string());
  test::write_bytes(dir / "user-My Bass.korvel", "{}");
  h.key(platform::NamedKey::escape);
  h.click(890, 60);   // SAVE opens the dialog
  h.click(400, 410);  // category: Lead
  h.type("My Bass");
  h.key(platform::NamedKey::enter);
  ASSERT_TRUE(h.w().view.save_open);
  expect("save_dialog_refused");
}

}  // namespace
}  // namespace korvel
