// The ladder's economy tick for up to four filters in vector lanes: the
// sample's front (begin_lanes), then the Newton loop with first-order
// acceptance around eco_eval and eco_correct (vcf_terms.hpp), which the
// scalar economy sub-step in vcf.cpp runs as well, so that every lane keeps
// its filter's bits, and the resamplers' lane forms (resample.hpp).
#include "korvel-core/voice/vcf/vcf_lanes.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/common/log_economy.hpp"
#include "korvel-core/voice/common/tan_economy.hpp"
#include "korvel-core/voice/vcf/vcf_terms.hpp"

namespace korvel {

namespace {

using namespace lanes;
constexpr std::size_t N = kLadderStates;

using LaneTerms = EcoTerms<V>;
using LaneState = std::array<V, N>;

}  // namespace

// What the kernel below reaches of a group: its held lanes.
struct VcfLaneGroup::Kernel {
  // (The tests of held_ inline: a lane is held from one sample to the next.)
  static void release(VcfLaneGroup& g, std::size_t l) noexcept {
    if (g.held_[l]) g.release(l);
  }
  static void hold(VcfLaneGroup& g, std::size_t l) noexcept {
    if (!g.held_[l]) g.hold(l);
  }
  static LaneState& states(VcfLaneGroup& g) noexcept {
    return *reinterpret_cast<LaneState*>(g.values_.data());
  }
  static LaneState& rates(VcfLaneGroup& g) noexcept {
    return *reinterpret_cast<LaneState*>(g.values_.data() + N * L);
  }
  static InterpolatorLanes& interpolators(VcfLaneGroup& g) noexcept { return g.interpolators_; }
  static DecimatorLanes& decimators(VcfLaneGroup& g) noexcept { return g.decimators_; }
  static bool& interpolators_held(VcfLaneGroup& g) noexcept { return g.interpolators_held_; }
  static bool& decimators_held(VcfLaneGroup& g) noexcept { return g.decimators_held_; }
};

namespace {

static_assert(kResampleLanes == L);

// Holds in `lanes` the resampler stage chain(f) of each of the first `count`
// filters not held yet, nothing where all_held says they all are (and then
// it does); false, with none held, where some chain has no stage the lanes
// hold.
template <class Lanes, class Chain>
KORVEL_LANE bool hold_resamplers(Lanes& lanes, bool& all_held, const std::array<Vcf*, L>& filters,
                                 std::size_t count, const Chain& chain) {
  if (all_held) return true;
  for (std::size_t l = 0; l < count; ++l) {
    if (lanes.held(l)) continue;
    HalfbandStage* stage = lane_stage(chain(*filters[l]));
    if (stage == nullptr) {
      for (std::size_t k = 0; k < count; ++k) lanes.release(k);
      return false;
    }
    lanes.hold(l, *stage);
  }
  all_held = true;
  return true;
}

// The input interpolators of the group's first `count` lanes in its held
// lanes, lane l's up-sampled inputs into up[l][0 .. 1]; false, with none
// held, where some filter's interpolator has no stage the lanes hold.
KORVEL_LANE bool held_interpolation(VcfLaneGroup& group, const std::array<Vcf*, L>& filters,
                                    std::size_t count, const std::array<VcfLaneInput, L>& inputs,
                                    std::array<std::array<double, 8>, L>& up) {
  InterpolatorLanes& lanes = VcfLaneGroup::Kernel::interpolators(group);
  const auto chain = [](Vcf& f) -> std::vector<HalfbandStage>& {
    return f.active.input_interpolator.stages;
  };
  if (!hold_resamplers(lanes, VcfLaneGroup::Kernel::interpolators_held(group), filters, count,
                       chain)) {
    return false;
  }
  std::array<double, L> x, first, second;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) x[l] = inputs[l].input_current;
  lanes.process(x, first, second);
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    up[l][0] = first[l];
    up[l][1] = second[l];
  }
  return true;
}

