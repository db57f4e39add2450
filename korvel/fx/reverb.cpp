#include "korvel/fx/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/fast_trig.hpp"

// The four-lane helpers below are inlined into Reverb::process's two compiled
// forms; the note that 32-byte vectors pass differently without AVX does not
// apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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
using FourLanes = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline FourLanes load(const double* p) {
  FourLanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(double* p, const FourLanes& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

}  // namespace

void Reverb::prepare(double sample_rate) {
  const std::size_t line_cells = saturating_cast<std::size_t>(0.2 * sample_rate) + 4;
  const std::size_t predelay_cells = saturating_cast<std::size_t>(0.21 * sample_rate) + 4;
  lines_ = LineBank<kLines>(line_cells);
  predelay_ = LineBank<2>(predelay_cells);
  damping_ = {};
  lines_valid_ = false;
  damping_valid_ = false;
  phase_offsets();
}

void Reverb::clear() noexcept {
  lines_.clear();
  predelay_.clear();
  damping_ = {};
}

void Reverb::take_lines(double size, double decay, double sample_rate,
                        const std::array<std::uint64_t, 3>& key) noexcept {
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
}

KORVEL_HOT Stereo Reverb::process(Stereo run, const FxSettings& current, double sr,
                                  double input_gain) noexcept {
  const double predelay_s = current[kFxReverbPredelay];
  const StereoLanes inputs = StereoLanes{run.left, run.right} * input_gain;
  const StereoLanes pre =
      predelay_s < 1.0 / sr ? inputs : predelay_.read(StereoLanes{} + predelay_s * sr);
  predelay_.write(inputs);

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
  // The lines run four at a time in vector lanes, each lane computing
  // exactly the scalar steps; the taps and the writes stay per line.
  const PhaseOffsets& offsets = phase_offsets();
  double base_sin, base_cos;
  fast_sincos(kTwoPi * phase_, base_sin, base_cos);
  const double swing = sr * 0.00012;  // samples, +-0.12 ms
  std::array<FourLanes, 2> delay;
  for (std::size_t g = 0; g < 2; ++g) {
    const FourLanes lfo =
        base_sin * load(&offsets.cos[4 * g]) + base_cos * load(&offsets.sin[4 * g]);
    delay[g] = load(&lines.length[4 * g]) + lfo * swing;
  }
  const std::array<FourLanes, 2> tap = {lines_.read<0>(delay[0]), lines_.read<4>(delay[1])};
  std::array<FourLanes, 2> y;
  for (std::size_t g = 0; g < 2; ++g) {
    // OnePoleBandPass::process
    FourLanes low = load(&damping_.low[4 * g]);
    FourLanes high = load(&damping_.high[4 * g]);
    low += (tap[g] - low) * cut_low_;
    high += (tap[g] - low - high) * cut_high_;
    store(&damping_.low[4 * g], low);
    store(&damping_.high[4 * g], high);
    y[g] = high;
  }
  double sum = 0.0;
  for (std::size_t j = 0; j < kLines; ++j) sum += y[j / 4][j % 4];
  const double s = 0.25 * sum;
  // The input of line j is pA + c_j pB, pA the channel of the line's parity.
  const FourLanes pa = {pre[0], pre[1], pre[0], pre[1]};
  const FourLanes pb = {pre[1], pre[0], pre[1], pre[0]};
  const FourLanes e = pa + FourLanes{0.3, 0.3, -0.3, -0.3} * pb;
  std::array<double, kLines> feed;
  for (std::size_t g = 0; g < 2; ++g) {
    const FourLanes w = load(&lines.gain[4 * g]) * (y[g] - s) + 0.23 * e;
    // clamp_nan(w, -16, 16): a NaN gives -16.
    const FourLanes raised = w > -16.0 ? w : FourLanes{} - 16.0;
    const FourLanes held = raised < 16.0 ? raised : FourLanes{} + 16.0;
    store(&feed[4 * g], held);
  }
  lines_.write(feed);
  phase_ += 0.13 / sr;
  phase_ -= std::floor(phase_);

  const double out_l = 0.5 * (y[0][0] + y[0][2] - y[1][0] + y[1][2]);
  const double out_r = 0.5 * (y[0][1] - y[0][3] + y[1][1] + y[1][3]);
  const double mid = 0.5 * (out_l + out_r);
  const double side = 0.5 * (out_l - out_r) * current[kFxReverbWidth];
  return Stereo{run.left + mid + side, run.right + mid - side};
}

}  // namespace korvel
