#include "korvel-core/voice/resample/resample.hpp"
#include "korvel-core/voice/resample/resample_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.hpp"

namespace korvel {
namespace {

constexpr double kPi = std::numbers::pi;

// Expected figures, from Kaiser's design estimates for beta = 10.06: about
// 100 dB of stop-band attenuation and a ripple of delta = 1e-5 per stage; a
// 79-tap half-band at 2x has its transition band from 0.418 to 0.582 of the
// base rate fs. The estimates are good to a dB or so, hence the margins.
constexpr double kPassbandEdge = 0.4;       // x fs
constexpr double kStopbandEdge = 0.6;       // x fs
constexpr double kRipplePerStage = 1.5e-5;  // |gain - 1| per stage
constexpr double kPassbandAliasDb = -95;    // anything landing in 0..0.4 fs
// Factor 4 and 8 decimators: inputs near 1.5 fs meet the first 23-tap stage's
// transition band and fold to near fs/2, where the last stage is only 6 dB
// down; measured -65.9 dB. Nothing from there lands below 0.4 fs.
constexpr double kStopbandDbTwoStages = -65;
constexpr double kStopbandDbOneStage = -100;

// Coherent measurement: a sine of k cycles in `period` samples, measured over a
// whole number of periods, falls into one DFT bin without leakage.
class Bins {
 public:
  explicit Bins(std::size_t period) : twiddle_(period) {
    for (std::size_t n = 0; n < period; ++n) {
      twiddle_[n] = std::polar(1.0, -2 * kPi * static_cast<double>(n) / period);
    }
  }
  // sum y[n] e^(-i 2 pi k n / period)
  std::complex<double> bin(const std::vector<double>& y, std::size_t k) const {
    std::complex<double> s = 0;
    for (std::size_t n = 0; n < y.size(); ++n) s += y[n] * twiddle_[(k * n) % twiddle_.size()];
    return s;
  }
  double sine(std::size_t k, std::size_t n) const {
    return -twiddle_[(k * n) % twiddle_.size()].imag();
  }

 private:
  std::vector<std::complex<double>> twiddle_;
};

double db(double gain) {
  return 20 * std::log10(gain);
}

// Phase error in radians of a measured response against a pure delay: the
// output sin(2 pi freq (n - latency)), measured from n = warmup.
double phase_error(std::complex<double> response, double freq, double latency, double warmup) {
  const std::complex<double> ideal =
      std::polar(1.0, -kPi / 2 - 2 * kPi * freq * (latency - warmup));
  return std::abs(std::arg(response / ideal));
}

struct ChainCase {
  std::uint64_t factor;
  StageDesigner designer;
  double latency;  // base-rate samples: sum of (taps / 2) / stage rate
};

const ChainCase kChains[] = {
    {2, design_halfband, 39 / 2.0},
    {4, design_halfband, 39 / 2.0 + 11 / 4.0},
    {8, design_halfband, 39 / 2.0 + 11 / 4.0 + 11 / 8.0},
    {2, halfband_stage, 39 / 2.0},
    {4, halfband_stage, 39 / 2.0 + 11 / 4.0},
    {8, halfband_stage, 39 / 2.0 + 11 / 4.0 + 11 / 8.0},
};

std::string name_of(const ChainCase& c) {
  return "factor " + std::to_string(c.factor) +
         (c.designer == halfband_stage ? " (exact half-band)" : " (windowed)");
}

constexpr std::size_t kWindow = 256;  // base-rate samples measured
constexpr std::size_t kWarmup = 64;   // longer than every chain's impulse response

// Sweeps sines over every bin from 0 to factor x fs / 2 through a decimator
// and measures the base-rate output: gain and phase in the passband, the
// folded gain elsewhere.
TEST(Decimator, SineSweepGivesFlatPassbandRejectionAndTheStatedDelay) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(name_of(c));
    Decimator chain(c.factor, c.designer);
    EXPECT_DOUBLE_EQ(chain.latency(), c.latency);
    const std::size_t f = c.factor;
    const Bins high(kWindow * f);
    const Bins base(kWindow);
    double worst_ripple = 0, worst_phase_error = 0;
    double worst_stop = 0, worst_into_passband = 0;
    for (std::size_t k = 1; k < kWindow * f / 2; ++k) {
      const std::size_t folded = k % kWindow;
      if (folded == 0 || 2 * folded == kWindow) continue;  // folds onto DC or fs/2
      chain.reset();
      std::vector<double> y;
      for (std::size_t j = 0; j < (kWarmup + kWindow) * f; ++j) {
        const std::optional<double> out = chain.push(high.sine(k, j));
        ASSERT_EQ(out.has_value(), j % f == 0);
        if (out && j >= kWarmup * f) y.push_back(*out);
      }
      const std::complex<double> response = base.bin(y, folded) * (2.0 / kWindow);
      const double freq = static_cast<double>(k) / kWindow;  // x fs
      const double gain = std::abs(response);
      if (freq <= kPassbandEdge) {
        worst_ripple = std::max(worst_ripple, std::abs(gain - 1));
        worst_phase_error =
            std::max(worst_phase_error, phase_error(response, freq, c.latency, kWarmup));
      }
      if (freq >= kStopbandEdge) {
        worst_stop = std::max(worst_stop, gain);
        const double lands = std::min(folded, kWindow - folded) / double(kWindow);
        if (lands <= kPassbandEdge) worst_into_passband = std::max(worst_into_passband, gain);
      }
    }
    const std::size_t stages = chain.stages.size();
    EXPECT_LE(worst_ripple, stages * kRipplePerStage);
    EXPECT_LE(worst_phase_error, 1e-9);  // linear phase: the delay is exactly the latency
    EXPECT_LE(db(worst_into_passband), kPassbandAliasDb);
    EXPECT_LE(db(worst_stop), stages == 1 ? kStopbandDbOneStage : kStopbandDbTwoStages);
  }
}

