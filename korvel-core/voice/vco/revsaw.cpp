/*
 * Models a one-transistor inverting stage that turns a sawtooth voltage into its loaded copy and
 * its inverse. build solves the circuit's resting point, measures the output resistance and
 * precomputes the constants of a smaller two-unknown solver. After that, tick steps either the
 * full circuit or the small solver, as set_quality last chose. The two keep separate states:
 * entering Economy seeds the small solver from the circuit, and nothing is copied back on leaving.
 * The small solver carries junction voltages, junction charges and the supply voltage from one
 * tick to the next.
 */
#include "korvel-core/voice/vco/revsaw.hpp"

#include <cmath>
#include <limits>

#include "korvel-core/base/stop.hpp"

namespace korvel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// When this many iterations do not settle, tick_reduced falls back to the junction voltages of the
// previous tick.
constexpr int kReducedIterations = 60;
constexpr double kReducedTolerance = 1e-9;  // V

// The stage's state at one pair of internal junction voltages (u = vbe,
// w = vbc): terminal currents with the charge currents of this step, and
// the node voltages they imply.
struct StagePoint {
  BjtCurrents dc;
  ChargeAndCapacitance be, bc;
  double ict, ibt;  // A, into the collector and the base
  double v6, v7;    // V, base and collector nodes
};

}  // namespace

Circuit revsaw_circuit(const RevSawParams& p) {
  // 0 ground, 1 +10 V, 2 -10 V, 3 input (held); 4 loaded saw, 5 supply,
  // 6 base, 7 collector, 8 output.
  Circuit c(9, 4);
  c.set_voltage(1, 10.0);
  c.set_voltage(2, -10.0);
  c.set_voltage(3, 0.0);
  c.set_voltage(4, 0.0);
  c.set_voltage(5, 9.5);
  // Nodes 4 to 8 are start guesses. Base and collector begin with the emitter junction forward at
  // 0.65 V and the collector junction reversed at 0.65 - 4.2 = -3.55 V.
  c.set_voltage(6, 0.65);
  c.set_voltage(7, 4.2);
  c.set_voltage(8, 0.0);
  c.add_element(Element::resistor(3, 4, p.source_resistance));
  c.add_element(Element::resistor(1, 5, p.supply_resistance));
  c.add_element(Element::capacitor(5, 0, p.supply_cap));
  c.add_element(Element::resistor(5, 7, p.load_resistance));
  c.add_element(Element::resistor(7, 6, p.feedback_resistance));
  c.add_element(Element::resistor(4, 6, p.input_resistance));
  c.add_element(Element::resistor(6, 2, p.bias_resistance));
  // The 25.0 must match at_temperature(25.0) in build, or the circuit and the reduced solver would
  // model different transistors.
  c.add_bjt(7, 6, 0, p.transistor, 25.0, 0);
  c.add_element(Element::resistor(7, 8, p.output_upper));
  c.add_element(Element::resistor(8, 2, p.output_lower));
  return c;
}

Converged<RevSaw> RevSaw::build(const RevSawParams& p, double sample_rate) {
  Circuit c = revsaw_circuit(p);
  c.dt_prev = 0.0;
  const SolveResult open = c.solve_operating_point();
  if (!open) return open.error();
  const double v_open = c.voltage(8);

  // Copied after the first solve, so the loaded circuit starts from solved voltages and the load
  // never enters the circuit that is kept.
  Circuit loaded = c;
  loaded.add_element(Element::resistor(8, 2, 10e3));
  loaded.dt_prev = 0.0;
  const SolveResult load = loaded.solve_operating_point();
  if (!load) return load.error();
  const double v_loaded = loaded.voltage(8);

  RevSaw rs(std::move(c));
  // The voltage drop over the load's current, which flows to -10 V. If 0 V open falls to -2 V
  // loaded, the load takes 8 V / 10 kOhm = 0.8 mA, which gives 2500 ohm.
  rs.output_resistance = (v_open - v_loaded) / ((v_loaded + 10) / 10000);
  rs.params = p;
  rs.dt = 1.0 / sample_rate;
  rs.scaled = p.transistor.at_temperature(25.0);
  {
    const double dt = rs.dt;
    RevSaw::ReducedNetwork& n = rs.reduced;
    // The capacitor over one step acts as a conductance C / dt. With the defaults at 48 kHz, g5 =
    // 0.00303 + 0.1056 = 0.1086 S and r_supply = 2200 + 9.2 = 2209.2 ohm.
    n.g5 = 1 / p.supply_resistance + p.supply_cap / dt;
    n.r_supply = p.load_resistance + 1 / n.g5;
    n.g_in = 1 / (p.source_resistance + p.input_resistance);
    n.g_fb = 1 / p.feedback_resistance;
    n.g_b = 1 / p.bias_resistance;
    n.g_out = 1 / (p.output_upper + p.output_lower);
    n.vcrit = critical_voltage(rs.scaled.Vt, rs.scaled.IS);
    // The total conductance at the base and at the collector, which are the diagonal terms of the
    // Newton derivatives in tick_reduced.
    n.g6 = n.g_b + n.g_in + n.g_fb;
    n.g7 = 1 / n.r_supply + n.g_fb + n.g_out;
    n.g5_loaded = n.g5 + 1 / p.load_resistance;
    n.g_saw = 1 / p.input_resistance + 1 / p.source_resistance;
    n.output_pair = p.output_upper + p.output_lower;
  }
  // The junctions' series coefficients are the ones the circuit derived
  // for the transistor's depletion elements, the emitter's first.
  const Circuit& built = rs.circuit;
  std::array<std::size_t, 2> depletion{};
  std::size_t found = 0;
  for (std::size_t i = 0; i < built.elements.size() && found < 2; ++i) {
    if (built.elements[i].kind == ElementKind::Depletion) depletion[found++] = i;
  }
  std::size_t next = 0;
  const auto record = [&](double cj0, double vj, double m) {
    // A junction without capacitance takes no index, so the next call still gets the first
    // depletion element found. The emitter must therefore be recorded before the collector.
    if (!(cj0 > 0)) return RevSawJunction{0.0, vj, m, 0.5, {}};
    return RevSawJunction{cj0, vj, m, 0.5, built.depletion_coeffs[depletion[next++]]};
  };
  const BjtParams& t = p.transistor;
  rs.emitter_junction = record(t.CJE, t.VJE, t.MJE);
  rs.collector_junction = record(t.CJC, t.VJC, t.MJC);
  return Converged<RevSaw>(std::move(rs), most_iterations(open.iterations(), load));
}

