// The decay step's pair Newton in lanes: contour_pair_residual with
// economy's junction solves, and the iteration around it, lane by lane in
// the scalar code's operations and order.
#include "korvel-core/voice/contour/contour_lanes.hpp"

#include <algorithm>
#include <cfloat>
#include <limits>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace {

using lanes::M;
using lanes::sel;
using lanes::splat;
using lanes::V;
using lanes::vabs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Steps of a junction solve and its stops, as in the scalar solve.
constexpr int kJunctionSteps = 200;
constexpr double kJunctionStop = 1e-13;  // V
// Arguments below this magnitude take fast_exp's polynomial; beyond it the
// scalar form calls the library's exp, which the lanes leave to the scalar
// solve.
constexpr double kFastExpRange = 700.0;

KORVEL_LANE M finite(const V& x) {
  return vabs(x) <= DBL_MAX;
}

// fast_exp lane by lane; lanes of `active` whose argument is outside the
// polynomial's range or not a number are set in `bad`.
KORVEL_LANE V exp_checked(const V& x, const M& active, M& bad) {
  bad |= active & ~(vabs(x) < kFastExpRange);
  return lanes::exp_lanes<false>(x);
}

// A mask as a vector of the same bits, for the shuffles, and back.
KORVEL_LANE V as_vector(const M& m) {
  return (V)m;
}
KORVEL_LANE M as_mask(const V& v) {
  return (M)v;
}

// Lanes 0 and 1 of m or'ed with its lanes 2 and 3.
KORVEL_LANE M fold_halves(const M& m) {
  return m | as_mask(lanes::shuffle<2, 3, 0, 1>(as_vector(m), as_vector(m)));
}

KORVEL_LANE V cap80(const V& x) {
  return x > 80.0 ? splat(80.0) : x;
}

// A transistor's base-current law in lanes (junction_exp_curved).
struct JunctionDevice {
  V vt, nvt, ideal, ise;
};

struct CurvedLaw {
  V ib, gb, cb;
};

KORVEL_LANE CurvedLaw junction_law(const JunctionDevice& s, const V& x, const M& active, M& bad) {
  const V e1 = exp_checked(cap80(x / s.vt), active, bad);
  const V e2 = exp_checked(cap80(x / s.nvt), active, bad);
  const V g1 = s.ideal * e1 / s.vt;
  const V g2 = s.ise * e2 / s.nvt;
  return CurvedLaw{s.ideal * (e1 - 1) + s.ise * (e2 - 1), g1 + g2, g1 / s.vt + g2 / s.nvt};
}

struct JunctionLanes {
  V v, ib, gb;
};

// Economy's junction solve (rk > 0 in every lane): the bracketed Newton on
// v + rk Ib(v) = a, then the law at the solution carried from the last
// evaluation, or evaluated anew where the last step was not below the stop.
KORVEL_LANE JunctionLanes junction_solve(const JunctionDevice& s, const V& a, const V& rk,
                                         const V& guess, const M& solve, M& bad) {
  bad |= solve & (a != a);
  M active = solve & ~bad;
  const M solving = active;
  V lo = sel(a < 0.0, a, splat(0.0));
  V hi = sel(0.0 < a, a, splat(0.0));
  V v = lanes::nan_min(lanes::nan_max(guess, lo), hi);
  V previous_step = hi - lo;
  V last_v = splat(kNaN);
  CurvedLaw last{last_v, last_v, last_v};
  for (int n = 0; n < kJunctionSteps && lanes::any_of(active); ++n) {
    const CurvedLaw law = junction_law(s, v, active, bad);
    last_v = sel(active, v, last_v);
    last.ib = sel(active, law.ib, last.ib);
    last.gb = sel(active, law.gb, last.gb);
    last.cb = sel(active, law.cb, last.cb);
    const V f = v + rk * law.ib - a;
    const M moving = active & (f != 0);
    const M above = f > 0;
    hi = sel(moving & above, v, hi);
    lo = sel(moving & ~above, v, lo);
    const V slope = 1 + rk * law.gb;
    V candidate = v - f / slope;
    const M bisect =
        ~((candidate >= lo) & (candidate <= hi)) | (vabs(2 * f) > vabs(previous_step * slope));
    candidate = sel(bisect, (lo + hi) / 2, candidate);
    const V step = v - candidate;
    previous_step = sel(moving, step, previous_step);
    v = sel(moving, candidate, v);
    active = moving & ~((vabs(step) < kJunctionStop) | (hi - lo < kJunctionStop)) & ~bad;
  }
  const V d = v - last_v;
  const M carried = vabs(d) < kJunctionStop;
  JunctionLanes out{v, last.ib + last.gb * d, last.gb + last.cb * d};
  if (!lanes::all_of(carried)) {
    const CurvedLaw law = junction_law(s, v, solving & ~carried, bad);
    out.ib = sel(carried, out.ib, law.ib);
    out.gb = sel(carried, out.gb, law.gb);
  }
  return out;
}

