// Economy's form of the VCA's audio step past its first fast sample, written
// once for one VCA (T double, masks bool) and for up to four in vector lanes
// (T lanes::V, masks lanes::M), so that a VCA alone and in lanes computes the
// same bits.
//
// It solves what Vca::dc_solve's continuing form solves (the three pairs'
// tanh equations by Newton steps on h from the last solution, the output
// pair's Early factors by Newton steps on t = T(E(t)) from the last sample's
// t) with the same iteration limits and tolerances, but in forms that keep
// divisions off its chain of dependent steps: reciprocals of each sample's
// constants multiplied, the collector voltages as affine functions of the
// previous stage's tanh, the Early ratio qa/qb = nb/na with na = VAF - vca,
// nb = VAF - vcb in one division, and the output pair's Newton step with one
// division in place of three. The tanh evaluations take the reciprocal
// exponential (fast_tanh_economy), the logarithms log_economy. Its results
// differ from the exact forms' in their last bits.
//
// Include only from code compiled into a KORVEL_HOT kernel (every helper is
// inlined).
#pragma once

#include <cfloat>
#include <cmath>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/common/log_economy.hpp"
#include "korvel-core/voice/vca/vca.hpp"

namespace korvel::vca_economy {

// The lane helpers' scalar forms.
KORVEL_LANE double sel_of(bool m, double a, double b) {
  return m ? a : b;
}
KORVEL_LANE bool any_of(bool m) {
  return m;
}
KORVEL_LANE double vabs(double x) {
  return std::fabs(x);
}
using lanes::any_of;
using lanes::sel_of;
using lanes::vabs;

KORVEL_LANE bool and_not(bool a, bool b) {
  return a && !b;
}
KORVEL_LANE lanes::M and_not(const lanes::M& a, const lanes::M& b) {
  return a & ~b;
}

// tanh(d) for |d| < 0.02 by its series to d^7 as detail::tanh_small, its
// halves d (1 - d^2 / 3) and d^5 (2/15 - 17 d^2 / 315) summed last so that
// they overlap.
template <class T>
KORVEL_LANE T tanh_small(const T& d) {
  const T d2 = d * d;
  return d * ((1.0 - (1.0 / 3) * d2) + (d2 * d2) * (2.0 / 15 - (17.0 / 315) * d2));
}

KORVEL_LANE double tanh_full(double x) {
  return fast_tanh_economy(x);
}
KORVEL_LANE lanes::V tanh_full(const lanes::V& x) {
  return lanes::tanh_lanes<true>(x);
}

// ln(nb / na) for the Early factors' ratio: 2 atanh s with
// s = (nb - na) / (nb + na) by its series to s^13 where |s| is at most 1/16
// (the ratio within 15/17..17/15; the output pair stays within |s| < 0.06
// even when overdriven), the first term left out below 1e-18 of the sum;
// log_economy(nb / na) elsewhere. The series' terms are summed in pairs
// (Estrin's scheme) so that they overlap.
inline constexpr double kLogSeriesBound = 0.0625;

template <class T>
KORVEL_LANE T log_series(const T& s) {
  const T z = s * s;
  const T z2 = z * z;
  const T r = z * (((2.0 / 3 + z * (2.0 / 5)) + z2 * (2.0 / 7 + z * (2.0 / 9))) +
                   (z2 * z2) * (2.0 / 11 + z * (2.0 / 13)));
  return 2.0 * s + s * r;
}
KORVEL_LANE double log_ratio(double nb, double na) {
  const double s = (nb - na) / (nb + na);
  return std::fabs(s) <= kLogSeriesBound ? log_series(s) : log_economy(nb / na);
}
KORVEL_LANE lanes::V log_ratio(const lanes::V& nb, const lanes::V& na) {
  const lanes::V s = (nb - na) / (nb + na);
  const lanes::M series = lanes::vabs(s) <= kLogSeriesBound;
  const lanes::V y = log_series(s);
  if (lanes::all_of(series)) return y;
  lanes::V out;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < lanes::L; ++l) out[l] = series[l] ? y[l] : log_economy(nb[l] / na[l]);
  return out;
}

inline constexpr double kTolerance = 1e-9;  // the pair solves' tolerance in a fast quality

// A TanhSolveState: the last solution h and the tanh memory (x, tanh x).
template <class T>
struct TanhState {
  T h, x, t;
};

// CachedTanh::eval with economy's exponential where `on` holds, as the
// quotient p / q of the addition formula's terms (a full evaluation with q
// 1), so that a caller can take the division later; the anchor moves only
// where `on` holds.
template <class T>
struct TanhQuotient {
  T p, q;
};

