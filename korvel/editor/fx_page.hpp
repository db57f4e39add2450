// The FX page: the six effect modules in the current slot order inside a
// scrolling content area.
#pragma once

#include <string>

#include "korvel/editor/panel_state.hpp"
#include "korvel/params.hpp"

namespace korvel {

// Appends the page's modules. Not drawn yet: the page shows the panel's
// header, bottom strip and OUTPUT knob only. [main]
void fx_page_svg(std::string& out, const SynthParams& params, const PanelState& state);

}  // namespace korvel
