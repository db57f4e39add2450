// Residual and Jacobian assembly: the sparsity pattern and the Jacobian slots
// of every terminal, the element equations with junction limiting and gmin,
// the companion terms of the charges, and the charge and JFET equations.
#include <algorithm>
#include <cmath>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel-core/circuit/mna.hpp"

namespace korvel {

namespace {

// Turns the present node voltages into the linear system of a Newton step: a residual of currents
// leaving the solved nodes and the matching Jacobian. build_pattern first translates element nodes
// into matrix slots and bit masks, and has to run again after the circuit grows, which
// pattern_valid tracks. assemble then clears the system, evaluates the elements in turn and adds
// their currents and conductances through stamp_slots. Junction voltages are limited against those
// of the previous assembly, and the element currents are continued linearly from the limited point
// to the actual one. In transient analysis charges enter as companion currents built from
// charge_old and current_old.
constexpr std::uint32_t kNone = TerminalSlots::kNone;

// An exponent argument capped at 80; NaN becomes 80 too.
double cap80(double x) {
  // Comparisons with NaN are false, so the test is written to send NaN to the constant.
  return x < 80.0 ? x : 80.0;
}

// The capacitor, depletion and diffusion kinds are left out because they carry current only in
// transient analysis. A diode stays in, since it conducts as well as storing charge.
bool in_dc_assembly(ElementKind kind) {
  return kind == ElementKind::Resistor || kind == ElementKind::Diode || kind == ElementKind::Bjt ||
         kind == ElementKind::Jfet;
}

// Plus node, minus node (or none) and controlling nodes of terminal current t.
struct TerminalNodes {
  std::uint64_t plus;
  std::uint64_t minus;  // kNoNode when the current has no minus row
  // The conductances passed to stamp_slots must follow this order, because slot c is filled from
  // control[c].
  std::array<std::uint64_t, 3> control;
  std::size_t control_count;
  std::size_t terminals;  // how many terminal currents the kind has
};
constexpr std::uint64_t kNoNode = ~std::uint64_t{0};

// A BJT yields three currents, one per call, each with its own row and no minus row. The other
// kinds have a single current that leaves the plus node and enters the minus node.
TerminalNodes terminal_nodes(const Element& e, std::size_t t) {
  const auto& n = e.nodes;
  switch (e.kind) {
    case ElementKind::Bjt:  // into the collector, the base, the emitter; controlled by b, e, c
      return TerminalNodes{n[t], kNoNode, {n[1], n[2], n[0]}, 3, 3};
    case ElementKind::Jfet:  // from drain to source; controlled by g, d, s
      return TerminalNodes{n[0], n[2], {n[1], n[0], n[2]}, 3, 1};
    default:  // from a to b
      return TerminalNodes{n[0], n[1], {n[0], n[1], 0}, 2, 1};
  }
}

}  // namespace

// Entries are registered by terminal and controlling node, whatever their present value, so a
// transistor that is cut off keeps its places in the pattern. Index 0 of the result omits the
// charge-only kinds and index 1 includes them.
void Circuit::build_pattern() {
  const std::size_t n = solved_count();
  std::array<SparsityPattern, 2> built{};
  for (std::size_t k = 0; k < n; ++k) {
    for (SparsityPattern& p : built) {
      // The diagonal belongs to both patterns even without an element there, because assemble adds
      // gmin to it. The shift needs k below 64, which the limit on solved nodes ensures.
      p.columns[k] |= std::uint64_t{1} << k;
      p.rows[k] |= std::uint64_t{1} << k;
    }
  }
  // Nodes below held have fixed voltages and no row. With held = 2, node 1 gives kNone and node 5
  // gives row 3. The missing minus node is tested separately, because its huge value would
  // otherwise pass as a solved node.
  auto row_of = [&](std::uint64_t node) -> std::uint32_t {
    return node == kNoNode || node < held ? kNone : static_cast<std::uint32_t>(node - held);
  };
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    const bool dc = in_dc_assembly(e.kind);
    slots[i] = {};
    const std::size_t terminals = terminal_nodes(e, 0).terminals;
    for (std::size_t t = 0; t < terminals; ++t) {
      const TerminalNodes tn = terminal_nodes(e, t);
      TerminalSlots& ts = slots[i][t];
      ts.row_plus = row_of(tn.plus);
      ts.row_minus = row_of(tn.minus);
      ts.plus_slots.fill(kNone);
      ts.minus_slots.fill(kNone);
      for (std::size_t c = 0; c < tn.control_count; ++c) {
        const std::uint32_t column = row_of(tn.control[c]);
        // A held controlling node is no unknown, so it needs no column; its voltage still acts
        // through the residual.
        if (column == kNone) continue;
        for (const std::uint32_t row : {ts.row_plus, ts.row_minus}) {
          if (row == kNone) continue;
          for (std::size_t kind = 0; kind < 2; ++kind) {
            if (kind == 0 && !dc) continue;
            built[kind].columns[column] |= std::uint64_t{1} << row;
            built[kind].rows[row] |= std::uint64_t{1} << column;
          }
        }
        // Slots are offsets into the dense row-major Jacobian: with n = 4, row 2 and column 1 give
        // 9. They depend on n, so a change in the number of solved nodes makes them stale.
        if (ts.row_plus != kNone)
          ts.plus_slots[c] = static_cast<std::uint32_t>(ts.row_plus * n + column);
        if (ts.row_minus != kNone)
          ts.minus_slots[c] = static_cast<std::uint32_t>(ts.row_minus * n + column);
      }
    }
  }
  // An element added after a solve may bring entries the cached analysis of
  // the factorisation does not know; it must then be analysed afresh.
  if (built != patterns) lu.invalidate();
  patterns = built;
  pattern_valid = true;
}

