#include "korvel-core/voice/modulation/modulation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

namespace korvel {
namespace {

const ModMixTable& table() {
  static const ModMixTable t = mod_mix_table().value();
  return t;
}

// The ideal inverting summer: an input through 24 kOhm onto the knob half
// (r_pot to ground), then 43 kOhm into the virtual ground with 91 kOhm
// feedback.
double ideal_gain(double r_pot) {
  const double shunt = r_pot * 43e3 / (r_pot + 43e3);
  return -(91.0 / 43.0) * shunt / (24e3 + shunt);
}

TEST(ModMixTable, GainsAreTheInvertingSummersAcrossTheKnob) {
  // 0.5 %: the three-transistor amplifier's finite loop gain keeps the
  // summing node a little off ground (measured 0.25 to 0.3 % low).
  for (std::size_t k = 0; k < kModMixPoints; ++k) {
    SCOPED_TRACE(k);
    const double s = static_cast<double>(k) / 64;
    const ModMixPoint& p = table()[k];
    EXPECT_NEAR(p.gain_a, ideal_gain(25000 * s), 0.005 * std::fabs(ideal_gain(25000)));
    EXPECT_NEAR(p.gain_b, ideal_gain(25000 * (1 - s)), 0.005 * std::fabs(ideal_gain(25000)));
    // The same circuit seen from the other input: the table is its mirror.
    EXPECT_NEAR(p.gain_a, table()[64 - k].gain_b, 1e-9);
    // A feedback amplifier: a small output resistance and offset.
    EXPECT_GT(p.output_resistance, 0.0);
    EXPECT_LT(p.output_resistance, 50.0);
    EXPECT_LT(std::fabs(p.offset), 0.1);
  }
  // At the ends one input is shunted by 0.001 ohm behind 24 kOhm.
  EXPECT_LT(std::fabs(table()[0].gain_a), 1e-6);
  EXPECT_LT(std::fabs(table()[64].gain_b), 1e-6);
}

TEST(ModMixTable, PositionsOutsideTheKnobBuildTheNearestEnd) {
  const auto same = [](const ModMixPoint& a, const ModMixPoint& b) {
    return std::bit_cast<std::array<std::uint64_t, 4>>(a) ==
           std::bit_cast<std::array<std::uint64_t, 4>>(b);
  };
  EXPECT_TRUE(same(mod_mix_circuit(-1.0).value(), table()[0]));
  EXPECT_TRUE(same(mod_mix_circuit(2.0).value(), table()[64]));
  EXPECT_TRUE(same(mod_mix_circuit(std::nan("")).value(), table()[0]));
}

TEST(ModMixTable, ReaderInterpolatesBetweenNeighbours) {
  struct Case {
    double position;
    std::size_t i;
    double f;
  };
  const Case cases[] = {
      {0.0, 0, 0.0},  {1.0, 63, 1.0}, {16.5 / 64, 16, 0.5},
      {2.0, 63, 1.0}, {-1.0, 0, 0.0}, {31.25 / 64, 31, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    const ModMixPoint p = mod_mix_read(table(), c.position);
    const ModMixPoint& a = table()[c.i];
    const ModMixPoint& b = table()[c.i + 1];
    EXPECT_NEAR(p.offset, a.offset + c.f * (b.offset - a.offset), 1e-15);
    EXPECT_NEAR(p.gain_a, a.gain_a + c.f * (b.gain_a - a.gain_a), 1e-15);
    EXPECT_NEAR(p.gain_b, a.gain_b + c.f * (b.gain_b - a.gain_b), 1e-15);
    EXPECT_NEAR(p.output_resistance,
                a.output_resistance + c.f * (b.output_resistance - a.output_resistance), 1e-12);
  }
  // At the top the reader lands on entry 64 itself.
  EXPECT_EQ(mod_mix_read(table(), 1.0).gain_a, table()[64].gain_a);
}

}  // namespace
}  // namespace korvel
