// Part of the voice module: the voice's modulation sources, the noise source
// and the two contour generators with their control-rate state, and the
// loads and pot resistances they take from the settings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/contour/contour.hpp"
#include "korvel-core/voice/modulation/modulation.hpp"
#include "korvel-core/voice/noise/noise.hpp"

namespace korvel {

// Contour outputs (V) and the noise source's three outputs (V) of a sample.
struct ModulationOutputs {
  double filter_contour = 0;
  double loudness_contour = 0;
  std::array<double, 3> noise{};
};

// The contour pot resistances for the contours (1 MOhm audio taper), each
// through its own cache. [audio]
ContourControls contour_pot_resistances(const VoiceSettings& settings, bool retrigger,
                                        std::array<OneEntryCache<double>, 4>& caches) noexcept;

// The noise source's output loads (ohm) for the settings' noise level, mod
// mix and colour: the mixer's level pot, the mod-mix pot and, for pink noise,
// the colouring network's series resistor. [any]
NoiseLoads noise_loads(const VoiceSettings& settings) noexcept;

// The load (ohm) on an arm of `arm` ohm of the mod-mix pot: 43 kOhm to ground
// behind it, then 24 kOhm in series. [any]
inline double mod_mix_arm_load(double arm) noexcept {
  return arm > 0 ? arm * 43000 / (43000 + arm) + 24000 : 24000;
}

// Noise source and contour generators with their control-rate state.
struct ModulationSources {
  NoiseSource noise;                                  // the engine re-seeds its generator per voice
  std::array<OneEntryCache<double>, 4> contour_pots;  // ohm
  OneEntryCache<double> mod_mix_cache;                // noise weight of the mod mix
  std::shared_ptr<const ModMixTable> mod_mix_table;   // shared by the voice's copies
  Contours contours;
  std::uint64_t control_rate = 2;  // samples per contour step: 2, 8 in economy
  double sample_rate;              // Hz
  std::uint64_t counter = 0;       // samples since the last contour step, below control_rate
  std::array<double, 2> previous{}, current{};  // (filter, loudness) of the last two steps, V
  std::array<double, 3> noise_out{};            // V, kept while the noise is idle
  double control_inverse = 0.5;  // 1 / control_rate, exact: the rates are powers of two

  // Steps the contours on control samples and the noise when the mixer or a
  // modulation route uses it. Sets the fast-math flag to
  // (quality != Precise) while they step. [audio]
  ModulationOutputs tick(const VoiceSettings& settings, const KeyAssignment& keys) noexcept {
    if (counter == 0) control_step(settings, keys);
    const std::uint64_t c = counter;
    counter = c + 1 == control_rate ? 0 : c + 1;
    if (settings.noise_on || settings.osc_mod || settings.filter_mod) noise_step(settings);
    // (c + 1) / control_rate: the same bits, as the rate is a power of two.
    const double f = static_cast<double>(c + 1) * control_inverse;
    return ModulationOutputs{previous[0] + (current[0] - previous[0]) * f,
                             previous[1] + (current[1] - previous[1]) * f, noise_out};
  }
  // tick's parts: the contour step and the noise. [audio]
  void control_step(const VoiceSettings& settings, const KeyAssignment& keys) noexcept;
  void noise_step(const VoiceSettings& settings) noexcept;
};

}  // namespace korvel
