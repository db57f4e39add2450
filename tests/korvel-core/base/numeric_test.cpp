/*
 * Pins down how the numeric helpers treat NaN, infinities, signed zeros and values at the edge of
 * a type, and how text formatting and the fatal stop behave. Each test stands alone, and the
 * expected values are mostly exact, so a change in rounding or in NaN handling shows up as a
 * failure.
 */
#include "korvel-core/base/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NanMinMax, IgnoresOneNaNOperand) {
  EXPECT_EQ(nan_min(kNaN, 2.0), 2.0);
  EXPECT_EQ(nan_min(2.0, kNaN), 2.0);
  EXPECT_EQ(nan_max(kNaN, -3.0), -3.0);
  EXPECT_TRUE(std::isnan(nan_max(kNaN, kNaN)));
  EXPECT_EQ(nan_min(-kInf, 1.0), -kInf);
  EXPECT_EQ(nan_max(1.0f, std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

TEST(ClampNan, NaNGivesLowEndAndInfinitiesTheNearestEnd) {
  struct Case {
    double x, lo, hi, expected;
  };
  // NaN goes to the low end even when that is not zero, as the last row shows with -5.
  const Case cases[] = {
      {0.5, 0, 1, 0.5}, {-2, 0, 1, 0}, {3, 0, 1, 1}, {kNaN, 0, 1, 0},   {kInf, 0, 1, 1},
      {-kInf, 0, 1, 0}, {0, 0, 1, 0},  {1, 0, 1, 1}, {kNaN, -5, 5, -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_nan(c.x, c.lo, c.hi), c.expected) << c.x;
  }
  EXPECT_EQ(clamp01(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(clamp01(2.0f), 1.0f);
}

TEST(SaturatingCast, TruncatesAndSaturatesAtTheTypeEnds) {
  EXPECT_EQ(saturating_cast<int>(kNaN), 0);
  EXPECT_EQ(saturating_cast<int>(kInf), std::numeric_limits<int>::max());
  EXPECT_EQ(saturating_cast<int>(-kInf), std::numeric_limits<int>::min());
  EXPECT_EQ(saturating_cast<int>(2147483648.0), std::numeric_limits<int>::max());
  EXPECT_EQ(saturating_cast<int>(2147483647.0), 2147483647);
  // Above the int maximum as a double, yet truncation brings it back to exactly that maximum.
  EXPECT_EQ(saturating_cast<int>(2147483647.9), 2147483647);
  EXPECT_EQ(saturating_cast<int>(-2147483648.0), std::numeric_limits<int>::min());
  EXPECT_EQ(saturating_cast<int>(-2147483649.0), std::numeric_limits<int>::min());
  EXPECT_EQ(saturating_cast<int>(-1.9), -1);
  EXPECT_EQ(saturating_cast<int>(1.9), 1);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-0.5), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-7.0), 0);
  EXPECT_EQ(saturating_cast<std::uint32_t>(kNaN), 0u);
  // Just above 2^63, about 9.22e18; the next line does the same for 2^64, about 1.84e19.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
  // Lies between 2^63 and 2^64, so a conversion by way of a signed 64-bit integer would fail here.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.0e19), 10000000000000000000ull);
  EXPECT_EQ(saturating_cast<int>(std::numeric_limits<float>::infinity()),
            std::numeric_limits<int>::max());
  // The largest float below 2^31, where neighbouring floats are 128 apart; it must convert exactly
  // and not saturate.
  EXPECT_EQ(saturating_cast<int>(2147483520.0f), 2147483520);
  // Also proves that the cast can be evaluated at compile time.
  static_assert(saturating_cast<int>(3.5) == 3);
}

TEST(SaturatingIndex, StaysInsideTheTable) {
  EXPECT_EQ(saturating_index(kNaN, 10), 0u);
  EXPECT_EQ(saturating_index(-3.0, 10), 0u);
  EXPECT_EQ(saturating_index(9.99, 10), 9u);
  // An index equal to the size is already one past the end, so it drops to the last entry.
  EXPECT_EQ(saturating_index(10.0, 10), 9u);
  EXPECT_EQ(saturating_index(kInf, 10), 9u);
  EXPECT_EQ(saturating_index(4.5, 10), 4u);
}

TEST(OneEntryCache, RecomputesOnlyWhenTheBitPatternChanges) {
  OneEntryCache<double> cache;
  int computed = 0;
  const auto twice = [&](double x) {
    ++computed;
    return 2 * x;
  };
  EXPECT_EQ(cache.get(1.5, twice), 3.0);
  EXPECT_EQ(cache.get(1.5, twice), 3.0);
  EXPECT_EQ(computed, 1);
  cache.get(-0.0, twice);
  cache.get(0.0, twice);  // +0 and -0 are different keys
  // One computation for 1.5 and one for each zero.
  EXPECT_EQ(computed, 3);
  cache.get(kNaN, twice);
  cache.get(kNaN, twice);  // the same NaN pattern is a hit, although NaN != NaN
  EXPECT_EQ(computed, 4);
  // The copy carries the stored entry with it, so its first lookup is a hit and the count stays at
  // 4.
  OneEntryCache<double> copy = cache;
  copy.get(kNaN, twice);
  EXPECT_EQ(computed, 4);
  cache.clear();
  cache.get(kNaN, twice);
  EXPECT_EQ(computed, 5);
}

TEST(Format, SubstitutesInOrderWithShortestNumbers) {
  EXPECT_EQ(format("oversampling factor {}: 1, 2, 4 or 8", 3),
            "oversampling factor 3: 1, 2, 4 or 8");
  EXPECT_EQ(format("{} at line {} column {}", std::string("x"), 2u, 17), "x at line 2 column 17");
  // Widening the float to double before printing would give 0.10000000149011612.
  EXPECT_EQ(format("{}", 0.1f), "0.1");
  EXPECT_EQ(format("{}", 0.1), "0.1");
  // A placeholder without an argument stays as text, and an argument without a placeholder is
  // dropped.
  EXPECT_EQ(format("{} and {}", 1), "1 and {}");
  EXPECT_EQ(format("none", 5), "none");
  EXPECT_EQ(shortest_text(1e40), "1e+40");
}

TEST(StopDeathTest, PrintsTheMessageAndAborts) {
  // The death test runs the call in a child process and matches the second argument as a regular
  // expression against its stderr.
  EXPECT_DEATH(stop("oversampling factor 3: 1, 2, 4 or 8"), "oversampling factor 3: 1, 2, 4 or 8");
}

}  // namespace
}  // namespace korvel
