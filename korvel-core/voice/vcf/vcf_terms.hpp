// The ladder's stage equations split for reuse: the terms that depend only on
// the components and the drive, computed once per sub-step, and the equations
// at a state with those terms. Then economy's Newton iteration (its terms,
// stage equations, structured Jacobian and correction), written once for the
// filter's own sub-step and the lane-parallel sub-step of vcf_lanes.cpp,
// which must compute the same bits.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel {

// The terms of the stage equations that depend on the components and the
// drive only, not on the state: computed once per sub-step for its Newton
// iterations. Each is the same expression the equations would evaluate.
struct LadderTerms {
  double r_a, r_chain, r_bias;
  double k;                      // 1 / (1 + e r_in)
  double inv_chain;              // 1 / r_chain
  double r_a_over_chain;         // r_a / r_chain
  double r_a_r_e;                // r_a r_e
  double in_k;                   // r_in e k
  double e_k;                    // e k
  std::array<double, 5> deg;     // the pairs' degeneration, V
  std::array<double, 5> vt2;     // twice their thermal voltage, V
  double k_fb, k_in;             // base-current correction factors
  double c0, c1, c2, c3, c3_i3;  // prewarped capacitor factors; c3 times stage 4's current
  double inv_load, inv_shunt, inv_bias;
  // Economy only (else 0): 1 / (b + c) of each pair and the capacitors'
  // reciprocals, which economy multiplies by instead of dividing.
  std::array<double, 5> inv_w;
  double inv_c_out, inv_c_fb, inv_c_shunt, inv_c_bias, inv_c_in;
};

// The terms for a sub-step's drive. [audio]
LadderTerms ladder_terms(const LadderParams& p, const LadderDrive& d) noexcept;

// vcf_stage_solve with the terms given. [audio]
LadderEval stage_solve(const LadderParams& p, const LadderTerms& T, const LadderState& y,
                       const LadderDrive& d, LadderJacobian* jacobian, LadderState* output_gradient,
                       LadderTanhStates& tanh_states) noexcept;

}  // namespace korvel

// ---------------------------------------------------------------------------
// Economy's Newton iteration, written once for a scalar filter (T = double)
// and for filters in vector lanes (T = lanes::V), so that each lane computes
// the bits of its filter's scalar form. Ops supplies what differs between
// the two: the five pairs' tanh and the output stage's two table reads.

