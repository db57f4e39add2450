#include "korvel/editor/mseg_ui.hpp"

namespace korvel {

void envelope_panel_svg(std::string&, const SynthParams&, const PanelState&) {}

}  // namespace korvel
