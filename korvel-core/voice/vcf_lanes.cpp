// The ladder's economy sub-step for up to four filters in vector lanes: the
// stage equations, their Jacobian, the hand-reduced linear solve with its 5x5
// partial-pivoting elimination, and the Newton loop with first-order
// acceptance, each written as the scalar form in vcf.cpp computes it (same
// operations, same order) so that every lane keeps its filter's bits.
#include "korvel-core/voice/vcf_lanes.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/stop.hpp"
#include "korvel-core/voice/lane_vectors.hpp"
#include "korvel-core/voice/vcf_terms.hpp"

namespace korvel {

namespace {

using namespace lanes;
// The code below is written out by hand for nine states. States 0 to 3 feed tanh pairs 1 to 4 and
// form a chain, while states 4 to 8 are coupled through the output, feedback, shunt, bias and
// input currents. Changing the count means rewriting the Jacobian pattern, the solve and the
// unroll counts.
constexpr std::size_t N = kLadderStates;
// A pivot smaller than this in magnitude counts as singular: lane_solve skips its elimination step
// and sets its unknown to zero.
constexpr double kTinyPivot = 1e-300;

KORVEL_LANE V tanh_economy(const V& x) {
  return tanh_lanes<true>(x);
}

// One sub-step's inputs and terms, lane by lane.
struct LaneTerms {
  V u, e;
  // From k to inv_w these are copied out of ladder_terms per lane, except i3, which comes from the
  // bias point. Only u, e and the terms that retune_conductance rewrites may change between the
  // two sub-steps.
  V k, inv_chain, r_a, r_a_over_chain, r_a_r_e, in_k, e_k, k_fb, k_in;
  V c0, c1, c2, c3, c3_i3, i3;
  V inv_load, inv_shunt, inv_bias, inv_c_out, inv_c_fb, inv_c_shunt, inv_c_bias, inv_c_in;
  std::array<V, 5> inv_w;
  V r_in, r_e, r_out;
};

using LaneState = std::array<V, N>;
using LaneJacobian = std::array<std::array<V, N>, N>;

struct LaneEval {
  // These are the rates at the y given to lane_stage, before the Newton correction. lane_substep
  // moves them to the corrected state itself.
  LaneState rates;
  V output;
  // lane_stage writes entries 4 to 8 only, so the caller must zero the struct first, because the
  // output correction sums over all nine.
  LaneState gradient;  // d output / d y; zero outside 4..8
};

struct LaneHermite {
  V value, slope;
};

// hermite_at<true> of one table at interior positions (an interval with a
// point on either side), its weights in lanes: the same expressions.
KORVEL_LANE LaneHermite lane_hermite(const double* p, const std::array<std::size_t, L>& i,
                                     const std::array<V, 8>& w) {
  // The caller guarantees 1 <= i <= n - 3 in every lane, so that i - 1 and i + 2 both stay inside
  // the table.
  V before, at, after, beyond;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    before[l] = p[i[l] - 1];
    at[l] = p[i[l]];
    after[l] = p[i[l] + 1];
    beyond[l] = p[i[l] + 2];
  }
  // The tangents are central differences per interval, not per unit of x. That is why only the
  // slope below is scaled by 1 / kOutputStageStep.
  const V m0 = (after - before) / 2;
  const V m1 = (beyond - at) / 2;
  const V value = w[0] * at + w[1] * m0 + w[2] * after + w[3] * m1;
  const V slope = (w[4] * at + w[5] * m0 + w[6] * after + w[7] * m1) * (1 / kOutputStageStep);
  return {value, slope};
}

// The output stage's two tables at x: hermite_position<true> and
// hermite_at<true>, in lanes where every lane falls in an interior interval,
// else lane by lane.
KORVEL_LANE void lane_output_stage(const V& x, LaneHermite& a, LaneHermite& b) {
  constexpr std::size_t n = kOutputStageRows;
  const V u = (x - kOutputStageOrigin) * (1 / kOutputStageStep);
  // Intervals 1 .. n - 3 (a NaN u fails both and goes lane by lane).
  if (all((u >= 1.0) & (u < static_cast<double>(n - 2)))) {
    std::array<std::size_t, L> i;
    V fl;
#pragma GCC unroll 4
    for (std::size_t l = 0; l < L; ++l) {
      // The range test above keeps floor(u) within 1 .. n - 3. For u = 3.25 this gives i = 3 and t
      // = 0.25, so points 2 to 5 are read.
      i[l] = saturating_index(std::floor(u[l]), n - 1);
      fl[l] = static_cast<double>(i[l]);
    }
    const V t = u - fl;
    const V t2 = t * t;
    const V t3 = t2 * t;
    // The first four weights give the value and the last four its derivative in t. At t = 0 they
    // are 1, 0, 0, 0 and 0, 1, 0, 0, so the result is the table point itself with slope m0. At t =
    // 0.5 the value weights are 0.5, 0.125, 0.5 and -0.125.
    const std::array<V, 8> w = {
        2 * t3 - 3 * t2 + 1, t3 - 2 * t2 + t,    3 * t2 - 2 * t3, t3 - t2,
        6 * t2 - 6 * t,      3 * t2 - 4 * t + 1, 6 * t - 6 * t2,  3 * t2 - 2 * t};
    a = lane_hermite(OUTPUT_STAGE_CURRENT.data(), i, w);
    b = lane_hermite(OUTPUT_STAGE_INPUT_CURRENT.data(), i, w);
    return;
  }
  // One lane outside the interior sends all lanes through the scalar read, which handles the
  // table's ends. Both results are cleared first because the loop fills them one element at a
  // time.
  a = b = LaneHermite{};
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    const HermitePosition at =
        hermite_position<true>(kOutputStageRows, kOutputStageOrigin, kOutputStageStep, x[l]);
    const HermiteValue av = hermite_at<true>(OUTPUT_STAGE_CURRENT, at);
    const HermiteValue bv = hermite_at<true>(OUTPUT_STAGE_INPUT_CURRENT, at);
    a.value[l] = av.value;
    a.slope[l] = av.slope;
    b.value[l] = bv.value;
    b.slope[l] = bv.slope;
  }
}