// The lanes' constants of the decay step.
struct PairConstants {
  // The four junction solves of an evaluation side by side: the feed
  // junctions of the two generators in lanes 0 and 1, their sustain clamps
  // in lanes 2 and 3.
  JunctionDevice junction;
  V junction_rk;                                        // ohm
  V r_feed, feed_voltage;                               // ohm, V
  V sustain_voltage, sustain_rk, sustain_r_nonneg;      // V, ohm, ohm
  V k_clamp;                                            // clamp device's BF + 1
  V is_r, nvt_r;                                        // release diodes
  V release_node, sense, capacitor_old, f_old, rd;      // V, V, V, A, ohm
  V cap, pullup, dt, supply, rail_negative, tolerance;  // F, ohm, s, V, V, V
  M release_path;
};

struct PairResidualLanes {
  V f0, f1, j00, j01, j10, j11, feed_vbe, clamp_vbe, feed_dv, clamp_dv;
};

KORVEL_LANE PairResidualLanes pair_residual(const PairConstants& k, const V& a, const V& b,
                                            const V& feed_start, const V& clamp_start,
                                            const M& active, M& bad) {
  // contour_pair_residual (economy, r_feed > 0 and the clamp's rk > 0).
  // Generator lanes 0 and 1 of the pair's vectors; lanes 2 and 3 are not
  // read, and the junction and exponent lanes 2 and 3 map back onto them.
  const M two_active = as_mask(lanes::shuffle<0, 1, 4, 5>(as_vector(active), as_vector(active)));
  M junction_bad{};
  const JunctionLanes j = junction_solve(
      k.junction, lanes::shuffle<0, 1, 4, 5>(k.feed_voltage - b, b - k.sustain_voltage),
      k.junction_rk, lanes::shuffle<0, 1, 4, 5>(feed_start, clamp_start), two_active, junction_bad);
  const JunctionLanes& feed = j;
  const JunctionLanes clamp{lanes::shuffle<2, 3, 2, 3>(j.v, j.v),
                            lanes::shuffle<2, 3, 2, 3>(j.ib, j.ib),
                            lanes::shuffle<2, 3, 2, 3>(j.gb, j.gb)};
  const V clamp_i = k.k_clamp * clamp.ib;
  const V g_f = feed.gb;
  const V g_c = clamp.gb;
  // The two release diodes' exponentials in one: the sense side in lanes 0
  // and 1, the capacitor side in lanes 2 and 3.
  const V x_s = cap80((b - k.sense) / k.nvt_r);
  const V x_y = cap80((a - k.release_node) / k.nvt_r);
  const M exp_active =
      as_mask(lanes::shuffle<0, 1, 4, 5>(as_vector(active), as_vector(active & k.release_path)));
  M exp_bad{};
  const V e = exp_checked(lanes::shuffle<0, 1, 4, 5>(x_s, x_y), exp_active, exp_bad);
  bad |= fold_halves(junction_bad) | fold_halves(exp_bad);
  const V e_s = e;
  const V e_y = lanes::shuffle<2, 3, 2, 3>(e, e);
  const V i_y = sel(k.release_path, k.is_r * (e_y - 1), splat(0.0));
  const V g_y = sel(k.release_path, k.is_r * e_y / k.nvt_r, splat(0.0));
  PairResidualLanes r;
  r.f0 = a - k.capacitor_old - (k.dt / 2) * ((b - a) / k.rd - i_y + k.f_old) / k.cap;
  r.f1 = (k.supply - b) / k.pullup + (a - b) / k.rd + sel(feed.ib < 0.0, splat(0.0), feed.ib) -
         clamp_i - k.is_r * (e_s - 1);
  r.j00 = 1 + (g_y + 1 / k.rd) * k.dt / (2 * k.cap);
  r.j01 = -k.dt / (2 * k.rd * k.cap);
  r.j10 = 1 / k.rd;
  r.j11 = -1 / k.pullup - 1 / k.rd - sel(feed.ib > 0, g_f / (1 + k.r_feed * g_f), splat(0.0)) -
          k.k_clamp * g_c / (1 + k.sustain_r_nonneg * k.k_clamp * g_c) - k.is_r * e_s / k.nvt_r;
  r.feed_vbe = feed.v;
  r.clamp_vbe = clamp.v;
  r.feed_dv = -1 / (1 + k.r_feed * g_f);
  r.clamp_dv = 1 / (1 + k.sustain_rk * g_c);
  return r;
}

