// The envelope editor overlay over the SYNTH page.
#pragma once

#include <string>

#include "korvel/editor/panel_state.hpp"
#include "korvel/params.hpp"

namespace korvel {

// Appends the overlay. Not drawn yet: the page stays visible while the
// envelope editor is open. [main]
void envelope_panel_svg(std::string& out, const SynthParams& params, const PanelState& state);

}  // namespace korvel