// Adds to what is already there, so elements sharing a node accumulate and controls that coincide
// on one node sum in the same slot. The minus row gets the opposite sign, which conserves the
// current between the two nodes.
void Circuit::stamp_slots(const TerminalSlots& t, double current, const double* g,
                          std::size_t count) {
  if (t.row_plus != kNone) {
    residual[t.row_plus] += current;
    for (std::size_t i = 0; i < count; ++i) {
      if (t.plus_slots[i] != kNone) jacobian[t.plus_slots[i]] += g[i];
    }
  }
  if (t.row_minus != kNone) {
    residual[t.row_minus] -= current;
    for (std::size_t i = 0; i < count; ++i) {
      if (t.minus_slots[i] != kNone) jacobian[t.minus_slots[i]] -= g[i];
    }
  }
}

// Checked entry for a single stamp by element and terminal. It does not clear the system first, so
// the values add to whatever was assembled before.
void Circuit::stamp(std::uint64_t element, std::size_t terminal, double current,
                    const std::array<double, 3>& conductances, std::size_t count) {
  check_element(element);
  if (terminal >= 3 || count > 3) stop(format("terminal {} with {} conductances", terminal, count));
  if (!pattern_valid) build_pattern();
  stamp_slots(slots[element][terminal], current, conductances.data(), count);
}

