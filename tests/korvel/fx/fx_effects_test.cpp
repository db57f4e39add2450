// The inflator, the phaser and the chorus, measured on test signals.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "korvel/fx/chain.hpp"
#include "korvel/fx/inflator.hpp"
#include "korvel/fx/phaser.hpp"
#include "tests/support/fx_rig.hpp"
#include "tests/support/signal.hpp"

namespace korvel {
namespace {

using test::default_fx_settings;
using test::run_chain;

constexpr double kRates[] = {44100.0, 48000.0};
constexpr double kPi = std::numbers::pi;

FxSettings inflator_settings(double amount, double curve, bool split, bool clip) {
  FxSettings s = default_fx_settings();
  s[kFxInflAmount] = amount;
  s[kFxInflCurve] = curve;
  s[kFxInflSplit] = split ? 1.0 : 0.0;
  s[kFxInflClip] = clip ? 1.0 : 0.0;
  return s;
}

// A steady input settles on the curve atan(k x) / atan(k), k = 0.75 x
// 10^(0.8 curve), blended with x by the amount; with split on the low band
// carries all of a steady input, so the result is the same.
TEST(Inflator, SteadyInputsSettleOnTheTransferCurve) {
  for (double rate : kRates) {
    for (double curve : {-1.0, 0.0, 1.0}) {
      for (bool split : {false, true}) {
        for (double amount : {1.0, 0.5}) {
          for (double x : {0.1, 0.5, 1.0, -0.3}) {
            const FxSettings s = inflator_settings(amount, curve, split, false);
            Inflator inflator;
            Stereo y;
            for (int i = 0; i < 4000; ++i) y = inflator.process({x, -x}, s, s, rate);
            const double k = 0.75 * std::pow(10.0, 0.8 * curve);
            const double shaped = std::atan(k * x) / std::atan(k);
            const double expected = x + amount * (shaped - x);
            EXPECT_NEAR(y.left, expected, 1e-9)
                << rate << " Hz, curve " << curve << ", split " << split << ", x " << x;
            EXPECT_NEAR(y.right, -expected, 1e-9);
          }
        }
      }
    }
  }
  // The default curve lifts 0.1 to atan(0.075) / atan(0.75) = 0.11633; full
  // scale stays full scale.
  const FxSettings s = inflator_settings(1.0, 0.0, false, false);
  Inflator inflator;
  inflator.process({0.1, 1.0}, s, s, 48000);  // the first step starts from 0
  const Stereo y = inflator.process({0.1, 1.0}, s, s, 48000);
  EXPECT_NEAR(y.left, 0.11633, 1e-5);
  EXPECT_NEAR(y.right, 1.0, 1e-12);
}

TEST(Inflator, AmountZeroIsTransparentAndClipHoldsFullScale) {
  for (double rate : kRates) {
    for (bool split : {false, true}) {
      const FxSettings s = inflator_settings(0.0, 0.7, split, false);
      Inflator inflator;
      test::Noise noise;
      for (int i = 0; i < 2000; ++i) {
        const Stereo x{noise.next(), noise.next()};
        const Stereo y = inflator.process(x, s, s, rate);
        ASSERT_NEAR(y.left, x.left, 1e-12) << "split " << split;
        ASSERT_NEAR(y.right, x.right, 1e-12);
      }
    }
  }
  const struct {
    double input;
    double input_db;
    double output_db;
    double limit;  // output gain
  } clips[] = {{2.0, 0.0, 0.0, 1.0}, {0.5, 12.0, 0.0, 1.0}, {3.0, 0.0, -6.0, 0.50119}};
  for (const auto& c : clips) {
    FxSettings s = inflator_settings(1.0, 0.0, false, true);
    s[kFxInflInput] = c.input_db;
    s[kFxInflOutput] = c.output_db;
    Inflator inflator;
    double peak = 0;
    for (int n = 0; n < 4800; ++n) {
      const double x = c.input * test::sine(100.0, 48000, n);
      peak = std::max(peak, std::fabs(inflator.process({x, x}, s, s, 48000).left));
    }
    EXPECT_NEAR(peak, c.limit, 1e-5) << c.input << " at " << c.input_db << " dB";
  }
}

// The antiderivative method acts like a one-sample box filter before
// sampling: the 5th harmonic of a 9 kHz tone (45 kHz, folded to 3 kHz at
// 48 kHz) falls by about sinc(45/48) = -23.7 dB against the plain curve; at
// least 20 dB is required.
TEST(Inflator, AntiderivativeShapingSuppressesAliases) {
  const FxSettings s = inflator_settings(1.0, 1.0, false, false);
  const double k = 0.75 * std::pow(10.0, 0.8);
  Inflator inflator;
  std::vector<double> smooth, plain;
  for (int n = 0; n < 9600; ++n) {
    const double x = 0.9 * test::sine(9000.0, 48000, n);
    smooth.push_back(inflator.process({x, x}, s, s, 48000).left);
    plain.push_back(std::atan(k * x) / std::atan(k));
  }
  const double alias_smooth = test::tone_amplitude(smooth, 480, smooth.size(), 3000, 48000);
  const double alias_plain = test::tone_amplitude(plain, 480, plain.size(), 3000, 48000);
  EXPECT_LT(test::db(alias_smooth / alias_plain), -20.0);
}

// --- Phaser -------------------------------------------------------------

// The phaser at mix 0.5: half dry plus half through the stages.
FxSettings phaser_settings(double stages, double freq, double depth, double rate_hz) {
  FxSettings s = default_fx_settings();
  s[kFxPhaserOn] = 1.0;
  s[kFxPhaserMix] = 0.5;
  s[kFxPhaserStages] = stages;
  s[kFxPhaserFreq] = freq;
  s[kFxPhaserDepth] = depth;
  s[kFxPhaserRate] = rate_hz;
  s[kFxPhaserSpread] = 0.0;
  s[kFxPhaserFeedback] = 0.0;
  return s;
}

std::vector<double> render_tone(FxChain& chain, double rate, double f, std::size_t n) {
  return run_chain(chain, n,
                   [&](std::size_t i) {
                     const auto x = static_cast<float>(0.5 * test::sine(f, rate, i));
                     return StereoFloat{x, x};
                   })
      .left;
}

// n stages are 2n first-order all-passes at the corner fc, each turning the
// phase by 2 atan(W / Wc) (W = tan(pi f / rate)). Half dry plus half wet
// cancels where the total is an odd multiple of pi, W / Wc = tan((2m + 1) pi /
// 4n), and passes at full level where it is a multiple of 2 pi.
TEST(Phaser, NotchesSitWhereTheStagesTurnThePhaseByAnOddMultipleOfPi) {
  for (double rate : kRates) {
    for (int n : {1, 2, 4}) {
      for (double fc : {300.0, 1000.0}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << n << " stages, " << fc << " Hz");
        const double wc = std::tan(kPi * fc / rate);
        const auto at = [&](double ratio) { return rate / kPi * std::atan(ratio * wc); };
        for (int m = 0; m < n; ++m) {
          FxChain chain;
          chain.prepare(rate, phaser_settings(n, fc, 0.0, 1.0), 120.0);
          const double notch = at(std::tan((2 * m + 1) * kPi / (4 * n)));
          const auto out = render_tone(chain, rate, notch, 4800);
          EXPECT_LT(test::db(test::tone_amplitude(out, 2400, 4800, notch, rate) / 0.5), -60.0)
              << "notch " << m << " at " << notch;
          const double peak = at(std::tan(m * kPi / (2 * n)));
          if (peak < 20.0) continue;
          FxChain chain2;
          chain2.prepare(rate, phaser_settings(n, fc, 0.0, 1.0), 120.0);
          const auto out2 = render_tone(chain2, rate, peak, 4800);
          EXPECT_NEAR(test::db(test::tone_amplitude(out2, 2400, 4800, peak, rate) / 0.5), 0.0, 0.01)
              << "peak at " << peak;
        }
      }
    }
  }
}

// A fractional stage count blends the outputs after the whole number of
// stages and after one more: 2.5 stages are the mean of 2 and 3.
TEST(Phaser, FractionalStagesBlendNeighbouringCounts) {
  FxSettings two = phaser_settings(2, 700, 0.6, 0.7), three = two, half = two;
  three[kFxPhaserStages] = 3;
  half[kFxPhaserStages] = 2.5;
  Phaser a, b, c;
  test::Noise noise;
  for (int i = 0; i < 4800; ++i) {
    const Stereo x{noise.next(), noise.next()};
    const Stereo ya = a.process(x, two, 48000), yb = b.process(x, three, 48000);
    const Stereo yc = c.process(x, half, 48000);
    ASSERT_NEAR(yc.left, 0.5 * (ya.left + yb.left), 1e-12) << i;
    ASSERT_NEAR(yc.right, 0.5 * (ya.right + yb.right), 1e-12) << i;
  }
}

// One stage at 1 kHz, swept 3 x depth octaves by a sine LFO that starts at
// phase 0. A probe at 1 kHz is notched whenever the LFO crosses zero (twice a
// cycle); a probe at the top of the sweep (1 kHz x 2^(3 depth)) once a cycle,
// at a quarter cycle; a probe an octave beyond the top is never notched.
// Levels are fitted over 2 ms windows; dips are where they fall below -20 dB.
TEST(Phaser, NotchesMoveWithTheLfoRateAndDepth) {
  for (double rate : kRates) {
    for (double lfo : {1.0, 2.0}) {
      const double depth = 0.5;
      const double top = 1000.0 * std::exp2(3.0 * depth);
      const struct {
        double probe;
        double first;   // s
        double period;  // s, 0 = no dips
      } probes[] = {
          {1000.0, 0.5 / lfo, 0.5 / lfo}, {top, 0.25 / lfo, 1.0 / lfo}, {top * 2.0, 0.0, 0.0}};
      for (const auto& p : probes) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, LFO " << lfo << " Hz, probe " << p.probe);
        FxChain chain;
        chain.prepare(rate, phaser_settings(1, 1000.0, depth, lfo), 120.0);
        const auto window = static_cast<std::size_t>(0.002 * rate);
        const auto length = static_cast<std::size_t>(1.1 * rate);
        const auto out = render_tone(chain, rate, p.probe, length);
        std::vector<double> dips;
        double lowest = 0.0, lowest_time = 0.0, overall = 0.0;
        const auto from = static_cast<std::size_t>(0.05 * rate);
        for (std::size_t start = from; start + window < length; start += window / 2) {
          const double level =
              test::db(test::tone_amplitude(out, start, start + window, p.probe, rate) / 0.5);
          const double t = (static_cast<double>(start) + window / 2.0) / rate;
          overall = std::min(overall, level);
          if (level < -20.0 && level < lowest) {
            lowest = level;
            lowest_time = t;
          } else if (level >= -20.0 && lowest < -20.0) {
            dips.push_back(lowest_time);
            lowest = 0.0;
          }
        }
        if (p.period == 0.0) {
          EXPECT_TRUE(dips.empty());
          EXPECT_GT(overall, -8.0);
          continue;
        }
        std::vector<double> expected;
        for (double t = p.first; t < 1.09; t += p.period) expected.push_back(t);
        ASSERT_EQ(dips.size(), expected.size());
        for (std::size_t i = 0; i < dips.size(); ++i) EXPECT_NEAR(dips[i], expected[i], 0.004);
      }
    }
  }
}

