// The ladder filter's audio side: the stage equations, the trapezoidal Newton
// sub-step with its hand-reduced linear solve, economy's sub-step on the
// shared form of vcf_terms.hpp, and the oversampled tick.
#include "korvel-core/voice/vcf/vcf.hpp"

#include "korvel-core/voice/vcf/vcf_terms.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/common/log_economy.hpp"
#include "korvel-core/voice/common/tan_economy.hpp"

namespace korvel {

// The loops over the nine states and the five pair stages have fixed bounds
// and are unrolled: at these sizes the loop overhead was a fifth of the
// filter's instructions.

namespace {

constexpr std::size_t N = kLadderStates;
constexpr double kTinyPivot = 1e-300;
// Newton iterations of a sub-step's trapezoidal solve; past them the sub-step
// takes the last iterate's rates afresh.
constexpr int kNewtonIterations = 20;
// Economy's iterations: it accepts the second whatever its correction (the
// lane form in vcf_lanes.cpp runs the same two).
constexpr int kEconomyNewtonIterations = 2;
// The first stage's corner, as a share of the base rate, above which economy
// halves its sub-steps (Vcf::half_step_corner).
constexpr double kHalfStepCornerShare = 0.25;

// Stops the program on a factor other than 1, 2, 4 or 8.
void check_factor(std::uint64_t factor) {
  static_cast<void>(stage_count_for_factor(factor));
}

}  // namespace

namespace {

// tanh_series, inline for the stage equations' five independent pairs.
inline TanhPairSolution linear_pair(double a, double b, double c) {
  const double w = b + c;
  const double t = fast_tanh_unswitched(a / w);
  return {t, (1 - t * t) / w};
}

// The same with 1 / (b + c) given: economy's form inside the Newton loop,
// whose last bits may differ.
inline TanhPairSolution linear_pair_reciprocal(double a, double inv_w) {
  const double t = fast_tanh_economy(a * inv_w);
  return {t, (1 - t * t) * inv_w};
}

}  // namespace

KORVEL_HOT LadderTerms ladder_terms(const LadderParams& p, const LadderDrive& d) noexcept {
  const LadderBiasPoint& E = d.bias;
  const double r_in = p.input_resistance;
  const double r_e = p.output_emitter_resistance;
  const double e = d.input_conductance;
  const double pw = d.prewarp;
  LadderTerms t;
  t.r_a = p.trim_resistance * p.trim_position + p.feedback_resistance;
  t.r_chain = p.emphasis_resistance + r_e + (1 - p.trim_position) * p.trim_resistance + t.r_a;
  t.r_bias =
      p.bias_resistance_a * p.bias_resistance_b / (p.bias_resistance_a + p.bias_resistance_b);
  t.k = 1 / (1 + e * r_in);
  t.inv_chain = 1 / t.r_chain;
  t.r_a_over_chain = t.r_a / t.r_chain;
  t.r_a_r_e = t.r_a * r_e;
  t.in_k = r_in * e * t.k;
  t.e_k = e * t.k;
  t.deg[0] =
      ((1 - t.r_a_over_chain) * t.r_a + r_in * t.k) * E.input_base_current + E.input_degeneration;
  t.vt2[0] = 2 * E.input_thermal_voltage;
#pragma GCC unroll 9
  for (std::size_t j = 1; j < 5; ++j) {
    t.deg[j] = E.stage_degeneration[j - 1];
    t.vt2[j] = 2 * E.stage_thermal_voltage[j - 1];
  }
  t.k_fb = t.r_a * E.input_base_current / t.r_chain;
  t.k_in = r_in * e * E.input_base_current * t.k;
  t.c0 = pw * E.stage_current[0] / (2 * E.stage_capacitance[0]);
  t.c1 = pw * E.stage_current[1] / (2 * E.stage_capacitance[1]);
  t.c2 = pw * E.stage_current[2] / (2 * E.stage_capacitance[2]);
  t.c3 = pw / (2 * E.stage_capacitance[3]);
  t.c3_i3 = t.c3 * E.stage_current[3];
  t.inv_load = 1 / p.output_load_resistance;
  t.inv_shunt = 1 / p.output_shunt_resistance;
  t.inv_bias = 1 / t.r_bias;
  t.inv_w = {};
  t.inv_c_out = t.inv_c_fb = t.inv_c_shunt = t.inv_c_bias = t.inv_c_in = 0;
  if (d.economy) {
#pragma GCC unroll 5
    for (std::size_t j = 0; j < 5; ++j) t.inv_w[j] = 1 / (t.deg[j] + t.vt2[j]);
    t.inv_c_out = 1 / p.output_coupling_capacitance;
    t.inv_c_fb = 1 / p.feedback_coupling_capacitance;
    t.inv_c_shunt = 1 / p.output_shunt_capacitance;
    t.inv_c_bias = 1 / p.bias_capacitance;
    t.inv_c_in = 1 / p.input_coupling_capacitance;
  }
  return t;
}

namespace {

// Eco: economy's form, which multiplies by the reciprocals in T where the
// exact form divides.
template <bool Eco>
[[gnu::always_inline]] inline LadderEval stage_solve_with(
    const LadderParams& p, const LadderTerms& T, const LadderState& y, const LadderDrive& d,
    LadderJacobian* jacobian, LadderState* output_gradient, LadderTanhStates& tanh_states) {
  const auto over = [](double num, double den, double inv) { return Eco ? num * inv : num / den; };
  const LadderBiasPoint& E = d.bias;
  const double r_in = p.input_resistance;
  const double r_e = p.output_emitter_resistance;
  const double r_a = T.r_a;
  const double r_chain = T.r_chain;
  const double e = d.input_conductance;
  const double k = T.k;

  // Both output-stage characteristics share one table position.
  const HermitePosition at = hermite_position<Eco>(kOutputStageRows, kOutputStageOrigin,
                                                   kOutputStageStep, y[kOutputInput]);
  const HermiteValue a = hermite_at<Eco>(OUTPUT_STAGE_CURRENT, at);
  const HermiteValue b = hermite_at<Eco>(OUTPUT_STAGE_INPUT_CURRENT, at);

  // The input network drives the input coupling capacitor, whose far side is
  // the input transistor's base, tied to the bias node by r_in. The feedback
  // runs from the output stage through the emphasis pot, r_e, the trim pot
  // and the feedback resistor to the bias node; the second input base sits at
  // the trim wiper.
  const double i_in = (d.input_current - (y[kBias] + y[kInputCoupling]) * e) * k;
  const double i_fb =
      over(y[kShunt] - r_e * a.value - y[kFeedbackCoupling] - y[kBias], r_chain, T.inv_chain);

  // Normalised current difference s and ds/dx of the input pair and the four
  // ladder stages.
  std::array<double, 5> x;
  x[0] = r_in * i_in - r_a * i_fb;
#pragma GCC unroll 9
  for (std::size_t j = 1; j < 5; ++j) x[j] = y[j - 1];
  std::array<double, 5> s;
  std::array<double, 5> g;
#pragma GCC unroll 9
  for (std::size_t j = 0; j < 5; ++j) {
    const TanhPairSolution r =
        Eco ? linear_pair_reciprocal(x[j], T.inv_w[j])
            : tanh_pair_solve(x[j], T.deg[j], T.vt2[j], tanh_states[j], 1e-15);
    s[j] = r.t;
    g[j] = r.dt_da;
  }

  // Base-current corrections of the input pair.
  const double k_fb = T.k_fb;
  const double k_in = T.k_in;
  const double i_fb2 = i_fb - k_fb * s[0];
  const double i_in2 = i_in + k_in * s[0];
  const double i_out = b.value + over(y[kOutputInput], p.output_load_resistance, T.inv_load);

  const double c0 = T.c0;
  const double c1 = T.c1;
  const double c2 = T.c2;
  const double c3 = T.c3;

  LadderEval out;
  LadderState& rate = out.rates;
  rate[0] = -c0 * (s[0] + s[1]);
  rate[1] = c1 * (s[1] - s[2]);
  rate[2] = c2 * (s[2] - s[3]);
  rate[3] = c3 * (E.stage_current[3] * (s[3] - s[4]) - i_out);
  rate[4] = rate[3] - over(i_out, p.output_coupling_capacitance, T.inv_c_out);
  rate[5] = over(i_fb2, p.feedback_coupling_capacitance, T.inv_c_fb);
  rate[6] = over(-over(y[kShunt], p.output_shunt_resistance, T.inv_shunt) - a.value - i_fb2,
                 p.output_shunt_capacitance, T.inv_c_shunt);
  rate[7] =
      over(i_fb2 + i_in2 - over(y[kBias], T.r_bias, T.inv_bias), p.bias_capacitance, T.inv_c_bias);
  rate[8] = over(i_in2, p.input_coupling_capacitance, T.inv_c_in);
  out.output = y[kShunt] - r_e * (a.value + i_fb2) - p.output_resistance * a.value;

  if (jacobian == nullptr && output_gradient == nullptr) return out;

  // Derivatives over columns 4..8 of the terms that see those states.
  std::array<double, 5> ds0, dfb, din;  // index j - 4
  {
    const double dx0[5] = {over(T.r_a_r_e * a.slope, r_chain, T.inv_chain), T.r_a_over_chain,
                           -T.r_a_over_chain, -T.in_k + T.r_a_over_chain, -T.in_k};
    const double dfb0[5] = {over(-r_e * a.slope, r_chain, T.inv_chain), -T.inv_chain, T.inv_chain,
                            -T.inv_chain, 0};
    const double din0[5] = {0, 0, 0, -T.e_k, -T.e_k};
#pragma GCC unroll 9
    for (std::size_t j = 0; j < 5; ++j) {
      ds0[j] = g[0] * dx0[j];
      dfb[j] = dfb0[j] - k_fb * ds0[j];
      din[j] = din0[j] + k_in * ds0[j];
    }
  }
  const double da4 = a.slope;  // d A / d y4
  const double dout4 = b.slope + T.inv_load;

  if (jacobian != nullptr) {
    double* J = jacobian->data();
    J[0 * N + 0] = -c0 * g[1];
    J[1 * N + 0] = c1 * g[1];
    J[1 * N + 1] = -c1 * g[2];
    J[2 * N + 1] = c2 * g[2];
    J[2 * N + 2] = -c2 * g[3];
    J[3 * N + 2] = T.c3_i3 * g[3];
    J[3 * N + 3] = -T.c3_i3 * g[4];
    J[3 * N + 4] = -c3 * dout4;
    J[4 * N + 2] = J[3 * N + 2];
    J[4 * N + 3] = J[3 * N + 3];
    J[4 * N + 4] = J[3 * N + 4] - over(dout4, p.output_coupling_capacitance, T.inv_c_out);
#pragma GCC unroll 9
    for (std::size_t j = 0; j < 5; ++j) {
      const std::size_t col = j + 4;
      J[0 * N + col] = -c0 * ds0[j];
      J[5 * N + col] = over(dfb[j], p.feedback_coupling_capacitance, T.inv_c_fb);
      J[6 * N + col] =
          over(-(col == kShunt ? T.inv_shunt : 0.0) - (col == kOutputInput ? da4 : 0.0) - dfb[j],
               p.output_shunt_capacitance, T.inv_c_shunt);
      J[7 * N + col] = over(dfb[j] + din[j] - (col == kBias ? T.inv_bias : 0.0), p.bias_capacitance,
                            T.inv_c_bias);
      J[8 * N + col] = over(din[j], p.input_coupling_capacitance, T.inv_c_in);
    }
  }
  if (output_gradient != nullptr) {
#pragma GCC unroll 9
    for (std::size_t j = 0; j < 5; ++j) {
      const std::size_t col = j + 4;
      const double dA = col == kOutputInput ? da4 : 0.0;
      (*output_gradient)[col] =
          (col == kShunt ? 1.0 : 0.0) - r_e * (dA + dfb[j]) - p.output_resistance * dA;
    }
  }
  return out;
}

}  // namespace

KORVEL_HOT LadderEval stage_solve(const LadderParams& p, const LadderTerms& T, const LadderState& y,
                                  const LadderDrive& d, LadderJacobian* jacobian,
                                  LadderState* output_gradient,
                                  LadderTanhStates& tanh_states) noexcept {
  if (d.economy) return stage_solve_with<true>(p, T, y, d, jacobian, output_gradient, tanh_states);
  return stage_solve_with<false>(p, T, y, d, jacobian, output_gradient, tanh_states);
}

TanhPairSolution tanh_series(double a, double b, double c) noexcept {
  return linear_pair(a, b, c);
}

LadderEval vcf_stage_solve(const LadderParams& p, const LadderState& y, const LadderDrive& d,
                           LadderJacobian* jacobian, LadderState* output_gradient,
                           LadderTanhStates& tanh_states) noexcept {
  return stage_solve(p, ladder_terms(p, d), y, d, jacobian, output_gradient, tanh_states);
}

namespace {

// Solves (I - h J) delta = r for the ladder's sparsity pattern: stages 1 to 3
// and the output input chain follow delta0 (and delta4), leaving a 5x5 system
// in (delta0, delta5 .. delta8) for partial-pivoting elimination. With `fast`
// every division by a pivot becomes a multiplication by its reciprocal.
[[gnu::always_inline]] inline void solve_ladder_system(const LadderJacobian& J, double h,
                                                       const LadderState& r, bool fast,
                                                       LadderState& delta) {
  const auto m = [&](std::size_t i, std::size_t j) {
    return (i == j ? 1.0 : 0.0) - h * J[i * N + j];
  };
  const auto over = [fast](double num, double den) { return fast ? num * (1 / den) : num / den; };
  const double m11 = m(1, 1);
  const double a1 = over(r[1], m11);
  const double b1 = over(-m(1, 0), m11);
  const double m22 = m(2, 2);
  const double a2 = over(r[2] - m(2, 1) * a1, m22);
  const double b2 = over(-m(2, 1) * b1, m22);
  const double m33 = m(3, 3);
  const double a3 = over(r[3] - m(3, 2) * a2, m33);
  const double b3 = over(-m(3, 2) * b2, m33);
  const double c3 = over(-m(3, 4), m33);
  const double m44 = m(4, 4) + m(4, 3) * c3;
  const double a4 = over(r[4] - m(4, 2) * a2 - m(4, 3) * a3, m44);
  const double b4 = over(-(m(4, 2) * b2 + m(4, 3) * b3), m44);

  constexpr std::size_t rows[5] = {0, 5, 6, 7, 8};
  double A[5][6];
#pragma GCC unroll 9
  for (std::size_t q = 0; q < 5; ++q) {
    const std::size_t i = rows[q];
    A[q][0] = (i == 0 ? m(0, 0) : 0.0) + m(i, 4) * b4;
#pragma GCC unroll 9
    for (std::size_t c = 1; c < 5; ++c) A[q][c] = m(i, c + 4);
    A[q][5] = r[i] - m(i, 4) * a4;
  }
  double inv[5];
#pragma GCC unroll 5
  for (std::size_t c = 0; c < 5; ++c) {
    std::size_t best = c;
#pragma GCC unroll 9
    for (std::size_t q = c + 1; q < 5; ++q) {
      if (std::fabs(A[q][c]) > std::fabs(A[best][c])) best = q;
    }
    if (best != c) std::swap(A[best], A[c]);
    const double pivot = A[c][c];
    inv[c] = 1 / pivot;
    if (!(std::fabs(pivot) >= kTinyPivot)) continue;
      // Column c below the pivot is never read again, so it is not cleared.
#pragma GCC unroll 4
    for (std::size_t q = c + 1; q < 5; ++q) {
      const double f = fast ? A[q][c] * inv[c] : A[q][c] / pivot;
#pragma GCC unroll 5
      for (std::size_t cc = c + 1; cc < 6; ++cc) A[q][cc] -= f * A[c][cc];
    }
  }
  double z[5];
#pragma GCC unroll 5
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t c = 4 - k;
    double v = A[c][5];
#pragma GCC unroll 9
    for (std::size_t cc = c + 1; cc < 5; ++cc) v -= A[c][cc] * z[cc];
    const double pivot = A[c][c];
    z[c] = std::fabs(pivot) < kTinyPivot ? 0.0 : (fast ? v * inv[c] : v / pivot);
  }
  delta[0] = z[0];
#pragma GCC unroll 9
  for (std::size_t c = 1; c < 5; ++c) delta[c + 4] = z[c];
  delta[4] = a4 + b4 * delta[0];
  delta[1] = a1 + b1 * delta[0];
  delta[2] = a2 + b2 * delta[0];
  delta[3] = a3 + b3 * delta[0] + c3 * delta[4];
}

// J * v over the ladder's sparsity pattern.
[[gnu::always_inline]] inline void jacobian_times(const LadderJacobian& J, const LadderState& v,
                                                  LadderState& out) {
  out[0] = J[0] * v[0];
#pragma GCC unroll 9
  for (std::size_t c = 4; c < N; ++c) out[0] += J[c] * v[c];
  out[1] = J[N] * v[0] + J[N + 1] * v[1];
  out[2] = J[2 * N + 1] * v[1] + J[2 * N + 2] * v[2];
#pragma GCC unroll 9
  for (std::size_t i = 3; i < 5; ++i) {
    out[i] = J[i * N + 2] * v[2] + J[i * N + 3] * v[3] + J[i * N + 4] * v[4];
  }
#pragma GCC unroll 9
  for (std::size_t i = 5; i < N; ++i) {
    out[i] = 0;
#pragma GCC unroll 9
    for (std::size_t c = 4; c < N; ++c) out[i] += J[i * N + c] * v[c];
  }
}

}  // namespace