RevSaw RevSaw::build_or_stop(const RevSawParams& p, double sample_rate) {
  return build(p, sample_rate).value_or_stop("the reverse sawtooth's operating point");
}

ChargeAndCapacitance RevSaw::junction(unsigned which, double v, double* cache) const noexcept {
  if (which > 1) stop("a transistor junction other than the emitter (0) or the collector (1)");
  const RevSawJunction& j = which == 0 ? emitter_junction : collector_junction;
  ChargeAndCapacitance qc{0.0, 0.0};
  if (j.cj0 > 0)
    qc = depletion_charge_cached(j.cj0, j.vj, j.m, j.fc, v, cache, j.coefficients.data());
  // Stored diffusion charge adds to the depletion charge at the emitter; charge and capacitance
  // both sum, as for parallel capacitors.
  if (which == 0 && params.transistor.TF > 0) {
    const ChargeAndCapacitance d = diffusion_charge(v, scaled.IS, scaled.Vt, params.transistor.TF);
    qc.q += d.q;
    qc.c += d.c;
  }
  return qc;
}

void RevSaw::set_quality(Quality q) noexcept {
  quality = q;
  const bool want = q == Quality::Economy;
  // quality is stored before this return, so a change between Precise and Standard still reaches
  // the fast-math flag, and a repeated Economy does not reseed a running solver.
  if (want == fast) return;
  fast = want;
  if (!want) return;  // the circuit resumes from its own last solution
  // The emitter node is ground, so the base node alone gives vbe. Drops across the transistor's
  // series resistances are left out of this start.
  vbe = circuit.voltage(6);
  vbc = circuit.voltage(6) - circuit.voltage(7);
  for (auto& cache : junction_cache) cache = {kNaN, kNaN};
  // These charges are the baseline for the next tick's charge currents, so they must belong to the
  // voltages just copied.
  q_be = junction(0, vbe, junction_cache[0].data()).q;
  q_bc = junction(1, vbc, junction_cache[1].data()).q;
  supply_voltage = circuit.voltage(5);
}

RevSawOutput RevSaw::tick(double volts) noexcept {
  const FastMathScope fast_math(quality != Quality::Precise);
  if (fast) return tick_reduced(volts);
  circuit.set_voltage(3, volts);
  step_with_substeps(circuit, dt);  // a failure keeps the voltages of before
  return {circuit.voltage(4), circuit.voltage(8), output_resistance};
}