namespace korvel {

// The bias table's position of a tail current from its natural logarithm:
// (ln I - ln 1e-9) / ln 1e7 * 1023, the constant divisor as a factor
// (economy's form), for a double or a vector of lanes.
template <class T>
[[gnu::always_inline]] inline T bias_table_position(const T& log_current) {
  return (log_current - kBiasTableLnLow) * (1023 / kBiasTableLnSpan);
}

// The argument x of the prewarp tan(x) / x: the first stage's corner (rad/s)
// at most the limit (Hz), times half the sub-step (s), clamped to
// [1e-9, 1.4]; for a double or a vector of lanes.
template <class T>
[[gnu::always_inline]] inline T prewarp_argument(const T& stage_current, const T& capacitance,
                                                 const T& thermal_voltage, const T& limit,
                                                 const T& step) {
  using korvel::clamp_nan;
  using korvel::nan_min;
  using lanes::clamp_nan;
  using lanes::nan_min;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  const T w1 = stage_current / (4.0 * capacitance * thermal_voltage);
  const T w = nan_min(w1, kTwoPi * limit);
  return clamp_nan(w * step / 2.0, 1e-9, 1.4);
}

// The terms that follow the components and the half sub-step h, with
// ladder_terms' expressions.
[[gnu::always_inline]] inline void eco_settings(EcoTerms<double>& t, const LadderParams& p,
                                                double h) {
  t.r_in = p.input_resistance;
  t.r_e = p.output_emitter_resistance;
  t.r_out = p.output_resistance;
  t.r_a = p.trim_resistance * p.trim_position + p.feedback_resistance;
  t.r_chain = p.emphasis_resistance + t.r_e + (1 - p.trim_position) * p.trim_resistance + t.r_a;
  const double r_bias =
      p.bias_resistance_a * p.bias_resistance_b / (p.bias_resistance_a + p.bias_resistance_b);
  t.inv_chain = 1 / t.r_chain;
  t.r_a_over_chain = t.r_a / t.r_chain;
  t.inv_load = 1 / p.output_load_resistance;
  t.inv_shunt = 1 / p.output_shunt_resistance;
  t.inv_bias = 1 / r_bias;
  t.inv_c_out = 1 / p.output_coupling_capacitance;
  t.inv_c_fb = 1 / p.feedback_coupling_capacitance;
  t.inv_c_shunt = 1 / p.output_shunt_capacitance;
  t.inv_c_bias = 1 / p.bias_capacitance;
  t.inv_c_in = 1 / p.input_coupling_capacitance;
  t.h = h;
  t.h_fb = h * t.inv_c_fb;
  t.h_shunt = h * t.inv_c_shunt;
  t.h_bias = h * t.inv_c_bias;
  t.h_in = h * t.inv_c_in;
  t.inv_p6 = 1.0 / (1.0 + t.h_shunt * t.inv_shunt);
  t.inv_p7 = 1.0 / (1.0 + t.h_bias * t.inv_bias);
  t.be6 = -t.h_shunt * t.inv_p6;
  t.be7 = t.h_bias * t.inv_p7;
  t.b_phi = t.inv_chain * ((t.be6 - t.h_fb) - t.be7);
  t.c_phi = -t.inv_chain * t.be7;
}

// The terms that follow the input conductance e, for a new e with the rest
// unchanged (ladder_terms' expressions).
template <class T>
[[gnu::always_inline]] inline void eco_conductance(EcoTerms<T>& t, const T& e,
                                                   const T& input_base_current,
                                                   const T& input_degeneration,
                                                   const T& input_thermal_voltage) {
  t.e = e;
  t.k = 1.0 / (1.0 + e * t.r_in);
  t.e_k = e * t.k;
  const T deg0 =
      ((1.0 - t.r_a_over_chain) * t.r_a + t.r_in * t.k) * input_base_current + input_degeneration;
  t.inv_w[0] = 1.0 / (deg0 + 2.0 * input_thermal_voltage);
  t.k_in = t.r_in * e * input_base_current * t.k;
  t.h_bias_k = t.h_bias * (t.k_in - t.k_fb);
  t.h_in_k_in = t.h_in * t.k_in;
  t.s7 = t.h_bias_k * t.inv_p7;
  t.b_iota = -t.e_k * t.be7;
  t.c_iota = -t.e_k * (t.be7 + t.h_in);
  t.s_iota = -t.e_k * (t.s7 + t.h_in_k_in);
}

// The part of eco_sample after the capacitor factors c0..c3: the base
// current's factor and the products with them, then the terms that follow
// e; for a double or lanes.
template <class T>
[[gnu::always_inline]] inline void eco_sample_products(EcoTerms<T>& t, const T& stage_current_3,
                                                       const T& input_base_current,
                                                       const T& input_degeneration,
                                                       const T& input_thermal_voltage, const T& e) {
  t.k_fb = t.r_a * input_base_current / t.r_chain;
  t.c3_i3 = t.c3 * stage_current_3;
  t.i3 = stage_current_3;
  t.h_c0 = t.h * t.c0;
  t.h_fb_k_fb = t.h_fb * t.k_fb;
  t.h_shunt_k_fb = t.h_shunt * t.k_fb;
  eco_conductance(t, e, input_base_current, input_degeneration, input_thermal_voltage);
}

// The terms that follow the bias point and the prewarp, then those that
// follow e; the settings part must be current.
[[gnu::always_inline]] inline void eco_sample(EcoTerms<double>& t, const LadderBiasPoint& E,
                                              double prewarp, double e) {
  // The four ladder stages side by side.
  using lanes::V;
  V deg, vt, I, cap;
  __builtin_memcpy(&deg, E.stage_degeneration.data(), sizeof deg);
  __builtin_memcpy(&vt, E.stage_thermal_voltage.data(), sizeof vt);
  __builtin_memcpy(&I, E.stage_current.data(), sizeof I);
  __builtin_memcpy(&cap, E.stage_capacitance.data(), sizeof cap);
  const V w = 1.0 / (deg + 2.0 * vt);
  const V c = V{prewarp * I[0], prewarp * I[1], prewarp * I[2], prewarp} / (2.0 * cap);
#pragma GCC unroll 4
  for (std::size_t j = 0; j < 4; ++j) t.inv_w[j + 1] = w[j];
  t.c0 = c[0];
  t.c1 = c[1];
  t.c2 = c[2];
  t.c3 = c[3];
  eco_sample_products(t, E.stage_current[3], E.input_base_current, E.input_degeneration,
                      E.input_thermal_voltage, e);
}

// A bias point of filters in lanes: LadderBiasPoint's fields in its order,
// each a vector over the lanes.
struct LaneBiasPoint {
  std::array<lanes::V, 4> stage_current, stage_degeneration, stage_thermal_voltage,
      stage_capacitance;
  lanes::V input_base_current, input_degeneration, input_thermal_voltage;
};
static_assert(sizeof(LaneBiasPoint) == lanes::L * sizeof(LadderBiasPoint));

// eco_sample for filters in lanes, with its expressions: each lane gets
// the bits of its filter's eco_sample.
[[gnu::always_inline]] inline void eco_sample_lanes(EcoTerms<lanes::V>& t, const LaneBiasPoint& E,
                                                    const lanes::V& prewarp, const lanes::V& e) {
#pragma GCC unroll 4
  for (std::size_t j = 0; j < 4; ++j) {
    t.inv_w[j + 1] = 1.0 / (E.stage_degeneration[j] + 2.0 * E.stage_thermal_voltage[j]);
  }
  t.c0 = prewarp * E.stage_current[0] / (2.0 * E.stage_capacitance[0]);
  t.c1 = prewarp * E.stage_current[1] / (2.0 * E.stage_capacitance[1]);
  t.c2 = prewarp * E.stage_current[2] / (2.0 * E.stage_capacitance[2]);
  t.c3 = prewarp / (2.0 * E.stage_capacitance[3]);
  eco_sample_products(t, E.stage_current[3], E.input_base_current, E.input_degeneration,
                      E.input_thermal_voltage, e);
}

// All of a filter's economy terms; u is left 0.
inline void eco_terms(EcoTerms<double>& t, const LadderParams& p, const LadderBiasPoint& E,
                      double prewarp, double e, double h) {
  eco_settings(t, p, h);
  eco_sample(t, E, prewarp, e);
  t.u = 0;
}

// Parts of Vcf::begin_tick that the lane form's front shares, inlined into
// both.
inline void Vcf::interpolate_inputs(double u, double e, std::array<double, 8>& inputs) noexcept {
  active.input_interpolator.process(u, inputs);
  interpolate_conductance(e);
}

inline void Vcf::interpolate_conductance(double e) noexcept {
  // The conductance seldom changes: after 80 repeats its interpolator has
  // settled and is skipped until the value changes.
  const bool same = bits_of(e) == bits_of(last_conductance);
  if (!(same && conductance_repeats >= 80)) {
    active.conductance_interpolator.process(e, held_conductance);
    last_conductance = e;
    conductance_repeats = same ? conductance_repeats + 1 : 0;
  }
}

inline void Vcf::update_eco_settings() noexcept {
  // The settings part only when a component or the sub-step has changed.
  static_assert(offsetof(LadderParams, feedback_resistance) -
                    offsetof(LadderParams, input_coupling_capacitance) ==
                15 * sizeof(double));
  const double h = step / 2;
  const double* now = &params.input_coupling_capacitance;
  lanes::U changed{};
#pragma GCC unroll 4
  for (std::size_t q = 0; q < 16; q += 4) {
    lanes::U a, b;
    __builtin_memcpy(&a, now + q, sizeof a);
    __builtin_memcpy(&b, eco_settings_key.data() + q, sizeof b);
    changed |= a ^ b;
  }
  if (!eco_settings_valid || lanes::any_of(changed != 0) ||
      bits_of(h) != bits_of(eco_settings_key[16])) {
    eco_settings(sample_terms, params, h);
    std::copy(now, now + 16, eco_settings_key.begin());
    eco_settings_key[16] = h;
    eco_settings_valid = true;
    eco_sample_valid = false;
    half_settings_valid = false;
    half_sample_valid = false;
    const EcoTerms<double>& t = sample_terms;
    half_step_loop = t.r_a * t.r_e * output_rest_slope >= half_step_loop_gain * t.r_chain;
    update_half_steps();
  }
}

// The Jacobian of the rates at a state, by its structure: the ladder chain
// (rows 0..4 over columns 0..4; J[4][2] = J[3][2], J[4][3] = J[3][3]) and the
// two slopes that, with the terms, give every entry of columns 4..8.
template <class T>
struct EcoJacobian {
  T j00, j10, j11, j21, j22, j32, j33, j34, j44;
  T g0;       // the input pair's slope
  T a_slope;  // the output stage's current change per volt of its input
};

template <class T>
struct EcoEval {
  std::array<T, kLadderStates> rates;
  T output;
  EcoJacobian<T> jacobian;
};

// stage_solve_with<true> (vcf.cpp) at y: the same rates and output, the
// Jacobian in its structured form.
template <class T, class Ops>
[[gnu::always_inline]] inline void eco_eval(const EcoTerms<T>& t,
                                            const std::array<T, kLadderStates>& y, EcoEval<T>& ev) {
  T a_value, a_slope, b_value, b_slope;
  Ops::output_stage(y[kOutputInput], a_value, a_slope, b_value, b_slope);
  const T i_in = (t.u - (y[kBias] + y[kInputCoupling]) * t.e) * t.k;
  const T i_fb = (y[kShunt] - t.r_e * a_value - y[kFeedbackCoupling] - y[kBias]) * t.inv_chain;
  const T x0 = t.r_in * i_in - t.r_a * i_fb;
  std::array<T, 5> s, g;
  Ops::pairs(x0, y, t.inv_w, s, g);
  const T i_fb2 = i_fb - t.k_fb * s[0];
  const T i_in2 = i_in + t.k_in * s[0];
  const T i_out = b_value + y[kOutputInput] * t.inv_load;

  std::array<T, kLadderStates>& rate = ev.rates;
  rate[0] = -t.c0 * (s[0] + s[1]);
  rate[1] = t.c1 * (s[1] - s[2]);
  rate[2] = t.c2 * (s[2] - s[3]);
  rate[3] = t.c3 * (t.i3 * (s[3] - s[4]) - i_out);
  rate[4] = rate[3] - i_out * t.inv_c_out;
  rate[5] = i_fb2 * t.inv_c_fb;
  rate[6] = (-(y[kShunt] * t.inv_shunt) - a_value - i_fb2) * t.inv_c_shunt;
  rate[7] = (i_fb2 + i_in2 - y[kBias] * t.inv_bias) * t.inv_c_bias;
  rate[8] = i_in2 * t.inv_c_in;
  ev.output = y[kShunt] - t.r_e * (a_value + i_fb2) - t.r_out * a_value;

  EcoJacobian<T>& J = ev.jacobian;
  const T dout4 = b_slope + t.inv_load;
  J.j00 = -t.c0 * g[1];
  J.j10 = t.c1 * g[1];
  J.j11 = -t.c1 * g[2];
  J.j21 = t.c2 * g[2];
  J.j22 = -t.c2 * g[3];
  J.j32 = t.c3_i3 * g[3];
  J.j33 = -t.c3_i3 * g[4];
  J.j34 = -t.c3 * dout4;
  J.j44 = J.j34 - dout4 * t.inv_c_out;
  J.g0 = g[0];
  J.a_slope = a_slope;
}

// What a scalar filter brings to eco_eval: the output stage's table reads
// of stage_solve_with<true>, and the pairs' tanh, the four ladder stages'
// side by side in vector lanes (the bits of fast_tanh_economy each).
struct ScalarEcoOps {
  [[gnu::always_inline]] static void output_stage(double x, double& a_value, double& a_slope,
                                                  double& b_value, double& b_slope) {
    // Intervals 1 .. n - 3 (a point on either side): both tables side by
    // side, with the expressions of hermite_position<true> and
    // hermite_at<true>.
    constexpr std::size_t n = kOutputStageRows;
    const double u = (x - kOutputStageOrigin) * (1 / kOutputStageStep);
    if (u >= 1.0 && u < static_cast<double>(n - 2)) {
      using V2 = double __attribute__((vector_size(16)));
      const std::size_t i = saturating_index(std::floor(u), n - 1);
      const double t = u - static_cast<double>(i);
      const double t2 = t * t;
      const double t3 = t2 * t;
      const double* a = OUTPUT_STAGE_CURRENT.data();
      const double* b = OUTPUT_STAGE_INPUT_CURRENT.data();
      const V2 before = {a[i - 1], b[i - 1]};
      const V2 here = {a[i], b[i]};
      const V2 after = {a[i + 1], b[i + 1]};
      const V2 beyond = {a[i + 2], b[i + 2]};
      const V2 m0 = (after - before) / 2;
      const V2 m1 = (beyond - here) / 2;
      const V2 value = (2 * t3 - 3 * t2 + 1) * here + (t3 - 2 * t2 + t) * m0 +
                       (3 * t2 - 2 * t3) * after + (t3 - t2) * m1;
      const V2 slope = ((6 * t2 - 6 * t) * here + (3 * t2 - 4 * t + 1) * m0 +
                        (6 * t - 6 * t2) * after + (3 * t2 - 2 * t) * m1) *
                       (1 / kOutputStageStep);
      a_value = value[0];
      a_slope = slope[0];
      b_value = value[1];
      b_slope = slope[1];
      return;
    }
    const HermitePosition at =
        hermite_position<true>(kOutputStageRows, kOutputStageOrigin, kOutputStageStep, x);
    const HermiteValue a = hermite_at<true>(OUTPUT_STAGE_CURRENT, at);
    const HermiteValue b = hermite_at<true>(OUTPUT_STAGE_INPUT_CURRENT, at);
    a_value = a.value;
    a_slope = a.slope;
    b_value = b.value;
    b_slope = b.slope;
  }
  [[gnu::always_inline]] static void pairs(double x0, const LadderState& y,
                                           const std::array<double, 5>& inv_w,
                                           std::array<double, 5>& s, std::array<double, 5>& g) {
    s[0] = fast_tanh_economy(x0 * inv_w[0]);
    g[0] = (1 - s[0] * s[0]) * inv_w[0];
    const lanes::V w = {inv_w[1], inv_w[2], inv_w[3], inv_w[4]};
    const lanes::V x = {y[0], y[1], y[2], y[3]};
    const lanes::V t = lanes::tanh_lanes<true>(x * w);
    const lanes::V slope = (1.0 - t * t) * w;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      s[j + 1] = t[j];
      g[j + 1] = slope[j];
    }
  }
};

