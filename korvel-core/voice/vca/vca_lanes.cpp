// The VCA's audio side for up to four VCAs in vector lanes: in standard,
// Vca::dc_solve's continuing form (Newton steps on the output pair from the
// previous sample's value) and Vca::process's capacitor steps, each written
// as the scalar form in vca.cpp computes it (same operations, same order);
// in economy, economy's step (vca_economy.hpp), one template for a VCA alone
// and in lanes; so that every lane keeps its VCA's bits.
#include "korvel-core/voice/vca/vca_lanes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"
#include "korvel-core/voice/vca/vca_economy.hpp"

namespace korvel {

namespace {

using namespace lanes;
// The arrays here are sized by L while vca_process_lanes checks its group against kVcaLanes, so
// its indices stay in bounds only while the two are equal.
static_assert(kVcaLanes == L);

constexpr double kFastTolerance = 1e-9;  // dc_solve's pair tolerance in a fast quality

// A TanhSolveState per lane.
struct LaneTanhState {
  // h is the last solution of the pair's equation, x the argument of the last full tanh evaluation
  // (the anchor) and t its tanh; x and t must change together.
  V h, x, t;
};

// CachedTanh::eval under the fast-math flag in the lanes of `on`; the anchor
// moves only in those lanes, where the scalar form would move it.
KORVEL_LANE V cached_tanh(LaneTanhState& s, const V& arg, const M& on) {
  const V d = arg - s.x;
  const M near = vabs(d) < 0.01;
  const V small = tanh_small_lanes(d);
  // Addition formula for tanh(x + d) from the stored tanh x and the short series of d. With x =
  // 0.5, t = 0.46212 and arg = 0.505, d is 0.005 and the quotient 0.46712 / 1.00231 = 0.46604,
  // with no exponential taken.
  const V near_value = (small + s.t) / (small * s.t + 1.0);
  const M far = on & ~near;
  // Lanes outside `on` may hold a poor value here, because their d can be large; callers select
  // them away.
  if (!any_of(far)) return near_value;
  const V full = tanh_lanes<false>(arg);
  s.x = sel(far, arg, s.x);
  s.t = sel(far, full, s.t);
  return sel(near, near_value, full);
}

struct LanePair {
  // t is tanh(h/c) at the solution, dt_da its derivative by the right-hand side a, which the
  // output pair's outer Newton steps need.
  V t, dt_da;
};

// tanh_pair_solve in the lanes of `on`: each lane iterates until its own
// correction is within its limit (at most 8 times) and is then left alone.
KORVEL_LANE LanePair pair_solve(const V& a, const V& b, const V& c, LaneTanhState& st,
                                const M& on) {
  // A stored h that is not finite can't start the iteration. Such a lane starts from the solution
  // with tanh(x) taken as x, h = a / (b/c + 1): for a = 0.1 and b = c = 0.05 that is 0.05.
  const M finite = vabs(st.h) <= std::numeric_limits<double>::max();
  V h = sel(finite, st.h, a / (b / c + 1.0));
  // Absolute for small a and relative for large a: 1e-9 at a = 0, 2e-9 at |a| = 1.
  const V limit = kFastTolerance * (vabs(a) + 1.0);
  V t = splat(0.0);
  V m = splat(0.0);
  M active = on;
  for (int i = 0; i < kVcaPairSolveIterations && any_of(active); ++i) {
    const V tn = cached_tanh(st, h / c, active);
    // Newton's correction for f(h) = b tanh(h/c) + h - a, whose derivative is b (1 - tanh^2) / c +
    // 1.
    const V mn = (b * tn + h - a) / (b * (1.0 - tn * tn) / c + 1.0);
    t = sel(active, tn, t);
    m = sel(active, mn, m);
    // h takes the correction before the lane's limit is tested, so the last, small correction
    // counts too. t then still belongs to the h before it, which is why m is kept for the
    // correction after the loop.
    h = sel(active, h - mn, h);
    active &= ~(vabs(mn) <= limit);
  }
  st.h = sel(on, h, st.h);
  // The loop stops at about 1e-9, but the first-order correction is relied on only for a last step
  // within 1e-12 of |a| + 1. A lane that ended on a step of 1e-10 therefore gets its tanh
  // evaluated again at the final h.
  const M close = vabs(m) <= (vabs(a) + 1.0) * 1e-12;
  V tf = t - (1.0 - t * t) * m / c;  // tanh at the corrected h, to first order
  const M refresh = on & ~close;
  // The mask is `refresh`, not `on`: a lane that needs no new evaluation must keep its anchor, or
  // its later samples would lose the scalar form's bits.
  if (any_of(refresh)) tf = sel(close, tf, cached_tanh(st, h / c, refresh));
  const V g = (1.0 - tf * tf) / c;
  // From b t + h = a with t = T(h) and g = T'(h): dh/da = 1 / (b g + 1), so dt/da = g / (b g + 1).
  return {tf, g / (b * g + 1.0)};
}

// The lanes' VCAs, controls and inputs; unused lanes repeat lane 0 and are
// never written back.
struct Lanes {
  std::array<Vca*, L> vca;
  std::array<const VcaOperatingPoint*, L> op;
  V u;
};

template <class F>
KORVEL_LANE V gather(const Lanes& ln, F&& f) {
  // f runs for all L lanes whatever the count, so the pointers of unused lanes must be valid as
  // well.
  V v;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) v[l] = f(*ln.vca[l], *ln.op[l]);
  return v;
}

KORVEL_LANE LaneTanhState gather_tanh(const Lanes& ln, std::size_t k) {
  LaneTanhState s;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    const TanhSolveState& t = ln.vca[l]->tanh_state[k];
    s.h[l] = t.h;
    s.x[l] = t.cache.x;
    s.t[l] = t.cache.t;
  }
  return s;
}

