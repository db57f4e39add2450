#include "korvel-core/circuit/linear.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/circuits.hpp"

namespace korvel {
namespace {

constexpr double kPi = 3.141592653589793;

// Two RC sections from the input, and a 22 k resistor to a 5 V bias so the
// operating point is not zero. Nodes: 0 ground, 1 input, 2 bias (held);
// 3 and 4 the sections.
Circuit rc_ladder() {
  Circuit c(5, 3);
  c.set_voltage(2, 5.0);
  c.add_element(Element::resistor(1, 3, 1e3));
  c.add_element(Element::capacitor(3, 0, 100e-9));
  c.add_element(Element::resistor(3, 4, 10e3));
  c.add_element(Element::capacitor(4, 0, 10e-9));
  c.add_element(Element::resistor(4, 2, 22e3));
  return c;
}

// The shared common-emitter stage with every charge kind: transistor
// depletion and diffusion charges, the coupling capacitor, and a diode clamp
// added on the collector.
Circuit amplifier() {
  Circuit c = test::common_emitter_stage();
  c.add_element(Element::diode(0, 5, 1e-14, kThermalVoltage25, 4e-9, 2e-12, 0.75, 0.33, 0.5));
  return c;
}

TEST(LinearSystem, OneStateMatchesTheTrapezoidalRule) {
  const SmallSignal d{{2e-3}, {1e-6}, {-1e-3}, 1};
  const double dt = 1e-5;
  const LinearSystem s(d, dt);
  const double m = 1e-6 / dt + 2e-3 / 2;
  EXPECT_NEAR(s.A[0], (1e-6 / dt - 2e-3 / 2) / m, 1e-15);
  EXPECT_NEAR(s.b[0], 1e-3 / (2 * m), 1e-15);
  EXPECT_EQ(s.dt, dt);
}

TEST(LinearSystem, RestImpulseAndRediscretisation) {
  Circuit c = rc_ladder();
  ASSERT_TRUE(c.solve_operating_point());
  const SmallSignal d = linearize(c, 1);
  LinearSystem s(d, 1e-5);
  {
    test::AllocationCounter counter;
    for (int k = 0; k < 100; ++k) s.step(0.0);
    EXPECT_EQ(counter.count(), 0u);
  }
  for (const double v : s.x) EXPECT_EQ(v, 0.0);

  // The first state of a unit impulse is -M^-1 B / 2: M b = -B/2.
  s.step(1.0);
  const std::size_t n = d.n;
  for (std::size_t i = 0; i < n; ++i) {
    double mb = 0.0;
    for (std::size_t j = 0; j < n; ++j) mb += (d.C[i * n + j] / 1e-5 + d.G[i * n + j] / 2) * s.x[j];
    EXPECT_NEAR(mb, -d.B[i] / 2, 1e-15) << i;
  }
  EXPECT_GT(s.x[0], 0.0);

  const std::vector<double> state = s.x;
  s.discretize(d, 2e-5);
  EXPECT_EQ(s.x, state);
  EXPECT_EQ(s.u_prev, 1.0);
  EXPECT_EQ(s.dt, 2e-5);
}

// The linearisation of a linear circuit stepped by the trapezoidal rule is
// the circuit itself stepped with theta 0.5.
TEST(LinearSystem, FollowsTheCircuitItLinearises) {
  Circuit c = rc_ladder();
  ASSERT_TRUE(c.solve_operating_point());
  const double v3 = c.voltage(3), v4 = c.voltage(4);
  const SmallSignal d = linearize(c, 1);
  ASSERT_EQ(d.n, 2u);
  const double dt = 1.0 / 48000;
  LinearSystem s(d, dt);
  c.theta = 0.5;
  for (int k = 1; k <= 480; ++k) {
    const double u = 0.5 * std::sin(2 * kPi * 700.0 * k * dt);
    c.set_voltage(1, u);
    ASSERT_TRUE(c.step(dt));
    s.step(u);
    // B comes from a 1 uV difference quotient, good to about 1e-9 relative.
    EXPECT_NEAR(s.x[0], c.voltage(3) - v3, 1e-9) << k;
    EXPECT_NEAR(s.x[1], c.voltage(4) - v4, 1e-9) << k;
  }
}

// Around the operating point of a transistor stage a 0.1 mV input stays
// linear, so the small-signal system and the full circuit agree up to the
// second-order distortion (well below 1 % here).
TEST(LinearSystem, MatchesASmallSignalInTheFullTransistorCircuit) {
  Circuit c = amplifier();
  ASSERT_TRUE(c.solve_operating_point());
  const double v5 = c.voltage(5);
  const SmallSignal d = linearize(c, 2);
  const double dt = 1.0 / 96000;
  LinearSystem s(d, dt);
  c.theta = 0.5;
  double peak = 0.0, worst = 0.0;
  for (int k = 1; k <= 960; ++k) {
    const double u = 1e-4 * std::sin(2 * kPi * 2000.0 * k * dt);
    c.set_voltage(2, u);
    ASSERT_TRUE(c.step(dt));
    s.step(u);
    const double full = c.voltage(5) - v5;
    const double small = s.x[5 - 3];
    peak = std::fmax(peak, std::fabs(full));
    worst = std::fmax(worst, std::fabs(full - small));
  }
  EXPECT_GT(peak, 2e-4);  // a gain of about 4.7 / 1.02
  EXPECT_LT(worst, 0.01 * peak);
}

TEST(LinearSystem, StepIsTheRowByRowSumBitForBit) {
  // Sizes around the step's blocks of four-row vectors (and the noise
  // source's 22 and 34 states): every state after each step against
  // x(k+1)_i = b_i (u(k) + u(k+1)) + sum_j A_ij x(k)_j summed row by row in
  // column order.
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
  };
  for (const std::uint64_t n :
       {1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 22u, 23u, 24u, 25u, 27u, 34u, 40u, 49u}) {
    SmallSignal d;
    d.n = n;
    d.G.assign(n * n, 0.0);
    d.C.assign(n * n, 0.0);
    d.B.assign(n, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
      for (std::uint64_t j = 0; j < n; ++j) d.G[i * n + j] = 1e-4 * next();
      d.G[i * n + i] += 1e-3;
      d.C[i * n + i] = 1e-8 * (1.5 + next());
      d.B[i] = 1e-3 * next();
    }
    LinearSystem s(d, 1e-5);
    std::vector<double> x(n, 0.0);
    double u_prev = 0;
    for (int k = 0; k < 40; ++k) {
      const double u = next();
      s.step(u);
      std::vector<double> expected(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) acc += s.A[i * n + j] * x[j];
        expected[i] = s.b[i] * (u_prev + u) + acc;
      }
      x = expected;
      u_prev = u;
      for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(s.x[i]), std::bit_cast<std::uint64_t>(x[i]))
            << "n " << n << ", step " << k << ", row " << i;
      }
    }
  }
}

