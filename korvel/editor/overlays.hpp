// The overlays the panel writer draws over the page: the sound library (over
// the page area only), the save dialog and the about box (each over a dimmer
// across the whole panel). Their shapes match the window's hit rectangles.
#pragma once

#include <string>

#include "korvel/editor/panel_state.hpp"

namespace korvel {

// The library's tab labels, in order; "User" is the user's own sounds.
inline constexpr std::string_view kLibraryTabs[7] = {"Bass", "Lead", "Key", "Pad",
                                                     "FX",   "Arp",  "User"};
// Rows the library shows at once: two columns of ten.
inline constexpr std::size_t kLibraryRowsShown = 20;

// [main]
void sound_library_svg(std::string& out, const PanelState& state);
// A `save_category` above 5 stops the program. [main]
void save_dialog_svg(std::string& out, const PanelState& state);
// [main]
void about_box_svg(std::string& out);

}  // namespace korvel