RevSawOutput RevSaw::tick_reduced(double v_in) noexcept {
  const RevSawParams& p = params;
  const double rb = p.transistor.RB, re = p.transistor.RE, rc = p.transistor.RC;
  const double vaf = p.transistor.VAF;
  const double vt = scaled.Vt;
  // The linear network around the transistor for this step: the supply node
  // (its capacitor as a backward-Euler companion) as a Thevenin source
  // behind the load resistor, and the conductances at the base and the
  // collector.
  const ReducedNetwork& n = reduced;
  const double g5 = n.g5;
  // The capacitor's share uses the supply voltage of the previous tick. With the defaults at 48
  // kHz and 9.5 V, i5 = 0.0303 + 1.0032 A and v5th is about 9.514 V.
  const double i5 = 10 / p.supply_resistance + supply_voltage * p.supply_cap / dt;
  const double v5th = i5 / g5;
  const double r_supply = n.r_supply;
  const double g_in = n.g_in, g_fb = n.g_fb, g_b = n.g_b, g_out = n.g_out;
  const double vcrit = n.vcrit;

  // Given u and w, the currents and then the node voltages follow directly, which is why two
  // unknowns are enough. The charge current i1 flows from base to collector, hence its opposite
  // signs in ict and ibt.
  const auto evaluate = [&](double u, double w) {
    StagePoint s;
    s.dc = bjt_currents(scaled, u, w, vaf);
    s.be = junction(0, u, junction_cache[0].data());
    s.bc = junction(1, w, junction_cache[1].data());
    const double i0 = (s.be.q - q_be) / dt, i1 = (s.bc.q - q_bc) / dt;
    s.ict = s.dc.Ic - i1;
    s.ibt = s.dc.Ib + i0 + i1;
    const double vbi = (s.ict + s.ibt) * re + u;
    s.v6 = vbi + rb * s.ibt;
    s.v7 = vbi - w + rc * s.ict;
    return s;
  };

  double u = vbe, w = vbc;
  bool converged = false;
  for (int iteration = 0; iteration < kReducedIterations; ++iteration) {
    const StagePoint s = evaluate(u, w);
    // The residuals are the current sums at base and collector, zero at the solution. g_in joins
    // source and input resistance in series, so node 4 needs no unknown of its own.
    const double f6 = (v_in - s.v6) * g_in + (s.v7 - s.v6) * g_fb + (-10 - s.v6) * g_b - s.ibt;
    const double f7 = (v5th - s.v7) / r_supply - (s.v7 - s.v6) * g_fb - (s.v7 + 10) * g_out - s.ict;
    const double dict_du = s.dc.dIc_dVbe;
    const double dict_dw = s.dc.dIc_dVbc - s.bc.c / dt;
    // A charge current is (q - q_old) / dt, so its derivative is the capacitance over dt.
    const double dibt_du = s.dc.dIb_dVbe + s.be.c / dt;
    const double dibt_dw = s.dc.dIb_dVbc + s.bc.c / dt;
    const double dv6_du = 1 + re * (dict_du + dibt_du) + rb * dibt_du;
    const double dv6_dw = re * (dict_dw + dibt_dw) + rb * dibt_dw;
    const double dv7_du = 1 + re * (dict_du + dibt_du) + rc * dict_du;
    const double dv7_dw = re * (dict_dw + dibt_dw) - 1 + rc * dict_dw;
    const double g6 = n.g6, g7 = n.g7;
    const double df6_du = g_fb * dv7_du - g6 * dv6_du - dibt_du;
    const double df6_dw = g_fb * dv7_dw - g6 * dv6_dw - dibt_dw;
    const double df7_du = g_fb * dv6_du - g7 * dv7_du - dict_du;
    const double df7_dw = g_fb * dv6_dw - g7 * dv7_dw - dict_dw;
    // The 2 by 2 Newton system is solved by Cramer's rule.
    const double det = df7_dw * df6_du - df7_du * df6_dw;
    double u_next = u - (df7_dw * f6 - df6_dw * f7) / det;
    double w_next = w - (df6_du * f7 - df7_du * f6) / det;
    // Junction currents grow exponentially with voltage, so the raw Newton step goes through the
    // limiter before it is used.
    u_next = limit_junction(u_next, u, vt, vcrit);
    w_next = limit_junction(w_next, w, vt, vcrit);
    // Not a number never converges; it cannot recover either.
    if (!(std::isfinite(u_next) && std::isfinite(w_next))) break;
    if (std::fabs(u_next - u) < kReducedTolerance && std::fabs(w_next - w) < kReducedTolerance) {
      u = u_next;
      w = w_next;
      converged = true;
      break;
    }
    u = u_next;
    w = w_next;
  }
  if (!converged) {
    u = vbe;
    w = vbc;
  }
  const StagePoint s = evaluate(u, w);  // advances the junction caches
  vbe = u;
  vbc = w;
  // Stored after the last evaluate, which still needs the old charges to form its charge currents.
  q_be = s.be.q;
  q_bc = s.bc.q;
  supply_voltage = (i5 + s.v7 / p.load_resistance) / n.g5_loaded;
  // Node 4 sits between source and input resistance. With the defaults, 5 V in and 0.65 V at the
  // base give about 4.72 V.
  const double saw = (s.v6 / p.input_resistance + v_in / p.source_resistance) / n.g_saw;
  // The divider runs from the collector to -10 V: 4.2 V gives 18 * 14.2 / 25.5 - 10, about 0.02 V.
  const double inverted = p.output_lower * (s.v7 + 10) / n.output_pair - 10;
  return {saw, inverted, output_resistance};
}

}  // namespace korvel
