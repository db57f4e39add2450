// The VCA's construction, trim, operating-point solve and audio side.
#include "korvel-core/voice/vca/vca.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/common/build_slices.hpp"
#include "korvel-core/voice/common/log_economy.hpp"
#include "korvel-core/voice/vca/vca_economy.hpp"

namespace korvel {

namespace {

// Works out the DC state of a three-stage amplifier of transistor pairs for a control voltage,
// then passes audio through it one sample at a time. Construction turns the parameters into
// per-step constants, then alternates between solving the tail currents and settling the bias
// string that feeds them, and last charges the capacitors. dc_solve finds the node voltages for a
// held operating point and held capacitor voltages; process calls it and then advances the
// capacitors, or hands the sample to the economy step. The trim search builds whole amplifiers and
// compares their output levels, so it depends on the construction and on dc_solve.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFeedthroughTravel = 9;       // V, the top of the control's range
constexpr std::size_t kFeedthroughSteps = 36;  // 0.25 V apart
constexpr int kTrim1Steps = 48;                // golden-section steps: 0.618^48 = 1e-10
constexpr int kTrim2Steps = 40;                // bisection steps: 2^-40 = 1e-12 of the travel
// Passes of the three stages' solve in turn, each with the loads the others
// left; they stop once the tail currents move by 1e-12 of their sum.
constexpr int kStagePasses = 30;
// Fixed-point passes t = T(E(t)) on the output pair's Early factors after
// the first solve, where no last sample's t is at hand.
constexpr int kEarlyPasses = 3;
// DC solves that charge the compensation and output capacitors to their
// node voltages at construction.
constexpr int kChargePasses = 8;

// Computes what depends only on the parameters and the sample step, so a change of either needs a
// new record.
VcaDerived derive(const VcaParams& p, double dt) {
  VcaDerived d;
  // The trimmer moves its two sides in opposite directions, so r1a + r1b stays at 2 * r_load1 +
  // r_trim1. At trim1 = 0.25 side a gets a quarter of r_trim1 and side b three quarters.
  d.r1a = p.r_load1 + p.r_trim1 * p.trim1;
  d.r1b = p.r_load1 + p.r_trim1 * (1 - p.trim1);
  d.r2a = p.r_load2 + p.r_trim2 * p.trim2;
  d.r2b = p.r_load2 + p.r_trim2 * (1 - p.trim2);
  d.s = p.r_s1 + p.r_s2 + p.r_s3;
  d.m_in = p.r_in * p.r_in_shunt / (p.r_in + p.r_in_shunt);
  d.ro = p.r_out_series + p.r_out_load;
  d.ga = 1 / d.ro + 1 / p.r_out_node;
  d.r_in_total = p.r_in + p.r_in_shunt;
  d.r_comp_load = p.r_comp + d.r2a;
  d.rp = p.r_comp * d.r2a / (p.r_comp + d.r2a);
  d.k_in = 1 / ((p.r_in + p.r_in_shunt) * p.c_in);
  d.k_in_half = d.k_in * dt / 2;
  d.beta = d.r2a / (p.r_comp + d.r2a);
  // 1 - beta is r_comp / (r_comp + r2a), so w equals dt / (2 * c_comp * (r_comp + r2a)): half a
  // step's decay of the capacitor through both resistors.
  d.w = (1 - d.beta) * dt / (2 * p.c_comp * p.r_comp);
  d.rc_comp = p.c_comp * p.r_comp;
  d.k_out = 1 / (p.c_out * d.ro);
  d.k_out_half = d.k_out * dt / 2;
  d.bias_a = dt / p.c_top;
  d.bias_b = dt / p.c_bottom;
  // Coefficients of a 2x2 system for the voltages across r_top and r_bottom, coupled through the
  // string resistance s. With positive resistances and capacitances the determinant is above 1, so
  // dividing by it is defined.
  d.bias_a11 = 1 + d.bias_a * (1 / d.s + 1 / p.r_top);
  d.bias_a22 = 1 + d.bias_b * (1 / d.s + 1 / p.r_bottom);
  d.bias_a12 = d.bias_a / d.s;
  d.bias_a21 = d.bias_b / d.s;
  d.bias_det = d.bias_a11 * d.bias_a22 - d.bias_a12 * d.bias_a21;
  // The economy terms restate the formulas of dc_solve and process as ready-made factors and
  // reciprocals. A change to a formula there needs the same change here, or the two paths drift
  // apart.
  VcaEconomyTerms<double>& e = d.economy;
  const BjtParams& pair = p.pair_model;
  const BjtParams& out = p.output_model;
  e.in_gain = p.r_in_shunt / d.r_in_total;
  e.m_in = d.m_in;
  e.pair_re = pair.RE;
  e.b1_per_s = 2 * pair.RB + d.m_in;
  e.b2_per_s = 2 * pair.RB + (d.r1a + d.r1b);
  e.r1_diff = d.r1a - d.r1b;
  e.r1_sum = d.r1a + d.r1b;
  e.r2a = d.r2a;
  e.r2b = d.r2b;
  e.r_comp = p.r_comp;
  e.inv_comp_load = 1 / d.r_comp_load;
  e.rp = d.rp;
  e.b3_tail = p.r_e3_pair + out.RE;
  e.b3_per_s = 2 * out.RB + (d.r2b + d.rp);
  e.vaf = out.VAF;
  e.r_load3 = p.r_load3;
  e.inv_ga = 1 / d.ga;
  e.inv_ro = 1 / d.ro;
  e.out_gain = p.r_out_load / d.ro;
  e.r_in_shunt = p.r_in_shunt;
  e.in_rate = d.k_in * dt;
  e.in_keep = 1 - d.k_in_half;
  e.in_scale = 1 / (1 + d.k_in_half);
  e.beta = d.beta;
  e.comp_rate = dt / d.rc_comp;
  e.comp_keep = 1 - d.w;
  e.comp_scale = 1 / (1 + d.w);
  e.out_rate = d.k_out * dt;
  e.out_keep = 1 - d.k_out_half;
  e.out_scale = 1 / (1 + d.k_out_half);
  e.unused_1 = e.unused_2 = 0;
  return d;
}

// One pair transistor of set m at half tail current h and base-collector
// voltage vbc.
VcaStagePoint stage_point(const ScaledBjt& m, double vaf, double h, double vbc, double current) {
  VcaStagePoint p;
  const double ib = bjt_base_current(m, h, vbc, vaf);
  const double g = bjt_base_current_slope(m, h, vbc, vaf);
  p.current = current;
  p.alpha = h / (h + ib);
  p.base_current = ib;
  // Base current change per unit of the pair's tanh value t: one side carries h * (1 + t), so its
  // base current is about ib + s * t. dc_solve uses it in that form.
  p.s = g * h;
  const double q1 = 1 / (1 - vbc / vaf);
  const double hh = std::max(h, 1e-30);
  // The forward current that yields collector current h once high injection is counted. With r =
  // q1 * h / IKF the root below becomes 1 + 2r, so nvt runs from Vt at small currents towards 2 Vt
  // at large ones; r = 1 gives a root of 3 and nvt = 1.5 Vt.
  const double i_f = q1 * hh * (1 + q1 * hh / m.IKF);
  p.nvt = m.Vt / (1 - q1 * hh / (m.IKF * std::sqrt(1 + 4 * i_f / m.IKF)));
  p.vt = m.Vt;
  p.q1 = q1;
  return p;
}

}  // namespace

// substeps is fs / 3000 rounded, but at least 1: 48000 gives 16 and 1000 gives 1. The NaN in
// last_x and source_seen lasts only until init_operating_point stores the real values.
Vca::Vca(const VcaParams& p, double fs, double x)
    : source_seen{kNaN, kNaN},
      params(p),
      dt(1 / fs),
      derived(derive(p, 1 / fs)),
      substeps(std::max<std::uint64_t>(1, saturating_cast<std::uint64_t>(std::round(fs / 3000)))),
      last_x(kNaN) {
  // Has to come before init_operating_point, whose dc_solve calls already use and update these
  // states.
  for (TanhSolveState& t : tanh_state) t = TanhSolveState{kNaN, CachedTanh{kNaN, kNaN}};
  init_operating_point(x);
}

// The initialisers are positional, so their order has to follow the fields of VcaOperatingPoint
// and its stages.
VcaOperatingPoint Vca::live_operating_point() const {
  VcaOperatingPoint op{ia, ib, ic, vs2, bias_node, {}};
  for (int k = 0; k < 3; ++k) {
    op.stage[k] = {stage[k].alpha, stage[k].base_current, stage[k].s, stage[k].nvt, stage[k].vt};
  }
  return op;
}

VcaSolution Vca::live_solution() const {
  return VcaSolution{ia, ib, ic, vs2, vs1, i1, i2, i3, i4, stage};
}

// Counterpart of live_solution. The bias string's voltages and the solver's starting values
// (pair_vbc, tail_vbe_vbc, pair_vbe) are not part of the solution and stay as they are.
void Vca::restore_solution(const VcaSolution& s) {
  ia = s.ia;
  ib = s.ib;
  ic = s.ic;
  vs2 = s.vs2;
  vs1 = s.vs1;
  i1 = s.i1;
  i2 = s.i2;
  i3 = s.i3;
  i4 = s.i4;
  stage = s.stage;
}

// Finds the three tail currents at control voltage x by repeated passes, starting from the
// currents and junction voltages the last call left. It reads bias_node and top_drop but does not
// move them; settle_bias_string does that, so a caller that wants both consistent has to alternate
// the two.
void Vca::solve_operating_point(double x) {
  const VcaParams& p = params;
  const VcaDerived& dv = derived;
  const double vtop = p.v_pos - top_drop;
  // Thevenin sources of the tail networks.
  const double ve1 = p.v_neg * p.r_e1 / (p.r_e1 + p.r_e1_neg);
  const double re1 = p.r_e1 * p.r_e1_neg / (p.r_e1 + p.r_e1_neg);
  const double vb2 = p.v_src * p.r_b2 / (p.r_b2 + p.r_src);
  const double rb2 = p.r_b2 * p.r_src / (p.r_b2 + p.r_src);
  const double ve2 = p.v_neg * p.r_e2 / (p.r_e2 + p.r_e2_neg);
  const double re2 = p.r_e2 * p.r_e2_neg / (p.r_e2 + p.r_e2_neg);
  const ScaledBjt d = p.pair_model.at_temperature(temperature);
  const ScaledBjt b = p.output_model.at_temperature(temperature);
  const double vaf_d = p.pair_model.VAF;
  const double vaf_b = p.output_model.VAF;

  double last_vs2 = vs2, last_vs1 = vs1, last_i1 = i1, last_i2 = i2, last_ib1 = 0, last_i4 = i4;
  for (int pass = 0; pass < kStagePasses; ++pass) {
    // A stage that is off has a tail current of 0. The floor leaves h1 at 5e-16 A, which keeps the
    // ratio h1 / (h1 + ib1) from becoming 0 / 0.
    const double h1 = std::max(ia, 1e-15) / 2;
    const double ib1 = bjt_base_current(d, h1, pair_vbc[0], vaf_d);
    const double a1 = h1 / (h1 + ib1);
    const double h2 = std::max(ib, 1e-15) / 2;
    const double ib2 = bjt_base_current(d, h2, pair_vbc[1], vaf_d);
    const double a2 = h2 / (h2 + ib2);
    const double h3 = std::max(ic, 1e-15) / 2;
    const double ib3 = bjt_base_current(b, h3, pair_vbc[2], vaf_b);
    const double a3 = h3 / (h3 + ib3);

    // Loads and string.
    const double load2 = 2 * ib2 + a1 * ia;
    const double load1 = a2 * ib - 2 * ib3;
    // Current entering the string at the top, from the voltage drops down to bias_node: r_s1
    // carries i, r_s2 carries i - load1 and r_s3 carries i - load1 - load2. Solving that sum for i
    // gives this line.
    const double i = ((p.r_s2 + p.r_s3) * load1 + (vtop - bias_node) + p.r_s3 * load2) / dv.s;
    const double tap2 = vtop - p.r_s1 * i;
    const double tap1 = tap2 - (i - load1) * p.r_s2;

    // Each stage's pair solve starts from and updates that stage's state.
    auto solve_stage = [&](std::size_t k, const BjtPairNetwork& network) {
      BjtPairState st{tail_vbe_vbc[k][0], tail_vbe_vbc[k][1], pair_vbe[k]};
      const BjtPairSolution s = bjt_pair_solve(network, st, kVcaTailIterations);
      tail_vbe_vbc[k] = {st.vbe_tail, st.vbc_tail};
      pair_vbe[k] = st.vbe_pair;
      return s;
    };

    const BjtPairSolution s1 =
        solve_stage(0, BjtPairNetwork{d, p.pair_model, d, p.pair_model, x, p.r_b1, ve1, re1,
                                      bias_node, pair_vbc[0], 0, p.r_c1, false});
    vbe_ref1 = bias_node - s1.common_emitter_voltage;
    const double ia_new = std::max(s1.ic_tail, 0.0);
    half_ref1 = std::max(ia_new, 1e-15) / 2;

    // Each load resistor carries half of this stage's collector current plus one base current of
    // the next stage. The pair counts as balanced here; only the trimmer makes the two sides
    // differ.
    const double il1 = a1 * ia_new / 2 + ib2;
    const double vc1a = tap1 - dv.r1a * il1;
    const double vc1b = tap1 - dv.r1b * il1;
    const double vb2p = (vc1a + vc1b) / 2;

    const BjtPairSolution s2 =
        solve_stage(1, BjtPairNetwork{d, p.pair_model, d, p.pair_model, vb2, rb2, ve2, re2, vb2p,
                                      pair_vbc[1], 0, p.r_c2, false});
    vbe_ref2 = vb2p - s2.common_emitter_voltage;
    const double ib_new = std::max(s2.ic_tail, 0.0);
    half_ref2 = std::max(ib_new, 1e-15) / 2;

    // The PNP bases return their current into the stage-2 collector nodes.
    const double il2 = a2 * ib_new / 2 - ib3;
    const double vc2a = tap2 - dv.r2a * il2;
    const double vc2b = tap2 - dv.r2b * il2;
    const double vb3p = (vc2a + vc2b) / 2;

    // Stage 3, PNP.
    const BjtPairSolution s3 =
        solve_stage(2, BjtPairNetwork{b, p.output_model, b, p.output_model, vtop, 0, p.v_pos,
                                      p.r_e3, vb3p, pair_vbc[2], p.r_e3_pair, 0, true});
    const double ic_new = std::max(s3.ic_tail, 0.0);

    // Base-collector voltages for the next pass, and for the stage points after the loop. The
    // third is collector minus base because that stage is PNP.
    pair_vbc[0] = bias_node - vc1a;
    pair_vbc[1] = vc1a - vc2a;
    pair_vbc[2] = a3 * p.r_out_node * h3 - vc2b;

    // Relative change of the currents; the 1e-15 keeps the division defined when all three stages
    // are off.
    const double change =
        (std::fabs(ic_new - ic) + std::fabs(ib_new - ib) + std::fabs(ia_new - ia)) /
        (ia_new + ib_new + ic_new + 1e-15);
    ia = ia_new;
    ib = ib_new;
    ic = ic_new;
    last_vs2 = tap2;
    last_vs1 = tap1;
    last_i1 = load1;
    last_i2 = load2;
    last_ib1 = ib1;
    last_i4 = s3.ib_tail;
    // Tested after the members are updated, so the pass that meets the limit still counts.
    if (change <= 1e-12) break;
  }
  vs2 = last_vs2;
  vs1 = last_vs1;
  i1 = last_i1;
  i2 = last_i2;
  // Both base currents of the first pair are drawn from the bias node.
  i3 = 2 * last_ib1;
  i4 = last_i4;
  stage[0] = stage_point(d, vaf_d, half_ref1, pair_vbc[0], ia);
  stage[1] = stage_point(d, vaf_d, half_ref2, pair_vbc[1], ib);
  stage[2] = stage_point(b, vaf_b, std::max(ic, 1e-15) / 2, pair_vbc[2], ic);
}

// Solves the string's steady state in closed form with the stage currents i1 to i4 held. i4 enters
// at the top node, so the string's first resistor carries top_drop / r_top + i4. With all four
// currents at 0, top_drop is v_pos * r_top over the total resistance, the plain divider that
// init_operating_point starts from.
void Vca::settle_bias_string() {
  const VcaParams& p = params;
  const double s = p.r_s1 + p.r_s2 + p.r_s3;
  const double out = i4 - i1 - i2 - i3;  // net current leaving the string at B
  top_drop = (p.r_s3 * i2 + (p.r_s2 + p.r_s3) * i1 + (p.v_pos - s * i4) - out * p.r_bottom) /
             (p.r_bottom / p.r_top + s / p.r_top + 1);
  // Needs the top_drop just computed: the current through r_top, plus the net current of the
  // stages, flows through r_bottom.
  bias_node = (top_drop / p.r_top + out) * p.r_bottom;
}

// Starts from the unloaded divider and alternates the current solve with the string solve. The
// extra solve after the loop brings the stage currents in line with the last bias_node.
void Vca::init_operating_point(double x) {
  FastMathScope exact(false);
  const VcaParams& p = params;
  const double total = p.r_top + p.r_s1 + p.r_s2 + p.r_s3 + p.r_bottom;
  top_drop = p.v_pos * p.r_top / total;
  bias_node = p.v_pos * p.r_bottom / total;
  for (int n = 0; n < kVcaSettlePasses; ++n) {
    solve_operating_point(x);
    settle_bias_string();
  }
  solve_operating_point(x);
  // The reference for later movement: dc_solve and process subtract it from the operating point's
  // bias_node, so a bias that stays put adds nothing to the signal.
  bias_rest = bias_node;
  // The voltage at which process leaves v_in unchanged for u = 0 and a balanced first pair.
  v_in = p.r_in_shunt * stage[0].base_current;
  // Charge the compensation and output capacitors to their node voltages.
  for (int n = 0; n < kChargePasses; ++n) {
    const VcaDcSolution r = dc_solve(live_operating_point(), 0, v_in, v_comp, v_out);
    v_comp = r.vc2a;
    v_out = r.va;
  }
  counter = 0;
  old_solution = new_solution = live_solution();
  last_x = x;
  source_seen = {p.v_src, p.r_src};
}

// Takes the signal through the stages in order, each pair reduced to one value t that splits its
// current as (1 + t) and (1 - t). The capacitor voltages are inputs and are not advanced here;
// tanh_state is updated, so successive calls are not independent.
KORVEL_HOT VcaDcSolution Vca::dc_solve(const VcaOperatingPoint& op, double u, double v_in_now,
                                       double v_comp_now, double v_out_now) {
  const VcaParams& p = params;
  const VcaDerived& dv = derived;
  const BjtParams& d = p.pair_model;
  const BjtParams& b = p.output_model;
  const double tol = fast ? 1e-9 : 1e-15;
  const auto& s1 = op.stage[0];
  const auto& s2 = op.stage[1];
  const auto& s3 = op.stage[2];

  // Stage 1: the input through the divider against the bias node's movement.
  const double e = ((u - v_in_now) - (op.bias_node - bias_rest)) * p.r_in_shunt / dv.r_in_total -
                   s1.base_current * dv.m_in;
  // The second argument is the voltage drop per unit of t: the emitter currents differ by ia * t
  // and the base currents by 2 * s * t, while the input resistance m_in lies on one side only.
  const double t1 = tanh_pair_solve(e, d.RE * op.ia + 2 * d.RB * s1.s + dv.m_in * s1.s, 2 * s1.nvt,
                                    tanh_state[0], tol)
                        .t;
  // At t1 = 0.2 side a carries 0.6 and side b 0.4 of alpha * ia.
  const double ic1a = (1 + t1) * s1.alpha * op.ia / 2;
  const double ic1b = (1 - t1) * s1.alpha * op.ia / 2;

  // Stage 2.
  const double t2 =
      tanh_pair_solve(dv.r1b * ic1b - dv.r1a * ic1a - (dv.r1a - dv.r1b) * s2.base_current,
                      d.RE * op.ib + 2 * d.RB * s2.s + (dv.r1a + dv.r1b) * s2.s, 2 * s2.nvt,
                      tanh_state[1], tol)
          .t;
  const double ic2a = (1 + t2) * s2.alpha * op.ib / 2;
  const double ic2b = (1 - t2) * s2.alpha * op.ib / 2;

  // Stage-2 collector nodes; Q2a's sees the compensation branch.
  const double rp = dv.rp;
  // Two branches meet at this node, r2a from the loaded supply and r_comp from the capacitor, so
  // each source is weighted by the other branch's resistance.
  const double va = (v_comp_now * dv.r2a + (op.vs2 - ic2a * dv.r2a) * p.r_comp) / dv.r_comp_load;
  const double ib3 = s3.base_current;
  const double vbb = op.vs2 - (ic2b - ib3) * dv.r2b;
  const double vab = va + rp * ib3;
  const double d3 = vab - vbb;

  // Stage 3 with the Early effect of the output pair: the collector voltages
  // depend on t3, so t3 is a fixed point.
  const double h3 = s3.alpha * op.ic / 2;
  const double b3 = (p.r_e3_pair + b.RE) * op.ic + 2 * b.RB * s3.s + (dv.r2b + rp) * s3.s;
  const double c3 = 2 * s3.nvt;
  const double vaf = b.VAF;
  auto q = [vaf](double v) { return 1 / (1 - v / vaf); };
  auto node_a = [&](double t) { return ((1 + t) * h3 + v_out_now / dv.ro) / dv.ga; };
  // Economy's logarithm is within about an ulp of the exact one.
  auto ln = [this](double r) __attribute__((always_inline)) {
    return economy != 0 ? log_economy(r) : std::log(r);
  };
  auto early = [&](double t) __attribute__((always_inline)) {
    return ln(q(p.r_load3 * (1 - t) * h3 - vab) / q(node_a(t) - vbb));
  };
  double t3;
  // Without a usable t from the last sample, begin at the balanced pair (t = 0) and refine it by
  // plain substitution.
  if (fast == 0 || prev_fast == 0) {
    const double e0 = ln(q(p.r_load3 * h3 - vab) / q(p.r_out_node * h3 - vbb));
    t3 = tanh_pair_solve(e0 * s3.vt + d3, b3, c3, tanh_state[2], tol).t;
    for (int n = 0; n < kEarlyPasses; ++n) {
      t3 = tanh_pair_solve(early(t3) * s3.vt + d3, b3, c3, tanh_state[2], tol).t;
    }
  } else {
    // Continue from the previous sample with Newton steps on t = T(E(t)).
    double t = prev_t3;
    for (int n = 0; n < kVcaEarlyNewtonSteps; ++n) {
      const TanhPairSolution next =
          tanh_pair_solve(early(t) * s3.vt + d3, b3, c3, tanh_state[2], tol);
      const double qa = q(p.r_load3 * (1 - t) * h3 - vab);
      const double qb = q(node_a(t) - vbb);
      // Slope of the logarithm in early: d ln q(v) / dv is q / vaf, and with rising t one
      // collector voltage falls by r_load3 * h3 while the other rises by h3 / ga.
      const double de_dt = qa / vaf * (-p.r_load3 * h3) - (h3 / dv.ga) * (qb / vaf);
      // Newton step for T(E(t)) - t = 0, with the slope of T(E(t)) taken by the chain rule.
      const double delta = (next.t - t) / (1 - de_dt * s3.vt * next.dt_da);
      t += delta;
      // The step is applied before the test, so the last small correction is kept. The negated
      // comparison also ends the loop on NaN.
      if (!(std::fabs(delta) >= 0.001)) break;
    }
    t3 = t;
  }
  return VcaDcSolution{node_a(t3), va + rp * (ib3 - s3.s * t3), s1.s * t1 + s1.base_current, t3};
}

// The economy step is taken only when the previous sample was already solved in fast mode. The
// first fast sample therefore goes through dc_solve, which leaves a fresh prev_t3 to continue
// from.
KORVEL_HOT double Vca::process(double u, const VcaOperatingPoint& op) noexcept {
  if (economy != 0 && fast != 0 && prev_fast != 0) {
    vca_economy::State<double> s = vca_economy::state_of(*this);
    const double y = vca_economy::step(derived.economy, op, u, s, true);
    vca_economy::keep_state(*this, s);
    return y;
  }
  FastMathScope scope(fast != 0);
  const VcaParams& p = params;
  const VcaDerived& dv = derived;
  const VcaDcSolution r = dc_solve(op, u, v_in, v_comp + a440_input, v_out);
  // Both are stored after dc_solve because it reads the previous values to choose its starting
  // point; setting prev_fast earlier would make it continue from an outdated prev_t3.
  prev_fast = fast;
  prev_t3 = r.t3;

  // Trapezoidal steps of the three signal capacitors, the driving term taken
  // once per sample and each capacitor's own voltage implicitly.
  v_in = ((p.r_in_shunt * r.ib1a + u - (op.bias_node - bias_rest)) * dv.k_in * dt +
          (1 - dv.k_in_half) * v_in) /
         (1 + dv.k_in_half);
  // r.vc2a already contains beta * v_comp. That part is taken out here and enters through w
  // instead, on both sides of the step.
  v_comp = ((r.vc2a - dv.beta * v_comp - a440_input) * dt / dv.rc_comp + (1 - dv.w) * v_comp) /
           (1 + dv.w);
  // Uses v_out before its update, the same voltage dc_solve worked with. The output is the share
  // of the drop that falls across r_out_load.
  const double y = (r.va - v_out) * p.r_out_load / dv.ro;
  v_out = (dt * r.va * dv.k_out + (1 - dv.k_out_half) * v_out) / (1 + dv.k_out_half);
  return y;
}

// Change of the resting output level when v_src is 1 V lower; positive if the level rises with
// v_src. Trimming reads only its sign.
double vca_trim_error(const VcaParams& params, double x) {
  VcaParams lowered = params;
  lowered.v_src -= 1;
  // The two levels side by side.
  const std::array<const VcaParams*, 2> records{&params, &lowered};
  std::array<double, 2> level{};
  run_in_slices(2, 2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      Vca v(*records[k], 48000, x);
      // The constructor has already done this once. The second run starts from the currents and
      // capacitor voltages it left, which carries the settling further.
      v.init_operating_point(x);
      FastMathScope exact(false);
      level[k] = v.dc_solve(v.live_operating_point(), 0, v.v_in, v.v_comp, v.v_out).va;
    }
  });
  return level[0] - level[1];
}

