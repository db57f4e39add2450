// The panel writer: the whole 1120 x 760 picture of one frame as SVG text
// (header, page tabs, preset bar, the SYNTH or the FX page, the bottom strip
// with status line, on-screen keyboard and buttons, and the open overlays),
// and the drawing of control rows that the pages share. Two frames of the
// same parameters and state are byte-identical.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "korvel/editor/controls.hpp"
#include "korvel/editor/panel_state.hpp"
#include "korvel/params.hpp"

namespace korvel {

// The frame's SVG text. Reads only; called by the redraw, at most every
// 33 ms. [main]
std::string render_panel_svg(const SynthParams& params, const PanelState& state);

// Appends the knobs, switches and selector boxes of `rows`; the hovered row's
// knob is drawn in the hover accent. A row whose id names no parameter stops
// the program. [main]
void draw_panel_controls(std::string& out, const SynthParams& params,
                         std::span<const PanelControl> rows, std::optional<std::size_t> hovered);

}  // namespace korvel
