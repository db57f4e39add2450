// The effects order as the editor reads and writes it: the `fx_order` code
// 0..719 and the six kinds in slot order it stands for.
#pragma once

#include <cstdint>

#include "korvel/fx/settings.hpp"

namespace korvel {

// The six kinds in slot order for a code (the audio side's decoding). [any]
FxOrder fx_order_permutation(std::uint64_t code);
// The inverse: the code 0..719 of six kinds in slot order. A kind that is not
// among those left counts as the first of them. [any]
std::uint64_t fx_order_index(const FxOrder& order);

// The code a plain `fx_order` value stands for: truncated toward zero, a
// negative or not-a-number value giving 0. [any]
std::uint64_t fx_order_from_plain(float plain);
// The current code of the parameter set (its current plain value). [any]
std::uint64_t current_fx_order(const SynthParams& params);
// The normalised value the editor sends for a code: code / 719 through the
// parameter's linear range. [any]
float fx_order_normalized(const SynthParams& params, std::uint64_t code);

}  // namespace korvel
