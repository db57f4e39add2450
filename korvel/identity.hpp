// What hosts see of the synthesizer: its name, vendor, version, CLAP id and
// features, VST3 class id and subcategories, and its ports.
#pragma once

#include "framework/plugin.hpp"

namespace korvel {

// The CLAP id, fixed for good: hosts store it in their projects.
inline constexpr std::string_view kClapId = "vellanor.korvel.synth";
inline constexpr std::string_view kVersion = "0.2.2";

// [any]
const fw::PluginInfo& plugin_info();

}  // namespace korvel
