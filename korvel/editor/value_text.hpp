// The display texts of the panel's control values: what a knob, switch or
// selector shows under or inside itself, and what the status line shows while
// a knob is dragged.
#pragma once

#include <string>
#include <string_view>

#include "korvel/params.hpp"

namespace korvel {

// The text of a synth control's value, from the parameter's unmodulated plain
// value (0 for an id that names no parameter); ids beginning with "fx_" are
// handed to fx_value_text. Never fails. [main]
std::string control_value_text(const SynthParams& params, std::string_view id);

// The text of an effect control's value, from the parameter's current plain
// value (the host's modulation included; 0 for an unknown id). [main]
std::string fx_value_text(const SynthParams& params, std::string_view id);

}  // namespace korvel
