/*
 * Reduces a transistor mixer with two inputs and one knob to four numbers per knob position:
 * offset, two gains and output resistance. mod_mix_circuit measures them by solving the netlist's
 * operating point under different inputs and loads, and mod_mix_table repeats this in steps of
 * 1/64. mod_mix_read then only interpolates in the finished table, so no circuit is solved when a
 * position is looked up.
 */
#include "korvel-core/voice/modulation/modulation.hpp"

#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"

namespace korvel {

namespace {

constexpr std::uint64_t kInputA = 3, kInputB = 4, kOutput = 11;
constexpr double kKnob = 25000;  // ohm
constexpr double kProbe = 2200;  // ohm, the load that measures the output resistance

}  // namespace

Circuit mod_mix_netlist(double position) {
  const double s = clamp01(position);
  Circuit c(12, 5);
  c.set_voltage(1, 10.0);
  c.set_voltage(2, -10.0);
  c.set_voltage(7, 0.0);
  c.set_voltage(8, -0.6);
  c.set_voltage(9, 9.3);
  c.set_voltage(10, 9.3);
  c.set_voltage(kOutput, 0.0);
  const auto r = [&c](std::uint64_t a, std::uint64_t b, double ohms) {
    c.add_element(Element::resistor(a, b, ohms));
  };
  r(kInputA, 5, 24e3);
  r(kInputB, 6, 24e3);
  // The knob's two halves; at either end one input is shunted to ground.
  r(5, 0, nan_max(kKnob * s, 0.001));
  r(6, 0, nan_max((1 - s) * kKnob, 0.001));
  r(5, 7, 43e3);
  r(6, 7, 43e3);
  // Feedback to the summing node 7 makes this an inverting mixer. With an ideal amplifier,
  // position 1 would give input a a gain of about -0.84 and position 0.5 would give both inputs
  // about -0.61.
  r(kOutput, 7, 91e3);
  c.add_bjt(1, 7, 8, default_transistor_params, 25.0, 0);
  c.add_bjt(9, 0, 8, default_transistor_params, 25.0, 0);
  r(8, 2, 43e3);
  r(1, 9, 6.2e3);
  c.add_bjt(kOutput, 9, 1, low_vaf_transistor_params, 25.0, 1);
  r(kOutput, 2, 10e3);
  r(9, 10, 390);
  // Carries no current at an operating point, so it and the 390 ohm in series have no effect on
  // the measured values.
  c.add_element(Element::capacitor(10, 0, 22e-9));
  return c;
}

Converged<ModMixPoint> mod_mix_circuit(double position) {
  Circuit c = mod_mix_netlist(position);
  std::uint64_t iterations = 0;
  // Each solve starts from the previous solution.
  const auto solve_at = [&](Circuit& circuit, double va, double vb) {
    circuit.set_voltage(kInputA, va);
    circuit.set_voltage(kInputB, vb);
    const SolveResult r = circuit.solve_operating_point();
    iterations = most_iterations(iterations, r);
    return r;
  };
  ModMixPoint point{};
  SolveResult r = solve_at(c, 0, 0);
  if (!r) return r.error();
  point.offset = c.voltage(kOutput);
  if (!(r = solve_at(c, 1, 0))) return r.error();
  // The inputs are driven with 1 V, so the change in output voltage is the gain itself.
  point.gain_a = c.voltage(kOutput) - point.offset;
  if (!(r = solve_at(c, 0, 1))) return r.error();
  point.gain_b = c.voltage(kOutput) - point.offset;
  // Drive the input with the larger gain for a 2 V output swing (input a on
  // a tie).
  const bool drive_b = std::fabs(point.gain_b) > std::fabs(point.gain_a);
  // A gain of -0.8 calls for -2.5 V, which moves the output up by about 2 V from its offset. The
  // load then draws a clear current for the division below.
  if (!(r = drive_b ? solve_at(c, 0, 2 / point.gain_b) : solve_at(c, 2 / point.gain_a, 0))) {
    return r.error();
  }
  const double v_open = c.voltage(kOutput);
  // The probe goes onto a copy, which also starts its solve from the unloaded solution.
  Circuit loaded = c;
  loaded.add_element(Element::resistor(kOutput, 0, kProbe));
  if (!(r = loaded.solve_operating_point())) return r.error();
  iterations = most_iterations(iterations, r);
  const double v_load = loaded.voltage(kOutput);
  // The voltage lost under load divided by the load current: 2.0 V falling to 1.9 V at 0.864 mA
  // means about 116 ohm.
  point.output_resistance = (v_open - v_load) / (v_load / kProbe);
  return Converged<ModMixPoint>(point, iterations);
}

Converged<ModMixTable> mod_mix_table() {
  ModMixTable table{};
  std::uint64_t iterations = 0;
  for (std::size_t k = 0; k < kModMixPoints; ++k) {
    const Converged<ModMixPoint> p = mod_mix_circuit(static_cast<double>(k) / 64);
    // One position that fails to solve fails the whole table, so a returned table has no gaps.
    if (!p) return p.error();
    table[k] = p.value();
    iterations = most_iterations(iterations, p);
  }
  return Converged<ModMixTable>(table, iterations);
}

ModMixTable mod_mix_table_or_stop() {
  return mod_mix_table().value_or_stop("the modulation mix's operating points");
}

ModMixPoint mod_mix_read(const ModMixTable& table, double position) noexcept {
  const double t = 64 * clamp01(position);
  // Position 0.51 gives t = 32.64, so entry 32 is blended with 0.64 of entry 33. At position 1 the
  // index stays at 63 with f = 1, which yields the last entry without reading past the table.
  const std::size_t i = saturating_index(t, kModMixPoints - 1);  // at most 63
  const double f = t - static_cast<double>(i);
  const ModMixPoint& a = table[i];
  const ModMixPoint& b = table[i + 1];
  return {a.offset + f * (b.offset - a.offset), a.gain_a + f * (b.gain_a - a.gain_a),
          a.gain_b + f * (b.gain_b - a.gain_b),
          a.output_resistance + f * (b.output_resistance - a.output_resistance)};
}

}  // namespace korvel