// stage_solve_with<true> of vcf.cpp with its Jacobian, lane by lane.
KORVEL_LANE void lane_stage(const LaneTerms& T, const LaneState& y, LaneEval& ev, LaneJacobian& J) {
  LaneHermite a, b;
  lane_output_stage(y[4], a, b);
  const V a_value = a.value, a_slope = a.slope, b_value = b.value, b_slope = b.slope;
  // Input current after the divider formed by the drive's conductance and r_in: k = 1 / (1 + e
  // r_in) already solves that loop, so no iteration is needed here.
  const V i_in = (T.u - (y[kBias] + y[kInputCoupling]) * T.e) * T.k;
  const V i_fb = (y[kShunt] - T.r_e * a_value - y[kFeedbackCoupling] - y[kBias]) * T.inv_chain;
  std::array<V, 5> x;
  // Pair 0 is driven by the two currents, and pairs 1 to 4 each by the state before them. The
  // Jacobian's sparsity follows from this: g[1] to g[4] appear only in columns 0 to 3, while pair
  // 0 reaches columns 4 to 8.
  x[0] = T.r_in * i_in - T.r_a * i_fb;
#pragma GCC unroll 4
  for (std::size_t j = 1; j < 5; ++j) x[j] = y[j - 1];
  std::array<V, 5> s, g;
#pragma GCC unroll 5
  for (std::size_t j = 0; j < 5; ++j) {
    s[j] = tanh_economy(x[j] * T.inv_w[j]);
    // The derivative of tanh(x inv_w) in x, taken from the tanh value itself. With s = 0.6 it is
    // 0.64 inv_w.
    g[j] = (1.0 - s[j] * s[j]) * T.inv_w[j];
  }
  // Pair 0's base current shifts both currents in proportion to s[0]. The pair's own drive x[0]
  // was formed from the uncorrected currents, so the correction is explicit, and the derivatives
  // below follow the same order.
  const V i_fb2 = i_fb - T.k_fb * s[0];
  const V i_in2 = i_in + T.k_in * s[0];
  const V i_out = b_value + y[kOutputInput] * T.inv_load;

  LaneState& rate = ev.rates;
  rate[0] = -T.c0 * (s[0] + s[1]);
  rate[1] = T.c1 * (s[1] - s[2]);
  rate[2] = T.c2 * (s[2] - s[3]);
  rate[3] = T.c3 * (T.i3 * (s[3] - s[4]) - i_out);
  // The two rates share the whole of rate[3], which is why row 4 of the Jacobian copies row 3 and
  // adds one term in column 4.
  rate[4] = rate[3] - i_out * T.inv_c_out;
  rate[5] = i_fb2 * T.inv_c_fb;
  rate[6] = (-(y[kShunt] * T.inv_shunt) - a_value - i_fb2) * T.inv_c_shunt;
  rate[7] = (i_fb2 + i_in2 - y[kBias] * T.inv_bias) * T.inv_c_bias;
  rate[8] = i_in2 * T.inv_c_in;
  ev.output = y[kShunt] - T.r_e * (a_value + i_fb2) - T.r_out * a_value;

  const V zero = splat(0.0);
  // Derivatives of x[0], i_fb and i_in in states 4 to 8, before the base-current correction.
  // Element j belongs to column j + 4. The loop below applies the chain rule through s[0] to get
  // those of the corrected currents.
  const std::array<V, 5> dx0 = {T.r_a_r_e * a_slope * T.inv_chain, T.r_a_over_chain,
                                -T.r_a_over_chain, -T.in_k + T.r_a_over_chain, -T.in_k};
  const std::array<V, 5> dfb0 = {-T.r_e * a_slope * T.inv_chain, -T.inv_chain, T.inv_chain,
                                 -T.inv_chain, zero};
  const std::array<V, 5> din0 = {zero, zero, zero, -T.e_k, -T.e_k};
  std::array<V, 5> ds0, dfb, din;
#pragma GCC unroll 5
  for (std::size_t j = 0; j < 5; ++j) {
    ds0[j] = g[0] * dx0[j];
    dfb[j] = dfb0[j] - T.k_fb * ds0[j];
    din[j] = din0[j] + T.k_in * ds0[j];
  }
  const V da4 = a_slope;
  const V dout4 = b_slope + T.inv_load;

  // Only entries that can be nonzero are written. lane_solve and lane_jacobian_times read exactly
  // this pattern, so a new dependency in the equations must be added in all three places.
  J[0][0] = -T.c0 * g[1];
  J[1][0] = T.c1 * g[1];
  J[1][1] = -T.c1 * g[2];
  J[2][1] = T.c2 * g[2];
  J[2][2] = -T.c2 * g[3];
  J[3][2] = T.c3_i3 * g[3];
  J[3][3] = -T.c3_i3 * g[4];
  J[3][4] = -T.c3 * dout4;
  J[4][2] = J[3][2];
  J[4][3] = J[3][3];
  J[4][4] = J[3][4] - dout4 * T.inv_c_out;
#pragma GCC unroll 5
  for (std::size_t j = 0; j < 5; ++j) {
    const std::size_t col = j + 4;
    J[0][col] = -T.c0 * ds0[j];
    J[5][col] = dfb[j] * T.inv_c_fb;
    J[6][col] =
        (-(col == kShunt ? T.inv_shunt : zero) - (col == kOutputInput ? da4 : zero) - dfb[j]) *
        T.inv_c_shunt;
    J[7][col] = (dfb[j] + din[j] - (col == kBias ? T.inv_bias : zero)) * T.inv_c_bias;
    J[8][col] = din[j] * T.inv_c_in;
    const V dA = col == kOutputInput ? da4 : zero;
    // The derivative of ev.output, term by term: the shunt state enters directly, and a_value
    // enters through both r_e and r_out.
    ev.gradient[col] = (col == kShunt ? splat(1.0) : zero) - T.r_e * (dA + dfb[j]) - T.r_out * dA;
  }
}

