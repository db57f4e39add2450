#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/circuits.hpp"

namespace korvel {
namespace {

constexpr double kPi = 3.141592653589793;

// The shared common-emitter stage with a PNP follower on its collector and
// a diode clamp on the follower's output (node 7).
Circuit amplifier() {
  Circuit c = test::common_emitter_stage(1);
  c.add_bjt(0, 5, 7, low_vaf_transistor_params, 25, 1);  // PNP follower
  c.add_element(Element::resistor(1, 7, 10e3));
  c.add_element(Element::diode(7, 1, 1e-14, kThermalVoltage25, 4e-9, 2e-12, 0.75, 0.33, 0.5));
  return c;
}

void drive(Circuit& c, std::size_t k, double dt) {
  c.set_voltage(2, 0.3 * std::sin(2 * kPi * 1000.0 * static_cast<double>(k) * dt));
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

TEST(Solve, IterationLimits) {
  Circuit c = amplifier();
  const SolveResult none = c.solve(AnalysisKind::Dc, 0.0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().iterations, 0u);
  EXPECT_EQ(none.error().residual, std::numeric_limits<double>::infinity());

  const std::vector<double> start = c.x;
  const SolveResult short_of = c.solve(AnalysisKind::Dc, 0.0, 3);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().iterations, 3u);
  EXPECT_GT(short_of.error().residual, 0.0);
  EXPECT_NE(c.x, start);  // the last iterate stays for the caller

  c.x = start;
  const SolveResult op = c.solve_operating_point();
  ASSERT_TRUE(op) << op.error().debug_text();
  EXPECT_GT(op.iterations(), 3u);
  // From the converged point the first update is already negligible.
  const SolveResult again = c.solve(AnalysisKind::Dc, 0.0, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.iterations(), 1u);
}

TEST(Solve, AFailedOperatingPointRestoresTheStart) {
  Circuit c = amplifier();
  c.set_voltage(4, 0.6);
  const std::vector<double> start = c.x;
  // A 0 ohm resistor has infinite conductance: the update is not finite and
  // the solve fails at once, reporting the full limit.
  c.add_element(Element::resistor(5, 7, 0.0));
  const SolveResult r = c.solve_operating_point();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().iterations, 200u);
  EXPECT_EQ(c.x, start);
}

TEST(Step, FailureRestoresTheSolutionAndTheHistories) {
  Circuit c = amplifier();
  ASSERT_TRUE(c.solve_operating_point());
  for (std::size_t k = 1; k <= 5; ++k) {
    drive(c, k, 1e-5);
    ASSERT_TRUE(c.step(1e-5));
  }
  const Circuit before = c;
  c.max_iterations = 1;  // a 5 V jump cannot settle in one iteration
  c.set_voltage(2, 5.0);
  const SolveResult r = c.step(1e-5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().iterations, 1u);
  for (std::size_t i = 0; i < c.nodes; ++i) {
    if (i == 2) continue;
    EXPECT_EQ(c.x[i], before.x[i]) << i;
  }
  EXPECT_EQ(c.x_prev, before.x_prev);
  EXPECT_EQ(c.x_prev2, before.x_prev2);
  EXPECT_EQ(c.dt_prev, before.dt_prev);
  EXPECT_EQ(c.charge_old, before.charge_old);
}

// A node tied to a held source by a resistor and a capacitor follows the
// source exactly (up to gmin); with a quadratic source the quadratic
// predictor lands on the answer, which the first update then confirms.
TEST(Step, PredictsFromTheThirdStepOnAndEconomyRejectsBigMoves) {
  struct Case {
    double slope;  // V per step of the source ramp
    std::optional<double> tolerance;
    std::uint64_t third_step_iterations;
  };
  const Case cases[] = {
      {0.01, std::nullopt, 1},  // predicted
      {0.01, 0.05, 1},          // within economy's 50 mV
      {0.2, 0.05, 2},           // a 200 mV move is not extrapolated
      {0.2, std::nullopt, 1},
  };
  for (const Case& k : cases) {
    Circuit c(3, 2);
    c.add_element(Element::resistor(1, 2, 1e3));
    c.add_element(Element::capacitor(1, 2, 1e-9));
    c.predictor_tolerance = k.tolerance;
    ASSERT_TRUE(c.solve_operating_point());
    std::vector<std::uint64_t> iterations;
    for (int step = 1; step <= 4; ++step) {
      c.set_voltage(1, k.slope * step);
      const SolveResult r = c.step(1e-6);
      ASSERT_TRUE(r);
      iterations.push_back(r.iterations());
    }
    EXPECT_EQ(iterations[0], 2u) << k.slope;  // no history yet
    EXPECT_EQ(iterations[1], 2u) << k.slope;
    EXPECT_EQ(iterations[2], k.third_step_iterations) << k.slope;
    // A changed step size is never extrapolated.
    c.set_voltage(1, k.slope * 5);
    EXPECT_EQ(c.step(2e-6).iterations(), 2u);
  }
}

// RC charging, 1 kohm and 1 uF from a 1 V step: both rules follow their own
// exact recursions, v' = (v + a u')/(1 + a) for backward Euler and
// v' = (v (1 - a/2) + a (u + u')/2)/(1 + a/2) for the trapezoidal rule,
// a = dt/tau, u the source before and u' after the step.
TEST(Step, RcChargingFollowsTheIntegrationRule) {
  for (const double theta : {1.0, 0.5}) {
    Circuit c(3, 2);
    c.add_element(Element::resistor(1, 2, 1e3));
    c.add_element(Element::capacitor(2, 0, 1e-6));
    ASSERT_TRUE(c.solve_operating_point());
    c.theta = theta;
    if (theta != 1.0) {
      EXPECT_EQ(c.current_old[1], 0.0);  // an operating point commits no current
    }
    const double dt = 1e-4, a = dt / 1e-3;
    double v = 0.0, u = 0.0, q_before = c.charge_old[1], i_before = c.current_old[1];
    c.set_voltage(1, 1.0);
    for (int k = 0; k < 30; ++k) {
      ASSERT_TRUE(c.step(dt));
      v = theta == 1.0 ? (v + a) / (1 + a) : (v * (1 - a / 2) + a * (u + 1.0) / 2) / (1 + a / 2);
      u = 1.0;
      // gmin (1e-12 S against 1e-3 S) moves the answer by about 1e-9 V.
      EXPECT_NEAR(c.voltage(2), v, 3e-9) << theta << " step " << k;
      EXPECT_NEAR(c.charge_old[1], 1e-6 * c.voltage(2), 1e-21);
      if (theta != 1.0) {
        const double expected = 2 * (c.charge_old[1] - q_before) / dt - i_before;
        EXPECT_NEAR(c.current_old[1], expected, 1e-15);
        q_before = c.charge_old[1];
        i_before = c.current_old[1];
      }
    }
  }
}

TEST(Step, ACopyStepsBitIdenticallyAndWithoutAllocating) {
  Circuit original = amplifier();
  ASSERT_TRUE(original.solve_operating_point());
  const double dt = 1.0 / 48000;
  std::size_t k = 1;
  for (; k <= 20; ++k) {
    drive(original, k, dt);
    ASSERT_TRUE(original.step(dt));
  }
  Circuit copy = original;
  EXPECT_TRUE(copy.lu.symbolic_valid);
  EXPECT_EQ(copy.lu.ops_valid, original.lu.ops_valid);
  EXPECT_EQ(copy.lu.pivot, original.lu.pivot);
  EXPECT_EQ(copy.lu.pairs.capacity(), SparseLu::kPairCapacity);

  {
    test::AllocationCounter counter;
    for (std::size_t j = k; j < k + 200; ++j) {
      drive(original, j, dt);
      drive(copy, j, dt);
      ASSERT_TRUE(original.step(dt));
      ASSERT_TRUE(copy.step(dt));
    }
    EXPECT_EQ(counter.count(), 0u) << "a transient step allocated";
  }
  EXPECT_TRUE(same_bits(copy.x, original.x));
  EXPECT_TRUE(same_bits(copy.charge_old, original.charge_old));
  EXPECT_TRUE(same_bits(copy.x_prev2, original.x_prev2));
}

TEST(Step, AnOperatingPointBetweenStepsReanalysesForEachKind) {
  Circuit c = amplifier();
  ASSERT_TRUE(c.solve_operating_point());
  EXPECT_EQ(c.lu.kind, AnalysisKind::Dc);
  const std::vector<double> op = c.x;
  for (std::size_t k = 1; k <= 10; ++k) {
    drive(c, k, 1e-5);
    ASSERT_TRUE(c.step(1e-5));
  }
  EXPECT_EQ(c.lu.kind, AnalysisKind::Transient);
  c.set_voltage(2, 0.0);
  ASSERT_TRUE(c.solve_operating_point());
  EXPECT_EQ(c.lu.kind, AnalysisKind::Dc);
  for (std::size_t i = 0; i < c.nodes; ++i) EXPECT_NEAR(c.x[i], op[i], 1e-9) << i;
  ASSERT_TRUE(c.step(1e-5));
  EXPECT_EQ(c.lu.kind, AnalysisKind::Transient);
}

// An element added after a solve: when it brings new Jacobian entries the
// cached analysis must go, or the factorisation would ignore them.
TEST(Step, AddingAnElementAfterASolveKeepsTheFactorisationRight) {
  struct Case {
    std::uint64_t a, b;
    bool pattern_changes;
  };
  const Case cases[] = {
      {7, 0, false},  // solved node to ground: its diagonal exists already
      {3, 7, true},   // two solved nodes that were not coupled
  };
  for (const Case& k : cases) {
    Circuit late = amplifier();
    ASSERT_TRUE(late.solve_operating_point());
    ASSERT_TRUE(late.step(1e-5));
    late.add_element(Element::resistor(k.a, k.b, 2.2e3));
    late.assemble(AnalysisKind::Transient, 1e-5);  // rebuilds the pattern
    EXPECT_EQ(late.lu.symbolic_valid, !k.pattern_changes) << k.a << "-" << k.b;
    ASSERT_TRUE(late.step(1e-5));
    ASSERT_TRUE(late.solve_operating_point());

    Circuit early = amplifier();
    early.add_element(Element::resistor(k.a, k.b, 2.2e3));
    ASSERT_TRUE(early.solve_operating_point());
    for (std::size_t i = 0; i < late.nodes; ++i) EXPECT_NEAR(late.x[i], early.x[i], 1e-9) << i;
  }
}

}  // namespace
}  // namespace korvel
