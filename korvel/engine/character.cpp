/*
 * Produces the small pitch and filter deviations of one voice slot from a single random generator.
 * The constructor draws the fixed parts and the walk's starting values; drift_tick and drift_block
 * then advance the walk and the jitter. Both work on the same rng, countdown, slow and jitter, so
 * calls to them can be mixed. The order of the draws is part of the result: an added, dropped or
 * moved draw changes every later value.
 */
#include "korvel/engine/character.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace {
constexpr std::array<double, 10> kPans = {0, -1, 1, -0.5, 0.5, -0.75, 0.75, -0.25, 0.25, -0.125};
constexpr std::uint32_t kRefreshInterval = 64;  // samples between slow-walk refreshes
}  // namespace

// Slot 13 takes entry 3, which is -0.5.
double slot_pan(std::uint64_t slot) noexcept {
  return kPans[slot % kPans.size()];
}

// Clearing bit 0 and then flipping it with an odd constant makes the state odd, hence never zero,
// a value the generator could not leave. The NaN rate forces the first tick to compute the
// coefficients.
VoiceCharacter::VoiceCharacter(std::uint64_t seed, std::uint64_t slot, std::uint32_t outputs_,
                               std::uint32_t tolerances)
    : rng((seed & ~std::uint64_t{1}) ^ 0x5EED0FA1A1060001ull),
      outputs(std::min<std::uint32_t>(outputs_, 3)),
      tolerance_count(std::min<std::uint32_t>(tolerances, 10)),
      pan_(slot_pan(slot)),
      rate_(std::numeric_limits<double>::quiet_NaN()) {
  for (std::uint32_t i = 0; i < outputs; ++i) offset[i] = gaussian();
  offset[3] = gaussian();
  for (std::uint32_t i = 0; i < tolerance_count; ++i) tolerance[i] = gaussian();
  // Starting from normal deviates gives the walk its full spread from the first sample. The extra
  // entry at index `outputs` is the filter's.
  for (std::uint32_t i = 0; i <= outputs; ++i) slow[i] = gaussian();
}