// Largest shift of the output level from its value at control 0, over control voltages from 0.25 V
// to 9 V.
double vca_control_feedthrough(const VcaParams& params) {
  FastMathScope exact(false);
  Vca closed(params, 48000, 0);
  const double rest =
      closed.dc_solve(closed.live_operating_point(), 0, closed.v_in, closed.v_comp, closed.v_out)
          .va;
  // Every step starts from the closed record, so the steps run in slices.
  std::array<double, kFeedthroughSteps> deviation{};
  run_in_slices(kFeedthroughSteps, build_slices(), [&](std::size_t begin, std::size_t end) {
    FastMathScope exact_here(false);
    for (std::size_t k = begin; k < end; ++k) {
      // The copy keeps the capacitor voltages and bias_node of the closed state, and only the tail
      // currents are solved again. This measures the immediate shift, before the bias string or
      // capacitors follow.
      Vca v = closed;
      const double x = kFeedthroughTravel * static_cast<double>(k + 1) / kFeedthroughSteps;
      v.solve_operating_point(x);
      const double va = v.dc_solve(v.live_operating_point(), 0, v.v_in, v.v_comp, v.v_out).va;
      deviation[k] = std::fabs(va - rest);
    }
  });
  double worst = 0;
  for (const double d : deviation) worst = nan_max(worst, d);
  return worst;
}