// A field of each lane's generator; lanes past the last repeat the first.
template <class F>
KORVEL_LANE V gather(std::span<const ContourPairLane> lanes, F&& field) {
  const double x0 = field(lanes[0]);
  const double x1 = lanes.size() > 1 ? field(lanes[1]) : x0;
  return V{x0, x1, x0, x1};
}

// The feed junctions' device in lanes 0 and 1, the clamps' in 2 and 3.
KORVEL_LANE JunctionDevice junction_device(const ScaledBjt& feed, const ScaledBjt& clamp) {
  const auto pair = [](double f, double c) { return V{f, f, c, c}; };
  return JunctionDevice{pair(feed.Vt, clamp.Vt), pair(feed.NE * feed.Vt, clamp.NE * clamp.Vt),
                        pair(feed.IS / feed.BF, clamp.IS / clamp.BF), pair(feed.ISE, clamp.ISE)};
}

}  // namespace

KORVEL_HOT void contour_pair_newton_lanes(std::span<const ContourPairLane> lanes, int steps,
                                          std::span<ContourPairLaneResult> results) noexcept {
  const std::size_t n = lanes.size();
  if (n > kContourPairLanes || results.size() != n) {
    stop("contour_pair_newton_lanes: at most two lanes, one result each");
  }
  if (n == 0) return;
  using Lane = const ContourPairLane&;
  // The circuit's devices, nodes and settings, shared by its generators.
  const ContourPairContext& first = *lanes[0].ctx;
  for (const ContourPairLane& l : lanes) {
    if (&l.ctx->c != &first.c) stop("contour_pair_newton_lanes: generators of one circuit");
  }
  const Contours& c = first.c;
  PairConstants k;
  k.junction = junction_device(first.switch_device, first.clamp_device);
  k.k_clamp = splat(first.clamp_device.BF + 1);
  k.is_r = splat(first.release_diode.is);
  k.nvt_r = splat(first.release_diode.n_vt);
  k.release_node = splat(first.release_node);
  k.sense = splat(first.sense);
  k.dt = splat(c.dt);
  k.supply = splat(c.supply);
  k.rail_negative = splat(c.rail_negative);
  k.tolerance = splat(c.pair_tolerance);
  k.release_path = M{} - (first.release_path ? 1 : 0);
  // Each generator's own.
  k.r_feed = gather(lanes, [&](Lane l) { return l.ctx->params.feed_series + c.switch_params.RB; });
  k.feed_voltage = gather(lanes, [](Lane l) { return l.ctx->bias.feed_voltage; });
  k.sustain_voltage = gather(lanes, [](Lane l) { return l.ctx->bias.sustain_voltage; });
  k.sustain_rk = gather(lanes, [](Lane l) { return l.ctx->bias.sustain_resistance; }) * k.k_clamp;
  k.sustain_r_nonneg =
      gather(lanes, [](Lane l) { return std::max(l.ctx->bias.sustain_resistance, 0.0); });
  k.capacitor_old = gather(lanes, [](Lane l) { return l.ctx->capacitor_old; });
  k.f_old = gather(lanes, [](Lane l) { return l.ctx->f_old; });
  k.rd = gather(lanes, [](Lane l) { return l.ctx->decay_resistance; });
  k.cap = gather(lanes, [](Lane l) { return l.ctx->params.timing_capacitance; });
  k.pullup = gather(lanes, [](Lane l) { return l.ctx->params.decay_pullup; });
  k.junction_rk = lanes::shuffle<0, 1, 4, 5>(k.r_feed, k.sustain_rk);
  M present{};
  for (std::size_t l = 0; l < n; ++l) present[l] = -1;
  // The junction solves without a series resistance take another path.
  M bad = present & ~((k.r_feed > 0.0) & (k.sustain_rk > 0.0));
  M active = present & ~bad;

  V ra = gather(lanes, [](Lane l) { return l.a0; });
  V rb = gather(lanes, [](Lane l) { return l.b0; });
  V feed_start = gather(lanes, [](Lane l) { return l.ctx->feed_vbe; });
  V clamp_start = gather(lanes, [](Lane l) { return l.ctx->clamp_vbe; });
  PairResidualLanes last{};
  for (int step = 0; step < steps && lanes::any_of(active); ++step) {
    const PairResidualLanes r = pair_residual(k, ra, rb, feed_start, clamp_start, active, bad);
    active &= ~bad;
    last.f0 = sel(active, r.f0, last.f0);
    last.f1 = sel(active, r.f1, last.f1);
    last.j00 = sel(active, r.j00, last.j00);
    last.j01 = sel(active, r.j01, last.j01);
    last.j10 = sel(active, r.j10, last.j10);
    last.j11 = sel(active, r.j11, last.j11);
    last.feed_dv = sel(active, r.feed_dv, last.feed_dv);
    last.clamp_dv = sel(active, r.clamp_dv, last.clamp_dv);
    const V det = r.j00 * r.j11 - r.j01 * r.j10;
    const V d0 = (r.f0 * r.j11 - r.j01 * r.f1) / det;
    const V q = (r.j00 * r.f1 - r.j10 * r.f0) / det;
    // std::clamp's order: a NaN passes through.
    const V d1 = sel(q < -0.2, splat(-0.2), sel(0.2 < q, splat(0.2), q));
    ra = sel(active, ra - d0, ra);
    rb = sel(active, rb - d1, rb);
    last.feed_vbe = sel(active, r.feed_vbe + r.feed_dv * -d1, last.feed_vbe);
    last.clamp_vbe = sel(active, r.clamp_vbe + r.clamp_dv * -d1, last.clamp_vbe);
    const M carry = active & finite(last.feed_vbe) & finite(last.clamp_vbe);
    feed_start = sel(carry, last.feed_vbe, feed_start);
    clamp_start = sel(carry, last.clamp_vbe, clamp_start);
    const M converged = (vabs(d0) < k.tolerance) & (vabs(d1) < k.tolerance);
    active &= ~converged & finite(ra) & finite(rb);
  }
  const M solved = finite(ra) & finite(rb) & (ra >= k.rail_negative);
  for (std::size_t l = 0; l < n; ++l) {
    ContourPairLaneResult& out = results[l];
    out.a = ra[l];
    out.b = rb[l];
    out.last = ContourPairResidual{
        last.f0[l],  last.f1[l],       last.j00[l],       last.j01[l],     last.j10[l],
        last.j11[l], last.feed_vbe[l], last.clamp_vbe[l], last.feed_dv[l], last.clamp_dv[l]};
    out.solved = solved[l] != 0;
    out.left = bad[l] != 0;
  }
}

}  // namespace korvel