// Vca::process of every lane in standard quality with prev_fast set: the
// outputs and states of the first `count` lanes written back.
KORVEL_HOT void process_in_lanes(const Lanes& ln, std::size_t count, double* outputs) noexcept {
  // For count 3 the comparison gives true, true, true, false. The solves iterate only in used
  // lanes, so a repeated lane never prolongs them.
  const M used = M{0, 1, 2, 3} < static_cast<std::int64_t>(count);
  const V u = ln.u;
// Each use reads one field of the record or of the operating point, so the casts keep the other
// parameter from counting as unused.
#define LANE(expr)                                           \
  gather(ln, [](const Vca& v, const VcaOperatingPoint& op) { \
    static_cast<void>(v);                                    \
    static_cast<void>(op);                                   \
    return (expr);                                           \
  })
  const V r_in_shunt = LANE(v.params.r_in_shunt);
  const V r_comp = LANE(v.params.r_comp);
  const V d_re = LANE(v.params.pair_model.RE);
  const V d_rb = LANE(v.params.pair_model.RB);
  const V b_re = LANE(v.params.output_model.RE);
  const V b_rb = LANE(v.params.output_model.RB);
  const V vaf = LANE(v.params.output_model.VAF);
  const V r_e3_pair = LANE(v.params.r_e3_pair);
  const V r_load3 = LANE(v.params.r_load3);
  const V r_out_load = LANE(v.params.r_out_load);
  const V r_in_total = LANE(v.derived.r_in_total);
  const V m_in = LANE(v.derived.m_in);
  const V r1a = LANE(v.derived.r1a);
  const V r1b = LANE(v.derived.r1b);
  const V r2a = LANE(v.derived.r2a);
  const V r2b = LANE(v.derived.r2b);
  const V rp = LANE(v.derived.rp);
  const V r_comp_load = LANE(v.derived.r_comp_load);
  const V ro = LANE(v.derived.ro);
  const V ga = LANE(v.derived.ga);
  const V bias_rest = LANE(v.bias_rest);
  const V v_in = LANE(v.v_in);
  const V v_comp = LANE(v.v_comp);
  const V a440_input = LANE(v.a440_input);
  const V v_out = LANE(v.v_out);
  const V ia = LANE(op.ia);
  const V ib = LANE(op.ib);
  const V ic = LANE(op.ic);
  const V vs2 = LANE(op.vs2);
  const V bias_node = LANE(op.bias_node);
  const V s1_alpha = LANE(op.stage[0].alpha);
  const V s1_base = LANE(op.stage[0].base_current);
  const V s1_s = LANE(op.stage[0].s);
  const V s1_nvt = LANE(op.stage[0].nvt);
  const V s2_alpha = LANE(op.stage[1].alpha);
  const V s2_base = LANE(op.stage[1].base_current);
  const V s2_s = LANE(op.stage[1].s);
  const V s2_nvt = LANE(op.stage[1].nvt);
  const V s3_alpha = LANE(op.stage[2].alpha);
  const V s3_base = LANE(op.stage[2].base_current);
  const V s3_s = LANE(op.stage[2].s);
  const V s3_nvt = LANE(op.stage[2].nvt);
  const V s3_vt = LANE(op.stage[2].vt);
  const V prev_t3 = LANE(v.prev_t3);
#undef LANE
  const V v_comp_now = v_comp + a440_input;

  // Stage 1: the input through the divider against the bias node's movement.
  const V e = ((u - v_in) - (bias_node - bias_rest)) * r_in_shunt / r_in_total - s1_base * m_in;
  LaneTanhState st1 = gather_tanh(ln, 0);
  const V t1 =
      pair_solve(e, d_re * ia + 2.0 * d_rb * s1_s + m_in * s1_s, 2.0 * s1_nvt, st1, used).t;
  // The two currents share s1_alpha * ia: t1 = 0.2 gives 0.6 and 0.4 of it. The order of the
  // factors is the scalar form's, and regrouping them could change the last bits.
  const V ic1a = (1.0 + t1) * s1_alpha * ia / 2.0;
  const V ic1b = (1.0 - t1) * s1_alpha * ia / 2.0;

  // Stage 2.
  LaneTanhState st2 = gather_tanh(ln, 1);
  const V t2 =
      pair_solve(r1b * ic1b - r1a * ic1a - (r1a - r1b) * s2_base,
                 d_re * ib + 2.0 * d_rb * s2_s + (r1a + r1b) * s2_s, 2.0 * s2_nvt, st2, used)
          .t;
  const V ic2a = (1.0 + t2) * s2_alpha * ib / 2.0;
  const V ic2b = (1.0 - t2) * s2_alpha * ib / 2.0;

  // Stage-2 collector nodes.
  const V va = (v_comp_now * r2a + (vs2 - ic2a * r2a) * r_comp) / r_comp_load;
  const V ib3 = s3_base;
  const V vbb = vs2 - (ic2b - ib3) * r2b;
  const V vab = va + rp * ib3;
  const V d3 = vab - vbb;

  // Stage 3: Newton steps on t = T(E(t)) from the previous sample's value.
  const V h3 = s3_alpha * ic / 2.0;
  const V b3 = (r_e3_pair + b_re) * ic + 2.0 * b_rb * s3_s + (r2b + rp) * s3_s;
  const V c3 = 2.0 * s3_nvt;
  // The Early factor of a collector voltage v. Stage 3 needs only the logarithm of the two sides'
  // ratio, which times s3_vt shifts the pair's input d3.
  const auto q = [&vaf](const V& v) { return 1.0 / (1.0 - v / vaf); };
  // Output node voltage for a given t: the collector current (1 + t) h3 plus the current from
  // v_out through ro, over the node's conductance. The loop and the final output both use it.
  const auto node_a = [&](const V& t) { return ((1.0 + t) * h3 + v_out / ro) / ga; };
  LaneTanhState st3 = gather_tanh(ln, 2);
  // The start is the previous sample's tanh, so this form is for VCAs whose prev_t3 comes from a
  // fast step; the callers test prev_fast for that.
  V t = prev_t3;
  M active = used;
  for (int n = 0; n < kVcaEarlyNewtonSteps && any_of(active); ++n) {
    const V qa = q(r_load3 * (1.0 - t) * h3 - vab);
    const V qb = q(node_a(t) - vbb);
    const V ratio = qa / qb;
    V early;
#pragma GCC unroll 4
    // std::log is called lane by lane to keep the scalar call's bits. Finished lanes get 0, which
    // does no harm, since their t and their st3 are left alone from then on.
    for (std::size_t l = 0; l < L; ++l) early[l] = active[l] ? std::log(ratio[l]) : 0.0;
    const LanePair next = pair_solve(early * s3_vt + d3, b3, c3, st3, active);
    // Derivative of ln(qa / qb) by t: each q adds q / vaf times its voltage's slope, which is
    // -r_load3 h3 on one side and h3 / ga on the other.
    const V de_dt = qa / vaf * (-r_load3 * h3) - (h3 / ga) * (qb / vaf);
    // Newton's step on T(E(t)) - t = 0, with the chain rule through s3_vt and the pair's dt_da.
    const V delta = (next.t - t) / (1.0 - de_dt * s3_vt * next.dt_da);
    t = sel(active, t + delta, t);
    // The step is already added when it is tested: a delta of 0.0008 still moves t, then ends the
    // lane.
    active &= vabs(delta) >= 0.001;
  }
  const V t3 = t;
  // Taken again at the final t, since the loop's last node voltage belongs to the t before its
  // last step.
  const V r_va = node_a(t3);
  const V r_vc2a = va + rp * (ib3 - s3_s * t3);
  const V r_ib1a = s1_s * t1 + s1_base;

  // Vca::process's capacitor steps.
  const V y = (r_va - v_out) * r_out_load / ro;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    // Lanes from count on point at lane 0's VCA. Going on would step its capacitors a second time,
    // because the updates below read the record they write.
    if (l >= count) break;
    Vca& v = *ln.vca[l];
    const VcaDerived& dv = v.derived;
    const double dt = v.dt;
    v.prev_fast = v.fast;
    v.prev_t3 = t3[l];
    v.tanh_state[0] = TanhSolveState{st1.h[l], CachedTanh{st1.x[l], st1.t[l]}};
    v.tanh_state[1] = TanhSolveState{st2.h[l], CachedTanh{st2.x[l], st2.t[l]}};
    v.tanh_state[2] = TanhSolveState{st3.h[l], CachedTanh{st3.x[l], st3.t[l]}};
    // Trapezoidal step: half of the decay acts on the old value, half on the new one through the
    // divisor. With k_in_half = 0.1 and no drive, v_in falls to 0.9 / 1.1 = 0.818 of itself.
    v.v_in =
        ((v.params.r_in_shunt * r_ib1a[l] + u[l] - (bias_node[l] - v.bias_rest)) * dv.k_in * dt +
         (1 - dv.k_in_half) * v.v_in) /
        (1 + dv.k_in_half);
    v.v_comp = ((r_vc2a[l] - dv.beta * v.v_comp - v.a440_input) * dt / dv.rc_comp +
                (1 - dv.w) * v.v_comp) /
               (1 + dv.w);
    v.v_out = (dt * r_va[l] * dv.k_out + (1 - dv.k_out_half) * v.v_out) / (1 + dv.k_out_half);
    outputs[l] = y[l];
  }
}

