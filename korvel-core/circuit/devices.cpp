/*
 * Evaluates transistor, diode and tanh-pair equations and solves small nonlinear systems built on
 * them. Parameters are first scaled to a temperature; the scaled transistor records then feed the
 * current functions, most of which also return slopes for Newton's method. The collector-side
 * terms can be computed once and reused while vbc holds, as bjt_pair_solve does. Both iterative
 * solvers start from the caller's state and write their answer back, so successive calls start
 * near the last one.
 */
#include "korvel-core/circuit/devices.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"

namespace korvel {

namespace detail {
constinit thread_local bool fast_math [[gnu::tls_model("initial-exec")]] = false;
}

namespace {

constexpr double kBoltzmannOverCharge = 8.617333262e-5;  // V/K
constexpr double kZeroCelsius = 273.15;                  // K

// An exponent argument capped at 80; NaN becomes 80 too.
double cap80(double x) {
  return x < 80.0 ? x : 80.0;
}

// exp(x) - 1 with the exact expm1 near 0, where E - 1 would cancel.
double exp_minus_one(double x, double e) {
  return std::fabs(x) < 0.5 ? std::expm1(x) : e - 1.0;
}

}  // namespace

// Everything scales from the ratio r of absolute temperatures: g is the exponent applied to IS,
// and ISE takes g / NE. At celsius equal to TNOM, r is 1 and both g and the XTB exponent are 0.
ScaledBjt BjtParams::at_temperature(double celsius) const {
  const double tk = celsius + kZeroCelsius;
  const double r = tk / (kZeroCelsius + TNOM);
  const double vt = kBoltzmannOverCharge * tk;
  const double l = std::log(r);
  const double g = XTI * l + (r - 1.0) * EG / vt;
  const double beta_factor = exp_switched(XTB * l);  // r^XTB
  return ScaledBjt{
      vt,  IS * exp_switched(g), BF * beta_factor, ISE * exp_switched(g / NE) / beta_factor, NE,
      IKF, BR * beta_factor};
}

// A new parameter must join both lists at the same place. A NaN makes a set unequal even to
// itself.
bool BjtParams::eq(const BjtParams& a, const BjtParams& b) {
  const double av[] = {a.IS,  a.BF,  a.ISE, a.NE,  a.VAF, a.IKF, a.BR,  a.RB,  a.RE, a.RC,  a.CJE,
                       a.VJE, a.MJE, a.CJC, a.VJC, a.MJC, a.TF,  a.XTI, a.XTB, a.EG, a.TNOM};
  const double bv[] = {b.IS,  b.BF,  b.ISE, b.NE,  b.VAF, b.IKF, b.BR,  b.RB,  b.RE, b.RC,  b.CJE,
                       b.VJE, b.MJE, b.CJC, b.VJC, b.MJC, b.TF,  b.XTI, b.XTB, b.EG, b.TNOM};
  for (std::size_t i = 0; i < std::size(av); ++i) {
    if (!(av[i] == bv[i])) return false;
  }
  return true;
}

bool device_blocks_eq(const BjtParams* a, const BjtParams* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!BjtParams::eq(a[i], b[i])) return false;
  }
  return true;
}

ScaledDiode DiodeParams::at_temperature(double celsius) const {
  const double tk = celsius + kZeroCelsius;
  const double n_vt = kBoltzmannOverCharge * N * tk;
  const double r = tk / 298.15;
  return ScaledDiode{IS * std::pow(r, XTI / N) * exp_switched((r - 1.0) * EG / n_vt), n_vt};
}

