#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/vco/vco.hpp"
#include "tests/support/signal.hpp"
#include "tests/support/vco_harness.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SuperSaw, DetuneCurveAndOffsets) {
  // The curve's values at 0, 0.5 and 1 (Horner's rule in doubles over
  // coefficients up to 1.4e5: good to 1e-10).
  EXPECT_NEAR(supersaw_detune_amount(0), 0.0030115596, 1e-15);
  EXPECT_NEAR(supersaw_detune_amount(0.5), 0.09795515229112885, 1e-10);
  EXPECT_NEAR(supersaw_detune_amount(1), 0.9999536935990276, 1e-10);

  Vco v(kFs, 4);
  v.set_oversampling(1);
  SuperSaw s = derive_supersaw_cores(v);
  const VcoCvNetwork n = vco_cv_network({}, kInitialVcoTuning, 0, kTuningVcoCvInputs, 5);
  const auto offsets = [&](double detune) {
    s.tick(0, 0, 0, detune, n, 0.3, kFs, Quality::Economy);
    return s.detune_octaves;
  };
  // Detune 1: the outer cores 0.168152 octave down and 0.147238 up.
  const auto full = offsets(1);
  EXPECT_NEAR(full[0], -0.168152, 1e-6);
  EXPECT_NEAR(full[5], 0.147238, 1e-6);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_NEAR(std::exp2(full[k]), 1 + kSuperSawDetuneRatios[k] * 0.9999536935990276, 1e-12);
  }
  // Detune 0 leaves about 0.0005 octave.
  for (const double o : offsets(0)) EXPECT_LT(std::fabs(o), 0.0005);
  // Outside 0..1 (and NaN) the nearest end.
  EXPECT_EQ(offsets(1.7), full);
  EXPECT_EQ(offsets(-0.3), offsets(0));
  EXPECT_EQ(offsets(kNaN), offsets(0));
}

TEST(SuperSaw, CoreCurrentsAreEachShiftedNetworksCurrentBitForBit) {
  // The cores share the branches around the range branch; each current must
  // still be vco_network_current of oscillator 1's network with the core's
  // shift on the range branch, for networks with and without the keyboard's
  // branches and with the rate branch after the range branch.
  Vco v(kFs, 4);
  v.set_oversampling(1);
  struct Case {
    const char* what;
    VcoCvConfig config;
    double keyboard_voltage;
    std::uint8_t range_code;
  };
  const Case cases[] = {
      {"oscillator 1", {0, false, 0}, 1.3, 3},
      {"oscillator 2's network", {1, false, 0.7}, 0.2, 0},
      {"oscillator 3 off the keyboard", {2, false, 0.3}, 2.1, 5},
      {"oscillator 3 on the keyboard", {2, true, 0.6}, -0.4, 1},
  };
  for (const Case& c : cases) {
    SuperSaw s = derive_supersaw_cores(v);
    const VcoCvNetwork net = vco_cv_network(c.config, kInitialVcoTuning, c.keyboard_voltage,
                                            kTuningVcoCvInputs, c.range_code);
    for (const double detune : {0.0, 0.35, 1.0}) {
      std::array<double, 6> currents;
      s.prepare(detune, net, 0.29, Quality::Economy, currents);
      // The same with the sums before the range branch handed in, as the
      // oscillator section hands in its network memo's.
      ExpoParams summed = v.params;
      vco_network_current(summed, net);
      const double v_sum = expo_summing_voltage(summed);
      double before = 0;
      for (std::size_t b = 0; b < kVcoRangeBranch; ++b) {
        const VcoCvBranch& branch = net.branches[b];
        if (!std::isinf(branch.resistance)) before += (branch.voltage - v_sum) / branch.resistance;
      }
      std::array<double, 6> given;
      SuperSaw t = s;
      t.prepare(detune, net, 0.29, Quality::Economy, given, {v_sum, before});
      for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(given[k]), std::bit_cast<std::uint64_t>(currents[k]))
            << c.what << ", detune " << detune << ", core " << k << " from given sums";
      }
      for (std::size_t k = 0; k < 6; ++k) {
        VcoCvNetwork shifted = net;
        shifted.branches[kVcoRangeBranch].voltage += s.detune_octaves[k] * 0.29;
        ExpoParams params = v.params;
        const double expected = vco_network_current(params, shifted);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(currents[k]), std::bit_cast<std::uint64_t>(expected))
            << c.what << ", detune " << detune << ", core " << k;
        EXPECT_EQ(s.cores[k].params.v_ext, params.v_ext) << c.what;
        EXPECT_EQ(s.cores[k].params.g_ext, params.g_ext) << c.what;
        EXPECT_EQ(s.cores[k].params.offset_on, params.offset_on) << c.what;
      }
    }
  }
}