// VcaOperatingPoint's fields in lanes, in its order.
struct PointLanes {
  // Five values and three stages of five make the 20 that the transpose fills in sequence, so a
  // field added or moved in VcaOperatingPoint must be added or moved here too.
  V ia, ib, ic, vs2, bias_node;
  struct Stage {
    V alpha, base_current, s, nvt, vt;
  };
  std::array<Stage, 3> stage;
};

// Vca::process of every lane in economy with prev_fast set (economy's step,
// vca_economy.hpp): the outputs and states of the first `count` lanes
// written back. The records' terms, operating points and tanh memories are
// read by transposes.
KORVEL_HOT void economy_in_lanes(const Lanes& ln, std::size_t count, double* outputs) noexcept {
  // The transposes treat these records as flat rows of doubles. The asserts catch a changed size
  // but not a changed order of fields, which has to be kept by hand.
  static_assert(sizeof(VcaEconomyTerms<double>) == 32 * sizeof(double));
  static_assert(sizeof(VcaEconomyTerms<V>) == 32 * sizeof(V));
  static_assert(sizeof(VcaOperatingPoint) == 20 * sizeof(double));
  static_assert(sizeof(PointLanes) == 20 * sizeof(V));
  static_assert(sizeof(TanhSolveState) == 3 * sizeof(double));
  static_assert(sizeof(vca_economy::TanhState<V>) == 3 * sizeof(V));
  const M used = M{0, 1, 2, 3} < static_cast<std::int64_t>(count);
  std::array<const double*, L> rows;
  VcaEconomyTerms<V> k;
  for (std::size_t l = 0; l < L; ++l) {
    rows[l] = reinterpret_cast<const double*>(&ln.vca[l]->derived.economy);
  }
  // Double i of lane l's record lands in lane l of the i-th vector of k.
  transpose_rows<32>(rows, reinterpret_cast<V*>(&k));
  PointLanes op;
  for (std::size_t l = 0; l < L; ++l) rows[l] = reinterpret_cast<const double*>(ln.op[l]);
  transpose_rows<20>(rows, reinterpret_cast<V*>(&op));
  vca_economy::State<V> s;
  for (std::size_t l = 0; l < L; ++l) {
    rows[l] = reinterpret_cast<const double*>(ln.vca[l]->tanh_state.data());
  }
  // Three pairs with h, x and t each make the nine values.
  transpose_rows<9>(rows, reinterpret_cast<V*>(&s.tanh));
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    const Vca& v = *ln.vca[l];
    s.v_in[l] = v.v_in;
    s.v_comp[l] = v.v_comp;
    s.v_out[l] = v.v_out;
    s.a440_input[l] = v.a440_input;
    s.prev_t3[l] = v.prev_t3;
    s.bias_rest[l] = v.bias_rest;
  }
  const V y = vca_economy::step(k, op, ln.u, s, used);
  // The transposed write stores all four rows at once, which is right only when each lane has its
  // own VCA. In a smaller group the repeated rows would write unstepped tanh memories onto lane
  // 0's record, so those groups write lane by lane below.
  if (count == L) {
    std::array<double*, L> tanh_rows;
    for (std::size_t l = 0; l < L; ++l) {
      tanh_rows[l] = reinterpret_cast<double*>(ln.vca[l]->tanh_state.data());
    }
    transpose_columns<9>(reinterpret_cast<const V*>(&s.tanh), tanh_rows);
  }
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    if (l >= count) break;
    Vca& v = *ln.vca[l];
    v.v_in = s.v_in[l];
    v.v_comp = s.v_comp[l];
    v.v_out = s.v_out[l];
    v.prev_t3 = s.prev_t3[l];
    v.prev_fast = v.fast;
    if (count != L) {
      for (std::size_t j = 0; j < 3; ++j) {
        v.tanh_state[j] =
            TanhSolveState{s.tanh[j].h[l], CachedTanh{s.tanh[j].x[l], s.tanh[j].t[l]}};
      }
    }
    outputs[l] = y[l];
  }
}

}  // namespace