namespace {

// Depends on vbc but not vbe, so a caller holding vbc fixed can reuse the result. Forced inline so
// that marked callers compile it for their own instruction set.
[[gnu::always_inline]] inline BjtCollectorTerms collector_terms(const ScaledBjt& s, double vbc,
                                                                double vaf) {
  const double xbc = cap80(vbc / s.Vt);
  const double ebc = exp_switched(xbc);
  const double q1 = 1.0 / (1.0 - vbc / vaf);
  return BjtCollectorTerms{vbc,          ebc, s.IS * exp_minus_one(xbc, ebc), q1, s.IS * ebc / s.Vt,
                           q1 * q1 / vaf};
}

[[gnu::always_inline]] inline BjtCurrents currents_at(const ScaledBjt& s, double vbe,
                                                      const BjtCollectorTerms& k) {
  const double xbe = cap80(vbe / s.Vt);
  const double xne = cap80(vbe / (s.NE * s.Vt));
  const double ebe = exp_switched(xbe);
  const double ene = exp_switched(xne);
  const double i_f = s.IS * exp_minus_one(xbe, ebe);
  const double i_r = k.i_r;
  const double i_ne = s.ISE * exp_minus_one(xne, ene);

  const double q1 = k.q1;
  // Base charge rises at high current: with i_f = 2 IKF the root is sqrt(9) = 3 and qb is 2 q1,
  // twice its low-current value. nan_max keeps the root real and turns a NaN argument into 0.
  const double root = std::sqrt(nan_max(0.0, 1.0 + 4.0 * i_f / s.IKF));
  const double qb = q1 * (1.0 + root) / 2.0;

  // Past the cap of 80 the junction currents stay flat, but these slopes keep their value at the
  // cap rather than falling to 0.
  const double gf = s.IS * ebe / s.Vt;
  const double gr = k.gr;
  const double gne = s.ISE * ene / (s.NE * s.Vt);
  const double dqb_dvbe = root > 0.0 ? q1 * gf / (s.IKF * root) : 0.0;
  const double dqb_dvbc = k.dqb_dvbc_half * (1.0 + root) / 2.0;

  const double transport = i_f - i_r;
  BjtCurrents c;
  c.Ic = transport / qb - i_r / s.BR;
  c.Ib = i_f / s.BF + i_ne + i_r / s.BR;
  c.dIc_dVbe = gf / qb - transport * dqb_dvbe / (qb * qb);
  c.dIc_dVbc = -gr / qb - transport * dqb_dvbc / (qb * qb) - gr / s.BR;
  c.dIb_dVbe = gf / s.BF + gne;
  c.dIb_dVbc = gr / s.BR;
  return c;
}

}  // namespace

KORVEL_HOT BjtCurrents bjt_currents(const ScaledBjt& s, double vbe, double vbc, double vaf) {
  return currents_at(s, vbe, collector_terms(s, vbc, vaf));
}

BjtCollectorTerms bjt_collector_terms(const ScaledBjt& s, double vbc, double vaf) {
  return collector_terms(s, vbc, vaf);
}

KORVEL_HOT BjtCurrents bjt_currents_at(const ScaledBjt& s, double vbe, const BjtCollectorTerms& k) {
  return currents_at(s, vbe, k);
}

// Calls expm1 over the whole range without the cap of 80, so its arguments must stay below about
// 709, where it overflows.
BjtTerminalCurrents bjt_currents_exact(const ScaledBjt& s, double vbe, double vbc, double vaf) {
  const double i_f = s.IS * std::expm1(vbe / s.Vt);
  const double i_r = s.IS * std::expm1(vbc / s.Vt);
  const double q1 = 1.0 / (1.0 - vbc / vaf);
  const double qb = q1 * (1.0 + std::sqrt(nan_max(0.0, 1.0 + 4.0 * i_f / s.IKF))) / 2.0;
  return BjtTerminalCurrents{(i_f - i_r) / qb - i_r / s.BR,
                             i_f / s.BF + s.ISE * std::expm1(vbe / (s.NE * s.Vt)) + i_r / s.BR};
}

double bjt_base_current(const ScaledBjt& s, double ic, double vbc, double vaf) {
  const double i = std::max(ic, 1e-30);  // std::max keeps a NaN ic
  const double q1 = 1.0 / (1.0 - vbc / vaf);
  // Closed inverse of the forward current, with i_r left out: ic = IKF and q1 = 1 give i_f = 2
  // IKF, whose qb of 2 leads back to ic = IKF.
  const double i_f = q1 * i * (1.0 + q1 * i / s.IKF);
  const double v = s.Vt * std::log(i_f / s.IS);
  return i_f / s.BF + s.ISE * exp_switched(v / (s.NE * s.Vt));
}

double bjt_base_current_slope(const ScaledBjt& s, double ic, double vbc, double vaf) {
  const double i = std::max(ic, 1e-30);
  const double q1 = 1.0 / (1.0 - vbc / vaf);
  const double k = q1 * (1.0 + q1 * i / s.IKF);
  const double i_f = i * k;
  const double e = exp_switched(s.Vt * std::log(i_f / s.IS) / (s.NE * s.Vt));
  // k equals qb, and the first factor is di_f/dic by implicit differentiation: for q1 = 1 and i =
  // IKF it is 2 / (1 - 1/3) = 3, the same as 1 + 2 i / IKF. The second factor is dIb/di_f.
  return k / (1.0 - i * q1 / (s.IKF * std::sqrt(1.0 + 4.0 * i_f / s.IKF))) *
         (1.0 / s.BF + s.ISE * e / (s.NE * i_f));
}