// trim2 is found first and stays fixed while trim1 is searched, so the feedthrough is measured
// with the final trim2.
VcaParams Vca::trim(const VcaParams& params) {
  VcaParams p = params;
  // trim2: the output level still against the second tail current with the
  // first stage off.
  p.trim2 = 0;
  const bool e0_positive = vca_trim_error(p, 0) > 0;
  double lo = 0;
  double hi = 1;
  for (int n = 0; n < kTrim2Steps; ++n) {
    const double mid = (lo + hi) / 2;
    p.trim2 = mid;
    // lo stays on the side with the sign found at 0. If the first midpoint 0.5 has that sign the
    // range becomes 0.5 to 1 and the next probe is 0.75; if the sign never changes, trim2 ends
    // close to 1.
    if ((vca_trim_error(p, 0) > 0) == e0_positive) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  p.trim2 = (lo + hi) / 2;

  // trim1: the least control feedthrough, by golden-section search (the
  // feedthrough is the largest of near-linear functions of the position, so
  // it has one minimum).
  const double r = (std::sqrt(5.0) - 1) / 2;
  auto feedthrough = [&p](double position) {
    p.trim1 = position;
    return vca_control_feedthrough(p);
  };
  lo = 0;
  hi = 1;
  // The inner points start at about 0.382 and 0.618. Since r * r = 1 - r, one of them falls on an
  // inner point of the next, smaller range, so each step needs just one new measurement.
  double a = hi - r * (hi - lo), b = lo + r * (hi - lo);
  double fa = feedthrough(a), fb = feedthrough(b);
  for (int n = 0; n < kTrim1Steps; ++n) {
    // The minimum lies below b, so the range shrinks to lo .. b. From 0 .. 1 that gives 0 ..
    // 0.618, with the old a = 0.382 as the new b and a new a at 0.236.
    if (fa <= fb) {
      hi = b;
      b = a;
      fb = fa;
      a = hi - r * (hi - lo);
      fa = feedthrough(a);
    } else {
      lo = a;
      a = b;
      fa = fb;
      b = lo + r * (hi - lo);
      fb = feedthrough(b);
    }
  }
  // Needed because each measurement overwrites p.trim1 with its probe position.
  p.trim1 = (lo + hi) / 2;
  return p;
}

}  // namespace korvel
