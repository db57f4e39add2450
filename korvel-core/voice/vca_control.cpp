// The VCA's control side: the operating point for each sample, from periodic
// full solves with exact tail corrections or, in economy, from the table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "korvel-core/circuit/dispatch.hpp"
#include "korvel-core/circuit/numeric.hpp"
#include "korvel-core/circuit/stop.hpp"
#include "korvel-core/voice/vca.hpp"

namespace korvel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Mismatch in volts of the base-emitter loop (f1) and the base-collector loop (f2); both are zero
// at the solution.
struct TailResiduals {
  double f1, f2;
};

}  // namespace

// Damped two-variable Newton solve for the junction voltages, with a Jacobian from forward
// differences. `state` is both the starting guess and the result, so a caller that keeps it starts
// the next solve from the last answer. Running out of iterations is not reported: the last iterate
// is returned.
VcaStageSolution vca_stage_solve(const ScaledBjt& m, const BjtParams& model,
                                 const VcaTailNetwork& n, std::array<double, 2>& state,
                                 int max_iterations) {
  auto residuals = [&](double vbe, double vbc, BjtTerminalCurrents& c) {
    c = bjt_currents_exact(m, vbe, vbc, model.VAF);
    // Node equation at the emitter resistors: the emitter current plus the supply's share, over
    // the summed conductances. With no transistor current it is the plain divider between supply
    // and ground.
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
    // One factor scales both corrections, so the step keeps its direction. With Vt at 0.026 V, a
    // dvbe of 0.52 V gives 0.052 / 0.52 = 0.1, and dvbc shrinks to a tenth as well; the second
    // junction can only lower the factor further.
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
    // The test is on the damped step and needs both junctions; a NaN step never passes it, so such
    // a solve runs through all its iterations.
    if (std::fabs(lambda * dvbe) < 1e-12 && std::fabs(lambda * dvbc) < 1e-12) break;
  }
  // The state moved after the last evaluation, so the currents are computed again to belong to the
  // returned voltages.
  c = bjt_currents_exact(m, state[0], state[1], model.VAF);
  return VcaStageSolution{state[0], state[1], c.Ic, c.Ib};
}

// Reads i1 to i4, so they must be set for the present sample first. control_from_table and
// control_exact take their operating point before calling this, so the sample sees the voltages
// from before the step.
KORVEL_HOT void Vca::step_bias_capacitors() {
  // One backward-Euler step of c_top (top_drop) and c_bottom (bias_node)
  // from the present string currents; the coefficients are the record's.
  const VcaParams& p = params;
  const VcaDerived& d = derived;
  // The string current as in control_exact's string_taps, but without the two capacitor voltages.
  const double i0 = ((i1 + i2) * p.r_s3 + p.r_s2 * i1 + p.v_pos) / d.s;
  const double r1 = top_drop + d.bias_a * (i0 - i4);
  const double r2 = bias_node + d.bias_b * (i0 - i1 - i2 - i3);
  // Cramer's rule on the 2x2 system. Both right-hand sides are formed above from the old voltages,
  // so writing top_drop first does not disturb bias_node.
  top_drop = (d.bias_a22 * r1 - d.bias_a12 * r2) / d.bias_det;
  bias_node = (d.bias_a11 * r2 - d.bias_a21 * r1) / d.bias_det;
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

}  // namespace

// Economy without a table falls back to the exact path.
VcaOperatingPoint Vca::control(double x) noexcept {
  FastMathScope scope(fast != 0);
  return economy != 0 && table ? control_from_table(x) : control_exact(x);
}

KORVEL_HOT VcaOperatingPoint Vca::control_from_table(double x) {
  const VcaTable& t = *table;
  const double xn = (x + 1) / 10;
  std::array<double, 24> v;
  // With a source resistance the table has one axis, x, built for the record's own source; with
  // none, grid2 adds v_src as a second axis.
  if (!(params.r_src == 0)) {
    if (t.grid1.size() < kVcaGrid1 || t.grid1_steps.size() < kVcaGrid1 - 1) {
      stop("VCA table: grid1 shorter than its grid");
    }
    // The grid covers -1 to 9 V in steps of 0.05 V, and an x outside takes the edge. For x = 0.26,
    // xn is 0.126 and c is 25.2: point 25 (0.25 V) and a fraction of 0.2.
    const double c = clamp_nan(xn * 200, 0.0, 200.0);
    const std::size_t i = saturating_index(c, kVcaGrid1 - 1);
    // The interpolated entry and its first-order correction for the present
    // bias voltages in one pass (the same operations as interpolate, then
    // correct, with the interval's differences from the table).
    const VcaTableEntry& a = t.grid1[i];
    const VcaTableEntry& d = t.grid1_steps[i];
    const double f = c - static_cast<double>(i);
    // The entries hold for a settled bias string, while the live capacitor voltages lag behind x;
    // these differences measure how far they are from settled.
    const double d_top = top_drop - (a.top_drop + d.top_drop * f);
    const double d_bias = bias_node - (a.bias_node + d.bias_node * f);
    for (std::size_t k = 0; k < 24; ++k) {
      const double value = a.values[k] + d.values[k] * f;
      const double by_bias = a.d_bias_node[k] + d.d_bias_node[k] * f;
      const double by_top = a.d_top_drop[k] + d.d_top_drop[k] * f;
      // The order of the additions matters to the last bit, and vca_control_lanes promises the
      // same bits as this path.
      v[k] = value + by_bias * d_bias + by_top * d_top;
    }
  } else {
    if (t.grid2.size() < kVcaGrid2Sources * kVcaGrid2Controls) {
      stop("VCA table: grid2 shorter than its grid");
    }
    // Rows run from -1 to 11 V in steps of 0.1 V: a v_src of 4.25 gives 52.5, halfway between row
    // 52 (4.2 V) and row 53.
    const double cv = clamp_nan((params.v_src + 1) / 12 * 120, 0.0, 120.0);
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
    // Bilinear: along x in two neighbouring rows, then between the rows. Row r + 1 and column k +
    // 1 are read, so both indices must stop one short of the last.
    interpolate(row0[k], row0[k + 1], fx, lower);
    interpolate(row1[k], row1[k + 1], fx, upper);
    interpolate(lower, upper, fv, e);
    // First-order correction for the present bias voltages.
    const double d_top = top_drop - e.top_drop;
    const double d_bias = bias_node - e.bias_node;
    for (std::size_t n = 0; n < 24; ++n) {
      v[n] = e.values[n] + e.d_bias_node[n] * d_bias + e.d_top_drop[n] * d_top;
    }
  }
  // The first 20 values are the operating point's fields in order; its bias
  // node is the record's own.
  static_assert(sizeof(VcaOperatingPoint) == 20 * sizeof(double));
  VcaOperatingPoint op;
  // The assertion checks only the size. The field order must also match tabulated() in
  // vca_table.cpp, or values land in the wrong fields unnoticed.
  std::memcpy(&op, v.data(), sizeof op);
  op.bias_node = bias_node;
  i4 = v[20];
  i1 = v[21];
  i2 = v[22];
  i3 = v[23];
  step_bias_capacitors();
  last_x = kNaN;
  return op;
}