// The Newton correction of one economy iteration: delta solves
// (I - h J) delta = r, and the corrected rates and output follow to first
// order (rates - J delta, output - d output / d y . delta).
//
// Columns 4..8 of J enter every row through two sums over the correction:
// phi, the feedback current's change (d i_fb / d y . delta), and iota, the
// input current's (d i_in / d y . delta); the input pair's change sigma =
// g0 (r_in iota - r_a phi) follows from them. Rows 1..4 give delta1..delta4
// in delta0, row 0 delta0 in sigma, rows 5..8 delta5..delta8 in phi, iota
// and sigma: what is left is a 2x2 system in phi and iota (eco_solve_pair).
// Every pivot but its determinant is at least 1 for a passive operating
// point.
template <class T>
struct EcoCorrection {
  std::array<T, kLadderStates> delta;
  std::array<T, kLadderStates> rates;
  T output;
};

// What the pair solve needs of a double or a vector of lanes.
[[gnu::always_inline]] inline double eco_abs(double x) {
  return std::fabs(x);
}
[[gnu::always_inline]] inline lanes::V eco_abs(const lanes::V& x) {
  return lanes::vabs(x);
}
[[gnu::always_inline]] inline bool eco_any(bool m) {
  return m;
}
[[gnu::always_inline]] inline bool eco_any(const lanes::M& m) {
  return lanes::any_of(m);
}

