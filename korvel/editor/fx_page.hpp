// The FX page: the six effect modules stacked in the current `fx_order`
// inside a scrolling content area (x 28..1092, y 132..674, ends included),
// each with a header (slot number and title, drag hint, UP and DN buttons, the
// ON switch) and its controls; the header drag that reorders the modules with
// auto-scroll near the area's edges, the arrow buttons, the EQ slope strips,
// the scrollbar, and the page's SVG text. Everything is a function of the
// parameters and the window's scroll and drag; the window's dispatch and
// redraw tick call it and write `fx_order` and the controls through the GUI
// context. Everything runs on the editor's thread. [main]
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/editor/controls.hpp"
#include "korvel/editor/panel_state.hpp"
#include "korvel/fx/settings.hpp"
#include "korvel/params.hpp"

namespace korvel {

// One effects slot's module: its kind, and its frame's unscrolled top and
// height in logical pixels (drawn at top - fx_scroll).
struct FxModuleRow {
  FxKind kind = FxKind::kEq;
  double top = 0.0;
  double height = 0.0;
};
using FxModuleLayout = std::array<FxModuleRow, kFxKindCount>;

// The modules in slot order for the current `fx_order`: from y 132, the EQ
// 540 high, the others 80 plus 110 per row of eight controls, 14 apart.
FxModuleLayout fx_module_layout(const SynthParams& params);
// How far the page scrolls: the stack's end below the area's bottom (1238
// with the fixed module sizes), at least 0.
double fx_page_max_scroll(const SynthParams& params);
// A scroll moved by wheel lines (70 px each, positive towards the top), kept
// within 0..max.
double fx_scroll_by_lines(const SynthParams& params, double scroll, double lines);

bool fx_in_content_area(double x, double y);

// The scrollbar: its track x 1084..1091, y 132..674, and the thumb.
struct FxScrollThumb {
  double top = 132.0;
  double height = 542.0;
};
FxScrollThumb fx_scroll_thumb(double max_scroll, double scroll);
// A left press here starts the scrollbar drag (1078 <= x <= 1096, 132 <= y <= 674).
bool fx_on_scrollbar(double x, double y);
// The grab of a press at y: its distance below the thumb's top when it lies
// on the thumb, else half the thumb's height.
double fx_scrollbar_grab(double max_scroll, double scroll, double y);
// The scroll a scrollbar drag sets with the pointer at y.
double fx_scroll_from_scrollbar(double max_scroll, double y, double grab);

// The page's controls in screen position for a scroll: per module in slot
// order its header switch, then the EQ's own rows or the module's rows in a
// grid of eight columns. The window's control list puts the OUTPUT knob
// before them.
std::vector<PanelControl> fx_controls_layout(const SynthParams& params, double scroll);
// The rows the generic control drawing draws: all but the EQ's, of which only
// ON, MIX and ANALOG (the EQ panel draws its dial and slope strips itself).
std::vector<PanelControl> fx_eq_generic_rows(std::span<const PanelControl> rows);

// A left press on a header band (38 <= x <= 848, 6..44 px below a module's
// top) starts a header drag; none elsewhere.
std::optional<FxHeaderDrag> fx_header_press(const SynthParams& params, double scroll, double x,
                                            double y);
// A cursor move (or a scroll) during the drag: the cursor is kept, `moved`
// set once it is more than 5 px from the press, and the target slot becomes
// the first module whose middle lies below the cursor (6: after the last).
void fx_header_drag_move(const SynthParams& params, double scroll, FxHeaderDrag& drag, double x,
                         double y);
// The left release: the drag move for the release point, then, when the drag
// moved, the release lies in the content area and `fx_order` is what it was at
// the press, the source module is moved before the target slot. `changed` is
// false when the order stays as it was.
struct FxDrop {
  bool changed = false;
  std::uint64_t order = 0;
};
FxDrop fx_header_drop(const SynthParams& params, double scroll, FxHeaderDrag& drag, double x,
                      double y);
// The redraw tick during a drag: false when `fx_order` changed since the
// press (the drag ends, nothing written); else a moving drag with the cursor
// near the area's top or bottom scrolls the page by 14 px and re-aims.
bool fx_header_drag_tick(const SynthParams& params, double& scroll, FxHeaderDrag& drag);

// UP (slots 1..5) and DN (slots 0..4) of a module header, either button.
struct FxArrow {
  std::size_t slot = 0;
  int direction = 0;  // -1 up, +1 down
};
std::optional<FxArrow> fx_header_arrow_hit(const SynthParams& params, double scroll, double x,
                                           double y);
// The order with the arrow's module swapped with its neighbour.
std::uint64_t fx_order_after_arrow(std::uint64_t code, const FxArrow& arrow);

// A press on one of the five boxes of the EQ's low or high slope strip.
struct FxSlopeHit {
  std::string_view id;  // `fx_eq_low_slope` or `fx_eq_high_slope`
  int value = 0;        // 0..4
};
std::optional<FxSlopeHit> fx_eq_slope_hit(const SynthParams& params, double scroll, double x,
                                          double y);

// Appends the page: module frames, headers, the EQ panel, the controls (the
// window's hovered control, an index into its list with the OUTPUT knob
// first, drawn highlighted), the drag's source frame and drop line, and the
// scrollbar.
void fx_page_svg(std::string& out, const SynthParams& params, const PanelState& state);

}  // namespace korvel
