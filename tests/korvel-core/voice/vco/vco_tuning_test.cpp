#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "korvel-core/base/text.hpp"
#include "korvel-core/voice/vco/vco.hpp"
#include "tests/support/vco_harness.hpp"

namespace korvel {
namespace {

using test::cents;
using test::linear_key_voltage;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Networks

// The current the branches drive into a node held at v (A).
double branch_current(const VcoCvNetwork& n, double v) {
  double i = 0;
  for (const VcoCvBranch& b : n.branches) {
    if (b.resistance != kInf) i += (b.voltage - v) / b.resistance;
  }
  return i;
}

// The tune pot as its circuit: 5 kOhm between +10 V and a 5.1 kOhm resistor to
// ground, the wiper at `o`. Thevenin source (V, ohm) of the wiper.
struct Source {
  double volts;
  double ohms;
};
Source tune_wiper(double o) {
  const double upper = 5000 * o;               // +10 V to wiper
  const double lower = 5000 * (1 - o) + 5100;  // wiper to ground
  return {10 * lower / (upper + lower), upper * lower / (upper + lower)};
}

TEST(VcoCvNetwork, DetuneNetworkIsTheWiperAndTheNegativeSupplyReducedToOneSource) {
  // Oscillator 2's extra network: the wiper through 220 kOhm and -10 V
  // through 91 kOhm into the converter's non-inverting input. Its one-source
  // form must drive the same current into that input at any voltage.
  for (const double tune : {0.0, 0.25, 0.5, 1.0}) {
    const VcoCvNetwork n =
        vco_cv_network({1, false, tune}, kInitialVcoTuning, 1.0, kTuningVcoCvInputs, 5);
    const Source w = tune_wiper(tune);
    for (const double v : {-5.0, 0.0, 3.0}) {
      const double circuit = (w.volts - v) / (w.ohms + 220000) + (-10 - v) / 91000;
      EXPECT_NEAR(n.g_ext * (n.v_ext - v), circuit, 1e-15) << "tune " << tune << " at " << v;
    }
    EXPECT_TRUE(n.offset_on);
    EXPECT_EQ(n.branches[6].resistance, kInf);
  }
}

TEST(VcoCvNetwork, RateStageSatisfiesItsOpAmpNode) {
  // Oscillator 3's rate voltage comes from an inverting stage: 15 kOhm
  // feedback, non-inverting input at 7.505985723557773 V, fed by the wiper
  // through R_in and by +10 V through 3.01 kOhm, less the op-amp's bias
  // current. At the output the currents into the inverting input sum to 0.
  constexpr double kPlus = 7.505985723557773;
  struct Case {
    bool keyboard;
    double tune;
    double r_in;
  };
  for (const Case c : {Case{true, 0.5, 51000}, Case{false, 0.5, 11590.90909090909},
                       Case{false, 0.0, 11590.90909090909}, Case{true, 1.0, 51000}}) {
    const VcoCvNetwork n =
        vco_cv_network({2, c.keyboard, c.tune}, kInitialVcoTuning, 2.0, kTuningVcoCvInputs, 5);
    const double v_rate = n.branches[6].voltage;
    const Source w = tune_wiper(c.tune);
    const double sum = (w.volts - kPlus) / (w.ohms + c.r_in) + (10 - kPlus) / 3010 +
                       (v_rate - kPlus) / 15000 - 8.085333333333333e-8;
    EXPECT_NEAR(sum, 0, 1e-9) << "keyboard " << c.keyboard << " tune " << c.tune;
    EXPECT_EQ(n.branches[6].resistance, 51100);
    EXPECT_EQ(n.offset_on, c.keyboard);
    EXPECT_EQ(n.g_ext, 0);
    // Without keyboard control the five control inputs are open.
    for (std::size_t b = 0; b < 5; ++b) {
      EXPECT_EQ(n.branches[b].resistance == kInf, !c.keyboard) << "branch " << b;
    }
  }
}

TEST(VcoCvNetwork, BranchesRangeAndPotLimits) {
  const VcoTuning t{500, 0.5, 0.3, 7.5};
  const VcoCvInputs in{6.5, 0.25, 0.125};
  const VcoCvNetwork n = vco_cv_network({0, false, 0.7}, t, 1.5, in, 5);
  const double expected[8][2] = {{150000, 6.5},  {560000, 7.5}, {51100, 1.5}, {51100, 0.25},
                                 {51100, 0.125}, {15000, -5},   {kInf, 0},    {kInf, 0}};
  for (std::size_t b = 0; b < 8; ++b) {
    EXPECT_EQ(n.branches[b].resistance, expected[b][0]) << "branch " << b;
    EXPECT_EQ(n.branches[b].voltage, expected[b][1]) << "branch " << b;
  }
  EXPECT_EQ(n.v_ext, 0);
  EXPECT_EQ(n.g_ext, 0);
  EXPECT_TRUE(n.offset_on);

  // Range codes: 9, 4, 3, 2, 1, 0 octaves down; codes beyond 5 read as 5.
  const double octaves[] = {9, 4, 3, 2, 1, 0, 0, 0};
  for (std::uint8_t code = 0; code < 8; ++code) {
    EXPECT_EQ(vco_cv_network({0, false, 0}, t, 0, in, code).branches[kVcoRangeBranch].voltage,
              -5 - 0.3 * octaves[code])
        << "code " << int{code};
  }

  // A tune pot beyond its ends (or NaN) acts as the nearest end (NaN as 0).
  for (const std::uint8_t mode : {std::uint8_t{1}, std::uint8_t{2}}) {
    const auto at = [&](double tune) { return vco_cv_network({mode, true, tune}, t, 0, in, 5); };
    EXPECT_EQ(at(-1).v_ext, at(0).v_ext);
    EXPECT_EQ(at(-1).branches[6].voltage, at(0).branches[6].voltage);
    EXPECT_EQ(at(2).v_ext, at(1).v_ext);
    EXPECT_EQ(at(2).branches[6].voltage, at(1).branches[6].voltage);
    EXPECT_EQ(at(std::nan("")).branches[6].voltage, at(0).branches[6].voltage);
  }
}

TEST(VcoCvNetwork, CurrentIsTheBranchCurrentsIntoTheSummingNode) {
  ExpoParams p;
  const VcoCvNetwork n =
      vco_cv_network({1, true, 0.3}, kInitialVcoTuning, 2.0, kTuningVcoCvInputs, 3);
  const double i = vco_network_current(p, n);
  EXPECT_EQ(p.v_ext, n.v_ext);
  EXPECT_EQ(p.g_ext, n.g_ext);
  EXPECT_EQ(p.offset_on, n.offset_on);
  // The extra source feeds the op-amp's other input, not the summing node:
  // it moves the node's voltage only.
  EXPECT_EQ(i, branch_current(n, expo_summing_voltage(p)));
  EXPECT_NE(expo_summing_voltage(p), expo_summing_voltage(ExpoParams{}));
}

// ---------------------------------------------------------------------------
// Pitch after tuning, measured on the rendered saw

// Equal temperament around the tuning key: key 4 plays 440 Hz; range codes
// below 5 drop whole octaves.
double tempered_hz(std::int32_t key, std::uint8_t range_code) {
  return 440 * std::exp2((key - 4) / 12.0 - range_octaves[range_code]);
}

struct PitchPoint {
  std::int32_t key;
  std::uint8_t range_code;
};

// Keys 0 and 43 lie beyond the tuned pair; keys 16 and 28 between; range
// codes 4 .. 1 take key 4 one octave down at a time, to 27.5 Hz.
constexpr PitchPoint kPoints[] = {{0, 5},  {4, 5}, {16, 5}, {28, 5}, {40, 5},
                                  {43, 5}, {4, 4}, {4, 3},  {4, 2},  {4, 1}};

// The tuning pins keys 4 and 40 only; between and beyond them the pitch
// follows the converter's law, which bends by its base and emitter
// resistances and bias currents, and the reset time (about 10 us) that
// shortens every period. The trims straighten that at two points. Bounds for
// that residue: 1.5 cents per octave step and 2 cents from equal temperament
// at any point measured (measured: within 1.1 cents per octave and 1.5 cents
// overall); a wrong converter or core equation misses by tens of cents.
// Pairs of kPoints one octave apart: keys 4-16-28-40, and range codes
// 5-4-3-2-1 at key 4.
constexpr std::pair<std::size_t, std::size_t> kOctaveSteps[] = {{1, 2}, {2, 3}, {3, 4}, {1, 6},
                                                                {6, 7}, {7, 8}, {8, 9}};
constexpr double kTuningKeyCents = 1.0;   // key 4 at 440 Hz
constexpr double kHighKeyCents = 2.0;     // key 40 at 3520 Hz
constexpr double kOctaveStepCents = 1.5;  // each octave step
constexpr double kTrackingCents = 2.0;    // any point

TEST(VcoTuning, RenderedPitchFollowsEqualTemperamentAfterTuning) {
  // Every oscillator, rate and quality at the tuning keys; the tracking
  // points at one rate (the core's event times do not depend on it).
  for (const double fs : {44100.0, 48000.0}) {
    const bool tracking = fs == 48000;
    test::TunedOscillators osc(fs);
    for (const Quality q : {Quality::Precise, Quality::Economy}) {
      for (std::size_t i = 0; i < 3; ++i) {
        Vco& o = osc.oscillators[i];
        double error[std::size(kPoints)];
        std::string report =
            format("{} Hz, quality {}, oscillator {}: cents", fs, static_cast<int>(q), i + 1);
        for (std::size_t p = 0; p < std::size(kPoints); ++p) {
          error[p] = 0;
          const PitchPoint point = kPoints[p];
          const bool tuning_key = point.range_code == 5 && (point.key == 4 || point.key == 40);
          if (!tracking && !tuning_key) continue;
          const double current = test::drive(o, osc.configs[i], osc.tunings[i],
                                             linear_key_voltage(point.key), point.range_code, q);
          test::render(o, current, static_cast<std::size_t>(fs / 100), q);  // decimators settle
          const auto saw = test::saws(test::render(o, current, static_cast<std::size_t>(fs), q));
          error[p] = cents(test::saw_pitch_hz(saw, fs), tempered_hz(point.key, point.range_code));
          report += format(" key {} range {}: {};", point.key, int{point.range_code},
                           std::round(error[p] * 1000) / 1000);
        }
        EXPECT_LE(std::fabs(error[1]), kTuningKeyCents) << report;
        EXPECT_LE(std::fabs(error[4]), kHighKeyCents) << report;
        for (std::size_t p = 0; p < std::size(kPoints); ++p) {
          EXPECT_LE(std::fabs(error[p]), kTrackingCents) << report;
        }
        if (tracking) {
          for (const auto& [a, b] : kOctaveSteps) {
            EXPECT_LE(std::fabs(error[b] - error[a]), kOctaveStepCents) << report;
          }
        }
        std::cout << report << "\n";
      }
    }
  }
}

TEST(VcoTuning, ATunedOscillatorIsLeftAlone) {
  test::TunedOscillators osc(48000);
  // The measurement the tuning runs agrees with the rendered pitch: key 16 of
  // oscillator 1 was set to 880 Hz by the tune-voltage secant to 2e-6
  // octaves (0.0024 cents).
  Vco& o = osc.oscillators[0];
  const double current = test::drive(o, osc.configs[0], osc.tunings[0], linear_key_voltage(16),
                                     kTuningRangeCode, Quality::Precise);
  EXPECT_NEAR(cents(measure_vco_frequency(o, 48000, current, 6), 880), 0, 0.0024);
  test::render(o, current, 2400, Quality::Precise);
  EXPECT_NEAR(cents(test::saw_pitch_hz(
                        test::saws(test::render(o, current, 48000, Quality::Precise)), 48000),
                    880),
              0, 0.0024);

  // Oscillators 2 and 3 were trimmed with the final tune voltage: within
  // 2e-6 octaves at both keys, the first two measurements end a second
  // tuning and the trims stay bit for bit.
  for (std::size_t i = 1; i < 3; ++i) {
    VcoTuning t = osc.tunings[i];
    tune_trims(osc.configs[i], linear_key_voltage, 48000, kTuningVcoCvInputs, osc.oscillators[i],
               t);
    EXPECT_EQ(t.offset_trim, osc.tunings[i].offset_trim) << "oscillator " << i + 1;
    EXPECT_EQ(t.scale_trim, osc.tunings[i].scale_trim) << "oscillator " << i + 1;
  }
}

// ---------------------------------------------------------------------------
// An oscillator that does not run

// A key far below the keyboard: the network pulls about 20 mA out of the
// summing node, the converter shuts off and the oscillator never resets.
constexpr double kDeadKeyVolts = -1000;

// Low rates keep the 40 s measurements of a silent oscillator short; the
// tuning does not depend on the rate (4000 Hz still resolves the 3520 Hz key,
// its periods being longer than a sample; 1000 Hz only has to tell that
// key 40 is silent). The oscillators run at factor 1, which changes no
// reset time either.
constexpr double kSlowRate = 4000;
constexpr double kSlowerRate = 1000;

bool finite(const VcoTuning& t) {
  return std::isfinite(t.offset_trim) && std::isfinite(t.scale_trim) &&
         std::isfinite(t.range_step) && std::isfinite(t.tune_voltage);
}

TEST(VcoTuning, SilentMeasurementEndsTheTuningWithTheLastFiniteValues) {
  Vco o(kSlowerRate, 1);
  EXPECT_EQ(measure_vco_frequency(o, kSlowerRate, -0.02, 6), 0);

  // Key 40 silent: the first iteration's error is not finite, so the trims
  // keep their start values.
  {
    const KeyVoltageFunction dead_high = [](std::int32_t key) {
      return key == 40 ? kDeadKeyVolts : linear_key_voltage(key);
    };
    Vco v(kSlowerRate, 1);
    VcoTuning t = kInitialVcoTuning;
    tune_trims({1, true, 0.5}, dead_high, kSlowerRate, kTuningVcoCvInputs, v, t);
    EXPECT_TRUE(finite(t));
    EXPECT_EQ(t.offset_trim, kInitialVcoTuning.offset_trim);
    EXPECT_EQ(t.scale_trim, kInitialVcoTuning.scale_trim);
  }
  // Key 16 silent: the trims tune normally; both secants end with their start
  // values, the only ones with a finite error.
  {
    const KeyVoltageFunction dead_middle = [](std::int32_t key) {
      return key == 16 ? kDeadKeyVolts : linear_key_voltage(key);
    };
    Vco v(kSlowRate, 1);
    const VcoTuning t =
        calibrate_vco_tuning(v, kSlowRate, kInitialVcoTuning, dead_middle, kTuningVcoCvInputs);
    EXPECT_TRUE(finite(t));
    EXPECT_NE(t.offset_trim, kInitialVcoTuning.offset_trim);
    EXPECT_EQ(t.tune_voltage, kInitialVcoTuning.tune_voltage);
    EXPECT_EQ(t.range_step, kInitialVcoTuning.range_step);
    EXPECT_EQ(v.params.r_offset_trim, t.offset_trim);
    EXPECT_EQ(v.params.scale_wiper, t.scale_trim);
  }
}

}  // namespace
}  // namespace korvel
