/*
 * Sizes the chorus delay lines and derives the controls its per-sample step reads.
 */
#include "korvel/fx/chorus.hpp"

#include "korvel-core/base/numeric.hpp"

namespace korvel {

void Chorus::prepare(double sample_rate) {
  const std::size_t cells = saturating_cast<std::size_t>(0.06 * sample_rate) + 4;
  lines_ = LineBank<2>(cells);
}

void Chorus::take(const FxSettings& current, const FxSettings& target,
                  double sample_rate) noexcept {
  // Taken unglided: a glide from 0 to 2 would pass through mode 1.
  mode_ = saturating_cast<unsigned>(target[kFxChorusMode]);
  // Depth 1 swings each tap 4.5 ms either way.
  depth_s_ = current[kFxChorusDepth] * 0.0045;
  width_ = current[kFxChorusWidth];
  sample_rate_ = sample_rate;
  phase_step_ = current[kFxChorusRate] / sample_rate;
}

}  // namespace korvel
