// test-traits: threads
#include "korvel-core/circuit/devices.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NamedSet {
  const char* name;
  const BjtParams* params;
};
const NamedSet kSets[] = {
    {"default", &default_transistor_params},     {"low_vaf", &low_vaf_transistor_params},
    {"large", &large_transistor_params},         {"large_fast", &large_fast_transistor_params},
    {"high_beta", &high_beta_transistor_params}, {"expo_pair", &expo_pair_transistor_params},
};

double relative_error(double got, double want) {
  return std::fabs(got - want) / std::fabs(want);
}

TEST(FastMathFlag, IsPerThreadAndRestoredByTheScope) {
  EXPECT_FALSE(*fast_math_flag());
  {
    FastMathScope on(true);
    EXPECT_TRUE(*fast_math_flag());
    bool other_thread_flag = true;
    std::thread([&] { other_thread_flag = *fast_math_flag(); }).join();
    EXPECT_FALSE(other_thread_flag);
    {
      FastMathScope off(false);
      EXPECT_FALSE(*fast_math_flag());
    }
    EXPECT_TRUE(*fast_math_flag());
  }
  EXPECT_FALSE(*fast_math_flag());
}

TEST(FastExp, StaysWithinAFewUlpOfTheExactExponential) {
  EXPECT_EQ(fast_exp(0.0), 1.0);
  // The table and a degree-5 polynomial on |r| <= ln2/128 leave a truncation
  // error near 1e-17; the rest is rounding of a handful of operations.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-699.9, 699.9);
  std::uniform_real_distribution<double> narrow(-1.0, 1.0);
  double worst = 0.0;
  for (int i = 0; i < 100000; ++i) {
    const double x = (i % 2 == 0) ? wide(rng) : narrow(rng);
    worst = std::fmax(worst, relative_error(fast_exp(x), std::exp(x)));
  }
  EXPECT_LT(worst, 4.5e-16);
}

TEST(FastExp, TakesTheExactFunctionOutsideItsRange) {
  // Beyond |x| < 700 the range reduction would leave the exponent field or an
  // integer conversion; the exact function must answer there.
  FastMathScope on(true);
  for (const double x : {700.0, -700.0, 709.7, -745.0, 1e300, -1e300, kInf, -kInf}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast_exp(x)), std::bit_cast<std::uint64_t>(std::exp(x)))
        << x;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(exp_switched(x)),
              std::bit_cast<std::uint64_t>(std::exp(x)))
        << x;
  }
  EXPECT_TRUE(std::isnan(fast_exp(kNaN)));
  EXPECT_TRUE(std::isnan(exp_switched(kNaN)));
}

TEST(ExpSwitched, FollowsTheFlag) {
  const double x = 0.3141592653589793;
  {
    FastMathScope on(true);
    EXPECT_EQ(exp_switched(x), fast_exp(x));
  }
  EXPECT_EQ(exp_switched(x), std::exp(x));
}

TEST(FastTanh, MatchesTanhAndSaturatesExactly) {
  for (const bool fast : {false, true}) {
    FastMathScope scope(fast);
    double worst = 0.0;
    for (double x = -19.995; x < 20.0; x += 0.00731) {
      worst = std::fmax(worst, std::fabs(fast_tanh(x) - std::tanh(x)));
      EXPECT_EQ(std::signbit(fast_tanh(x)), std::signbit(x));
    }
    // 1 - 2/(e+1) loses the low bits of small results: absolute, not relative.
    EXPECT_LT(worst, 5e-16) << fast;
    for (const double x : {20.5, 25.0, 1e10, kInf}) {
      EXPECT_EQ(fast_tanh(x), 1.0);
      EXPECT_EQ(fast_tanh(-x), -1.0);
    }
    EXPECT_EQ(fast_tanh(0.0), 0.0);
    EXPECT_TRUE(std::signbit(fast_tanh(-0.0)));
    EXPECT_NEAR(fast_tanh(0.015), std::tanh(0.015), 4e-18);  // two ulp
  }
}