// Sweeps base-rate sines over 0 .. fs / 2 through an interpolator and measures
// the wanted tone and its images at k fs +- freq in the high-rate output.
TEST(Interpolator, SineSweepGivesFlatPassbandImageRejectionAndTheStatedDelay) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(name_of(c));
    Interpolator chain(c.factor, c.designer);
    EXPECT_DOUBLE_EQ(chain.latency(), c.latency);
    const std::size_t f = c.factor;
    const std::size_t period = kWindow * f;
    const Bins high(period);
    const Bins base(kWindow);
    double worst_ripple = 0, worst_phase_error = 0, worst_image = 0;
    std::array<double, 8> out{};
    for (std::size_t k = 1; k <= kWindow * kPassbandEdge; ++k) {
      chain.reset();
      std::vector<double> z;
      for (std::size_t n = 0; n < kWarmup + kWindow; ++n) {
        chain.process(base.sine(k, n), out);
        if (n >= kWarmup) z.insert(z.end(), out.begin(), out.begin() + f);
      }
      const double freq = static_cast<double>(k) / kWindow;
      const std::complex<double> response = high.bin(z, k) * (2.0 / period);
      worst_ripple = std::max(worst_ripple, std::abs(std::abs(response) - 1));
      worst_phase_error =
          std::max(worst_phase_error, phase_error(response, freq, c.latency, kWarmup));
      for (std::size_t q = 1; q < f; ++q) {
        for (const std::size_t image : {q * kWindow - k, q * kWindow + k}) {
          if (2 * image >= period) continue;
          worst_image = std::max(worst_image, std::abs(high.bin(z, image)) * (2.0 / period));
        }
      }
    }
    EXPECT_LE(worst_ripple, chain.stages.size() * kRipplePerStage);
    EXPECT_LE(worst_phase_error, 1e-9);
    EXPECT_LE(db(worst_image), kPassbandAliasDb);
  }
}

