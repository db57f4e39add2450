// The super saw: oscillator 1 joined by six detuned copies of itself, mixed
// at fixed weights and high-passed at oscillator 1's measured frequency.
#include <cmath>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel-core/voice/vco.hpp"

namespace korvel {

namespace {

// L(x) = sum a_n x^n, highest power first.
constexpr double kDetuneCurve[12] = {10028.7312891634,   -50818.8652045924, 111363.4808729368,
                                     -138150.6761080548, 106649.6679158292, -53046.9642751875,
                                     17019.951858008,    -3425.0836591318,  404.2703938388,
                                     -24.1878824391,     0.6717417634,      0.0030115596};

constexpr double kMainWeight = 0.582605;
constexpr double kCoreWeight = 0.5925245;
constexpr double kNormaliser = 1.5639502180780882;  // sqrt(main^2 + 6 core^2)
constexpr double kOutputGain = 1.4142135623730951;
constexpr double kTwoPi = 6.283185307179586;

// Core warm-up: steps at a fixed drive, different per core, so the cores
// start at different phases of their ramps.
constexpr std::uint64_t kWarmUpSteps[6] = {37, 211, 89, 307, 151, 433};
constexpr double kWarmUpCurrent = 1e-5;      // A
constexpr double kWarmUpConductance = 1e-8;  // S

constexpr double kMinTrackHz = 10;
constexpr double kMaxTrackShare = 0.3;  // of the sample rate

}  // namespace

double supersaw_detune_amount(double x) {
  double y = 0;
  for (const double a : kDetuneCurve) y = y * x + a;
  return y;
}

SuperSaw derive_supersaw_cores(const Vco& oscillator_1) {
  SuperSaw s{{oscillator_1, oscillator_1, oscillator_1, oscillator_1, oscillator_1, oscillator_1}};
  for (std::size_t k = 0; k < s.cores.size(); ++k) {
    Vco& core = s.cores[k];
    core.reset_core();
    for (std::uint64_t n = 0; n < kWarmUpSteps[k]; ++n) {
      core.core_step(kWarmUpCurrent, kWarmUpConductance, 0);
    }
  }
  return s;
}

KORVEL_HOT double SuperSaw::tick(double main, double main_last_reset, std::uint64_t main_resets,
                                 double detune, const VcoCvNetwork& network, double range_step,
                                 double sample_rate, Quality quality) noexcept {
  const FastMathScope fast(quality != Quality::Precise);
  if (!(detune == last_detune)) {
    last_detune = detune;
    const double amount = clamp01(supersaw_detune_amount(clamp01(detune)));
    for (std::size_t k = 0; k < cores.size(); ++k) {
      detune_octaves[k] = std::log2(1 + kSuperSawDetuneRatios[k] * amount);
    }
  }
  if (main_resets != main_reset_count) {
    const double period = main_last_reset - main_reset_time;  // samples
    if (period > 1) {
      track_frequency =
          nan_min(kMaxTrackShare * sample_rate, nan_max(kMinTrackHz, sample_rate / period));
    }
    hp_coefficient = 1 - std::exp(-kTwoPi * track_frequency / sample_rate);
    main_reset_time = main_last_reset;
    main_reset_count = main_resets;
  }

  const bool economy = quality == Quality::Economy;
  double sum = kMainWeight * main;
  for (std::size_t k = 0; k < cores.size(); ++k) {
    Vco& core = cores[k];
    VcoCvNetwork shifted = network;
    shifted.branches[kVcoRangeBranch].voltage += detune_octaves[k] * range_step;
    const double current = vco_network_current(core.params, shifted);
    core.use_table = economy;
    // Like oscillator 1: factor 1 in economy, back to 4 when the quality rises.
    core.swap_oversampling(economy ? 1 : 4);
    sum += kCoreWeight * core.tick(current, 0).saw;
  }
  const double y = sum / kNormaliser;
  hp_state += (y - hp_state) * hp_coefficient;
  return (y - hp_state) * kOutputGain;
}

}  // namespace korvel
