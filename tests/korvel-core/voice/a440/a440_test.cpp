#include "korvel-core/voice/a440/a440.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace korvel {
namespace {

struct SwitchRow {
  int ms;
  double offset, gain;  // volts, -
};

// The measured switch-on rows; every other row is interpolated between them.
const SwitchRow kMeasured[] = {
    {0, 8.038618132, 0.155451172},   {1, 8.038618132, 0.155451172},
    {2, 7.828432688, 0.4908772999},  {3, 7.720552693, 0.4272768935},
    {4, 7.70299074, 0.4130316742},   {5, 7.720041797, 0.3643376179},
    {10, 7.691731603, 0.2631622724}, {15, 7.668258471, 0.2400657519},
    {30, 7.63387929, 0.2066735238},  {45, 7.592482084, 0.2735067228},
    {60, 7.559699183, 0.4369721662}, {75, 7.557980018, 0.6369214582},
    {90, 7.52491127, 0.7638951923},  {105, 7.499617836, 0.8436224159},
    {120, 7.51083946, 0.8760146418}, {150, 7.488013825, 0.9268813768},
    {180, 7.47423546, 0.9559541199}, {210, 7.466146273, 0.9720336553},
    {240, 7.461013933, 0.980509278}, {270, 7.457629587, 0.9852201945},
    {285, 7.455835124, 1.002568505}, {298, 7.455544535, 0.9897697449},
    {299, 7.455231425, 1.003815839},
};

TEST(A440Tables, KeepTheMeasuredRowsAndStayBetweenThem) {
  for (const SwitchRow& r : kMeasured) {
    EXPECT_EQ(a440_switch_offset[r.ms], r.offset) << r.ms;
    EXPECT_EQ(a440_switch_gain[r.ms], r.gain) << r.ms;
  }
  // A shape-preserving curve never leaves the range of the two rows around it.
  for (std::size_t i = 0; i + 1 < std::size(kMeasured); ++i) {
    const SwitchRow& a = kMeasured[i];
    const SwitchRow& b = kMeasured[i + 1];
    for (int n = a.ms + 1; n < b.ms; ++n) {
      EXPECT_GE(a440_switch_offset[n], std::min(a.offset, b.offset)) << n;
      EXPECT_LE(a440_switch_offset[n], std::max(a.offset, b.offset)) << n;
      EXPECT_GE(a440_switch_gain[n], std::min(a.gain, b.gain)) << n;
      EXPECT_LE(a440_switch_gain[n], std::max(a.gain, b.gain)) << n;
    }
  }
}

// A DFT of the stored period gives back the oscillator's harmonics.
TEST(A440Wavetable, HoldsTheHarmonicsOfTheReferenceOscillator) {
  const std::vector<double> w = a440_wavetable();
  ASSERT_EQ(w.size(), kA440TablePoints + 1);
  EXPECT_NEAR(w[kA440TablePoints], w[0], 1e-12);
  const auto harmonic = [&](int k) {
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < kA440TablePoints; ++i) {
      sum += w[i] * std::polar(1.0, -2 * std::numbers::pi * k * double(i) / kA440TablePoints);
    }
    return sum * (2.0 / kA440TablePoints);  // A e^(i phi) for A cos(k theta + phi)
  };
  struct Row {
    int k;
    double amplitude, phase;  // volts, radians
  };
  for (const Row& r :
       {Row{1, 0.7697368435, -1.593425599}, Row{2, 0.1027768557, -0.6760575555},
        Row{13, 0.0008760129142, -2.119136054}, Row{24, 0.0001526510941, -3.125161615}}) {
    const std::complex<double> h = harmonic(r.k);
    EXPECT_NEAR(std::abs(h), r.amplitude, 1e-12) << r.k;
    EXPECT_NEAR(std::arg(h), r.phase, 1e-8) << r.k;
  }
  EXPECT_LT(std::abs(harmonic(0)), 1e-12);
  EXPECT_LT(std::abs(harmonic(25)), 1e-12);
  const auto [lo, hi] = std::minmax_element(w.begin(), w.end());
  EXPECT_NEAR(*lo, -0.824, 0.001);
  EXPECT_NEAR(*hi, 0.646, 0.001);
}

