// Circuit construction: nodes, elements and what each element derives when
// it is added, the transistor and JFET builders, and the accessors.
#include <cmath>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel-core/circuit/mna.hpp"

namespace korvel {

// Builds a circuit as parallel arrays indexed by element and by node, and gives checked access to
// them. Adding an element stores its parameters in a fixed order the assembly relies on, derives
// the constants it needs and marks the pattern as stale. Adding a node also resizes the system and
// replaces the factorisation. Transistors are composed from simpler elements: series resistors
// with internal nodes, the device itself, and separate elements for its junctions or charges.
void detail::stop_too_many_solved_nodes() {
  stop(format("a circuit of more than {} solved nodes", kMaxSolvedNodes));
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parameters are filled in the order given, and the assembly reads them back by index, so the
// order in each builder must match there. The third node is a filler that add_element does not
// check.
Element two_terminal(ElementKind kind, std::uint64_t a, std::uint64_t b,
                     std::initializer_list<double> values) {
  Element e;
  e.kind = kind;
  e.nodes = {a, b, 0};
  std::size_t i = 0;
  for (const double v : values) e.params[i++] = v;
  return e;
}

// BJT and JFET are absent because add_bjt and add_jfet put their charges into separate elements.
bool is_reactive(ElementKind kind) {
  return kind == ElementKind::Capacitor || kind == ElementKind::Diode ||
         kind == ElementKind::Depletion || kind == ElementKind::Diffusion;
}

// These are the kinds whose junction voltages assemble limits. Depletion and Diffusion are not
// listed, although their charge is nonlinear in the voltage.
bool is_nonlinear(ElementKind kind) {
  return kind == ElementKind::Diode || kind == ElementKind::Bjt || kind == ElementKind::Jfet;
}

std::size_t terminal_count(ElementKind kind) {
  return kind == ElementKind::Bjt || kind == ElementKind::Jfet ? 3 : 2;
}

}  // namespace

Element Element::resistor(std::uint64_t a, std::uint64_t b, double ohms) {
  return two_terminal(ElementKind::Resistor, a, b, {ohms});
}

Element Element::capacitor(std::uint64_t a, std::uint64_t b, double farads) {
  return two_terminal(ElementKind::Capacitor, a, b, {farads});
}

Element Element::diode(std::uint64_t anode, std::uint64_t cathode, double is, double n_vt,
                       double tt, double cj0, double vj, double m, double fc) {
  return two_terminal(ElementKind::Diode, anode, cathode, {is, n_vt, tt, cj0, vj, m, fc});
}

Element Element::depletion_capacitance(std::uint64_t p, std::uint64_t n, double cj0, double vj,
                                       double m, double fc) {
  return two_terminal(ElementKind::Depletion, p, n, {cj0, vj, m, fc});
}

Element Element::diffusion_capacitance(std::uint64_t p, std::uint64_t n, double is, double n_vt,
                                       double tt) {
  return two_terminal(ElementKind::Diffusion, p, n, {is, n_vt, tt});
}

// The first seven parameters mirror the field order that scaled_bjt reads back. The value vaf is
// not part of ScaledBjt and sits at index 7, where assemble picks it up.
Element Element::bjt(std::uint64_t c, std::uint64_t b, std::uint64_t e, const ScaledBjt& s,
                     double vaf, std::uint8_t polarity) {
  Element el;
  el.kind = ElementKind::Bjt;
  el.polarity = polarity;
  el.nodes = {c, b, e};
  el.params = {s.Vt, s.IS, s.BF, s.ISE, s.NE, s.IKF, s.BR, vaf, 0, 0, 0};
  return el;
}

// Nodes are stored as drain, gate, source, while the conductances in assemble run gate, drain,
// source.
Element Element::jfet(std::uint64_t d, std::uint64_t g, std::uint64_t s, const JfetParams& p) {
  Element el;
  el.kind = ElementKind::Jfet;
  el.nodes = {d, g, s};
  el.params = {p.VTO, p.BETA, p.LAMBDA, p.RD, p.RS, p.CGS, p.CGD, p.PB, p.FC, p.IS, p.N};
  return el;
}

ScaledBjt Element::scaled_bjt() const {
  return ScaledBjt{params[0], params[1], params[2], params[3], params[4], params[5], params[6]};
}

JfetParams Element::jfet_params() const {
  return JfetParams{params[0], params[1], params[2], params[3], params[4], params[5],
                    params[6], params[7], params[8], params[9], params[10]};
}

std::string NoConvergence::debug_text() const {
  return format("NoConvergence { iterations: {}, residual: {} }", iterations, residual);
}

SolverPreset solver_preset(Quality quality) {
  switch (quality) {
    case Quality::Precise:
      return SolverPreset{1e-9, 1e-9, 100, std::nullopt};
    case Quality::Standard:
      return SolverPreset{1e-5, 1e-6, 100, std::nullopt};
    // Other quality values get looser tolerances and fewer iterations, and this is the one preset
    // that sets a predictor tolerance.
    default:
      return SolverPreset{1e-4, 1e-5, 16, 0.05};
  }
}

Circuit::Circuit(std::uint64_t node_count, std::uint64_t held_count)
    : nodes(node_count), held(held_count) {
  // At least one node must be held, and held may not exceed nodes. The check comes first because
  // the unsigned difference below would otherwise wrap round.
  if (!(held >= 1 && held <= nodes)) stop("assertion failed: held >= 1 && held <= nodes");
  // More solved nodes than the 64-bit row and column masks hold would
  // overrun every structure of the solver.
  if (nodes - held > kMaxSolvedNodes) detail::stop_too_many_solved_nodes();
  const std::size_t n = solved_count();
  x.assign(nodes, 0.0);
  x_saved.assign(nodes, 0.0);
  x_prev.assign(nodes, 0.0);
  x_prev2.assign(nodes, 0.0);
  jacobian.assign(n * n, 0.0);
  residual.assign(n, 0.0);
  delta.assign(n, 0.0);
  lu = SparseLu(n);
}

// New nodes are appended after the held ones, so they are solved nodes and existing indices stay
// valid.
std::uint64_t Circuit::add_node() {
  ++nodes;
  x.push_back(0.0);
  x_saved.push_back(0.0);
  x_prev.push_back(0.0);
  x_prev2.push_back(0.0);
  pattern_valid = false;
  if (nodes - held > kMaxSolvedNodes) detail::stop_too_many_solved_nodes();
  const std::size_t n = solved_count();
  // The row stride changes with n, so old entries cannot be kept: going from 2 to 3 solved nodes
  // moves row 1, column 0 from offset 2 to 3. The next assembly refills the matrix.
  jacobian.assign(n * n, 0.0);
  lu = SparseLu(n);
  residual.push_back(0.0);
  delta.push_back(0.0);
  return nodes - 1;
}

// Adds one entry to each per-element array, so the returned index is valid in all of them. The
// kind and the nodes are checked before anything is stored.
std::uint64_t Circuit::add_element(const Element& e) {
  const auto kind_byte = static_cast<std::uint8_t>(e.kind);
  if (kind_byte > static_cast<std::uint8_t>(ElementKind::Jfet)) {
    stop(format("element kind {} does not exist", static_cast<unsigned>(kind_byte)));
  }
  for (std::size_t t = 0; t < terminal_count(e.kind); ++t) check_node(e.nodes[t]);

  const auto k = static_cast<std::uint32_t>(elements.size());
  if (is_reactive(e.kind)) reactive.push_back(k);
  if (is_nonlinear(e.kind)) nonlinear.push_back(k);
  elements.push_back(e);
  conductance.push_back(e.kind == ElementKind::Resistor ? 1.0 / e.params[0] : 0.0);
  charge_state.push_back({0.0, 0.0, 0.0});
  // NaN marks the cache as empty: it fails the closeness test in depletion_charge_cached, so the
  // first evaluation computes the exact power and sets the anchor.
  depletion_cache.push_back({kNaN, kNaN, kNaN, kNaN});

  std::array<double, 9> coeffs{};
  if (e.kind == ElementKind::Diode || e.kind == ElementKind::Depletion) {
    // Binomial series of (1 + r)^-m to r^6, then the forward-bias constants.
    const std::size_t base = e.kind == ElementKind::Diode ? 3 : 0;
    const double m = e.params[base + 2];
    const double vj = e.params[base + 1];
    const double fc = e.params[base + 3];
    coeffs[0] = -m;
    // Each coefficient follows from the one before. For m = 0.5 they begin -0.5, 0.375, -0.3125.
    for (int i = 2; i <= 6; ++i) coeffs[i - 1] = coeffs[i - 2] * (-m - i + 1) / i;
    coeffs[6] = vj * (1.0 - std::pow(1.0 - fc, 1.0 - m)) / (1.0 - m);
    coeffs[7] = std::pow(1.0 - fc, 1.0 + m);
    coeffs[8] = 1.0 - fc * (1.0 + m);
  }
  depletion_coeffs.push_back(coeffs);
  slots.push_back({});
  pattern_valid = false;
  charge_old.push_back(0.0);
  current_old.push_back(0.0);
  junction.push_back({0.0, 0.0});

  // Diodes and BJTs are limited against this voltage. It stays zero for a JFET, which is limited
  // around its threshold instead.
  double critical = 0.0;
  if (e.kind == ElementKind::Diode) {
    const double n_vt = e.params[1];
    critical = critical_voltage(n_vt, e.params[0]);
  } else if (e.kind == ElementKind::Bjt) {
    const double vt = e.params[0];
    critical = critical_voltage(vt, e.params[1]);
  }
  vcrit.push_back(critical);
  return k;
}

std::uint64_t Circuit::add_series_node(std::uint64_t terminal, double ohms) {
  // A positive series resistance becomes an internal node that starts at its
  // terminal's voltage.
  if (!(ohms > 0.0)) return terminal;
  check_node(terminal);
  const std::uint64_t inner = add_node();
  x[inner] = x[terminal];
  add_element(Element::resistor(terminal, inner, ohms));
  return inner;
}

void Circuit::add_bjt(std::uint64_t c, std::uint64_t b, std::uint64_t e, const BjtParams& p,
                      double celsius, std::uint8_t polarity) {
  const std::uint64_t ci = add_series_node(c, p.RC);
  const std::uint64_t bi = add_series_node(b, p.RB);
  const std::uint64_t ei = add_series_node(e, p.RE);
  // Only the values in s depend on the temperature given here. VAF, the depletion parameters and
  // TF are used as they stand in p.
  const ScaledBjt s = p.at_temperature(celsius);
  add_element(Element::bjt(ci, bi, ei, s, p.VAF, polarity));

  // Junction sides: the base is the p side of an NPN, the emitter and the
  // collector are the p sides of a PNP.
  const bool npn = polarity == 0;
  // Capacitances connect to the internal nodes, so their current flows through the series
  // resistances. For a PNP the p and n sides swap, which keeps a forward-biased junction at
  // positive voltage.
  const std::uint64_t be_p = npn ? bi : ei, be_n = npn ? ei : bi;
  const std::uint64_t bc_p = npn ? bi : ci, bc_n = npn ? ci : bi;
  if (p.CJE > 0.0)
    add_element(Element::depletion_capacitance(be_p, be_n, p.CJE, p.VJE, p.MJE, 0.5));
  if (p.CJC > 0.0)
    add_element(Element::depletion_capacitance(bc_p, bc_n, p.CJC, p.VJC, p.MJC, 0.5));
  if (p.TF > 0.0) add_element(Element::diffusion_capacitance(be_p, be_n, s.IS, s.Vt, p.TF));
}

void Circuit::add_jfet(std::uint64_t d, std::uint64_t g, std::uint64_t s, const JfetParams& p) {
  const std::uint64_t di = add_series_node(d, p.RD);
  const std::uint64_t si = add_series_node(s, p.RS);
  // The series resistances already exist as resistor elements, so they are zeroed in the device to
  // avoid describing them twice.
  JfetParams device = p;
  device.RD = 0.0;
  device.RS = 0.0;
  add_element(Element::jfet(di, g, si, device));
  // Gate junctions at 25 degrees C with grading exponent 0.5.
  const double n_vt = p.N * kThermalVoltage25;
  // The gate is the anode of both junctions, and these diodes carry the gate current and the gate
  // charge, since the JFET element stamps only the channel. A transit time of zero leaves out the
  // diffusion charge.
  add_element(Element::diode(g, si, p.IS, n_vt, 0.0, p.CGS, p.PB, 0.5, p.FC));
  add_element(Element::diode(g, di, p.IS, n_vt, 0.0, p.CGD, p.PB, 0.5, p.FC));
}

double Circuit::voltage(std::uint64_t node) const {
  check_node(node);
  return x[node];
}

void Circuit::set_voltage(std::uint64_t node, double volts) {
  check_node(node);
  x[node] = volts;
  // A new guess for a solved node breaks the history the predictor uses.
  if (node >= held) dt_prev = 0.0;
}

// Other element kinds are ignored silently. The stored conductance must change together with the
// parameter, because assemble reads only the conductance. The pattern stays valid, as no
// connection changes.
void Circuit::set_resistance(std::uint64_t element, double ohms) {
  check_element(element);
  Element& e = elements[element];
  if (e.kind != ElementKind::Resistor) return;
  e.params[0] = ohms;
  conductance[element] = 1.0 / ohms;
}

void Circuit::apply_preset(const SolverPreset& preset) {
  abstol = preset.abstol;
  reltol = preset.reltol;
  max_iterations = preset.max_iterations;
  predictor_tolerance = preset.predictor_tolerance;
}

void Circuit::check_node(std::uint64_t node) const {
  if (node >= nodes) stop(format("node {} of a circuit of {} nodes", node, nodes));
}

void Circuit::check_element(std::uint64_t element) const {
  if (element >= elements.size()) {
    stop(format("element {} of a circuit of {} elements", element, elements.size()));
  }
}

}  // namespace korvel