// Up and back down: a band-limited signal comes back delayed by the sum of
// both latencies (39, 44.5 and 47.25 samples), scaled only by the ripple.
TEST(Resampling, RoundTripReturnsTheSignalDelayedByTheLatency) {
  struct Partial {
    double freq, amplitude, phase;  // x fs, -, radians
  };
  const Partial partials[] = {{0.013, 0.3, 0.4}, {0.17, 0.3, 2.1}, {0.37, 0.3, -1.2}};
  const auto signal = [&](double n) {
    double s = 0;
    for (const Partial& p : partials) s += p.amplitude * std::sin(2 * kPi * p.freq * n + p.phase);
    return s;
  };
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(name_of(c));
    Interpolator up(c.factor, c.designer);
    Decimator down(c.factor, c.designer);
    const double delay = up.latency() + down.latency();
    EXPECT_DOUBLE_EQ(delay, 2 * c.latency);
    std::array<double, 8> high{};
    double worst = 0;
    for (int n = 0; n < 600; ++n) {
      up.process(signal(n), high);
      std::optional<double> y;
      for (std::size_t p = 0; p < c.factor; ++p) {
        const std::optional<double> out = down.push(high[p]);
        ASSERT_EQ(out.has_value(), p == 0);
        if (out) y = out;
      }
      if (n >= 100) worst = std::max(worst, std::abs(*y - signal(n - delay)));
    }
    // Both chains' ripple on a signal of peak 0.9.
    EXPECT_LE(worst, 0.9 * 2 * up.stages.size() * kRipplePerStage);
  }
}

// Direct convolution of a sequence with a stage's taps (earlier samples 0).
std::vector<double> convolve(const std::vector<double>& x, const std::vector<double>& taps) {
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t j = 0; j < x.size(); ++j) {
    for (std::size_t k = 0; k < taps.size() && k <= j; ++k) y[j] += taps[k] * x[j - k];
  }
  return y;
}

// Each stage is the textbook rate changer: interpolation inserts a zero after
// every sample, doubles and filters; decimation filters and keeps every other
// sample, starting with the first.
TEST(Resampling, ChainsComputeTheTextbookRateChange) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(name_of(c));
    std::vector<double> x(120);
    for (double& v : x) v = noise(rng);

    Interpolator up(c.factor, c.designer);
    std::vector<double> expected = x;
    for (const HalfbandStage& stage : up.stages) {
      std::vector<double> stuffed(2 * expected.size(), 0.0);
      for (std::size_t n = 0; n < expected.size(); ++n) stuffed[2 * n] = 2 * expected[n];
      expected = convolve(stuffed, stage.taps);
    }
    std::array<double, 8> out{};
    for (std::size_t n = 0; n < x.size(); ++n) {
      up.process(x[n], out);
      for (std::size_t p = 0; p < c.factor; ++p) {
        ASSERT_NEAR(out[p], expected[n * c.factor + p], 1e-14) << n << " " << p;
      }
    }

    Decimator down(c.factor, c.designer);
    std::vector<double> kept = expected;  // reuse the high-rate sequence as input
    for (const HalfbandStage& stage : down.stages) {
      const std::vector<double> filtered = convolve(kept, stage.taps);
      kept.clear();
      for (std::size_t j = 0; j < filtered.size(); j += 2) kept.push_back(filtered[j]);
    }
    std::vector<double> got;
    for (const double v : expected) {
      if (const std::optional<double> y = down.push(v)) got.push_back(*y);
    }
    ASSERT_EQ(got.size(), kept.size());
    for (std::size_t n = 0; n < got.size(); ++n) ASSERT_NEAR(got[n], kept[n], 1e-14) << n;
  }
}

TEST(Interpolator, ConstantInputSettlesToOneOnEveryPhase) {
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(name_of(c));
    Interpolator chain(c.factor, c.designer);
    std::array<double, 8> out{};
    for (int n = 0; n < 100; ++n) chain.process(1.0, out);
    for (std::size_t p = 0; p < c.factor; ++p) {
      EXPECT_NEAR(out[p], 1.0, chain.stages.size() * kRipplePerStage) << "phase " << p;
    }
  }
}

TEST(Resampling, FactorOnePassesSamplesThrough) {
  Decimator down(1);
  Interpolator up(1);
  EXPECT_TRUE(down.stages.empty());
  EXPECT_TRUE(up.stages.empty());
  std::array<double, 1> out{};
  for (const double x : {0.25, -3.0, 1e300, 0.0}) {
    EXPECT_EQ(down.push(x), x);
    up.process(x, out);
    EXPECT_EQ(out[0], x);
  }
}

