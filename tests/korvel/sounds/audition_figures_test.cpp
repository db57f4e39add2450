// The audition's measurements on signals whose figures are known: the
// K-weighted gated loudness (a 997 Hz sine at full scale in one channel
// reads -3.01 LUFS; silence and quiet passages are gated out), the peaks
// below 15 Hz and above 20 Hz, and the shares of energy below 250 Hz and
// above 16 and 20 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tools/support/audition.hpp"
#include "tools/support/loudness.hpp"

namespace korvel::test {
namespace {

using audition::kRate;

std::vector<float> sine(double hz, double amplitude, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return out;
}

std::vector<float> then(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AuditionFigures, GatedLoudnessOfKnownSignals) {
  const std::vector<float> silence(static_cast<std::size_t>(2.0 * kRate), 0.0f);
  struct Case {
    std::string what;
    std::vector<float> left, right;
    double lufs;
  };
  const Case cases[] = {
      {"997 Hz full scale, left alone", sine(997, 1.0, 3.0), silence, -3.01},
      {"997 Hz full scale, both", sine(997, 1.0, 3.0), sine(997, 1.0, 3.0), 0.0},
      {"997 Hz at -20 dBFS, both", sine(997, 0.1, 3.0), sine(997, 0.1, 3.0), -20.0},
      // The K filter: +4 dB shelf at the top, the high-pass at the bottom.
      {"10 kHz at -20 dBFS, both", sine(10000, 0.1, 3.0), sine(10000, 0.1, 3.0), -16.65},
      {"20 Hz at -20 dBFS, both", sine(20, 0.1, 3.0), sine(20, 0.1, 3.0), -33.97},
      // Silence after a 2 s tone falls under the absolute gate, a passage
      // 30 dB down under the relative one; of the blocks that reach past
      // the tone, those holding 3/4, 1/2 and 1/4 of it pass both: 18.5 of
      // 20 blocks' power, -0.34 dB.
      {"tone then silence", then(sine(997, 0.1, 2.0), silence), then(sine(997, 0.1, 2.0), silence),
       -20.34},
      {"tone then a quiet passage", then(sine(997, 0.1, 2.0), sine(997, 0.00316, 4.0)),
       then(sine(997, 0.1, 2.0), sine(997, 0.00316, 4.0)), -20.34},
  };
  for (const Case& c : cases) {
    const double got = audition::integrated_loudness(c.left, c.right, kRate);
    EXPECT_NEAR(got, c.lufs, 0.1) << c.what;
  }
  EXPECT_EQ(audition::integrated_loudness(silence, silence, kRate), audition::kNoLoudness);
  const std::vector<float> short_tone = sine(997, 1.0, 0.3);  // under one 400 ms block
  EXPECT_EQ(audition::integrated_loudness(short_tone, short_tone, kRate), audition::kNoLoudness);
}

// A render made of two sines in both channels, faded in over a quarter
// second as a sound begins, with the phrase over it all.
audition::Figures figures_of(double hz_a, double amp_a, double hz_b, double amp_b) {
  audition::Render r;
  const std::vector<float> a = sine(hz_a, amp_a, 2.0), b = sine(hz_b, amp_b, 2.0);
  const double fade = 0.25 * kRate;
  for (auto& channel : r.channels) {
    channel.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      const double t = std::min(static_cast<double>(i) / fade, 1.0);
      channel[i] = static_cast<float>((a[i] + b[i]) * (0.5 - 0.5 * std::cos(std::numbers::pi * t)));
    }
  }
  r.phrase_end = 2.0;
  return audition::measure(r);
}

TEST(AuditionFigures, SubAudiblePeaksAndEnergyShares) {
  struct Case {
    std::string what;
    double hz_a, amp_a, hz_b, amp_b;
    double sub_db, audible_db;  // expected peaks, dBFS
    double low, air, ultrasonic;
  };
  const Case cases[] = {
      // A 5 Hz thump under a 1 kHz tone: each filter keeps its own part.
      {"5 Hz under 1 kHz", 5, 0.5, 1000, 0.1, -6.0, -20.0, 0.0, 0.0, 0.0},
      {"100 Hz and 1 kHz, equal", 100, 0.1, 1000, 0.1, -300.0, -14.0, 0.5, 0.0, 0.0},
      {"100 Hz and 18 kHz, equal", 100, 0.1, 18000, 0.1, -300.0, -14.0, 0.5, 0.5, 0.0},
      {"1 kHz and 22 kHz at a third", 1000, 0.1, 22000, 0.0577, -300.0, -17.0, 0.0, 0.25, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const audition::Figures f = figures_of(c.hz_a, c.amp_a, c.hz_b, c.amp_b);
    if (c.sub_db > -300.0) {
      EXPECT_NEAR(f.sub_audible_peak_db, c.sub_db, 0.5);
    } else {
      EXPECT_LT(f.sub_audible_peak_db, f.audible_peak_db - 40.0);
    }
    EXPECT_NEAR(f.audible_peak_db, c.audible_db, 1.0);
    EXPECT_NEAR(f.low_share, c.low, 0.01);
    EXPECT_NEAR(f.air_share, c.air, 0.01);
    EXPECT_NEAR(f.ultrasonic_share, c.ultrasonic, 0.01);
  }
}

}  // namespace
}  // namespace korvel::test