// The group's held lanes as the step's terms and state.
struct VcaLaneGroup::Kernel {
  // values_ holds the 32 terms, then the state's 15 values, with the L lanes of each value side by
  // side: value i of lane l is at i * L + l.
  static_assert(sizeof(VcaEconomyTerms<V>) == kTerms * sizeof(V));
  static_assert(sizeof(vca_economy::State<V>) == (kValues - kTerms) * sizeof(V));
  static const VcaEconomyTerms<V>& terms(VcaLaneGroup& g) noexcept {
    return *reinterpret_cast<const VcaEconomyTerms<V>*>(g.values_.data());
  }
  static vca_economy::State<V>& state(VcaLaneGroup& g) noexcept {
    return *reinterpret_cast<vca_economy::State<V>*>(g.values_.data() + kTerms * L);
  }
};

namespace {

// economy_in_lanes on held terms and state (lanes from count on repeat
// lane 0), which stay where they are; the operating points are read by a
// transpose, the A-440 inputs from the VCAs.
KORVEL_HOT void held_economy_in_lanes(const Lanes& ln, std::size_t count,
                                      const VcaEconomyTerms<V>& k, vca_economy::State<V>& s,
                                      double* outputs) noexcept {
  const M used = M{0, 1, 2, 3} < static_cast<std::int64_t>(count);
  std::array<const double*, L> rows;
  PointLanes op;
  for (std::size_t l = 0; l < L; ++l) rows[l] = reinterpret_cast<const double*>(ln.op[l]);
  transpose_rows<20>(rows, reinterpret_cast<V*>(&op));
#pragma GCC unroll 4
  // Read again for each sample, so a change of the A-440 input reaches a held lane at once. The
  // terms and the rest of the state are copied only by hold.
  for (std::size_t l = 0; l < L; ++l) s.a440_input[l] = ln.vca[l]->a440_input;
  const V y = vca_economy::step(k, op, ln.u, s, used);
  // store4 writes four doubles, but outputs has room for only count.
  if (count == L) {
    store4(outputs, y);
  } else {
    for (std::size_t l = 0; l < count; ++l) outputs[l] = y[l];
  }
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) {
    if (l >= count) break;
    // prev_fast is kept on the VCA even while its lane is held, because process tests it there
    // before the next sample.
    ln.vca[l]->prev_fast = ln.vca[l]->fast;
  }
}

}  // namespace

