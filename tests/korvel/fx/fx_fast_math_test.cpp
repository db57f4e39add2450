// The effects' vector arctangent and ln(1 + z) against the library's: within
// 2 units in the last place from 1e-20 to 1e20 and across the anchors' edges,
// every lane by the same arithmetic whatever its neighbour, and the ends of
// the ranges (zeros, infinities, NaN, the largest doubles) right.
#include "korvel/fx/fast_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// The four-lane forms are inlined here; the note that 32-byte vectors pass
// differently without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvel {
namespace {

using Two = double __attribute__((vector_size(16)));
using Four = double __attribute__((vector_size(32)));

// Distance in units of the last place of the library's result.
double ulps(double got, double want) {
  if (got == want) return 0.0;
  const double a = std::fabs(want);
  return std::fabs(got - want) / (std::nextafter(a, std::numeric_limits<double>::infinity()) - a);
}

// Magnitudes spread evenly in the exponent from 1e-20 to 1e20, and the
// anchors' edges: atan's i/8 +- 1/16 and 1, ln's 1 + j/32 (as z = j/32) and
// the powers of two.
std::vector<double> arguments() {
  std::vector<double> x;
  for (int i = 0; i <= 40000; ++i) x.push_back(std::pow(10.0, -20.0 + i * 0.001));
  for (int i = 0; i <= 32; ++i) {
    const double edge = i / 16.0;
    for (const double d : {-1e-12, 0.0, 1e-12}) x.push_back(edge + d);
  }
  for (int e = -60; e <= 60; ++e) x.push_back(std::ldexp(1.0, e));
  return x;
}

TEST(FastMath, AtanAndLog1pMatchTheLibraryWithin2Ulp) {
  double worst_atan = 0.0, worst_log = 0.0;
  for (const double x : arguments()) {
    const Two a = fast_atan(Two{x, -x});
    EXPECT_LE(ulps(a[0], std::atan(x)), 2.0) << x;
    EXPECT_EQ(a[1], -a[0]) << x;    // odd, exactly
    const double z = std::fabs(x);  // ln(1 + z) is taken for z >= 0
    const Two l = fast_log1p(Two{z, z * 0.75});
    EXPECT_LE(ulps(l[0], std::log1p(z)), 2.0) << z;
    EXPECT_LE(ulps(l[1], std::log1p(z * 0.75)), 2.0) << z;
    worst_atan = std::max(worst_atan, ulps(a[0], std::atan(x)));
    worst_log = std::max({worst_log, ulps(l[0], std::log1p(z)), ulps(l[1], std::log1p(z * 0.75))});
  }
  std::printf("worst atan %.2f ulp, log1p %.2f ulp\n", worst_atan, worst_log);
}

TEST(FastMath, EveryLaneComputesAlone) {
  for (const double x : {0.3, 1.7, 12.5, 1e-8}) {
    const Two alone = fast_atan(Two{x, x});
    const Four mixed = fast_atan(Four{-3.0, x, 1e30, 0.0});
    EXPECT_EQ(mixed[1], alone[0]) << x;
    const Two log_alone = fast_log1p(Two{x, x});
    const Four log_mixed = fast_log1p(Four{1e300, 0.0, x, 5.0});
    EXPECT_EQ(log_mixed[2], log_alone[0]) << x;
  }
}

TEST(FastMath, EndsOfTheRanges) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<double>::max();
  const Four a = fast_atan(Four{kInf, -kInf, kNan, -0.0});
  EXPECT_EQ(a[0], std::atan(kInf));
  EXPECT_EQ(a[1], std::atan(-kInf));
  EXPECT_TRUE(std::isnan(a[2]));
  EXPECT_EQ(a[3], 0.0);
  EXPECT_TRUE(std::signbit(a[3]));
  const Four l = fast_log1p(Four{kInf, kNan, 0.0, kMax});
  EXPECT_EQ(l[0], kInf);
  EXPECT_TRUE(std::isnan(l[1]));
  EXPECT_EQ(l[2], 0.0);
  EXPECT_LE(ulps(l[3], std::log1p(kMax)), 2.0);
  const Two tiny = fast_log1p(Two{std::numeric_limits<double>::denorm_min(), 1e-310});
  EXPECT_EQ(tiny[0], std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny[1], 1e-310);
}

}  // namespace
}  // namespace korvel
