#include "korvel/fx/chorus.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/fast_trig.hpp"

// The four-lane vectors below stay inside Chorus::process (inlined into its
// two compiled forms), so the note that 32-byte vectors pass differently
// without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvel {
namespace {
using FourLanes = double __attribute__((vector_size(32)));
using FourQuadrants = std::int64_t __attribute__((vector_size(32)));
}  // namespace

void Chorus::prepare(double sample_rate) {
  const std::size_t cells = saturating_cast<std::size_t>(0.06 * sample_rate) + 4;
  lines_ = LineBank<2>(cells);
}

KORVEL_HOT Stereo Chorus::process(Stereo run, const FxSettings& current, const FxSettings& target,
                                  double sample_rate, double input_gain) noexcept {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  const unsigned mode = saturating_cast<unsigned>(target[kFxChorusMode]);
  const double depth_s = current[kFxChorusDepth] * 0.0045;
  const double width = current[kFxChorusWidth];
  // Both taps of both channels in four lanes: left and right first tap, then
  // left and right second tap.
  const StereoLanes p = phase_ + StereoLanes{0.0, width * 0.5};
  const FourLanes angle = two_pi * FourLanes{p[0], p[1], 1.66 * p[0] + 0.25, 1.66 * p[1] + 0.25};
  FourLanes sine, cosine;
  detail::sincos_lanes<FourLanes, FourQuadrants>(angle, sine, cosine);
  const FourLanes centre = {0.012, 0.012, 0.019, 0.019};
  const FourLanes tap = lines_.read((centre + depth_s * sine) * sample_rate);
  lines_.write(StereoLanes{run.left, run.right} * input_gain);
  double outputs[2];
  for (std::size_t c = 0; c < 2; ++c) {
    switch (mode) {
      case 1:
        outputs[c] = tap[2 + c];
        break;
      case 2:
        outputs[c] = (tap[c] + tap[2 + c]) * 0.70710678;
        break;
      default:
        outputs[c] = tap[c];
        break;
    }
  }
  // The phase stays in 0..600 with one subtraction, exact there (as is fmod's
  // remainder); a step out of that range takes the remainder.
  double phase = phase_ + current[kFxChorusRate] / sample_rate;
  if (phase >= 600.0 && phase < 1200.0) {
    phase -= 600.0;
  } else if (!(phase >= 0.0 && phase < 600.0)) {
    phase = std::fmod(phase, 600.0);
    if (phase < 0.0) phase += 600.0;
  }
  phase_ = phase;
  return Stereo{outputs[0], outputs[1]};
}

}  // namespace korvel
