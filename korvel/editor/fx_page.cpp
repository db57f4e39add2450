// The FX page's geometry and input: module layout, scrolling, the controls'
// places, the header drag, the arrows and the EQ slope strips.
#include "korvel/editor/fx_page.hpp"

#include <algorithm>
#include <cmath>

#include "korvel-core/base/stop.hpp"
#include "korvel/editor/fx_eq_ui.hpp"
#include "korvel/editor/fx_order.hpp"

namespace korvel {
namespace {

// The visible height is 674 - 132 and has to follow if either edge moves.
constexpr double kContentTop = 132, kContentBottom = 674, kVisibleHeight = 542;
constexpr double kModuleGap = 14;
constexpr double kEqHeight = 540;
constexpr double kDragThreshold = 5;    // px from the press before a drag moves
constexpr double kAutoScrollStep = 14;  // px per redraw tick near an edge
constexpr double kWheelLine = 70;       // px per wheel line
constexpr std::uint64_t kAfterLast = kFxKindCount;

double module_height(FxKind kind) {
  if (kind == FxKind::kEq) return kEqHeight;
  // Row 0 of the table is the header switch, so the grid holds rows - 1 controls: 9 of them take
  // two lines and give 2 x 110 + 80 = 300. The table must hold at least its switch, since the
  // subtraction is unsigned.
  const std::size_t rows = fx_module_controls(static_cast<std::size_t>(kind)).size();
  return std::ceil(static_cast<double>(rows - 1) / 8.0) * 110.0 + 80.0;
}

// The first slot whose module's middle lies below y, or 6.
std::uint64_t target_slot(const FxModuleLayout& layout, double scroll, double y) {
  for (std::size_t i = 0; i < layout.size(); ++i)
    if (y < layout[i].top - scroll + layout[i].height / 2) return i;
  return kAfterLast;
}

}  // namespace

FxModuleLayout fx_module_layout(const SynthParams& params) {
  const FxOrder order = fx_order_permutation(current_fx_order(params));
  FxModuleLayout layout{};
  double top = kContentTop;
  for (std::size_t slot = 0; slot < layout.size(); ++slot) {
    layout[slot] = {order[slot], top, module_height(order[slot])};
    top += layout[slot].height + kModuleGap;
  }
  return layout;
}

double fx_page_max_scroll(const SynthParams& params) {
  const FxModuleRow last = fx_module_layout(params).back();
  // The last module carries no trailing gap, so full scroll puts its lower edge exactly at 674.
  return std::max(0.0, last.top + last.height - kContentBottom);
}

double fx_scroll_by_lines(const SynthParams& params, double scroll, double lines) {
  return std::clamp(scroll - kWheelLine * lines, 0.0, fx_page_max_scroll(params));
}

bool fx_in_content_area(double x, double y) {
  return x >= 28 && x <= 1092 && y >= kContentTop && y <= kContentBottom;
}

FxScrollThumb fx_scroll_thumb(double max_scroll, double scroll) {
  // The thumb's share of the track equals the visible share of the stack: with 1238 to scroll, 542
  // x 542 / 1780 is about 165. The floor of 40 keeps it large enough to grab on a long stack.
  const double h = std::max(40.0, kVisibleHeight * kVisibleHeight / (kVisibleHeight + max_scroll));
  // With nothing to scroll the thumb stays at the top, and the division below by max_scroll is
  // avoided.
  if (!(max_scroll > 0)) return {kContentTop, h};
  const double at = std::min(max_scroll, std::max(0.0, scroll));
  return {kContentTop + at / max_scroll * (kVisibleHeight - h), h};
}

bool fx_on_scrollbar(double x, double y) {
  return x >= 1078 && x <= 1096 && y >= kContentTop && y <= kContentBottom;
}

double fx_scrollbar_grab(double max_scroll, double scroll, double y) {
  const FxScrollThumb thumb = fx_scroll_thumb(max_scroll, scroll);
  if (thumb.top <= y && y <= thumb.top + thumb.height) return y - thumb.top;
  // Off the thumb, the grab is its middle, so fx_scroll_from_scrollbar centres the thumb on the
  // pointer.
  return thumb.height / 2;
}

double fx_scroll_from_scrollbar(double max_scroll, double y, double grab) {
  // Thumb height depends only on max_scroll, so any scroll does for measuring the travel. With
  // 1238 to scroll the travel is about 377, and y 400 with a grab of 82.5 gives about 0.492 x 1238
  // = 609.
  const double travel = kVisibleHeight - fx_scroll_thumb(max_scroll, 0).height;
  if (travel <= 0) return 0;
  return std::clamp((y - grab - kContentTop) / travel, 0.0, 1.0) * max_scroll;
}

std::vector<PanelControl> fx_controls_layout(const SynthParams& params, double scroll) {
  std::vector<PanelControl> rows;
  rows.reserve(64);
  for (const FxModuleRow& module : fx_module_layout(params)) {
    const double s = module.top - scroll;
    const std::span<const FxControlRow> table =
        fx_module_controls(static_cast<std::size_t>(module.kind));
    rows.push_back({table[0].id, "", 970, s + 12, 84, 27, ControlKind::kBox});
    if (module.kind == FxKind::kEq) {
      const auto eq = fx_eq_controls_layout(s);
      rows.insert(rows.end(), eq.begin(), eq.end());
      continue;
    }
    for (std::size_t j = 0; j + 1 < table.size(); ++j) {
      const FxControlRow& row = table[j + 1];
      const double cx = 100.0 + 128.0 * static_cast<double>(j % 8);
      const double cy = s + 100.0 + 110.0 * static_cast<double>(j / 8);
      // A knob row holds its centre and radius, a box row its top left corner and size, hence the
      // shift by half the 104 width.
      if (row.kind == FxRowKind::kKnob)
        rows.push_back({row.id, row.caption, cx, cy, 19, 0, ControlKind::kKnob});
      else
        rows.push_back({row.id, row.caption, cx - 52, cy - 12, 104, 26, ControlKind::kBox});
    }
  }
  return rows;
}

std::vector<PanelControl> fx_eq_generic_rows(std::span<const PanelControl> rows) {
  std::vector<PanelControl> out;
  out.reserve(rows.size());
  for (const PanelControl& row : rows)
    if (!row.id.starts_with("fx_eq_") || row.id == "fx_eq_on" || row.id == "fx_eq_mix" ||
        row.id == "fx_eq_analog")
      out.push_back(row);
  return out;
}

std::optional<FxHeaderDrag> fx_header_press(const SynthParams& params, double scroll, double x,
                                            double y) {
  if (!fx_in_content_area(x, y) || x < 38 || x > 848) return std::nullopt;
  const FxModuleLayout layout = fx_module_layout(params);
  for (std::size_t slot = 0; slot < layout.size(); ++slot) {
    const double s = layout[slot].top - scroll;
    if (y < s + 6 || y > s + 44) continue;
    FxHeaderDrag drag;
    // Source and target start equal, and the order is kept so that later steps can tell whether it
    // changed under the drag.
    drag.fx_order_at_press = current_fx_order(params);
    drag.source_slot = drag.target_slot = slot;
    drag.press_x = drag.current_x = x;
    drag.press_y = drag.current_y = y;
    return drag;
  }
  return std::nullopt;
}

void fx_header_drag_move(const SynthParams& params, double scroll, FxHeaderDrag& drag, double x,
                         double y) {
  drag.current_x = x;
  drag.current_y = y;
  // Only ever set here, so a drag brought back to its starting point still counts as moved.
  if (std::hypot(x - drag.press_x, y - drag.press_y) > kDragThreshold) drag.moved = true;
  drag.target_slot = target_slot(fx_module_layout(params), scroll, y);
}

FxDrop fx_header_drop(const SynthParams& params, double scroll, FxHeaderDrag& drag, double x,
                      double y) {
  fx_header_drag_move(params, scroll, drag, x, y);
  const FxDrop unchanged{false, drag.fx_order_at_press};
  // If the order changed since the press, the stored source slot may hold another module, so such
  // a drop is refused.
  if (!drag.moved || !fx_in_content_area(x, y) ||
      current_fx_order(params) != drag.fx_order_at_press)
    return unchanged;
  if (drag.source_slot >= kFxKindCount) stop("FX source slot 0 to 5");
  const FxOrder old_order = fx_order_permutation(drag.fx_order_at_press);
  std::vector<FxKind> kinds(old_order.begin(), old_order.end());
  const FxKind moved = kinds[drag.source_slot];
  kinds.erase(kinds.begin() + static_cast<std::ptrdiff_t>(drag.source_slot));
  // Erasing the source moves later modules up one slot, so a target beyond it drops by one: source
  // 1 and target 4 insert at 3, target 6 at 5. A target equal to source or source + 1 restores the
  // old order.
  std::uint64_t at = drag.source_slot < drag.target_slot ? drag.target_slot - 1 : drag.target_slot;
  at = std::min<std::uint64_t>(at, kFxKindCount - 1);
  kinds.insert(kinds.begin() + static_cast<std::ptrdiff_t>(at), moved);
  FxOrder new_order{};
  std::copy(kinds.begin(), kinds.end(), new_order.begin());
  const std::uint64_t code = fx_order_index(new_order);
  return {code != drag.fx_order_at_press, code};
}

bool fx_header_drag_tick(const SynthParams& params, double& scroll, FxHeaderDrag& drag) {
  if (current_fx_order(params) != drag.fx_order_at_press) return false;
  if (!drag.moved || drag.current_x < 28 || drag.current_x >= 1092) return true;
  // The scroll zones begin 24 px inside the content area and have no outer limit, so a cursor
  // above or below the area keeps scrolling while x stays within it.
  const double step = drag.current_y < 156   ? -kAutoScrollStep
                      : drag.current_y > 650 ? kAutoScrollStep
                                             : 0.0;
  scroll = std::min(fx_page_max_scroll(params), std::max(0.0, scroll + step));
  // The modules slide under a resting cursor, so the target is worked out again without a mouse
  // move.
  drag.target_slot = target_slot(fx_module_layout(params), scroll, drag.current_y);
  return true;
}

std::optional<FxArrow> fx_header_arrow_hit(const SynthParams& params, double scroll, double x,
                                           double y) {
  if (!fx_in_content_area(x, y)) return std::nullopt;
  const FxModuleLayout layout = fx_module_layout(params);
  for (std::size_t slot = 0; slot < layout.size(); ++slot) {
    const double s = layout[slot].top - scroll;
    if (y < s + 12 || y > s + 39) continue;
    if (x >= 866 && x <= 902 && slot >= 1) return FxArrow{slot, -1};
    if (x >= 912 && x <= 948 && slot + 1 < layout.size()) return FxArrow{slot, +1};
  }
  return std::nullopt;
}

std::uint64_t fx_order_after_arrow(std::uint64_t code, const FxArrow& arrow) {
  // Slots are unsigned: an up arrow on slot 0 wraps to a huge number, which is stopped by the same
  // range test as a down arrow on slot 5.
  const std::size_t other = arrow.direction < 0 ? arrow.slot - 1 : arrow.slot + 1;
  if (arrow.slot >= kFxKindCount || other >= kFxKindCount) stop("FX arrow slot 0 to 5");
  FxOrder order = fx_order_permutation(code);
  std::swap(order[arrow.slot], order[other]);
  return fx_order_index(order);
}

std::optional<FxSlopeHit> fx_eq_slope_hit(const SynthParams& params, double scroll, double x,
                                          double y) {
  if (!fx_in_content_area(x, y)) return std::nullopt;
  double eq_top = 0;
  for (const FxModuleRow& module : fx_module_layout(params))
    if (module.kind == FxKind::kEq) eq_top = module.top - scroll;
  // Into the EQ panel's own drawing coordinates.
  const double u = (x - 48) / kEqScale + 28;
  // Inverse of screen_y in fx_eq_controls_layout; the two have to change together.
  const double v = (y - eq_top - 56) / kEqScale + 117;
  // Boxes repeat every 24 with 22 filled: u = 110 is 50 in, box 2, while u = 107 is 47 in, 23 into
  // its cell and thus in the gap.
  if (!(u >= 60 && u < 178) || std::fmod(u - 60, 24) > 22) return std::nullopt;
  const int value = static_cast<int>((u - 60) / 24);
  if (v >= 226 && v <= 247) return FxSlopeHit{"fx_eq_low_slope", value};
  if (v >= 362 && v <= 383) return FxSlopeHit{"fx_eq_high_slope", value};
  return std::nullopt;
}

}  // namespace korvel
