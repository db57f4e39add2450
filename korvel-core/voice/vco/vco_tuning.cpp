// The oscillators' summing networks, the frequency measurement and the tuning
// a voice runs once while it is built.
#include <cmath>
#include <vector>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/vco/vco.hpp"

namespace korvel {

namespace {

constexpr double kBendOhms = 150000;
constexpr double kTuneOhms = 560000;
constexpr double kInputOhms = 51100;
constexpr double kRangeOhms = 15000;

// Tune pot (5 kOhm) between +10 V and ground through 5.1 kOhm: wiper voltage
// (V) and source resistance (ohm) at position o.
struct TunePot {
  double v_wiper;
  double r_wiper;
};

TunePot tune_pot(double position) {
  const double o = clamp01(position);
  const double r_hi = 5000 * o;
  const double r_lo = 5000 * (1 - o) + 5100;
  return TunePot{10 * r_lo / (r_hi + r_lo), r_hi * r_lo / (r_hi + r_lo)};
}

constexpr std::uint64_t kMeasuredPeriods = 6;
constexpr double kMeasureSeconds = 40;
constexpr int kTrimIterations = 10;
constexpr int kSecantMeasurements = 12;
constexpr double kOctaveTolerance = 2e-6;  // octaves
constexpr double kOffsetTrimProbe = 5;     // ohm
constexpr double kScaleTrimProbe = 0.005;

// Key numbers and pitches the tuning aims at.
constexpr std::int32_t kLowKey = 4;          // 440 Hz
constexpr std::int32_t kMidKey = 16;         // 880 Hz
constexpr std::int32_t kHighKey = 40;        // 3520 Hz
constexpr std::uint8_t kTwoOctavesDown = 3;  // range code with 2 octaves

// Secant iteration on one tuning voltage: error(p) in octaves, from p0 with a
// first step. A measurement that gives no finite error ends it with the
// newest estimate that measured finite (the start value if none did).
template <class Error>
double secant(const Error& error, double p0, double step) {
  double e0 = error(p0);
  double p1 = p0 + step;
  for (int i = 0; i < kSecantMeasurements; ++i) {
    const double e1 = error(p1);
    if (!std::isfinite(e1)) return p0;
    if (e1 == e0 || std::fabs(e1) < kOctaveTolerance) return p1;
    const double p2 = p1 - (p1 - p0) * e1 / (e1 - e0);
    if (!std::isfinite(p2)) return p1;
    p0 = p1;
    e0 = e1;
    p1 = p2;
  }
  return p1;
}

// Frequency (Hz) of the oscillator with the given trims and tuning voltages
// at a key and range code.
double measure_at(const VcoCvConfig& config, const KeyVoltageFunction& key_voltage,
                  double sample_rate, const VcoCvInputs& inputs, Vco& oscillator,
                  const VcoTuning& tuning, std::int32_t key, std::uint8_t range_code) {
  oscillator.params.r_offset_trim = tuning.offset_trim;
  oscillator.params.scale_wiper = tuning.scale_trim;
  const VcoCvNetwork network = vco_cv_network(config, tuning, key_voltage(key), inputs, range_code);
  const double current = vco_network_current(oscillator.params, network);
  return measure_vco_frequency(oscillator, sample_rate, current, kMeasuredPeriods);
}

}  // namespace

KORVEL_HOT VcoCvNetwork vco_cv_network(const VcoCvConfig& config, const VcoTuning& tuning,
                                       double keyboard_voltage, const VcoCvInputs& inputs,
                                       std::uint8_t range_code) {
  VcoCvNetwork n;
  auto& b = n.branches;
  if (config.mode != 2 || config.keyboard_control) {
    b[0] = {kBendOhms, inputs.bend_voltage};
    b[1] = {kTuneOhms, tuning.tune_voltage};
    b[2] = {kInputOhms, keyboard_voltage};
    b[3] = {kInputOhms, inputs.mod_voltage};
    b[4] = {kInputOhms, inputs.aux_voltage};
  }
  const std::size_t range =
      range_code < range_octaves.size() ? range_code : range_octaves.size() - 1;
  b[kVcoRangeBranch] = {kRangeOhms, -5 - tuning.range_step * range_octaves[range]};
  if (config.mode == 1) {
    // The wiper through 220 kOhm and -10 V through 91 kOhm, as one source.
    const TunePot pot = tune_pot(config.tune);
    const double u = 1 / (pot.r_wiper + 220000);
    n.g_ext = u + 1.0 / 91e3;
    n.v_ext = (pot.v_wiper * u - 10.0 / 91e3) / n.g_ext;
  } else if (config.mode == 2) {
    // Inverting stage, 15 kOhm feedback, non-inverting input at 7.506 V, fed
    // by the wiper and by +10 V through 3.01 kOhm, less its bias current.
    const TunePot pot = tune_pot(config.tune);
    const double r_in = config.keyboard_control ? 51000 : 11590.90909090909;
    constexpr double kReference = 7.505985723557773;       // V
    constexpr double kBiasCurrent = 8.085333333333333e-8;  // A
    const double i_w = (pot.v_wiper - kReference) / (pot.r_wiper + r_in);
    const double v_rate = kReference - 15000 * (i_w + (10 - kReference) / 3010 - kBiasCurrent);
    b[6] = {kInputOhms, v_rate};
    n.offset_on = config.keyboard_control;
  }
  return n;
}

KORVEL_HOT double vco_network_current(ExpoParams& params, const VcoCvNetwork& network) noexcept {
  params.v_ext = network.v_ext;
  params.g_ext = network.g_ext;
  params.offset_on = network.offset_on;
  const double v_sum = expo_summing_voltage(params);
  double current = 0;
  for (const VcoCvBranch& b : network.branches) {
    if (!std::isinf(b.resistance)) current += (b.voltage - v_sum) / b.resistance;
  }
  return current;
}

double measure_vco_frequency(Vco& oscillator, double sample_rate, double input_current,
                             std::uint64_t periods) {
  const FastMathScope precise(false);
  oscillator.reset_core();
  const auto limit = saturating_cast<std::uint64_t>(std::floor(kMeasureSeconds * sample_rate));
  const std::size_t wanted = periods + 3;
  std::vector<double> resets;
  resets.reserve(wanted);
  std::uint64_t count = oscillator.reset_count;
  for (std::uint64_t n = 0; n < limit && resets.size() < wanted; ++n) {
    oscillator.tick(input_current, 0);
    if (oscillator.reset_count != count) {
      count = oscillator.reset_count;
      resets.push_back(oscillator.last_reset_time);
    }
  }
  const std::size_t n = resets.size();
  if (n < 4) return 0;
  return sample_rate * static_cast<double>(n - 3) / (resets[n - 1] - resets[2]);
}

void tune_trims(const VcoCvConfig& config, const KeyVoltageFunction& key_voltage,
                double sample_rate, const VcoCvInputs& inputs, Vco& oscillator, VcoTuning& tuning) {
  const FastMathScope precise(false);
  const auto measure = [&](double t1, double t2, std::int32_t key) {
    VcoTuning t = tuning;
    t.offset_trim = t1;
    t.scale_trim = t2;
    return measure_at(config, key_voltage, sample_rate, inputs, oscillator, t, key,
                      kTuningRangeCode);
  };
  for (int iteration = 0; iteration < kTrimIterations; ++iteration) {
    const double t1 = tuning.offset_trim;
    const double t2 = tuning.scale_trim;
    const double f_a = measure(t1, t2, kLowKey);
    const double f_b = measure(t1, t2, kHighKey);
    const double e_a = std::log2(f_a / 440);
    const double e_b = std::log2(f_b / 3520);
    // An oscillator that did not run (0 Hz) leaves the trims as they are.
    if (!std::isfinite(e_a) || !std::isfinite(e_b)) return;
    if (std::fabs(e_a) < kOctaveTolerance && std::fabs(e_b) < kOctaveTolerance) return;
    const double g1 =
        std::log2(measure(t1 + kOffsetTrimProbe, t2, kLowKey) / f_a) / kOffsetTrimProbe;
    const double g2 = std::log2(measure(t1, t2 + kScaleTrimProbe, kLowKey) / f_a) / kScaleTrimProbe;
    const double g3 =
        std::log2(measure(t1 + kOffsetTrimProbe, t2, kHighKey) / f_b) / kOffsetTrimProbe;
    const double g4 =
        std::log2(measure(t1, t2 + kScaleTrimProbe, kHighKey) / f_b) / kScaleTrimProbe;
    const double det = g1 * g4 - g2 * g3;
    if (!std::isfinite(det) || std::fabs(det) < 1e-18) return;
    const double n1 = t1 + (g2 * e_b - g4 * e_a) / det;
    const double n2 = t2 + (g3 * e_a - g1 * e_b) / det;
    if (!std::isfinite(n1) || !std::isfinite(n2)) return;
    tuning.offset_trim = clamp_nan(n1, 0.0, 1000.0);
    tuning.scale_trim = clamp_nan(n2, 0.0, 1.0);
  }
}

VcoTuning calibrate_vco_tuning(Vco& oscillator, double sample_rate, const VcoTuning& initial,
                               const KeyVoltageFunction& key_voltage, const VcoCvInputs& inputs) {
  const FastMathScope precise(false);
  const VcoCvConfig config{0, false, 0};
  VcoTuning tuning = initial;
  tune_trims(config, key_voltage, sample_rate, inputs, oscillator, tuning);
  oscillator.params.r_offset_trim = tuning.offset_trim;
  oscillator.params.scale_wiper = tuning.scale_trim;

  // Key 16 to `target` Hz at a range code by one of the tuning's voltages.
  const auto solve = [&](double VcoTuning::*voltage, std::uint8_t range_code, double target,
                         double step) {
    const auto octaves_off = [&](double value) {
      VcoTuning t = tuning;
      t.*voltage = value;
      return std::log2(
          measure_at(config, key_voltage, sample_rate, inputs, oscillator, t, kMidKey, range_code) /
          target);
    };
    return secant(octaves_off, tuning.*voltage, step);
  };
  tuning.tune_voltage = solve(&VcoTuning::tune_voltage, kTuningRangeCode, 880, 0.02);
  tuning.range_step = solve(&VcoTuning::range_step, kTwoOctavesDown, 220, 0.002);
  return tuning;
}

}  // namespace korvel