ResamplerSet::ResamplerSet(std::uint64_t factor, StageDesigner designer)
    : input_interpolator(factor, designer),
      conductance_interpolator(factor, designer),
      output_decimator(factor, designer) {}

void ResamplerSet::use_partial_sums() {
  for (auto* stages :
       {&input_interpolator.stages, &conductance_interpolator.stages, &output_decimator.stages}) {
    for (HalfbandStage& stage : *stages) stage.use_partial_sums();
  }
}

void ResamplerSet::reset() noexcept {
  input_interpolator.reset();
  conductance_interpolator.reset();
  output_decimator.reset();
}

Vcf::Vcf(double sample_rate, std::uint64_t factor)
    : active((check_factor(factor), factor), design_halfband),
      alternate(factor, design_halfband),
      oversampling(factor),
      step(1 / (sample_rate * static_cast<double>(factor))),
      alternate_oversampling(factor),
      half_step_corner(2 * std::numbers::pi * kHalfStepCornerShare * sample_rate),
      output_rest_slope(
          table_hermite(OUTPUT_STAGE_CURRENT, kOutputStageOrigin, kOutputStageStep, 0.0).slope) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (TanhSolveState& t : tanh_states) t = TanhSolveState{nan, CachedTanh{nan, nan}};
}

void Vcf::set_oversampling(std::uint64_t factor) {
  check_factor(factor);
  alternate = ResamplerSet(factor, halfband_stage);
  alternate.use_partial_sums();
  alternate_oversampling = factor;
  bias_table = vcf_bias_table(params, temperature);
  table_temperature_bits = bits_of(temperature);
  table_capacitance_bits = bits_of(params.capacitance);
}

