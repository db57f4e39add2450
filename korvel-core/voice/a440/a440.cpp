/*
 * Sums 24 cosine harmonics into a one-period table and plays it back at 440 Hz as a voltage. The
 * constructor builds the table and turns the sample rate into steps of phase and time. While on,
 * tick reads the table and the switch-on curve by linear interpolation, then advances both
 * positions, so it must be called once per output sample. Switching off only clears the active
 * flag; the positions are reset at the next switch-on.
 */
#include "korvel-core/voice/a440/a440.hpp"

#include <cmath>
#include <numbers>

#include "korvel-core/base/numeric.hpp"

namespace korvel {

namespace {

struct Harmonic {
  double amplitude;  // volts
  double phase;      // radians
};

// Harmonic k + 1 of the reference oscillator, at (k + 1) x 440 Hz.
constexpr std::array<Harmonic, 24> kHarmonics = {{
    {0.7697368435, -1.593425599},    {0.1027768557, -0.6760575555},
    {0.04445193476, -1.661204811},   {0.02065850523, -2.120188577},
    {0.01400754509, -2.775986848},   {0.00555067738, 2.88298559},
    {0.003869304209, 2.623700274},   {0.002094547743, 1.560291893},
    {0.001114631035, 0.9749115227},  {0.001374411114, -0.1272460186},
    {0.001025921594, -1.03624722},   {0.001025311719, -1.442662262},
    {0.0008760129142, -2.119136054}, {0.000705308169, -2.496324688},
    {0.0005795029064, -3.09018275},  {0.0003935133319, 2.745613789},
    {0.0002738008335, 2.157823689},  {0.0001371203628, 1.593983437},
    {7.417954885e-05, 0.5409367985}, {7.21898063e-05, -1.178033846},
    {0.0001129778203, -1.818674039}, {0.0001484592606, -2.39820484},
    {0.0001519091385, -2.747144795}, {0.0001526510941, -3.125161615},
}};

constexpr double kSwitchMilliseconds = kA440SwitchRows - 1;  // the curve ends at 299 ms

}  // namespace

std::vector<double> a440_wavetable() {
  std::vector<double> w(kA440TablePoints + 1);
  const double two_pi = 2 * std::numbers::pi;
  for (std::size_t i = 0; i <= kA440TablePoints; ++i) {
    const double position = static_cast<double>(i) / static_cast<double>(kA440TablePoints);
    // Negative zero is the exact identity of addition, so the first term enters the sum unchanged,
    // even its sign of zero.
    double sum = -0.0;
    for (std::size_t k = 0; k < kHarmonics.size(); ++k) {
      const double omega = static_cast<double>(k + 1) * two_pi;
      sum += kHarmonics[k].amplitude * std::cos(omega * position + kHarmonics[k].phase);
    }
    w[i] = sum;
  }
  return w;
}

A440::A440(double sample_rate_hz)
    : wavetable_(a440_wavetable()),
      phase_step_(440 / sample_rate_hz),
      time_step_(1 / sample_rate_hz) {}

double A440::tick(bool on) noexcept {
  if (!on) {
    active_ = false;
    return 0;
  }
  if (!active_) {
    active_ = true;
    elapsed_ = 0;
    phase_ = 0;
  }
  double offset = kA440SettledOffset;
  double gain = kA440SettledGain;
  const double t = elapsed_ / 0.001;  // milliseconds
  if (t < kSwitchMilliseconds) {
    // At t = 1.5 the result lies halfway between entries 1 and 2. Keeping t below 299 keeps n + 1
    // inside the 300 rows.
    const std::size_t n = saturating_index(t, kA440SwitchRows - 1);
    const double f = t - static_cast<double>(n);
    offset = a440_switch_offset[n] + f * (a440_switch_offset[n + 1] - a440_switch_offset[n]);
    gain = a440_switch_gain[n] + f * (a440_switch_gain[n + 1] - a440_switch_gain[n]);
  }
  const double x = static_cast<double>(kA440TablePoints) * phase_;
  // A phase of 0.25 gives x = 512. In the last interval, j = 2047, the guard point serves as entry
  // j + 1, so no wrap is needed.
  const std::size_t j = saturating_index(x, kA440TablePoints);
  const double s =
      wavetable_[j] + (x - static_cast<double>(j)) * (wavetable_[j + 1] - wavetable_[j]);
  phase_ += phase_step_;
  // One subtraction is enough as long as the step is at most one period, and it keeps the fraction
  // so the pitch does not drift.
  if (phase_ >= 1) phase_ -= 1;
  elapsed_ += time_step_;
  return offset + gain * s;
}

}  // namespace korvel
