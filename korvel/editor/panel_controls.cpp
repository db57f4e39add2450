// The drawing of control rows: knobs with their ticks, pointer, caption and
// value, switches lit while on, selector boxes with their caption above.
#include <string_view>

#include "korvel-core/base/stop.hpp"
#include "korvel/editor/fx_eq_ui.hpp"
#include "korvel/editor/panel.hpp"
#include "korvel/editor/svg_text.hpp"
#include "korvel/editor/value_text.hpp"

namespace korvel {
namespace {

constexpr std::string_view kHoverAccent = "#ff956f";

// An effect's mix knob is drawn with its colours turned round.
bool is_mix_knob(std::string_view id) {
  // Both ends of the id must match: fx_a_mix counts, a_mix does not.
  return id.starts_with("fx_") && id.size() > 3 && id.ends_with("_mix");
}

// `accent` colours the value text as well as the pointer, or the disc of a mix knob, so hovering
// changes two parts of the knob.
void draw_knob(std::string& out, const SynthParams& params, const PanelControl& row, float u,
               std::string_view accent) {
  // For a knob, x and y are the centre and w is the radius; draw_box reads the same fields as a
  // corner and a size.
  const double x = row.x, y = row.y, r = row.w;
  const bool mix = is_mix_knob(row.id);
  const std::string_view ring = mix ? "#9b462f" : "#3e474a";
  const std::string_view disc = mix ? accent : "#292f31";
  const std::string_view pointer = mix ? colour::kLight : accent;
  // Eleven ticks in steps of 27 degrees run from -225 to 45, a sweep of 270 degrees with the
  // middle tick at -90.
  for (int i = 0; i <= 10; ++i) {
    const SvgPoint a = polar_point(x, y, -225.0 + 27.0 * i, r + 7);
    const SvgPoint b = polar_point(x, y, -225.0 + 27.0 * i, r + 11);
    append_svg(out, "<path d=\"M {} {} L {} {}\" stroke=\"#525b5e\" stroke-width=\"1.4\"/>", a.x,
               a.y, b.x, b.y);
  }
  const double angle = knob_angle_degrees(u);
  // The pointer runs from 0.48 of the radius to the edge of the inner disc: 9.6 to 15 for a radius
  // of 20.
  const SvgPoint p0 = polar_point(x, y, angle, 0.48 * r);
  const SvgPoint p1 = polar_point(x, y, angle, r - 5);
  append_svg(out,
             "<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"#101415\" stroke=\"{}\" "
             "stroke-width=\"2\"/><circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\"/>"
             "<path d=\"M {} {} L {} {}\" stroke=\"{}\" stroke-width=\"3\" "
             "stroke-linecap=\"round\"/>",
             x, y, r, ring, x, y, r - 5, disc, p0.x, p0.y, p1.x, p1.y, pointer);
  svg_text_element(out, x, y - r - 19, 10, "#afb8b8", row.caption, "middle");
  const double value_y = row.id == "volume" ? y + r + 28 : y + r + 30;
  svg_text_element(out, x, value_y, 11, accent, control_value_text(params, row.id), "middle");
}

void draw_box(std::string& out, const SynthParams& params, const PanelControl& row, float u) {
  const bool is_switch = is_switch_box(row.id);
  std::string label = control_value_text(params, row.id);
  // A switch carries its caption inside the box, ahead of the value; a selector gets it above the
  // box, further down.
  if (is_switch && !row.caption.empty()) label = std::string(row.caption) + "  " + label;
  // Exactly 0.5 counts as off. Selectors are never lit, whatever their value.
  const bool lit = is_switch && u > 0.5f;
  append_svg(out,
             "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"4\" fill=\"{}\" "
             "stroke=\"{}\"/>",
             row.x, row.y, row.w, row.h, lit ? colour::kAccent : colour::kButtonFill,
             lit ? colour::kAccent : colour::kButtonStroke);
  // SVG places text by its baseline, so the extra 4 brings the 11 unit text near the middle of the
  // box.
  svg_text_element(out, row.x + row.w / 2, row.y + row.h / 2 + 4, 11,
                   lit ? colour::kLabelOnLight : colour::kLabel, label, "middle");
  if (!is_switch) svg_text_element(out, row.x, row.y - 9, 9, colour::kHint, row.caption, "start");
}

}  // namespace

void draw_panel_controls(std::string& out, const SynthParams& params,
                         std::span<const PanelControl> rows, std::optional<std::size_t> hovered) {
  // `hovered` is compared with the position in this span, so the caller's index must count from
  // the same first row. An empty optional equals no index and highlights nothing. Boxes ignore it.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PanelControl& row = rows[i];
    const Parameter* p = param_by_id(params, row.id);
    if (!p) stop("panel control exists");
    // The value without modulation is used, so a knob shows where it was set and does not move
    // with the modulation.
    const float u = p->unmodulated_normalized_value();
    if (row.kind == ControlKind::kKnob)
      draw_knob(out, params, row, u, hovered == i ? kHoverAccent : colour::kAccent);
    else
      draw_box(out, params, row, u);
  }
}

}  // namespace korvel
