/*
 * Converts the phaser's settings into the values process() reads, turning the continuous stage
 * count into two stage indices and a blend fraction.
 */
#include "korvel/fx/phaser.hpp"

#include <cmath>

#include "korvel-core/base/numeric.hpp"

namespace korvel {

void Phaser::take(const FxSettings& current, double sample_rate) noexcept {
  const double s = clamp_nan(current[kFxPhaserStages], 1.0, 6.0);
  const double n_whole = std::floor(s);
  const std::size_t n = saturating_index(n_whole, kStages + 1);  // 1..6
  // s = 4.3 gives indices 3 and 4 with frac_ 0.3; at s = 6 both indices are 5, so the blend stays
  // within the six stages.
  lower_stage_ = n - 1;
  upper_stage_ = n < kStages ? n : kStages - 1;
  frac_ = s - n_whole;
  sample_rate_ = sample_rate;
  fmax_ = 0.4 * sample_rate;
  spread_ = current[kFxPhaserSpread];
  depth_ = current[kFxPhaserDepth];
  freq_ = current[kFxPhaserFreq];
  feedback_gain_ = current[kFxPhaserFeedback];
  phase_step_ = current[kFxPhaserRate] / sample_rate;
  // 2^((j - 2.5) x 0.3 x spread): the stages sit up to +-0.75 octave apart.
  const auto& f = spread_factors_.get(spread_, [](double sp) {
    // A spread of 1 gives 0.595 at j = 0 and 1.68 at j = 5.
    std::array<double, kStages> factors{};
    for (std::size_t j = 0; j < kStages; ++j)
      factors[j] = std::exp2((static_cast<double>(j) - 2.5) * 0.3 * sp);
    return factors;
  });
  for (std::size_t j = 0; j < kStages; j += 2)
    spread_factor_[j / 2] = FourLanes{f[j], f[j], f[j + 1], f[j + 1]};
}

}  // namespace korvel
