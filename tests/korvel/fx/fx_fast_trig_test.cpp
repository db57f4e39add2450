// The effects' polynomial sine and cosine against the library's: within a
// few units in the last place over the phases the LFOs and the phaser use
// (every quadrant, both signs, around the quadrant edges), and the two-lane
// form equal to the scalar one lane by lane.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

#include "korvel/fx/fast_trig.hpp"

namespace korvel {
namespace {

TEST(FastTrig, MatchesTheLibraryWithinAFewUlp) {
  double worst = 0;
  const auto check = [&](double x) {
    double s, c;
    fast_sincos(x, s, c);
    // Absolute error of values at most 1: 4 units of 2^-53.
    EXPECT_NEAR(s, std::sin(x), 4.5e-16) << x;
    EXPECT_NEAR(c, std::cos(x), 4.5e-16) << x;
    worst = std::max({worst, std::fabs(s - std::sin(x)), std::fabs(c - std::cos(x))});
    StereoLanes sl, cl;
    fast_sincos(StereoLanes{x, -x}, sl, cl);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sl[0]), std::bit_cast<std::uint64_t>(s)) << x;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cl[0]), std::bit_cast<std::uint64_t>(c)) << x;
    double s2, c2;
    fast_sincos(-x, s2, c2);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sl[1]), std::bit_cast<std::uint64_t>(s2)) << x;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cl[1]), std::bit_cast<std::uint64_t>(c2)) << x;
  };
  for (int i = -20000; i <= 20000; ++i) check(i * 0.000731 * std::numbers::pi);
  for (int k = -8; k <= 8; ++k) {
    const double edge = k * std::numbers::pi / 4;
    for (const double d : {-1e-9, 0.0, 1e-9}) check(edge + d);
  }
  for (const double x : {0.0, -0.0, 1e-300, 1000.0, -1000.0, 9999.0}) check(x);
  EXPECT_EQ(fast_sin(0.0), 0.0);
  std::printf("worst %.3g\n", worst);
}

}  // namespace
}  // namespace korvel
