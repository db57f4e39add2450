#include "korvel/fx/chorus.hpp"

#include <cmath>
#include <numbers>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/fast_trig.hpp"

namespace korvel {

void Chorus::prepare(double sample_rate) {
  const std::size_t cells = saturating_cast<std::size_t>(0.06 * sample_rate) + 4;
  for (DelayLine& line : lines_) line = DelayLine(cells);
}

KORVEL_HOT Stereo Chorus::process(Stereo run, const FxSettings& current, const FxSettings& target,
                                  double sample_rate, double input_gain) noexcept {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  const unsigned mode = saturating_cast<unsigned>(target[kFxChorusMode]);
  const double depth_s = current[kFxChorusDepth] * 0.0045;
  const double width = current[kFxChorusWidth];
  const double inputs[2] = {run.left, run.right};
  double outputs[2];
  const StereoLanes p = phase_ + StereoLanes{0.0, width * 0.5};
  const StereoLanes first_s = (0.012 + depth_s * fast_sin(two_pi * p)) * sample_rate;
  const StereoLanes second_s =
      (0.019 + depth_s * fast_sin(two_pi * (1.66 * p + 0.25))) * sample_rate;
  for (std::size_t c = 0; c < 2; ++c) {
    const double first = first_s[c];
    const double second = second_s[c];
    DelayLine& line = lines_[c];
    const double tap1 = line.read(first);
    const double tap2 = line.read(second);
    line.write(inputs[c] * input_gain);
    switch (mode) {
      case 1:
        outputs[c] = tap2;
        break;
      case 2:
        outputs[c] = (tap1 + tap2) * 0.70710678;
        break;
      default:
        outputs[c] = tap1;
        break;
    }
  }
  phase_ = std::fmod(phase_ + current[kFxChorusRate] / sample_rate, 600.0);
  if (phase_ < 0.0) phase_ += 600.0;
  return Stereo{outputs[0], outputs[1]};
}

}  // namespace korvel
