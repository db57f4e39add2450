// Sounds and the live parameter set: applying a sound through the editor's
// GUI context, capturing the parameters as a sound, and telling whether the
// parameters still match a sound. Runs on the editor's thread. [main]
//
// Captured and compared values are the unmodulated plain values (what the
// user, the editor or automation set), so host modulation never shows as a
// changed sound.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/editor.hpp"
#include "korvel/params.hpp"
#include "korvel/sounds/presets.hpp"

namespace korvel {

inline constexpr std::string_view kUserSoundDescription = "User sound";

// Validates the sound (converting a format-1 or 220-value sound on a copy),
// then gives each of the 225 parameters in id order one gesture (begin,
// set the normalised value, end; 675 calls whatever changed), a parameter
// the sound lacks taking its default, and stores the sound's name as it
// stands as the current sound name. On failure the rule's message is the
// answer and nothing has changed.
std::optional<std::string> apply_preset(const Preset& preset, SynthParams& params,
                                        fw::ParamEditContext& context);

// The (id, unmodulated plain value) pairs of the 225 parameters in id order.
std::vector<std::pair<std::string, float>> collect_preset_values(const SynthParams& params);

// A current-format sound of the parameters' unmodulated values with the
// given name and category (not checked here) and the description
// "User sound".
Preset preset_from_params(const SynthParams& params, std::string name, std::string category);

// Whether a parameter's unmodulated value is more than 0.011 away from the
// sound's value (its default where the sound has none). A legacy sound is
// converted first; one that cannot be converted always differs. Called once
// per editor frame: a current-format sound costs no allocation.
bool preset_differs_from_params(const Preset& preset, const SynthParams& params);

}  // namespace korvel
