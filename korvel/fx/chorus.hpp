// The chorus: each channel's own delay line read at two taps swept by sine
// LFOs around 12 ms and 19 ms (the second LFO 1.66 times as fast); the output
// is one tap or both scaled by 0.70710678. The right LFO lags by up to half a
// cycle (width).
#pragma once

#include <array>

#include "korvel/fx/line_bank.hpp"
#include "korvel/fx/settings.hpp"

namespace korvel {

class Chorus {
 public:
  // Lines of 60 ms + 4 cells. Allocates. [main]
  void prepare(double sample_rate);
  // Mode from `target`, rate, depth and width from `current`; the lines take
  // the input scaled by input_gain (the slot's fade-in, 1 when steady). [audio]
  Stereo process(Stereo run, const FxSettings& current, const FxSettings& target,
                 double sample_rate, double input_gain) noexcept;
  // Empties both lines; the LFO phase runs on. [audio]
  void clear() noexcept { lines_.clear(); }

 private:
  LineBank<2> lines_;  // left, right
  // Cycles, 0..600: 600 x 1.66 = 996 whole cycles of the second LFO, so both
  // taps stay continuous when the phase wraps.
  double phase_ = 0.0;
};

}  // namespace korvel