template <class T, class Mask>
KORVEL_LANE TanhQuotient<T> cached_tanh(TanhState<T>& s, const T& arg, const Mask& on) {
  const T d = arg - s.x;
  const Mask near = vabs(d) < 0.01;
  const T small = tanh_small(d);
  const TanhQuotient<T> near_value{small + s.t, small * s.t + 1.0};
  const Mask far = and_not(on, near);
  if (!any_of(far)) return near_value;
  const T full = tanh_full(arg);
  s.x = sel_of(far, arg, s.x);
  s.t = sel_of(far, full, s.t);
  return {sel_of(near, near_value.p, full), sel_of(near, near_value.q, T{} + 1.0)};
}

template <class T>
struct PairSolution {
  T t;  // tanh(h/c) at the solution
  T g;  // its derivative by h
};

// tanh_pair_solve's iteration for b t + h = a, t = tanh(h/c), where `on`
// holds: at most 8 Newton steps, each lane left alone once its step is
// within the tolerance; 1/c and b/c are taken once, and each step with t as
// a quotient p / q has one division,
//   (b t + h - a) / (1 + b/c (1 - t^2)) = (b p + (h - a) q) q / ((1 + b/c) q^2 - b/c p^2).
template <class T, class Mask>
KORVEL_LANE PairSolution<T> pair_solve(const T& a, const T& b, const T& c, TanhState<T>& st,
                                       const Mask& on) {
  const T rc = 1.0 / c;
  const T bc = b * rc;
  const T bc1 = bc + 1.0;
  const Mask finite = vabs(st.h) <= DBL_MAX;
  T h = sel_of(finite, st.h, a / bc1);
  const T limit = kTolerance * (vabs(a) + 1.0);
  TanhQuotient<T> tn{T{}, T{} + 1.0};
  T m{};
  Mask active = on;
  for (int i = 0; i < kVcaPairSolveIterations && any_of(active); ++i) {
    const TanhQuotient<T> r = cached_tanh(st, h * rc, active);
    const T mn = (b * r.p + (h - a) * r.q) * r.q / (bc1 * (r.q * r.q) - bc * (r.p * r.p));
    tn.p = sel_of(active, r.p, tn.p);
    tn.q = sel_of(active, r.q, tn.q);
    m = sel_of(active, mn, m);
    h = sel_of(active, h - mn, h);
    active = and_not(active, vabs(mn) <= limit);
  }
  st.h = sel_of(on, h, st.h);
  const Mask close = vabs(m) <= (vabs(a) + 1.0) * 1e-12;
  const T t = tn.p / tn.q;
  T tf = t - (1.0 - t * t) * m * rc;  // tanh at the corrected h, to first order
  const Mask refresh = and_not(on, close);
  if (any_of(refresh)) {
    const TanhQuotient<T> r = cached_tanh(st, h * rc, refresh);
    tf = sel_of(close, tf, r.p / r.q);
  }
  return {tf, (1.0 - tf * tf) * rc};
}

// What the step reads and writes of a VCA besides its terms and its
// operating point; volts.
template <class T>
struct State {
  T v_in, v_comp, v_out, a440_input;
  T prev_t3;    // the output pair's last tanh
  T bias_rest;  // the bias node at construction
  TanhState<T> tanh[3];
};

// A VCA's state for the step, and the stepped state back into it.
KORVEL_LANE State<double> state_of(const Vca& v) {
  State<double> s{v.v_in, v.v_comp, v.v_out, v.a440_input, v.prev_t3, v.bias_rest, {}};
  for (std::size_t k = 0; k < 3; ++k) {
    const TanhSolveState& t = v.tanh_state[k];
    s.tanh[k] = {t.h, t.cache.x, t.cache.t};
  }
  return s;
}
KORVEL_LANE void keep_state(Vca& v, const State<double>& s) {
  v.v_in = s.v_in;
  v.v_comp = s.v_comp;
  v.v_out = s.v_out;
  v.prev_t3 = s.prev_t3;
  v.prev_fast = v.fast;
  for (std::size_t k = 0; k < 3; ++k) {
    v.tanh_state[k] = TanhSolveState{s.tanh[k].h, CachedTanh{s.tanh[k].x, s.tanh[k].t}};
  }
}