// solve_ladder_system of vcf.cpp in its reciprocal form, lane by lane; the
// pivot rows are chosen per lane and swapped by masks.
KORVEL_LANE void lane_solve(const LaneJacobian& J, const V& h, const LaneState& r,
                            LaneState& delta) {
  // Entries of I - hJ, the matrix of the trapezoidal Newton step. Off the diagonal, 0.0 - x yields
  // +0 when x is +0, where a plain negation would yield -0, so the form matters for identical
  // bits.
  const auto m = [&](std::size_t i, std::size_t j) {
    return i == j ? 1.0 - h * J[i][j] : 0.0 - h * J[i][j];
  };
  // Multiplying by a rounded reciprocal can differ from a direct division in the last bit, so this
  // must stay in step with the scalar reciprocal form.
  const auto over = [](const V& num, const V& den) { return num * (1.0 / den); };
  // Rows 1 to 4 are eliminated by substitution. Each unknown becomes a + b delta[0], with delta[3]
  // also carrying c3 delta[4] until row 4 resolves it. The order is fixed, since a2 needs a1, a3
  // needs a2, and m44 needs c3.
  const V m11 = m(1, 1);
  const V a1 = over(r[1], m11);
  const V b1 = over(-m(1, 0), m11);
  const V m22 = m(2, 2);
  const V a2 = over(r[2] - m(2, 1) * a1, m22);
  const V b2 = over(-m(2, 1) * b1, m22);
  const V m33 = m(3, 3);
  const V a3 = over(r[3] - m(3, 2) * a2, m33);
  const V b3 = over(-m(3, 2) * b2, m33);
  const V c3 = over(-m(3, 4), m33);
  const V m44 = m(4, 4) + m(4, 3) * c3;
  const V a4 = over(r[4] - m(4, 2) * a2 - m(4, 3) * a3, m44);
  const V b4 = over(-(m(4, 2) * b2 + m(4, 3) * b3), m44);

  // Rows 0 and 5 to 8 remain, with unknowns 0 and 5 to 8. Replacing delta[4] by a4 + b4 delta[0]
  // adds m(i, 4) b4 to the first column and moves m(i, 4) a4 to the right-hand side, held in
  // column 5.
  constexpr std::size_t rows[5] = {0, 5, 6, 7, 8};
  V A[5][6];
#pragma GCC unroll 5
  for (std::size_t q = 0; q < 5; ++q) {
    const std::size_t i = rows[q];
    A[q][0] = (i == 0 ? m(0, 0) : splat(0.0)) + m(i, 4) * b4;
#pragma GCC unroll 4
    for (std::size_t c = 1; c < 5; ++c) A[q][c] = m(i, c + 4);
    A[q][5] = r[i] - m(i, 4) * a4;
  }
  V inv[5];
#pragma GCC unroll 5
  for (std::size_t c = 0; c < 5; ++c) {
    // The first row of largest magnitude, per lane.
    M best = M{} + static_cast<std::int64_t>(c);
    V best_magnitude = vabs(A[c][c]);
#pragma GCC unroll 4
    for (std::size_t q = c + 1; q < 5; ++q) {
      const V magnitude = vabs(A[q][c]);
      // The strict comparison keeps the earlier row on a tie, and a NaN magnitude never replaces
      // the current best, because comparisons with NaN are false.
      const M larger = magnitude > best_magnitude;
      best_magnitude = sel(larger, magnitude, best_magnitude);
      best = larger ? M{} + static_cast<std::int64_t>(q) : best;
    }
#pragma GCC unroll 4
    // Each lane may need a different row, so all candidates are visited and only matching lanes
    // exchange. With best rows 2, 2, 3, 2 at c = 1, lanes 0, 1 and 3 swap at q = 2 and lane 2 at q
    // = 3. Columns before c are left alone, as nothing reads them again.
    for (std::size_t q = c + 1; q < 5; ++q) {
      const M swap = best == static_cast<std::int64_t>(q);
      if (!any(swap)) continue;
#pragma GCC unroll 6
      for (std::size_t cc = c; cc < 6; ++cc) {
        const V row_c = A[c][cc];
        A[c][cc] = sel(swap, A[q][cc], row_c);
        A[q][cc] = sel(swap, row_c, A[q][cc]);
      }
    }
    const V pivot = A[c][c];
    // A zero pivot makes this infinite in its lane. The masks at the update and in the back
    // substitution discard whatever is computed from it.
    inv[c] = 1.0 / pivot;
    // A NaN pivot fails this test and skips the elimination, but it also fails the less-than test
    // below, so its NaN still reaches delta and keeps the lane from converging in the first
    // iteration.
    const M eliminate = vabs(pivot) >= kTinyPivot;
    if (!any(eliminate)) continue;
#pragma GCC unroll 4
    for (std::size_t q = c + 1; q < 5; ++q) {
      const V f = A[q][c] * inv[c];
#pragma GCC unroll 5
      // Column c below the pivot is not cleared, because later steps only read columns to its
      // right.
      for (std::size_t cc = c + 1; cc < 6; ++cc) {
        A[q][cc] = sel(eliminate, A[q][cc] - f * A[c][cc], A[q][cc]);
      }
    }
  }
  V z[5];
#pragma GCC unroll 5
  // Back substitution from the last unknown up: z[c] needs every z after it.
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t c = 4 - k;
    V v = A[c][5];
#pragma GCC unroll 4
    for (std::size_t cc = c + 1; cc < 5; ++cc) v -= A[c][cc] * z[cc];
    z[c] = sel(vabs(A[c][c]) < kTinyPivot, splat(0.0), v * inv[c]);
  }
  delta[0] = z[0];