void Vcf::swap_oversampling(std::uint64_t factor) noexcept {
  if (factor == oversampling || factor != alternate_oversampling) return;
  std::swap(active, alternate);
  alternate_oversampling = oversampling;
  step = step * static_cast<double>(oversampling) / static_cast<double>(factor);
  oversampling = factor;
  active.reset();
  rates_valid = false;
  prewarp_valid = false;
  last_conductance = std::numeric_limits<double>::quiet_NaN();
  conductance_repeats = 0;
  held_conductance.fill(0);
}

void Vcf::apply_quality(Quality quality) noexcept {
  const bool eco = quality == Quality::Economy;
  swap_oversampling(eco ? 2 : 4);
  fast_solve = quality != Quality::Precise;
  if (eco != economy) {
    economy = eco;
    newton_tolerance = eco ? 1e-4 : 1e-10;
    cached_current = std::numeric_limits<double>::quiet_NaN();
  }
}

KORVEL_HOT void Vcf::update_bias_point(double current) noexcept {
  if (bias_point_current(current)) return;
  // Economy's form: the logarithm within an ulp of std::log (the last bits
  // may differ).
  if (!(bias_table_serves(current) &&
        bias_point_from_table(bias_table_position(log_economy(current))))) {
    bias_point = vcf_small_signal_entry(params, current, temperature);
  }
  bias_point_made(current);
}