void VcaLaneGroup::begin(std::span<Vca* const> vcas) noexcept {
  if (vcas.size() > L) stop("VcaLaneGroup::begin: at most four VCAs");
  // end must come before the members are replaced: it writes held lanes back through the old vcas_
  // and count_.
  end();
  count_ = vcas.size();
  for (std::size_t l = 0; l < L; ++l) vcas_[l] = l < count_ ? vcas[l] : nullptr;
  for (std::size_t l = 0; l < L; ++l) lane_vcas_[l] = l < count_ ? vcas[l] : vcas_[0];
}

// Writes a held lane's state back to its VCA; a second call does nothing. While a lane is held,
// the VCA's own copy of these fields is stale, and whatever is written there is lost here.
void VcaLaneGroup::release(std::size_t l) noexcept {
  if (!held_[l]) return;
  held_[l] = false;
  Vca& v = *vcas_[l];
  const double* at = values_.data() + kTerms * L + l;
  // Value k of this lane's state, in the order of State's fields: prev_t3 of lane 1 is at (32 + 4)
  // * 4 + 1 = 145. Values 3 and 5, a440_input and bias_rest, are not written back because the step
  // leaves them unchanged.
  const auto value = [at](std::size_t k) { return at[k * L]; };
  v.v_in = value(0);
  v.v_comp = value(1);
  v.v_out = value(2);
  v.prev_t3 = value(4);
  for (std::size_t j = 0; j < 3; ++j) {
    v.tanh_state[j] =
        TanhSolveState{value(6 + 3 * j), CachedTanh{value(7 + 3 * j), value(8 + 3 * j)}};
  }
}