#pragma GCC unroll 4
  for (std::size_t c = 1; c < 5; ++c) delta[c + 4] = z[c];
  // delta[4] has to come before delta[3], whose expression still contains it.
  delta[4] = a4 + b4 * delta[0];
  delta[1] = a1 + b1 * delta[0];
  delta[2] = a2 + b2 * delta[0];
  delta[3] = a3 + b3 * delta[0] + c3 * delta[4];
}

// jacobian_times of vcf.cpp.
KORVEL_LANE void lane_jacobian_times(const LaneJacobian& J, const LaneState& v, LaneState& out) {
  // The product uses only the entries lane_stage writes, and sums from left to right.
  // Floating-point addition is not associative, so regrouping the terms could change bits.
  out[0] = J[0][0] * v[0];
#pragma GCC unroll 5
  for (std::size_t c = 4; c < N; ++c) out[0] += J[0][c] * v[c];
  out[1] = J[1][0] * v[0] + J[1][1] * v[1];
  out[2] = J[2][1] * v[1] + J[2][2] * v[2];
#pragma GCC unroll 2
  for (std::size_t i = 3; i < 5; ++i) out[i] = J[i][2] * v[2] + J[i][3] * v[3] + J[i][4] * v[4];
#pragma GCC unroll 4
  for (std::size_t i = 5; i < N; ++i) {
    out[i] = splat(0.0);
#pragma GCC unroll 5
    for (std::size_t c = 4; c < N; ++c) out[i] += J[i][c] * v[c];
  }
}

