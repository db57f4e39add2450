#include "korvel/fx/eq.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/fx_rig.hpp"
#include "tests/support/signal.hpp"

namespace korvel {
namespace {

constexpr double kRates[] = {44100.0, 48000.0};

// Steady-state gain in dB of the EQ's left channel at frequency_hz: a sine of
// 0.5 settles for settle_s, then the tone is fitted over at least 3 periods
// and 50 ms.
double gain_db(const EqSettings& s, double rate, double frequency_hz, double settle_s = 0.1) {
  TiltEq eq(1, 2);
  eq.reset(rate, s);
  const auto settle = static_cast<std::size_t>(settle_s * rate);
  const auto measure = static_cast<std::size_t>(std::max(3.0 / frequency_hz, 0.05) * rate);
  std::vector<double> out(settle + measure);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const auto x = static_cast<float>(0.5 * test::sine(frequency_hz, rate, n));
    out[n] = eq.process({x, x}).left;
  }
  return test::db(test::tone_amplitude(out, settle, out.size(), frequency_hz, rate) / 0.5);
}

// Butterworth magnitude of order N after the bilinear transform, in dB.
double butterworth_db(double f, double corner, double rate, int order, bool high_pass) {
  const double w = std::tan(std::numbers::pi * f / rate);
  const double wc = std::tan(std::numbers::pi * corner / rate);
  const double ratio = high_pass ? wc / w : w / wc;
  return -10.0 * std::log10(1.0 + std::pow(ratio, 2.0 * order));
}

TEST(TiltEq, NeutralSettingsPassTheSignalBitForBit) {
  for (double rate : kRates) {
    TiltEq eq(3, 4);
    eq.reset(rate, EqSettings{});
    test::Noise noise;
    for (int i = 0; i < 5000; ++i) {
      const StereoFloat x{static_cast<float>(noise.next()), static_cast<float>(noise.next())};
      const StereoFloat y = eq.process(x);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(y.left), std::bit_cast<std::uint32_t>(x.left));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(y.right), std::bit_cast<std::uint32_t>(x.right));
    }
  }
}