TEST(Resampling, StagesAreOrderedWithTheLongStageAtTheBaseRate) {
  const auto lengths = [](const std::vector<HalfbandStage>& stages) {
    std::vector<std::size_t> n;
    for (const HalfbandStage& s : stages) n.push_back(s.size());
    return n;
  };
  using Sizes = std::vector<std::size_t>;
  EXPECT_EQ(lengths(Decimator(2).stages), (Sizes{79}));
  EXPECT_EQ(lengths(Decimator(8).stages), (Sizes{23, 23, 79}));
  EXPECT_EQ(lengths(Interpolator(4).stages), (Sizes{79, 23}));
  EXPECT_EQ(lengths(Interpolator(8).stages), (Sizes{79, 23, 23}));
  EXPECT_EQ(Interpolator(8).factor(), 8u);
  EXPECT_EQ(Decimator(4).factor(), 4u);
  EXPECT_FALSE(Decimator(8).stages[0].halfband);
  EXPECT_TRUE(Decimator(8, halfband_stage).stages[2].halfband);
}

// The windowed design's even-distance taps are rounding residue; the exact
// form zeroes them and keeps every other tap.
TEST(HalfbandStage, ExactFormZeroesOnlyTheEvenDistanceTaps) {
  for (const std::size_t taps : {kShortStageTaps, kLongStageTaps}) {
    const HalfbandStage windowed = design_halfband(taps, kStageKaiserBeta);
    const HalfbandStage exact = halfband_stage(taps, kStageKaiserBeta);
    const std::size_t m = taps / 2;
    ASSERT_EQ(windowed.size(), taps);
    EXPECT_EQ(windowed.taps[m], 0.5);  // sinc 1/2 at the centre, window 1
    double sum = 0;
    for (std::size_t k = 0; k < taps; ++k) {
      EXPECT_EQ(windowed.taps[k], windowed.taps[taps - 1 - k]) << k;  // linear phase
      const std::size_t distance = k > m ? k - m : m - k;
      if (distance != 0 && distance % 2 == 0) {
        EXPECT_EQ(exact.taps[k], 0.0) << k;
        EXPECT_LT(std::abs(windowed.taps[k]), 1e-16) << k;
      } else {
        EXPECT_EQ(exact.taps[k], windowed.taps[k]) << k;
        EXPECT_NE(windowed.taps[k], 0.0) << k;
      }
      sum += windowed.taps[k];
    }
    EXPECT_NEAR(sum, 1.0, kRipplePerStage);  // DC gain of the decimating stage
  }
  EXPECT_EQ(design_halfband(78, kStageKaiserBeta).size(), 79u);  // even counts made odd
}

TEST(Resampling, FirstPushOfEachGroupIsReady) {
  Decimator two(2);
  EXPECT_TRUE(two.push(1.0).has_value());
  EXPECT_FALSE(two.push(1.0).has_value());
  EXPECT_TRUE(two.push(1.0).has_value());
  Decimator eight(8);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(eight.push(0.5).has_value(), j % 8 == 0) << j;
}

// Reset must clear history, write position and phase: afterwards a chain
// behaves bit for bit like a new one, whatever it saw before.
TEST(Resampling, ResetMakesAChainBehaveLikeANewOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(name_of(c));
    Decimator used_down(c.factor, c.designer);
    Interpolator used_up(c.factor, c.designer);
    std::array<double, 8> out{};
    for (int n = 0; n < 37; ++n) {  // odd, leaves the phases mid-group
      used_down.push(noise(rng));
      used_up.process(noise(rng), out);
    }
    used_down.reset();
    used_up.reset();
    Decimator new_down(c.factor, c.designer);
    Interpolator new_up(c.factor, c.designer);
    std::array<double, 8> expected{};
    for (int n = 0; n < 200; ++n) {
      const double x = noise(rng);
      ASSERT_EQ(used_down.push(x), new_down.push(x)) << n;
      used_up.process(x, out);
      new_up.process(x, expected);
      ASSERT_EQ(out, expected) << n;
    }
  }
}

