// The super saw: oscillator 1 joined by six detuned copies of itself, mixed
// at fixed weights and high-passed at oscillator 1's measured frequency.
#include <array>
#include <cmath>
#include <numbers>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/vco/vco.hpp"
#include "korvel-core/voice/vco/vco_lanes.hpp"

namespace korvel {

namespace {

// L(x) = sum a_n x^n, highest power first.
constexpr double kDetuneCurve[12] = {10028.7312891634,   -50818.8652045924, 111363.4808729368,
                                     -138150.6761080548, 106649.6679158292, -53046.9642751875,
                                     17019.951858008,    -3425.0836591318,  404.2703938388,
                                     -24.1878824391,     0.6717417634,      0.0030115596};

constexpr double kMainWeight = 0.582605;
constexpr double kCoreWeight = 0.5925245;
// Kept as a literal, so it must be recomputed when either weight changes: 0.3394 + 6 * 0.3511 =
// 2.4459, whose root is 1.56395.
constexpr double kNormaliser = 1.5639502180780882;  // sqrt(main^2 + 6 core^2)
constexpr double kOutputGain = std::numbers::sqrt2;
constexpr double kTwoPi = 2 * std::numbers::pi;

// Core warm-up: steps at a fixed drive, different per core, so the cores
// start at different phases of their ramps.
constexpr std::uint64_t kWarmUpSteps[6] = {37, 211, 89, 307, 151, 433};
constexpr double kWarmUpCurrent = 1e-5;      // A
constexpr double kWarmUpConductance = 1e-8;  // S

constexpr double kMinTrackHz = 10;
constexpr double kMaxTrackShare = 0.3;  // of the sample rate

}  // namespace

// Evaluates the polynomial by Horner's rule, one multiply and add per coefficient. It runs from
// about 0.0030 at x = 0 to about 0.99995 at x = 1; nothing is clamped here, so the caller bounds
// both argument and result.
double supersaw_detune_amount(double x) {
  double y = 0;
  for (const double a : kDetuneCurve) y = y * x + a;
  return y;
}

// Each core starts as a full copy of oscillator 1, so it inherits that oscillator's parameters.
// The reset comes before the warm-up so that the starting phases don't depend on where oscillator
// 1 stood when it was copied.
SuperSaw derive_supersaw_cores(const Vco& oscillator_1) {
  SuperSaw s{{oscillator_1, oscillator_1, oscillator_1, oscillator_1, oscillator_1, oscillator_1}};
  for (std::size_t k = 0; k < s.cores.size(); ++k) {
    Vco& core = s.cores[k];
    core.saw_only = true;
    core.reset_core();
    for (std::uint64_t n = 0; n < kWarmUpSteps[k]; ++n) {
      core.core_step(kWarmUpCurrent, kWarmUpConductance, 0);
    }
  }
  return s;
}

// Steps one voice: prepare sets the cores and yields their input currents, vco_tick_lanes advances
// them, and mix joins their saws to oscillator 1's. The main arguments must come from oscillator
// 1, whose resets steer the high-pass.
KORVEL_HOT double SuperSaw::tick(double main, double main_last_reset, std::uint64_t main_resets,
                                 double detune, const VcoCvNetwork& network, double range_step,
                                 double sample_rate, Quality quality) noexcept {
  // Must stay in scope across vco_tick_lanes, which reads this thread's fast-math flag.
  const FastMathScope fast(quality != Quality::Precise);
  std::array<double, 6> currents;
  prepare(detune, network, range_step, quality, currents);
  std::array<Vco*, 6> pointers;
  std::array<VcoLaneInput, 6> inputs;
  for (std::size_t k = 0; k < cores.size(); ++k) {
    pointers[k] = &cores[k];
    inputs[k] = {currents[k], 0};
  }
  std::array<VcoOutput, 6> outputs;
  vco_tick_lanes(pointers, inputs, outputs);
  std::array<double, 6> saws;
  for (std::size_t k = 0; k < cores.size(); ++k) saws[k] = outputs[k].saw;
  return mix(main, main_last_reset, main_resets, sample_rate, saws);
}

namespace {

// The detune's offsets and the cores' converter inputs of prepare.
[[gnu::always_inline]] inline void write_cores(SuperSaw& s, double detune,
                                               const VcoCvNetwork& network, Quality quality) {
  // Caches six logarithms while the detune holds still. Written as a negated equality so that a
  // NaN on either side recomputes instead of passing as unchanged.
  if (!(detune == s.last_detune)) {
    s.last_detune = detune;
    const double amount = clamp01(supersaw_detune_amount(clamp01(detune)));
    for (std::size_t k = 0; k < s.cores.size(); ++k) {
      // Turns a frequency ratio into octaves, the unit range_step scales: a product of 0.01 gives
      // log2(1.01), about 0.0144 octave.
      s.detune_octaves[k] = std::log2(1 + kSuperSawDetuneRatios[k] * amount);
    }
  }
  const bool economy = quality == Quality::Economy;
  // Like oscillator 1: factor 1 in economy, back to 4 when the quality rises.
  const std::uint64_t factor = economy ? 1 : 4;
#pragma GCC unroll 6
  for (Vco& core : s.cores) {
    core.params.v_ext = network.v_ext;
    core.params.g_ext = network.g_ext;
    core.params.offset_on = network.offset_on;
    core.use_table = economy;
    // Swaps only on a change of factor, so a steady quality leaves the oversampling state alone.
    if (core.factor != factor) core.swap_oversampling(factor);
  }
}

// vco_network_current's sum for each core's shifted range branch: the
// branches before it (`sums.before`) and after it are the same for all six,
// and the six range terms go through two vectors lane by lane.
[[gnu::always_inline]] inline void core_currents(const SuperSaw& s, const VcoCvNetwork& network,
                                                 double range_step,
                                                 const SuperSaw::NetworkSums& sums,
                                                 std::array<double, 6>& currents) {
  using lanes::V;
  const double v_sum = sums.v_sum;
  const auto& branches = network.branches;
  const VcoCvBranch& range = branches[kVcoRangeBranch];
  const auto& o = s.detune_octaves;
  // Starts from the sum of the earlier branches so that each lane adds its terms in
  // vco_network_current's order; another order could round differently.
  V low = {sums.before, sums.before, sums.before, sums.before};
  V high = low;
  if (!std::isinf(range.resistance)) {
    const V d_low = lanes::load4(o.data());
    // Six cores fill one and a half vectors; the two zero lanes are padding and their results are
    // never read.
    const V d_high = {o[4], o[5], 0, 0};
    // The branch voltage already holds -5 - range_step * octaves, so adding d * range_step acts
    // like a range setting d octaves smaller.
    low += ((range.voltage + d_low * range_step) - v_sum) / range.resistance;
    high += ((range.voltage + d_high * range_step) - v_sum) / range.resistance;
  }
  // The branches after the range branch that carry a current, in order.
  for (std::size_t b = kVcoRangeBranch + 1; b < branches.size(); ++b) {
    if (!std::isinf(branches[b].resistance)) {
      const double after = (branches[b].voltage - v_sum) / branches[b].resistance;
      low += after;
      high += after;
    }
  }
  lanes::store4(currents.data(), low);
  currents[4] = high[0];
  currents[5] = high[1];
}

}  // namespace

KORVEL_HOT void SuperSaw::prepare(double detune, const VcoCvNetwork& network, double range_step,
                                  Quality quality, std::array<double, 6>& currents) noexcept {
  // Has to precede expo_summing_voltage, which reads the network values this writes into the
  // cores' parameters. Core 0 then serves for all six, as they share one origin and one network.
  write_cores(*this, detune, network, quality);
  const double v_sum = expo_summing_voltage(cores[0].params);
  double before = 0;
  for (std::size_t b = 0; b < kVcoRangeBranch; ++b) {
    const VcoCvBranch& branch = network.branches[b];
    if (!std::isinf(branch.resistance)) before += (branch.voltage - v_sum) / branch.resistance;
  }
  core_currents(*this, network, range_step, {v_sum, before}, currents);
}

// For a caller that already has the sums; they must belong to this same network, or the currents
// won't match the parameters written to the cores.
KORVEL_HOT void SuperSaw::prepare(double detune, const VcoCvNetwork& network, double range_step,
                                  Quality quality, std::array<double, 6>& currents,
                                  const NetworkSums& sums) noexcept {
  write_cores(*this, detune, network, quality);
  core_currents(*this, network, range_step, sums, currents);
}

// Recomputes the currents alone, from the detune offsets the last prepare stored. The cores' own
// network parameters stay untouched.
KORVEL_HOT void SuperSaw::currents(const VcoCvNetwork& network, double range_step,
                                   const NetworkSums& sums,
                                   std::array<double, 6>& currents) const noexcept {
  core_currents(*this, network, range_step, sums, currents);
}

KORVEL_HOT double SuperSaw::mix(double main, double main_last_reset, std::uint64_t main_resets,
                                double sample_rate, const std::array<double, 6>& saws) noexcept {
  if (main_resets != main_reset_count) {
    const double period = main_last_reset - main_reset_time;  // samples
    // A period of one sample or less, or NaN, keeps the previous frequency.
    if (period > 1) {
      // A period of 100 samples at 48 kHz gives 480 Hz; the limits there are 10 Hz and 14400 Hz.
      track_frequency =
          nan_min(kMaxTrackShare * sample_rate, nan_max(kMinTrackHz, sample_rate / period));
    }
    // One-pole smoothing coefficient, renewed only when oscillator 1 has reset, which spares an
    // exponential on other samples. For 480 Hz at 48 kHz it is 1 - exp(-0.0628), about 0.061.
    hp_coefficient = 1 - std::exp(-kTwoPi * track_frequency / sample_rate);
    // Updated even when the period was rejected, so the next one is measured from this reset.
    main_reset_time = main_last_reset;
    main_reset_count = main_resets;
  }
  double sum = kMainWeight * main;
#pragma GCC unroll 6
  for (const double saw : saws) sum += kCoreWeight * saw;
  const double y = sum / kNormaliser;
  // hp_state follows the low frequencies of the mix; subtracting the freshly updated state leaves
  // the high-passed signal.
  hp_state += (y - hp_state) * hp_coefficient;
  return (y - hp_state) * kOutputGain;
}

}  // namespace korvel