// --- Chorus -------------------------------------------------------------

FxSettings chorus_settings(double mode, double depth, double rate_hz, double width) {
  FxSettings s = default_fx_settings();
  s[kFxChorusOn] = 1.0;
  s[kFxChorusMix] = 1.0;  // the delayed taps only
  s[kFxChorusMode] = mode;
  s[kFxChorusDepth] = depth;
  s[kFxChorusRate] = rate_hz;
  s[kFxChorusWidth] = width;
  return s;
}

// The input is the sawtooth n mod 4096: linear interpolation reads a straight
// line exactly, so each output sample tells the delay it was read at.
constexpr std::size_t kSaw = 4096;
constexpr double kSawScale = 1.0 / 256.0;  // keeps the output inside the chain's +-32 guard
StereoFloat saw(std::size_t n) {
  const auto x = static_cast<float>(static_cast<double>(n % kSaw) * kSawScale);
  return {x, x};
}
// The delay at output n, or a negative value where the read straddled a jump
// of the sawtooth (judged from the expected delay).
double saw_delay(std::size_t n, double out, double expected) {
  const auto back = static_cast<std::size_t>(static_cast<double>(n) - expected);
  if (back % kSaw >= kSaw - 2 || back % kSaw < 1) return -1.0;
  return std::fmod(static_cast<double>(n % kSaw) - out / kSawScale + kSaw, kSaw);
}

