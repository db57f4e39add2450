/*
 * Builds three tuned oscillators, drives them and measures the pitch of what they produce. A test
 * takes an oscillator with its config and tuning from TunedOscillators, gets an input current from
 * drive, passes that to render, and reduces the samples through saws and saw_pitch_hz to a
 * frequency that cents compares with a reference.
 */
#include "tests/support/vco_harness.hpp"

#include <cmath>

namespace korvel::test {

double linear_key_voltage(std::int32_t key) {
  return kVoltsPerKey * key;
}

TunedOscillators::TunedOscillators(double fs)
    : sample_rate(fs),
      configs{VcoCvConfig{0, false, 0}, VcoCvConfig{1, true, 0.5}, VcoCvConfig{2, true, 0.5}} {
  oscillators.assign(3, Vco(fs, 4));
  tunings[0] = calibrate_vco_tuning(oscillators[0], fs, kInitialVcoTuning, linear_key_voltage,
                                    kTuningVcoCvInputs);
  for (std::size_t i = 1; i < 3; ++i) {
    // Trimming starts from oscillator 1's calibrated tuning, so oscillator 0 in the array must be
    // calibrated before this loop. The resulting trims are then copied into the oscillator's own
    // params.
    tunings[i] = tunings[0];
    tune_trims(configs[i], linear_key_voltage, fs, kTuningVcoCvInputs, oscillators[i], tunings[i]);
    oscillators[i].params.r_offset_trim = tunings[i].offset_trim;
    oscillators[i].params.scale_wiper = tunings[i].scale_trim;
  }
  // Prepares factor 1 beside the factor 4 of construction, the two between which drive swaps.
  for (Vco& o : oscillators) o.set_oversampling(1);
}

double drive(Vco& oscillator, const VcoCvConfig& config, const VcoTuning& tuning,
             double keyboard_voltage, std::uint8_t range_code, Quality quality) {
  const bool economy = quality == Quality::Economy;
  oscillator.swap_oversampling(economy ? 1 : 4);
  oscillator.use_table = economy;
  const VcoCvNetwork network =
      vco_cv_network(config, tuning, keyboard_voltage, kTuningVcoCvInputs, range_code);
  return vco_network_current(oscillator.params, network);
}

std::vector<VcoOutput> render(Vco& oscillator, double input_current, std::size_t count,
                              Quality quality, double pulse_width) {
  // Held for the whole function, so every tick runs under the same float mode. The quality sets
  // nothing else here; drive must already have chosen the factor and converter path for it.
  const FastMathScope fast(quality != Quality::Precise);
  std::vector<VcoOutput> out(count);
  for (VcoOutput& y : out) y = oscillator.tick(input_current, pulse_width);
  return out;
}

std::vector<double> saws(const std::vector<VcoOutput>& out) {
  std::vector<double> s(out.size());
  for (std::size_t n = 0; n < out.size(); ++n) s[n] = out[n].saw;
  return s;
}

double saw_pitch_hz(const std::vector<double>& saw, double sample_rate) {
  double first = -1;
  double last = -1;
  std::size_t crossings = 0;
  for (std::size_t n = 1; n < saw.size(); ++n) {
    // Testing > 0 and then <= 0 counts a sample of exactly zero once, and keeps the divisor below
    // positive. With 0.3 at sample 100 and -0.1 at 101, t is 100 + 0.3 / 0.4 = 100.75.
    if (saw[n - 1] > 0 && saw[n] <= 0) {
      const double t = static_cast<double>(n - 1) + saw[n - 1] / (saw[n - 1] - saw[n]);
      if (crossings == 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // A single crossing would give 0 / 0 below. Two crossings 100 samples apart at 48000 Hz give 480
  // Hz.
  if (crossings < 2) return 0;
  return sample_rate * static_cast<double>(crossings - 1) / (last - first);
}

double cents(double frequency, double reference) {
  return 1200 * std::log2(frequency / reference);
}

}  // namespace korvel::test
