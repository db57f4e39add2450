#include "korvel/fx/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/fast_trig.hpp"

namespace korvel {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Base lengths in samples at 48 kHz.
constexpr double kBaseLength[Reverb::kLines] = {1493, 1601, 1747, 1867, 1999, 2131, 2293, 2473};
// Line j's LFO lags by 0.137 j cycles; sin and cos of those offsets.
struct PhaseOffsets {
  std::array<double, Reverb::kLines> sin{};
  std::array<double, Reverb::kLines> cos{};
};
const PhaseOffsets& phase_offsets() {
  static const PhaseOffsets offsets = [] {
    PhaseOffsets p;
    for (std::size_t j = 0; j < Reverb::kLines; ++j) {
      p.sin[j] = std::sin(kTwoPi * 0.137 * static_cast<double>(j));
      p.cos[j] = std::cos(kTwoPi * 0.137 * static_cast<double>(j));
    }
    return p;
  }();
  return offsets;
}
// The input of line j is pA + c_j pB (pA the channel of the line's parity).
constexpr double kCross[Reverb::kLines] = {0.3, 0.3, -0.3, -0.3, 0.3, 0.3, -0.3, -0.3};

}  // namespace

void Reverb::prepare(double sample_rate) {
  const std::size_t line_cells = saturating_cast<std::size_t>(0.2 * sample_rate) + 4;
  const std::size_t predelay_cells = saturating_cast<std::size_t>(0.21 * sample_rate) + 4;
  for (DelayLine& line : lines_) line = DelayLine(line_cells);
  for (DelayLine& line : predelay_) line = DelayLine(predelay_cells);
  damping_ = {};
  lines_valid_ = false;
  damping_valid_ = false;
  phase_offsets();
}

void Reverb::clear() noexcept {
  for (DelayLine& line : lines_) line.clear();
  for (DelayLine& line : predelay_) line.clear();
  damping_ = {};
}

const Reverb::Lines& Reverb::lines_for(double size, double decay, double sample_rate) noexcept {
  const std::array<std::uint64_t, 3> key = {bits_of(size), bits_of(decay), bits_of(sample_rate)};
  if (lines_valid_ && key == lines_key_) return lines_cache_;
  const double z = 1.8 * size + 0.65;  // 0.65 .. 2.45
  const double decay_s = std::max(decay, 0.2);
  for (std::size_t j = 0; j < kLines; ++j) {
    const double seconds = z * kBaseLength[j] / 48000.0;
    lines_cache_.length[j] = seconds * sample_rate;
    // 60 dB of decay over the decay time.
    lines_cache_.gain[j] = std::pow(10.0, -3.0 * seconds / decay_s);
  }
  lines_key_ = key;
  lines_valid_ = true;
  return lines_cache_;
}

KORVEL_HOT Stereo Reverb::process(Stereo run, const FxSettings& current, double sr,
                                  double input_gain) noexcept {
  const double predelay_s = current[kFxReverbPredelay];
  const double inputs[2] = {run.left * input_gain, run.right * input_gain};
  double pre[2];
  for (std::size_t c = 0; c < 2; ++c) {
    pre[c] = predelay_s < 1.0 / sr ? inputs[c] : predelay_[c].read(predelay_s * sr);
    predelay_[c].write(inputs[c]);
  }

  const Lines& lines = lines_for(current[kFxReverbSize], current[kFxReverbDecay], sr);
  const std::array<std::uint64_t, 3> damping_key = {bits_of(current[kFxReverbLow]),
                                                    bits_of(current[kFxReverbHigh]), bits_of(sr)};
  if (!damping_valid_ || damping_key != damping_key_) {
    cut_low_ = one_pole_coefficient(current[kFxReverbLow], sr);
    cut_high_ = one_pole_coefficient(std::min(current[kFxReverbHigh], 0.45 * sr), sr);
    damping_key_ = damping_key;
    damping_valid_ = true;
  }

  // sin(2 pi (phase + 0.137 j)) by angle addition from one sine and cosine.
  const PhaseOffsets& offsets = phase_offsets();
  double base_sin, base_cos;
  fast_sincos(kTwoPi * phase_, base_sin, base_cos);
  const double swing = sr * 0.00012;  // samples, +-0.12 ms
  std::array<double, kLines> y{};
  double sum = 0.0;
  for (std::size_t j = 0; j < kLines; ++j) {
    const double lfo = base_sin * offsets.cos[j] + base_cos * offsets.sin[j];
    const double tap = lines_[j].read(lines.length[j] + lfo * swing);
    y[j] = damping_[j].process(tap, cut_low_, cut_high_);
    sum += y[j];
  }
  const double s = 0.25 * sum;
  for (std::size_t j = 0; j < kLines; ++j) {
    const double pa = (j % 2 == 0) ? pre[0] : pre[1];
    const double pb = (j % 2 == 0) ? pre[1] : pre[0];
    const double e = pa + kCross[j] * pb;
    lines_[j].write(clamp_nan(lines.gain[j] * (y[j] - s) + 0.23 * e, -16.0, 16.0));
  }
  phase_ += 0.13 / sr;
  phase_ -= std::floor(phase_);

  const double out_l = 0.5 * (y[0] + y[2] - y[4] + y[6]);
  const double out_r = 0.5 * (y[1] - y[3] + y[5] + y[7]);
  const double mid = 0.5 * (out_l + out_r);
  const double side = 0.5 * (out_l - out_r) * current[kFxReverbWidth];
  return Stereo{run.left + mid + side, run.right + mid - side};
}

}  // namespace korvel