// What one lane's filter brings to the sample's two sub-steps: its terms
// for the first sub-step's drive, its state and rates, and what the terms
// that follow the input conductance are made of.
struct LaneFilter {
  LaneTerms T;
  LaneState state, f_old;
  V step, tolerance;
  // Kept outside T because lane_stage does not need them. Only retune_conductance uses them, to
  // rebuild k_in and pair 0's width.
  V r_a, input_base_current, input_degeneration, vt2_input;
};

// Fills lane l of every vector in F, which starts uninitialised, so it must run for all L lanes
// before any vector arithmetic. Valid rates from the previous sub-step are reused; otherwise one
// stage evaluation at the current state supplies them.
void gather_lane(Vcf& f, std::size_t l, double u, double e, LaneFilter& F) {
  const LadderDrive d{u, e, f.bias_point, f.prewarp, f.economy};
  const LadderTerms t = ladder_terms(f.params, d);
  const LadderState rates =
      f.rates_valid ? f.rates
                    : stage_solve(f.params, t, f.state, d, nullptr, nullptr, f.tanh_states).rates;
  LaneTerms& T = F.T;
  T.u[l] = u;
  T.e[l] = e;
  T.k[l] = t.k;
  T.inv_chain[l] = t.inv_chain;
  T.r_a[l] = t.r_a;
  T.r_a_over_chain[l] = t.r_a_over_chain;
  T.r_a_r_e[l] = t.r_a_r_e;
  T.in_k[l] = t.in_k;
  T.e_k[l] = t.e_k;
  T.k_fb[l] = t.k_fb;
  T.k_in[l] = t.k_in;
  T.c0[l] = t.c0;
  T.c1[l] = t.c1;
  T.c2[l] = t.c2;
  T.c3[l] = t.c3;
  T.c3_i3[l] = t.c3_i3;
  T.i3[l] = f.bias_point.stage_current[3];
  T.inv_load[l] = t.inv_load;
  T.inv_shunt[l] = t.inv_shunt;
  T.inv_bias[l] = t.inv_bias;
  T.inv_c_out[l] = t.inv_c_out;
  T.inv_c_fb[l] = t.inv_c_fb;
  T.inv_c_shunt[l] = t.inv_c_shunt;
  T.inv_c_bias[l] = t.inv_c_bias;
  T.inv_c_in[l] = t.inv_c_in;
  for (std::size_t j = 0; j < 5; ++j) T.inv_w[j][l] = t.inv_w[j];
  T.r_in[l] = f.params.input_resistance;
  T.r_e[l] = f.params.output_emitter_resistance;
  T.r_out[l] = f.params.output_resistance;
  for (std::size_t i = 0; i < N; ++i) {
    F.state[i][l] = f.state[i];
    F.f_old[i][l] = rates[i];
  }
  F.step[l] = f.step;
  F.tolerance[l] = f.newton_tolerance;
  F.r_a[l] = t.r_a;
  F.input_base_current[l] = f.bias_point.input_base_current;
  F.input_degeneration[l] = f.bias_point.input_degeneration;
  F.vt2_input[l] = t.vt2[0];
}

