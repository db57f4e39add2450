#include "korvel-core/voice/noise/noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "korvel-core/base/text.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;
constexpr double kPi = 3.141592653589793;
constexpr double kOpen = std::numeric_limits<double>::infinity();
// The white topology at full noise level with the modulation mix at 0.
constexpr NoiseLoads kWhiteLoads{7638.888888888889, 24000, kOpen};

NoiseSource source(std::uint64_t seed = 1, const NoiseLoads& loads = kWhiteLoads) {
  Converged<NoiseSource> n = NoiseSource::build(kVoiceNoiseSettings, loads, kFs, seed);
  EXPECT_TRUE(n) << n.error().debug_text();
  return std::move(n).value();
}

TEST(NoiseGenerator, SeedIsAdvancedByTwoGeneratorSteps) {
  constexpr std::uint64_t kMultiplier = 0x5851f42d4c957f2d, kIncrement = 0x14057b7ef767814f;
  for (const std::uint64_t seed : {0ull, 1ull, 1299148647ull, ~0ull}) {
    const std::uint64_t once = seed * kMultiplier + kIncrement;
    EXPECT_EQ(noise_seed_state(seed), once * kMultiplier + kIncrement) << seed;
  }
  EXPECT_EQ(source(0).noise_rng_state, 0x1a08ee1184ba6d32u);
}

TEST(NoiseGenerator, FirstDeviatesFromKnownSeeds) {
  // From a separate implementation of PCG32 (XSH-RR written as
  // ((s >> 18) ^ s) >> 27) and Box-Muller over the same uniform mapping,
  // run in Python; the functions are the same libm calls, so 1e-15.
  struct Case {
    std::uint64_t seed;
    double first[6];
  };
  const Case cases[] = {
      {0,
       {-0.4383267732804638, 0.059583429655007764, -0.4656379566321249, -1.0095418589148601,
        -0.49281525274084165, 0.4462574508373857}},
      {1299148647,
       {0.28371976594353737, 0.6351958490535632, 0.7179070210653732, -0.18277257111397285,
        -0.7873512987524358, -1.6111934102180228}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    NoiseSource n = source(c.seed);
    for (int i = 0; i < 6; ++i) {
      const std::uint64_t state = n.noise_rng_state;
      EXPECT_NEAR(n.gaussian_noise_sample(), c.first[i], 1e-15 * (1 + std::fabs(c.first[i])));
      // The second deviate of a pair is the kept one: the state stays.
      if (i % 2 == 1) {
        EXPECT_EQ(n.noise_rng_state, state);
      }
    }
  }
}

// Radix-2 FFT in place.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * kPi / static_cast<double>(len);
    const std::complex<double> wl(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Least-squares slope (dB per octave) of dB values over log2 of frequency.
double slope(const std::vector<double>& hz, const std::vector<double>& db) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < hz.size(); ++i) {
    const double x = std::log2(hz[i]);
    sx += x;
    sy += db[i];
    sxx += x * x;
    sxy += x * db[i];
  }
  const auto m = static_cast<double>(hz.size());
  return (m * sxy - sx * sy) / (m * sxx - sx * sx);
}

TEST(NoiseSource, SpectralSlopesOfTheThreeOutputs) {
  // 2^17 samples (2.7 s) per version, Welch spectra of 4096-point Hann
  // segments with half overlap, fitted in dB per octave against the slope
  // of the linearised circuit's own response over the same bins. The
  // outputs: 1 is white (+0.14 dB/oct over 200 Hz - 3.2 kHz), 2 near pink
  // (-2.5 dB/oct there), 3 a steep low-pass for modulation (-13.6 dB/oct
  // over 100 - 800 Hz). Tolerances are about 5 standard errors of the fit
  // (0.04 dB/oct over 256 bins, 0.1 over 60).
  struct Band {
    double low, high;  // Hz
    double stated;     // dB/oct
    double tolerance;
  };
  const Band bands[3] = {{200, 3200, 0.14, 0.2}, {200, 3200, -2.5, 0.2}, {100, 800, -13.6, 0.5}};
  constexpr std::size_t kSamples = 1 << 17, kSegment = 4096;
  for (const Quality q : {Quality::Precise, Quality::Economy}) {
    SCOPED_TRACE(static_cast<int>(q));
    NoiseSource n = source();
    n.set_density(1e-6);
    n.set_quality(q);
    std::vector<std::array<double, 3>> y(kSamples);
    for (auto& sample : y) sample = n.tick();
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k + 1);
      std::vector<double> power(kSegment / 2, 0.0);
      for (std::size_t start = 0; start + kSegment <= kSamples; start += kSegment / 2) {
        std::vector<std::complex<double>> a(kSegment);
        for (std::size_t i = 0; i < kSegment; ++i) {
          const double w = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(i) / kSegment);
          a[i] = y[start + i][k] * w;
        }
        fft(a);
        for (std::size_t b = 0; b < kSegment / 2; ++b) power[b] += std::norm(a[b]);
      }
      std::vector<double> hz, measured, response;
      for (std::size_t b = 1; b < kSegment / 2; ++b) {
        const double f = static_cast<double>(b) * kFs / kSegment;
        if (f < bands[k].low || f > bands[k].high) continue;
        hz.push_back(f);
        measured.push_back(10 * std::log10(power[b]));
        response.push_back(20 *
                           std::log10(std::abs(frequency_response(n.active, n.outputs[k], f))));
      }
      const double got = slope(hz, measured);
      EXPECT_NEAR(got, slope(hz, response), bands[k].tolerance);
      EXPECT_NEAR(got, bands[k].stated, 2 * bands[k].tolerance);
      RecordProperty("slope_dB_per_octave_q" + std::to_string(static_cast<int>(q)) + "_out" +
                         std::to_string(k + 1),
                     shortest_text(got));
    }
  }
}