// The output decimators of the group's first `count` lanes in its held
// lanes, for the sub-steps' outputs first and second; false, with none
// held, where some filter's decimator has no stage the lanes hold.
KORVEL_LANE bool held_decimation(VcfLaneGroup& group, const std::array<Vcf*, L>& filters,
                                 std::size_t count, const std::array<double, L>& first,
                                 const std::array<double, L>& second,
                                 std::array<double, L>& outputs) {
  DecimatorLanes& lanes = VcfLaneGroup::Kernel::decimators(group);
  const auto chain = [](Vcf& f) -> std::vector<HalfbandStage>& {
    return f.active.output_decimator.stages;
  };
  if (!hold_resamplers(lanes, VcfLaneGroup::Kernel::decimators_held(group), filters, count,
                       chain)) {
    return false;
  }
  lanes.push2(first, second, outputs);
  return true;
}

// floor(u) for 0 <= u < 2^52, as a double and as an integer (another lane
// gives a number of no use): u rounded to an integer by the shifted sum,
// less 1 where that rounded up; the integer from the sum's low bits.
struct LaneFloor {
  V value;
  M index;
};
KORVEL_LANE LaneFloor lane_floor(const V& u) {
  constexpr double kShift = 4503599627370496.0;  // 2^52
  const V shifted = u + kShift;
  const V rounded = shifted - kShift;
  const M up = rounded > u;
  return {rounded - (V)((U)splat(1.0) & (U)up),
          (M)((U)shifted - std::bit_cast<std::uint64_t>(kShift)) + up};
}

struct LaneHermite {
  V value, slope;
};

// hermite_at<true> of one table at interior positions (an interval i with a
// point on either side), its weights in lanes: the same expressions. Each
// lane's four points p[i - 1 .. i + 2] are read as one row.
KORVEL_LANE LaneHermite lane_hermite(const double* p, const std::array<std::int64_t, L>& i,
                                     const std::array<V, 8>& w) {
  V rows[4];  // the points before, at, after and beyond i
  transpose4(load4(p + i[0] - 1), load4(p + i[1] - 1), load4(p + i[2] - 1), load4(p + i[3] - 1),
             rows);
  const V m0 = (rows[2] - rows[0]) / 2;
  const V m1 = (rows[3] - rows[1]) / 2;
  const V value = w[0] * rows[1] + w[1] * m0 + w[2] * rows[2] + w[3] * m1;
  const V slope =
      (w[4] * rows[1] + w[5] * m0 + w[6] * rows[2] + w[7] * m1) * (1 / kOutputStageStep);
  return {value, slope};
}