TEST(LinearSystem, ASingularSystemKeepsThePreviousOne) {
  Circuit c = rc_ladder();
  ASSERT_TRUE(c.solve_operating_point());
  const SmallSignal good = linearize(c, 1);
  const SmallSignal singular{std::vector<double>(4, 0.0), std::vector<double>(4, 0.0), good.B, 2};

  LinearSystem fresh(singular, 1e-5);  // never had a good system: stays at rest
  for (int k = 0; k < 10; ++k) fresh.step(1.0);
  for (const double v : fresh.x) EXPECT_EQ(v, 0.0);

  LinearSystem s(good, 1e-5);
  const std::vector<double> a = s.A, b = s.b;
  s.discretize(singular, 2e-5);
  EXPECT_EQ(s.A, a);
  EXPECT_EQ(s.b, b);
  EXPECT_EQ(s.dt, 1e-5);
  for (int k = 0; k < 10; ++k) s.step(1.0);
  for (const double v : s.x) EXPECT_TRUE(std::isfinite(v));
}

TEST(LinearSystemDeathTest, SizeMismatchStops) {
  const SmallSignal one{{1e-3}, {1e-6}, {-1e-3}, 1};
  LinearSystem s(one, 1e-5);
  const SmallSignal two{std::vector<double>(4, 1e-3), std::vector<double>(4, 0.0), {0, 0}, 2};
  EXPECT_DEATH(s.discretize(two, 1e-5), "a description of 2 nodes for a system of 1");
  EXPECT_DEATH(frequency_response(one, 1, 100.0), "solved node 1");
}

