// The phaser: six all-pass stages per channel whose corners a sine LFO sweeps
// around a centre frequency, spread apart by up to 1.5 octaves, with tanh
// feedback from output to input. The stage count is continuous: the output
// blends the outputs after floor(stages) and after one stage more.
#pragma once

#include <array>

#include "korvel-core/circuit/numeric.hpp"
#include "korvel/fx/cuts.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Phaser {
 public:
  // Every control from `current`. [audio]
  Stereo process(Stereo run, const FxSettings& current, double sample_rate) noexcept;
  // Stage and feedback states; the LFO phase runs on. [audio]
  void clear() noexcept {
    stages_ = {};
    feedback_ = StereoLanes{};
  }

 private:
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
};

}  // namespace korvel
