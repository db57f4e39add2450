/*
 * Sizes the reverb's delay memory and derives from the settings what process() uses for each
 * sample. prepare() allocates and comes first, then take() supplies the rate and controls before
 * process() runs. take() recomputes the line and damping values only when the bits of their inputs
 * change, which keeps the powers out of most calls.
 */
#include "korvel/fx/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/base/numeric.hpp"

namespace korvel {
namespace {

// Base lengths in samples at 48 kHz.
constexpr double kBaseLength[Reverb::kLines] = {1493, 1601, 1747, 1867, 1999, 2131, 2293, 2473};

}  // namespace

Reverb::Reverb() {
  for (std::size_t j = 0; j < kLines; ++j) {
    const double lag = 2.0 * std::numbers::pi * 0.137 * static_cast<double>(j);
    lag_sin_[j / 4][j % 4] = std::sin(lag);
    lag_cos_[j / 4][j % 4] = std::cos(lag);
  }
}

void Reverb::prepare(double sample_rate) {
  // At size 1 the longest line is 2.45 x 2473 / 48000 = 0.126 s, and the LFO adds 0.00012 s, so
  // 0.2 s holds it.
  const std::size_t line_cells = saturating_cast<std::size_t>(0.2 * sample_rate) + 4;
  const std::size_t predelay_cells = saturating_cast<std::size_t>(0.21 * sample_rate) + 4;
  lines_ = LineBank<kLines>(line_cells);
  predelay_ = LineBank<2>(predelay_cells);
  damping_low_ = {};
  damping_high_ = {};
  lines_valid_ = false;
  damping_valid_ = false;
}

void Reverb::clear() noexcept {
  // The cached lengths, gains and coefficients stay, since they depend on the settings and not on
  // the signal.
  lines_.clear();
  predelay_.clear();
  damping_low_ = {};
  damping_high_ = {};
}

void Reverb::take(const FxSettings& current, double sample_rate) noexcept {
  sample_rate_ = sample_rate;
  const double predelay_s = current[kFxReverbPredelay];
  // LineBank::read raises delays below one sample to 1, so process() bypasses the read for them; a
  // NaN compares false and leaves it on.
  predelay_on_ = !(predelay_s < 1.0 / sample_rate);
  predelay_samples_ = predelay_s * sample_rate;
  // Compared as bits, a NaN setting matches itself and does not force a recompute on each call.
  const std::array<std::uint64_t, 3> lines_key = {
      bits_of(current[kFxReverbSize]), bits_of(current[kFxReverbDecay]), bits_of(sample_rate)};
  if (!lines_valid_ || lines_key != lines_key_)
    take_lines(current[kFxReverbSize], current[kFxReverbDecay], sample_rate, lines_key);
  const std::array<std::uint64_t, 3> damping_key = {
      bits_of(current[kFxReverbLow]), bits_of(current[kFxReverbHigh]), bits_of(sample_rate)};
  if (!damping_valid_ || damping_key != damping_key_)
    take_damping(current[kFxReverbLow], current[kFxReverbHigh], sample_rate, damping_key);
  width_ = current[kFxReverbWidth];
}

void Reverb::take_lines(double size, double decay, double sample_rate,
                        const std::array<std::uint64_t, 3>& key) noexcept {
  const double z = 1.8 * size + 0.65;  // 0.65 .. 2.45
  // The floor keeps the division below away from zero.
  const double decay_s = std::max(decay, 0.2);
  for (std::size_t j = 0; j < kLines; ++j) {
    const double seconds = z * kBaseLength[j] / 48000.0;
    lines_cache_.length[j / 4][j % 4] = seconds * sample_rate;
    // 60 dB of decay over the decay time.
    lines_cache_.gain[j / 4][j % 4] = std::pow(10.0, -3.0 * seconds / decay_s);
  }
  lines_key_ = key;
  lines_valid_ = true;
}

void Reverb::take_damping(double low_hz, double high_hz, double sample_rate,
                          const std::array<std::uint64_t, 3>& key) noexcept {
  cut_low_ = one_pole_coefficient(low_hz, sample_rate);
  // The cap holds the high cut below half the sample rate.
  cut_high_ = one_pole_coefficient(std::min(high_hz, 0.45 * sample_rate), sample_rate);
  damping_key_ = key;
  damping_valid_ = true;
}

}  // namespace korvel
