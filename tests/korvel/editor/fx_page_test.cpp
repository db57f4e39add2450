// The FX page's geometry, header drag, arrows, slope strips, scrollbar and
// drawing as functions, and the page through the editor window: every
// module's controls, the header drag with its gestures, Escape, an outside
// change of the order, auto-scroll, the wheel and the scrollbar.
#include "korvel/editor/fx_page.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "korvel/editor/fx_order.hpp"
#include "korvel/editor/value_text.hpp"
#include "tests/korvel/editor/editor_harness.hpp"
#include "tests/support/text_find.hpp"

namespace korvel::test {
namespace {

using K = FxKind;
using platform::MouseButton;
using platform::NamedKey;

constexpr double kMaxScroll = 1238;
constexpr FxOrder kDefault = {K::kEq, K::kInflator, K::kPhaser, K::kChorus, K::kDelay, K::kReverb};

void set_order(SynthParams& params, std::uint64_t code) {
  ASSERT_TRUE(param_by_id(params, "fx_order")->set_plain(static_cast<float>(code)));
}

TEST(FxPageLayout, ModulesStackInSlotOrder) {
  const auto params = SynthParams::make_default();
  const struct {
    std::uint64_t code;
    FxOrder kinds;
    double tops[6];
  } cases[] = {
      {0, kDefault, {132, 686, 890, 1094, 1298, 1722}},
      // Reverb, stereo delay, chorus, phaser, inflator, EQ.
      {719,
       {K::kReverb, K::kDelay, K::kChorus, K::kPhaser, K::kInflator, K::kEq},
       {132, 336, 760, 964, 1168, 1372}},
  };
  for (const auto& c : cases) {
    set_order(*params, c.code);
    const FxModuleLayout layout = fx_module_layout(*params);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(layout[i].kind, c.kinds[i]) << c.code << " slot " << i;
      EXPECT_EQ(layout[i].top, c.tops[i]) << c.code << " slot " << i;
      const double height = c.kinds[i] == K::kEq ? 540 : c.kinds[i] == K::kDelay ? 410 : 190;
      EXPECT_EQ(layout[i].height, height);
    }
    EXPECT_EQ(layout[5].top + layout[5].height, 1912);  // whatever the order
    EXPECT_EQ(fx_page_max_scroll(*params), kMaxScroll);
  }
}

TEST(FxPageLayout, ScrollbarAndWheel) {
  const auto params = SynthParams::make_default();
  // 542 of 1780 px visible: the thumb is 542 * 542 / 1780 high.
  const double h = 542.0 * 542.0 / 1780.0;
  EXPECT_NEAR(h, 165.04, 0.005);
  const struct {
    double scroll, top;
  } thumbs[] = {{0, 132},
                {kMaxScroll, 674 - h},
                {kMaxScroll / 2, 132 + (542 - h) / 2},
                {-50, 132},
                {5000, 674 - h}};
  for (const auto& t : thumbs) {
    const FxScrollThumb thumb = fx_scroll_thumb(kMaxScroll, t.scroll);
    EXPECT_NEAR(thumb.top, t.top, 1e-9) << t.scroll;
    EXPECT_NEAR(thumb.height, h, 1e-9);
  }
  EXPECT_EQ(fx_scroll_thumb(0, 0).top, 132);  // nothing to scroll
  EXPECT_EQ(fx_scroll_thumb(0, 0).height, 542);
  EXPECT_EQ(fx_scroll_thumb(1e9, 0).height, 40);  // never thinner than 40

  // Grabbed on the thumb it keeps its offset; elsewhere at its middle.
  EXPECT_EQ(fx_scrollbar_grab(kMaxScroll, 0, 142), 10);
  EXPECT_NEAR(fx_scrollbar_grab(kMaxScroll, 0, 500), h / 2, 1e-9);
  EXPECT_NEAR(fx_scroll_from_scrollbar(kMaxScroll, 142 + (542 - h) / 2, 10), kMaxScroll / 2, 1e-9);
  EXPECT_EQ(fx_scroll_from_scrollbar(kMaxScroll, 0, 10), 0);
  EXPECT_EQ(fx_scroll_from_scrollbar(kMaxScroll, 9999, 10), kMaxScroll);
  EXPECT_EQ(fx_scroll_from_scrollbar(0, 400, 10), 0);

  EXPECT_EQ(fx_scroll_by_lines(*params, 0, -2), 140);  // downwards
  EXPECT_EQ(fx_scroll_by_lines(*params, 100, 3), 0);
  EXPECT_EQ(fx_scroll_by_lines(*params, 1200, -1), kMaxScroll);
  EXPECT_EQ(fx_scroll_by_lines(*params, 300, 0.5), 265);
}

const PanelControl* find_row(const std::vector<PanelControl>& rows, std::string_view id) {
  for (const PanelControl& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

TEST(FxPageLayout, ControlsInScreenPosition) {
  const auto params = SynthParams::make_default();
  const std::vector<PanelControl> rows = fx_controls_layout(*params, 100);
  // 6 header switches, the EQ's 13 rows and the other modules' 7 + 7 + 5 + 18 + 7.
  ASSERT_EQ(rows.size(), 63u);
  const struct {
    const char* id;
    ControlKind kind;
    double x, y, w, h;
  } cases[] = {
      {"fx_eq_on", ControlKind::kBox, 970, 132 + 12 - 100, 84, 27},
      {"fx_eq_mix", ControlKind::kKnob, 941, 614 - 100, 19, 19},
      {"fx_infl_on", ControlKind::kBox, 970, 686 + 12 - 100, 84, 27},
      {"fx_infl_input", ControlKind::kKnob, 100, 686 + 100 - 100, 19, 0},  // column 0
      {"fx_infl_clip", ControlKind::kBox, 484 - 52, 686 - 12, 104, 26},    // column 3
      {"fx_phaser_stages", ControlKind::kBox, 484 - 52, 890 - 12, 104, 26},
      {"fx_chorus_mix", ControlKind::kKnob, 612, 1094, 19, 0},       // column 4
      {"fx_delay_diffusion", ControlKind::kBox, 0, 0, 0, 0},         // checked below
      {"fx_delay_mix", ControlKind::kKnob, 228, 1298 + 220, 19, 0},  // row 2, column 1
      {"fx_reverb_mix", ControlKind::kKnob, 868, 1722, 19, 0},       // column 6
  };
  for (const auto& c : cases) {
    const PanelControl* r = find_row(rows, c.id);
    ASSERT_NE(r, nullptr) << c.id;
    if (c.w == 0) continue;
    EXPECT_EQ(r->kind, c.kind) << c.id;
    EXPECT_NEAR(r->x, c.x, 1e-9) << c.id;
    EXPECT_NEAR(r->y, c.y, 1e-9) << c.id;
    EXPECT_EQ(r->w, c.w) << c.id;
    EXPECT_EQ(r->h, c.h) << c.id;
  }
  EXPECT_TRUE(find_row(rows, "fx_eq_on")->caption.empty());  // the header switch shows ON / OFF
  EXPECT_EQ(find_row(rows, "fx_delay_diffusion")->kind, ControlKind::kKnob);

  // The EQ's dial and slope strips are drawn by its own panel.
  const std::vector<PanelControl> drawn = fx_eq_generic_rows(rows);
  EXPECT_EQ(drawn.size(), 63u - 11u);
  for (const char* id : {"fx_eq_on", "fx_eq_mix", "fx_eq_analog", "fx_infl_on"})
    EXPECT_NE(find_row(drawn, id), nullptr) << id;
  for (const char* id : {"fx_eq_tilt", "fx_eq_low_slope", "fx_eq_saturation"})
    EXPECT_EQ(find_row(drawn, id), nullptr) << id;
}

// A drag pressed on the source header at scroll 0 (or, for modules lower
// down, at the scroll that shows them) and released where the target slot
// is t: unscrolled heights between the modules' middles (402, 781, 985,
// 1189, 1503, 1817 in the default order).
struct Drop {
  double scroll, y;
};
constexpr Drop kDropFor[7] = {{0, 300},   {200, 400},  {480, 400},       {700, 400},
                              {900, 400}, {1200, 400}, {kMaxScroll, 612}};

TEST(FxHeaderDrag, DropsAtEveryPositionGiveTheOrder) {
  const auto params = SynthParams::make_default();
  const FxOrder unchanged = kDefault;
  const struct {
    std::size_t source;
    std::size_t target;
    FxOrder expected;
  } cases[] = {
      {0, 0, unchanged},
      {0, 1, unchanged},
      {0, 2, {K::kInflator, K::kEq, K::kPhaser, K::kChorus, K::kDelay, K::kReverb}},
      {0, 3, {K::kInflator, K::kPhaser, K::kEq, K::kChorus, K::kDelay, K::kReverb}},
      {0, 4, {K::kInflator, K::kPhaser, K::kChorus, K::kEq, K::kDelay, K::kReverb}},
      {0, 5, {K::kInflator, K::kPhaser, K::kChorus, K::kDelay, K::kEq, K::kReverb}},
      {0, 6, {K::kInflator, K::kPhaser, K::kChorus, K::kDelay, K::kReverb, K::kEq}},  // 153
      {2, 0, {K::kPhaser, K::kEq, K::kInflator, K::kChorus, K::kDelay, K::kReverb}},
      {2, 1, {K::kEq, K::kPhaser, K::kInflator, K::kChorus, K::kDelay, K::kReverb}},
      {2, 2, unchanged},
      {2, 3, unchanged},
      {2, 4, {K::kEq, K::kInflator, K::kChorus, K::kPhaser, K::kDelay, K::kReverb}},
      {2, 5, {K::kEq, K::kInflator, K::kChorus, K::kDelay, K::kPhaser, K::kReverb}},
      {2, 6, {K::kEq, K::kInflator, K::kChorus, K::kDelay, K::kReverb, K::kPhaser}},
      {5, 0, {K::kReverb, K::kEq, K::kInflator, K::kPhaser, K::kChorus, K::kDelay}},  // 600
      {5, 1, {K::kEq, K::kReverb, K::kInflator, K::kPhaser, K::kChorus, K::kDelay}},
      {5, 2, {K::kEq, K::kInflator, K::kReverb, K::kPhaser, K::kChorus, K::kDelay}},
      {5, 3, {K::kEq, K::kInflator, K::kPhaser, K::kReverb, K::kChorus, K::kDelay}},
      {5, 4, {K::kEq, K::kInflator, K::kPhaser, K::kChorus, K::kReverb, K::kDelay}},  // 1
      {5, 5, unchanged},
      {5, 6, unchanged},
  };
  const FxModuleLayout layout = fx_module_layout(*params);
  for (const auto& c : cases) {
    const double press_scroll = std::min(layout[c.source].top - 132, kMaxScroll);
    const double press_y = layout[c.source].top - press_scroll + 20;
    auto drag = fx_header_press(*params, press_scroll, 400, press_y);
    ASSERT_TRUE(drag) << c.source;
    EXPECT_EQ(drag->source_slot, c.source);
    const Drop at = kDropFor[c.target];
    const FxDrop drop = fx_header_drop(*params, at.scroll, *drag, 400, at.y);
    EXPECT_EQ(drag->target_slot, c.target) << c.source << " -> " << c.target;
    EXPECT_EQ(drop.order, fx_order_index(c.expected)) << c.source << " -> " << c.target;
    EXPECT_EQ(drop.changed, c.expected != unchanged) << c.source << " -> " << c.target;
  }
  EXPECT_EQ(fx_order_index(cases[6].expected), 153u);
  EXPECT_EQ(fx_order_index(cases[14].expected), 600u);
  EXPECT_EQ(fx_order_index(cases[18].expected), 1u);
}

TEST(FxHeaderDrag, PressBandsThresholdAndRefusedDrops) {
  const auto params = SynthParams::make_default();
  // The band: 38 <= x <= 848 and 6..44 px below the module's top, in the area.
  const struct {
    double scroll, x, y;
    bool starts;
    std::size_t slot;
  } presses[] = {{0, 38, 138, true, 0},     {0, 848, 176, true, 0},
                 {0, 37, 150, false, 0},    {0, 849, 150, false, 0},
                 {0, 400, 137, false, 0},   {0, 400, 177, false, 0},
                 {0, 400, 692, false, 0},   {554, 400, 138, true, 1},
                 {700, 400, 140, false, 0}, {kMaxScroll, 400, 674, false, 0}};
  for (const auto& p : presses) {
    const auto drag = fx_header_press(*params, p.scroll, p.x, p.y);
    EXPECT_EQ(drag.has_value(), p.starts) << p.scroll << " " << p.x << "," << p.y;
    if (drag && p.starts) {
      EXPECT_EQ(drag->source_slot, p.slot);
      EXPECT_EQ(drag->target_slot, p.slot);
      EXPECT_FALSE(drag->moved);
    }
  }

  // Exactly 5 px from the press is not yet a move; a drag that never moved
  // changes nothing wherever it is released.
  auto drag = *fx_header_press(*params, 0, 400, 150);
  fx_header_drag_move(*params, 0, drag, 403, 154);
  EXPECT_FALSE(drag.moved);
  fx_header_drag_move(*params, 0, drag, 400, 150);
  EXPECT_FALSE(fx_header_drop(*params, kMaxScroll, drag, 402, 152).changed);  // scrolled meanwhile
  // Once moved, it stays moved even back at the press point.
  drag = *fx_header_press(*params, 0, 400, 150);
  fx_header_drag_move(*params, 0, drag, 404, 154);
  EXPECT_TRUE(drag.moved);
  fx_header_drag_move(*params, 0, drag, 400, 150);
  EXPECT_TRUE(drag.moved);
  // Released outside the content area: nothing.
  EXPECT_FALSE(fx_header_drop(*params, kMaxScroll, drag, 400, 690).changed);
  // The order changed under the drag (host automation): nothing, and the
  // redraw tick ends the drag.
  drag = *fx_header_press(*params, 0, 400, 150);
  set_order(*params, 5);
  FxDrop drop = fx_header_drop(*params, kMaxScroll, drag, 400, 612);
  EXPECT_FALSE(drop.changed);
  double scroll = 0;
  EXPECT_FALSE(fx_header_drag_tick(*params, scroll, drag));
}

TEST(FxHeaderDragDeathTest, SourceSlotBeyondTheSixStops) {
  const auto params = SynthParams::make_default();
  FxHeaderDrag drag;
  drag.source_slot = 6;
  drag.moved = true;
  EXPECT_DEATH(fx_header_drop(*params, 0, drag, 400, 300), "FX source slot 0 to 5");
}

TEST(FxHeaderDrag, AutoScrollNearTheEdges) {
  const auto params = SynthParams::make_default();
  const struct {
    double scroll, x, y;
    bool moved;
    double after;
  } cases[] = {
      {300, 500, 155.9, true, 286}, {300, 500, 156, true, 300},  {300, 500, 650, true, 300},
      {300, 500, 650.1, true, 314}, {5, 500, 140, true, 0},      {1230, 500, 660, true, kMaxScroll},
      {300, 27.9, 140, true, 300},  {300, 1092, 660, true, 300}, {300, 28, 660, true, 314},
      {300, 500, 140, false, 300},
  };
  for (const auto& c : cases) {
    FxHeaderDrag drag;
    drag.current_x = c.x;
    drag.current_y = c.y;
    drag.moved = c.moved;
    drag.target_slot = 99;
    double scroll = c.scroll;
    EXPECT_TRUE(fx_header_drag_tick(*params, scroll, drag));
    EXPECT_EQ(scroll, c.after) << c.scroll << " " << c.x << "," << c.y;
    if (c.moved && c.x >= 28 && c.x < 1092) {
      EXPECT_LE(drag.target_slot, 6u);  // re-aimed
    }
  }
}

TEST(FxHeaderArrows, UpAndDownSwapNeighbours) {
  const auto params = SynthParams::make_default();
  const struct {
    double scroll, x, y;
    std::optional<std::size_t> slot;
    int direction;
  } cases[] = {
      {0, 880, 150, std::nullopt, 0},  // UP of the first module does nothing
      {0, 930, 150, 0, +1},
      {0, 912, 144, 0, +1},
      {0, 948, 171, 0, +1},
      {0, 930, 143.9, std::nullopt, 0},
      {0, 930, 171.1, std::nullopt, 0},
      {0, 905, 150, std::nullopt, 0},  // between the two
      {0, 866, 698, std::nullopt, 0},  // the inflator's UP, below the content area
      {554, 866, 144, 1, -1},
      {554, 902, 171, 1, -1},
      {1166, 930, 150, 4, +1},
      {kMaxScroll, 930, 500, std::nullopt, 0},  // DN of the last module does nothing
      {kMaxScroll, 884, 500, 5, -1},
  };
  for (const auto& c : cases) {
    const auto hit = fx_header_arrow_hit(*params, c.scroll, c.x, c.y);
    EXPECT_EQ(hit.has_value(), c.slot.has_value()) << c.x << "," << c.y;
    if (hit && c.slot) {
      EXPECT_EQ(hit->slot, *c.slot);
      EXPECT_EQ(hit->direction, c.direction);
    }
  }
  // DN of slot 4 swaps the last two (code 1), UP of slot 5 the same.
  EXPECT_EQ(fx_order_after_arrow(0, FxArrow{4, +1}), 1u);
  EXPECT_EQ(fx_order_after_arrow(0, FxArrow{5, -1}), 1u);
  EXPECT_EQ(fx_order_after_arrow(0, FxArrow{1, -1}), 120u);  // inflator first
  EXPECT_EQ(fx_order_after_arrow(120, FxArrow{0, +1}), 0u);
}

TEST(FxEqSlopes, FiveBoxesWithGapsOnEachStrip) {
  const auto params = SynthParams::make_default();
  const double k = 42.0 / 31.0;
  const auto at = [&](double u, double v, double eq_top) {
    return std::pair{(u - 28) * k + 48, (v - 117) * k + 56 + eq_top};
  };
  const struct {
    double u, v;
    const char* id;
    int value;
  } cases[] = {
      {60.5, 236, "fx_eq_low_slope", 0},
      {81.9, 226.1, "fx_eq_low_slope", 0},
      {83, 236, nullptr, 0},
      {84.5, 246.9, "fx_eq_low_slope", 1},
      {158, 236, "fx_eq_low_slope", 4},
      {177.9, 236, "fx_eq_low_slope", 4},
      {178.1, 236, nullptr, 0},
      {59.9, 236, nullptr, 0},
      {110, 362.1, "fx_eq_high_slope", 2},
      {140, 382.9, "fx_eq_high_slope", 3},
      {110, 250, nullptr, 0},
      {110, 225.5, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto [x, y] = at(c.u, c.v, 132);
    const auto hit = fx_eq_slope_hit(*params, 0, x, y);
    EXPECT_EQ(hit.has_value(), c.id != nullptr) << c.u << "," << c.v;
    if (hit && c.id) {
      EXPECT_EQ(hit->id, c.id);
      EXPECT_EQ(hit->value, c.value) << c.u;
    }
  }
  // The strips follow the EQ module: in slot 5 and scrolled to the end.
  set_order(*params, 153);
  const auto [x, y] = at(100, 236, 1372 - kMaxScroll);
  const auto moved = fx_eq_slope_hit(*params, kMaxScroll, x, y);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->value, 1);
  // Outside the content area nothing is hit.
  set_order(*params, 0);
  const auto [ox, oy] = at(100, 236, 132 - 300);
  EXPECT_FALSE(fx_eq_slope_hit(*params, 300, ox, oy));
}

TEST(FxPageDrawing, ModulesHeadersControlsAndScrollbar) {
  const auto params = SynthParams::make_default();
  PanelState state;
  std::string svg;
  fx_page_svg(svg, *params, state);
  EXPECT_TRUE(svg.starts_with(
      "<defs><clipPath id=\"fx-clip\"><rect x=\"28\" y=\"132\" width=\"1048\" "
      "height=\"542\"/></clipPath></defs><g clip-path=\"url(#fx-clip)\">"
      "<rect x=\"28\" y=\"132\" width=\"1048\" height=\"540\" rx=\"8\" fill=\"#1f2426\" "
      "stroke=\"#3d4142\"/><text x=\"48\" y=\"162\" fill=\"#e5e7df\" font-size=\"12\" "
      "text-anchor=\"start\">01  K EQ</text><text x=\"830\" y=\"162\" fill=\"#899598\" "
      "font-size=\"9\" text-anchor=\"end\">\xE2\x89\xA1  DRAG TO MOVE</text>"
      "<rect x=\"866\" y=\"144\" width=\"36\" height=\"27\" rx=\"4\" fill=\"#222628\" "
      "stroke=\"#3d4142\"/><text x=\"884\" y=\"161.5\" fill=\"#d8dad5\" font-size=\"11\" "
      "text-anchor=\"middle\">UP</text>"))
      << svg.substr(0, 800);
  for (const char* text :
       {">02  INFLATOR</text>", ">03  PHASER</text>", ">04  CHORUS</text>",
        ">05  STEREO DELAY</text>", ">06  REVERB</text>",
        "<rect x=\"28\" y=\"1298\" width=\"1048\" height=\"410\"",
        "<rect x=\"28\" y=\"1722\" width=\"1048\" height=\"190\"", ">K EQ / TILT EQUALIZER</text>",
        ">WOW / FLUTTER</text>", ">LINK  ON</text>", ">Q 0.71</text>"})
    EXPECT_TRUE(contains(svg, text)) << text;
  EXPECT_EQ(count_of(svg, ">UP</text>"), 6u);
  EXPECT_EQ(count_of(svg, ">DN</text>"), 6u);
  EXPECT_FALSE(contains(svg, "stroke-width=\"2\"/><rect x=\"866\""));  // no source outline
  EXPECT_FALSE(contains(svg, "H 1066"));                               // no drop line
  EXPECT_FALSE(contains(svg, "#ff956f"));                              // nothing hovered
  EXPECT_FALSE(contains(svg, ">TILT</text>"));  // the dial's knobs are the EQ panel's
  EXPECT_TRUE(svg.ends_with(
      "</g><rect x=\"1084\" y=\"132\" width=\"7\" height=\"542\" rx=\"3\" fill=\"#242c2e\"/>"
      "<rect x=\"1084\" y=\"132\" width=\"7\" height=\"165.03595505617977\" rx=\"3\" "
      "fill=\"#ed6c46\"/>"));

  // A moving drag from slot 3 aimed after the last module, scrolled to the
  // end: the source outline and the drop line 7 px below the stack.
  state.fx_scroll = kMaxScroll;
  state.fx_header_drag = FxHeaderDrag{};
  state.fx_header_drag->source_slot = 3;
  state.fx_header_drag->target_slot = 6;
  svg.clear();
  fx_page_svg(svg, *params, state);
  EXPECT_TRUE(contains(svg,
                       "<rect x=\"29\" y=\"-143\" width=\"1046\" height=\"188\" rx=\"8\" "
                       "fill=\"none\" stroke=\"#ed6c46\" stroke-width=\"2\"/>"));
  EXPECT_FALSE(contains(svg, "H 1066"));  // pressed, not yet moving
  state.fx_header_drag->moved = true;
  svg.clear();
  fx_page_svg(svg, *params, state);
  EXPECT_TRUE(contains(svg,
                       "<path d=\"M 38 672 H 1066\" stroke=\"#ed6c46\" stroke-width=\"3\"/>"
                       "<circle cx=\"38\" cy=\"672\" r=\"4\" fill=\"#e5e7df\"/></g>"));
  // Aimed at slot 5: 7 px above the reverb's top; at slot 0, clamped to 134.
  state.fx_header_drag->target_slot = 5;
  svg.clear();
  fx_page_svg(svg, *params, state);
  EXPECT_TRUE(contains(svg, "<path d=\"M 38 477 H 1066\""));
  state.fx_header_drag->target_slot = 0;
  svg.clear();
  fx_page_svg(svg, *params, state);
  EXPECT_TRUE(contains(svg, "<path d=\"M 38 134 H 1066\""));

  // The hovered control is an index into the window's list, OUTPUT first.
  const std::vector<PanelControl> rows = fx_controls_layout(*params, state.fx_scroll);
  std::size_t reverb_mix = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == "fx_reverb_mix") reverb_mix = i + 1;
  state.fx_header_drag.reset();
  state.hovered_control = reverb_mix;
  svg.clear();
  fx_page_svg(svg, *params, state);
  EXPECT_TRUE(contains(svg, "fill=\"#ff956f\" font-size=\"11\" text-anchor=\"middle\">" +
                                control_value_text(*params, "fx_reverb_mix") + "</text>"));
  state.hovered_control = 0;  // OUTPUT: not on this page's rows
  svg.clear();
  fx_page_svg(svg, *params, state);
  EXPECT_FALSE(contains(svg, "#ff956f"));
}

// ------------------------------------------------------------ the window

struct FxWindow : ::testing::Test {
  Harness h;
  void SetUp() override {
    h.click(280, 85);  // the FX tab
    ASSERT_TRUE(h.w().view.fx_page);
    h.context->calls.clear();
  }
  // The writes of one parameter since the last call, as begin/set/end counts.
  std::array<int, 3> writes(std::string_view id) {
    std::array<int, 3> n{};
    for (const auto& c : h.context->calls)
      if (c.index == h.index(id)) ++n[static_cast<std::size_t>(c.kind)];
    return n;
  }
  std::uint64_t order() const { return current_fx_order(*h.params); }
  void scroll_to(double scroll) { h.w().view.fx_scroll = scroll; }
};

bool in_module(FxKind kind, std::string_view id) {
  for (const FxControlRow& row : fx_module_controls(static_cast<std::size_t>(kind)))
    if (row.id == id) return true;
  return false;
}

// Every control of every module, pressed where the page draws it, reaches
// its own parameter: knobs turn with a drag, boxes step, the EQ dial's
// rings and slope strips take their own parameters.
TEST_F(FxWindow, EveryModulesControlsThroughThePointer) {
  const FxModuleLayout layout = fx_module_layout(*h.params);
  const double k = 42.0 / 31.0;
  std::size_t checked = 0;
  for (const FxModuleRow& module : layout) {
    const double scroll = std::min(module.top - 132, kMaxScroll);
    scroll_to(scroll);
    for (const PanelControl& row : fx_controls_layout(*h.params, scroll)) {
      if (!in_module(module.kind, row.id)) continue;
      double x = row.x, y = row.y;
      if (row.id == "fx_eq_q") x += 54 * k;      // the middle ring
      if (row.id == "fx_eq_pivot") x += 79 * k;  // the outer ring
      if (row.kind == ControlKind::kBox) {
        x += row.w / 2;
        y += row.h / 2;
      }
      if (row.id.ends_with("_slope")) {  // the fourth box: 48 dB/OCT
        x = row.x + 3.5 * 24 * k;
        param_by_id(*h.params, row.id)->set_plain(0);
      }
      const float before = h.normalized(row.id);
      h.context->calls.clear();
      if (row.kind == ControlKind::kKnob) {
        h.press(x, y);
        h.move(x, before > 0.5f ? y + 40 : y - 40);
        h.release();
      } else {
        h.click(x, y);
      }
      SCOPED_TRACE(std::string(row.id));
      ASSERT_FALSE(h.context->calls.empty());
      for (const auto& c : h.context->calls) EXPECT_EQ(c.index, h.index(row.id));
      EXPECT_EQ(h.all_open_gestures(), 0);
      if (row.id.ends_with("_slope"))
        EXPECT_EQ(h.plain(row.id), 3.0f);
      else
        EXPECT_NE(h.normalized(row.id), before);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 63u);
}

TEST_F(FxWindow, HeaderDragReordersAsOneGesture) {
  h.press(400, 150);  // the EQ's header
  ASSERT_TRUE(h.w().view.fx_header_drag);
  EXPECT_EQ(h.w().view.status_line, "DRAG FX HEADER / DROP AT ORANGE LINE / ESC TO CANCEL");
  EXPECT_EQ(h.w().modal_view(), ModalView::fx_header_drag);
  EXPECT_TRUE(h.shell.claim);  // Escape can reach the window
  // Down past the inflator's middle with the wheel's help, then release.
  h.move(400, 400);
  h.event(platform::WheelScrolled{-3, 0, false, {}});  // 210 px down; the drag survives
  ASSERT_TRUE(h.w().view.fx_header_drag);
  EXPECT_EQ(h.w().view.fx_scroll, 210);
  EXPECT_EQ(h.w().view.fx_header_drag->target_slot, 1u);  // 610 < 781
  h.move(400, 600);                                       // 810: past the inflator's middle
  EXPECT_EQ(h.w().view.fx_header_drag->target_slot, 2u);
  h.release();
  EXPECT_FALSE(h.w().view.fx_header_drag);
  EXPECT_EQ(order(), 120u);  // inflator, EQ, phaser, ...
  EXPECT_EQ(writes("fx_order"), (std::array<int, 3>{1, 1, 1}));
  EXPECT_EQ(h.w().view.status_line, "FX order updated.");

  // Pressed and released without moving: nothing is written.
  h.context->calls.clear();
  scroll_to(0);
  h.press(400, 150);
  h.move(403, 153);
  h.release();
  EXPECT_TRUE(h.context->calls.empty());
  // A right press on a header starts no drag.
  h.press(400, 150, MouseButton::right);
  EXPECT_FALSE(h.w().view.fx_header_drag);
  h.release(MouseButton::right);
}

TEST_F(FxWindow, EscapeOutsideChangesAndOtherButtonsCancelTheDrag) {
  h.press(400, 150);
  h.move(400, 600);
  EXPECT_TRUE(h.key(NamedKey::escape));
  EXPECT_FALSE(h.w().view.fx_header_drag);
  h.release();
  EXPECT_EQ(writes("fx_order")[1], 0);

  // Keys during a drag are swallowed.
  h.press(400, 150);
  EXPECT_TRUE(h.key(std::string("z")));
  // The host changes the order under the drag: the next redraw tick ends it.
  set_order(*h.params, 7);
  advance_ms(40);
  h.w().redraw_tick();
  EXPECT_FALSE(h.w().view.fx_header_drag);
  h.move(400, 600);
  h.release();
  EXPECT_EQ(order(), 7u);
  EXPECT_EQ(writes("fx_order")[1], 0);
}

TEST_F(FxWindow, AutoScrollFollowsTheRedrawTicks) {
  h.press(400, 150);
  h.move(400, 660);  // below 650: 14 px per redraw tick
  for (int i = 0; i < 5; ++i) {
    advance_ms(34);
    h.w().redraw_tick();
  }
  EXPECT_EQ(h.w().view.fx_scroll, 70);
  EXPECT_EQ(h.w().view.fx_header_drag->target_slot, 1u);  // 660 + 70 above the inflator's middle
  h.move(400, 140);                                       // above 156: back up, not below 0
  for (int i = 0; i < 8; ++i) {
    advance_ms(34);
    h.w().redraw_tick();
  }
  EXPECT_EQ(h.w().view.fx_scroll, 0);
  h.release();
}

TEST_F(FxWindow, WheelScrollsOverBoxesAndSpaceAndTurnsKnobs) {
  h.move(1000, 420);  // empty space inside the EQ module
  h.event(platform::WheelScrolled{-1, 0, false, {}});
  EXPECT_EQ(h.w().view.fx_scroll, 70);
  h.move(970 + 40, 686 + 12 + 10 - 70);  // the inflator's ON box
  ASSERT_TRUE(h.w().view.hovered_control);
  h.event(platform::WheelScrolled{0, -120, true, {}});  // 3 lines
  EXPECT_EQ(h.w().view.fx_scroll, 280);
  EXPECT_FALSE(h.w().view.hovered_control);
  EXPECT_TRUE(h.context->calls.empty());
  // Over a knob the wheel turns it: the inflator's INPUT knob.
  h.move(100, 786 - 280);
  const float before = h.normalized("fx_infl_input");
  h.event(platform::WheelScrolled{1, 0, false, {}});
  EXPECT_NEAR(h.normalized("fx_infl_input"), before + 0.02f, 1e-6);
  EXPECT_EQ(h.w().view.fx_scroll, 280);
  EXPECT_EQ(writes("fx_infl_input"), (std::array<int, 3>{1, 1, 1}));
  // Scrolling stops at both ends.
  h.move(1000, 140);
  h.event(platform::WheelScrolled{-100, 0, false, {}});
  EXPECT_EQ(h.w().view.fx_scroll, kMaxScroll);
  h.event(platform::WheelScrolled{100, 0, false, {}});
  EXPECT_EQ(h.w().view.fx_scroll, 0);
  // The scroll is kept over a page switch.
  h.event(platform::WheelScrolled{-2, 0, false, {}});
  h.click(280, 50);
  h.click(280, 85);
  EXPECT_EQ(h.w().view.fx_scroll, 140);
}

TEST_F(FxWindow, ScrollbarDragAndArrowsAndSlopes) {
  const double thumb = 542.0 * 542.0 / 1780.0;
  h.press(1086, 142);  // on the thumb, 10 px below its top
  EXPECT_TRUE(h.w().scrollbar_drag);
  EXPECT_EQ(h.w().view.fx_scroll, 0);
  h.move(1086, 142 + (542 - thumb) / 2);
  EXPECT_NEAR(h.w().view.fx_scroll, kMaxScroll / 2, 1e-9);
  h.move(1086, 900);
  EXPECT_EQ(h.w().view.fx_scroll, kMaxScroll);
  h.release();
  EXPECT_FALSE(h.w().scrollbar_drag);
  h.press(1080, 132);  // off the thumb: the thumb's middle jumps to the pointer
  EXPECT_EQ(h.w().view.fx_scroll, 0);
  h.release();
  h.press(1080, 132, MouseButton::right);  // the right button does not drag it
  EXPECT_FALSE(h.w().scrollbar_drag);
  h.release(MouseButton::right);
  EXPECT_TRUE(h.context->calls.empty());

  // DN of slot 4 (the stereo delay) with the right button swaps the last two.
  scroll_to(1166);
  h.click(930, 150, MouseButton::right);
  EXPECT_EQ(order(), 1u);
  EXPECT_EQ(writes("fx_order"), (std::array<int, 3>{1, 1, 1}));
  // The high-cut slope of the EQ, scrolled back to the top.
  scroll_to(0);
  const double k = 42.0 / 31.0;
  param_by_id(*h.params, "fx_eq_high_slope")->set_plain(0);
  h.click((170 - 28) * k + 48, (370 - 117) * k + 56 + 132, MouseButton::right);
  EXPECT_EQ(h.plain("fx_eq_high_slope"), 4.0f);
}

}  // namespace
}  // namespace korvel::test