// Solves h + b tanh(h / c) = a by Newton's method, in at most 8 steps from the last h. A
// non-finite h is replaced by the answer for tanh(x) = x: a = 3, b = 2, c = 1 start at 1.
KORVEL_HOT TanhPairSolution tanh_pair_solve(double a, double b, double c, TanhSolveState& state,
                                            double tolerance) {
  double h = std::isfinite(state.h) ? state.h : a / (b / c + 1.0);
  const double limit = tolerance * (std::fabs(a) + 1.0);
  double t = 0.0;
  double m = 0.0;
  for (int i = 0; i < 8; ++i) {
    t = state.cache.eval(h / c);
    m = (b * t + h - a) / (b * (1.0 - t * t) / c + 1.0);
    h -= m;
    if (std::fabs(m) <= limit) break;
  }
  state.h = h;
  // `t` belongs to the h before the last correction m; a tiny m allows a first-order update
  // instead of another tanh.
  if (std::fabs(m) <= (std::fabs(a) + 1.0) * 1e-12) {
    t -= (1.0 - t * t) * m / c;  // tanh at the corrected h, to first order
  } else {
    t = state.cache.eval(h / c);
  }
  const double g = (1.0 - t * t) / c;
  // The second value is dt/da: h + b t = a gives dh/da = 1 / (1 + b g).
  return TanhPairSolution{t, g / (b * g + 1.0)};
}

namespace {

// One evaluation of the bias network at x = (vbe_tail, vbc_tail, vbe_pair).
struct PairEvaluation {
  BjtCurrents tail;
  BjtCurrents pair;
  double common_emitter_voltage;
  double f[3];  // volts, volts, milliamperes
  double max_residual;
};

struct PairNetworkConstants {
  // -1 for pnp, so one set of equations serves both polarities.
  double sign;
  double rb, re, rc, rp, rbp;
  BjtCollectorTerms pair_collector;  // the pair's vbc holds through the solve
};

PairEvaluation evaluate_pair(const BjtPairNetwork& n, const PairNetworkConstants& k,
                             const double x[3]) {
  PairEvaluation e;
  e.tail = bjt_currents(n.tail, x[0], x[1], n.tail_params.VAF);
  e.pair = bjt_currents_at(n.pair, x[2], k.pair_collector);
  const double ie_tail = e.tail.Ic + e.tail.Ib;
  const double ie_pair = e.pair.Ic + e.pair.Ib;
  const double vn = n.pair_base_voltage - k.sign * (k.rp * ie_pair + k.rbp * e.pair.Ib + x[2]);
  e.common_emitter_voltage = vn;
  e.f[0] = k.sign * (n.tail_base_voltage - n.tail_emitter_voltage) - k.rb * e.tail.Ib -
           k.re * ie_tail - x[0];
  e.f[1] = k.sign * (n.tail_base_voltage - vn) - k.rb * e.tail.Ib + k.rc * e.tail.Ic - x[1];
  // Two equal halves feed their emitter currents into the tail collector; the factor 1000 makes a
  // 1 mA mismatch weigh as much as 1 V.
  e.f[2] = 1000.0 * (2.0 * ie_pair - e.tail.Ic);
  e.max_residual = nan_max(nan_max(std::fabs(e.f[0]), std::fabs(e.f[1])), std::fabs(e.f[2]));
  return e;
}

// Solves j * d = f by Gaussian elimination with partial pivoting (a later
// row wins on equal magnitude). False on a zero or non-finite pivot or a
// non-finite solution.
bool solve3(double j[3][3], double f[3], double d[3]) {
  int order[3] = {0, 1, 2};
  for (int k = 0; k < 3; ++k) {
    int best = k;
    for (int r = k + 1; r < 3; ++r) {
      if (std::fabs(j[order[r]][k]) >= std::fabs(j[order[best]][k])) best = r;
    }
    std::swap(order[k], order[best]);
    const double pivot = j[order[k]][k];
    if (pivot == 0.0 || !std::isfinite(pivot)) return false;
    for (int r = k + 1; r < 3; ++r) {
      const double factor = j[order[r]][k] / pivot;
      for (int c = k; c < 3; ++c) j[order[r]][c] -= factor * j[order[k]][c];
      f[order[r]] -= factor * f[order[k]];
    }
  }
  for (int k = 2; k >= 0; --k) {
    double s = f[order[k]];
    for (int c = k + 1; c < 3; ++c) s -= j[order[k]][c] * d[c];
    d[k] = s / j[order[k]][k];
    if (!std::isfinite(d[k])) return false;
  }
  return true;
}

}  // namespace