// A marked change of control or source is solved in full at once. Otherwise a full solve every n
// samples sets the end of a ramp, and the two tail currents are solved for each sample on top of
// it.
VcaOperatingPoint Vca::control_exact(double x) {
  const VcaParams& p = params;
  // At least 1, since the counter is taken modulo n.
  const std::uint64_t n = std::max<std::uint64_t>(1, substeps);
  // A difference that is not a number does not exceed the threshold.
  const bool due = std::fabs(x - last_x) > 0.002 || std::fabs(p.v_src - source_seen[0]) > 0.002 ||
                   substeps < 2 || !(p.r_src == source_seen[1]);
  if (due) {
    solve_operating_point(x);
    // Equal ends make the ramp flat until the next periodic solve, so the jump is not smeared over
    // later samples.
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
  // ia and ib are left out of the ramp: the tail solves below replace them, starting from their
  // previous values.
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
  // Run after each tail solve, because i1 and i2 change with it: the first run gives the vs1 that
  // ve2 needs, the second the final taps.
  auto string_taps = [&] {
    const double i = (i2 * p.r_s3 + (p.r_s2 + p.r_s3) * i1 + (vtop - bias_node)) / s_sum;
    vs2 = vtop - p.r_s1 * i;
    vs1 = vs2 - (i - i1) * p.r_s2;
  };
  auto rescale = [](VcaStagePoint& sp, double current) {
    // Below 1e-12 the ratio stays 1 instead of dividing by nearly nothing.
    const double ratio = sp.current > 1e-12 ? current / sp.current : 1.0;
    sp.current = current;
    sp.base_current *= ratio;
    sp.s *= ratio;
  };

  // The pair's emitter voltage, from the base-emitter drop at half the previous tail current
  // relative to a reference. Doubling ia adds Vt ln 2, about 18 mV; the floor keeps the logarithm
  // finite at zero current.
  const double ve1 =
      bias_node - (vbe_ref1 + d.Vt * std::log((std::max(ia, 1e-15) / 2) / half_ref1));
  const VcaStageSolution t1 = vca_stage_solve(
      d, p.pair_model, VcaTailNetwork{x, p.r_b1, p.r_c1, ve1, p.r_e1, p.r_e1_neg, p.v_neg},
      tail_vbe_vbc[0], 60);
  const double ia_new = std::max(t1.ic, 0.0);
  rescale(stage[0], ia_new);
  ia = ia_new;
  i3 = 2 * stage[0].base_current;
  // Stage 1 and ib still hold values from before the second tail solve, so i2 and i1 are
  // provisional here and formed again after it.
  i2 = 2 * stage[1].base_current + stage[0].alpha * ia_new;
  i1 = stage[1].alpha * ib - 2 * stage[2].base_current;
  string_taps();

  // Only the mean of the two loads is used below, and there the trim position cancels: r_load1 +
  // r_trim1 / 2.
  const double r1a = p.r_load1 + p.r_trim1 * p.trim1;
  const double r1b = p.r_load1 + p.r_trim1 * (1 - p.trim1);
  const double ve2 =
      (vs1 - (r1a + r1b) / 2 * (stage[0].alpha * ia_new / 2 + stage[1].base_current)) -
      (vbe_ref2 + d.Vt * std::log((std::max(ib, 1e-15) / 2) / half_ref2));
  // The source, r_src and r_b2 enter as their Thevenin equivalent; with r_src at 0 that is v_src
  // itself behind no resistance.
  const VcaStageSolution t2 = vca_stage_solve(
      d, p.pair_model,
      VcaTailNetwork{p.v_src * p.r_b2 / (p.r_b2 + p.r_src), p.r_b2 * p.r_src / (p.r_b2 + p.r_src),
                     p.r_c2, ve2, p.r_e2, p.r_e2_neg, p.v_neg},
      tail_vbe_vbc[1], 60);
  const double ib_new = std::max(t2.ic, 0.0);
  ib = ib_new;
  rescale(stage[1], ib_new);
  i2 = stage[0].alpha * ia_new + 2 * stage[1].base_current;
  i1 = stage[1].alpha * ib_new - 2 * stage[2].base_current;
  string_taps();

  const VcaOperatingPoint op = live_operating_point();
  step_bias_capacitors();
  return op;
}

}  // namespace korvel
