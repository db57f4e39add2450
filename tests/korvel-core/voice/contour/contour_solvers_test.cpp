// The contour circuit's node solvers: junction solves, the release node, the
// transistor stage and the bracketed Newton rule, each checked against the
// equation it solves (by constructing the input from a chosen solution) or
// against finite differences of itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvel-core/circuit/mna.hpp"

#include "korvel-core/voice/contour/contour.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const ScaledBjt kSwitch = default_transistor_params.at_temperature(25);
const ScaledBjt kClamp = large_transistor_params.at_temperature(25);
const ScaledDiode kGate = low_gap_diode_params.at_temperature(25);
const ScaledDiode kRelease = high_gap_diode_params.at_temperature(25);

// The base-current law with the exact exponential, written out here so the
// inverse problems below do not go through the code under test.
double base_law(const ScaledBjt& s, double v) {
  return s.IS / s.BF * std::expm1(v / s.Vt) + s.ISE * std::expm1(v / (s.NE * s.Vt));
}

TEST(ContourJunctionSolve, RecoversTheCurrentOfADiodeInSeriesWithAResistor) {
  // Choose the diode current, build a = nVt ln(1 + i/is) + r i, solve back.
  // The solve stops on steps below 1e-13 V, so the voltage comes back to
  // about 1e-12 V and the current to that times the diode's conductance.
  struct Case {
    double i;  // A
    double r;  // ohm
  };
  const Case cases[] = {{1e-3, 100020}, {2e-5, 10020},  {1e-9, 10020},
                        {5e-2, 20},     {-5e-7, 10020}, {-9.9e-7, 100020}};
  for (const Case& c : cases) {
    const double v = kGate.n_vt * std::log1p(c.i / kGate.is);
    const double a = v + c.r * c.i;
    for (const double guess : {0.0, v, -3.0, 50.0, kNaN}) {
      const JunctionSolution s = contour_junction_solve_a(a, c.r, kGate.is, kGate.n_vt, guess);
      EXPECT_NEAR(s.v, v, 1e-11) << c.i << " " << guess;
      EXPECT_NEAR(s.i, c.i, 1e-11 * (kGate.is + std::fabs(c.i)) / kGate.n_vt + 1e-18)
          << c.i << " " << guess;
    }
  }
}

TEST(ContourJunctionSolve, HandlesTheDegenerateInputs) {
  // No resistance: the junction takes the whole voltage.
  const JunctionSolution direct = contour_junction_solve_a(0.3, 0, kGate.is, kGate.n_vt, 0);
  EXPECT_EQ(direct.v, 0.3);
  EXPECT_DOUBLE_EQ(direct.i, kGate.is * std::expm1(0.3 / kGate.n_vt));
  // No voltage: the bracket is a point.
  const JunctionSolution zero = contour_junction_solve_a(0, 1e4, kGate.is, kGate.n_vt, 0.4);
  EXPECT_EQ(zero.v, 0);
  EXPECT_EQ(zero.i, 0);
  // Reverse voltage: the current is negative and bounded by the saturation
  // current, the junction takes nearly all of it.
  const JunctionSolution reverse = contour_junction_solve_a(-5, 1e4, kGate.is, kGate.n_vt, 0);
  EXPECT_LT(reverse.i, 0);
  EXPECT_GE(reverse.i, -kGate.is);
  EXPECT_NEAR(reverse.v, -5 + 1e4 * kGate.is, 1e-9);
  // A voltage that is not a number comes back as one instead of stopping.
  EXPECT_TRUE(std::isnan(contour_junction_solve_a(kNaN, 1e4, kGate.is, kGate.n_vt, 0).v));
  EXPECT_TRUE(std::isnan(contour_junction_solve_c(kNaN, 1e4, kSwitch, 0).i));
}

TEST(ContourJunctionSolve, BaseAndEmitterSidedJunctionsSolveTheirOwnEquations) {
  // _c: v + r Ib(v) = a, current Ib; _b: v + r (BF + 1) Ib(v) = a, current
  // (BF + 1) Ib. Same chosen junction voltage, both solves, both sets.
  for (const ScaledBjt* s : {&kSwitch, &kClamp}) {
    for (const double v : {0.45, 0.62, 0.71, -0.3}) {
      for (const double r : {4710.0, 9.35, 13.4}) {
        const double ib = base_law(*s, v);
        const JunctionSolution c = contour_junction_solve_c(v + r * ib, r, *s, 0.6);
        EXPECT_NEAR(c.v, v, 1e-11) << v << " " << r;
        EXPECT_NEAR(c.i, ib, std::fabs(ib) * 1e-9 + 1e-20) << v << " " << r;
        const double k = s->BF + 1;
        const JunctionSolution b = contour_junction_solve_b(v + r * k * ib, r, *s, 0.6);
        EXPECT_NEAR(b.v, v, 1e-11) << v << " " << r;
        EXPECT_NEAR(b.i, k * ib, std::fabs(k * ib) * 1e-9 + 1e-20) << v << " " << r;
      }
    }
  }
}