TEST(NoiseSource, ReducedVersionKeepsTheResponse) {
  // Folding the transistors' series resistances into the emitter resistors
  // (and dropping the base and collector ones) moves the response by less
  // than 0.1 dB in the audio band.
  NoiseSource n = source();
  for (std::size_t k = 0; k < 3; ++k) {
    for (const double f : {30.0, 300.0, 3000.0, 15000.0}) {
      SCOPED_TRACE(std::to_string(k) + " " + std::to_string(f));
      const double full = std::abs(frequency_response(n.active, n.outputs[k], f));
      const double reduced = std::abs(frequency_response(n.standby, n.standby_outputs[k], f));
      EXPECT_NEAR(20 * std::log10(reduced / full), 0.0, 0.1);
    }
  }
}

TEST(NoiseSource, QualitySwitchCarriesTheSharedState) {
  NoiseSource n = source();
  n.set_density(1e-6);
  for (int i = 0; i < 100; ++i) n.tick();
  const std::vector<double> full_state = n.active_system.x;
  n.set_quality(Quality::Economy);
  EXPECT_EQ(n.factor, 1u);
  EXPECT_EQ(n.active.n, 22u);
  for (const auto& [full, reduced] : n.shared_nodes) {
    EXPECT_EQ(n.active_system.x[reduced], full_state[full]);
  }
  const double amplitude = n.amplitude;
  n.set_quality(Quality::Economy);  // the present choice: nothing happens
  EXPECT_EQ(n.amplitude, amplitude);
  EXPECT_NEAR(amplitude, std::sqrt(kFs * 0.5) * 1e-6, 1e-18);
  for (int i = 0; i < 10; ++i) n.tick();
  n.set_quality(Quality::Standard);
  EXPECT_EQ(n.factor, 4u);
  EXPECT_EQ(n.active.n, 34u);
  for (const Decimator& d : n.decimators) {
    for (const HalfbandStage& s : d.stages) EXPECT_EQ(s.write_index, 0u);  // reset
  }
  // The internal transistor nodes restart at 0.
  for (std::size_t i = 22; i < 34; ++i) EXPECT_EQ(n.active_system.x[i], 0.0);
}

TEST(NoiseSource, LoadChangesApplyAtOnceThenAtMostEvery64Ticks) {
  // The outputs are AC-coupled, so the operating point does not depend on
  // the loads: folding a change into the systems must give the response of
  // a source built with the new loads.
  const NoiseLoads pink{kOpen, 7638.888888888889 + 24000, 24000};
  const NoiseLoads other{kOpen, 20000, 30000};
  NoiseSource n = source();
  n.set_density(1e-6);
  n.pending_loads = pink;
  n.loads_changed = true;
  n.tick();  // the first tick after construction applies it
  EXPECT_EQ(n.loads, pink);
  EXPECT_FALSE(n.loads_changed);
  n.pending_loads = other;
  n.loads_changed = true;
  for (int i = 0; i < 63; ++i) {
    n.tick();
    ASSERT_EQ(n.loads, pink) << i;
  }
  n.tick();
  EXPECT_EQ(n.loads, other);
  const NoiseSource fresh = source(1, other);
  for (std::size_t k = 0; k < 3; ++k) {
    for (const double f : {50.0, 500.0, 5000.0}) {
      const std::complex<double> folded = frequency_response(n.active, n.outputs[k], f);
      const std::complex<double> built = frequency_response(fresh.active, fresh.outputs[k], f);
      EXPECT_NEAR(std::abs(folded - built), 0.0, 1e-9 * std::abs(built)) << k << " " << f;
    }
  }
  // The standby version has the change folded in too.
  n.set_quality(Quality::Economy);
  const NoiseSource fresh_reduced = [&] {
    NoiseSource s = source(1, other);
    s.set_quality(Quality::Economy);
    return s;
  }();
  const std::complex<double> a = frequency_response(n.active, n.outputs[1], 500.0);
  const std::complex<double> b =
      frequency_response(fresh_reduced.active, fresh_reduced.outputs[1], 500.0);
  EXPECT_NEAR(std::abs(a - b), 0.0, 1e-9 * std::abs(b));
}

TEST(NoiseSource, ZeroDensityIsSilent) {
  for (const Quality q : {Quality::Precise, Quality::Economy}) {
    NoiseSource n = source();
    n.set_quality(q);
    for (int i = 0; i < 1000; ++i) {
      const std::array<double, 3> out = n.tick();
      ASSERT_EQ(out, (std::array<double, 3>{0.0, 0.0, 0.0})) << i;
    }
  }
}

}  // namespace
}  // namespace korvel