TEST(CachedTanh, ServesNearbyArgumentsFromItsMemoryWithoutDrifting) {
  CachedTanh c;  // memory (0, 0)
  const double near = c.eval(0.005);
  EXPECT_NEAR(near, std::tanh(0.005), 1e-17);
  EXPECT_EQ(c.x, 0.0);
  EXPECT_EQ(c.t, 0.0);

  EXPECT_EQ(c.eval(0.5), std::tanh(0.5));
  EXPECT_EQ(c.x, 0.5);
  EXPECT_EQ(c.t, std::tanh(0.5));

  // Many small moves around the anchor: each is within rounding of tanh, and
  // the anchor stays put.
  for (double x = 0.491; x < 0.509; x += 0.0007) {
    EXPECT_NEAR(c.eval(x), std::tanh(x), 2e-16) << x;
  }
  EXPECT_EQ(c.x, 0.5);

  EXPECT_TRUE(std::isnan(c.eval(kNaN)));  // a NaN argument is evaluated, and stored
  EXPECT_TRUE(std::isnan(c.x));
  EXPECT_EQ(c.eval(0.25), std::tanh(0.25));  // and the next call recovers
}

TEST(BjtParams, AtNominalTemperatureKeepsTheRecordInBothModes) {
  for (const bool fast : {false, true}) {
    FastMathScope scope(fast);
    for (const NamedSet& set : kSets) {
      const BjtParams& p = *set.params;
      const ScaledBjt s = p.at_temperature(25.0);
      EXPECT_EQ(s.Vt, 0.025692579120652998) << set.name;
      EXPECT_EQ(s.Vt, kThermalVoltage25);
      EXPECT_EQ(s.IS, p.IS) << set.name;
      EXPECT_EQ(s.BF, p.BF) << set.name;
      EXPECT_EQ(s.ISE, p.ISE) << set.name;
      EXPECT_EQ(s.BR, p.BR) << set.name;
      EXPECT_EQ(s.NE, p.NE) << set.name;
      EXPECT_EQ(s.IKF, p.IKF) << set.name;
    }
  }
}

TEST(BjtParams, ScalesSaturationCurrentAndGainsWithTemperature) {
  // SPICE's laws: IS(T) = IS (T/Tn)^XTI exp((T/Tn - 1) EG/Vt(T)),
  // BF(T) = BF (T/Tn)^XTB, ISE(T) = ISE (T/Tn)^(XTI/NE - XTB) exp(... / NE).
  const BjtParams& p = default_transistor_params;
  for (const double celsius : {-20.0, 0.0, 40.0, 85.0}) {
    const double ratio = (celsius + 273.15) / 298.15;
    const double vt = 8.617333262e-5 * (celsius + 273.15);
    const double gap = (ratio - 1.0) * p.EG / vt;
    const ScaledBjt s = p.at_temperature(celsius);
    EXPECT_LT(relative_error(s.Vt, vt), 1e-15);
    EXPECT_LT(relative_error(s.IS, p.IS * std::pow(ratio, p.XTI) * std::exp(gap)), 1e-13);
    EXPECT_LT(relative_error(s.BF, p.BF * std::pow(ratio, p.XTB)), 1e-14);
    EXPECT_LT(relative_error(s.BR, p.BR * std::pow(ratio, p.XTB)), 1e-14);
    EXPECT_LT(
        relative_error(s.ISE, p.ISE * std::pow(ratio, p.XTI / p.NE - p.XTB) * std::exp(gap / p.NE)),
        1e-13);
  }
  // Silicon roughly doubles its saturation current every 5 degrees.
  const double per_5k = p.at_temperature(30.0).IS / p.at_temperature(25.0).IS;
  EXPECT_GT(per_5k, 1.8);
  EXPECT_LT(per_5k, 2.2);
}