void Vcf::update_prewarp() noexcept {
  if (prewarp_current()) return;
  if (cutoff_limit > 0) {
    const double x = prewarp_argument(bias_point.stage_current[0], bias_point.stage_capacitance[0],
                                      bias_point.stage_thermal_voltage[0], cutoff_limit, step);
    // A corner above the limit, or a bias point that moved it by less than
    // its last bit, leaves x and so the prewarp unchanged.
    if (bits_of(x) != bits_of(prewarp_x)) {
      prewarp = economy ? tan_over_x_economy(x) : std::tan(x) / x;
      prewarp_x = x;
    }
  } else {
    prewarp = 1;
    prewarp_x = std::numeric_limits<double>::quiet_NaN();
  }
  prewarp_made();
}

void Vcf::update_half_prewarp() noexcept {
  if (cutoff_limit > 0) {
    const double x = prewarp_argument(bias_point.stage_current[0], bias_point.stage_capacitance[0],
                                      bias_point.stage_thermal_voltage[0], cutoff_limit, step / 2);
    if (bits_of(x) != bits_of(half_prewarp_x)) {
      half_prewarp = tan_over_x_economy(x);
      half_prewarp_x = x;
    }
  } else {
    half_prewarp = 1;
    half_prewarp_x = std::numeric_limits<double>::quiet_NaN();
  }
}