// Returns true when at least one junction was evaluated away from its actual voltage. The junction
// state is updated on each call, so repeating a call with the same x can give a different result
// while limiting is active.
bool Circuit::assemble(AnalysisKind kind, double dt) {
  if (!pattern_valid) build_pattern();
  last_kind = kind;
  const std::size_t n = solved_count();
  std::fill(jacobian.begin(), jacobian.end(), 0.0);
  std::fill(residual.begin(), residual.end(), 0.0);
  // A gmin leak from each solved node to zero volts gives even a node without a conducting element
  // a nonzero diagonal.
  for (std::size_t k = 0; k < n; ++k) {
    residual[k] += kGmin * x[held + k];
    jacobian[k * n + k] += kGmin;
  }

  const bool transient = kind == AnalysisKind::Transient;
  // Companion model of a charge q: current (q - q_old)/F corrected by the
  // previous current for theta != 1, conductance C/F.
  const double f = theta == 1.0 ? dt : theta * dt;
  // For theta = 0.5 this is 1 and f is dt / 2, so the current becomes 2 (q - q_old) / dt - i_old,
  // the trapezoidal rule. Theta = 1 is backward Euler, which needs no previous current.
  const double history = (1.0 - theta) / theta;
  auto companion_current = [&](std::size_t i, double q) {
    if (theta == 1.0) return (q - charge_old[i]) / dt;
    return (q - charge_old[i]) / f - history * current_old[i];
  };

  bool limited = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    const double* p = e.params.data();
    const TerminalSlots* ts = slots[i].data();
    switch (e.kind) {
      case ElementKind::Resistor: {
        const double g = conductance[i];
        const double conductances[2] = {g, -g};
        stamp_slots(ts[0], (x[e.nodes[0]] - x[e.nodes[1]]) * g, conductances, 2);
        break;
      }
      case ElementKind::Capacitor:
      case ElementKind::Depletion:
      case ElementKind::Diffusion: {
        // Without a time step a charge carries no current, and charge_state keeps its last
        // transient values.
        if (!transient) break;
        const double v = x[e.nodes[0]] - x[e.nodes[1]];
        ChargeAndCapacitance qc;
        if (e.kind == ElementKind::Capacitor) {
          qc = {p[0] * v, p[0]};
        } else if (e.kind == ElementKind::Depletion) {
          qc = depletion_charge_cached(p[0], p[1], p[2], p[3], v, &depletion_cache[i][0],
                                       depletion_coeffs[i].data());
        } else {
          qc = diffusion_charge(v, p[0], p[1], p[2]);
        }
        // Charge, capacitance and the voltage they belong to are kept together; the diode case
        // stores its limited voltage here instead.
        charge_state[i] = {qc.q, qc.c, v};
        const double g = qc.c / f;
        const double conductances[2] = {g, -g};
        stamp_slots(ts[0], companion_current(i, qc.q), conductances, 2);
        break;
      }
      case ElementKind::Diode: {
        const double is = p[0], n_vt = p[1], tt = p[2];
        const double v = x[e.nodes[0]] - x[e.nodes[1]];
        // junction[i][0] holds the limited voltage of the previous assembly, so a large jump is
        // worked off over several calls.
        const double vl = limit_junction(v, junction[i][0], n_vt, vcrit[i]);
        junction[i][0] = vl;
        limited = limited || vl != v;
        const double ex = exp_switched(cap80(vl / n_vt));
        double g = is * ex / n_vt + kGmin;
        // The current at the limited voltage, continued linearly to v.
        double current = is * (ex - 1.0) + kGmin * vl + g * (v - vl);
        if (transient) {
          // A diode uses the second pair of its cache entry, a Depletion element the first.
          ChargeAndCapacitance qc = depletion_charge_cached(
              p[3], p[4], p[5], p[6], vl, &depletion_cache[i][2], depletion_coeffs[i].data());
          if (tt != 0.0) {
            qc.q += tt * is * (ex - 1.0);
            qc.c += tt * is * ex / n_vt;
          }
          charge_state[i] = {qc.q, qc.c, vl};
          const double gc = qc.c / f;
          // The charge current is extended from vl to v with slope gc, just as the conduction
          // current is with g. Adding gc to g keeps the Jacobian equal to the slope of the stamped
          // current.
          current += companion_current(i, qc.q) + gc * (v - vl);
          g += gc;
        }
        const double conductances[2] = {g, -g};
        stamp_slots(ts[0], current, conductances, 2);
        break;
      }
      case ElementKind::Bjt: {
        // A nonzero polarity flips the junction voltages going in and the currents coming out, so
        // one set of equations serves both types.
        const double sign = e.polarity == 0 ? 1.0 : -1.0;
        const ScaledBjt s = e.scaled_bjt();
        const double vc = x[e.nodes[0]], vb = x[e.nodes[1]], ve = x[e.nodes[2]];
        const double vbe = sign * (vb - ve);
        const double vbc = sign * (vb - vc);
        const double vbe_l = limit_junction(vbe, junction[i][0], s.Vt, vcrit[i]);
        const double vbc_l = limit_junction(vbc, junction[i][1], s.Vt, vcrit[i]);
        junction[i] = {vbe_l, vbc_l};
        limited = limited || vbe_l != vbe || vbc_l != vbc;
        const BjtCurrents c = bjt_currents(s, vbe_l, vbc_l, p[7]);
        // Continued linearly to the actual voltages, with gmin across both
        // junctions.
        const double ic =
            c.Ic + c.dIc_dVbe * (vbe - vbe_l) + c.dIc_dVbc * (vbc - vbc_l) - kGmin * vbc;
        const double ib =
            c.Ib + c.dIb_dVbe * (vbe - vbe_l) + c.dIb_dVbc * (vbc - vbc_l) + kGmin * (vbe + vbc);
        // Conductances with respect to (b, e, c); the same for both polarities.
        const double gc[3] = {c.dIc_dVbe + c.dIc_dVbc - kGmin, -c.dIc_dVbe, kGmin - c.dIc_dVbc};
        const double gb[3] = {c.dIb_dVbe + c.dIb_dVbc + 2 * kGmin, -c.dIb_dVbe - kGmin,
                              -c.dIb_dVbc - kGmin};
        // This row is minus the sum of the collector and base rows, as the emitter current is -(ic
        // + ib). In each row the three entries sum to zero, so shifting all three voltages
        // together changes no current.
        const double ge[3] = {-(c.dIc_dVbe + c.dIc_dVbc + c.dIb_dVbe + c.dIb_dVbc) - kGmin,
                              c.dIc_dVbe + c.dIb_dVbe + kGmin, c.dIc_dVbc + c.dIb_dVbc};
        stamp_slots(ts[0], sign * ic, gc, 3);
        stamp_slots(ts[1], sign * ib, gb, 3);
        stamp_slots(ts[2], -sign * (ic + ib), ge, 3);
        break;
      }
      case ElementKind::Jfet: {
        const JfetParams jp = e.jfet_params();
        const double vd = x[e.nodes[0]], vg = x[e.nodes[1]], vs = x[e.nodes[2]];
        const double vgs = vg - vs;
        const double vgd = vg - vd;
        const double vgs_l = limit_fet_junction(vgs, junction[i][0], jp.VTO);
        const double vgd_l = limit_fet_junction(vgd, junction[i][1], jp.VTO);
        junction[i] = {vgs_l, vgd_l};
        limited = limited || vgs_l != vgs || vgd_l != vgd;
        // The gate voltage is the reference: limiting moves the effective source and drain
        // instead. This is why the linear correction of the current further down has no g[0] term.
        const double vs_eff = vg - vgs_l;
        const double vd_eff = vg - vgd_l;
        double i0, g[3];  // conductances with respect to (g, d, s)
        if (vd_eff >= vs_eff) {
          const JfetCurrent j = jfet_current(jp, vgs_l, vd_eff - vs_eff);
          i0 = j.id;
          g[0] = j.gm;
          g[1] = j.gds;
          g[2] = -j.gm - j.gds;
        } else {  // the source acts as the drain
          // The channel is symmetric, so vgd takes the place of vgs and the current changes sign.
          // Raising vd now raises vgd and lowers the channel voltage, hence gm + gds for the
          // drain.
          const JfetCurrent j = jfet_current(jp, vgd_l, vs_eff - vd_eff);
          i0 = -j.id;
          g[0] = -j.gm;
          g[1] = j.gm + j.gds;
          g[2] = -j.gds;
        }
        const double current = i0 + g[1] * (vd - vd_eff) + g[2] * (vs - vs_eff);
        stamp_slots(ts[0], current, g, 3);
        break;
      }
    }
  }
  return limited;
}