// The terms of ladder_terms that follow the input conductance e, for a new
// e with everything else unchanged (the same expressions).
KORVEL_LANE void retune_conductance(LaneFilter& F, const V& e) {
  // k must be renewed before the rest, which all use it. With e r_in = 0.25, k becomes 0.8 and
  // in_k 0.2. Of the five pair widths only that of pair 0 depends on e, so inv_w[1] to inv_w[4]
  // stay.
  LaneTerms& T = F.T;
  T.e = e;
  T.k = 1.0 / (1.0 + e * T.r_in);
  T.in_k = T.r_in * e * T.k;
  T.e_k = e * T.k;
  const V deg0 = ((1.0 - T.r_a_over_chain) * F.r_a + T.r_in * T.k) * F.input_base_current +
                 F.input_degeneration;
  T.k_in = T.r_in * e * F.input_base_current * T.k;
  T.inv_w[0] = 1.0 / (deg0 + F.vt2_input);
}

// One economy sub-step of every lane: Vcf::substep lane by lane, on the
// state and rates in F.
KORVEL_LANE V lane_substep(LaneFilter& F, std::size_t count) {
  const LaneTerms& T = F.T;
  const LaneState& state = F.state;
  const LaneState& f_old = F.f_old;
  // Half the step, since the trapezoidal rule solves y = state + h (f_old + f(y)).
  const V h = F.step / 2;
  LaneState y;
#pragma GCC unroll 9
  // The Newton start is a forward Euler step over the full step width.
  for (std::size_t i = 0; i < N; ++i) y[i] = state[i] + F.step * f_old[i];

  LaneJacobian J{};
  LaneEval ev{};
  LaneState new_state = state, new_rates{};
  V output{};
  M done = M{};
  // Two Newton iterations; the second is accepted whatever its correction.
  for (int n = 1; n <= 2; ++n) {
    lane_stage(T, y, ev, J);
    LaneState r;
#pragma GCC unroll 9
    // The residual of the trapezoidal equation. lane_solve returns the delta with (I - hJ) delta =
    // r, and y moves by -delta.
    for (std::size_t i = 0; i < N; ++i) r[i] = (y[i] - state[i]) - h * (f_old[i] + ev.rates[i]);
    LaneState delta;
    lane_solve(J, h, r, delta);
    M converged = ~M{};  // a NaN correction never converges
#pragma GCC unroll 9
    for (std::size_t i = 0; i < N; ++i) {
      y[i] -= delta[i];
      converged &= vabs(delta[i]) < F.tolerance;
    }
    // Each lane is accepted once. A lane that converged in the first pass keeps its stored result
    // while the others iterate on, just as if it had been solved alone.
    const M accept = n == 2 ? ~done : converged & ~done;
    LaneState jd;
    lane_jacobian_times(J, delta, jd);
    V o = ev.output;
#pragma GCC unroll 9
    for (std::size_t i = 0; i < N; ++i) {
      new_state[i] = sel(accept, y[i], new_state[i]);
      // The stage was evaluated before the correction, so rates and output are carried to y -
      // delta by their first derivatives. This avoids one more stage evaluation.
      new_rates[i] = sel(accept, ev.rates[i] - jd[i], new_rates[i]);
      o -= ev.gradient[i] * delta[i];
    }
    output = sel(accept, o, output);
    done |= accept;
    // Lanes that hold no filter count as converged.
    M settled = done;
    for (std::size_t l = count; l < L; ++l) settled[l] = -1;
    if (all(settled)) break;
  }
  // State and rates go back into F so that the second sub-step continues from the first without
  // gathering again.
  F.state = new_state;
  F.f_old = new_rates;
  return output;
}