namespace {

// Vcf::substep in economy (with fast_solve) on the sample's terms, or with
// Half on the terms and prewarp for half a sub-step: the same Newton rule,
// each iteration by eco_eval and eco_correct.
template <bool Half>
[[gnu::always_inline]] inline double economy_substep(Vcf& f, double u) {
  EcoTerms<double>& t = Half ? f.half_terms : f.sample_terms;
  t.u = u;
  const double h = t.h;
  LadderState f_old = f.rates;
  if (!f.rates_valid) {
    const LadderDrive d{u, t.e, f.bias_point, Half ? f.half_prewarp : f.prewarp, true};
    f_old = stage_solve(f.params, ladder_terms(f.params, d), f.state, d, nullptr, nullptr,
                        f.tanh_states)
                .rates;
  }
  // The element-wise steps over the nine states run as two vectors and the
  // last state (the same operations per state).
  using lanes::V;
  const auto get = [](const LadderState& a, std::size_t i) {
    V v;
    __builtin_memcpy(&v, a.data() + i, sizeof v);
    return v;
  };
  const auto put = [](LadderState& a, std::size_t i, const V& v) {
    __builtin_memcpy(a.data() + i, &v, sizeof v);
  };
  const LadderState& state = f.state;
  const double step = Half ? f.step / 2 : f.step;
  const double tolerance = f.newton_tolerance;
  LadderState y;
#pragma GCC unroll 2
  for (std::size_t i = 0; i < 8; i += 4) put(y, i, get(state, i) + step * get(f_old, i));
  y[8] = state[8] + step * f_old[8];
  EcoEval<double> ev;
  EcoCorrection<double> c;
  for (int n = 1;; ++n) {
    eco_eval<double, ScalarEcoOps>(t, y, ev);
    LadderState r;
#pragma GCC unroll 2
    for (std::size_t i = 0; i < 8; i += 4) {
      put(r, i, (get(y, i) - get(state, i)) - h * (get(f_old, i) + get(ev.rates, i)));
    }
    r[8] = (y[8] - state[8]) - h * (f_old[8] + ev.rates[8]);
    eco_correct(t, ev, r, c);
    // A NaN correction never converges.
    lanes::M converged = ~lanes::M{};
#pragma GCC unroll 2
    for (std::size_t i = 0; i < 8; i += 4) {
      const V d = get(c.delta, i);
      put(y, i, get(y, i) - d);
      converged &= lanes::vabs(d) < tolerance;
    }
    y[8] -= c.delta[8];
    // The second iteration is accepted whatever its correction.
    if (n == kEconomyNewtonIterations ||
        (lanes::all_of(converged) && std::fabs(c.delta[8]) < tolerance)) {
      break;
    }
  }
  f.state = y;
  f.rates = c.rates;
  f.rates_valid = true;
  return c.output;
}

}  // namespace