TEST(DiodeParams, AtTemperatureRefersTo298K) {
  for (const DiodeParams* d : {&low_gap_diode_params, &high_gap_diode_params}) {
    const ScaledDiode at25 = d->at_temperature(25.0);
    EXPECT_EQ(at25.is, d->IS);
    EXPECT_DOUBLE_EQ(at25.n_vt, d->N * kThermalVoltage25);
    const ScaledDiode at50 = d->at_temperature(50.0);
    const double ratio = 323.15 / 298.15;
    const double n_vt = 8.617333262e-5 * d->N * 323.15;
    EXPECT_LT(relative_error(at50.n_vt, n_vt), 1e-15);
    EXPECT_LT(relative_error(at50.is, d->IS * std::pow(ratio, d->XTI / d->N) *
                                          std::exp((ratio - 1.0) * d->EG / n_vt)),
              1e-14);
  }
}

TEST(BjtCurrents, ZeroBiasCarriesNoCurrent) {
  for (const NamedSet& set : kSets) {
    const BjtCurrents c = bjt_currents(set.params->at_temperature(25), 0.0, 0.0, set.params->VAF);
    EXPECT_EQ(c.Ic, 0.0) << set.name;
    EXPECT_EQ(c.Ib, 0.0) << set.name;
    EXPECT_GT(c.dIc_dVbe, 0.0) << set.name;
  }
}

TEST(BjtCurrents, CapsExponentArgumentsAt80) {
  const ScaledBjt s = default_transistor_params.at_temperature(25);
  const double vaf = default_transistor_params.VAF;
  // 10 V is 389 thermal voltages; the equations must see exp(80) instead.
  const BjtCurrents big = bjt_currents(s, 10.0, -1.0, vaf);
  const BjtCurrents at_cap = bjt_currents(s, 80.0 * s.Vt, -1.0, vaf);
  EXPECT_TRUE(std::isfinite(big.Ic));
  EXPECT_EQ(big.dIc_dVbe, at_cap.dIc_dVbe);
  EXPECT_EQ(big.dIb_dVbe, bjt_currents(s, 11.0, -1.0, vaf).dIb_dVbe);
  // A NaN junction voltage takes the cap as well.
  EXPECT_EQ(bjt_currents(s, kNaN, -1.0, vaf).dIb_dVbe, big.dIb_dVbe);
}

TEST(BjtCurrents, InfiniteKneeCurrentLeavesOnlyTheEarlyEffect) {
  const BjtParams& p = expo_pair_transistor_params;
  const ScaledBjt s = p.at_temperature(25);
  for (const double vbe : {0.3, 0.6, 0.75}) {
    const double vbc = -3.0;
    const BjtCurrents c = bjt_currents(s, vbe, vbc, p.VAF);
    const double q1 = 1.0 / (1.0 - vbc / p.VAF);
    const double transport = s.IS * std::expm1(vbe / s.Vt) - s.IS * std::expm1(vbc / s.Vt);
    EXPECT_LT(relative_error(c.Ic, transport / q1 - s.IS * std::expm1(vbc / s.Vt) / s.BR), 1e-14);
    // With qb = q1 the vbe derivative is the plain transconductance over q1.
    EXPECT_LT(relative_error(c.dIc_dVbe, s.IS * std::exp(vbe / s.Vt) / s.Vt / q1), 1e-14);
  }
}