TEST(ContourJunctionSolve, FastExponentialMovesTheSolutionByRoundingOnly) {
  // The table exponential agrees with exp to a few ulp; the solution may move
  // by that relative error times nVt.
  const double a = 9.307 - 0.6506;
  const JunctionSolution exact = contour_junction_solve_a(a, 10020, kGate.is, kGate.n_vt, 0);
  FastMathScope fast(true);
  const JunctionSolution quick = contour_junction_solve_a(a, 10020, kGate.is, kGate.n_vt, 0);
  EXPECT_NEAR(quick.v, exact.v, 1e-12);
  EXPECT_NEAR(quick.i, exact.i, 1e-15);
}

TEST(ContourJunctionSolve, EconomyFormsAgreeWithTheExactSolvesToRounding) {
  // The economy forms run the same iterations and carry the law from the
  // last evaluation to the solution to first order. Over forward, reverse
  // and degenerate cases, from starts near and far from the answer, they
  // give the exact forms' voltage to rounding, the current and slope to a
  // few ulp; the slope is the law's own at the solution (a fault in either
  // shows as a relative error far above 1e-13).
  struct Case {
    char solve;  // 'a' diode, 'b' emitter-side resistor, 'c' base-side resistor
    double a;    // V
    double r;    // ohm
  };
  const Case cases[] = {{'a', 8.66, 10020}, {'a', 0.3, 1e5},  {'a', -9.5, 1e5}, {'a', 0.3, 0},
                        {'b', 1.2, 3e3},    {'b', 0.75, 160}, {'b', -2, 3e3},   {'b', 0.2, 0},
                        {'c', 2.4, 4.71e3}, {'c', 0.64, 1e4}, {'c', -1, 1e4},   {'c', 0, 1e4}};
  const double starts[] = {0, 0.6, 0.7, -3, kNaN};
  for (const bool fast : {false, true}) {
    FastMathScope scope(fast);
    for (const Case& c : cases) {
      for (const double guess : starts) {
        JunctionSolution exact{};
        JunctionSolution eco{};
        double g_law = 0;
        if (c.solve == 'a') {
          exact = contour_junction_solve_a(c.a, c.r, kGate.is, kGate.n_vt, guess);
          eco = contour_junction_solve_a_economy(c.a, c.r, kGate.is, kGate.n_vt, guess);
          g_law = kGate.is * exp_switched(exact.v / kGate.n_vt) / kGate.n_vt;
        } else if (c.solve == 'b') {
          exact = contour_junction_solve_b(c.a, c.r, kClamp, guess);
          eco = contour_junction_solve_b_economy(c.a, c.r, kClamp, guess);
          g_law = contour_junction_exp(kClamp, exact.v).gb;
        } else {
          exact = contour_junction_solve_c(c.a, c.r, kSwitch, guess);
          eco = contour_junction_solve_c_economy(c.a, c.r, kSwitch, guess);
          g_law = contour_junction_exp(kSwitch, exact.v).gb;
        }
        const std::string where = std::string(1, c.solve) + " a " + std::to_string(c.a) + " r " +
                                  std::to_string(c.r) + " from " + std::to_string(guess);
        EXPECT_EQ(exact.g, g_law) << where;
        EXPECT_EQ(eco.v, exact.v) << where;
        EXPECT_NEAR(eco.i, exact.i, 1e-13 * std::fabs(exact.i) + 1e-30) << where;
        EXPECT_NEAR(eco.g, exact.g, 1e-13 * std::fabs(exact.g) + 1e-30) << where;
      }
    }
  }
  // A NaN input stays NaN in every field.
  const JunctionSolution nan = contour_junction_solve_c_economy(kNaN, 1e4, kSwitch, 0.6);
  EXPECT_TRUE(std::isnan(nan.v) && std::isnan(nan.i) && std::isnan(nan.g));
}