// Each tap's delay at sample n: 12 ms + D sin(2 pi p) for the first and
// 19 ms + D sin(2 pi (1.66 p + 0.25)) for the second, D = 4.5 ms x depth,
// p = rate x n / sample rate, plus width / 2 cycles on the right. Measured to
// 0.01 samples (float output of values below 4096).
TEST(Chorus, TapsSweepAround12And19ms) {
  for (double rate : kRates) {
    for (double mode : {0.0, 1.0}) {
      for (double depth : {0.0, 0.5, 1.0}) {
        for (double width : {0.0, 1.0}) {
          SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode << ", depth " << depth
                                          << ", width " << width);
          const double lfo = 2.0;
          FxChain chain;
          chain.prepare(rate, chorus_settings(mode, depth, lfo, width), 120.0);
          const auto length = static_cast<std::size_t>(0.6 * rate);
          const auto out = run_chain(chain, length, saw);
          const double d = 0.0045 * depth;
          double lowest = 1e9, highest = 0;
          for (std::size_t n = 2000; n < length; ++n) {
            for (int c = 0; c < 2; ++c) {
              const double p = lfo * static_cast<double>(n) / rate + c * width * 0.5;
              const double expected =
                  (mode == 0.0 ? 0.012 + d * std::sin(2 * kPi * p)
                               : 0.019 + d * std::sin(2 * kPi * (1.66 * p + 0.25))) *
                  rate;
              const double measured = saw_delay(n, c ? out.right[n] : out.left[n], expected);
              if (measured < 0) continue;
              ASSERT_NEAR(measured, expected, 0.01) << "sample " << n << ", channel " << c;
              lowest = std::min(lowest, measured);
              highest = std::max(highest, measured);
            }
          }
          const double centre = (mode == 0.0 ? 0.012 : 0.019) * rate;
          EXPECT_NEAR(lowest, centre - d * rate, 0.05);
          EXPECT_NEAR(highest, centre + d * rate, 0.05);
        }
      }
    }
  }
}

