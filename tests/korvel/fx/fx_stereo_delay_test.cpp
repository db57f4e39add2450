#include "korvel/fx/stereo_delay.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "korvel/fx/chain.hpp"
#include "tests/support/fx_rig.hpp"
#include "tests/support/signal.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;
// 4000 Hz: below 8000 Hz the delay must still keep true time at the host rate.
constexpr double kRates[] = {44100.0, 48000.0, 4000.0};

// On at full echo level, no feedback, times in seconds, the widest band-pass.
FxSettings delay_settings(double seconds) {
  FxSettings s = test::default_fx_settings();
  s[kFxDelayOn] = 1.0;
  s[kFxDelayMix] = 1.0;
  s[kFxDelayFeedback] = 0.0;
  s[kFxDelaySync] = 0.0;
  s[kFxDelayLink] = 1.0;
  s[kFxDelayTimeL] = s[kFxDelayTimeR] = seconds;
  s[kFxDelayLow] = 20.0;
  s[kFxDelayHigh] = 20000.0;
  return s;
}

// The echoes alone (output minus input) for n samples of input(i).
template <class Input>
test::StereoSignal echoes(StereoDelay& delay, std::size_t n, Input&& input) {
  test::StereoSignal out;
  for (std::size_t i = 0; i < n; ++i) {
    const Stereo x = input(i);
    const Stereo y = delay.process(x);
    out.left.push_back(y.left - x.left);
    out.right.push_back(y.right - x.right);
  }
  return out;
}

std::size_t first_above(const std::vector<double>& x, double threshold) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > threshold) return i;
  return x.size();
}

// An impulse's first echo arrives exactly time x rate samples later, for times
// in seconds and in tempo divisions (beats of 60 / tempo seconds: 2, 1, 0.75,
// 0.5, 0.375, 0.25, 1/3, 0.125, 1.5, 4, 8), held to 0.01..8 s. A NaN or
// out-of-range time or division still lands on a valid time.
TEST(StereoDelay, EchoTimesAreExactInSamples) {
  const struct {
    double sync, link, tempo, time_l, time_r, div_l, div_r;
    double left_s, right_s;  // expected
  } cases[] = {
      {0, 0, 120, 0.25, 0.5, 0, 0, 0.25, 0.5},  {0, 1, 120, 0.3, 0.7, 0, 0, 0.3, 0.3},
      {1, 0, 120, 1, 1, 3, 1, 0.25, 0.5},     // 1/2 and 1 beat at 120 BPM
      {1, 0, 100, 1, 1, 2, 8, 0.45, 0.9},     // 3/4 and 3/2 beats at 100 BPM
      {1, 0, 80, 1, 1, 6, 0, 0.25, 1.5},      // 1/3 and 2 beats at 80 BPM
      {1, 1, 120, 1, 1, 9, 0, 2.0, 2.0},      // 4 beats, linked
      {1, 0, 20, 1, 1, 10, 10, 8.0, 8.0},     // 8 beats at 20 BPM = 24 s, held at 8 s
      {1, 0, 120, 1, 1, kNaN, 14, 1.0, 4.0},  // NaN -> division 0, 14 -> 10
      {0, 0, 120, kNaN, kInf, 0, 0, 0.01, 8.0}, {0, 0, 120, 0.001, -3, 0, 0, 0.01, 0.01},
  };
  for (double rate : kRates) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << rate << " Hz, expected " << c.left_s << " / " << c.right_s);
      FxSettings s = delay_settings(0.5);
      s[kFxDelaySync] = c.sync;
      s[kFxDelayLink] = c.link;
      s[kFxDelayTimeL] = c.time_l;
      s[kFxDelayTimeR] = c.time_r;
      s[kFxDelayDivL] = c.div_l;
      s[kFxDelayDivR] = c.div_r;
      StereoDelay delay;
      delay.prepare(rate, s, c.tempo);
      const auto left = static_cast<std::size_t>(std::round(c.left_s * rate));
      const auto right = static_cast<std::size_t>(std::round(c.right_s * rate));
      const auto out = echoes(delay, std::max(left, right) + 10, [](std::size_t i) {
        return Stereo{i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0};
      });
      EXPECT_EQ(first_above(out.left, 1e-6), left);
      EXPECT_EQ(first_above(out.right, 1e-6), right);
    }
  }
}