TEST(SafeguardedNewton, ConvergesWhereThePlainNewtonStepLeavesTheBracket) {
  // tanh(20 (v - 0.3)) has slopes near 0 away from its root: plain Newton
  // from either end jumps far outside [-1, 2]. Rising and falling forms,
  // analytic and numerical slopes.
  auto rising = [](double v) {
    const double t = std::tanh(20 * (v - 0.3));
    return NewtonEval{t, 20 * (1 - t * t)};
  };
  auto falling = [&](double v) {
    const NewtonEval e = rising(v);
    return NewtonEval{-e.f, -e.slope};
  };
  for (const double start : {-1.0, 2.0, 0.0, 1.3}) {
    EXPECT_NEAR(safeguarded_newton(rising, -1, 2, start, 1e-12, Residual::Rising), 0.3, 1e-12);
    EXPECT_NEAR(safeguarded_newton(falling, -1, 2, start, 1e-12, Residual::Falling), 0.3, 1e-12);
    EXPECT_NEAR(safeguarded_newton_numeric([&](double v) { return rising(v).f; }, -1, 2, start,
                                           1e-12, Residual::Rising),
                0.3, 1e-9);
  }
  // A zero or undefined slope bisects instead.
  auto flat = [](double v) { return NewtonEval{v - 0.25, 0.0}; };
  EXPECT_NEAR(safeguarded_newton(flat, 0, 1, 0.9, 1e-10, Residual::Rising), 0.25, 1e-10);
  auto undefined = [](double v) { return NewtonEval{0.25 - v, kNaN}; };
  EXPECT_NEAR(safeguarded_newton(undefined, 0, 1, 0.9, 1e-10, Residual::Falling), 0.25, 1e-10);
}

TEST(SafeguardedNewton, ABracketOrResidualThatIsNotANumberGivesNaN) {
  auto linear = [](double v) { return NewtonEval{v - 0.5, 1.0}; };
  EXPECT_TRUE(std::isnan(safeguarded_newton(linear, kNaN, 1, 0, 1e-12, Residual::Rising)));
  EXPECT_TRUE(std::isnan(safeguarded_newton(linear, 0, kNaN, 0, 1e-12, Residual::Rising)));
  auto broken = [](double) { return NewtonEval{kNaN, 1.0}; };
  EXPECT_TRUE(std::isnan(safeguarded_newton(broken, 0, 1, 0, 1e-12, Residual::Rising)));
}

TEST(ReleaseNodeSolve, FindsTheNodeVoltageInBothSlopeModes) {
  // Choose the node voltage y and the far-node voltage x that balances it:
  // x = y - r (i_a + i_b). Capacitor voltages from rest to full charge.
  struct Case {
    double va, vb, y;
  };
  const Case cases[] = {{0.66, 0.66, 0.2}, {5.03, 0.66, 4.4}, {9.0, 8.0, 8.5}, {1.0, 3.0, 3.5}};
  for (const Case& c : cases) {
    const double ia = kRelease.is * std::expm1((c.va - c.y) / kRelease.n_vt);
    const double ib = kRelease.is * std::expm1((c.vb - c.y) / kRelease.n_vt);
    const double x = c.y - 1500 * (ia + ib);
    // A diode's conductance is at least is/nVt; the node's at least 1/1500 S,
    // so 1e-12 V of current balance tolerance maps to about 1e-12 V.
    for (const bool analytic : {false, true}) {
      for (const double warm : {kNaN, c.y + 0.5, -20.0}) {
        const ReleaseNode node{kRelease, c.va, c.vb, 1500, analytic, warm, 1e-12};
        EXPECT_NEAR(release_node_solve(node, x), c.y, 1e-9)
            << c.va << " " << c.vb << " analytic " << analytic << " warm " << warm;
        const ReleaseResidual r = release_node_residual(node, x, c.y);
        EXPECT_NEAR(r.f, 0, 1e-12);
        EXPECT_DOUBLE_EQ(r.i_b, ib);
      }
    }
  }
}

// The stage's two loop equations with the exact currents: base loop through
// RE, and base to collector.
struct StageLoops {
  double f1, f2;
};
StageLoops stage_loops(const StageSource& src, const StageResult& r) {
  const BjtParams& p = default_transistor_params;
  const double rb = src.rs + p.RB;
  return StageLoops{src.vb - rb * r.ib - p.RE * (r.ic + r.ib) - r.vbe,
                    src.vb - rb * r.ib - (src.vc - p.RC * r.ic) - r.vbc};
}

TEST(ContourStageSolve, SatisfiesTheStageLoopsFromPoorStarts) {
  // Switch transistor driven from `hold` (saturated, active, off) and the
  // sense transistor from `trigger`, from warm starts far from the answer.
  const StageSource sources[] = {{3.6, 47e3, 0.045},
                                 {0.9, 47e3, 9.3},
                                 {-10, 47e3, 3},
                                 {2.949, 10e3, 0.054},
                                 {0.095, 10e3, 9.3}};
  // Warm starts are earlier solutions of the same stage: junction voltages
  // between the rails, possibly for the opposite state of the switch.
  const StageState starts[] = {{0, -3}, {0.7, 0.6}, {1.0, 0.95}, {-5, -5}, {-10, -10}};
  for (const StageSource& src : sources) {
    for (const StageState& start : starts) {
      StageState st = start;
      const StageResult r = contour_stage_solve(kSwitch, default_transistor_params, st, src, 1e-12);
      const StageLoops f = stage_loops(src, r);
      // Converged junction voltages to 1e-12 V; the loop residuals then sit
      // at rounding of voltages up to 10 V plus that error.
      EXPECT_NEAR(f.f1, 0, 1e-9) << src.vb << " " << src.vc << " from " << start.vbe;
      EXPECT_NEAR(f.f2, 0, 1e-9) << src.vb << " " << src.vc << " from " << start.vbe;
      EXPECT_EQ(st.vbe, r.vbe);
      EXPECT_EQ(st.vbc, r.vbc);
    }
  }
}

