// The VCA's control side: the operating point for each sample, from periodic
// full solves with exact tail corrections or, in economy, from the table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/vca/vca.hpp"
#include "korvel-core/voice/vca/vca_lanes.hpp"

namespace korvel {

namespace {

// Turns a control voltage into the operating point for one audio sample, then moves the bias
// string's two capacitor voltages on by one sample. Both routes keep one order: the stage values
// and string currents are found at the present top_drop and bias_node, the operating point is
// taken, and only then are the capacitors stepped with those currents. The result therefore
// carries the bias node from before the step. The exact route also keeps state between calls: two
// solutions to ramp between, a sample counter and the tail transistors' warm starts.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Voltage mismatch around the base-emitter loop (f1) and the base-collector loop (f2); both are
// zero at the solution.
struct TailResiduals {
  double f1, f2;
};

}  // namespace

VcaStageSolution vca_stage_solve(const ScaledBjt& m, const BjtParams& model,
                                 const VcaTailNetwork& n, std::array<double, 2>& state,
                                 int max_iterations) {
  auto residuals = [&](double vbe, double vbc, BjtTerminalCurrents& c) {
    c = bjt_currents_exact(m, vbe, vbc, model.VAF);
    // Emitter node voltage from the current balance in r_e_ground and r_e_supply. With stage 1's
    // default 6800 and 270000 ohms and -10 V, a transistor carrying no current has its emitter at
    // about -0.246 V.
    const double ve =
        (c.Ic + c.Ib + n.v_e_supply / n.r_e_supply) / (1 / n.r_e_supply + 1 / n.r_e_ground);
    const double vb = n.v_base - c.Ib * (n.r_base + model.RB);
    return TailResiduals{vb - model.RE * (c.Ic + c.Ib) - ve - vbe,
                         vb - (n.v_coll - c.Ic * (n.r_coll + model.RC)) - vbc};
  };
  constexpr double h = 1e-7;
  BjtTerminalCurrents c{};
  for (int it = 0; it < max_iterations; ++it) {
    const double vbe = state[0];
    const double vbc = state[1];
    const TailResiduals f = residuals(vbe, vbc, c);
    BjtTerminalCurrents unused;
    // Each Jacobian column needs one more model evaluation with a single junction raised by h, so
    // a Newton step costs three evaluations.
    const TailResiduals fe = residuals(vbe + h, vbc, unused);
    const TailResiduals fc = residuals(vbe, vbc + h, unused);
    const double j11 = (fe.f1 - f.f1) / h;
    const double j21 = (fe.f2 - f.f2) / h;
    const double j12 = (fc.f1 - f.f1) / h;
    const double j22 = (fc.f2 - f.f2) / h;
    const double det = j11 * j22 - j12 * j21;
    const double dvbe = (-f.f1 * j22 + f.f2 * j12) / det;
    const double dvbc = (-f.f2 * j11 + f.f1 * j21) / det;
    // Damping: at most 2 Vt up and 0.2 V down per step for either junction.
    const double vt2 = 2 * m.Vt;
    // One factor scales both junctions, which keeps the Newton direction; the tighter limit wins.
    // For dvbe = -0.4 and dvbc = -1 the first test gives 0.5 and the second lowers it to 0.2, so
    // the steps become -0.08 and -0.2 V.
    double lambda = 1;
    if (dvbe > vt2) {
      lambda = nan_min(1.0, vt2 / dvbe);
    } else if (dvbe < -0.2) {
      lambda = nan_min(1.0, -0.2 / dvbe);
    }
    if (dvbc > vt2) {
      lambda = nan_min(lambda, vt2 / dvbc);
    } else if (dvbc < -0.2) {
      lambda = nan_min(lambda, -0.2 / dvbc);
    }
    state[0] = vbe + lambda * dvbe;
    state[1] = vbc + lambda * dvbc;
    // Tested after the update, so the last small step is kept. Running out of iterations ends the
    // loop with the latest iterate and no separate signal to the caller.
    if (std::fabs(lambda * dvbe) < 1e-12 && std::fabs(lambda * dvbc) < 1e-12) break;
  }
  // c still holds the currents from before the last step, so they are evaluated again at the final
  // voltages.
  c = bjt_currents_exact(m, state[0], state[1], model.VAF);
  return VcaStageSolution{state[0], state[1], c.Ic, c.Ib};
}

namespace {

// One backward-Euler step of c_top (top_drop) and c_bottom (bias_node) from
// the present string currents, for one record (T double) or several in lanes
// (T lanes::V); `get(f)` reads f(record) into a T. The coefficients are the
// record's.
template <class T, class Get>
[[gnu::always_inline]] inline void bias_step(Get&& get, T& top_drop, T& bias_node) {
  const T i1 = get([](const Vca& v) { return v.i1; });
  const T i2 = get([](const Vca& v) { return v.i2; });
  const T i3 = get([](const Vca& v) { return v.i3; });
  const T i4 = get([](const Vca& v) { return v.i4; });
  // The part of the string current that does not depend on the two unknown voltages; their share
  // sits in the system's coefficients. With no current drawn at the taps and the default values it
  // is 10 V / 390 ohms, about 25.6 mA.
  const T i0 = ((i1 + i2) * get([](const Vca& v) { return v.params.r_s3; }) +
                get([](const Vca& v) { return v.params.r_s2; }) * i1 +
                get([](const Vca& v) { return v.params.v_pos; })) /
               get([](const Vca& v) { return v.derived.s; });
  // r1 and r2 must both be formed before either output is written: in the scalar call the outputs
  // are the record's own top_drop and bias_node, which these lines read.
  const T r1 = get([](const Vca& v) { return v.top_drop; }) +
               get([](const Vca& v) { return v.derived.bias_a; }) * (i0 - i4);
  const T r2 = get([](const Vca& v) { return v.bias_node; }) +
               get([](const Vca& v) { return v.derived.bias_b; }) * (i0 - i1 - i2 - i3);
  const T det = get([](const Vca& v) { return v.derived.bias_det; });
  // Cramer's rule for the 2x2 system, since each capacitor's new voltage depends on the other's
  // through the string.
  top_drop = (get([](const Vca& v) { return v.derived.bias_a22; }) * r1 -
              get([](const Vca& v) { return v.derived.bias_a12; }) * r2) /
             det;
  bias_node = (get([](const Vca& v) { return v.derived.bias_a11; }) * r2 -
               get([](const Vca& v) { return v.derived.bias_a21; }) * r1) /
              det;
}

}  // namespace

KORVEL_HOT void Vca::step_bias_capacitors() {
  bias_step<double>([this](auto f) { return f(*this); }, top_drop, bias_node);
}

namespace {

template <std::size_t N>
void lerp_into(const std::array<double, N>& a, const std::array<double, N>& b, double f,
               std::array<double, N>& out) {
  for (std::size_t k = 0; k < N; ++k) out[k] = a[k] + (b[k] - a[k]) * f;
}

// Every one of the entry's 74 values interpolated linearly.
void interpolate(const VcaTableEntry& a, const VcaTableEntry& b, double f, VcaTableEntry& out) {
  lerp_into(a.values, b.values, f, out.values);
  out.top_drop = a.top_drop + (b.top_drop - a.top_drop) * f;
  out.bias_node = a.bias_node + (b.bias_node - a.bias_node) * f;
  lerp_into(a.d_top_drop, b.d_top_drop, f, out.d_top_drop);
  lerp_into(a.d_bias_node, b.d_bias_node, f, out.d_bias_node);
}

// The 24 table values at control x (V) for the record's control source,
// interpolated and corrected to first order for its present bias voltages:
// the operating point's 20 fields into `op` (its bias node to be replaced),
// then i4, i1, i2, i3 into `currents`.
[[gnu::always_inline]] inline void table_values(const Vca& vca, double x, VcaOperatingPoint& op,
                                                std::array<double, 4>& currents) {
  // The values are copied in as raw doubles, so the field order of VcaOperatingPoint must match
  // the table's order. This check catches a changed size but not two swapped fields.
  static_assert(sizeof(VcaOperatingPoint) == 20 * sizeof(double));
  const VcaTable& t = *vca.table;
  const double xn = (x + 1) / 10;
  // Any non-zero r_src reads grid1, which has no v_src axis; only r_src of exactly 0 selects the
  // grid that does.
  if (!(vca.params.r_src == 0)) {
    if (t.grid1.size() < kVcaGrid1 || t.grid1_steps.size() < kVcaGrid1 - 1) {
      stop("VCA table: grid1 shorter than its grid");
    }
    // Position in 0.05 V steps, held at the end points outside -1..9 V. For x = 2.02 V, c is 60.4,
    // so i is 60 and f is 0.4, between the points at 2.00 and 2.05 V.
    const double c = clamp_nan(xn * 200, 0.0, 200.0);
    const std::size_t i = saturating_index(c, kVcaGrid1 - 1);
    // The interpolated entry and its first-order correction for the present
    // bias voltages in one pass (the same operations as interpolate, then
    // correct, with the interval's differences from the table).
    const VcaTableEntry& a = t.grid1[i];
    const VcaTableEntry& d = t.grid1_steps[i];
    const double f = c - static_cast<double>(i);
    // Distance of the record's bias voltages from those at which the interpolated entry holds; the
    // loop multiplies it by the interpolated derivatives.
    const double d_top = vca.top_drop - (a.top_drop + d.top_drop * f);
    const double d_bias = vca.bias_node - (a.bias_node + d.bias_node * f);
    using lanes::load4;
    auto* point = reinterpret_cast<unsigned char*>(&op);
#pragma GCC unroll 6
    for (std::size_t k = 0; k < 24; k += lanes::L) {
      const lanes::V value = load4(&a.values[k]) + load4(&d.values[k]) * f;
      const lanes::V by_bias = load4(&a.d_bias_node[k]) + load4(&d.d_bias_node[k]) * f;
      const lanes::V by_top = load4(&a.d_top_drop[k]) + load4(&d.d_top_drop[k]) * f;
      const lanes::V v = value + by_bias * d_bias + by_top * d_top;
      // The first 20 values fill the operating point and the last four the currents. This needs a
      // lane width that divides 20, so that no block straddles the two.
      if (k < 20) {
        __builtin_memcpy(point + k * sizeof(double), &v, sizeof v);
      } else {
        __builtin_memcpy(currents.data(), &v, sizeof v);
      }
    }
  } else {
    if (t.grid2.size() < kVcaGrid2Sources * kVcaGrid2Controls) {
      stop("VCA table: grid2 shorter than its grid");
    }
    // Row position in 0.1 V steps of v_src: 4.53 V gives 55.3, so row 55 with fv = 0.3.
    const double cv = clamp_nan((vca.params.v_src + 1) / 12 * 120, 0.0, 120.0);
    const double cx = clamp_nan(xn * 100, 0.0, 100.0);
    const std::size_t r = saturating_index(cv, kVcaGrid2Sources - 1);
    const std::size_t k = saturating_index(cx, kVcaGrid2Controls - 1);
    const double fv = cv - static_cast<double>(r);
    const double fx = cx - static_cast<double>(k);
    const VcaTableEntry* row0 = &t.grid2[r * kVcaGrid2Controls];
    const VcaTableEntry* row1 = row0 + kVcaGrid2Controls;
    VcaTableEntry lower;
    VcaTableEntry upper;
    VcaTableEntry e;
    // Bilinear: along x in the two neighbouring v_src rows, then between the rows. The bias
    // voltages and derivatives are interpolated too, because the correction below needs them at
    // the same point.
    interpolate(row0[k], row0[k + 1], fx, lower);
    interpolate(row1[k], row1[k + 1], fx, upper);
    interpolate(lower, upper, fv, e);
    // First-order correction for the present bias voltages.
    const double d_top = vca.top_drop - e.top_drop;
    const double d_bias = vca.bias_node - e.bias_node;
    std::array<double, 24> v;
    for (std::size_t n = 0; n < 24; ++n) {
      v[n] = e.values[n] + e.d_bias_node[n] * d_bias + e.d_top_drop[n] * d_top;
    }
    std::memcpy(&op, v.data(), sizeof op);
    std::memcpy(currents.data(), v.data() + 20, sizeof currents);
  }
}

// The table's operating point `op` with the record's own bias node, taken
// before the bias step, and its string currents into the record.
[[gnu::always_inline]] inline void take_table_values(Vca& vca,
                                                     const std::array<double, 4>& currents,
                                                     VcaOperatingPoint& op) {
  op.bias_node = vca.bias_node;
  // These are the four currents the following bias step reads, in the table's order i4, i1, i2,
  // i3.
  vca.i4 = currents[0];
  vca.i1 = currents[1];
  vca.i2 = currents[2];
  vca.i3 = currents[3];
  vca.last_x = kNaN;
}

}  // namespace

VcaOperatingPoint Vca::control(double x) noexcept {
  FastMathScope scope(fast != 0);
  // Economy without an attached table falls back to the exact route.
  return economy != 0 && table ? control_from_table(x) : control_exact(x);
}

KORVEL_HOT VcaOperatingPoint Vca::control_from_table(double x) {
  VcaOperatingPoint op;
  std::array<double, 4> currents;
  table_values(*this, x, op, currents);
  take_table_values(*this, currents, op);
  step_bias_capacitors();
  return op;
}

namespace {

// vca_control_lanes' table path for `count` (1..4) records: the values of
// each, then their bias steps side by side.
KORVEL_HOT void control_in_lanes(Vca* const* vcas, const double* xs, std::size_t count,
                                 VcaOperatingPoint* const* outputs) noexcept {
  using lanes::L;
  using lanes::V;
  std::array<Vca*, L> in{};
  // Spare lanes repeat the first record so that every lane has something to read; their results
  // are dropped below. count must be at least 1.
  for (std::size_t l = 0; l < L; ++l) in[l] = vcas[l < count ? l : 0];
  for (std::size_t l = 0; l < count; ++l) {
    std::array<double, 4> currents;
    table_values(*in[l], xs[l], *outputs[l], currents);
    take_table_values(*in[l], currents, *outputs[l]);
  }
  V top_drop, bias_node;
  // The bias steps start only after every record has its new currents. A record listed twice would
  // be stepped once, not twice, because both lanes start from the same voltages.
  bias_step<V>(
      [&in](auto f) __attribute__((always_inline)) {
        V r;
#pragma GCC unroll 4
        for (std::size_t l = 0; l < L; ++l) r[l] = f(*in[l]);
        return r;
      },
      top_drop, bias_node);
  for (std::size_t l = 0; l < count; ++l) {
    in[l]->top_drop = top_drop[l];
    in[l]->bias_node = bias_node[l];
  }
}

}  // namespace

void vca_control_lanes(std::span<Vca* const> vcas, std::span<const double> xs,
                       std::span<VcaOperatingPoint* const> outputs) noexcept {
  const std::size_t n = vcas.size();
  if (n > kVcaLanes || xs.size() != n || outputs.size() != n) {
    stop("vca_control_lanes: at most four VCAs, one control voltage and output each");
  }
  std::array<Vca*, kVcaLanes> table_vcas;
  std::array<double, kVcaLanes> table_xs;
  std::array<VcaOperatingPoint*, kVcaLanes> table_outputs;
  // Records that use the table are packed to the front of the three arrays, which share this
  // index; the others are finished on the spot by control.
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Vca& v = *vcas[i];
    if (v.economy != 0 && v.table) {
      table_vcas[count] = &v;
      table_xs[count] = xs[i];
      table_outputs[count++] = outputs[i];
    } else {
      *outputs[i] = v.control(xs[i]);
    }
  }
  if (count != 0) control_in_lanes(table_vcas.data(), table_xs.data(), count, table_outputs.data());
}