// The partial-sum form keeps its history by phase and sums in another order:
// it must compute the plain half-band chain's outputs to rounding (sums of
// about 40 terms of magnitude below 1 differ by a few ulp; 1e-13 leaves room
// for three stages), through a reset in mid-group and at every factor. A
// sample read from the wrong place in the history is off by ~1e-2.
TEST(Resampling, PartialSumFormComputesThePlainHalfbandChain) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> noise(-1, 1);
  constexpr double kTolerance = 1e-13;
  for (const std::uint64_t factor : {2u, 4u, 8u}) {
    SCOPED_TRACE(factor);
    Decimator plain_down(factor, halfband_stage);
    Interpolator plain_up(factor, halfband_stage);
    Decimator down = plain_down;
    Interpolator up = plain_up;
    for (HalfbandStage& s : down.stages) s.use_partial_sums();
    for (HalfbandStage& s : up.stages) s.use_partial_sums();
    std::array<double, 8> out{}, expected{};
    std::size_t outputs = 0;
    for (int n = 0; n < 2000; ++n) {
      if (n == 1001) {  // odd: the decimators' phases are mid-group
        for (auto* d : {&down, &plain_down}) d->reset();
        for (auto* i : {&up, &plain_up}) i->reset();
      }
      const double x = noise(rng);
      const std::optional<double> y = down.push(x);
      const std::optional<double> y_plain = plain_down.push(x);
      ASSERT_EQ(y.has_value(), y_plain.has_value()) << n;
      if (y) {
        ASSERT_NEAR(*y, *y_plain, kTolerance) << n;
        ++outputs;
      }
      up.process(x, out);
      plain_up.process(x, expected);
      for (std::size_t k = 0; k < factor; ++k) ASSERT_NEAR(out[k], expected[k], kTolerance) << n;
    }
    EXPECT_GT(outputs, 2000 / factor - 1);
  }
}

TEST(Decimator, PushingTwoAtOnceIsTwoPushes) {
  // push2(a, b) gives the later push's sample, else the earlier's, with the
  // bits and the state of push(a) then push(b): every factor, both designs
  // and the partial-sum form, with an odd push in between to shift the
  // phase.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (const std::uint64_t factor : {1u, 2u, 4u, 8u}) {
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(factor);
      SCOPED_TRACE(form);
      Decimator one(factor, form == 0 ? design_halfband : halfband_stage);
      if (form == 2) {
        for (HalfbandStage& s : one.stages) s.use_partial_sums();
      }
      Decimator two = one;
      for (int n = 0; n < 600; ++n) {
        const double a = noise(rng);
        const double b = noise(rng);
        if (n == 300) {
          ASSERT_EQ(one.push(a).has_value(), two.push(a).has_value());
        }
        const std::optional<double> ya = one.push(a);
        const std::optional<double> yb = one.push(b);
        const std::optional<double> want = yb ? yb : ya;
        const std::optional<double> got = two.push2(a, b);
        ASSERT_EQ(got.has_value(), want.has_value()) << n;
        if (got) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want)) << n;
        }
      }
      for (std::size_t j = 0; j < one.stages.size(); ++j) {
        EXPECT_EQ(one.stages[j].delay, two.stages[j].delay) << j;
        EXPECT_EQ(one.stages[j].phase, two.stages[j].phase) << j;
      }
    }
  }
}

// A chain of each kind the lane forms meet: factor 2 in the partial-sum
// form (the filter's economy chains, which share the lanes), the same with
// its history a push out of phase, factor 2 in the plain exact and
// windowed designs, and factor 4 in the partial-sum form (each alone).
struct LaneChain {
  const char* name;
  std::uint64_t factor;
  StageDesigner designer;
  bool partial_sums;
  bool shifted;  // one push before the test starts
};

constexpr LaneChain kLaneChains[] = {
    {"partial sums", 2, halfband_stage, true, false},
    {"partial sums, shifted", 2, halfband_stage, true, true},
    {"exact", 2, halfband_stage, false, false},
    {"windowed", 2, design_halfband, false, false},
    {"partial sums at 4", 4, halfband_stage, true, false},
};

template <class Chain>
Chain lane_chain(const LaneChain& c) {
  Chain chain(c.factor, c.designer);
  if (c.partial_sums) {
    for (HalfbandStage& s : chain.stages) s.use_partial_sums();
  }
  return chain;
}

