#include "korvel/editor/fx_page.hpp"

namespace korvel {

void fx_page_svg(std::string&, const SynthParams&, const PanelState&) {}

}  // namespace korvel