TEST(ContourStageSolve, EconomyFormGivesTheSameSolutionAndCurrentsToAFewUlp) {
  // The economy form differs only in the final currents' e^x - 1: the fast
  // exponential away from 0, the library's expm1 near it. Saturated, active,
  // off and near-zero-bias stages.
  const StageSource sources[] = {{3.6, 47e3, 0.045},   {0.9, 47e3, 9.3},   {-10, 47e3, 3},
                                 {2.949, 10e3, 0.054}, {0.095, 10e3, 9.3}, {0.01, 10e3, 0.02}};
  const double vcrit = critical_voltage(kSwitch.Vt, kSwitch.IS);
  for (const bool fast : {false, true}) {
    FastMathScope scope(fast);
    for (const StageSource& src : sources) {
      StageState a{0.7, -1};
      StageState b = a;
      const LinearisedStage exact =
          contour_stage_solve_linearised(kSwitch, default_transistor_params, a, src, 1e-9);
      const LinearisedStage eco = contour_stage_solve_linearised_economy(
          kSwitch, default_transistor_params, b, src, 1e-9, vcrit);
      EXPECT_EQ(a.vbe, b.vbe) << src.vb;
      EXPECT_EQ(a.vbc, b.vbc) << src.vb;
      EXPECT_EQ(exact.dib_dvb, eco.dib_dvb) << src.vb;
      EXPECT_NEAR(eco.r.ic, exact.r.ic, 1e-14 * std::fabs(exact.r.ic) + 1e-30) << src.vb;
      EXPECT_NEAR(eco.r.ib, exact.r.ib, 1e-14 * std::fabs(exact.r.ib) + 1e-30) << src.vb;
    }
  }
}

TEST(ContourStageSolve, SensitivitiesMatchDifferencesOfTheSolve) {
  // The node solves use dIb/dvb and dIc/dvc of the linearised stage; compare
  // with central differences of fully converged solves.
  const StageSource sources[] = {{0.9, 47e3, 9.3}, {3.6, 47e3, 0.045}, {2.949, 10e3, 2.0}};
  for (const StageSource& src : sources) {
    StageState st{0.7, -1};
    const LinearisedStage lin =
        contour_stage_solve_linearised(kSwitch, default_transistor_params, st, src, 1e-14);
    auto solve = [&](StageSource s) {
      StageState w = st;
      return contour_stage_solve(kSwitch, default_transistor_params, w, s, 1e-14);
    };
    const double h = 1e-5;
    const double dib =
        (solve({src.vb + h, src.rs, src.vc}).ib - solve({src.vb - h, src.rs, src.vc}).ib) / (2 * h);
    const double dic =
        (solve({src.vb, src.rs, src.vc + h}).ic - solve({src.vb, src.rs, src.vc - h}).ic) / (2 * h);
    // Central differences of h = 10 uV are good to about 1e-6 relative here.
    EXPECT_NEAR(lin.dib_dvb, dib, 1e-5 * std::fabs(dib) + 1e-12) << src.vb;
    EXPECT_NEAR(lin.dic_dvc, dic, 1e-5 * std::fabs(dic) + 1e-12) << src.vb;
    // The junction voltages' sensitivities, which start economy's solves.
    const StageResult pb = solve({src.vb + h, src.rs, src.vc});
    const StageResult mb = solve({src.vb - h, src.rs, src.vc});
    const StageResult pc = solve({src.vb, src.rs, src.vc + h});
    const StageResult mc = solve({src.vb, src.rs, src.vc - h});
    EXPECT_NEAR(lin.dvbe_dvb, (pb.vbe - mb.vbe) / (2 * h), 1e-6) << src.vb;
    EXPECT_NEAR(lin.dvbc_dvb, (pb.vbc - mb.vbc) / (2 * h), 1e-6) << src.vb;
    EXPECT_NEAR(lin.dvbe_dvc, (pc.vbe - mc.vbe) / (2 * h), 1e-6) << src.vb;
    EXPECT_NEAR(lin.dvbc_dvc, (pc.vbc - mc.vbc) / (2 * h), 1e-6) << src.vb;
  }
}

}  // namespace
}  // namespace korvel
