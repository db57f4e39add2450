// The phaser: six all-pass stages per channel whose corners a sine LFO sweeps
// around a centre frequency, spread apart by up to 1.5 octaves, with tanh
// feedback from output to input. The stage count is continuous: the output
// blends the outputs after floor(stages) and after one stage more.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "korvel-core/base/numeric.hpp"
#include "korvel/fx/cuts.hpp"
#include "korvel/fx/fast_math.hpp"
#include "korvel/fx/fast_trig.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Phaser {
 public:
  // Takes every control from `current`; the chain calls it whenever its
  // settings move. [audio]
  void take(const FxSettings& current, double sample_rate) noexcept;
  // One step with the controls taken last. Inline: it runs inside the
  // chain's step. [audio]
  Stereo process(Stereo run) noexcept;
  // The same after taking the controls from `current`. [audio]
  Stereo process(Stereo run, const FxSettings& current, double sample_rate) noexcept {
    take(current, sample_rate);
    return process(run);
  }
  // Stage and feedback states; the LFO phase runs on. [audio]
  void clear() noexcept {
    stages_ = {};
    feedback_ = StereoLanes{};
  }

 private:
  using FourLanes = double __attribute__((vector_size(32)));
  using FourQuadrants = std::int64_t __attribute__((vector_size(32)));

  static constexpr std::size_t kStages = 6;
  // Each stage's two states, both channels side by side.
  struct StageState {
    StereoLanes s1{};
    StereoLanes s2{};
  };
  std::array<StageState, kStages> stages_{};
  StereoLanes feedback_{};  // tanh of the previous output
  double phase_ = 0.0;      // LFO, cycles 0..1
  OneEntryCache<std::array<double, kStages>> spread_factors_;

  // The controls taken last.
  std::size_t lower_stage_ = 3;  // the outputs blended: after lower_stage_ + 1 stages
  std::size_t upper_stage_ = 4;  // and after upper_stage_ + 1 (held to six)
  double frac_ = 0.0;
  double sample_rate_ = 48000.0;
  double fmax_ = 0.4 * 48000.0;  // Hz, the highest corner
  double spread_ = 0.0;
  double depth_ = 0.0;
  double freq_ = 1000.0;  // Hz
  double feedback_gain_ = 0.0;
  double phase_step_ = 0.0;  // cycles per sample
  // Stage j's spread factor in both channels' lanes, stages j and j + 1 in
  // one vector.
  std::array<FourLanes, kStages / 2> spread_factor_{};
};

// ---------------------------------------------------------------------------
// Inline definitions

[[gnu::always_inline]] inline Stereo Phaser::process(Stereo run) noexcept {
  // The right channel's LFO leads by up to a quarter cycle. Both channels'
  // LFOs, then each stage's all-pass coefficient a = (1 - t) / (1 + t) with
  // t = tan(pi f / rate), which is tan(pi/4 - pi f / rate).
  const StereoLanes lfo =
      fast_sin(2.0 * std::numbers::pi * (phase_ + StereoLanes{0.0, spread_ * 0.25})) * depth_ * 3.0;
  // 2^lfo as e^(lfo ln 2).
  const StereoLanes power = exp_lanes(lfo * std::numbers::ln2);
  const FourLanes centre = freq_ * FourLanes{power[0], power[1], power[0], power[1]};
  // Two stages at a time: both channels of stage j and of stage j + 1 in
  // four lanes. The corner lies in 20 Hz .. 0.4 x rate, so pi/4 - pi f / rate
  // lies within +-pi/4, where the sine and cosine series need no reduction.
  std::array<StereoLanes, kStages> coefficient;
#pragma GCC unroll 3
  for (std::size_t j = 0; j < kStages; j += 2) {
    const FourLanes f = centre * spread_factor_[j / 2];
    // clamp_nan(f, 20, fmax): a NaN gives 20.
    const FourLanes raised = f > 20.0 ? f : FourLanes{} + 20.0;
    const FourLanes held = raised < fmax_ ? raised : FourLanes{} + fmax_;
    const FourLanes v = std::numbers::pi / 4.0 - std::numbers::pi * held / sample_rate_;
    FourLanes sin_v, cos_v;
    detail::sincos_kernel(v, sin_v, cos_v);
    const FourLanes a = sin_v / cos_v;
    coefficient[j] = StereoLanes{a[0], a[1]};
    coefficient[j + 1] = StereoLanes{a[2], a[3]};
  }

  // The stages on both channels at once; the output blends the outputs after
  // n and after n + 1 stages (n + 1 held to six).
  StereoLanes u = StereoLanes{run.left, run.right} + feedback_gain_ * feedback_;
  std::array<StereoLanes, kStages> y;
#pragma GCC unroll 6
  for (std::size_t j = 0; j < kStages; ++j) {
    const StereoLanes a = coefficient[j];
    StageState& st = stages_[j];
    const StereoLanes v = st.s1 - a * u;
    st.s1 = u + a * v;
    const StereoLanes out = st.s2 - a * v;
    st.s2 = v + a * out;
    u = out;
    y[j] = out;
  }
  const StereoLanes lower = y[lower_stage_];
  const StereoLanes upper = y[upper_stage_];
  const StereoLanes wet = lower + (upper - lower) * frac_;
  feedback_ = tanh_lanes(wet);
  phase_ += phase_step_;
  phase_ -= std::floor(phase_);
  return Stereo{wet[0], wet[1]};
}

}  // namespace korvel