// The chain hands its tempo (the host's here) to the delay: half a beat at
// 150 BPM is 0.2 s, 9600 samples at 48 kHz.
TEST(StereoDelay, FollowsTheChainsTempo) {
  FxSettings s = delay_settings(0.5);
  s[kFxDelaySync] = 1.0;
  s[kFxDelayDivL] = 3.0;
  FxChain chain;
  chain.prepare(48000.0, s, 120.0);
  chain.update(s, 120.0, 150.0);
  const auto out = test::run_chain(chain, 9700, [](std::size_t i) {
    return StereoFloat{i == 0 ? 1.0f : 0.0f, 0.0f};
  });
  std::vector<double> wet(out.left.begin() + 1, out.left.end());
  EXPECT_EQ(first_above(wet, 1e-6) + 1, 9600u);
}

// Ping-pong with width 1 sends a left-only impulse back and forth: echoes at
// T, 2T, 3T, 4T on the left, right, left, right channel only. Width 0 keeps
// every echo on the left.
TEST(StereoDelay, PingPongAlternatesTheChannels) {
  for (double rate : {44100.0, 48000.0}) {
    for (double width : {1.0, 0.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, width " << width);
      FxSettings s = delay_settings(0.1);
      s[kFxDelayPing] = 1.0;
      s[kFxDelayWidth] = width;
      s[kFxDelayFeedback] = 0.5;
      StereoDelay delay;
      delay.prepare(rate, s, 120.0);
      const auto t = static_cast<std::size_t>(0.1 * rate);
      const auto out = echoes(delay, 4 * t + 100, [](std::size_t i) {
        return Stereo{i == 0 ? 1.0 : 0.0, 0.0};
      });
      for (std::size_t k = 1; k <= 4; ++k) {
        double left = 0, right = 0;
        for (std::size_t n = k * t - 5; n < k * t + 50; ++n) {
          left = std::max(left, std::fabs(out.left[n]));
          right = std::max(right, std::fabs(out.right[n]));
        }
        const bool on_left = width == 0.0 || k % 2 == 1;
        const double loud = on_left ? left : right, quiet = on_left ? right : left;
        EXPECT_GT(loud, 0.4 * std::pow(0.5, static_cast<double>(k))) << "echo " << k;
        EXPECT_LT(quiet, 1e-4 * loud) << "echo " << k;
      }
    }
  }
}

// Each pass round the loop scales a 1 kHz burst by the feedback (and by the
// band-pass, 0.999 at 1 kHz): successive echoes fall by that ratio within
// 0.5 %. Feedback above 0.92 acts as 0.92.
TEST(StereoDelay, FeedbackScalesEachEcho) {
  for (double rate : {44100.0, 48000.0}) {
    for (const auto& [feedback, effective] : {std::pair{0.5, 0.5}, {0.92, 0.92}, {1.0, 0.92}}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, feedback " << feedback);
      FxSettings s = delay_settings(0.1);
      s[kFxDelayFeedback] = feedback;
      StereoDelay delay;
      delay.prepare(rate, s, 120.0);
      const auto t = static_cast<std::size_t>(0.1 * rate);
      const auto burst = static_cast<std::size_t>(0.02 * rate);
      const auto out = echoes(delay, 5 * t + burst, [&](std::size_t i) {
        const double x = i < burst ? test::sine(1000.0, rate, i) : 0.0;
        return Stereo{x, x};
      });
      double previous = 0;
      for (std::size_t k = 1; k <= 5; ++k) {
        const std::size_t from = k * t + burst / 4, to = k * t + 3 * burst / 4;
        const double level = test::tone_amplitude(out.left, from, to, 1000.0, rate);
        if (k == 1) {
          EXPECT_NEAR(level, 1.0, 0.005);
        } else {
          EXPECT_NEAR(level / previous, effective, 0.005 * effective) << "echo " << k;
        }
        previous = level;
      }
    }
  }
}

// Ducking divides the echoes by 1 + 16 x duck x the input envelope (5 ms
// attack, 180 ms release): with a steady input of peak 1 they play at 1/17;
// 180 ms after the input stops the envelope is at 1/e and the gain
// 1 / (1 + 16 / e) = 0.1452, after 360 ms 1 / (1 + 16 / e^2) = 0.3160. The
// input is a 250 Hz square wave, whose constant magnitude holds the envelope
// at exactly 1; echo 0.5 s; levels of the fundamental against the same delay
// without ducking.
TEST(StereoDelay, DucksTheEchoesUnderTheInput) {
  for (double rate : kRates) {
    SCOPED_TRACE(rate);
    const auto render = [rate](double duck) {
      FxSettings s = delay_settings(0.5);
      s[kFxDelayDuck] = duck;
      StereoDelay delay;
      delay.prepare(rate, s, 120.0);
      const auto stop = static_cast<std::size_t>(1.0 * rate);
      return echoes(
                 delay, static_cast<std::size_t>(1.5 * rate),
                 [&](std::size_t i) {
                   const double x = i >= stop ? 0.0 : test::sine(250.0, rate, i) >= 0 ? 1.0 : -1.0;
                   return Stereo{x, 0.0};
                 })
          .left;
    };
    const auto ducked = render(1.0), plain = render(0.0);
    const auto level_ratio = [&](double t, double span) {
      const auto from = static_cast<std::size_t>((t - span / 2) * rate);
      const auto to = static_cast<std::size_t>((t + span / 2) * rate);
      return test::tone_amplitude(ducked, from, to, 250.0, rate) /
             test::tone_amplitude(plain, from, to, 250.0, rate);
    };
    EXPECT_NEAR(level_ratio(0.85, 0.1), 1.0 / 17.0, 0.02 / 17.0);
    EXPECT_NEAR(level_ratio(1.18, 0.004), 1.0 / (1.0 + 16.0 / std::exp(1.0)), 0.003);
    EXPECT_NEAR(level_ratio(1.36, 0.004), 1.0 / (1.0 + 16.0 / std::exp(2.0)), 0.006);
  }
}

// Drive shapes the fed-back echo with tanh(25 v) / 25 at drive 1: a loud
// burst comes back the second time at no more than 0.92 / 25, a quiet one as
// with no drive (peaks within 1 %). The low cut is left out (0 Hz); the high
// cut alone is a one-pole that never overshoots.
TEST(StereoDelay, DriveLimitsTheFedBackEcho) {
  const struct {
    double drive;
    double amplitude;
  } cases[] = {{1.0, 4.0}, {1.0, 0.001}, {0.0, 4.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "drive " << c.drive << ", amplitude " << c.amplitude);
    FxSettings s = delay_settings(0.05);
    s[kFxDelayFeedback] = 0.92;
    s[kFxDelayDrive] = c.drive;
    s[kFxDelayLow] = 0.0;
    StereoDelay delay;
    delay.prepare(48000.0, s, 120.0);
    const auto out = echoes(delay, 6000, [&](std::size_t i) {
      const double x = i < 480 ? c.amplitude * test::sine(1000.0, 48000, i) : 0.0;
      return Stereo{x, x};
    });
    double first = 0, second = 0;
    for (std::size_t n = 2400; n < 2400 + 600; ++n) first = std::max(first, std::fabs(out.left[n]));
    for (std::size_t n = 4800; n < 4800 + 600; ++n)
      second = std::max(second, std::fabs(out.left[n]));
    if (c.drive > 0 && c.amplitude > 1) {
      EXPECT_LE(second, 0.92 / 25.0);
      EXPECT_GT(second, 0.92 / 25.0 * 0.9);
    } else {
      EXPECT_NEAR(second / first, 0.92, 0.01);
    }
  }
}

// The delay seen at every sample, read off a ramp input (linear interpolation
// reads a straight line exactly): n - echo(n) / slope, less the constant
// 0.0628-sample lag of the one-pole high cut at 0.45 x the rate (the low cut
// is set to 0 Hz here, which leaves it out). The modulation against the
// nominal 0.1 s follows, in ms, depth sin(phi) + wow (2 sin(w) + 0.18 sin(f))
// with phi, w and f advancing at the mod rate, 0.37 Hz and 7.13 Hz from 0,
// and the right channel ahead by pi/2, 0.4 and 0.7 rad. Within 0.02 samples.
TEST(StereoDelay, ModulationAndWowMoveTheReadPosition) {
  const struct {
    double depth_ms, mod_rate, wow, seconds;
  } cases[] = {{5.0, 2.0, 0.0, 1.0}, {0.0, 2.0, 1.0, 2.8}, {2.0, 0.5, 0.5, 1.0}};
  for (double rate : kRates) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, depth " << c.depth_ms << " ms at "
                                      << c.mod_rate << " Hz, wow " << c.wow);
      FxSettings s = delay_settings(0.1);
      s[kFxDelayLow] = 0.0;
      s[kFxDelayHigh] = 1e9;
      s[kFxDelayModDepth] = c.depth_ms;
      s[kFxDelayModRate] = c.mod_rate;
      s[kFxDelayWow] = c.wow;
      StereoDelay delay;
      delay.prepare(rate, s, 120.0);
      constexpr double kSlope = 1e-3;
      const auto n = static_cast<std::size_t>(c.seconds * rate);
      const auto out = echoes(delay, n, [](std::size_t i) {
        const double x = kSlope * static_cast<double>(i);
        return Stereo{x, x};
      });
      const double coefficient = 1.0 - std::exp(-2.0 * kPi * 0.45);
      const double lag = (1.0 - coefficient) / coefficient;
      const double ms = rate / 1000.0;
      double widest = 0;
      for (std::size_t i = static_cast<std::size_t>(0.11 * rate); i < n; ++i) {
        const double t = static_cast<double>(i);
        const double phi = 2 * kPi * c.mod_rate * t / rate, w = 2 * kPi * 0.37 * t / rate,
                     f = 2 * kPi * 7.13 * t / rate;
        const double expected[2] = {
            (c.depth_ms * std::sin(phi) + c.wow * (2 * std::sin(w) + 0.18 * std::sin(f))) * ms,
            (c.depth_ms * std::sin(phi + kPi / 2) +
             c.wow * (2 * std::sin(w + 0.4) + 0.18 * std::sin(f + 0.7))) *
                ms};
        for (int ch = 0; ch < 2; ++ch) {
          const double echo = ch ? out.right[i] : out.left[i];
          const double measured = t - echo / kSlope - lag - 0.1 * rate;
          ASSERT_NEAR(measured, expected[ch], 0.02) << "sample " << i << ", channel " << ch;
          if (c.depth_ms == 0.0) widest = std::max(widest, std::fabs(measured) / ms);
        }
      }
      if (c.depth_ms == 0.0) {
        EXPECT_LE(widest, 2.18);  // ms
        EXPECT_GT(widest, 2.1);
      }
    }
  }
}