// Copies the VCA's terms and state into its lane. Terms that change on the VCA afterwards take
// effect only after a release and a new hold.
void VcaLaneGroup::hold(std::size_t l) noexcept {
  if (held_[l]) return;
  held_[l] = true;
  const Vca& v = *vcas_[l];
  const auto* terms = reinterpret_cast<const double*>(&v.derived.economy);
  const vca_economy::State<double> s = vca_economy::state_of(v);
  const auto* state = reinterpret_cast<const double*>(&s);
  // Lane 0 also fills the unused lanes: with three VCAs, hold(0) writes lanes 0 and 3, hold(1)
  // only lane 1.
  for (std::size_t k = l; k < (l == 0 ? L : l + 1); ++k) {
    if (k != l && k < count_) continue;
    for (std::size_t i = 0; i < kTerms; ++i) values_[i * L + k] = terms[i];
    for (std::size_t i = 0; i < kValues - kTerms; ++i) values_[(kTerms + i) * L + k] = state[i];
  }
}

void VcaLaneGroup::end() noexcept {
  for (std::size_t l = 0; l < count_; ++l) release(l);
  count_ = 0;
  vcas_ = {};
  lane_vcas_ = {};
}

void VcaLaneGroup::process(std::span<const double> inputs,
                           std::span<const VcaOperatingPoint* const> controls,
                           std::span<double> outputs) noexcept {
  const std::size_t n = count_;
  if (inputs.size() != n || controls.size() != n || outputs.size() != n) {
    stop("VcaLaneGroup::process: one input, control and output for each VCA");
  }
  // Every test taken, without a branch per VCA.
  bool lanes = n >= 2;
  for (std::size_t l = 0; l < n; ++l) {
    const Vca& v = *vcas_[l];
    lanes &= (v.economy != 0) & (v.fast != 0) & (v.prev_fast != 0);
  }
  // One VCA off the economy's continuing form sends the whole group this way. The lanes are
  // released first because vca_process_lanes works on the VCAs' own records; a later sample in
  // lanes holds them again from there.
  if (!lanes) {
    for (std::size_t l = 0; l < n; ++l) release(l);
    vca_process_lanes(std::span(vcas_.data(), n), inputs, controls, outputs);
    return;
  }
  Lanes ln;
  ln.vca = lane_vcas_;
  // The copies of four read past the spans' ends unless the group is full; smaller groups repeat
  // entry 0.
  if (n == L) {
    std::copy_n(controls.begin(), L, ln.op.begin());
    ln.u = load4(inputs.data());
  } else {
    for (std::size_t l = 0; l < L; ++l) {
      const std::size_t i = l < n ? l : 0;
      ln.op[l] = controls[i];
      ln.u[l] = inputs[i];
    }
  }
  for (std::size_t l = 0; l < n; ++l) {
    // After the first sample in lanes the state stays held, so this copies only after begin or a
    // release.
    if (!held_[l]) hold(l);
  }
  const FastMathScope fast(true);
  held_economy_in_lanes(ln, n, Kernel::terms(*this), Kernel::state(*this), outputs.data());
}