// One sample where `on` holds: the output (V) for the filter output u (V)
// at operating point op (VcaOperatingPoint's fields, of T), the state
// stepped. Lanes outside `on` compute but their state is not to be kept.
template <class T, class Mask, class Point>
KORVEL_LANE T step(const VcaEconomyTerms<T>& k, const Point& op, const T& u, State<T>& s,
                   const Mask& on) {
  const auto& s1 = op.stage[0];
  const auto& s2 = op.stage[1];
  const auto& s3 = op.stage[2];

  // Stage 1: the input through the divider against the bias node's movement.
  const T shift = op.bias_node - s.bias_rest;
  const T e = ((u - s.v_in) - shift) * k.in_gain - s1.base_current * k.m_in;
  const T t1 = pair_solve(e, k.pair_re * op.ia + k.b1_per_s * s1.s, 2.0 * s1.nvt, s.tanh[0], on).t;

  // Stage 2, its input r1b ic1b - r1a ic1a - (r1a - r1b) ib2 with
  // ic1a, ic1b = (1 +- t1) g1.
  const T g1 = s1.alpha * op.ia * 0.5;
  const T a2_rest = -(k.r1_diff * (g1 + s2.base_current));
  const T a2_slope = k.r1_sum * g1;
  const T t2 = pair_solve(a2_rest - a2_slope * t1, k.pair_re * op.ib + k.b2_per_s * s2.s,
                          2.0 * s2.nvt, s.tanh[1], on)
                   .t;

  // Stage-2 collector nodes, with ic2a, ic2b = (1 +- t2) g2; Q2a's sees the
  // compensation branch.
  const T g2 = s2.alpha * op.ib * 0.5;
  const T ib3 = s3.base_current;
  const T va_rest =
      ((s.v_comp + s.a440_input) * k.r2a + (op.vs2 - g2 * k.r2a) * k.r_comp) * k.inv_comp_load;
  const T va_slope = g2 * k.r2a * k.r_comp * k.inv_comp_load;
  const T va = va_rest - va_slope * t2;
  const T vbb = (op.vs2 - (g2 - ib3) * k.r2b) + g2 * k.r2b * t2;
  const T vab = va + k.rp * ib3;
  const T d3 = vab - vbb;

  // Stage 3 with the Early effect of the output pair: Newton steps on
  // t = T(E(t)) from the previous sample's t, E = ln(nb/na) vt + d3 with
  // na = VAF - (r_load3 (1 - t) h3 - vab) and nb = VAF - (node_a(t) - vbb).
  const T h3 = s3.alpha * op.ic * 0.5;
  const T b3 = k.b3_tail * op.ic + k.b3_per_s * s3.s;
  const T c3 = 2.0 * s3.nvt;
  const T na_slope = k.r_load3 * h3;
  const T na_rest = k.vaf - (na_slope - vab);
  const T node_slope = h3 * k.inv_ga;
  const T node_rest = (h3 + s.v_out * k.inv_ro) * k.inv_ga;  // node_a(t) = rest + slope t
  const T nb_rest = k.vaf - (node_rest - vbb);
  T t = s.prev_t3;
  Mask active = on;
  for (int n = 0; n < kVcaEarlyNewtonSteps && any_of(active); ++n) {
    const T na = na_rest + na_slope * t;
    const T nb = nb_rest - node_slope * t;
    const PairSolution<T> next =
        pair_solve(log_ratio(nb, na) * s3.vt + d3, b3, c3, s.tanh[2], active);
    // -dE/dt, and the step (next - t) / (1 - E'(t) dT/dE) with
    // dT/dE = g / (b3 g + 1).
    const T slope = (na_slope * nb + node_slope * na) / (na * nb) * s3.vt;
    const T d = b3 * next.g + 1.0;
    const T delta = (next.t - t) * d / (d + slope * next.g);
    t = sel_of(active, t + delta, t);
    active &= vabs(delta) >= 0.001;
  }
  const T va_out = node_rest + node_slope * t;
  const T vc2a = va + k.rp * (ib3 - s3.s * t);
  const T ib1a = s1.s * t1 + s1.base_current;

  // The three signal capacitors' trapezoidal steps.
  const T y = (va_out - s.v_out) * k.out_gain;
  s.v_in = ((k.r_in_shunt * ib1a + u - shift) * k.in_rate + k.in_keep * s.v_in) * k.in_scale;
  s.v_comp = ((vc2a - k.beta * s.v_comp - s.a440_input) * k.comp_rate + k.comp_keep * s.v_comp) *
             k.comp_scale;
  s.v_out = (va_out * k.out_rate + k.out_keep * s.v_out) * k.out_scale;
  s.prev_t3 = t;
  return y;
}

}  // namespace korvel::vca_economy
