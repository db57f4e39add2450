// The voice's modulation sources: the contours' pot resistances and the noise
// source's loads from the settings, the contour step at the control rate and
// the noise step.
#include <limits>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/modulation_sources.hpp"

namespace korvel {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

ContourControls contour_pot_resistances(const VoiceSettings& s, bool retrigger,
                                        std::array<OneEntryCache<double>, 4>& caches) noexcept {
  const auto ohms = [](double x) { return pot_taper(x) * 1e6; };
  // Each pot has its own cache entry, so a taper is recomputed only when its own knob moves; pots
  // sharing an entry would keep displacing each other.
  return ContourControls{caches[0].get(s.filter_attack, ohms),
                         caches[1].get(s.filter_decay, ohms),
                         s.filter_sustain,
                         caches[2].get(s.loudness_attack, ohms),
                         caches[3].get(s.loudness_decay, ohms),
                         s.loudness_sustain,
                         static_cast<std::uint8_t>(s.release_on),
                         static_cast<std::uint8_t>(retrigger)};
}

NoiseLoads noise_loads(const VoiceSettings& s) noexcept {
  const double r_m = mod_mix_arm_load(25000 * clamp01(s.mod_mix));
  const double t = clamp01(s.noise_level);
  const double b = 25000 * t;
  // The pot's lower arm lies in parallel with the mixer's 11 kOhm input, and the upper arm is in
  // series. At level 0.5 that is 5851 + 12500, about 18351 ohm; at level 0 it is 25000.
  const double r_n = b * 11000 / (b + 11000) + (1 - t) * 25000;
  // With colour on, output 2 feeds the mixer and output 3 the mod mix; otherwise outputs 1 and 2
  // do. The unused output is left open.
  if (s.noise_color) return {kInfinity, r_n + 24000, r_m};
  return {r_n, r_m, kInfinity};
}

KORVEL_HOT void ModulationSources::control_step(const VoiceSettings& s,
                                                const KeyAssignment& keys) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  {
    const std::uint64_t n = s.quality == Quality::Economy ? 8 : 2;
    // The contours' dt and the inverse must follow the rate, as tick ramps with that inverse.
    if (n != control_rate) {
      control_rate = n;
      control_inverse = 1.0 / static_cast<double>(n);
      counter = 0;
      contours.dt = static_cast<double>(n) / sample_rate;
    }
    // Kept before the step so that tick's new ramp starts where the last one ended; the outputs
    // therefore trail the contours by one step.
    previous = current;
    const ContourControls controls = contour_pot_resistances(s, keys.retrigger, contour_pots);
    contours.apply_quality(s.quality);
    const ContourOutputs out = contours.tick(keys.gate ? 1 : 0, controls);
    current = {out.filter, out.loudness};
  }
}

KORVEL_HOT void ModulationSources::noise_step(const VoiceSettings& s) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  bool noise_runs = s.noise_on;
  if (!noise_runs && (s.osc_mod || s.filter_mod)) {
    const double w = mod_mix_cache.get(
        s.mod_mix, [this](double x) { return mod_mix_read(*mod_mix_table, x).gain_a; });
    noise_runs = w != 0;
  }
  if (noise_runs) {
    noise.set_quality(s.quality);
    // Compared with the loads already folded in, not the last sample's, so a change stays flagged
    // until noise.tick takes it up, and one undone before then drops out.
    const NoiseLoads loads = noise_loads(s);
    // A NaN load counts as a change, as every comparison with it fails.
    noise.loads_changed =
        !(loads[0] == noise.loads[0] && loads[1] == noise.loads[1] && loads[2] == noise.loads[2]);
    noise.pending_loads = loads;
    noise_out = noise.tick();
  }
}

}  // namespace korvel
