// Junction, release-node and transistor-stage solves of the contour circuit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/voice/contour/contour.hpp"

namespace korvel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Steps of a junction solve: a bound on the work of one that does not reach
// its 1e-13 V stop, which then gives its last iterate.
constexpr int kJunctionSteps = 200;
// Newton iterations of a transistor stage solve, whose junction limiting
// takes long first steps in pieces; a solve that runs out keeps its last
// iterate.
constexpr int kStageIterations = 60;

// The one-variable rule of the three junction solves: F(v) = v + r k I(v) - a
// with a bracket [min(0, a), max(0, a)], Newton steps that fall back to
// bisection when they leave the bracket or shrink too slowly, at most
// kJunctionSteps steps. `law` returns (I, I'); `last` receives the last
// point evaluated and the law there.
template <class Current>
struct LastEvaluation {
  double v;
  Current law;
};

template <class Law, class Current>
[[gnu::always_inline]] inline double junction_solve(double a, double rk, double guess, Law&& law,
                                                    LastEvaluation<Current>& last) {
  if (std::isnan(a)) return a;
  double lo = std::min(0.0, a);
  double hi = std::max(0.0, a);
  double v = clamp_nan(guess, lo, hi);
  double previous_step = hi - lo;
  for (int n = 0; n < kJunctionSteps; ++n) {
    const Current law_v = law(v);
    last = LastEvaluation<Current>{v, law_v};
    const double f = v + rk * law_v.ib - a;
    if (f == 0) break;
    if (f > 0) {
      hi = v;
    } else {
      lo = v;
    }
    const double slope = 1 + rk * law_v.gb;
    double candidate = v - f / slope;
    if (!(candidate >= lo && candidate <= hi) ||
        std::fabs(2 * f) > std::fabs(previous_step * slope)) {
      candidate = (lo + hi) / 2;
    }
    const double step = v - candidate;
    previous_step = step;
    v = candidate;
    if (std::fabs(step) < 1e-13 || hi - lo < 1e-13) break;
  }
  return v;
}

template <class Law>
[[gnu::always_inline]] inline double junction_solve(double a, double rk, double guess, Law&& law) {
  LastEvaluation<JunctionCurrent> last{};
  return junction_solve(a, rk, guess, law, last);
}

// A junction law with its curvature d(gb)/dv (S/V), for economy's solves.
struct CurvedCurrent {
  double ib;  // A
  double gb;  // S
  double cb;  // S/V
};

// Economy's law at the solution v: the last evaluation carried to v by its
// first-order terms. The solve stops on a step below 1e-13 V, where the
// dropped terms, of relative size (step / (N Vt))^2, lie far below an ulp;
// the law is evaluated anew when the solve ended any other way.
template <class Law>
[[gnu::always_inline]] inline JunctionCurrent law_at_solution(
    double v, const LastEvaluation<CurvedCurrent>& last, Law&& law) {
  const double d = v - last.v;
  if (!(std::fabs(d) < 1e-13)) {
    const CurvedCurrent c = law(v);
    return JunctionCurrent{c.ib, c.gb};
  }
  return JunctionCurrent{last.law.ib + last.law.gb * d, last.law.gb + last.law.cb * d};
}

[[gnu::always_inline]] inline JunctionCurrent diode_law(double v, double is, double nvt) {
  const double e = exp_switched(contour_cap80(v / nvt));
  return JunctionCurrent{is * (e - 1), is * e / nvt};
}

[[gnu::always_inline]] inline JunctionCurrent junction_exp(const ScaledBjt& s, double v) {
  const double nvt = s.NE * s.Vt;
  const double e1 = exp_switched(contour_cap80(v / s.Vt));
  const double e2 = exp_switched(contour_cap80(v / nvt));
  const double ideal = s.IS / s.BF;
  return JunctionCurrent{ideal * (e1 - 1) + s.ISE * (e2 - 1), ideal * e1 / s.Vt + s.ISE * e2 / nvt};
}