KORVEL_HOT double Vcf::substep(double u, double e) noexcept {
  const LadderDrive d{u, e, bias_point, prewarp, economy};
  const LadderTerms terms = ladder_terms(params, d);
  const double h = step / 2;
  const LadderState f_old =
      rates_valid ? rates
                  : stage_solve(params, terms, state, d, nullptr, nullptr, tanh_states).rates;
  LadderState y;
#pragma GCC unroll 9
  for (std::size_t i = 0; i < N; ++i) y[i] = state[i] + step * f_old[i];

  const int iterations = economy ? kEconomyNewtonIterations : kNewtonIterations;
  for (int n = 1; n <= iterations; ++n) {
    const LadderEval ev =
        stage_solve(params, terms, y, d, &jacobian, &output_gradient, tanh_states);
    LadderState r;
#pragma GCC unroll 9
    for (std::size_t i = 0; i < N; ++i) r[i] = (y[i] - state[i]) - h * (f_old[i] + ev.rates[i]);
    LadderState delta;
    solve_ladder_system(jacobian, h, r, fast_solve, delta);
    bool converged = true;  // a NaN correction never converges
#pragma GCC unroll 9
    for (std::size_t i = 0; i < N; ++i) {
      y[i] -= delta[i];
      converged = converged && std::fabs(delta[i]) < newton_tolerance;
    }
    if (converged || (economy && n == iterations)) {
      state = y;
      LadderState jd;
      jacobian_times(jacobian, delta, jd);
      double out = ev.output;
#pragma GCC unroll 9
      for (std::size_t i = 0; i < N; ++i) {
        rates[i] = ev.rates[i] - jd[i];
        out -= output_gradient[i] * delta[i];
      }
      rates_valid = true;
      return out;
    }
  }
  state = y;
  const LadderEval ev = stage_solve(params, terms, state, d, nullptr, nullptr, tanh_states);
  rates = ev.rates;
  rates_valid = true;
  return ev.output;
}