// phi and iota of m_pp phi - m_pi iota = a_phi, -m_ip phi + m_ii iota =
// a_iota by Cramer's rule. Where the determinant vanishes they are what a
// pivoted elimination gives: phi's pivot is the larger of its two
// coefficients (phi's row on a tie); where that is non-zero, phi comes from
// its row and iota, whose pivot then vanishes, is 0; else phi is 0 and iota
// comes from the row with the larger iota coefficient, 0 where that too is
// 0. A regular system keeps the bits of the plain rule; a NaN stays NaN.
template <class T>
[[gnu::always_inline]] inline void eco_solve_pair(const T& m_pp, const T& m_pi, const T& m_ip,
                                                  const T& m_ii, const T& a_phi, const T& a_iota,
                                                  T& phi, T& iota) {
  const T det = m_pp * m_ii - m_pi * m_ip;
  const T inv_det = 1.0 / det;
  phi = (a_phi * m_ii + m_pi * a_iota) * inv_det;
  iota = (m_pp * a_iota + m_ip * a_phi) * inv_det;
  const auto singular = det == 0.0;
  if (eco_any(singular)) [[unlikely]] {
    const T zero{};
    const auto row_phi = eco_abs(m_pp) >= eco_abs(m_ip);
    const T p = row_phi ? m_pp : -m_ip;
    const T b = row_phi ? a_phi : a_iota;
    const auto row_iota = eco_abs(m_ii) >= eco_abs(m_pi);
    const T q = row_iota ? m_ii : -m_pi;
    const T c = row_iota ? a_iota : a_phi;
    const T phi_pivoted = p != 0.0 ? b / p : zero;
    const T iota_pivoted = p != 0.0 ? zero : (q != 0.0 ? c / q : zero);
    phi = singular ? phi_pivoted : phi;
    iota = singular ? iota_pivoted : iota;
  }
}