// Acts only above vcrit and on steps over 2 n_vt, turning the step into a logarithmic one. With
// n_vt = 0.025, vcrit = 0.7 and v_old = 0.6, v = 0.8 gives a = 9 and a result near 0.655. A drop
// that large makes a negative and returns vcrit; a v_old at or below zero starts from the
// logarithm of v alone.
double limit_junction(double v, double v_old, double n_vt, double vcrit) {
  if (v > vcrit && std::fabs(v - v_old) > 2.0 * n_vt) {
    if (v_old > 0.0) {
      const double a = 1.0 + (v - v_old) / n_vt;
      return a > 0.0 ? v_old + n_vt * std::log(a) : vcrit;
    }
    return n_vt * std::log(v / n_vt);
  }
  return v;
}

// Bounds the step by where the old voltage lay relative to the threshold. For vto = -2, an old
// value of 0 confines the new one to -2.5 to 2; from -5 a rise stops at -1.5 and a fall at -13;
// from 3 a rise stops at 15 and a fall past 1.5 stops at 0.
double limit_fet_junction(double v, double v_old, double vto) {
  const double hi = std::fabs(2.0 * (v_old - vto)) + 2.0;
  const double lo = hi / 2.0 + 2.0;
  const double on = vto + 3.5;
  const double d = v - v_old;
  // fmax/fmin: a bound that is not a number leaves v.
  if (v_old >= on) {
    if (d <= 0.0) {
      if (v >= on) return -d > lo ? v_old - lo : v;
      return std::fmax(v, vto + 2.0);
    }
    if (d > 0.0 && d >= hi) return v_old + hi;
    return v;
  }
  if (v_old >= vto) {
    if (d <= 0.0) return std::fmax(v, vto - 0.5);
    if (d > 0.0) return std::fmin(v, vto + 4.0);
    return v;
  }
  if (v_old < vto) {
    if (d <= 0.0) return -d > hi ? v_old - hi : v;
    if (d > 0.0) {
      if (v > vto + 0.5) return vto + 0.5;
      if (d > lo) return v_old + lo;
    }
  }
  return v;
}

