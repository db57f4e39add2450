#include "korvel/fx/phaser.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/dispatch.hpp"
#include "korvel/fx/fast_math.hpp"
#include "korvel/fx/fast_trig.hpp"

// The four-lane vectors below stay inside Phaser::process (inlined into its
// two compiled forms), so the note that 32-byte vectors pass differently
// without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvel {

namespace {
using FourLanes = double __attribute__((vector_size(32)));
using FourQuadrants = std::int64_t __attribute__((vector_size(32)));
}  // namespace

KORVEL_HOT Stereo Phaser::process(Stereo run, const FxSettings& current,
                                  double sample_rate) noexcept {
  const double s = clamp_nan(current[kFxPhaserStages], 1.0, 6.0);
  const double n_whole = std::floor(s);
  const std::size_t n = saturating_index(n_whole, kStages + 1);  // 1..6
  const double frac = s - n_whole;
  const double fmax = 0.4 * sample_rate;
  const double spread = current[kFxPhaserSpread];
  const double depth = current[kFxPhaserDepth];
  const double freq = current[kFxPhaserFreq];
  const double feedback = current[kFxPhaserFeedback];
  // 2^((j - 2.5) x 0.3 x spread): the stages sit up to +-0.75 octave apart.
  const auto& spread_factor = spread_factors_.get(spread, [](double sp) {
    std::array<double, kStages> f{};
    for (std::size_t j = 0; j < kStages; ++j)
      f[j] = std::exp2((static_cast<double>(j) - 2.5) * 0.3 * sp);
    return f;
  });

  // The right channel's LFO leads by up to a quarter cycle. Both channels'
  // LFOs, then each stage's all-pass coefficient a = (1 - t) / (1 + t) with
  // t = tan(pi f / rate), which is tan(pi/4 - pi f / rate).
  const StereoLanes lfo =
      fast_sin(2.0 * std::numbers::pi * (phase_ + StereoLanes{0.0, spread * 0.25})) * depth * 3.0;
  // 2^lfo as e^(lfo ln 2).
  const StereoLanes power = exp_lanes(lfo * std::numbers::ln2);
  const FourLanes centre = freq * FourLanes{power[0], power[1], power[0], power[1]};
  // Two stages at a time: both channels of stage j and of stage j + 1 in
  // four lanes. The corner lies in 20 Hz .. 0.4 x rate, so pi/4 - pi f / rate
  // lies within +-pi/4, where the sine and cosine series need no reduction.
  std::array<StereoLanes, kStages> coefficient;
  for (std::size_t j = 0; j < kStages; j += 2) {
    const FourLanes f =
        centre * FourLanes{spread_factor[j], spread_factor[j], spread_factor[j + 1],
                           spread_factor[j + 1]};
    // clamp_nan(f, 20, fmax): a NaN gives 20.
    const FourLanes raised = f > 20.0 ? f : FourLanes{} + 20.0;
    const FourLanes held = raised < fmax ? raised : FourLanes{} + fmax;
    const FourLanes v = std::numbers::pi / 4.0 - std::numbers::pi * held / sample_rate;
    FourLanes sin_v, cos_v;
    detail::sincos_kernel(v, sin_v, cos_v);
    const FourLanes a = sin_v / cos_v;
    coefficient[j] = StereoLanes{a[0], a[1]};
    coefficient[j + 1] = StereoLanes{a[2], a[3]};
  }

  // The stages on both channels at once; the output blends the outputs after
  // n and after n + 1 stages (n + 1 held to six).
  StereoLanes u = StereoLanes{run.left, run.right} + feedback * feedback_;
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
  const StereoLanes lower = y[n - 1];
  const StereoLanes upper = y[n < kStages ? n : kStages - 1];
  const StereoLanes wet = lower + (upper - lower) * frac;
  feedback_ = tanh_lanes(wet);
  phase_ += current[kFxPhaserRate] / sample_rate;
  phase_ -= std::floor(phase_);
  return Stereo{wet[0], wet[1]};
}

}  // namespace korvel
