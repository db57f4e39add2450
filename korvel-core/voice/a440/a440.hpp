// The 440 Hz reference tone for tuning by ear.
//
// Not a circuit simulation: one period of the reference oscillator's waveform
// (24 harmonics) is stored as a 2048-point wavetable and played with linear
// interpolation, shaped by a switch-on curve (an offset voltage and a gain that
// settle over the first 299 ms after the switch closes). The result in volts
// feeds the audio VCA's reference-tone input.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace korvel {

inline constexpr std::size_t kA440TablePoints = 2048;      // one period; a guard point follows
inline constexpr std::size_t kA440SwitchRows = 300;        // one row per millisecond
inline constexpr double kA440SettledOffset = 7.453326216;  // volts, from 299 ms on
inline constexpr double kA440SettledGain = 1.0;

// Switch-on curve: entry n holds the value n ms after switch-on.
extern const std::array<double, kA440SwitchRows> a440_switch_offset;  // volts
extern const std::array<double, kA440SwitchRows> a440_switch_gain;

// One period at 2048 points plus a guard point equal to the first, in volts
// (about -0.824 V to +0.646 V). [main]
std::vector<double> a440_wavetable();

class A440 {
 public:
  // Builds the wavetable. [main]
  explicit A440(double sample_rate_hz);

  // One sample in volts; exactly 0 while off. Every switch-on restarts the
  // waveform at phase 0 and the switch-on curve at 0 ms. [audio]
  double tick(bool on) noexcept;

  // Position in the period, 0 <= phase < 1 (at sample rates of 440 Hz and up).
  double phase() const { return phase_; }

 private:
  std::vector<double> wavetable_;
  double phase_ = 0;
  double phase_step_;   // periods per sample
  double elapsed_ = 0;  // seconds since switch-on
  double time_step_;    // seconds per sample
  bool active_ = false;
};

}  // namespace korvel