// The shelves pass through half their gain at their corner, so the tilt pair
// is exactly flat at the pivot; far from it each shelf reaches its plateau
// (-tilt below, +tilt above). Probes 5 octaves below and 4 above the pivot sit
// where a second-order shelf is within gain x 2 / ratio^2 of its plateau
// (0.05 dB for 6 dB at 4 octaves).
TEST(TiltEq, TiltsAroundThePivot) {
  const struct {
    double rate;
    double tilt;   // dB
    double pivot;  // Hz
  } cases[] = {{48000, 6, 900}, {44100, -6, 900}, {48000, 3, 400}, {44100, 4.5, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, tilt " << c.tilt << ", pivot " << c.pivot);
    EqSettings s;
    s.tilt = c.tilt;
    s.pivot = c.pivot;
    EXPECT_NEAR(gain_db(s, c.rate, c.pivot), 0.0, 0.005);
    EXPECT_NEAR(gain_db(s, c.rate, c.pivot / 32.0), -c.tilt, 0.02);
    EXPECT_NEAR(gain_db(s, c.rate, c.pivot * 16.0), c.tilt, 0.05);
  }
}

// A pivot above 0.45 x the rate is held there: at 16 kHz, 9000 Hz acts as
// 7200 Hz, sample for sample.
TEST(TiltEq, HoldsThePivotBelowNyquist) {
  EqSettings held;
  held.tilt = 6;
  held.pivot = 9000;
  EqSettings at_limit = held;
  at_limit.pivot = 7200;
  TiltEq a(1, 2), b(1, 2);
  a.reset(16000, held);
  b.reset(16000, at_limit);
  test::Noise noise;
  for (int i = 0; i < 2000; ++i) {
    const StereoFloat x{static_cast<float>(noise.next()), 0.0f};
    ASSERT_EQ(a.process(x).left, b.process(x).left) << i;
  }
  EXPECT_NEAR(gain_db(held, 16000, 7200), 0.0, 0.005);
}

// The bass shelf at 300 Hz: half its gain at 300 Hz, its plateau 4 octaves
// below (within gain x 2 / 256), nothing 5 octaves above.
TEST(TiltEq, BassShelfLiftsBelow300Hz) {
  for (double rate : kRates) {
    for (double bass : {9.0, -6.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, bass " << bass);
      EqSettings s;
      s.bass = bass;
      EXPECT_NEAR(gain_db(s, rate, 300.0), bass / 2.0, 0.005);
      EXPECT_NEAR(gain_db(s, rate, 300.0 / 16.0), bass, std::fabs(bass) * 2.0 / 256.0 + 0.005);
      EXPECT_NEAR(gain_db(s, rate, 300.0 * 32.0), 0.0, 0.01);
    }
  }
}

// Each slope is an N-th order Butterworth response: -3.01 dB at the corner
// and -10 log10(1 + ratio^2N) elsewhere (about N x 6 dB an octave away), with
// the frequency warping of the bilinear transform. Tolerance: 0.02 dB, or
// 0.2 dB below -60 dB where the float output's rounding starts to show.
TEST(TiltEq, CutsFollowButterworthSlopes) {
  const int orders[] = {2, 4, 6, 8, 16};
  for (double rate : kRates) {
    for (std::size_t slope = 0; slope < 5; ++slope) {
      for (bool low_cut : {true, false}) {
        EqSettings s;
        const double corner = low_cut ? 100.0 : 5000.0;
        if (low_cut) {
          s.low = corner;
          s.low_slope = slope;
        } else {
          s.high = corner;
          s.high_slope = slope;
        }
        for (double f : {corner / 2.0, corner, corner * 2.0}) {
          SCOPED_TRACE(testing::Message() << rate << " Hz, " << (low_cut ? "low" : "high")
                                          << " cut, slope " << slope << ", probe " << f);
          const double expected = butterworth_db(f, corner, rate, orders[slope], low_cut);
          EXPECT_NEAR(gain_db(s, rate, f, 0.4), expected, expected < -60.0 ? 0.2 : 0.02);
        }
      }
    }
  }
}

// At 20 Hz the low cut is out of the path, from 21 Hz on fully in, half way in
// between; the high cut likewise from 22000 Hz down to 21900 Hz (its corner
// held at 0.45 x 48 kHz = 21600 Hz). At its corner a 12 dB/octave cut has
// gain 1/sqrt(2) at +-90 degrees, so half of it mixed with the input gives
// |0.5 + 0.5 j / sqrt(2)| = 0.6124 (-4.26 dB).
TEST(TiltEq, CutsLeaveThePathAtTheEndsOfTheirRanges) {
  const struct {
    double low;
    double high;
    double probe;
    double expected_db;
  } cases[] = {
      {20.0, 22000.0, 20.0, 0.0},        {21.0, 22000.0, 21.0, -3.0103},
      {20.5, 22000.0, 20.5, -4.2597},    {20.0, 22000.0, 21600.0, 0.0},
      {20.0, 21900.0, 21600.0, -3.0103}, {20.0, 21950.0, 21600.0, -4.2597},
  };
  for (const auto& c : cases) {
    EqSettings s;
    s.low = c.low;
    s.high = c.high;
    EXPECT_NEAR(gain_db(s, 48000.0, c.probe, 0.3), c.expected_db, 0.005)
        << c.low << " " << c.high << " at " << c.probe;
  }
}

// A slope change blends the old and the new response linearly over 20 ms:
// sample n of the ramp is (1 - n/N) x old + n/N x new, with N = 960 at 48 kHz
// and 882 at 44.1 kHz, compared here against two EQs held at each slope.
TEST(TiltEq, SlopeChangesCrossfadeOver20ms) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    const auto ramp = static_cast<std::size_t>(0.02 * rate);
    EqSettings from;
    from.low = 400.0;
    EqSettings to = from;
    to.low_slope = 4;
    TiltEq changing(1, 2), old_slope(1, 2), new_slope(1, 2);
    changing.reset(rate, from);
    old_slope.reset(rate, from);
    new_slope.reset(rate, to);
    std::size_t n = 0;
    const auto input = [&]() {
      return StereoFloat{static_cast<float>(0.5 * test::sine(200.0, rate, n)), 0.0f};
    };
    for (; n < 4800; ++n) {
      const StereoFloat x = input();
      changing.process(x);
      old_slope.process(x);
      new_slope.process(x);
    }
    changing.update_params(to);
    for (std::size_t k = 1; k <= ramp + 100; ++k, ++n) {
      const StereoFloat x = input();
      const double w = std::min(static_cast<double>(k) / static_cast<double>(ramp), 1.0);
      const double expected = (1.0 - w) * old_slope.process(x).left + w * new_slope.process(x).left;
      ASSERT_NEAR(changing.process(x).left, expected, 2e-7) << k;
    }
  }
}