KORVEL_HOT void Vcf::begin_tick(double u, double e, double cutoff_current,
                                std::array<double, 8>& inputs) noexcept {
  interpolate_inputs(u, e, inputs);
  // The bias point and prewarp depend only on the cutoff current, the
  // temperature and the limit, all fixed for this sample.
  update_bias_point(cutoff_current);
  update_prewarp();
  if (economy && fast_solve) {
    update_eco_settings();
    // Half steps keep their own terms (half_step_substeps).
    if (half_steps) return;
    const double e0 = substep_conductance(0);
    // The bias point and prewarp part only when either was recomputed.
    if (!eco_sample_valid) {
      eco_sample(sample_terms, bias_point, prewarp, e0);
      eco_sample_valid = true;
    } else if (bits_of(e0) != bits_of(sample_terms.e)) {
      const LadderBiasPoint& E = bias_point;
      eco_conductance(sample_terms, e0, E.input_base_current, E.input_degeneration,
                      E.input_thermal_voltage);
    }
  }
}

KORVEL_HOT double Vcf::tick(double u, double e, double cutoff_current) noexcept {
  FastMathScope fast(fast_solve);
  const std::size_t n = oversampling;
  std::array<double, 8> inputs{};
  begin_tick(u, e, cutoff_current, inputs);
  const bool eco = economy && fast_solve;
  if (eco && half_steps) [[unlikely]] {
    return half_step_substeps(inputs);
  }
  double result = 0;
  std::array<double, 8> outs;
  for (std::size_t k = 0; k < n; ++k) {
    if (eco) {
      // The terms follow the sub-step's conductance.
      const double e_k = substep_conductance(k);
      if (bits_of(e_k) != bits_of(sample_terms.e)) {
        const LadderBiasPoint& E = bias_point;
        eco_conductance(sample_terms, e_k, E.input_base_current, E.input_degeneration,
                        E.input_thermal_voltage);
      }
      outs[k] = economy_substep<false>(*this, inputs[k]);
    } else {
      outs[k] = substep(inputs[k], substep_conductance(k));
    }
  }
  if (n == 2) {
    if (const std::optional<double> y = active.output_decimator.push2(outs[0], outs[1])) {
      result = *y;
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      if (const std::optional<double> y = active.output_decimator.push(outs[k])) result = *y;
    }
  }
  return result;
}