TEST(Resampling, ChainsSideBySideKeepTheBitsOfEachAlone) {
  // Groups of one to four chains, of one kind or mixed, each chain fed its
  // own noise (one NaN now and then in the first): Decimator::push2_lanes
  // and Interpolator::process_lanes against push2 and process of copies,
  // output for output and in their histories.
  const std::vector<std::vector<std::size_t>> groups = {
      {0}, {0, 0}, {0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 1}, {2, 0, 3, 0}, {0, 4, 0}, {3, 2},
  };
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(g);
    const std::size_t n = groups[g].size();
    std::vector<Decimator> down, down_alone;
    std::vector<Interpolator> up, up_alone;
    for (const std::size_t c : groups[g]) {
      down.push_back(lane_chain<Decimator>(kLaneChains[c]));
      up.push_back(lane_chain<Interpolator>(kLaneChains[c]));
      if (kLaneChains[c].shifted) static_cast<void>(down.back().push(0.5));
      down_alone.push_back(down.back());
      up_alone.push_back(up.back());
    }
    std::vector<Decimator*> down_lanes;
    std::vector<Interpolator*> up_lanes;
    for (std::size_t l = 0; l < n; ++l) {
      down_lanes.push_back(&down[l]);
      up_lanes.push_back(&up[l]);
    }
    std::vector<double> a(n), b(n), x(n);
    std::vector<std::optional<double>> y(n);
    std::vector<std::array<double, 8>> out(n);
    for (int k = 0; k < 300; ++k) {
      for (std::size_t l = 0; l < n; ++l) {
        a[l] = l == 0 && k % 97 == 50 ? std::numeric_limits<double>::quiet_NaN() : noise(rng);
        b[l] = noise(rng);
        x[l] = noise(rng);
      }
      Decimator::push2_lanes(down_lanes, a, b, y);
      Interpolator::process_lanes(up_lanes, x, out);
      for (std::size_t l = 0; l < n; ++l) {
        SCOPED_TRACE(kLaneChains[groups[g][l]].name);
        const std::optional<double> want = down_alone[l].push2(a[l], b[l]);
        ASSERT_EQ(y[l].has_value(), want.has_value()) << k;
        if (want && !std::isnan(*want)) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(*y[l]), std::bit_cast<std::uint64_t>(*want)) << k;
        }
        std::array<double, 8> expected{};
        up_alone[l].process(x[l], expected);
        for (std::size_t i = 0; i < up[l].factor(); ++i) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(out[l][i]),
                    std::bit_cast<std::uint64_t>(expected[i]))
              << k << " " << i;
        }
      }
    }
    for (std::size_t l = 0; l < n; ++l) {
      for (std::size_t j = 0; j < down[l].stages.size(); ++j) {
        EXPECT_EQ(down[l].stages[j].phase, down_alone[l].stages[j].phase);
        EXPECT_EQ(down[l].stages[j].other_index, down_alone[l].stages[j].other_index);
        EXPECT_EQ(up[l].stages[j].write_index, up_alone[l].stages[j].write_index);
      }
    }
  }
}