VcaOperatingPoint Vca::control_exact(double x) {
  const VcaParams& p = params;
  // Keeps the modulo below away from zero. The ramp itself is reached only with substeps of 2 or
  // more, because smaller values are always due.
  const std::uint64_t n = std::max<std::uint64_t>(1, substeps);
  // A difference that is not a number does not exceed the threshold.
  const bool due = std::fabs(x - last_x) > 0.002 || std::fabs(p.v_src - source_seen[0]) > 0.002 ||
                   substeps < 2 || !(p.r_src == source_seen[1]);
  // The changes are measured from the last full solve, not the last sample, so slow drift adds up:
  // at 0.5 mV per sample the fifth sample, 2.5 mV away, triggers a solve if no periodic one came
  // first.
  if (due) {
    solve_operating_point(x);
    // Both ramp ends become this solution, so the ramp stays flat until the next periodic solve.
    // The counter is not reset, so that solve keeps its place in the cycle.
    new_solution = old_solution = live_solution();
    last_x = x;
    source_seen = {p.v_src, p.r_src};
    ++counter;
    const VcaOperatingPoint op = live_operating_point();
    step_bias_capacitors();
    return op;
  }

  const std::uint64_t k = counter % n;
  if (k == 0) {
    // Periodic solve: the new solution becomes the end of the next ramp; the
    // live values and the first two tail states stay as they were.
    const VcaSolution remembered = new_solution;
    // The per-sample corrections below continue from their own warm starts for tails 0 and 1. Tail
    // 2 is not corrected per sample, so it keeps the state left by the full solve.
    const auto tail0 = tail_vbe_vbc[0];
    const auto tail1 = tail_vbe_vbc[1];
    const VcaSolution live = live_solution();
    solve_operating_point(x);
    new_solution = live_solution();
    tail_vbe_vbc[0] = tail0;
    tail_vbe_vbc[1] = tail1;
    restore_solution(live);  // the stage points are interpolated below anyway
    old_solution = remembered;
    last_x = x;
    source_seen = {p.v_src, p.r_src};
  }
  ++counter;

  // Ramp from the previous solution to the new one.
  const double w = static_cast<double>(k + 1) / static_cast<double>(n);
  auto lerp = [w](double a, double b) { return a + (b - a) * w; };
  const VcaSolution& o = old_solution;
  const VcaSolution& nw = new_solution;
  // ic, i4 and the third stage keep their interpolated values, since only the first two tails are
  // solved again below. ia and ib are left out because they carry over from the last sample's
  // exact solve.
  ic = lerp(o.ic, nw.ic);
  vs2 = lerp(o.vs2, nw.vs2);
  vs1 = lerp(o.vs1, nw.vs1);
  i1 = lerp(o.i1, nw.i1);
  i2 = lerp(o.i2, nw.i2);
  i3 = lerp(o.i3, nw.i3);
  i4 = lerp(o.i4, nw.i4);
  for (int s = 0; s < 3; ++s) {
    const VcaStagePoint& a = o.stage[s];
    const VcaStagePoint& b = nw.stage[s];
    stage[s] = VcaStagePoint{lerp(a.current, b.current),
                             lerp(a.alpha, b.alpha),
                             lerp(a.base_current, b.base_current),
                             lerp(a.s, b.s),
                             lerp(a.nvt, b.nvt),
                             lerp(a.vt, b.vt),
                             lerp(a.q1, b.q1)};
  }

  // Exact tail currents for this sample; the pair values scale with them.
  const ScaledBjt d = p.pair_model.at_temperature(temperature);
  const double vtop = p.v_pos - top_drop;
  const double s_sum = p.r_s1 + p.r_s2 + p.r_s3;
  auto string_taps = [&] {
    // Voltage drop along the string: r_s1 carries i, r_s2 carries i - i1 and r_s3 carries i - i1 -
    // i2. With i1 = i2 = 0 and 3.9 V across the default 390 ohms, i is 10 mA, vs2 is 1.5 V below
    // vtop and vs1 another 1.2 V lower.
    const double i = (i2 * p.r_s3 + (p.r_s2 + p.r_s3) * i1 + (vtop - bias_node)) / s_sum;
    vs2 = vtop - p.r_s1 * i;
    vs1 = vs2 - (i - i1) * p.r_s2;
  };
  auto rescale = [](VcaStagePoint& sp, double current) {
    // Base current and s follow the tail current in proportion: 110 uA solved against 100 uA
    // interpolated scales both by 1.1. At or below 1e-12 A they stay as interpolated, which avoids
    // dividing by almost nothing.
    const double ratio = sp.current > 1e-12 ? current / sp.current : 1.0;
    sp.current = current;
    sp.base_current *= ratio;
    sp.s *= ratio;
  };

  // The input pair's common emitter, which is the first tail's collector voltage. Each transistor
  // carries half the tail current, and its base-emitter voltage shifts from the reference by Vt
  // times the log of the current ratio, about 18 mV per doubling at 25 degrees C. ia is still the
  // last sample's value, and the floor keeps the log finite at zero current.
  const double ve1 =
      bias_node - (vbe_ref1 + d.Vt * std::log((std::max(ia, 1e-15) / 2) / half_ref1));
  const VcaStageSolution t1 = vca_stage_solve(
      d, p.pair_model, VcaTailNetwork{x, p.r_b1, p.r_c1, ve1, p.r_e1, p.r_e1_neg, p.v_neg},
      tail_vbe_vbc[0], kVcaTailIterations);
  // A negative collector current counts as a tail that is off, so the pair never gets a negative
  // tail current.
  const double ia_new = std::max(t1.ic, 0.0);
  rescale(stage[0], ia_new);
  ia = ia_new;
  i3 = 2 * stage[0].base_current;
  // First pass: stage 1's share is new, while ib is still the last sample's. The taps are needed
  // now because ve2 reads vs1.
  i2 = 2 * stage[1].base_current + stage[0].alpha * ia_new;
  i1 = stage[1].alpha * ib - 2 * stage[2].base_current;
  string_taps();

  // The wiper moves resistance from one load to the other, but their sum stays 2 * r_load1 +
  // r_trim1, 225 ohms by default, so the mean load used in ve2 does not depend on trim1.
  const double r1a = p.r_load1 + p.r_trim1 * p.trim1;
  const double r1b = p.r_load1 + p.r_trim1 * (1 - p.trim1);
  // The second pair's bases hang on stage 1's collectors: vs1 less the drop that half of stage 1's
  // collector current and one stage-2 base current cause in the mean load. Its base-emitter
  // voltage then leads to the common emitter.
  const double ve2 =
      (vs1 - (r1a + r1b) / 2 * (stage[0].alpha * ia_new / 2 + stage[1].base_current)) -
      (vbe_ref2 + d.Vt * std::log((std::max(ib, 1e-15) / 2) / half_ref2));
  // The control source and r_b2 to ground are reduced to one voltage behind one resistance: 10 V
  // through 33 kOhm onto 33 kOhm becomes 5 V behind 16.5 kOhm. With r_src = 0 it is v_src itself
  // with no added resistance.
  const VcaStageSolution t2 = vca_stage_solve(
      d, p.pair_model,
      VcaTailNetwork{p.v_src * p.r_b2 / (p.r_b2 + p.r_src), p.r_b2 * p.r_src / (p.r_b2 + p.r_src),
                     p.r_c2, ve2, p.r_e2, p.r_e2_neg, p.v_neg},
      tail_vbe_vbc[1], kVcaTailIterations);
  const double ib_new = std::max(t2.ic, 0.0);
  ib = ib_new;
  rescale(stage[1], ib_new);
  // Second pass with the new ib and the rescaled stage-2 base current, so that the operating point
  // and the bias step both see currents of this sample.
  i2 = stage[0].alpha * ia_new + 2 * stage[1].base_current;
  i1 = stage[1].alpha * ib_new - 2 * stage[2].base_current;
  string_taps();

  const VcaOperatingPoint op = live_operating_point();
  step_bias_capacitors();
  return op;
}

}  // namespace korvel
