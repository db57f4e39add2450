// vcf_cutoff_current in vector lanes: the arithmetic of vcf_tables.cpp and
// table_hermite_value (vcf.hpp), written lane by lane with the same
// operations in the same order.
#include "korvel-core/voice/vcf/vcf_cutoff_lanes.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace {

using namespace lanes;
using I32 = std::int32_t __attribute__((vector_size(4 * L)));
using Columns = std::array<const double*, L>;

constexpr std::size_t kPoints = kDriveTablePoints;
constexpr double kLast = static_cast<double>(kPoints - 1);

// table_hermite_value over each lane's column (kPoints values) at x, lane
// by lane the scalar read's operations.
KORVEL_LANE V hermite_lanes(const Columns& p, const V& x) {
  const V d = x - kDriveTableOrigin;
  const V u = d / kDriveTableStep;
  // The lanes that interpolate here: all but the table's end intervals (u
  // below 1 or from kLast - 1 on), beyond them and NaN.
  const M interior = (u >= 1.0) & (u < kLast - 1);
  // The row index clamped to 1 .. kLast - 2 (NaN to 1) before its
  // conversion: there truncation is the floor of u for the lanes that
  // interpolate here, and the others read a row inside and are replaced.
  const V clamped = sel(u < kLast - 2, sel(u > 1.0, u, splat(1.0)), splat(kLast - 2));
  const I32 i = __builtin_convertvector(clamped, I32);
  const V at = __builtin_convertvector(i, V);
  Columns rows;  // from p[i - 1] to p[i + 2]
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) rows[l] = p[l] + (i[l] - 1);
  V before, here, next, after;  // p[i - 1], p[i], p[i + 1], p[i + 2]
  transposed(rows, before, here, next, after);
  const V t = u - at;
  const V t2 = t * t;
  const V t3 = t2 * t;
  const V m0 = (next - before) / 2.0;
  const V m1 = (after - here) / 2.0;
  V y = (2.0 * t3 - 3.0 * t2 + 1.0) * here + (t3 - 2.0 * t2 + t) * m0 +
        (3.0 * t2 - 2.0 * t3) * next + (t3 - t2) * m1;
  if (!all_of(interior)) {
    // Below and above the table the end intervals go on linearly; the end
    // intervals themselves and NaN take the scalar read.
    const M below = u <= 0.0;
    const M above = u >= kLast;
    V first, second, penultimate, last;
#pragma GCC unroll 4
    for (std::size_t l = 0; l < L; ++l) {
      first[l] = p[l][0];
      second[l] = p[l][1];
      penultimate[l] = p[l][kPoints - 2];
      last[l] = p[l][kPoints - 1];
    }
    const V low = d * ((second - first) / kDriveTableStep) + first;
    const V high = (d - kLast * kDriveTableStep) * ((last - penultimate) / kDriveTableStep) + last;
    y = sel(below, low, sel(above, high, y));
    const M scalar = ~(interior | below | above);
    V alone = y;
    for (std::size_t l = 0; l < L; ++l) {
      if (scalar[l]) {
        alone[l] = table_hermite_value({p[l], kPoints}, kDriveTableOrigin, kDriveTableStep, x[l]);
      }
    }
    y = sel(scalar, alone, y);
  }
  return y;
}

// Four lanes (repeats of lane 0 past `count`, dropped) of tables of kPoints.
KORVEL_LANE void solve_group(const std::array<const CutoffLaneInput*, L>& in,
                             const std::array<CutoffCurrent*, L>& out, std::size_t count) {
  V a, b;
  M fast;
  Columns input, ln_tail;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    a[l] = in[l]->source_current;
    b[l] = in[l]->conductance;
    fast[l] = in[l]->fast ? -1 : 0;
    input[l] = in[l]->table->input_current.data();
    ln_tail[l] = in[l]->table->ln_tail_current.data();
  }
  const V x0 = a / b;
  const V x1 = (hermite_lanes(input, x0) + a) / b;
  const V x2 = (hermite_lanes(input, x1) + a) / b;
  const V ln = hermite_lanes(ln_tail, x2);
  // exp_switched: fast_exp under the flag, which is the library's exp at
  // and beyond 700 in magnitude and for NaN, as it is without the flag.
  const M polynomial = fast & (vabs(ln) < 700.0);
  V tail = exp_lanes<false>(sel(polynomial, ln, V{}));
  for (std::size_t l = 0; l < count; ++l) {
    if (!polynomial[l]) tail[l] = std::exp(ln[l]);
    *out[l] = {tail[l], x2[l]};
  }
}

bool lane_table(const DriveTable& t) {
  return t.input_current.size() == kPoints && t.ln_tail_current.size() == kPoints;
}

}  // namespace

KORVEL_HOT void vcf_cutoff_current_lanes(std::span<const CutoffLaneInput> inputs,
                                         std::span<CutoffCurrent> outputs) noexcept {
  if (outputs.size() != inputs.size()) {
    stop("vcf_cutoff_current_lanes: one output per input");
  }
  std::array<const CutoffLaneInput*, L> group;
  std::array<CutoffCurrent*, L> group_out;
  std::size_t count = 0;
  const auto alone = [](const CutoffLaneInput& in, CutoffCurrent& out) {
    const FastMathScope scope(in.fast);
    out = vcf_cutoff_current(*in.table, in.source_current, in.conductance);
  };
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    if (!lane_table(*inputs[n].table)) {
      alone(inputs[n], outputs[n]);
      continue;
    }
    group[count] = &inputs[n];
    group_out[count] = &outputs[n];
    if (++count == L) {
      solve_group(group, group_out, L);
      count = 0;
    }
  }
  if (count == 1) {
    alone(*group[0], *group_out[0]);
  } else if (count > 1) {
    for (std::size_t l = count; l < L; ++l) {
      group[l] = group[0];
      group_out[l] = group_out[0];
    }
    solve_group(group, group_out, count);
  }
}

}  // namespace korvel
