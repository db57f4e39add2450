// The voice modes the `mode` parameter selects, and the one conversion from
// the parameter's value to a mode. The engine derives its settings from the
// mode and the editor picks its captions by it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "korvel-core/base/numeric.hpp"

namespace korvel {

// Voice modes by their index (the `mode` parameter rounded), in the order of
// the parameter's captions.
enum class VoiceMode : std::uint64_t {
  poly = 0,
  supersaw = 1,
  octave = 2,
  fifth = 3,
  ring = 4,
  ring_poly = 5,
  mono = 6,
};

inline constexpr std::size_t kVoiceModeCount = static_cast<std::size_t>(VoiceMode::mono) + 1;

// The voice-mode index of a `mode` value: rounded half away from zero,
// saturating (negative and NaN give 0). [any]
inline std::uint64_t voice_mode_index(float mode) {
  return saturating_cast<std::uint64_t>(std::round(mode));
}

// The voice mode of a `mode` value: its index, an index beyond the last mode
// giving MONO. [any]
inline VoiceMode voice_mode(float mode) {
  const std::uint64_t i = voice_mode_index(mode);
  return i < kVoiceModeCount ? static_cast<VoiceMode>(i) : VoiceMode::mono;
}

}  // namespace korvel
