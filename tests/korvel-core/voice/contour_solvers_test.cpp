// The contour circuit's node solvers: junction solves, the release node, the
// transistor stage and the bracketed Newton rule, each checked against the
// equation it solves (by constructing the input from a chosen solution) or
// against finite differences of itself.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel-core/voice/contour.hpp"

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
  }
}

}  // namespace
}  // namespace korvel