// The output stage's two tables at x: hermite_position<true> and
// hermite_at<true>, in lanes where every lane falls in an interior interval,
// else lane by lane.
KORVEL_LANE void lane_output_stage(const V& x, LaneHermite& a, LaneHermite& b) {
  constexpr std::size_t n = kOutputStageRows;
  const V u = (x - kOutputStageOrigin) * (1 / kOutputStageStep);
  // Intervals 1 .. n - 3 (a NaN u fails both and goes lane by lane).
  if (all_of((u >= 1.0) & (u < static_cast<double>(n - 2)))) {
    // floor(u), which the scalar form truncates to the interval.
    const LaneFloor fl = lane_floor(u);
    const std::array<std::int64_t, L> i = {fl.index[0], fl.index[1], fl.index[2], fl.index[3]};
    const V t = u - fl.value;
    const V t2 = t * t;
    const V t3 = t2 * t;
    const std::array<V, 8> w = {
        2 * t3 - 3 * t2 + 1, t3 - 2 * t2 + t,    3 * t2 - 2 * t3, t3 - t2,
        6 * t2 - 6 * t,      3 * t2 - 4 * t + 1, 6 * t - 6 * t2,  3 * t2 - 2 * t};
    a = lane_hermite(OUTPUT_STAGE_CURRENT.data(), i, w);
    b = lane_hermite(OUTPUT_STAGE_INPUT_CURRENT.data(), i, w);
    return;
  }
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

// What filters in lanes bring to eco_eval: the output stage's table reads
// and the pairs' tanh, lane by lane.
struct LaneEcoOps {
  KORVEL_LANE static void output_stage(const V& x, V& a_value, V& a_slope, V& b_value, V& b_slope) {
    LaneHermite a, b;
    lane_output_stage(x, a, b);
    a_value = a.value;
    a_slope = a.slope;
    b_value = b.value;
    b_slope = b.slope;
  }
  KORVEL_LANE static void pairs(const V& x0, const LaneState& y, const std::array<V, 5>& inv_w,
                                std::array<V, 5>& s, std::array<V, 5>& g) {
    std::array<V, 5> x;
#pragma GCC unroll 5
    for (std::size_t j = 0; j < 5; ++j) x[j] = (j == 0 ? x0 : y[j - 1]) * inv_w[j];
    tanh_lanes_n<true>(x, s);
#pragma GCC unroll 5
    for (std::size_t j = 0; j < 5; ++j) g[j] = (1.0 - s[j] * s[j]) * inv_w[j];
  }
};

// What one lane's filter brings to the sample's two sub-steps: its terms
// for the first sub-step's drive, its state and rates, and what the terms
// that follow the input conductance are made of.
struct LaneFilter {
  LaneFilter(LaneState& state, LaneState& f_old) : state(state), f_old(f_old) {}
  LaneTerms T;
  LaneState& state;  // the sub-step's states and rates, carried to the next
  LaneState& f_old;
  V step, tolerance;
  V input_base_current, input_degeneration, input_thermal_voltage;
};

// begin_tick of every lane's filter (lane l holds filters[l]), with the
// input interpolators' dot products, the bias table's logarithm, the
// prewarp's tangent and the sample's terms computed side by side, and the lanes' terms, states and
// rates for the sample's first sub-step: the up-sampled inputs into up, the sub-steps' conductances
// into e. A filter without valid rates gets them first.
//
// Each filter keeps its bias point, prewarp and settings terms as its own
// begin_tick leaves them. Its sample terms are made in the lanes alone: the
// filter's own stay as they were, which its next tick alone finds either
// marked stale (a new bias point or prewarp clears eco_sample_valid) or
// made for its present bias point and prewarp, with their conductance
// checked as always.
KORVEL_LANE void begin_lanes(const std::array<Vcf*, L>& filters, std::size_t count,
                             const std::array<VcfLaneInput, L>& inputs,
                             std::array<std::array<double, 8>, L>& up, std::array<V, 2>& e,
                             LaneFilter& F, VcfLaneGroup* group) {
  V current;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) current[l] = inputs[l].cutoff_current;
  if (!(group && held_interpolation(*group, filters, count, inputs, up))) {
    std::array<Interpolator*, L> interpolators;
    std::array<double, L> u;
    for (std::size_t l = 0; l < count; ++l) {
      interpolators[l] = &filters[l]->active.input_interpolator;
      u[l] = inputs[l].input_current;
    }
    Interpolator::process_lanes(std::span(interpolators.data(), count), std::span(u.data(), count),
                                std::span(up.data(), count));
  }
  for (std::size_t l = 0; l < count; ++l) {
    filters[l]->interpolate_conductance(inputs[l].input_conductance);
  }
  for (std::size_t l = count; l < L; ++l) up[l] = up[0];
  // The bias points (Vcf::update_bias_point), the logarithm in lanes where
  // every argument is a positive normal number, as its scalar form needs.
  const M in_range = log_economy_in_range(current);
  const V position = bias_table_position(log_economy_lanes(sel(in_range, current, splat(1.0))));
  // Where 0 <= position < 1023 (Vcf::bias_point_from_table), its floor, the
  // table's entry, and the fraction past it.
  const M in_table = (position >= 0.0) & (position < 1023.0);
  const V table_position = sel(in_table, position, splat(0.0));
  const LaneFloor entry = lane_floor(table_position);
  const V fraction = table_position - entry.value;
  for (std::size_t l = 0; l < count; ++l) {
    Vcf& f = *filters[l];
    const double c = current[l];
    if (f.bias_point_current(c)) continue;
    if (!in_range[l]) {
      f.update_bias_point(c);
      continue;
    }
    if (f.bias_table_serves(c) && in_table[l]) {
      f.bias_point_between(static_cast<std::size_t>(entry.index[l]), fraction[l]);
    } else {
      f.bias_point = vcf_small_signal_entry(f.params, c, f.temperature);
    }
    f.bias_point_made(c);
  }
  LaneBiasPoint B;
  {
    std::array<const double*, L> points;
#pragma GCC unroll 4
    for (std::size_t l = 0; l < L; ++l) {
      points[l] = reinterpret_cast<const double*>(&filters[l]->bias_point);
    }
    transpose_rows<sizeof(LadderBiasPoint) / sizeof(double)>(points, reinterpret_cast<V*>(&B));
  }
  // The prewarps (Vcf::update_prewarp), tan(x) / x in lanes.
  V limit, step;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    limit[l] = filters[l]->cutoff_limit;
    step[l] = filters[l]->step;
  }
  const V x = prewarp_argument(B.stage_current[0], B.stage_capacitance[0],
                               B.stage_thermal_voltage[0], limit, step);
  const M tangent_in_range = tan_over_x_in_range(x);
  bool tangent_done = false;
  V tangent{};
  // Each filter's prewarp, then the settings part of its terms.
  for (std::size_t l = 0; l < count; ++l) {
    Vcf& f = *filters[l];
    if (f.prewarp_current()) {
      // as made
    } else if (!(f.cutoff_limit > 0)) {
      f.update_prewarp();
    } else {
      if (bits_of(x[l]) != bits_of(f.prewarp_x)) {
        if (!tangent_done) {
          tangent = tan_over_x_economy_lanes(sel(tangent_in_range, x, splat(1.0)));
          tangent_done = true;
        }
        f.prewarp = tangent_in_range[l] ? tangent[l] : tan_over_x_economy(x[l]);
        f.prewarp_x = x[l];
      }
      f.prewarp_made();
    }
    f.update_eco_settings();
  }
  // The terms: the settings part from each filter, the rest in lanes. The
  // conductances as substep_conductance takes them, in lanes.
  std::array<const double*, L> terms, states, rates;
  V prewarp;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    const Vcf& f = *filters[l];
    terms[l] = reinterpret_cast<const double*>(&f.sample_terms);
    states[l] = f.state.data();
    rates[l] = f.rates.data();
    prewarp[l] = f.prewarp;
    e[0][l] = f.held_conductance[0];
    e[1][l] = f.held_conductance[1];
    F.T.u[l] = up[l][0];
    F.step[l] = f.step;
    F.tolerance[l] = f.newton_tolerance;
  }
  e[0] = nan_max(e[0], splat(0.0));
  e[1] = nan_max(e[1], splat(0.0));
  // EcoTerms<double> and EcoTerms<V> hold their members in the same order,
  // the settings part (eco_settings) first.
  static_assert(sizeof(LaneTerms) == L * sizeof(EcoTerms<double>));
  constexpr std::size_t kSettings = offsetof(EcoTerms<double>, c0) / sizeof(double);
  static_assert(kSettings == 26);
  transpose_rows<kSettings + 2>(terms, reinterpret_cast<V*>(&F.T));
  eco_sample_lanes(F.T, B, prewarp, e[0]);
  F.input_base_current = B.input_base_current;
  F.input_degeneration = B.input_degeneration;
  F.input_thermal_voltage = B.input_thermal_voltage;
  for (std::size_t l = 0; l < count; ++l) {
    Vcf& f = *filters[l];
    // A held lane goes back to its filter before the filter's own state is
    // read: a filter in half steps steps alone, one without valid rates
    // makes them from its state.
    if (group && (f.half_steps || !f.rates_valid)) VcfLaneGroup::Kernel::release(*group, l);
    // A filter in half steps makes its rates in its own first half step.
    if (!(f.rates_valid || f.half_steps)) {
      const LadderDrive d{F.T.u[l], e[0][l], f.bias_point, f.prewarp, true};
      f.rates = stage_solve(f.params, ladder_terms(f.params, d), f.state, d, nullptr, nullptr,
                            f.tanh_states)
                    .rates;
      f.rates_valid = true;
    }
    // The group's lanes hold the filters that step whole sub-steps.
    if (group && !f.half_steps) VcfLaneGroup::Kernel::hold(*group, l);
  }
  if (group) return;
  transpose_rows<N>(states, F.state.data());
  transpose_rows<N>(rates, F.f_old.data());
}