TEST(Resampling, StagesHeldInLanesKeepTheBitsOfEachChainAlone) {
  // Four factor-2 chains in the partial-sum form, two of them a push out of
  // phase, held in DecimatorLanes and InterpolatorLanes from different
  // samples on, released at others to go on alone and held again: output
  // for output as push2 and process of copies.
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> noise(-1, 1);
  constexpr std::size_t n = kResampleLanes;
  std::vector<Decimator> down, down_alone;
  std::vector<Interpolator> up, up_alone;
  for (std::size_t l = 0; l < n; ++l) {
    const LaneChain& c = kLaneChains[l % 2];
    down.push_back(lane_chain<Decimator>(c));
    up.push_back(lane_chain<Interpolator>(c));
    if (c.shifted) static_cast<void>(down.back().push(0.5));
    down_alone.push_back(down.back());
    up_alone.push_back(up.back());
  }
  DecimatorLanes down_lanes;
  InterpolatorLanes up_lanes;
  // Lane l held for 100 of every 150 samples, from sample 10 l on.
  const auto held = [](std::size_t l, int k) {
    return (k + 150 - 10 * static_cast<int>(l)) % 150 < 100;
  };
  std::array<double, n> a, b, x, y, first, second;
  for (int k = 0; k < 500; ++k) {
    for (std::size_t l = 0; l < n; ++l) {
      a[l] = noise(rng);
      b[l] = noise(rng);
      x[l] = noise(rng);
      if (held(l, k) && !down_lanes.held(l)) {
        down_lanes.hold(l, *lane_stage(down[l].stages));
        up_lanes.hold(l, *lane_stage(up[l].stages));
      } else if (!held(l, k)) {
        down_lanes.release(l);
        up_lanes.release(l);
      }
    }
    down_lanes.push2(a, b, y);
    up_lanes.process(x, first, second);
    for (std::size_t l = 0; l < n; ++l) {
      SCOPED_TRACE(l);
      if (!held(l, k)) {
        y[l] = *down[l].push2(a[l], b[l]);
        std::array<double, 8> own{};
        up[l].process(x[l], own);
        first[l] = own[0];
        second[l] = own[1];
      }
      ASSERT_EQ(std::bit_cast<std::uint64_t>(y[l]),
                std::bit_cast<std::uint64_t>(*down_alone[l].push2(a[l], b[l])))
          << k;
      std::array<double, 8> expected{};
      up_alone[l].process(x[l], expected);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(first[l]), std::bit_cast<std::uint64_t>(expected[0]))
          << k;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(second[l]), std::bit_cast<std::uint64_t>(expected[1]))
          << k;
    }
  }
  // Only the filter's economy chains have a stage the lanes hold.
  for (std::size_t c = 2; c < std::size(kLaneChains); ++c) {
    Decimator other = lane_chain<Decimator>(kLaneChains[c]);
    EXPECT_EQ(lane_stage(other.stages), nullptr) << kLaneChains[c].name;
  }
}

TEST(Resampling, ProcessingAllocatesNothing) {
  Decimator down(8, halfband_stage);
  Interpolator up(8);
  std::array<double, 8> out{};
  test::AllocationCounter counter;
  for (int n = 0; n < 64; ++n) {
    up.process(n * 0.01, out);
    for (const double x : out) down.push(x);
  }
  down.reset();
  up.reset();
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ResamplingDeathTest, RejectsFactorsOtherThanOneTwoFourOrEight) {
  for (const std::uint64_t factor : {0u, 3u, 16u}) {
    const std::string message = "oversampling factor " + std::to_string(factor) + ": 1, 2, 4 or 8";
    EXPECT_DEATH(Decimator{factor}, message);
    EXPECT_DEATH(Interpolator{factor}, message);
  }
}

TEST(ResamplingDeathTest, OnlyExactHalfbandStagesHaveThePartialSumForm) {
  HalfbandStage windowed = design_halfband(kLongStageTaps, kStageKaiserBeta);
  EXPECT_DEATH(windowed.use_partial_sums(), "half-band stage of 79 taps has no partial-sum form");
  HalfbandStage even_centre = halfband_stage(21, kStageKaiserBeta);  // centre at 10
  EXPECT_DEATH(even_centre.use_partial_sums(),
               "half-band stage of 21 taps has no partial-sum form");
}

TEST(ResamplingDeathTest, LaneFormsStopOnMismatchedSpans) {
  Decimator down(2, halfband_stage);
  Interpolator up(2, halfband_stage);
  std::array<Decimator*, 1> d = {&down};
  std::array<Interpolator*, 1> i = {&up};
  std::array<double, 2> two{};
  std::array<std::optional<double>, 1> y;
  std::array<std::array<double, 8>, 1> out{};
  EXPECT_DEATH(Decimator::push2_lanes(d, two, std::span(two.data(), 1), y),
               "at most four decimators, two inputs and an output each");
  EXPECT_DEATH(Interpolator::process_lanes(i, two, out),
               "at most four interpolators, an input and an output each");
}

TEST(ResamplingDeathTest, InterpolatorStopsOnAShortOutputBuffer) {
  Interpolator up(4);
  std::array<double, 3> out{};
  EXPECT_DEATH(up.process(1.0, out), "interpolator output of 3 samples for factor 4");
}

}  // namespace
}  // namespace korvel