// Each VCA may stand in vcas only once: two lanes on one record would both start from the same
// state, and one result would overwrite the other.
void vca_process_lanes(std::span<Vca* const> vcas, std::span<const double> inputs,
                       std::span<const VcaOperatingPoint* const> controls,
                       std::span<double> outputs) noexcept {
  const std::size_t n = vcas.size();
  if (n > kVcaLanes || inputs.size() != n || controls.size() != n || outputs.size() != n) {
    stop("vca_process_lanes: at most four VCAs, one input, control and output each");
  }
  // Lanes for the VCAs on the continuing fast form, economy's and
  // standard's apart; the others, and a group of one, alone.
  std::array<Lanes, 2> groups;
  // Where each lane's output goes. If VCAs 0 and 3 are on economy's form, 1 on standard's and 2 on
  // neither, index[0] is {0, 3}, those two share lanes, and 1 and 2 run alone.
  std::array<std::array<std::size_t, L>, 2> index;
  std::array<std::size_t, 2> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    Vca& v = *vcas[i];
    if (v.fast != 0 && v.prev_fast != 0) {
      const std::size_t g = v.economy != 0 ? 0 : 1;
      Lanes& ln = groups[g];
      ln.vca[counts[g]] = &v;
      ln.op[counts[g]] = controls[i];
      ln.u[counts[g]] = inputs[i];
      index[g][counts[g]++] = i;
    } else {
      outputs[i] = v.process(inputs[i], *controls[i]);
    }
  }
  for (std::size_t g = 0; g < 2; ++g) {
    Lanes& ln = groups[g];
    const std::size_t count = counts[g];
    if (count == 0) continue;
    if (count == 1) {
      outputs[index[g][0]] = ln.vca[0]->process(ln.u[0], *ln.op[0]);
      continue;
    }
    // The kernels read all four lanes, so the free ones need valid pointers.
    for (std::size_t l = count; l < L; ++l) {
      ln.vca[l] = ln.vca[0];
      ln.op[l] = ln.op[0];
      ln.u[l] = ln.u[0];
    }
    std::array<double, L> out{};
    {
      // The scope closes with these braces, before the next group, whose only VCA may go through
      // process instead.
      const FastMathScope fast(true);
      if (g == 0) {
        economy_in_lanes(ln, count, out.data());
      } else {
        process_in_lanes(ln, count, out.data());
      }
    }
    // The kernels fill out in lane order, and index puts each value back at its VCA's place.
    for (std::size_t l = 0; l < count; ++l) outputs[index[g][l]] = out[l];
  }
}

}  // namespace korvel
