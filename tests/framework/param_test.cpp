/*
 * Checks the arithmetic that maps a parameter between its plain range and 0 to 1, the two ways of
 * snapping to a step, and FloatParam, which builds on both. A parameter has an unmodulated value,
 * changed by the setters, and a current value, which adds a modulation offset in normalized units.
 * Tests compare exactly where the result must be one certain float and use EXPECT_FLOAT_EQ where
 * rounding may differ.
 */
#include "framework/param.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fw {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RangeOperations, WorkedValues) {
  const FloatRange tempo{40, 240};
  // Half of the span of 200 above 40 is 140. Input outside 0 to 1 is clamped, and NaN gives the
  // lower end.
  EXPECT_EQ(range_plain_from_normalized(tempo, 0.5f), 140.0f);
  EXPECT_EQ(range_plain_from_normalized(tempo, -1.0f), 40.0f);
  EXPECT_EQ(range_plain_from_normalized(tempo, 2.0f), 240.0f);
  EXPECT_EQ(range_plain_from_normalized(tempo, kNaN), 40.0f);
  EXPECT_FLOAT_EQ(range_normalized_from_plain(tempo, 120.0f), 0.4f);
  EXPECT_EQ(range_normalized_from_plain(tempo, 1000.0f), 1.0f);
  EXPECT_EQ(range_normalized_from_plain(tempo, -kInf), 0.0f);
  EXPECT_FLOAT_EQ(range_normalized_from_plain({100, 10000}, 900.0f), 800.0f / 9900.0f);
}

TEST(RangeOperations, SnapRoundsHalvesAwayFromZeroThenClamps) {
  const FloatRange r{-10, 10};
  EXPECT_EQ(range_snap_to_step(r, 1.0f, 2.5f), 3.0f);
  EXPECT_EQ(range_snap_to_step(r, 1.0f, -2.5f), -3.0f);
  EXPECT_EQ(range_snap_to_step(r, 1.0f, 2.4f), 2.0f);
  EXPECT_EQ(range_snap_to_step(r, 4.0f, 11.0f), 10.0f);  // 12 clamped to 10
  EXPECT_EQ(range_snap_to_step(r, 1.0f, -kInf), -10.0f);
  // 12.345 / 0.1 is about 123.45 steps, which rounds to 123 and so to 12.3.
  EXPECT_FLOAT_EQ(range_snap_to_step({0, 100}, 0.1f, 12.345f), 12.3f);
}

// A value within one float step of its 32-bit snap is kept; anything
// further off takes the snap. 0.2 and 0.35 lie one float above their snaps
// 20 x 0.01f and 35 x 0.01f.
TEST(RangeOperations, GridSnapKeepsAValueWithinOneFloatStep) {
  const FloatRange r{-5, 5};
  const float snap_02 = range_snap_to_step(r, 0.01f, 0.2f);
  // The table below rests on 0.2f being the float next to its snap; if that did not hold, its rows
  // would test other distances than they claim.
  ASSERT_EQ(snap_02, std::nextafter(0.2f, 0.0f));
  const struct {
    float plain, expected;
  } cases[] = {
      {0.2f, 0.2f},
      {snap_02, snap_02},
      {std::nextafter(snap_02, 0.0f), std::nextafter(snap_02, 0.0f)},  // one below: kept too
      {std::nextafter(0.2f, 1.0f), snap_02},                           // two above it: snapped
      {0.2049f, snap_02},
      {0.35f, 0.35f},
      {5.0f, 5.0f},
      {std::nextafter(5.0f, 6.0f), 5.0f},  // beyond the range: clamped
      {-7.0f, -5.0f},
      {kNaN, -5.0f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(range_snap_to_grid(r, 0.01f, c.plain), c.expected) << c.plain;
  FloatParam p("Cutoff", r, 0.2f, 0.01f);
  EXPECT_TRUE(p.set_plain_on_grid(0.2f));
  EXPECT_EQ(p.unmodulated_value(), 0.2f);
  // range_snap_to_grid turns NaN into the lower end, but the setter refuses it and keeps the old
  // value.
  EXPECT_FALSE(p.set_plain_on_grid(kNaN));
  EXPECT_EQ(p.unmodulated_value(), 0.2f);
  // The other setters keep the 32-bit snap.
  EXPECT_TRUE(p.set_plain(0.2f));
  EXPECT_EQ(p.unmodulated_value(), snap_02);
  // Puts 0.2f back first, so that the next check can only pass if set_normalized moved the value:
  // -5 + 0.52 x 10 is 0.2, which then takes the snap.
  EXPECT_TRUE(p.set_plain_on_grid(0.2f));
  EXPECT_TRUE(p.set_normalized(0.52f));
  EXPECT_EQ(p.unmodulated_value(), snap_02);
}

TEST(FloatParam, StartsAtTheUnsnappedDefault) {
  FloatParam p("Cutoff", {-5, 5}, 0.2f, 0.01f);
  // The default is kept as given, although set_plain with the same number would store the float
  // below it.
  EXPECT_EQ(p.value(), 0.2f);
  EXPECT_EQ(p.unmodulated_value(), 0.2f);
  EXPECT_FLOAT_EQ(p.normalized_value(), 0.52f);
  EXPECT_EQ(p.modulation_offset(), 0.0f);
  EXPECT_EQ(p.name(), "Cutoff");
}

TEST(FloatParam, SettersSnapAndRefuseNonFiniteInput) {
  FloatParam p("Detune", {0, 100}, 12, 0.1f);
  EXPECT_TRUE(p.set_normalized(0.12345f));
  EXPECT_FLOAT_EQ(p.value(), 12.3f);
  // A refused call returns false and leaves the value from before the loop.
  for (float bad : {kNaN, kInf, -kInf}) {
    EXPECT_FALSE(p.set_normalized(bad));
    EXPECT_FALSE(p.set_plain(bad));
    EXPECT_FALSE(p.set_modulation_offset(bad));
  }
  EXPECT_FLOAT_EQ(p.value(), 12.3f);
  EXPECT_FLOAT_EQ(p.unmodulated_normalized_value(), p.preview_normalized(p.value()));
  EXPECT_TRUE(p.set_plain(150.0f));
  EXPECT_EQ(p.value(), 100.0f);
  EXPECT_EQ(p.unmodulated_normalized_value(), 1.0f);
}

TEST(FloatParam, ModulationMovesOnlyTheCurrentValue) {
  FloatParam p("Tempo", {40, 240}, 120, 0.1f);
  // 120 is 0.4 of the way through the range, so an offset of 0.1 gives 0.5, or 140.
  EXPECT_TRUE(p.set_modulation_offset(0.1f));
  EXPECT_FLOAT_EQ(p.value(), 140.0f);
  EXPECT_EQ(p.unmodulated_value(), 120.0f);
  EXPECT_TRUE(p.set_modulation_offset(5.0f));
  EXPECT_EQ(p.value(), 240.0f);
  // The base moves to 60, but the offset of 5 still holds the current value at the top; it shows
  // once the offset is 0.
  EXPECT_TRUE(p.set_plain(60.0f));
  EXPECT_EQ(p.value(), 240.0f);
  EXPECT_TRUE(p.set_modulation_offset(0.0f));
  EXPECT_EQ(p.value(), 60.0f);
  p.reset_to_default();
  EXPECT_EQ(p.value(), 120.0f);
}

}  // namespace
}  // namespace fw