// Central differences of the currents match the returned derivatives for
// every set and bias region.
TEST(BjtCurrents, DerivativesMatchFiniteDifferences) {
  struct Bias {
    double vbe, vbc;
  };
  const Bias biases[] = {{0.55, -4.0}, {0.68, -0.5}, {0.75, 0.4},  {0.2, 0.1},
                         {-0.3, 0.6},  {0.8, 0.7},   {0.9, -10.0}, {0.02, -0.01}};
  const double h = 1e-6;
  for (const NamedSet& set : kSets) {
    const ScaledBjt s = set.params->at_temperature(25);
    const double vaf = set.params->VAF;
    for (const Bias& b : biases) {
      const BjtCurrents c = bjt_currents(s, b.vbe, b.vbc, vaf);
      const BjtCurrents be_hi = bjt_currents(s, b.vbe + h, b.vbc, vaf);
      const BjtCurrents be_lo = bjt_currents(s, b.vbe - h, b.vbc, vaf);
      const BjtCurrents bc_hi = bjt_currents(s, b.vbe, b.vbc + h, vaf);
      const BjtCurrents bc_lo = bjt_currents(s, b.vbe, b.vbc - h, vaf);
      // Truncation (h^2/6 f''' ~ 1e-12/(6 Vt^2) relative) plus rounding of
      // the difference of two currents.
      auto check = [&](double analytic, double hi, double lo, double scale, const char* what) {
        const double fd = (hi - lo) / (2.0 * h);
        EXPECT_NEAR(analytic, fd, 1e-6 * std::fabs(analytic) + 1e-9 * scale + 1e-16)
            << set.name << " " << what << " vbe " << b.vbe << " vbc " << b.vbc;
      };
      const double scale = std::fabs(c.dIc_dVbe) + std::fabs(c.dIc_dVbc) + std::fabs(c.dIb_dVbe);
      check(c.dIc_dVbe, be_hi.Ic, be_lo.Ic, scale, "dIc/dVbe");
      check(c.dIc_dVbc, bc_hi.Ic, bc_lo.Ic, scale, "dIc/dVbc");
      check(c.dIb_dVbe, be_hi.Ib, be_lo.Ib, scale, "dIb/dVbe");
      check(c.dIb_dVbc, bc_hi.Ib, bc_lo.Ib, scale, "dIb/dVbc");
    }
  }
}

TEST(BjtBaseCurrent, IsTheBaseCurrentAtTheVoltageThatCarriesTheCollectorCurrent) {
  // For collector current I the forward current I q1 (1 + q1 I/IKF) sits at
  // vbe = Vt ln(If/IS); the full equations there must give Ic = I and the
  // same base current, up to the IS-sized terms the shortcut leaves out.
  const double vbc = -5.0;
  for (const NamedSet& set : kSets) {
    const ScaledBjt s = set.params->at_temperature(25);
    const double vaf = set.params->VAF;
    for (const double ic : {1e-7, 1e-5, 1e-3, 2e-2}) {
      const double q1 = 1.0 / (1.0 - vbc / vaf);
      const double i_f = q1 * ic * (1.0 + q1 * ic / s.IKF);
      const BjtCurrents c = bjt_currents(s, s.Vt * std::log(i_f / s.IS), vbc, vaf);
      const double ib = bjt_base_current(s, ic, vbc, vaf);
      EXPECT_NEAR(c.Ic, ic, 1e-10 * ic + 1e-13) << set.name << " " << ic;
      EXPECT_NEAR(c.Ib, ib, 1e-10 * ib + 1e-12) << set.name << " " << ic;

      const double h = ic * 1e-5;
      const double fd =
          (bjt_base_current(s, ic + h, vbc, vaf) - bjt_base_current(s, ic - h, vbc, vaf)) /
          (2.0 * h);
      EXPECT_NEAR(bjt_base_current_slope(s, ic, vbc, vaf), fd, 1e-7 * std::fabs(fd))
          << set.name << " " << ic;
    }
    // Currents at or below zero are clamped to 1e-30 A.
    EXPECT_EQ(bjt_base_current(s, -1.0, vbc, vaf), bjt_base_current(s, 1e-30, vbc, vaf));
    EXPECT_EQ(bjt_base_current_slope(s, 0.0, vbc, vaf), bjt_base_current_slope(s, 1e-30, vbc, vaf));
  }
}