// One Newton iteration of every lane from y: y corrected, the corrected
// rates and output into rates and output; returns the lanes whose every
// correction lies within the tolerance (a NaN correction never does).
KORVEL_LANE M newton_iteration(const LaneFilter& F, LaneState& y, LaneState& rates, V& output) {
  const V h = F.T.h;
  // (The evaluation and the correction local to the iteration: their stores
  // die with it once their results are out.)
  EcoEval<V> ev;
  eco_eval<V, LaneEcoOps>(F.T, y, ev);
  LaneState r;
#pragma GCC unroll 9
  for (std::size_t i = 0; i < N; ++i) {
    r[i] = (y[i] - F.state[i]) - h * (F.f_old[i] + ev.rates[i]);
  }
  EcoCorrection<V> c;
  eco_correct(F.T, ev, r, c);
  M converged = ~M{};
#pragma GCC unroll 9
  for (std::size_t i = 0; i < N; ++i) {
    y[i] -= c.delta[i];
    converged &= vabs(c.delta[i]) < F.tolerance;
  }
  rates = c.rates;
  output = c.output;
  return converged;
}

// One economy sub-step of every lane: the economy sub-step of vcf.cpp lane
// by lane, on the state and rates in F.
KORVEL_LANE V lane_substep(LaneFilter& F) {
  const LaneState& state = F.state;
  const LaneState& f_old = F.f_old;
  LaneState y;
#pragma GCC unroll 9
  for (std::size_t i = 0; i < N; ++i) y[i] = state[i] + F.step * f_old[i];

  LaneState rates;
  V output;
  // Lanes that hold no filter repeat lane 0 bit for bit, so they converge
  // with it.
  const M converged = newton_iteration(F, y, rates, output);
  if (all_of(converged)) {
    F.state = y;
    F.f_old = rates;
    return output;
  }
  // The lanes that converged keep the first iteration; the others take the
  // second, accepted whatever its correction.
  LaneState second = y;
  LaneState second_rates;
  V second_output;
  newton_iteration(F, second, second_rates, second_output);
#pragma GCC unroll 9
  for (std::size_t i = 0; i < N; ++i) {
    F.state[i] = sel(converged, y[i], second[i]);
    F.f_old[i] = sel(converged, rates[i], second_rates[i]);
  }
  return sel(converged, output, second_output);
}