namespace {

// The linear forward-bias extension of the depletion charge above fc * vj.
ChargeAndCapacitance depletion_forward(double cj0, double vj, double m, double fc, double v,
                                       double f1, double f2, double f3) {
  const double fv = fc * vj;
  // The charge is the integral of a capacitance that is linear in v, and both join the power law
  // at fc * vj. With m = fc = 0.5, f2 is 0.354 and f3 is 0.25, so c there is 1.414 cj0, equal to
  // 0.5^-0.5 cj0.
  const double q = cj0 * (f1 + (f3 * (v - fv) + (m / (2.0 * vj)) * (v * v - fv * fv)) / f2);
  const double c = (cj0 / f2) * (f3 + m * v / vj);
  return {q, c};
}

// p is u^-m, so u * p is u^(1 - m) and one power serves both charge and capacitance. m must not be
// 1.
ChargeAndCapacitance depletion_from_power(double cj0, double vj, double m, double u, double p) {
  return {cj0 * vj * (1.0 - u * p) / (1.0 - m), cj0 * p};
}

}  // namespace

ChargeAndCapacitance depletion_charge(double cj0, double vj, double m, double fc, double v) {
  if (v < fc * vj) {
    // Below fc * vj, with fc under 1 and vj positive, u stays above 1 - fc, so the logarithm is
    // defined.
    const double u = 1.0 - v / vj;
    return depletion_from_power(cj0, vj, m, u, exp_switched(-m * std::log(u)));
  }
  const double f1 = vj * (1.0 - std::pow(1.0 - fc, 1.0 - m)) / (1.0 - m);
  const double f2 = std::pow(1.0 - fc, 1.0 + m);
  const double f3 = 1.0 - fc * (1.0 + m);
  return depletion_forward(cj0, vj, m, fc, v, f1, f2, f3);
}

