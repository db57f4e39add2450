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
  EXPECT_FLOAT_EQ(range_snap_to_step({0, 100}, 0.1f, 12.345f), 12.3f);
}

TEST(FloatParam, StartsAtTheUnsnappedDefault) {
  FloatParam p("Cutoff", {-5, 5}, 0.2f, 0.01f);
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
  EXPECT_TRUE(p.set_modulation_offset(0.1f));
  EXPECT_FLOAT_EQ(p.value(), 140.0f);
  EXPECT_EQ(p.unmodulated_value(), 120.0f);
  EXPECT_TRUE(p.set_modulation_offset(5.0f));
  EXPECT_EQ(p.value(), 240.0f);
  EXPECT_TRUE(p.set_plain(60.0f));
  EXPECT_EQ(p.value(), 240.0f);
  EXPECT_TRUE(p.set_modulation_offset(0.0f));
  EXPECT_EQ(p.value(), 60.0f);
  p.reset_to_default();
  EXPECT_EQ(p.value(), 120.0f);
}

}  // namespace
}  // namespace fw