TEST(A440, IsExactlyZeroWhileOff) {
  A440 tone(48000);
  for (int n = 0; n < 100; ++n) EXPECT_EQ(tone.tick(false), 0.0);
  for (int n = 0; n < 20000; ++n) tone.tick(true);
  for (int n = 0; n < 100; ++n) ASSERT_EQ(tone.tick(false), 0.0) << n;
}

// At 48 kHz the phase lands on a table point every 75 samples (440 x 75 / 48000
// periods = 1408 / 2048), so there the waveform is a table value and the output
// is offset + gain x W[j], with offset and gain interpolated in time between
// measured rows. 1e-9 V covers the rounding of the accumulated phase and time.
TEST(A440, FollowsTheSwitchOnCurveThenSettles) {
  const std::vector<double> w = a440_wavetable();
  A440 tone(48000);
  struct Check {
    int sample;
    double offset, gain;
  };
  const auto between = [](const SwitchRow& a, const SwitchRow& b, double ms) {
    const double f = (ms - a.ms) / (b.ms - a.ms);
    return Check{0, a.offset + f * (b.offset - a.offset), a.gain + f * (b.gain - a.gain)};
  };
  const auto row = [](int ms) {
    return *std::find_if(std::begin(kMeasured), std::end(kMeasured),
                         [&](const SwitchRow& r) { return r.ms == ms; });
  };
  std::vector<Check> checks = {{0, 8.038618132, 0.155451172}};
  for (const auto& [sample, a, b] :
       {std::tuple{75, 1, 2}, {150, 3, 4}, {225, 4, 5}, {14325, 298, 299}}) {
    Check c = between(row(a), row(b), sample / 48.0);
    c.sample = sample;
    checks.push_back(c);
  }
  checks.push_back({14400, kA440SettledOffset, kA440SettledGain});  // 300 ms
  checks.push_back({48000, 7.453326216, 1.0});

  int n = 0;
  for (const Check& c : checks) {
    double y = 0;
    for (; n <= c.sample; ++n) y = tone.tick(true);
    const std::size_t j = (1408 * static_cast<std::size_t>(c.sample) / 75) % kA440TablePoints;
    EXPECT_NEAR(y, c.offset + c.gain * w[j], 1e-9) << "sample " << c.sample;
  }
}

TEST(A440, SwitchingOnAgainRestartsTheCurveAndThePhase) {
  A440 tone(44100);
  const double first = tone.tick(true);
  EXPECT_EQ(first, 8.038618132 + 0.155451172 * a440_wavetable()[0]);
  for (int n = 0; n < 30000; ++n) tone.tick(true);
  EXPECT_EQ(tone.tick(false), 0.0);
  EXPECT_EQ(tone.tick(true), first);
}

// Over 10 s the tone completes its periods at exactly fs / 440 samples on
// average: wraps are located by linear interpolation of the phase, so the
// figure does not depend on which sample a wrap falls in.
TEST(A440, AveragePeriodIsTheSampleRateOver440) {
  for (const double fs : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(fs);
    A440 tone(fs);
    double first_wrap = -1, last_wrap = -1;
    int wraps = 0;
    double before = tone.phase();
    // 10 s and half a period more, so the 4400th wrap is not left to rounding.
    const int samples = static_cast<int>(10 * fs + fs / 880);
    for (int n = 0; n < samples; ++n) {
      tone.tick(true);
      const double after = tone.phase();
      if (after < before) {
        const double at = n + (1 - before) / (after + 1 - before);
        if (wraps == 0) first_wrap = at;
        last_wrap = at;
        ++wraps;
      }
      before = after;
    }
    EXPECT_EQ(wraps, 4400);
    EXPECT_NEAR((last_wrap - first_wrap) / (wraps - 1), fs / 440, 1e-9 * fs / 440);
  }
}

// The phase is wrapped by subtracting 1 once, which keeps it in 0..1 for every
// rate the engine runs at (8 kHz and up), odd ones included.
TEST(A440, PhaseStaysInsideOnePeriodAtEveryRate) {
  for (const double fs : {8000.0, 8000.5, 11025.0, 22050.0, 32000.0, 88200.0, 176400.0, 384000.0}) {
    A440 tone(fs);
    const int samples = static_cast<int>(fs / 4);
    for (int n = 0; n < samples; ++n) {
      tone.tick(true);
      ASSERT_GE(tone.phase(), 0.0) << fs << " sample " << n;
      ASSERT_LT(tone.phase(), 1.0) << fs << " sample " << n;
    }
  }
}

}  // namespace
}  // namespace korvel