TEST(Linearize, LeavesTheCircuitsVoltagesAndGivesItsConductances) {
  Circuit c = amplifier();
  ASSERT_TRUE(c.solve_operating_point());
  const std::vector<double> before = c.x;
  const SmallSignal d = linearize(c, 2);
  for (std::size_t i = 0; i < c.nodes; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(c.x[i]), std::bit_cast<std::uint64_t>(before[i])) << i;
  }
  EXPECT_EQ(d.n, c.solved_count());
  // The input reaches the circuit only through the 1 kohm source resistor.
  EXPECT_NEAR(d.B[0], -1e-3, 1e-9);
  for (std::size_t i = 1; i < d.n; ++i) EXPECT_EQ(d.B[i], 0.0) << i;
  // The coupling capacitor sits between solved nodes 3 and 4.
  EXPECT_NEAR(d.C[0 * d.n + 1], -1e-6, 1e-15);
  EXPECT_EQ(d.C[1 * d.n + 1], 1e-6);
  // The transistor's junction charges sit on its internal base (solved 5,
  // behind RB): depletion of both junctions and the diffusion charge.
  EXPECT_GT(d.C[5 * d.n + 5], default_transistor_params.CJE);
}

TEST(FrequencyResponse, DcGainAndTheCornerOfAnRcLowPass) {
  // 1 kohm into 100 nF: corner 1591.5 Hz, 3 dB down there.
  Circuit c(3, 2);
  c.add_element(Element::resistor(1, 2, 1e3));
  c.add_element(Element::capacitor(2, 0, 100e-9));
  ASSERT_TRUE(c.solve_operating_point());
  const SmallSignal d = linearize(c, 1);
  const std::complex<double> dc = frequency_response(d, 0, 0.0);
  EXPECT_NEAR(dc.real(), 1.0, 1e-8);  // gmin against 1 mS
  EXPECT_EQ(dc.imag(), 0.0);
  const double corner = 1.0 / (2 * kPi * 1e3 * 100e-9);
  const std::complex<double> h = frequency_response(d, 0, corner);
  EXPECT_NEAR(20 * std::log10(std::abs(h)), -3.0103, 0.01);
  EXPECT_NEAR(std::arg(h), -kPi / 4, 1e-6);

  // The ladder's DC gain is its divider: 22 k against 11 k from the input.
  Circuit ladder = rc_ladder();
  ASSERT_TRUE(ladder.solve_operating_point());
  const SmallSignal l = linearize(ladder, 1);
  EXPECT_NEAR(frequency_response(l, 1, 0.0).real(), 22.0 / 33.0, 1e-7);
  EXPECT_NEAR(frequency_response(l, 0, 0.0).real(), 32.0 / 33.0, 1e-7);
}

TEST(ComplexSolve, SolvesAGeneralComplexSystem) {
  // Z z = r with a known z; the first column's largest entry is in row 2.
  const std::size_t n = 3;
  using C = std::complex<double>;
  std::vector<C> z = {C(1, 1), C(2, 0), C(0, 1), C(0, 2), C(1, -1),
                      C(3, 0), C(4, 1), C(0, 0), C(1, 2)};
  const std::vector<C> want = {C(1, -2), C(0.5, 0.25), C(-3, 1)};
  std::vector<C> rhs(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) rhs[i] += z[i * n + j] * want[j];
  }
  complex_solve(n, z.data(), rhs.data());
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(rhs[i].real(), want[i].real(), 1e-14);
    EXPECT_NEAR(rhs[i].imag(), want[i].imag(), 1e-14);
  }
}

}  // namespace
}  // namespace korvel