// The same laws with their curvature, for economy's solves.
[[gnu::always_inline]] inline CurvedCurrent diode_law_curved(double v, double is, double nvt) {
  const double e = exp_switched(contour_cap80(v / nvt));
  const double g = is * e / nvt;
  return CurvedCurrent{is * (e - 1), g, g / nvt};
}

[[gnu::always_inline]] inline CurvedCurrent junction_exp_curved(const ScaledBjt& s, double v) {
  const double nvt = s.NE * s.Vt;
  const double e1 = exp_switched(contour_cap80(v / s.Vt));
  const double e2 = exp_switched(contour_cap80(v / nvt));
  const double ideal = s.IS / s.BF;
  const double g1 = ideal * e1 / s.Vt;
  const double g2 = s.ISE * e2 / nvt;
  return CurvedCurrent{ideal * (e1 - 1) + s.ISE * (e2 - 1), g1 + g2, g1 / s.Vt + g2 / nvt};
}

// A junction solve in economy's form: a NaN or a solve that is not needed
// (r <= 0) takes the exact law at v.
template <class Law>
[[gnu::always_inline]] inline std::pair<double, JunctionCurrent> economy_junction_solve(
    double a, double rk, double guess, Law&& law) {
  if (rk <= 0 || std::isnan(a)) {
    const CurvedCurrent c = law(a);
    return {a, JunctionCurrent{c.ib, c.gb}};
  }
  LastEvaluation<CurvedCurrent> last{kNaN, CurvedCurrent{kNaN, kNaN, kNaN}};
  const double v = junction_solve(a, rk, guess, law, last);
  return {v, law_at_solution(v, last, law)};
}

}  // namespace

KORVEL_HOT JunctionSolution contour_junction_solve_a_economy(double a, double r, double is,
                                                             double nvt, double guess) {
  const auto [v, j] =
      economy_junction_solve(a, r, guess, [&](double x) { return diode_law_curved(x, is, nvt); });
  return JunctionSolution{v, j.ib, j.gb};
}

KORVEL_HOT JunctionSolution contour_junction_solve_b_economy(double a, double r, const ScaledBjt& s,
                                                             double guess) {
  const double k = s.BF + 1;
  const auto [v, j] =
      economy_junction_solve(a, r * k, guess, [&](double x) { return junction_exp_curved(s, x); });
  return JunctionSolution{v, k * j.ib, j.gb};
}

KORVEL_HOT JunctionSolution contour_junction_solve_c_economy(double a, double r, const ScaledBjt& s,
                                                             double guess) {
  const auto [v, j] =
      economy_junction_solve(a, r, guess, [&](double x) { return junction_exp_curved(s, x); });
  return JunctionSolution{v, j.ib, j.gb};
}

KORVEL_HOT JunctionCurrent contour_junction_exp(const ScaledBjt& s, double v) {
  return junction_exp(s, v);
}

KORVEL_HOT JunctionSlope contour_junction_slope(const ScaledBjt& s, double v) {
  const double nvt = s.NE * s.Vt;
  const double e1 = exp_switched(contour_cap80(v / s.Vt));
  const double e2 = exp_switched(contour_cap80(v / nvt));
  const double leak = s.ISE * e2 / nvt;
  return JunctionSlope{s.IS / s.BF * e1 / s.Vt + leak, leak};
}

KORVEL_HOT JunctionSolution contour_junction_solve_a(double a, double r, double is, double nvt,
                                                     double guess) {
  auto law = [&](double v) { return diode_law(v, is, nvt); };
  const double v = r <= 0 ? a : junction_solve(a, r, guess, law);
  const JunctionCurrent j = law(v);
  return JunctionSolution{v, j.ib, j.gb};
}

KORVEL_HOT JunctionSolution contour_junction_solve_b(double a, double r, const ScaledBjt& s,
                                                     double guess) {
  auto law = [&](double v) { return junction_exp(s, v); };
  const double k = s.BF + 1;
  const double v = r <= 0 ? a : junction_solve(a, r * k, guess, law);
  const JunctionCurrent j = law(v);
  return JunctionSolution{v, k * j.ib, j.gb};
}

