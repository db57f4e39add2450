// Economy's event-free oscillator sample in vector lanes: the arithmetic of
// the short path in vco.cpp (the table read through the memorised coordinate
// terms, the closed-form ramp, the threshold tests, the shaping curve), written
// lane by lane with the same operations in the same order.
#include "korvel-core/voice/vco/vco_lanes.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace {

using namespace lanes;
using I32 = std::int32_t __attribute__((vector_size(4 * L)));

// cubic_at (vco.hpp) in lanes.
KORVEL_LANE V cubic_lanes(const V& t0, const V& t1, const V& t2, const V& t3, const V& f) {
  return t0 + f / 2.0 * (t1 + f * (t2 + f * t3));
}

// The cubic at f of each lane's terms, row i of its column of terms.
KORVEL_LANE V cubic_rows_at(const std::array<const CubicTerms*, L>& columns, const I32& i,
                            const V& f) {
  std::array<const double*, L> rows;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) rows[l] = columns[l][i[l]].data();
  V t0, t1, t2, t3;
  transposed(rows, t0, t1, t2, t3);
  return cubic_lanes(t0, t1, t2, t3, f);
}

// Truncation of values in 1 .. 4096 (as the scalar conversion to size_t).
KORVEL_LANE I32 truncated(const V& x) {
  return __builtin_convertvector(x, I32);
}

// triangle_shape_at in lanes.
KORVEL_LANE V triangle_lanes(const V& s) {
  const auto& w = triangle_shape;
  const V u = (s + 4.6) / 0.01;
  const M below = ~(u >= 1.0);  // NaN too
  const M inside = u < 889.0;
  const V at = sel(below, splat(1.0), sel(inside, u, splat(888.0)));
  const I32 k = truncated(at);
  const V f = sel(inside, u - __builtin_convertvector(k, V), splat(1.0));
  std::array<const CubicTerms*, L> columns;
  columns.fill(triangle_shape_terms.data());
  return sel(below, splat(w[1]), cubic_rows_at(columns, k, f));
}

// One group of up to four quiet oscillators whose converters are ready. Lanes from `count` on
// repeat lane 0 and are dropped. Lanes the vector form cannot finish go to Vco::tick.
KORVEL_LANE void tick_group(const std::array<Vco*, L>& osc, const std::array<VcoLaneInput, L>& in,
                            const std::array<VcoOutput*, L>& out, std::size_t count) {
  V input, width, v_cap, dt, v_sum, r_tc, i_off, i_bias, x_tail, x_start, x_step;
  V saw_next, triangle_next, pulse_next;
  M pulse_low = M{};
  std::array<const CubicTerms*, L> main_column, offset_column;
  std::array<const double*, L> coordinate;  // v_sum, r_tc, i_off, i_bias in a row
  std::array<const double*, L> grid;        // x_tail, x_start, x_step, dt in a row
  using Memo = Vco::CoordinateMemo;
  static_assert(offsetof(ExpoCoordinateTerms, i_bias) == 3 * sizeof(double));
  static_assert(offsetof(Memo, x_start) ==
                offsetof(Memo, terms) + offsetof(ExpoCoordinateTerms, x_tail) + sizeof(double));
  static_assert(offsetof(Memo, x_step) == offsetof(Memo, x_start) + sizeof(double));
  static_assert(offsetof(Memo, dt) == offsetof(Memo, x_step) + sizeof(double));
  bool any_triangle = false;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    const Vco& o = *osc[l];
    const ExpoTableTerms& cubics = *o.coordinate_memo.cubics;
    const ExpoCoordinateTerms& terms = o.coordinate_memo.terms;
    v_cap[l] = o.v_cap;
    coordinate[l] = &terms.v_sum;
    grid[l] = &terms.x_tail;
    main_column[l] = cubics.main.data();
    offset_column[l] = cubics.offset.data();
    saw_next[l] = o.saw_next;
    triangle_next[l] = o.triangle_next;
    pulse_next[l] = o.pulse_next;
    pulse_low[l] = o.pulse_is_low ? -1 : 0;
    any_triangle = any_triangle || (!o.saw_only && o.triangle_wanted);
  }

  transposed(coordinate, v_sum, r_tc, i_off, i_bias);
  transposed(grid, x_tail, x_start, x_step, dt);
  // The inputs, two lanes to a vector, then split.
  static_assert(sizeof(VcoLaneInput) == 2 * sizeof(double));
  V pairs01, pairs23;
  std::memcpy(&pairs01, &in[0], sizeof pairs01);
  std::memcpy(&pairs23, &in[2], sizeof pairs23);
  input = shuffle<0, 2, 4, 6>(pairs01, pairs23);
  width = shuffle<1, 3, 5, 7>(pairs01, pairs23);

  // The converter: expo_coordinate_at, then the table's read.
  const V x = (v_sum - r_tc * ((input + i_off) - i_bias)) - x_tail;
  const V b = (x - x_start) / x_step;
  M ok = (b >= 1.0) & (b < static_cast<double>(kExpoTablePoints - 3));
  const I32 i = truncated(sel(ok, b, splat(1.0)));
  const V f = b - __builtin_convertvector(i, V);
  const V y_main = cubic_rows_at(main_column, i, f);
  const V y_offset = cubic_rows_at(offset_column, i, f);
  ok &= (vabs(y_main) < 700.0) & (vabs(y_offset) < 700.0);
  const V main = exp_lanes<false>(sel(ok, y_main, V{}));
  const V offset = exp_lanes<false>(sel(ok, y_offset, V{}));
  ok &= ~(main > kExpoSubstitute.main);

  // The core's sub-step without events.
  constexpr double c = Vco::c_timing + Vco::c_stray;
  const V g_out = (main - offset) * 0.25;
  const V g = sel(g_out > kMinOutputConductance, g_out, splat(kMinOutputConductance));
  const V a = (main - Vco::i_leak) / g;
  const V v_pw = ((Vco::pw_offset + Vco::pw_gain * width) - Vco::saw_offset) / Vco::saw_gain -
                 Vco::pw_comparator_offset;
  const V exponent = -g * dt / c;
  ok &= vabs(exponent) < 700.0;
  const V v_end = (v_cap + a) * exp_lanes<false>(sel(ok, exponent, V{})) - a;
  ok &= ~(((v_end <= Vco::v_low) & (Vco::v_low < v_cap)) |
          (~pulse_low & (v_end <= v_pw) & (v_pw < v_cap)));

  const V s = Vco::saw_gain * v_end + Vco::saw_offset;
  const V saw = Vco::saw_out_gain * s + saw_next;
  const V triangle = any_triangle ? triangle_lanes(s) + triangle_next : V{};
  const V pulse = sel(pulse_low, splat(Vco::pulse_low), splat(Vco::pulse_high)) + pulse_next;