template <class T>
[[gnu::always_inline]] inline void eco_correct(const EcoTerms<T>& t, const EcoEval<T>& ev,
                                               const std::array<T, kLadderStates>& r,
                                               EcoCorrection<T>& c) {
  const EcoJacobian<T>& J = ev.jacobian;
  const T h = t.h;
  // The chain: delta_k = a_k + b_k delta0 (delta3 also c3 delta4), with the
  // off-diagonal entries of I - h J as -n.
  const T n10 = h * J.j10;
  const T n21 = h * J.j21;
  const T n32 = h * J.j32;
  const T n33 = h * J.j33;
  const T inv11 = 1.0 / (1.0 - h * J.j11);
  const T a1 = r[1] * inv11;
  const T b1 = n10 * inv11;
  const T inv22 = 1.0 / (1.0 - h * J.j22);
  const T a2 = (r[2] + n21 * a1) * inv22;
  const T b2 = n21 * b1 * inv22;
  const T inv33 = 1.0 / (1.0 - n33);
  const T a3 = (r[3] + n32 * a2) * inv33;
  const T b3 = n32 * b2 * inv33;
  const T c3 = h * J.j34 * inv33;
  const T inv44 = 1.0 / ((1.0 - h * J.j44) - n33 * c3);
  const T a4 = (r[4] + n32 * a2 + n33 * a3) * inv44;
  const T b4 = (n32 * b2 + n33 * b3) * inv44;
  // Row 0: delta0 = d0 + e0 sigma; then delta4 = p4 + q4 sigma.
  const T inv00 = 1.0 / (1.0 - h * J.j00);
  const T d0 = r[0] * inv00;
  const T e0 = -t.h_c0 * inv00;
  const T p4 = a4 + b4 * d0;
  const T q4 = b4 * e0;
  // Rows 5..8: delta_i = alpha_i + beta_i phi + gamma_i iota + s_i sigma.
  const T hs_a = t.h_shunt * J.a_slope;
  // (be6, be7 and s7 come with the terms; be7 is also iota's in row 7.)
  const T al6 = (r[6] - hs_a * p4) * t.inv_p6;
  const T s6 = (t.h_shunt_k_fb - hs_a * q4) * t.inv_p6;
  const T al7 = r[7] * t.inv_p7;
  // phi = inv_chain (-r_e a' delta4 - delta5 + delta6 - delta7) and
  // iota = -e_k (delta7 + delta8), each in phi, iota and sigma.
  const T re_a = t.r_e * J.a_slope;
  // (b_phi, c_phi, b_iota, c_iota and s_iota come with the terms.)
  const T a_phi = t.inv_chain * (((0.0 - re_a * p4) - r[5]) + al6 - al7);
  const T s_phi = t.inv_chain * (((t.h_fb_k_fb - re_a * q4) + s6) - t.s7);
  const T a_iota = -t.e_k * (al7 + r[8]);
  // sigma = g0 (r_in iota - r_a phi).
  const T g_phi = -(J.g0 * t.r_a);
  const T g_iota = J.g0 * t.r_in;
  const T m_pp = 1.0 - (t.b_phi + s_phi * g_phi);
  const T m_pi = t.c_phi + s_phi * g_iota;
  const T m_ip = t.b_iota + t.s_iota * g_phi;
  const T m_ii = 1.0 - (t.c_iota + t.s_iota * g_iota);
  T phi, iota;
  eco_solve_pair(m_pp, m_pi, m_ip, m_ii, a_phi, a_iota, phi, iota);
  const T sigma = g_phi * phi + g_iota * iota;

  std::array<T, kLadderStates>& d = c.delta;
  d[0] = d0 + e0 * sigma;
  d[4] = p4 + q4 * sigma;
  const T fb = phi - t.k_fb * sigma;   // d i_fb2 / d y . delta
  const T in = iota + t.k_in * sigma;  // d i_in2 / d y . delta
  d[5] = r[5] + t.h_fb * fb;
  d[6] = al6 + t.be6 * phi + s6 * sigma;
  d[7] = al7 + t.be7 * (phi + iota) + t.s7 * sigma;
  d[8] = r[8] + t.h_in * in;
  d[1] = a1 + b1 * d[0];
  d[2] = a2 + b2 * d[0];
  d[3] = a3 + b3 * d[0] + c3 * d[4];

  // J delta, row by row.
  const T ad4 = J.a_slope * d[4];
  std::array<T, kLadderStates>& rate = c.rates;
  rate[0] = ev.rates[0] - (J.j00 * d[0] - t.c0 * sigma);
  rate[1] = ev.rates[1] - (J.j10 * d[0] + J.j11 * d[1]);
  rate[2] = ev.rates[2] - (J.j21 * d[1] + J.j22 * d[2]);
  const T chain = J.j32 * d[2] + J.j33 * d[3];
  rate[3] = ev.rates[3] - (chain + J.j34 * d[4]);
  rate[4] = ev.rates[4] - (chain + J.j44 * d[4]);
  rate[5] = ev.rates[5] - t.inv_c_fb * fb;
  rate[6] = ev.rates[6] - t.inv_c_shunt * ((0.0 - t.inv_shunt * d[6] - ad4) - fb);
  rate[7] = ev.rates[7] - t.inv_c_bias * ((fb + in) - t.inv_bias * d[7]);
  rate[8] = ev.rates[8] - t.inv_c_in * in;
  c.output = ev.output - ((d[6] - t.r_e * (ad4 + fb)) - t.r_out * ad4);
}

}  // namespace korvel