KORVEL_HOT JunctionSolution contour_junction_solve_c(double a, double r, const ScaledBjt& s,
                                                     double guess) {
  auto law = [&](double v) { return junction_exp(s, v); };
  const double v = r <= 0 ? a : junction_solve(a, r, guess, law);
  const JunctionCurrent j = law(v);
  return JunctionSolution{v, j.ib, j.gb};
}

ReleaseResidual release_node_residual(const ReleaseNode& node, double x, double y) {
  const double is = node.diode.is;
  const double nvt = node.diode.n_vt;
  const double i_b = is * (exp_switched(contour_cap80((node.vb - y) / nvt)) - 1);
  const double i_a = is * (exp_switched(contour_cap80((node.va - y) / nvt)) - 1);
  return ReleaseResidual{i_a + i_b - (y - x) / node.r, i_b};
}

double release_node_solve(const ReleaseNode& node, double x) {
  const double lo = std::min({x, node.va, node.vb}) - 1;
  const double hi = std::max({x, node.va, node.vb}) + 1;
  if (std::isnan(x) || std::isnan(node.va) || std::isnan(node.vb)) return std::nan("");
  if (node.analytic) {
    const double start = std::isfinite(node.warm_start) ? node.warm_start : x;
    const double is = node.diode.is;
    const double nvt = node.diode.n_vt;
    return safeguarded_newton(
        [&](double y) {
          const double ea = exp_switched(contour_cap80((node.va - y) / nvt));
          const double eb = exp_switched(contour_cap80((node.vb - y) / nvt));
          const double f = is * (ea - 1) + is * (eb - 1) - (y - x) / node.r;
          // Far from the root the exponentials make Newton overshoot: bisect.
          const double slope =
              std::fabs(f) < 1 ? -(is * ea + is * eb) / nvt - 1 / node.r : std::nan("");
          return NewtonEval{f, slope};
        },
        lo, hi, clamp_nan(start, lo, hi), node.tolerance, Residual::Falling);
  }
  return safeguarded_newton_numeric([&](double y) { return release_node_residual(node, x, y).f; },
                                    lo, hi, clamp_nan(x, lo, hi), node.tolerance,
                                    Residual::Falling);
}

namespace {

// Jacobian of the stage residuals by (vbe, vbc).
struct StageJacobian {
  double j11, j12, j21, j22, det;
};

StageJacobian stage_jacobian(const BjtCurrents& c, double rb, double re, double rc) {
  StageJacobian j;
  j.j11 = -rb * c.dIb_dVbe - re * (c.dIc_dVbe + c.dIb_dVbe) - 1;
  j.j12 = -rb * c.dIb_dVbc - re * (c.dIc_dVbc + c.dIb_dVbc);
  j.j21 = -rb * c.dIb_dVbe + rc * c.dIc_dVbe;
  j.j22 = -rb * c.dIb_dVbc + rc * c.dIc_dVbc - 1;
  j.det = j.j11 * j.j22 - j.j12 * j.j21;
  return j;
}

}  // namespace

LinearisedStage contour_stage_solve_linearised(const ScaledBjt& s, const BjtParams& params,
                                               StageState& state, const StageSource& source,
                                               double tol) {
  return contour_stage_solve_linearised(s, params, state, source, tol,
                                        critical_voltage(s.Vt, s.IS));
}