// Diffusion passes the echoes through two all-passes (gain 0.55) of 3.7 ms
// and 7.1 ms (1.17 times longer on the right), rounded down to whole samples
// plus one: the echo keeps its energy but spreads out, with arrivals that
// many samples after the first.
TEST(StereoDelay, DiffusionSpreadsTheEchoAndKeepsItsEnergy) {
  const struct {
    double rate;
    std::size_t left[2], right[2];  // all-pass lengths, samples
  } cases[] = {{48000.0, {178, 341}, {208, 399}},
               {44100.0, {164, 314}, {191, 367}},
               {4000.0, {15, 29}, {18, 34}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto render = [&](double diffusion) {
      FxSettings s = delay_settings(0.1);
      s[kFxDelayLow] = 0.0;
      s[kFxDelayHigh] = 1e9;
      s[kFxDelayDiffusion] = diffusion;
      StereoDelay delay;
      delay.prepare(c.rate, s, 120.0);
      return echoes(delay, static_cast<std::size_t>(0.5 * c.rate), [](std::size_t i) {
        return Stereo{i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0};
      });
    };
    const auto plain = render(0.0), diffused = render(1.0);
    const auto t = static_cast<std::size_t>(0.1 * c.rate);
    for (int ch = 0; ch < 2; ++ch) {
      const auto& p = ch ? plain.right : plain.left;
      const auto& d = ch ? diffused.right : diffused.left;
      double energy_plain = 0, energy_diffused = 0, peak_plain = 0, peak_diffused = 0;
      for (std::size_t i = 0; i < p.size(); ++i) {
        energy_plain += p[i] * p[i];
        energy_diffused += d[i] * d[i];
        peak_plain = std::max(peak_plain, std::fabs(p[i]));
        peak_diffused = std::max(peak_diffused, std::fabs(d[i]));
      }
      EXPECT_NEAR(energy_diffused / energy_plain, 1.0, 1e-6) << "channel " << ch;
      EXPECT_LT(peak_diffused, 0.5 * peak_plain);
      EXPECT_EQ(first_above(d, 1e-9), t);
      for (std::size_t lag : ch ? c.right : c.left) {
        EXPECT_GT(std::fabs(d[t + lag]), 0.3 * peak_plain) << "arrival at +" << lag;
        EXPECT_LT(std::fabs(d[t + lag - 1]), 0.1 * peak_plain) << "nothing just before +" << lag;
      }
    }
  }
}

// Switched off, the echoes fade over 20 ms and then the input passes bit for
// bit; switched on again, the lines start empty.
TEST(StereoDelay, SwitchingOffFadesThenPassesTheInputUntouched) {
  for (double rate : {44100.0, 48000.0}) {
    FxSettings s = delay_settings(0.3);
    s[kFxDelayFeedback] = 0.5;
    StereoDelay delay;
    delay.prepare(rate, s, 120.0);
    test::Noise noise;
    for (int i = 0; i < 24000; ++i) delay.process({noise.next(), noise.next()});
    s[kFxDelayOn] = 0.0;
    delay.update_params(s, 120.0);
    const auto ramp = static_cast<std::size_t>(std::round(0.02 * rate));
    for (std::size_t i = 0; i < ramp + 5000; ++i) {
      const Stereo x{noise.next(), noise.next()};
      const Stereo y = delay.process(x);
      if (i + 1 < ramp) {
        ASSERT_NE(y.left, x.left) << "still fading at " << i;
      } else if (i >= ramp) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(y.left), std::bit_cast<std::uint64_t>(x.left)) << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(y.right), std::bit_cast<std::uint64_t>(x.right));
      }
    }
    s[kFxDelayOn] = 1.0;
    delay.update_params(s, 120.0);
    for (int i = 0; i < 30000; ++i) {
      const Stereo y = delay.process({});
      ASSERT_EQ(y.left, 0.0) << i;
      ASSERT_EQ(y.right, 0.0) << i;
    }
  }
}