TEST(TanhPairSolve, SolvesTheEquationAndItsDerivative) {
  struct Case {
    double a, b, c;
  };
  const Case cases[] = {{0.0, 1.0, 0.05}, {0.3, 2.0, 0.05},   {-1.2, 0.5, 0.1},
                        {5.0, 10.0, 1.0}, {0.01, 40.0, 0.02}, {-0.2, 0.0, 0.3}};
  for (const bool fast : {false, true}) {
    FastMathScope scope(fast);
    for (const Case& k : cases) {
      // Warm the state near the answer, as a per-sample caller does.
      TanhSolveState state{kNaN, {}};
      tanh_pair_solve(k.a * 0.99, k.b, k.c, state, 1e-15);
      const TanhPairSolution r = tanh_pair_solve(k.a, k.b, k.c, state, 1e-15);
      const double h = state.h;
      EXPECT_NEAR(h + k.b * std::tanh(h / k.c), k.a, 1e-12 * (std::fabs(k.a) + 1)) << k.a;
      EXPECT_NEAR(r.t, std::tanh(h / k.c), 1e-13) << k.a;

      const double da = 1e-7;
      TanhSolveState hi{h, {}}, lo{h, {}};
      const double fd = (tanh_pair_solve(k.a + da, k.b, k.c, hi, 1e-15).t -
                         tanh_pair_solve(k.a - da, k.b, k.c, lo, 1e-15).t) /
                        (2 * da);
      EXPECT_NEAR(r.dt_da, fd, 1e-6 * std::fabs(fd) + 1e-8) << k.a;
    }
  }
  // Without the feedback term the answer is plain tanh(a/c).
  TanhSolveState state{0.0, {}};
  const TanhPairSolution r = tanh_pair_solve(0.07, 0.0, 0.1, state, 1e-15);
  EXPECT_NEAR(r.t, std::tanh(0.7), 1e-15);
  EXPECT_NEAR(r.dt_da, (1 - r.t * r.t) / 0.1, 1e-13);
}

TEST(TanhPairSolve, NonFiniteStateRestartsFromTheLinearGuess) {
  const double a = 0.8, b = 3.0, c = 0.2;
  TanhSolveState restarted{kInf, {}};
  TanhSolveState fresh{a / (b / c + 1.0), {}};
  const TanhPairSolution r1 = tanh_pair_solve(a, b, c, restarted, 1e-15);
  const TanhPairSolution r2 = tanh_pair_solve(a, b, c, fresh, 1e-15);
  EXPECT_EQ(r1.t, r2.t);
  EXPECT_EQ(restarted.h, fresh.h);
}

// A tail-fed pair: NPN tail biased from 1 V through 10 kohm with 470 ohm to
// ground, pair bases at 2 V, pair collectors 5 V above their bases.
BjtPairNetwork test_network(const ScaledBjt& tail, const ScaledBjt& pair, bool pnp) {
  const double sign = pnp ? -1.0 : 1.0;
  return BjtPairNetwork{tail,       high_beta_transistor_params,
                        pair,       low_vaf_transistor_params,
                        1.0 * sign, 10e3,
                        0.0,        470.0,
                        2.0 * sign, -5.0,
                        100.0,      50.0,
                        pnp};
}

TEST(BjtPairSolve, MeetsKirchhoffsLawsAtTheSolution) {
  const ScaledBjt tail = high_beta_transistor_params.at_temperature(25);
  const ScaledBjt pair = low_vaf_transistor_params.at_temperature(25);
  const BjtPairNetwork n = test_network(tail, pair, false);
  BjtPairState state{0.6, -0.5, 0.6};
  const BjtPairSolution s = bjt_pair_solve(n, state, 60);

  const double rb = high_beta_transistor_params.RB + 10e3;
  const double re = high_beta_transistor_params.RE + 470.0;
  const double ie_tail = s.ic_tail + s.ib_tail;
  // Tail base loop, from the 1 V source to ground.
  EXPECT_NEAR(rb * s.ib_tail + s.vbe_tail + re * ie_tail, 1.0, 1e-12);
  // The tail carries both pair emitters.
  const BjtCurrents p = bjt_currents(pair, s.vbe_pair, -5.0, low_vaf_transistor_params.VAF);
  EXPECT_NEAR(s.ic_tail, 2.0 * (p.Ic + p.Ib), 1e-12 * s.ic_tail);
  // Pair base loop down to the common emitter node.
  const double rp = low_vaf_transistor_params.RE + 100.0;
  EXPECT_NEAR(2.0 - low_vaf_transistor_params.RB * p.Ib - s.vbe_pair - rp * (p.Ic + p.Ib),
              s.common_emitter_voltage, 1e-12);
  // Tail collector sits below the common node by its collector drop.
  const double rc = high_beta_transistor_params.RC + 50.0;
  EXPECT_NEAR(1.0 - rb * s.ib_tail - s.vbc_tail, s.common_emitter_voltage - rc * s.ic_tail, 1e-12);
  EXPECT_GT(s.ic_tail, 0.5e-3);  // about (1 V - 0.6 V)/470 ohm
  EXPECT_LT(s.ic_tail, 1.0e-3);
  EXPECT_EQ(state.vbe_tail, s.vbe_tail);
  EXPECT_EQ(state.vbe_pair, s.vbe_pair);

  // The PNP network with negated sources is its mirror image.
  const BjtPairNetwork mirror = test_network(tail, pair, true);
  BjtPairState mirror_state{0.6, -0.5, 0.6};
  const BjtPairSolution m = bjt_pair_solve(mirror, mirror_state, 60);
  EXPECT_EQ(m.vbe_tail, s.vbe_tail);
  EXPECT_EQ(m.vbe_pair, s.vbe_pair);
  EXPECT_EQ(m.ic_tail, s.ic_tail);
  EXPECT_EQ(m.common_emitter_voltage, -s.common_emitter_voltage);
}

