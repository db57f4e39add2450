// The FX page's SVG text: inside the content area's clip the six module
// frames with their headers, the EQ panel, the controls, the dragged
// module's outline and the drop line; the scrollbar outside the clip.
#include <algorithm>

#include "korvel/editor/fx_eq_ui.hpp"
#include "korvel/editor/fx_page.hpp"
#include "korvel/editor/panel.hpp"
#include "korvel/editor/svg_text.hpp"

namespace korvel {
namespace {

// The order must be that of FxKind's enumerators, because module_header indexes the table by the
// kind's numeric value, not by the slot.
constexpr std::string_view kTitles[kFxKindCount] = {"K EQ",   "INFLATOR",     "PHASER",
                                                    "CHORUS", "STEREO DELAY", "REVERB"};

// The box is 27 high and starts 12 below the module's top edge s. The label is anchored at its
// middle, so x + 18 is half of the 36 wide box.
void arrow_button(std::string& out, double x, double s, std::string_view label) {
  append_svg(out,
             "<rect x=\"{}\" y=\"{}\" width=\"36\" height=\"27\" rx=\"4\" fill=\"#222628\" "
             "stroke=\"#3d4142\"/>",
             x, s + 12);
  svg_text_element(out, x + 18, s + 29.5, 11, colour::kLabel, label, "middle");
}

// Here s is the module's top edge after scrolling, so a module scrolled upwards may have a
// negative s and is cut by the caller's clip.
void module_header(std::string& out, std::size_t slot, const FxModuleRow& module, double s,
                   bool source) {
  append_svg(out,
             "<rect x=\"28\" y=\"{}\" width=\"1048\" height=\"{}\" rx=\"8\" fill=\"#1f2426\" "
             "stroke=\"#3d4142\"/>",
             s, module.height);
  // The zero is a literal prefix, not padding: slot 0 gives "01", and the scheme holds only while
  // slot + 1 has one digit.
  std::string title = "0";  // slots 01 to 06
  append_number(title, static_cast<std::uint64_t>(slot + 1));
  title += "  ";
  title += kTitles[static_cast<std::size_t>(module.kind)];
  svg_text_element(out, 48, s + 30, 12, colour::kLight, title);
  svg_text_element(out, 830, s + 30, 9, colour::kHint, "\xE2\x89\xA1  DRAG TO MOVE",
                   "end");  // U+2261
  // A stroke is centred on its rectangle's edge, so the inset of 1 makes the 2 wide outline span x
  // 28 to 30 and stay inside the frame.
  if (source)
    append_svg(out,
               "<rect x=\"29\" y=\"{}\" width=\"1046\" height=\"{}\" rx=\"8\" fill=\"none\" "
               "stroke=\"#ed6c46\" stroke-width=\"2\"/>",
               s + 1, module.height - 2);
  arrow_button(out, 866, s, "UP");
  arrow_button(out, 912, s, "DN");
}

}  // namespace

// SVG paints in document order, so the frames must come before the EQ panel and controls, and the
// drop line after them all.
void fx_page_svg(std::string& out, const SynthParams& params, const PanelState& state) {
  const double scroll = state.fx_scroll;
  const FxModuleLayout layout = fx_module_layout(params);
  const std::optional<FxHeaderDrag>& drag = state.fx_header_drag;

  out +=
      "<defs><clipPath id=\"fx-clip\"><rect x=\"28\" y=\"132\" width=\"1048\" "
      "height=\"542\"/></clipPath></defs><g clip-path=\"url(#fx-clip)\">";
  for (std::size_t slot = 0; slot < layout.size(); ++slot)
    module_header(out, slot, layout[slot], layout[slot].top - scroll,
                  drag && drag->source_slot == slot);
  for (const FxModuleRow& module : layout)
    if (module.kind == FxKind::kEq) fx_eq_panel_svg(out, params, module.top - scroll);

  // The window's hovered control indexes its list, whose first row is the
  // OUTPUT knob (never highlighted here) and the rest this page's rows.
  const std::vector<PanelControl> rows = fx_controls_layout(params, scroll);
  // The hover index counts in rows while append order counts in drawn, so the hovered row is found
  // again by its id.
  const std::vector<PanelControl> drawn = fx_eq_generic_rows(rows);
  std::optional<std::size_t> hovered;
  // A hovered index of 3 means rows[2]. Index 0 is refused before the subtraction, and one past
  // the list is ignored.
  if (state.hovered_control && *state.hovered_control >= 1 &&
      *state.hovered_control - 1 < rows.size()) {
    const std::string_view id = rows[*state.hovered_control - 1].id;
    // If the hovered id is not among the drawn rows, hovered stays empty and no control is
    // highlighted.
    for (std::size_t i = 0; i < drawn.size() && !hovered; ++i)
      if (drawn[i].id == id) hovered = i;
  }
  draw_panel_controls(out, params, drawn, hovered);

  // A press on a header that has not moved yet shows the source outline but no drop line.
  if (drag && drag->moved) {
    // A target of kFxKindCount has no row of its own, so the line is placed 7 below the last
    // module instead of 7 above the target.
    const bool after_last = drag->target_slot >= kFxKindCount;
    const FxModuleRow& at = layout[after_last ? kFxKindCount - 1 : drag->target_slot];
    const double y = after_last ? at.top + at.height - scroll + 7 : at.top - scroll - 7;
    // Keeps the line visible when its target is scrolled out: a row top at 100 gives y 93, which
    // becomes 134, just inside the clip that starts at 132.
    const double line_y = std::clamp(y, 134.0, 672.0);
    append_svg(out,
               "<path d=\"M 38 {} H 1066\" stroke=\"#ed6c46\" stroke-width=\"3\"/>"
               "<circle cx=\"38\" cy=\"{}\" r=\"4\" fill=\"#e5e7df\"/>",
               line_y, line_y);
  }
  out += "</g>";

  const FxScrollThumb thumb = fx_scroll_thumb(fx_page_max_scroll(params), scroll);
  append_svg(out,
             "<rect x=\"1084\" y=\"132\" width=\"7\" height=\"542\" rx=\"3\" fill=\"#242c2e\"/>"
             "<rect x=\"1084\" y=\"{}\" width=\"7\" height=\"{}\" rx=\"3\" fill=\"#ed6c46\"/>",
             thumb.top, thumb.height);
}

}  // namespace korvel