namespace {

// e^x - 1 within a few ulp: the fast exponential where the subtraction loses
// nothing (|x| >= 0.5), the library's expm1 near 0.
double expm1_economy(double x) {
  return std::fabs(x) < 0.5 ? std::expm1(x) : fast_exp(x) - 1.0;
}

// bjt_currents_exact with expm1_economy.
BjtTerminalCurrents bjt_currents_economy(const ScaledBjt& s, double vbe, double vbc, double vaf) {
  const double i_f = s.IS * expm1_economy(vbe / s.Vt);
  const double i_r = s.IS * expm1_economy(vbc / s.Vt);
  const double q1 = 1.0 / (1.0 - vbc / vaf);
  const double qb = q1 * (1.0 + std::sqrt(nan_max(0.0, 1.0 + 4.0 * i_f / s.IKF))) / 2.0;
  return BjtTerminalCurrents{(i_f - i_r) / qb - i_r / s.BR,
                             i_f / s.BF + s.ISE * expm1_economy(vbe / (s.NE * s.Vt)) + i_r / s.BR};
}

template <bool Economy>
LinearisedStage stage_solve(const ScaledBjt& s, const BjtParams& params, StageState& state,
                            const StageSource& source, double tol, double vcrit) {
  const double rb = source.rs + params.RB;
  const double re = params.RE;
  const double rc = params.RC;
  BjtCurrents c{};
  StageJacobian j{};
  for (int n = 0; n < kStageIterations; ++n) {
    c = bjt_currents(s, state.vbe, state.vbc, params.VAF);
    const double f1 = source.vb - rb * c.Ib - re * (c.Ic + c.Ib) - state.vbe;
    const double f2 = source.vb - rb * c.Ib - (source.vc - rc * c.Ic) - state.vbc;
    j = stage_jacobian(c, rb, re, rc);
    // J d = -f by Cramer's rule.
    const double d1 = (-f1 * j.j22 + f2 * j.j12) / j.det;
    const double d2 = (-f2 * j.j11 + f1 * j.j21) / j.det;
    const double vbe = limit_junction(state.vbe + d1, state.vbe, s.Vt, vcrit);
    const double vbc = limit_junction(state.vbc + d2, state.vbc, s.Vt, vcrit);
    const bool done = std::fabs(vbe - state.vbe) < tol && std::fabs(vbc - state.vbc) < tol;
    state = StageState{vbe, vbc};
    if (done) break;
  }
  // Sensitivities of the linearised stage at the last iterate: J dx = -df/dvb
  // with df/dvb = (1, 1) for the base source, df/dvc = (0, -1) for the
  // collector source.
  const double be_b = (j.j12 - j.j22) / j.det;
  const double bc_b = (j.j21 - j.j11) / j.det;
  const double be_c = -j.j12 / j.det;
  const double bc_c = j.j11 / j.det;

  const BjtTerminalCurrents exact = Economy
                                        ? bjt_currents_economy(s, state.vbe, state.vbc, params.VAF)
                                        : bjt_currents_exact(s, state.vbe, state.vbc, params.VAF);
  return LinearisedStage{StageResult{state.vbe, state.vbc, exact.Ic, exact.Ib},
                         c.dIb_dVbe * be_b + c.dIb_dVbc * bc_b,
                         c.dIc_dVbe * be_c + c.dIc_dVbc * bc_c,
                         be_b,
                         bc_b,
                         be_c,
                         bc_c};
}

}  // namespace

LinearisedStage contour_stage_solve_linearised(const ScaledBjt& s, const BjtParams& params,
                                               StageState& state, const StageSource& source,
                                               double tol, double vcrit) {
  return stage_solve<false>(s, params, state, source, tol, vcrit);
}

KORVEL_HOT LinearisedStage contour_stage_solve_linearised_economy(const ScaledBjt& s,
                                                                  const BjtParams& params,
                                                                  StageState& state,
                                                                  const StageSource& source,
                                                                  double tol, double vcrit) {
  return stage_solve<true>(s, params, state, source, tol, vcrit);
}

StageResult contour_stage_solve(const ScaledBjt& s, const BjtParams& params, StageState& state,
                                const StageSource& source, double tol) {
  return contour_stage_solve_linearised(s, params, state, source, tol).r;
}

StageResult contour_stage_solve(const ScaledBjt& s, const BjtParams& params, StageState& state,
                                const StageSource& source, double tol, double vcrit) {
  return contour_stage_solve_linearised(s, params, state, source, tol, vcrit).r;
}

}  // namespace korvel
