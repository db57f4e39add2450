/*
 * Builds the EQ module's panel as SVG text and the matching list of places where the mouse can hit
 * it. Drawing works in design coordinates inside one transformed group, while the layout applies
 * the same shift and scale by hand, so a change to either mapping has to be made in both. Both
 * take the module's top and keep nothing between calls; the drawing reads the parameters afresh
 * and appends to the caller's string.
 */
#include "korvel/editor/fx_eq_ui.hpp"

#include <cmath>
#include <numbers>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel/editor/svg_text.hpp"

namespace korvel {
namespace {

// The dial's centre in design coordinates.
constexpr double kCx = 350.0;
constexpr double kCy = 238.0;

// Turns a missing id into a program stop, so callers can use the reference without a null check.
const Parameter& eq_param(const SynthParams& params, std::string_view id) {
  const Parameter* p = param_by_id(params, id);
  if (!p) stop("EQ panel parameter exists");
  return *p;
}

// A design line from radius r0 to r1 at an angle, in one of the panel's
// single-quoted line templates.
void radial(std::string& out, std::string_view tail, double cx, double cy, double degrees,
            double r0, double r1) {
  const SvgPoint a = polar_point(cx, cy, degrees, r0);
  const SvgPoint b = polar_point(cx, cy, degrees, r1);
  // The appended text ends inside the open path tag, so the tail has to bring the stroke
  // attributes and the closing slash.
  append_svg(out, "<path d='M {} {} L {} {}' ", a.x, a.y, b.x, b.y);
  out += tail;
}

constexpr std::string_view kTick = "stroke='#525b5e' stroke-width='1.2'/>";
constexpr std::string_view kAccentPointer =
    "stroke='#ed6c46' stroke-width='3' stroke-linecap='round'/>";

void ticks(std::string& out, double cx, double cy, double r0, double r1) {
  // Both ends are drawn, giving 21 ticks 13.5 degrees apart: i = 0 is -225, i = 10 is -90 and i =
  // 20 is +45, the arc that knob_angle_degrees covers.
  for (int i = 0; i <= 20; ++i) radial(out, kTick, cx, cy, -225.0 + 13.5 * i, r0, r1);
}

void text(std::string& out, double x, double y, int size, std::string_view fill,
          std::string_view body) {
  append_svg(out, "<text x='{}' y='{}' text-anchor='middle' font-size='{}' fill='{}'>{}</text>", x,
             y, size, fill, body);
}

std::string cut_text(float v) {
  if (v >= 1000.0f) return fixed_text(v / 1000.0f, 2) + " kHz";
  return fixed_text(v, 0) + " Hz";
}

// The high cut hands values under its own OFF limit to the low cut's branch to share the Hz and
// kHz wording. An id that no test matches ends in the percent form, where 0.35 reads 35%.
std::string small_knob_text(std::string_view id, float v) {
  if (id == "fx_eq_low") return v <= 20.01f ? "OFF" : cut_text(v);
  if (id == "fx_eq_high") return v >= 21999.0f ? "OFF" : small_knob_text("fx_eq_low", v);
  if (id == "fx_eq_bass" || id == "fx_eq_output") return fixed_text(v, 1, true) + " dB";
  if (id == "fx_eq_bass_q") return fixed_text(v, 2);
  return fixed_text(v * 100.0f, 0) + "%";  // saturation
}

// The five slope boxes under a cut knob at design (x, y); g the offset of
// their top below the knob's centre.
void slope_selector(std::string& out, const SynthParams& params, std::string_view id, double x,
                    double y, double g) {
  constexpr std::string_view kLabels[5] = {"12", "24", "36", "48", "96"};
  const std::uint64_t selected = saturating_cast<std::uint64_t>(eq_param(params, id).value());
  for (std::uint64_t j = 0; j < 5; ++j) {
    // Boxes 22 wide on a 24 pitch span 4 x 24 + 22 = 118, so starting 59 left of the knob centres
    // the strip under it.
    const double bx = x - 59 + 24.0 * static_cast<double>(j);
    const double by = y + g;
    const bool lit = j == selected;
    append_svg(out, "<rect x='{}' y='{}' width='22' height='21' rx='3' fill='{}' stroke='{}'/>", bx,
               by, lit ? "#ed6c46" : "#222729", lit ? "#ed6c46" : "#343b3e");
    text(out, bx + 11, by + 14, 9, lit ? "#101415" : "#afb8b8", kLabels[j]);
  }
}

struct SmallKnob {
  std::size_t dial_index;
  std::string_view slope_id;     // the slope selector under it, or empty
  // Knob centre plus this offset has to land on the design y the layout uses for the strip, 226
  // for the low cut and 362 for the high one, or clicks miss the drawn boxes.
  double slope_offset;           // its top below the knob's centre
  std::string_view sub_caption;  // shown when there is no slope selector
};

constexpr SmallKnob kSmallKnobs[] = {
    {4, "fx_eq_low_slope", 51, ""}, {5, "fx_eq_high_slope", 57, ""}, {2, "", 0, "300 Hz"},
    {3, "", 0, "300 Hz SHELF"},     {7, "", 0, "HARMONICS"},         {6, "", 0, "OUTPUT GAIN"},
};

}  // namespace

std::array<PanelControl, kEqControlRowCount> fx_eq_controls_layout(double t) {
  // The array is filled by a running index without a bounds check, so a row added here needs
  // kEqControlRowCount raised.
  std::array<PanelControl, kEqControlRowCount> rows{};
  const auto screen_x = [](double u) { return 48 + (u - 28) * kEqScale; };
  const auto screen_y = [t](double v) { return 56 + t + (v - 117) * kEqScale; };
  std::size_t n = 0;
  for (const PanelControl& dial : eq_dial_controls()) {
    const double r = dial.w * kEqScale;
    rows[n++] = {dial.id, dial.caption,      screen_x(dial.x), screen_y(dial.y), r,
                 r,       ControlKind::kKnob};
  }
  // The slope strips: five boxes from design x 60 to 178, 21 high.
  rows[n++] = {"fx_eq_low_slope", "SLOPE",       screen_x(60),     screen_y(226),
               118 * kEqScale,    21 * kEqScale, ControlKind::kBox};
  rows[n++] = {"fx_eq_high_slope", "SLOPE",       screen_x(60),     screen_y(362),
               118 * kEqScale,     21 * kEqScale, ControlKind::kBox};
  // MIX and ANALOG stand outside the scaled design space: their places are plain screen pixels
  // moved only by t.
  rows[n++] = {"fx_eq_mix", "MIX", 941, 482 + t, 19, 19, ControlKind::kKnob};
  rows[n++] = {"fx_eq_analog", "ANALOG", 700, 468 + t, 180, 28, ControlKind::kBox};
  return rows;
}

void fx_eq_panel_svg(std::string& out, const SynthParams& params, double t) {
  const Parameter& tilt = eq_param(params, "fx_eq_tilt");
  const Parameter& pivot = eq_param(params, "fx_eq_pivot");
  const Parameter& q = eq_param(params, "fx_eq_q");

  // Transforms apply right to left: design point (28, 117) goes to the origin, is scaled, then
  // lands at (48, 56 + t). Everything up to the closing tag, stroke widths and font sizes
  // included, is scaled with it.
  append_svg(out,
             "<g transform=\"translate(48 {}) scale({}) translate(-28 -117)\">"
             "<rect x=\"28\" y=\"117\" width=\"744\" height=\"275\" rx=\"8\" fill=\"#1b2123\" "
             "stroke=\"#343c3f\"/><path d=\"M 230 136 V 373 M 478 136 V 373\" stroke=\"#30383a\"/>",
             56 + t, kEqScale);
  ticks(out, kCx, kCy, 88, 92);

  out +=
      "<circle cx='350' cy='238' r='84' fill='#101415' stroke='#3e474a' stroke-width='2'/>"
      "<circle cx='350' cy='238' r='80' fill='#ed6c46'/>";
  // Later shapes cover earlier ones, so the dial is painted from the outside in. This pointer
  // spans 70 to 76, within the ring left visible between 67 and 80. The pivot moves
  // logarithmically, hence current_knob_position rather than the normalised value.
  radial(out, "stroke='#101415' stroke-width='3.5' stroke-linecap='round'/>", kCx, kCy,
         knob_angle_degrees(current_knob_position(params, "fx_eq_pivot")), 70, 76);

  out +=
      "<circle cx='350' cy='238' r='67' fill='#101415'/>"
      "<circle cx='350' cy='238' r='63' fill='#e5e7df'/>";
  radial(out, "stroke='#292f31' stroke-width='3' stroke-linecap='round'/>", kCx, kCy,
         knob_angle_degrees(q.unmodulated_normalized_value()), 51, 59);

  out += "<circle cx='350' cy='238' r='45' fill='#101415'/>";

  // The tilt knob: a twelve-lobed outline turned by the tilt, 192 segments.
  const double theta_degrees = knob_angle_degrees(tilt.unmodulated_normalized_value());
  const double theta = theta_degrees * (std::numbers::pi / 180.0);
  out += "<path d='";
  // Each lobe gets 192 / 12 = 16 segments, and j = 192 comes back to the starting point before Z
  // closes the path.
  for (int j = 0; j <= 192; ++j) {
    const double phi = 2 * std::numbers::pi * j / 192;
    // The radius swings between 38.2 and 41.8 and peaks where phi equals theta, so one lobe sits
    // at the pointer whatever the tilt.
    const double rho = 40 + 1.8 * std::cos(12 * (phi - theta));
    out += j == 0 ? "M " : "L ";
    out += fixed_text(kCx + rho * std::cos(phi), 2);
    out += ' ';
    out += fixed_text(kCy + rho * std::sin(phi), 2);
    out += ' ';
  }
  out += "Z' fill='#292f31' stroke='#3e474a' stroke-width='1.2'/>";
  radial(out, kAccentPointer, kCx, kCy, theta_degrees, 0.62 * 40, 0.89 * 40);

  text(out, 350, 263, 13, "#ed6c46", fixed_text(tilt.value(), 1, true) + " dB");
  text(out, 317, 354, 13, "#ed6c46", fixed_text(pivot.value(), 0) + " Hz");
  text(out, 404, 354, 12, "#e5e7df", "Q " + fixed_text(q.value(), 2));
  text(out, 272, 331, 8, "#c3cbc7", "DARKER");
  text(out, 428, 331, 8, "#c3cbc7", "BRIGHTER");
  text(out, 350, 375, 7, "#899598", "INNER: LEVEL / MIDDLE: Q / OUTER: FREQ");

  for (const SmallKnob& knob : kSmallKnobs) {
    const PanelControl& row = eq_dial_control(knob.dial_index);
    const double x = row.x, y = row.y, r = row.w;
    text(out, x, y - 40, 10, "#afb8b8", row.caption);
    ticks(out, x, y, r + 5, r + 9);
    append_svg(out,
               "<circle cx='{}' cy='{}' r='{}' fill='#101415' stroke='#3e474a' stroke-width='2'/>"
               "<circle cx='{}' cy='{}' r='{}' fill='#292f31'/>",
               x, y, r, x, y, r - 4);
    radial(out, kAccentPointer, x, y, knob_angle_degrees(current_knob_position(params, row.id)),
           0.62 * r, 0.89 * r);
    text(out, x, y + 44, 11, "#ed6c46", small_knob_text(row.id, eq_param(params, row.id).value()));
    if (!knob.slope_id.empty())
      slope_selector(out, params, knob.slope_id, x, y, knob.slope_offset);
    else
      text(out, x, y + 64, 8, "#899598", knob.sub_caption);
  }
  out += "</g>";
  // Written after the group is closed, so its position and size are screen pixels.
  svg_text_element(out, 68, t + 486, 10, colour::kHint, "K EQ / TILT EQUALIZER");
}

}  // namespace korvel