// A steady input settles on the static curve u + s (tanh(k u) / k - u) with
// k = 1 + 5 s: at s = 1 that is tanh(6 u) / 6, unity gain for small signals
// and a limit of 1/6. A moving input gets u plus s times the mean of
// tanh(k v) / k - v over the step from the previous input to u, here
// integrated numerically (Simpson, 64 intervals) for a full-scale 2 kHz sine.
TEST(TiltEq, SaturatorFollowsItsCurve) {
  for (double s_amount : {0.0, 0.5, 1.0}) {
    for (double u : {0.001, 0.1, 0.5, -2.0}) {
      EqSettings s;
      s.saturation = s_amount;
      TiltEq eq(1, 2);
      eq.reset(48000, s);
      float y = 0;
      for (int i = 0; i < 8; ++i) y = eq.process({static_cast<float>(u), 0.0f}).left;
      const double k = 1.0 + 5.0 * s_amount;
      const double uf = static_cast<float>(u);
      EXPECT_NEAR(y, uf + s_amount * (std::tanh(k * uf) / k - uf), 1e-7)
          << "saturation " << s_amount << ", input " << u;
    }
  }
  EqSettings s;
  s.saturation = 1.0;
  TiltEq eq(1, 2);
  eq.reset(48000, s);
  const auto bend = [](double v) { return std::tanh(6.0 * v) / 6.0 - v; };
  double previous = 0.0;
  for (int n = 0; n < 480; ++n) {
    const float x = static_cast<float>(test::sine(2000.0, 48000, n));
    const double u = x;
    double mean = bend(u);
    if (u != previous) {
      double sum = bend(previous) + bend(u);
      for (int i = 1; i < 64; ++i)
        sum += (i % 2 ? 4.0 : 2.0) * bend(previous + (u - previous) * i / 64.0);
      mean = sum / (3.0 * 64.0);
    }
    ASSERT_NEAR(eq.process({x, x}).left, u + mean, 2e-7) << n;
    previous = u;
  }
}

// Gain changes ramp over 20 ms: the output gain passes -3 dB half way and
// lands exactly on -6 dB (the design follows every 8 samples, steps of
// 8 x 6 / 960 = 0.05 dB).
TEST(TiltEq, ParameterChangesRampOver20ms) {
  EqSettings s;
  TiltEq eq(1, 2);
  eq.reset(48000, s);
  s.output = -6.0;
  eq.update_params(s);
  std::vector<double> out;
  for (int i = 0; i < 1200; ++i) out.push_back(eq.process({1.0f, 1.0f}).left);
  for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LE(out[i], out[i - 1]) << i;
  EXPECT_NEAR(test::db(out[479]), -3.0, 0.05);
  EXPECT_GT(out[958], static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
  EXPECT_EQ(out[959], static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
}

// Analog mode: faint noise (1e-5 x analog at most per section) and gain
// offsets of at most 0.04 dB, drawn per channel when a gain moves by more than
// 0.08 dB. Two EQs with different seeds then differ slightly; with analog off
// they are identical.
TEST(TiltEq, AnalogModeAddsSeededNoiseAndSmallGainOffsets) {
  for (bool analog : {false, true}) {
    EqSettings s;
    s.analog = analog ? 1.0 : 0.0;
    TiltEq a(11, 12), b(21, 22);
    a.reset(48000, s);
    b.reset(48000, s);
    double diff = 0, noise_power = 0;
    for (int i = 0; i < 4800; ++i) {
      const StereoFloat ya = a.process({});
      const StereoFloat yb = b.process({});
      diff = std::max(diff, static_cast<double>(std::fabs(ya.left - yb.left)));
      noise_power += static_cast<double>(ya.left) * ya.left;
    }
    if (!analog) {
      EXPECT_EQ(diff, 0.0);
      EXPECT_EQ(noise_power, 0.0);
    } else {
      const double rms = std::sqrt(noise_power / 4800);
      EXPECT_GT(rms, 1e-7);
      EXPECT_LT(rms, 2e-5);
    }
  }

  // Offsets: the low shelf's plateau (28 Hz with the pivot at 900 Hz) moves by
  // the drawn offset, |offset| <= 0.04 dB, differently for the two seeds. A
  // change of 0.05 dB draws nothing.
  const auto plateau_db = [](std::uint64_t seed, double tilt_change) {
    EqSettings s;
    s.analog = 1.0;
    TiltEq eq(seed, seed + 1);
    eq.reset(48000, s);
    s.tilt = tilt_change;
    eq.update_params(s);
    std::vector<double> out;
    for (std::size_t n = 0; n < 24000; ++n) {
      const auto x = static_cast<float>(0.5 * test::sine(28.125, 48000, n));
      out.push_back(eq.process({x, x}).left);
    }
    return test::db(test::tone_amplitude(out, 4800, out.size(), 28.125, 48000) / 0.5) + tilt_change;
  };
  const double a = plateau_db(5, 1.0), b = plateau_db(99, 1.0);
  EXPECT_LE(std::fabs(a), 0.041);
  EXPECT_LE(std::fabs(b), 0.041);
  EXPECT_GT(std::fabs(a - b), 1e-4);
  EXPECT_NEAR(plateau_db(5, 0.05), 0.0, 2e-4);
}

}  // namespace
}  // namespace korvel