#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    if (l == count) break;
    Vco& o = *osc[l];
    VcoOutput& y = *out[l];
    if (!ok[l]) {
      y = o.tick(in[l].input_current, in[l].pulse_width);
      continue;
    }
    o.guess = main[l];
    o.substep = 0;
    o.v_cap = v_end[l];
    o.hold = 0;
    y = VcoOutput{o.saw_now, 0, 0};
    o.saw_now = saw[l];
    if (!o.saw_only) {
      if (o.triangle_wanted) {
        o.settle_triangle();
        y.triangle = o.triangle_now;
        o.triangle_now = triangle[l];
      } else {
        o.triangle_deferred = true;
        o.deferred_s = s[l];
        o.deferred_carry = triangle_next[l];
      }
      y.pulse = o.pulse_now;
      o.pulse_now = pulse[l];
    }
    o.saw_next = o.triangle_next = o.pulse_next = 0;
    ++o.sample_count;
  }
}

}  // namespace

KORVEL_HOT void vco_tick_lanes(std::span<Vco* const> oscillators,
                               std::span<const VcoLaneInput> inputs,
                               std::span<VcoOutput> outputs) noexcept {
  if (inputs.size() != oscillators.size() || outputs.size() != oscillators.size()) {
    stop("vco_tick_lanes: one input and output per oscillator");
  }
  if (oscillators.size() == 1) {
    outputs[0] = oscillators[0]->tick(inputs[0].input_current, inputs[0].pulse_width);
    return;
  }
  const bool fast = *fast_math_flag();
  std::array<Vco*, L> group;
  std::array<VcoLaneInput, L> group_in;
  std::array<VcoOutput*, L> group_out;
  std::size_t count = 0;
  for (std::size_t n = 0; n < oscillators.size(); ++n) {
    Vco& o = *oscillators[n];
    const VcoLaneInput& in = inputs[n];
    // Non-finite inputs and capacitors need no test here: the vector form
    // sends an input outside the table to Vco::tick, and carries the rest
    // through the same operations as the short path.
    if (!(fast && o.quiet() && o.economy_converter_ready())) {
      outputs[n] = o.tick(in.input_current, in.pulse_width);
      continue;
    }
    group[count] = &o;
    group_in[count] = in;
    group_out[count] = &outputs[n];
    if (++count == L) {
      tick_group(group, group_in, group_out, L);
      count = 0;
    }
  }
  if (count == 1) {
    *group_out[0] = group[0]->tick(group_in[0].input_current, group_in[0].pulse_width);
  } else if (count > 1) {
    for (std::size_t l = count; l < L; ++l) {
      group[l] = group[0];
      group_in[l] = group_in[0];
      group_out[l] = group_out[0];
    }
    tick_group(group, group_in, group_out, count);
  }
}

}  // namespace korvel