TEST(SuperSaw, CoresAreOscillatorOneAtDifferentPhases) {
  Vco v(kFs, 4);
  v.set_oversampling(1);
  const SuperSaw s = derive_supersaw_cores(v);
  for (std::size_t k = 0; k < 6; ++k) {
    const Vco& c = s.cores[k];
    EXPECT_EQ(c.expo_table, v.expo_table);
    EXPECT_EQ(c.factor, 4u);
    EXPECT_EQ(c.alt_factor, 1u);
    EXPECT_LT(c.v_cap, Vco::v_top);
    for (std::size_t j = 0; j < k; ++j) EXPECT_NE(c.v_cap, s.cores[j].v_cap) << k << " " << j;
  }
  EXPECT_EQ(s.last_detune, -1);
  EXPECT_EQ(s.track_frequency, 110);
  EXPECT_EQ(s.hp_coefficient, 0.01);
}

TEST(SuperSaw, CoresFollowTheQualityBackUpFromEconomy) {
  // Economy runs the cores at one sub-step with the converter table; a later
  // tick in a higher quality must bring back four sub-steps and the exact
  // converter, or the cores would alias from then on.
  Vco v(kFs, 4);
  v.set_oversampling(1);
  SuperSaw s = derive_supersaw_cores(v);
  const VcoCvNetwork n = vco_cv_network({}, kInitialVcoTuning, 0, kTuningVcoCvInputs, 5);
  for (const auto& [quality, factor] : {std::pair{Quality::Economy, 1u},
                                        {Quality::Standard, 4u},
                                        {Quality::Economy, 1u},
                                        {Quality::Precise, 4u}}) {
    s.tick(0, 0, 0, 0.5, n, 0.3, kFs, quality);
    for (const Vco& c : s.cores) {
      EXPECT_EQ(c.factor, factor) << static_cast<int>(quality);
      EXPECT_EQ(c.use_table, quality == Quality::Economy);
    }
  }
}

// Frequency (Hz) from an oscillator's reset times, read after each tick.
struct ResetClock {
  std::uint64_t count = 0;
  std::uint64_t first_count = 0;
  double first = -1;
  double last = 0;
  void read(const Vco& v) {
    if (v.reset_count == count) return;
    count = v.reset_count;
    if (first < 0) {
      first = v.last_reset_time;
      first_count = count;
    }
    last = v.last_reset_time;
  }
  double hz() const { return kFs * static_cast<double>(count - first_count) / (last - first); }
};

TEST(SuperSaw, CoresPlayAtTheirDetuneAndTheCornerTracksOscillatorOne) {
  // Oscillator 1 tuned as a voice tunes it, at key 4 (about 440 Hz) and key
  // 16 two octaves down (about 220 Hz). The cores' offsets act on the range
  // branch through the calibrated range step; over 0.17 octave the
  // converter's tracking error is a small part of its 1.5 cents per octave,
  // so each core lies within 0.25 cents of oscillator 1 times
  // 1 + ratio x L(detune) (measured: within 0.014 cents).
  test::TunedOscillators osc(kFs);
  Vco& main = osc.oscillators[0];
  const VcoTuning& tuning = osc.tunings[0];
  SuperSaw s = derive_supersaw_cores(main);
  const double amount = supersaw_detune_amount(1);
  struct Case {
    std::int32_t key;
    std::uint8_t range_code;
    Quality quality;
  };
  for (const Case c : {Case{4, 5, Quality::Economy}, Case{16, 3, Quality::Precise}}) {
    const VcoCvNetwork net = vco_cv_network(osc.configs[0], tuning, test::linear_key_voltage(c.key),
                                            kTuningVcoCvInputs, c.range_code);
    const double current = test::drive(main, osc.configs[0], tuning,
                                       test::linear_key_voltage(c.key), c.range_code, c.quality);
    ResetClock main_clock;
    ResetClock core_clocks[6];
    const FastMathScope fast(c.quality != Quality::Precise);
    for (int n = 0; n < 48000; ++n) {
      const double saw = main.tick(current, 0).saw;
      s.tick(saw, main.last_reset_time, main.reset_count, 1.0, net, tuning.range_step, kFs,
             c.quality);
      if (n < 2400) continue;  // the cores settle at their new pitch
      main_clock.read(main);
      for (std::size_t k = 0; k < 6; ++k) core_clocks[k].read(s.cores[k]);
    }
    const double f1 = main_clock.hz();
    for (std::size_t k = 0; k < 6; ++k) {
      const double expected = f1 * (1 + kSuperSawDetuneRatios[k] * amount);
      EXPECT_NEAR(test::cents(core_clocks[k].hz(), expected), 0, 0.25)
          << "key " << c.key << " core " << k;
      if (c.quality == Quality::Economy) {
        EXPECT_EQ(s.cores[k].factor, 1u);
        EXPECT_TRUE(s.cores[k].use_table);
      }
    }
    // The corner is oscillator 1's last period.
    EXPECT_NEAR(s.track_frequency / f1, 1, 1e-6) << "key " << c.key;
  }
}