// Damped Newton iteration on x. If the iterations run out or solve3 fails, the last accepted point
// is returned.
BjtPairSolution bjt_pair_solve(const BjtPairNetwork& n, BjtPairState& state,
                               std::uint64_t max_iterations) {
  const PairNetworkConstants k{n.pnp ? -1.0 : 1.0,
                               n.tail_params.RB + n.tail_base_resistance,
                               n.tail_params.RE + n.tail_emitter_resistance,
                               n.tail_params.RC + n.tail_collector_resistance,
                               n.pair_params.RE + n.pair_emitter_resistance,
                               n.pair_params.RB,
                               bjt_collector_terms(n.pair, n.pair_vbc, n.pair_params.VAF)};
  double x[3] = {state.vbe_tail, state.vbc_tail, state.vbe_pair};
  PairEvaluation e = evaluate_pair(n, k, x);
  const double vt[3] = {n.tail.Vt, n.tail.Vt, n.pair.Vt};

  for (std::uint64_t iteration = 0; iteration < max_iterations; ++iteration) {
    const BjtCurrents& t = e.tail;
    const BjtCurrents& p = e.pair;
    const double die_t_dvbe = t.dIc_dVbe + t.dIb_dVbe;
    const double die_t_dvbc = t.dIc_dVbc + t.dIb_dVbc;
    const double die_p_dvbe = p.dIc_dVbe + p.dIb_dVbe;
    // Row i differentiates f[i]. k.sign is absent because it enters vn and f[1] once each, and its
    // square is 1.
    double j[3][3] = {
        {-k.rb * t.dIb_dVbe - k.re * die_t_dvbe - 1.0, -k.rb * t.dIb_dVbc - k.re * die_t_dvbc, 0.0},
        {k.rc * t.dIc_dVbe - k.rb * t.dIb_dVbe, k.rc * t.dIc_dVbc - k.rb * t.dIb_dVbc - 1.0,
         1.0 + k.rbp * p.dIb_dVbe + k.rp * die_p_dvbe},
        {-1000.0 * t.dIc_dVbe, -1000.0 * t.dIc_dVbc, 2000.0 * die_p_dvbe},
    };
    double f[3] = {e.f[0], e.f[1], e.f[2]};
    double d[3];
    if (!solve3(j, f, d)) break;

    double step[3] = {-d[0], -d[1], -d[2]};
    double lambda = 1.0;
    // One factor shrinks all three changes, keeping the direction. At Vt = 0.0259 V a rise of 0.1
    // V gives 0.0518 / 0.1 = 0.518; falls are held to 0.2 V.
    for (int i = 0; i < 3; ++i) {
      if (step[i] > 2.0 * vt[i]) {
        lambda = std::min(lambda, 2.0 * vt[i] / step[i]);
      } else if (-step[i] > 0.2) {
        lambda = std::min(lambda, 0.2 / -step[i]);
      }
    }

    const double r_old = e.max_residual;
    double trial[3];
    PairEvaluation te;
    for (int halvings = 0;; ++halvings) {
      for (int i = 0; i < 3; ++i) trial[i] = x[i] + lambda * step[i];
      te = evaluate_pair(n, k, trial);
      // The step is halved while the residual grows, except from a residual already below 1e-9.
      // After 8 halvings, a factor of 1/256, the trial is taken even if worse.
      if (!(r_old >= 1e-9 && te.max_residual > r_old) || halvings == 8) break;
      lambda *= 0.5;
    }

    bool converged = true;
    for (int i = 0; i < 3; ++i) {
      converged = converged && std::fabs(lambda * step[i]) < 1e-12;
      x[i] = trial[i];
    }
    e = te;
    // Saved on each pass, so the next call resumes here even without convergence.
    state = BjtPairState{x[0], x[1], x[2]};
    if (converged) break;
  }
  return BjtPairSolution{x[0], x[1], x[2], e.tail.Ic, e.tail.Ib, e.common_emitter_voltage};
}

}  // namespace korvel