// The two sub-steps of the lanes after the front and the write-back of the
// filters stepped[0 .. m): their states and rates, and their decimators side
// by side into outputs. Mixed: some of the first `count` lanes hold filters
// in half steps, which are stepped with the others and not written back.
template <bool Mixed>
KORVEL_LANE void lane_steps(const std::array<Vcf*, L>& lane, std::size_t count,
                            const std::array<std::array<double, 8>, L>& up,
                            const std::array<V, 2>& e, LaneFilter& F,
                            const std::array<std::size_t, L>& stepped, std::size_t m,
                            std::array<double, L>& outputs, VcfLaneGroup* group) {
  const bool held = group != nullptr;
  std::array<V, 2> out;
  out[0] = lane_substep(F);
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) F.T.u[l] = up[l][1];
  if (any_of((M)e[1] != (M)F.T.e)) {
    eco_conductance(F.T, e[1], F.input_base_current, F.input_degeneration, F.input_thermal_voltage);
  }
  out[1] = lane_substep(F);
  if (held) {
    // The states and rates stay in the group's lanes (a lane in half steps
    // was never held this sample and is loaded anew when it steps here).
    for (std::size_t l = 0; l < L; ++l) lane[l]->rates_valid = true;
  } else {
    std::array<double*, L> states, rates;
    LadderState discarded_state, discarded_rates;
    for (std::size_t l = 0; l < L; ++l) {
      const bool halved = Mixed && l < count && lane[l]->half_steps;
      states[l] = halved ? discarded_state.data() : lane[l]->state.data();
      rates[l] = halved ? discarded_rates.data() : lane[l]->rates.data();
      lane[l]->rates_valid = true;
    }
    transpose_columns<N>(F.state.data(), states, count);
    transpose_columns<N>(F.f_old.data(), rates, count);
  }
  std::array<Decimator*, L> decimators;
  std::array<double, L> first, second;
  if (!Mixed && held) {
    // (Lanes from count on repeat lane 0's filter.)
#pragma GCC unroll 4
    for (std::size_t l = 0; l < L; ++l) {
      first[l] = out[0][l];
      second[l] = out[1][l];
    }
    if (held_decimation(*group, lane, count, first, second, outputs)) return;
  }
  // (All four lanes without half steps: the loop's fixed length lets it
  // unroll.)
  for (std::size_t k = 0; k < (Mixed ? m : L); ++k) {
    const std::size_t l = Mixed ? stepped[k] : k;
    decimators[k] = &lane[l]->active.output_decimator;
    first[k] = out[0][l];
    second[k] = out[1][l];
  }
  std::array<std::optional<double>, L> y;
  Decimator::push2_lanes(std::span(decimators.data(), m), std::span(first.data(), m),
                         std::span(second.data(), m), std::span(y.data(), m));
  for (std::size_t k = 0; k < m; ++k) outputs[Mixed ? stepped[k] : k] = y[k] ? *y[k] : 0.0;
}