TEST(BjtPairSolve, AnIterationCapReturnsTheLastIterate) {
  const ScaledBjt tail = high_beta_transistor_params.at_temperature(25);
  const ScaledBjt pair = low_vaf_transistor_params.at_temperature(25);
  const BjtPairNetwork n = test_network(tail, pair, false);
  const BjtPairState start{0.3, -0.5, 0.3};

  // No iteration: the evaluation at the start point.
  BjtPairState untouched = start;
  const BjtPairSolution zero = bjt_pair_solve(n, untouched, 0);
  EXPECT_EQ(untouched.vbe_tail, start.vbe_tail);
  EXPECT_EQ(zero.ic_tail, bjt_currents(tail, 0.3, -0.5, high_beta_transistor_params.VAF).Ic);

  // Capped solves continue from where the state was left.
  BjtPairState stepwise = start;
  for (int i = 0; i < 3; ++i) bjt_pair_solve(n, stepwise, 1);
  BjtPairState at_once = start;
  const BjtPairSolution three = bjt_pair_solve(n, at_once, 3);
  EXPECT_EQ(stepwise.vbe_tail, at_once.vbe_tail);
  EXPECT_EQ(stepwise.vbc_tail, at_once.vbc_tail);
  EXPECT_EQ(stepwise.vbe_pair, at_once.vbe_pair);

  BjtPairState full = start;
  const BjtPairSolution converged = bjt_pair_solve(n, full, 60);
  EXPECT_NE(three.vbe_tail, converged.vbe_tail);  // three damped steps are not enough
  EXPECT_EQ(three.vbe_tail, at_once.vbe_tail);
}

TEST(BjtParamsEq, ComparesEveryFieldAsNumbers) {
  EXPECT_TRUE(BjtParams::eq(default_transistor_params, default_transistor_params));
  EXPECT_FALSE(BjtParams::eq(large_transistor_params, large_fast_transistor_params));  // TF only

  BjtParams zero = default_transistor_params;
  zero.RB = 0.0;
  BjtParams negative_zero = default_transistor_params;
  negative_zero.RB = -0.0;
  EXPECT_TRUE(BjtParams::eq(zero, negative_zero));

  BjtParams with_nan = default_transistor_params;
  with_nan.TNOM = kNaN;
  EXPECT_FALSE(BjtParams::eq(with_nan, with_nan));

  const BjtParams a[] = {default_transistor_params, large_transistor_params};
  const BjtParams b[] = {default_transistor_params, large_fast_transistor_params};
  EXPECT_TRUE(device_blocks_eq(a, b, 1));
  EXPECT_FALSE(device_blocks_eq(a, b, 2));
  EXPECT_TRUE(device_blocks_eq(a, a, 2));
  EXPECT_TRUE(device_blocks_eq(a, b, 0));
}

}  // namespace
}  // namespace korvel
