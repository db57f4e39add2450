#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "korvel/fx/chain.hpp"
#include "tests/support/fx_rig.hpp"
#include "tests/support/signal.hpp"

namespace korvel {
namespace {

constexpr double kRates[] = {44100.0, 48000.0};

FxSettings reverb_settings(double size, double decay, double predelay) {
  FxSettings s = test::default_fx_settings();
  s[kFxReverbOn] = 1.0;
  s[kFxReverbMix] = 1.0;
  s[kFxReverbSize] = size;
  s[kFxReverbDecay] = decay;
  s[kFxReverbPredelay] = predelay;
  s[kFxReverbLow] = 20.0;
  s[kFxReverbHigh] = 20000.0;
  s[kFxReverbWidth] = 1.0;
  return s;
}

// The reverberation alone (output minus input) after an impulse on the
// channels given.
test::StereoSignal impulse_response(const FxSettings& s, double rate, std::size_t n,
                                    float left = 1.0f, float right = 1.0f) {
  FxChain chain;
  chain.prepare(rate, s, 120.0);
  auto out = test::run_chain(chain, n, [&](std::size_t i) {
    return i == 0 ? StereoFloat{left, right} : StereoFloat{};
  });
  out.left[0] -= left;
  out.right[0] -= right;
  return out;
}

// Second-order band-pass (Q 2) around 500 Hz: the band where the network's
// damping costs least.
std::vector<double> band_500hz(const std::vector<double>& x, double rate) {
  const double w0 = 2.0 * std::numbers::pi * 500.0 / rate;
  const double alpha = std::sin(w0) / (2.0 * 2.0);
  const double b0 = alpha / (1 + alpha), a1 = -2 * std::cos(w0) / (1 + alpha),
               a2 = (1 - alpha) / (1 + alpha);
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = b0 * x[i] - b0 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x[i];
    y2 = y1;
    y1 = y[i];
  }
  return y;
}

// Every line loses 60 dB over the decay time whatever its length, so the
// reverberation time (Schroeder decay, -5 to -35 dB, 500 Hz band) follows the
// decay setting at every size. Each pass round a line also costs up to
// 0.04 dB in its low cut's passband gain, the high cut and the interpolation;
// at up to 38 passes a second (size 0) that shortens 2.5 s by up to 6 %. The
// fit itself varies by about 2 % where a short decay leaves few passes.
TEST(Reverb, DecayTimeFollowsTheDecaySettingAtEverySize) {
  for (double rate : kRates) {
    for (double decay : {0.5, 2.5}) {
      for (double size : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, decay " << decay << ", size " << size);
        const auto ir = impulse_response(reverb_settings(size, decay, 0.0), rate,
                                         static_cast<std::size_t>(0.8 * decay * rate));
        const double rt60 = test::schroeder_rt60(band_500hz(ir.left, rate), rate, -5.0, -35.0);
        EXPECT_GT(rt60, 0.94 * decay);
        EXPECT_LT(rt60, 1.03 * decay);
      }
    }
  }
}

// The first reflection arrives after the pre-delay plus the shortest line,
// 0.65 + 1.8 x size times 1493 samples at 48 kHz (scaled with the rate), which
// a 0.13 Hz sine starting at 0 stretches by up to 0.12 ms; within a sample
// (linear interpolation). Pre-delays below one sample feed the input
// straight in.
TEST(Reverb, FirstReflectionFollowsPredelayAndSize) {
  for (double rate : kRates) {
    for (double size : {0.0, 1.0}) {
      for (double predelay : {0.0, 0.00001, 0.05, 0.2}) {
        SCOPED_TRACE(testing::Message()
                     << rate << " Hz, size " << size << ", pre-delay " << predelay);
        const double line = (0.65 + 1.8 * size) * 1493.0 / 48000.0 * rate;
        const double nominal = (predelay < 1.0 / rate ? 0.0 : predelay * rate) + line;
        const double swing =
            0.00012 * rate * std::sin(2 * std::numbers::pi * 0.13 * nominal / rate);
        const double expected = nominal + swing;
        const auto ir = impulse_response(reverb_settings(size, 1.0, predelay), rate,
                                         static_cast<std::size_t>(expected) + 100);
        std::size_t first = 0;
        while (first < ir.left.size() && std::fabs(ir.left[first]) < 1e-9) ++first;
        EXPECT_NEAR(static_cast<double>(first), expected, 1.0);
      }
    }
  }
}

// Width scales the side signal: at 0 both channels carry the same
// reverberation (even from a left-only impulse), at 1 they differ.
TEST(Reverb, WidthSetsTheStereoSpread) {
  for (double width : {0.0, 1.0}) {
    FxSettings s = reverb_settings(0.5, 1.0, 0.01);
    s[kFxReverbWidth] = width;
    const auto ir = impulse_response(s, 48000.0, 24000, 1.0f, 0.0f);
    double difference = 0, level = 0;
    for (std::size_t i = 0; i < ir.left.size(); ++i) {
      difference = std::max(difference, std::fabs(ir.left[i] - ir.right[i]));
      level = std::max(level, std::fabs(ir.left[i]));
    }
    if (width == 0.0) {
      EXPECT_EQ(difference, 0.0);
    } else {
      EXPECT_GT(difference, 0.1 * level);
    }
  }
}

// The reverb adds to the running signal: the mix scales the reverberation
// only, the dry signal stays at full level. Decays below 0.2 s act as 0.2 s.
TEST(Reverb, MixScalesOnlyTheReverberationAndDecayHasAFloor) {
  FxSettings full = reverb_settings(0.5, 1.0, 0.01);
  FxSettings fifth = full;
  fifth[kFxReverbMix] = 0.2;
  FxChain a, b;
  a.prepare(48000, full, 120);
  b.prepare(48000, fifth, 120);
  test::Noise noise;
  for (int i = 0; i < 24000; ++i) {
    const float x = i < 4800 ? static_cast<float>(0.5 * noise.next()) : 0.0f;
    const double wet_full = a.process({x, x}).left - x;
    const double wet_fifth = b.process({x, x}).left - x;
    ASSERT_NEAR(wet_fifth, 0.2 * wet_full, 1e-6) << i;
  }

  FxSettings floor = reverb_settings(0.5, 0.2, 0.0), below = floor;
  below[kFxReverbDecay] = 0.05;
  const auto at_floor = impulse_response(floor, 48000, 12000);
  const auto under = impulse_response(below, 48000, 12000);
  EXPECT_EQ(at_floor.left, under.left);
}

}  // namespace
}  // namespace korvel
