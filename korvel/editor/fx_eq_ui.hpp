// The knob mapping (a parameter value <-> a knob's place along its 270 degree
// arc) and the EQ module's own panel: a concentric dial holding the tilt level
// (inner disc), the tilt Q (middle ring) and the pivot frequency (outer ring),
// six small knobs around it, and the two cut knobs' slope selectors.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "korvel/editor/controls.hpp"
#include "korvel/params.hpp"

namespace korvel {

// A knob's position 0..1 runs from -225 degrees (lower left) through -90 (top)
// to +45 (lower right). It is the parameter's normalised value, except for
// `fx_eq_low`, `fx_eq_high` and `fx_eq_pivot`, which move on a logarithmic
// frequency scale between their step-snapped ends. All four stop the program
// for an id that names no parameter. [main]
float plain_to_knob_position(const SynthParams& params, std::string_view id, float plain);
// The normalised value the window sends to the host for a position. [main]
float knob_position_to_normalized(const SynthParams& params, std::string_view id, float position);
// The position of the parameter's default (the reset of a Control- or
// Alt-click) and of its unmodulated value (where a drag or the wheel starts). [main]
float default_knob_position(const SynthParams& params, std::string_view id);
float current_knob_position(const SynthParams& params, std::string_view id);

// The pointer angle of a position, in degrees. [any]
inline double knob_angle_degrees(float position) {
  return 270.0 * position - 225.0;
}

// The EQ design space (frame x 28..772, y 117..392) lies on screen at
// (48 + (u - 28) k, 56 + t + (v - 117) k), k = kEqScale, t the module's top.
inline constexpr std::size_t kEqControlRowCount = 13;

// The EQ module's hit-testable rows in screen coordinates for the module top
// t: the nine dial knobs, the two slope strips, MIX and ANALOG. [main]
std::array<PanelControl, kEqControlRowCount> fx_eq_controls_layout(double module_top);

// Appends the EQ panel for the module top t. The module's frame, header, ON
// switch, MIX knob and ANALOG switch are drawn with the FX page's controls. [main]
void fx_eq_panel_svg(std::string& out, const SynthParams& params, double module_top);

}  // namespace korvel
