// The reverb: an eight-line feedback delay network with a Householder mixing
// step, per-line low-cut and high-cut damping, line lengths swept +-0.12 ms by
// a 0.13 Hz LFO, a stereo pre-delay and a mid/side width. Its output adds the
// reverberation to the running signal, so the chain's mix is its level.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "korvel-core/base/numeric.hpp"
#include "korvel/fx/cuts.hpp"
#include "korvel/fx/fast_trig.hpp"
#include "korvel/fx/line_bank.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Reverb {
 public:
  static constexpr std::size_t kLines = 8;

  Reverb();
  // Network lines of 0.2 s + 4 cells, pre-delay lines of 0.21 s + 4 cells.
  // Allocates. [main]
  void prepare(double sample_rate);
  // Takes every control from `current`; the chain calls it whenever its
  // settings move. [audio]
  void take(const FxSettings& current, double sample_rate) noexcept;
  // One step with the controls taken last; the network takes the input
  // scaled by input_gain (the slot's fade-in, 1 when steady). Inline: it
  // runs inside the chain's step. [audio]
  Stereo process(Stereo run, double input_gain) noexcept;
  // The same after taking the controls. [audio]
  Stereo process(Stereo run, const FxSettings& current, double sample_rate,
                 double input_gain) noexcept {
    take(current, sample_rate);
    return process(run, input_gain);
  }
  // Empties every line and filter; the LFO phase runs on. [audio]
  void clear() noexcept;

 private:
  // The lines run four at a time in vector lanes, each lane computing exactly
  // the scalar steps.
  using FourLanes = double __attribute__((vector_size(32)));
  using Groups = std::array<FourLanes, kLines / 4>;  // lines 0..3, 4..7

  // Line lengths in samples and loop gains; they follow size, decay and rate.
  struct Lines {
    Groups length{};  // samples
    Groups gain{};
  };
  void take_lines(double size, double decay, double sample_rate,
                  const std::array<std::uint64_t, 3>& key) noexcept;
  void take_damping(double low_hz, double high_hz, double sample_rate,
                    const std::array<std::uint64_t, 3>& key) noexcept;

  LineBank<kLines> lines_;
  LineBank<2> predelay_;  // left, right
  // Each line's damping (OnePoleBandPass): its low-cut and high-cut states.
  Groups damping_low_{};
  Groups damping_high_{};
  // Line j's LFO lags by 0.137 j cycles: the sine and cosine of that lag.
  Groups lag_sin_{};
  Groups lag_cos_{};
  double phase_ = 0.0;  // LFO, cycles 0..1

  Lines lines_cache_{};
  std::array<std::uint64_t, 3> lines_key_{};
  bool lines_valid_ = false;
  std::array<std::uint64_t, 3> damping_key_{};
  double cut_low_ = 0.0;
  double cut_high_ = 0.0;
  bool damping_valid_ = false;

  // The controls taken last.
  double sample_rate_ = 48000.0;
  double predelay_samples_ = 0.0;
  bool predelay_on_ = false;  // at least one sample of pre-delay
  double width_ = 0.0;
};

// ---------------------------------------------------------------------------
// Inline definitions

[[gnu::always_inline]] inline Stereo Reverb::process(Stereo run, double input_gain) noexcept {
  const double sr = sample_rate_;
  const StereoLanes inputs = StereoLanes{run.left, run.right} * input_gain;
  StereoLanes pre = inputs;
  if (predelay_on_) predelay_.read(StereoLanes{} + predelay_samples_, pre);
  predelay_.write(inputs);

  // sin(2 pi (phase + 0.137 j)) by angle addition from one sine and cosine.
  double base_sin, base_cos;
  fast_sincos(2.0 * std::numbers::pi * phase_, base_sin, base_cos);
  const double swing = sr * 0.00012;  // samples, +-0.12 ms
  Groups delay;
  for (std::size_t g = 0; g < 2; ++g) {
    const FourLanes lfo = base_sin * lag_cos_[g] + base_cos * lag_sin_[g];
    delay[g] = lines_cache_.length[g] + lfo * swing;
  }
  Groups y;
  lines_.read<0>(delay[0], y[0]);
  lines_.read<4>(delay[1], y[1]);
  for (std::size_t g = 0; g < 2; ++g) {
    // OnePoleBandPass::process
    const FourLanes tap = y[g];
    damping_low_[g] += (tap - damping_low_[g]) * cut_low_;
    damping_high_[g] += (tap - damping_low_[g] - damping_high_[g]) * cut_high_;
    y[g] = damping_high_[g];
  }
  // The sum of the eight lines in partial sums: lines j and j + 4 first.
  const FourLanes pairs = y[0] + y[1];
  const double s = 0.25 * ((pairs[0] + pairs[1]) + (pairs[2] + pairs[3]));
  // The input of line j is pA + c_j pB, pA the channel of the line's parity.
  const FourLanes pa = {pre[0], pre[1], pre[0], pre[1]};
  const FourLanes pb = {pre[1], pre[0], pre[1], pre[0]};
  const FourLanes e = pa + FourLanes{0.3, 0.3, -0.3, -0.3} * pb;
  std::array<double, kLines> feed;
  for (std::size_t g = 0; g < 2; ++g) {
    const FourLanes w = lines_cache_.gain[g] * (y[g] - s) + 0.23 * e;
    // clamp_nan(w, -16, 16): a NaN gives -16.
    const FourLanes raised = w > -16.0 ? w : FourLanes{} - 16.0;
    const FourLanes held = raised < 16.0 ? raised : FourLanes{} + 16.0;
    for (std::size_t l = 0; l < 4; ++l) feed[4 * g + l] = held[l];
  }
  lines_.write(feed);
  phase_ += 0.13 / sr;
  phase_ -= std::floor(phase_);

  const double out_l = 0.5 * (y[0][0] + y[0][2] - y[1][0] + y[1][2]);
  const double out_r = 0.5 * (y[0][1] - y[0][3] + y[1][1] + y[1][3]);
  const double mid = 0.5 * (out_l + out_r);
  const double side = 0.5 * (out_l - out_r) * width_;
  return Stereo{run.left + mid + side, run.right + mid - side};
}

}  // namespace korvel