double VoiceCharacter::gaussian() noexcept {
  // uniform can return 0, whose logarithm is infinite.
  const double u1 = std::max(uniform(), 1e-300);
  const double u2 = uniform();
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

inline void VoiceCharacter::follow_rate(double rate_hz) noexcept {
  if (std::bit_cast<std::uint64_t>(rate_hz) == std::bit_cast<std::uint64_t>(rate_)) return;
  rate_ = rate_hz;
  // The 64 is kRefreshInterval and must change with it.
  slow_coeff_ = std::exp(-64 / (4 * rate_hz));
  // The squares of the two factors add up to 1, which keeps the walk's variance at 1.
  slow_gain_ = std::sqrt(1 - slow_coeff_ * slow_coeff_);
  jitter_coeff_ = std::exp(-2 * std::numbers::pi * 30 / rate_hz);
  // Undoes the low-pass's loss of level, which depends on the rate: the jitter's standard
  // deviation settles at 0.4 at any rate.
  jitter_gain_ = 0.4 * std::sqrt(12 * (1 + jitter_coeff_) / (1 - jitter_coeff_));
}

inline void VoiceCharacter::refresh_slow() noexcept {
  countdown = kRefreshInterval;
  for (std::uint32_t i = 0; i <= outputs; ++i) {
    const double u1 = uniform(), u2 = uniform(), u3 = uniform(), u4 = uniform();
    // Four uniform draws have a summed variance of 4/12, so the root of 3 scales it to 1. The
    // result stays within about 3.46 either way.
    const double g = ((u1 - 0.5) + (u2 - 0.5) + (u3 - 0.5) + (u4 - 0.5)) * std::sqrt(3.0);
    slow[i] = slow[i] * slow_coeff_ + g * slow_gain_;
  }
}

DriftOutputs VoiceCharacter::drift_tick(double depth, double rate_hz) noexcept {
  follow_rate(rate_hz);
  if (countdown == 0) refresh_slow();
  --countdown;
  return outputs == 3 ? drift_outputs<3>(depth) : drift_outputs<0>(depth);
}

KORVEL_HOT void VoiceCharacter::drift_block(double depth, double rate_hz, double pitch_share,
                                            double filter_share,
                                            std::span<DriftSample> out) noexcept {
  // The lanes are laid out for three pitches; other counts go sample by sample.
  if (outputs != 3) {
    for (DriftSample& s : out) {
      const DriftOutputs d = drift_tick(depth, rate_hz);
      s.offset = {d.pitch[0] * pitch_share, d.pitch[1] * pitch_share, d.pitch[2] * pitch_share,
                  d.filter * filter_share};
    }
    return;
  }
  using lanes::V;
  follow_rate(rate_hz);
  // Lanes 0 to 2 step the three jitters as drift_outputs does. Lane 3 gives
  // the filter offset: its jitter stays -0 (0 x -1, plus -0 x 1), which adds
  // nothing to its slow and fixed parts, as the filter has no jitter.
  constexpr double kStill = 0.5;  // lane 3's draw: (0.5 - 0.5) is 0
  const double gain = jitter_gain_, coeff = jitter_coeff_, keep = 1 - coeff;
  const V gains{gain, gain, gain, -1.0}, keeps{keep, keep, keep, 1.0};
  const V coeffs{coeff, coeff, coeff, 1.0};
  const V depths{depth, depth, depth, depth};
  const V shares{pitch_share, pitch_share, pitch_share, filter_share};
  const V half{0.5, 0.5, 0.5, 0.5};
  V jit{jitter[0], jitter[1], jitter[2], -0.0};
  std::size_t i = 0;
  while (i < out.size()) {
    if (countdown == 0) refresh_slow();
    // A run ends at the block's end or the next refresh, so slow is constant within it. With
    // countdown 10 and 32 samples, the runs are 10 and 22, leaving countdown at 42.
    const std::size_t run = std::min<std::size_t>(out.size() - i, countdown);
    countdown -= static_cast<std::uint32_t>(run);
    const V slow_part = V{3, 3, 3, 0.015} * lanes::load4(slow.data());
    const V fixed_part = V{4, 4, 4, 0.04} * lanes::load4(offset.data());
    DriftSample* s = out.data() + i;
    for (std::size_t k = 0; k < run; ++k) {
      // The output doubles as scratch space for the draws, taken in drift_tick's order.
      s[k].offset[0] = uniform();
      s[k].offset[1] = uniform();
      s[k].offset[2] = uniform();
      s[k].offset[DriftSample::kFilter] = kStill;
    }
    for (std::size_t k = 0; k < run; ++k) {
      const V u = lanes::load4(s[k].offset.data());
      jit = (u - half) * gains * keeps + jit * coeffs;
      // Keeps the scalar code's order of operations; regrouping could change the last bits.
      lanes::store4(s[k].offset.data(), depths * (jit + slow_part + fixed_part) * shares);
    }
    i += run;
  }
  jitter = {jit[0], jit[1], jit[2]};
}

template <std::uint32_t N>
DriftOutputs VoiceCharacter::drift_outputs(double depth) noexcept {
  // N outputs known at compile time (the engine's three), else `outputs`;
  // the coefficients in locals, as the jitter's stores could alias them.
  const std::uint32_t n = N != 0 ? N : outputs;
  const double gain = jitter_gain_, coeff = jitter_coeff_, keep = 1 - coeff;
  for (std::uint32_t j = 0; j < n; ++j) {
    const double u = uniform();
    jitter[j] = (u - 0.5) * gain * keep + jitter[j] * coeff;
  }
  DriftOutputs out;
  // At depth 1, jitter 0.2, slow 0.5 and offset 1 give 0.2 + 1.5 + 4 = 5.7 cents.
  for (std::uint32_t k = 0; k < n; ++k)
    out.pitch[k] = depth * (jitter[k] + 3 * slow[k] + 4 * offset[k]);
  // The filter's walk follows the last pitch one, but its fixed offset is at index 3 for any
  // count.
  out.filter = depth * (0.015 * slow[n] + 0.04 * offset[3]);
  return out;
}

}  // namespace korvel