// The two economy sub-steps of `count` filters (2..4) for one sample; u and
// e per sub-step and lane; out the sub-steps' outputs. Unused lanes repeat
// lane 0 and are not written back.
KORVEL_HOT void lane_substeps(Vcf* const* filters, std::size_t count,
                              const std::array<std::array<double, L>, 2>& u,
                              const std::array<std::array<double, L>, 2>& e,
                              std::array<std::array<double, L>, 2>& out) noexcept {
  LaneFilter F;
  for (std::size_t l = 0; l < L; ++l) {
    const std::size_t i = l < count ? l : 0;
    gather_lane(*filters[i], l, u[0][i], e[0][i], F);
  }
  for (std::size_t k = 0; k < 2; ++k) {
    if (k == 1) {
      V u1, e1;
      for (std::size_t l = 0; l < L; ++l) {
        const std::size_t i = l < count ? l : 0;
        u1[l] = u[1][i];
        e1[l] = e[1][i];
      }
      // u appears in no precomputed term, so replacing it is enough.
      F.T.u = u1;
      // The casts compare bit patterns, so +0 and -0 count as different. One changed lane retunes
      // all of them.
      if (any((M)e1 != (M)F.T.e)) retune_conductance(F, e1);
    }
    const V o = lane_substep(F, count);
    for (std::size_t l = 0; l < count; ++l) out[k][l] = o[l];
  }
  for (std::size_t l = 0; l < count; ++l) {
    Vcf& f = *filters[l];
    for (std::size_t i = 0; i < N; ++i) {
      f.state[i] = F.state[i][l];
      f.rates[i] = F.f_old[i][l];
    }
    // The stored rates belong to the stored state, so the next tick can start without evaluating
    // the stage again.
    f.rates_valid = true;
  }
}

}  // namespace

// The filters must be distinct: lane_substeps reads all states before it writes any back, so a
// repeated pointer would not advance twice.
void vcf_tick_lanes(std::span<Vcf* const> filters, std::span<const VcfLaneInput> inputs,
                    std::span<double> outputs) noexcept {
  if (filters.size() > L || inputs.size() != filters.size() || outputs.size() != filters.size()) {
    stop("vcf_tick_lanes: at most four filters, one input and output each");
  }
  std::array<Vcf*, L> lane{};
  std::array<std::size_t, L> slot{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    Vcf& f = *filters[i];
    // The lanes implement only this combination. Other filters are ticked at once on their own
    // path, and slot remembers where each gathered filter's output belongs: with filter 1
    // ineligible out of three, slot starts 0, 2.
    if (f.economy && f.fast_solve && f.oversampling == 2) {
      lane[count] = &f;
      slot[count++] = i;
    } else {
      outputs[i] =
          f.tick(inputs[i].input_current, inputs[i].input_conductance, inputs[i].cutoff_current);
    }
  }
  if (count == 1) {
    const VcfLaneInput& in = inputs[slot[0]];
    outputs[slot[0]] = lane[0]->tick(in.input_current, in.input_conductance, in.cutoff_current);
    return;
  }
  if (count == 0) return;

  // begin_tick is handed room for eight input samples, of which two are used at oversampling 2.
  std::array<std::array<double, 8>, L> up{};
  for (std::size_t l = 0; l < count; ++l) {
    const VcfLaneInput& in = inputs[slot[l]];
    const FastMathScope fast(lane[l]->fast_solve);
    lane[l]->begin_tick(in.input_current, in.input_conductance, in.cutoff_current, up[l]);
  }
  std::array<std::array<double, L>, 2> u{}, e{}, out{};
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t l = 0; l < count; ++l) {
      u[k][l] = up[l][k];
      e[k][l] = lane[l]->substep_conductance(k);
    }
  }
  lane_substeps(lane.data(), count, u, e, out);
  std::array<double, L> result{};
  // Each decimator must receive sub-step 0 before sub-step 1. The last value it returns is the
  // filter's output for this sample.
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t l = 0; l < count; ++l) {
      if (const std::optional<double> y = lane[l]->active.output_decimator.push(out[k][l])) {
        result[l] = *y;
      }
    }
  }
  for (std::size_t l = 0; l < count; ++l) outputs[slot[l]] = result[l];
}

}  // namespace korvel