// Each sub-step of the sample as two trapezoidal steps of half its size with
// the prewarp for that size: the first on the mid-point of the previous and
// this sub-step's input (the first sub-step's own input where half steps
// begin), the second on this sub-step's input, both at this sub-step's
// conductance; the second's output goes to the decimator. The carried rates
// are dy/dt, whatever the step, so a switch between sub-steps and half steps
// keeps the state and the rates.
KORVEL_HOT double Vcf::half_step_substeps(const std::array<double, 8>& inputs) noexcept {
  EcoTerms<double>& t = half_terms;
  const LadderBiasPoint& E = bias_point;
  if (!half_settings_valid) {
    eco_settings(t, params, step / 4);
    half_settings_valid = true;
    half_sample_valid = false;
  }
  if (!half_sample_valid) {
    eco_sample(t, E, half_prewarp, substep_conductance(0));
    half_sample_valid = true;
  }
  std::array<double, 2> outs;
  double previous = half_steps_begin ? inputs[0] : last_input;
  half_steps_begin = false;
#pragma GCC unroll 1
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t k = j / 2;
    const bool first = j % 2 == 0;
    if (first) {
      const double e_k = substep_conductance(k);
      if (bits_of(e_k) != bits_of(t.e)) {
        eco_conductance(t, e_k, E.input_base_current, E.input_degeneration,
                        E.input_thermal_voltage);
      }
    }
    const double u = first ? (previous + inputs[k]) * 0.5 : inputs[k];
    const double y = economy_substep<true>(*this, u);
    if (!first) {
      outs[k] = y;
      previous = inputs[k];
    }
  }
  last_input = inputs[1];
  const std::optional<double> y = active.output_decimator.push2(outs[0], outs[1]);
  return y ? *y : 0.0;
}

}  // namespace korvel