ChargeAndCapacitance depletion_charge_cached(double cj0, double vj, double m, double fc, double v,
                                             double* cache, const double* coeffs) {
  // The negated test also sends a NaN voltage here, which keeps it out of the cache.
  if (!(v < fc * vj)) return depletion_forward(cj0, vj, m, fc, v, coeffs[6], coeffs[7], coeffs[8]);
  const double u = 1.0 - v / vj;
  const double r = (u - cache[0]) / cache[0];
  double p;
  // Within 1/256 of the anchor the sixth-order series replaces the logarithm and exponential. For
  // vj = 0.8, an anchor at v = 0 and v = 0.002, r is -0.0025 and the series is used. A fresh cache
  // holds NaN, which fails this test and forces the exact path.
  if (std::fabs(r) < 0.00390625) {
    // (1 + r)^-m around the cached point; the cache keeps its exact anchor.
    const double* c = coeffs;
    p = cache[1] *
        (1.0 + r * (c[0] + r * (c[1] + r * (c[2] + r * (c[3] + r * (c[4] + r * c[5]))))));
  } else {
    p = exp_switched(-m * std::log(u));
    cache[0] = u;
    cache[1] = p;
  }
  return depletion_from_power(cj0, vj, m, u, p);
}

ChargeAndCapacitance diffusion_charge(double v, double is, double n_vt, double tt) {
  // Above 1 V the exponential is frozen and the charge goes on linearly with the capacitance
  // reached there, so both stay continuous.
  const double w = std::min(v, 1.0);
  const double ex = exp_switched(w / n_vt);
  const double c = tt * is * ex / n_vt;
  return {tt * is * (ex - 1.0) + c * (v - w), c};
}

// Evaluates the charge directly at the voltages in x, without junction limiting or the cache, so
// it changes no circuit state. Kinds without a charge of their own, BJT and JFET included, give
// zero.
ChargeAndCapacitance element_charge(const double* x, const Element& e) {
  const double* p = e.params.data();
  const double v = x[e.nodes[0]] - x[e.nodes[1]];
  switch (e.kind) {
    case ElementKind::Capacitor:
      return {p[0] * v, p[0]};
    case ElementKind::Diode: {
      ChargeAndCapacitance qc = depletion_charge(p[3], p[4], p[5], p[6], v);
      if (p[2] != 0.0) {
        const double ex = exp_switched(cap80(v / p[1]));
        qc.q += p[2] * p[0] * (ex - 1.0);
        qc.c += p[2] * p[0] * ex / p[1];
      }
      return qc;
    }
    case ElementKind::Depletion:
      return depletion_charge(p[0], p[1], p[2], p[3], v);
    case ElementKind::Diffusion:
      return diffusion_charge(v, p[0], p[1], p[2]);
    default:
      return {0.0, 0.0};
  }
}

// Expects vds of zero or more; assemble swaps drain and source to ensure it. With VTO = -2, BETA =
// 1e-3, LAMBDA = 0 and vgs = 0, vds = 5 gives 4 mA and vds = 1 gives 3 mA. The two regions meet at
// vds = vgst, where shape equals vgst squared.
JfetCurrent jfet_current(const JfetParams& p, double vgs, double vds) {
  const double vgst = vgs - p.VTO;
  if (vgst <= 0.0) return {0.0, 0.0, 0.0};  // cut off
  const double k = 1.0 + p.LAMBDA * vds;
  if (vgst <= vds) {  // saturation
    return {p.BETA * vgst * vgst * k, 2.0 * p.BETA * vgst * k, p.LAMBDA * p.BETA * vgst * vgst};
  }
  const double shape = vds * (2.0 * vgst - vds);
  return {p.BETA * shape * k, 2.0 * p.BETA * vds * k,
          p.LAMBDA * p.BETA * shape + p.BETA * (2.0 * vgst - 2.0 * vds) * k};
}

}  // namespace korvel