// The super saw's reaction to oscillator 1's reset reports alone.
TEST(SuperSaw, CornerFollowsThePeriodWithinItsLimits) {
  Vco v(kFs, 4);
  v.set_oversampling(1);
  const VcoCvNetwork n = vco_cv_network({}, kInitialVcoTuning, 0, kTuningVcoCvInputs, 5);
  struct Case {
    const char* what;
    double reset_time;  // samples, first reset after construction
    double corner;      // Hz
  };
  const Case cases[] = {
      {"a period from time 0", 480, 100},
      {"one sample: corner kept", 1, 110},
      {"shorter than 1/(0.3 fs)", 2, 0.3 * kFs},
      {"longer than 0.1 s", 0.2 * kFs, 10},
  };
  for (const Case& c : cases) {
    SuperSaw s = derive_supersaw_cores(v);
    s.tick(0, c.reset_time, 1, 0, n, 0.3, kFs, Quality::Economy);
    EXPECT_NEAR(s.track_frequency, c.corner, 1e-9) << c.what;
    EXPECT_NEAR(s.hp_coefficient, 1 - std::exp(-2 * std::numbers::pi * c.corner / kFs), 1e-15)
        << c.what;
    // No new reset: nothing changes.
    const double coefficient = s.hp_coefficient;
    s.tick(0, c.reset_time + 300, 1, 0, n, 0.3, kFs, Quality::Economy);
    EXPECT_EQ(s.hp_coefficient, coefficient) << c.what;
  }
}

TEST(SuperSaw, HighPassHasItsCornerAtTheTrackedFrequency) {
  // Oscillator 1 reports a reset every 240 samples (200 Hz) while its
  // waveform is replaced by a sine; the cores stand nearly still (no
  // network current). A one-pole high-pass passes a sine at its corner at
  // 1/sqrt(2) of the pass band; the discrete filter at 200/48000 of the rate
  // sits 1.3 % below that.
  Vco v(kFs, 4);
  v.set_oversampling(1);
  VcoCvNetwork still;
  still.branches[kVcoRangeBranch] = {15000, expo_summing_voltage(v.params)};
  const auto response = [&](double f) {
    SuperSaw s = derive_supersaw_cores(v);
    std::vector<double> y;
    for (int n = 0; n < 24000; ++n) {
      const double x = std::sin(2 * std::numbers::pi * f * n / kFs);
      const double out =
          s.tick(x, 240.0 * (n / 240), n / 240, 0, still, 0.3, kFs, Quality::Economy);
      if (n >= 12000) y.push_back(out);
    }
    EXPECT_EQ(s.track_frequency, 200);
    return test::tone_amplitude(y, 0, y.size(), f, kFs);
  };
  const double pass = response(12000);
  EXPECT_NEAR(response(200) / pass, std::sqrt(0.5), 0.02 * std::sqrt(0.5));
  // Gain in the pass band: the main weight over the normaliser, times sqrt 2.
  EXPECT_NEAR(pass, 0.582605 / 1.5639502180780882 * std::sqrt(2.0), 0.01);
}

TEST(SuperSaw, RestoresTheFastMathFlag) {
  Vco v(kFs, 4);
  v.set_oversampling(1);
  SuperSaw s = derive_supersaw_cores(v);
  const VcoCvNetwork n = vco_cv_network({}, kInitialVcoTuning, 0.3, kTuningVcoCvInputs, 5);
  for (const bool before : {false, true}) {
    for (const Quality q : {Quality::Precise, Quality::Standard, Quality::Economy}) {
      *fast_math_flag() = before;
      s.tick(0, 0, 0, 0.5, n, 0.3, kFs, q);
      EXPECT_EQ(*fast_math_flag(), before);
    }
  }
  *fast_math_flag() = false;
}

}  // namespace
}  // namespace korvel
