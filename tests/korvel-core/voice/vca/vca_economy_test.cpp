// Economy's audio step (vca_economy.hpp): against standard's continuing
// form at the same operating points, and its Early-ratio logarithm in lanes
// and alone against the exact one. That a VCA in lanes keeps the bits it has
// alone is vca_lanes_test's.
// test-traits: threads
#include "korvel-core/voice/vca/vca_economy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <vector>

#include "korvel-core/voice/common/log_economy.hpp"
#include "korvel-core/voice/vca/vca.hpp"
#include "korvel-core/voice/vca/vca_lanes.hpp"

namespace korvel {
namespace {

// The trimmed VCA with the shared table attached, as a voice builds it.
const Vca& built() {
  static const Vca v = [] {
    Vca vca(Vca::trim(default_vca_params), 48000, 0);
    vca_table(vca);
    return vca;
  }();
  return v;
}

bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

TEST(VcaEconomy, AudioStepSolvesWhatStandardsContinuingFormSolves) {
  // Economy's step against standard's continuing form at the same operating
  // points (a contour rising to full and back, 1 V at 440 Hz, then 3 V with
  // steps of 2 V that jump the tanh memories): the same equations and
  // tolerances in forms that round differently, so the outputs agree to
  // the pair solves' tolerance (1e-9 of the input's scale) and not bit for
  // bit.
  Vca control = built();
  control.fast = true;
  control.economy = true;
  Vca standard = built();
  standard.fast = true;
  Vca economy = standard;
  economy.economy = true;
  double peak = 0;
  double difference = 0;
  std::size_t identical = 0;
  constexpr int kSamples = 9600;
  for (int i = 0; i < 2 * kSamples; ++i) {
    const double x = 5 * std::sin(std::numbers::pi * (i % kSamples) / kSamples);
    const double w = 2 * std::numbers::pi * 440 * i / 48000.0;
    const double u = i < kSamples ? std::sin(w) : 3 * std::sin(w) + ((i / 300) % 2 == 0 ? 2 : 0);
    const VcaOperatingPoint op = control.control(x);
    const double ys = standard.process(u, op);
    const double ye = economy.process(u, op);
    peak = std::fmax(peak, std::fabs(ys));
    difference = std::fmax(difference, std::fabs(ye - ys));
    identical += std::bit_cast<std::uint64_t>(ye) == std::bit_cast<std::uint64_t>(ys);
  }
  std::printf("economy's step against standard's: %.3g of the peak, %zu of %d samples identical\n",
              difference / peak, identical, 2 * kSamples);
  EXPECT_GT(peak, 0.1);
  EXPECT_LT(difference, 1e-9 * peak);
  EXPECT_LT(identical, static_cast<std::size_t>(kSamples));  // economy's own forms ran
}

TEST(VcaEconomy, EarlyRatioLogarithmIsTheSameInLanesAndNearTheExactOne) {
  // ln(nb / na) by the series in s = (nb - na) / (nb + na) inside its bound
  // and by log_economy outside it, lanes of both kinds in one vector: each
  // lane as alone, within 1e-16 (absolute: a few ulp of values up to
  // ln(17/15) = 0.125) of the long-double logarithm inside, log_economy's
  // bits outside; the bound's edges (17/15 gives s = 1/16 exactly), and
  // quotients that are not positive numbers.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::array<double, 2>> cases = {{60, 60},
                                              {61, 59},
                                              {50, 70},
                                              {70, 50},
                                              {17, 15},
                                              {15, 17},
                                              {std::nextafter(17.0, kInf), 15},
                                              {15, std::nextafter(17.0, kInf)},
                                              {100, 10},
                                              {1, 1e6},
                                              {0.0, 60},
                                              {-5, 60},
                                              {60, 0.0},
                                              {kInf, 60},
                                              {kNaN, 60},
                                              {60, kNaN},
                                              {1e-300, 1e-300},
                                              {3, 2},
                                              {60.000001, 59.99}};
  for (int i = 0; i < 400; ++i) {
    const double r = std::exp(-0.5 + 0.0025 * i + 1e-4 * std::sin(i));
    cases.push_back({60 * r, 60});
  }
  while (cases.size() % kVcaLanes != 0) cases.push_back({60, 60});
  for (std::size_t i = 0; i < cases.size(); i += kVcaLanes) {
    lanes::V nb, na;
    for (std::size_t l = 0; l < kVcaLanes; ++l) {
      nb[l] = cases[i + l][0];
      na[l] = cases[i + l][1];
    }
    const lanes::V lane = vca_economy::log_ratio(nb, na);
    for (std::size_t l = 0; l < kVcaLanes; ++l) {
      const double b = nb[l];
      const double a = na[l];
      const double alone = vca_economy::log_ratio(b, a);
      EXPECT_TRUE(same(lane[l], alone)) << b << " / " << a;
      const double s = (b - a) / (b + a);
      if (std::fabs(s) <= vca_economy::kLogSeriesBound) {
        const long double exact = std::log(static_cast<long double>(b) / a);
        EXPECT_LE(std::fabs(static_cast<long double>(alone) - exact), 1e-16L) << b << " / " << a;
      } else {
        EXPECT_TRUE(same(alone, log_economy(b / a))) << b << " / " << a;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
