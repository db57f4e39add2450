// The table of sounds the voice's reference renders cover: the default
// sound, the super saw, emphasis 0.7 and 1.0, noise, glide and every
// waveform, each a short note at 48 kHz with its release.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "korvel-core/voice/voice.hpp"
#include "tools/support/voice_render.hpp"

namespace korvel::test {

struct ReferenceSound {
  const char* name;
  VoiceSettings settings;  // quality set by the render
  std::vector<render::KeyPress> keys;
  std::optional<double> super_saw;
};

inline constexpr double kReferenceRate = 48000;       // Hz
inline constexpr double kReferenceSeconds = 0.2;      // economy renders
inline constexpr double kBitIdenticalSeconds = 0.08;  // precise and standard renders

// Economy's table.
std::span<const ReferenceSound> reference_sounds();
// The sounds whose precise and standard renders are compared bit for bit.
std::span<const ReferenceSound> bit_identical_sounds();

// A fresh voice from the prototype cache playing the sound at `quality`
// (economy for kReferenceSeconds, the others for kBitIdenticalSeconds).
std::vector<double> render_reference(const ReferenceSound& sound, Quality quality);

}  // namespace korvel::test
