// Oscillators built and driven the way a voice builds and drives them, and
// the measurements the oscillator tests share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/vco/vco.hpp"

namespace korvel::test {

// The keyboard's voltage law the voice falls back to, V per key. The tuning
// reads keys 4, 16 and 40 only; a linear law is what the keyboard circuit
// gives within its own tolerance.
inline constexpr double kVoltsPerKey = 0.0848;
double linear_key_voltage(std::int32_t key);

// Oscillators 1, 2 and 3 of a voice at one sample rate: built at factor 4,
// oscillator 1 calibrated, oscillators 2 and 3 trimmed from its result with
// their tune pots centred and the keyboard reaching oscillator 3, then the
// economy states prepared.
struct TunedOscillators {
  explicit TunedOscillators(double sample_rate);

  double sample_rate;
  std::vector<Vco> oscillators;
  std::array<VcoCvConfig, 3> configs;
  std::array<VcoTuning, 3> tunings;
};

// Switches the oscillator to the quality's factor and converter path as the
// voice's tick does, writes the network for the keyboard voltage and range
// code into its converter and returns the network's current (A).
double drive(Vco& oscillator, const VcoCvConfig& config, const VcoTuning& tuning,
             double keyboard_voltage, std::uint8_t range_code, Quality quality);

// `count` samples at a fixed input current under the quality's fast-math
// flag.
std::vector<VcoOutput> render(Vco& oscillator, double input_current, std::size_t count,
                              Quality quality, double pulse_width = 0);

std::vector<double> saws(const std::vector<VcoOutput>& out);

// Frequency (Hz) from the downward zero crossings of a saw, each placed by
// linear interpolation: crossings - 1 periods between the first and the last.
// 0 with fewer than two crossings.
double saw_pitch_hz(const std::vector<double>& saw, double sample_rate);

// Pitch difference in cents.
double cents(double frequency, double reference);

}  // namespace korvel::test