// Mode 2 sums both taps scaled by 0.70710678; unknown modes play the first.
TEST(Chorus, ModesPickOrSumTheTaps) {
  const struct {
    double mode;
    double at_12ms;
    double at_19ms;
  } cases[] = {{0, 1.0, 0.0}, {1, 0.0, 1.0}, {2, 0.70710678, 0.70710678}, {7, 1.0, 0.0}};
  for (const auto& c : cases) {
    FxChain chain;
    chain.prepare(48000, chorus_settings(c.mode, 0.0, 1.0, 1.0), 120.0);
    const auto out = run_chain(chain, 1000, [](std::size_t n) {
      return StereoFloat{n == 0 ? 1.0f : 0.0f, 0.0f};
    });
    EXPECT_NEAR(out.left[576], c.at_12ms, 1e-7) << c.mode;
    EXPECT_NEAR(out.left[912], c.at_19ms, 1e-7) << c.mode;
    double rest = 0;
    for (std::size_t n = 0; n < out.left.size(); ++n)
      if (n != 576 && n != 912) rest = std::max(rest, std::fabs(out.left[n]));
    EXPECT_EQ(rest, 0.0) << c.mode;
  }
}

// The LFO phase wraps at 600 cycles, a whole number of cycles of the second
// tap's LFO (600 x 1.66 = 996): at 5 Hz and 4 kHz the wrap falls at sample
// 480000, and the second tap follows its sine straight through it.
TEST(Chorus, SecondTapStaysContinuousWhereThePhaseWraps) {
  const double rate = 4000.0, lfo = 5.0;
  FxChain chain;
  chain.prepare(rate, chorus_settings(1, 1.0, lfo, 0.0), 120.0);
  run_chain(chain, 479000, saw);
  test::StereoSignal out;
  for (std::size_t n = 479000; n < 481000; ++n) out.left.push_back(chain.process(saw(n)).left);
  std::size_t checked = 0;
  for (std::size_t n = 479000; n < 481000; ++n) {
    const double p = lfo * static_cast<double>(n) / rate;
    const double expected = (0.019 + 0.0045 * std::sin(2 * kPi * (1.66 * p + 0.25))) * rate;
    const double measured = saw_delay(n, out.left[n - 479000], expected);
    if (measured < 0) continue;
    ASSERT_NEAR(measured, expected, 0.01) << n;
    ++checked;
  }
  EXPECT_GT(checked, 1900u);
}

}  // namespace
}  // namespace korvel