// A new time crossfades the old and the new tap over 20 ms instead of sliding
// the read position (no pitch sweep): on a ramp input the effective delay
// moves linearly from the old to the new time over exactly that many samples
// (within 1 sample: the high cut lags by 0.063 samples per sample of delay
// change, and the delay moves by up to 12.5 samples per sample here). A change during a crossfade
// waits for it to end; going back to the time being faded to before then cancels the waiting
// change.
TEST(StereoDelay, TimeChangesCrossfadeTheTaps) {
  constexpr double kRate = 48000.0;
  constexpr std::size_t kRamp = 960;
  const struct {
    const char* name;
    double second;   // seconds, set 100 samples into the first fade; 0 = none
    double third;    // seconds, set 200 samples into it; 0 = none
    double settles;  // seconds, the final delay
  } cases[] = {{"one change", 0, 0, 0.5},
               {"change waits", 0.25, 0, 0.25},
               {"change cancelled", 0.25, 0.5, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FxSettings s = delay_settings(0.375);
    s[kFxDelayLow] = 0.0;
    s[kFxDelayHigh] = 1e9;
    StereoDelay delay;
    delay.prepare(kRate, s, 120.0);
    constexpr double kSlope = 1e-4;
    std::size_t n = 0;
    const auto measured_delay = [&]() {
      const double x = kSlope * static_cast<double>(n);
      const double echo = delay.process({x, x}).left - x;
      ++n;
      return static_cast<double>(n - 1) - echo / kSlope;
    };
    while (n < 30000) measured_delay();  // both taps read written cells
    s[kFxDelayTimeL] = s[kFxDelayTimeR] = 0.5;
    delay.update_params(s, 120.0);
    for (std::size_t k = 1; k <= 3 * kRamp; ++k) {
      if (k == 101 && c.second > 0) {
        s[kFxDelayTimeL] = s[kFxDelayTimeR] = c.second;
        delay.update_params(s, 120.0);
      }
      if (k == 201 && c.third > 0) {
        s[kFxDelayTimeL] = s[kFxDelayTimeR] = c.third;
        delay.update_params(s, 120.0);
      }
      const double d = measured_delay();
      double expected;
      if (k <= kRamp) {
        expected = 18000.0 + 6000.0 * static_cast<double>(k) / kRamp;
      } else if (c.settles == 0.25 && k <= 2 * kRamp) {
        expected = 24000.0 - 12000.0 * static_cast<double>(k - kRamp) / kRamp;
      } else {
        expected = c.settles * kRate;
      }
      ASSERT_NEAR(d, expected, 1.0) << "sample " << k;
    }
  }
}

}  // namespace
}  // namespace korvel