// One base-rate sample of `count` economy filters (2..4) at factor 2, with
// their inputs: the front (begin_lanes), the two sub-steps in lanes and the
// filters' decimators side by side. Lanes from count on repeat lane 0's filter and input
// and are not written back. A filter that the front has put into half steps
// runs them alone (Vcf::half_step_substeps).
// With a group, the states and rates come from and stay in its held lanes.
KORVEL_HOT void lane_tick(const std::array<Vcf*, L>& lane, std::size_t count,
                          const std::array<VcfLaneInput, L>& inputs, std::array<double, L>& outputs,
                          VcfLaneGroup* group) noexcept {
  const FastMathScope fast(true);
  std::array<std::array<double, 8>, L> up;
  std::array<V, 2> e;
  LaneState own_state, own_rates;
  LaneFilter F(group ? VcfLaneGroup::Kernel::states(*group) : own_state,
               group ? VcfLaneGroup::Kernel::rates(*group) : own_rates);
  begin_lanes(lane, count, inputs, up, e, F, group);
  std::array<std::size_t, L> stepped;
  bool halved = false;
  for (std::size_t l = 0; l < count; ++l) halved |= lane[l]->half_steps;
  if (!halved) [[likely]] {
    lane_steps<false>(lane, count, up, e, F, stepped, count, outputs, group);
    return;
  }
  // Half steps push the filter's own decimator: the group's go back first.
  if (group) {
    for (std::size_t l = 0; l < count; ++l) {
      VcfLaneGroup::Kernel::decimators(*group).release(l);
    }
    VcfLaneGroup::Kernel::decimators_held(*group) = false;
  }
  std::size_t m = 0;
  for (std::size_t l = 0; l < count; ++l) {
    if (lane[l]->half_steps) {
      outputs[l] = lane[l]->half_step_substeps(up[l]);
    } else {
      stepped[m++] = l;
    }
  }
  if (m > 0) lane_steps<true>(lane, count, up, e, F, stepped, m, outputs, group);
}

}  // namespace

