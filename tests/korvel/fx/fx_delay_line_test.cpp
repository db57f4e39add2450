#include "korvel/fx/delay_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

TEST(DelayLine, HasAtLeastFourCellsAllReadingZero) {
  for (std::size_t requested : {0u, 1u, 2u, 3u, 4u, 10u}) {
    const DelayLine line(requested);
    EXPECT_EQ(line.size(), std::max<std::size_t>(requested, 4)) << requested;
    for (double d : {1.0, 1.5, 2.0}) EXPECT_EQ(line.read(d), 0.0) << requested;
    EXPECT_EQ(line.oldest(), 0.0);
  }
}

// A line of 10 cells after writing 1, 2, ..., 25: the sample written d writes
// ago is 26 - d.
TEST(DelayLine, ReadsFractionalDelaysAndHoldsTheDelayInRange) {
  DelayLine line(10);
  for (int i = 1; i <= 25; ++i) line.write(i);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double delay;
    double expected;
  } cases[] = {
      {1.0, 25.0},
      {1.5, 24.5},
      {2.25, 23.75},
      {8.0, 18.0},
      {8.5, 18.0},
      {100.0, 18.0},
      {kInf, 18.0},  // held at n - 2 = 8
      {0.0, 25.0},
      {-3.0, 25.0},
      {-kInf, 25.0},  // held at 1
      {std::numeric_limits<double>::quiet_NaN(), 25.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(line.read(c.delay), c.expected) << c.delay;
  // The oldest cell is the one the next write replaces: 10 writes ago.
  EXPECT_EQ(line.oldest(), 16.0);
}

TEST(DelayLine, ClearSilencesOldCellsWithoutTouchingThem) {
  DelayLine line(6);
  for (int i = 1; i <= 9; ++i) line.write(i);
  line.clear();
  for (double d = 1.0; d <= 4.0; d += 0.5) EXPECT_EQ(line.read(d), 0.0) << d;
  EXPECT_EQ(line.oldest(), 0.0);
  line.write(7.0);
  EXPECT_EQ(line.read(1.0), 7.0);
  EXPECT_EQ(line.read(1.5), 3.5);  // half of the new 7 and an old cell that reads 0
  EXPECT_EQ(line.read(2.0), 0.0);
  // A second clear works the same way.
  line.clear();
  EXPECT_EQ(line.read(1.0), 0.0);
}

}  // namespace
}  // namespace korvel