void vcf_tick_lanes(std::span<Vcf* const> filters, std::span<const VcfLaneInput> inputs,
                    std::span<double> outputs) noexcept {
  if (filters.size() > L || inputs.size() != filters.size() || outputs.size() != filters.size()) {
    stop("vcf_tick_lanes: at most four filters, one input and output each");
  }
  std::array<Vcf*, L> lane{};
  std::array<VcfLaneInput, L> in;
  std::array<std::size_t, L> slot{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    Vcf& f = *filters[i];
    if (f.economy && f.fast_solve && f.oversampling == 2) {
      lane[count] = &f;
      in[count] = inputs[i];
      slot[count++] = i;
    } else {
      outputs[i] =
          f.tick(inputs[i].input_current, inputs[i].input_conductance, inputs[i].cutoff_current);
    }
  }
  if (count == 1) {
    outputs[slot[0]] =
        lane[0]->tick(in[0].input_current, in[0].input_conductance, in[0].cutoff_current);
    return;
  }
  if (count == 0) return;
  for (std::size_t l = count; l < L; ++l) {
    lane[l] = lane[0];
    in[l] = in[0];
  }
  std::array<double, L> out;
  lane_tick(lane, count, in, out, nullptr);
  for (std::size_t l = 0; l < count; ++l) outputs[slot[l]] = out[l];
}

void VcfLaneGroup::begin(std::span<Vcf* const> filters) noexcept {
  if (filters.size() > L) stop("VcfLaneGroup::begin: at most four filters");
  end();
  count_ = filters.size();
  for (std::size_t l = 0; l < L; ++l) filters_[l] = l < count_ ? filters[l] : nullptr;
}

void VcfLaneGroup::release(std::size_t l) noexcept {
  if (!held_[l]) return;
  held_[l] = false;
  Vcf& f = *filters_[l];
  for (std::size_t i = 0; i < N; ++i) {
    f.state[i] = values_[i * L + l];
    f.rates[i] = values_[(N + i) * L + l];
  }
}

void VcfLaneGroup::hold(std::size_t l) noexcept {
  if (held_[l]) return;
  held_[l] = true;
  const Vcf& f = *filters_[l];
  for (std::size_t k = l; k < (l == 0 ? L : l + 1); ++k) {
    if (k != l && k < count_) continue;
    for (std::size_t i = 0; i < N; ++i) {
      values_[i * L + k] = f.state[i];
      values_[(N + i) * L + k] = f.rates[i];
    }
  }
}

void VcfLaneGroup::release_resamplers(std::size_t l) noexcept {
  interpolators_.release(l);
  decimators_.release(l);
  interpolators_held_ = false;
  decimators_held_ = false;
}

void VcfLaneGroup::end() noexcept {
  for (std::size_t l = 0; l < count_; ++l) {
    release(l);
    release_resamplers(l);
  }
  count_ = 0;
  filters_ = {};
}

void VcfLaneGroup::tick(std::span<const VcfLaneInput> inputs, std::span<double> outputs) noexcept {
  const std::size_t n = count_;
  if (inputs.size() != n || outputs.size() != n) {
    stop("VcfLaneGroup::tick: one input and output for each filter");
  }
  bool lanes = n >= 2;
  for (std::size_t l = 0; l < n; ++l) {
    const Vcf& f = *filters_[l];
    lanes = lanes && f.economy && f.fast_solve && f.oversampling == 2;
  }
  if (!lanes) {
    // Some filter steps alone: the sample as vcf_tick_lanes takes it, on
    // the filters' own states.
    for (std::size_t l = 0; l < n; ++l) {
      release(l);
      release_resamplers(l);
    }
    vcf_tick_lanes(std::span(filters_.data(), n), inputs, outputs);
    return;
  }
  std::array<Vcf*, L> lane;
  std::array<VcfLaneInput, L> in;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    lane[l] = filters_[l < n ? l : 0];
    in[l] = inputs[l < n ? l : 0];
  }
  std::array<double, L> out;
  lane_tick(lane, n, in, out, this);
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    if (l < n) outputs[l] = out[l];
  }
}

}  // namespace korvel
