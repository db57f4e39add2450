/*
 * Steps a transistor model of a key string, key bus and glide circuit through time and turns it
 * into a control voltage. Construction fits a simple source to the string's current source and
 * solves the operating point. From then on control_tick passes the settings to the setters, and
 * process advances the circuit with a step length chosen from the time since a change and the
 * movement of the watched nodes. An offset in whole keys is then added for notes beyond the
 * string. Idle samples are only counted in pending, so the setters must run catch_up before they
 * alter the circuit. The closing functions settle copies to tabulate key voltages.
 */
#include "korvel-core/voice/keyboard/keyboard.hpp"

#include <cmath>
#include <limits>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/keyboard/glide_table.hpp"

namespace korvel {

namespace {

constexpr double kOpen = 1e12;            // ohm, an open contact or switch
// Kept above zero because a resistor of 0 ohm would have an infinite conductance.
constexpr double kShort = 1e-6;           // ohm, a string segment of no keys
constexpr double kTopKey = 43.0;          // the key string has 43 segments
constexpr double kWatchMove = 1e-3;       // V per sample: moving, keep sub-stepping
constexpr double kWatchQuiet = 1e-7;      // V per sample: quiet
constexpr double kBusySeconds = 0.002;    // sub-stepping time after a change
constexpr std::uint64_t kIdleAfter = 4;   // quiet samples before going idle
constexpr std::uint64_t kIdleBatch = 64;  // samples simulated in one idle step
constexpr std::uint64_t kNoChange = std::numeric_limits<std::uint64_t>::max();
// Transient steps of Keyboard::settle: 20 take the step from 1 us to 1 s, the
// rest leave minutes of circuit time for the glide capacitor to come to rest.
constexpr int kSettleSteps = 400;

}  // namespace

Converged<double> keyboard_current_source(const KeyboardParams& p, double load_ohms) {
  // 0 ground, 1 +10 V (held); 2 divider, 3 NPN emitter, 4 PNP emitter, 5 load.
  Circuit c(6, 2);
  // Node 1 is held at this voltage; those of nodes 2 to 5 are only starting values for the solve.
  c.set_voltage(1, 10.0);
  c.set_voltage(2, 5.0);
  c.set_voltage(3, 4.3);
  c.set_voltage(4, 5.0);
  c.set_voltage(5, 3.6);
  c.add_element(Element::resistor(1, 2, p.source_divider_top));
  c.add_element(Element::resistor(2, 0, p.source_divider_bottom));
  c.add_bjt(1, 2, 3, p.source_npn, 25.0, 0);
  c.add_element(Element::resistor(3, 0, p.source_follower));
  c.add_bjt(5, 3, 4, p.source_pnp, 25.0, 1);
  c.add_element(Element::resistor(1, 4, p.source_emitter));
  c.add_element(Element::resistor(5, 0, load_ohms));
  const SolveResult r = c.solve_operating_point();
  if (!r) return r.error();
  return Converged<double>(c.voltage(5) / load_ohms, r.iterations());
}

std::optional<TheveninSource> thevenin_from_currents(double r_a, double ia, double r_b, double ib) {
  // Both loads obey vth = i * (rth + r); equating the two gives rth. With 8 mA into 430 ohm and
  // 8.001 mA into 10 ohm, rth = (3.44 - 0.08001) / 1e-6, about 3.36 MOhm, and vth is about 26.9
  // kV. The tiny difference in the divisor makes the fit very sensitive to solver error.
  const double rth = (r_a * ia - r_b * ib) / (ib - ia);
  const double vth = ia * (rth + r_a);
  // Two nearly equal currents can give a negative, infinite or undefined
  // resistance; such a fit is no source at all.
  if (!(std::isfinite(rth) && rth > 0.0 && std::isfinite(vth))) return std::nullopt;
  return TheveninSource{rth, vth};
}

TheveninSource keyboard_source_fit(const KeyboardParams& p) {
  constexpr TheveninSource kFallback{1.8e6, 1.8e6 * 8.41e-3};  // 8.41 mA
  const double r_all = kTopKey * p.segment;
  // The full string and a single segment are the widest spread of whole-segment loads, which keeps
  // the two currents as far apart as possible.
  const Converged<double> ia = keyboard_current_source(p, r_all);
  const Converged<double> ib = keyboard_current_source(p, p.segment);
  if (!ia || !ib) return kFallback;
  return thevenin_from_currents(r_all, ia.value(), p.segment, ib.value()).value_or(kFallback);
}

Circuit keyboard_circuit(const KeyboardParams& p, const TheveninSource& source,
                         KeyboardElements& el) {
  Circuit c(23, 5);
  // Entries 0 to 4 are the held nodes: ground, the two supplies, the fitted source and the output
  // load's source. The rest are starting values for the operating point.
  const double start[23] = {0,    10,   -10, source.volts, kKeyboardStartLoadVolts,
                            3.6,  0,    0,   -9.5,         -10,
                            -9.4, -9.4, 9.8, 9.1,          9.3,
                            10,   0,    9.9, 9.9,          0,
                            0,    9.2,  1.2};
  for (std::uint64_t node = 1; node < 23; ++node) c.set_voltage(node, start[node]);

  const auto r = [&c](std::uint64_t a, std::uint64_t b, double ohms) {
    return c.add_element(Element::resistor(a, b, ohms));
  };
  r(3, 5, source.ohms);
  el.upper_segment = r(5, 6, kTopKey * p.segment);
  // With these two shorted and the upper segment at 43 segments, the string is complete before any
  // key is pressed. Contacts and switches are resistors too, so a key press changes values only
  // and the indices in el stay valid.
  el.middle_segment = r(6, 7, kShort);
  el.lower_segment = r(7, 0, kShort);
  el.low_contact = r(7, 12, kOpen);
  el.high_contact = r(6, 12, kOpen);
  el.gate_switch = r(1, 8, kOpen);
  r(8, 9, p.gate_series);
  // Closing the gate switch charges this capacitor through gate_series, 5.1 kOhm x 10 nF or about
  // 0.05 ms; once it opens, gate_bleed alone gives 1 ms.
  c.add_element(Element::capacitor(9, 2, p.gate_cap));
  r(9, 2, p.gate_bleed);
  // Emission coefficient 1.9 at 25 degrees C.
  c.add_element(Element::diode(10, 9, 7e-9, 0.04881590032924069, 3e-6, 2e-11, 1.0, 0.33, 0.5));
  r(10, 18, p.switch_bleed);
  r(10, 11, p.switch_gate);
  c.add_jfet(19, 11, 18, p.jfet);
  // Holds the bus near the last key's voltage once the contacts open. The pull-up then moves it
  // only slowly: 4.7 MOhm x 0.33 uF is about 1.6 s.
  c.add_element(Element::capacitor(12, 0, p.bus_cap));
  r(1, 12, p.bus_pullup);
  c.add_bjt(14, 12, 13, p.pair, 25.0, 0);
  c.add_bjt(15, 16, 13, p.pair, 25.0, 0);
  r(13, 2, p.pair_tail);
  r(1, 14, p.pair_load_a);
  r(1, 15, p.pair_load_b);
  c.add_bjt(17, 14, 1, p.driver, 25.0, 1);
  r(1, 17, p.driver_pullup);
  r(17, 2, p.driver_pulldown);
  // In series with the switch JFET to the glide capacitor: 330 ohm x 1 uF is 0.33 ms, while 5 MOhm
  // of pot makes it 5 s.
  el.glide_resistor = r(17, 18, p.glide_min);
  c.add_element(Element::capacitor(19, 0, p.glide_cap));
  r(19, 20, p.buffer_gate);
  c.add_jfet(21, 20, 22, p.jfet);
  r(1, 21, p.buffer_drain);
  r(22, 2, p.buffer_source);
  // Closes the loop: the pair compares the key bus with the output, so the driver charges the
  // glide capacitor until the output matches the bus, and the buffer's own gate-source voltage is
  // corrected too.
  r(22, 16, p.feedback);
  el.scale_resistor = r(22, 4, kKeyboardStartLoadOhms);
  return c;
}

KeyboardLoad keyboard_load(bool filter_keyboard_1, bool filter_keyboard_2) {
  // The filter inputs add conductance but no current, so switching one on lowers both the
  // resistance and the size of the voltage. With neither on, the load is 17033 ohm at -5 V; with
  // both, about 14554 ohm at -4.27 V.
  const double g = kKeyboardInputsConductance + (filter_keyboard_1 ? 1.0 / 300000 : 0.0) +
                   (filter_keyboard_2 ? 1.0 / 150000 : 0.0);
  return {1.0 / g, kKeyboardInputsCurrent / g};
}

Keyboard::Keyboard(const KeyboardParams& p, double sample_rate)
    : circuit(1, 1), params(p), rate(sample_rate), base_rate(sample_rate) {
  // The circuit member is only a placeholder until here: it is initialized before element, which
  // the netlist builder fills with resistor indices.
  circuit = keyboard_circuit(p, keyboard_source_fit(p), element);
  circuit.apply_preset(solver_preset(Quality::Precise));
  circuit.dt_prev = 0.0;
  if (!circuit.solve_operating_point()) ++retry_failures;
  watch_19 = circuit.voltage(19);
  watch_22 = circuit.voltage(22);
  watch_9 = circuit.voltage(9);
  watch_11 = circuit.voltage(11);
  prev_output = output = watch_22;
}

// Tries the whole step first and halves it only on failure. The counter rises only when the
// halving fails as well, which is how settle detects a lost step.
void Keyboard::counted_step(double dt) noexcept {
  if (circuit.step(dt)) return;
  if (!step_with_halving(dt, 0)) ++retry_failures;
}

bool Keyboard::step_with_halving(double dt, unsigned depth) noexcept {
  return korvel::step_with_halving([this](double h) { return circuit.step(h).ok(); }, dt, depth);
}

// Simulates the skipped idle samples as one step, for example 10 samples at 48 kHz as 0.208 ms. It
// must run before a resistance, a held voltage or the rate changes, or the past time would be
// computed with the new values.
void Keyboard::catch_up() noexcept {
  if (pending == 0) return;
  const double h = static_cast<double>(pending) / rate;
  pending = 0;
  counted_step(h);
}

bool Keyboard::busy() const {
  // At 48 kHz the window is 96 samples; at the economy rate of 6 kHz it is 12 ticks, the same 2
  // ms.
  return active || static_cast<double>(since_change) < kBusySeconds * rate;
}

void Keyboard::set_keys(std::optional<KeyPair> requested, bool gate_on) noexcept {
  std::optional<KeyPair> applied;
  if (requested) {
    const std::uint64_t top = kKeyboardTopKey;
    const std::uint64_t low = requested->low < top ? requested->low : top;
    const std::uint64_t high_in = requested->high < top ? requested->high : top;
    // Clamping comes before the comparison, so moving between keys that both clamp to 43 counts as
    // no change. A reversed pair such as 20, 5 becomes 20, 20.
    applied = KeyPair{low, high_in > low ? high_in : low};
  }
  if (applied != keys) {
    catch_up();
    keys = applied;
    if (keys) {
      const double r = params.segment;
      const auto above = static_cast<double>(kKeyboardTopKey - keys->high);
      const auto between = static_cast<double>(keys->high - keys->low);
      const auto below = static_cast<double>(keys->low);
      // The three parts add up to the whole string: keys 5 and 12 give 310, 70 and 50 ohm. The two
      // closed contacts then bridge the middle part with 0.2 ohm, and as the source behaves almost
      // as a constant current, the bus sits close to the lower key's voltage.
      circuit.set_resistance(element.upper_segment, nan_max(above * r, kShort));
      circuit.set_resistance(element.middle_segment, nan_max(between * r, kShort));
      circuit.set_resistance(element.lower_segment, nan_max(below * r, kShort));
      circuit.set_resistance(element.low_contact, params.contact);
      // A single key needs one contact only, since both taps are then the same point but for the
      // kShort segment.
      circuit.set_resistance(element.high_contact, keys->high > keys->low ? params.contact : kOpen);
    } else {
      // The segments keep the last pair's values.
      circuit.set_resistance(element.low_contact, kOpen);
      circuit.set_resistance(element.high_contact, kOpen);
    }
    // Clearing quiet_samples ends the idle state at once, and clearing since_change starts the 2
    // ms of sub-stepping.
    quiet_samples = 0;
    since_change = 0;
  }
  if (gate_on != gate) {
    catch_up();
    gate = gate_on;
    circuit.set_resistance(element.gate_switch, gate ? params.contact : kOpen);
    quiet_samples = 0;
    since_change = 0;
  }
}

double Keyboard::process(std::optional<KeyPair> requested, bool gate_on) noexcept {
  set_keys(requested, gate_on);
  if (quiet_samples >= kIdleAfter) {
    ++pending;
    // While idle the last simulated voltage is repeated. This return also skips the counters and
    // watch values below, so they refer to simulated steps, not to elapsed samples.
    if (pending < kIdleBatch) return output_voltage();
    // Goes on to the movement check below, so a circuit that starts to drift during a long step
    // leaves the idle state.
    counted_step(static_cast<double>(kIdleBatch) / rate);
    pending = 0;
  } else if (busy()) {
    const std::uint64_t n = quality == Quality::Economy ? 1 : 8;
    const double h = 1.0 / (rate * static_cast<double>(n));
    for (std::uint64_t k = 0; k < n; ++k) counted_step(h);
  } else {
    counted_step(1.0 / rate);
  }
  // The maximum stands for no change yet; incrementing it would wrap to 0 and start a false busy
  // period.
  if (since_change != kNoChange) ++since_change;

  const double v19 = circuit.voltage(19), v22 = circuit.voltage(22);
  const double v9 = circuit.voltage(9), v11 = circuit.voltage(11);
  const double d19 = std::fabs(v19 - watch_19), d22 = std::fabs(v22 - watch_22);
  // fmax ignores a NaN difference; two NaNs compare false.
  active = nan_max(d22, d19) > kWatchMove;
  // The idle test also watches the gate filter and the switch gate, which can still be moving
  // while the output rests.
  const double m =
      nan_max(nan_max(std::fabs(v11 - watch_11), std::fabs(v9 - watch_9)), nan_max(d22, d19));
  const bool settled = static_cast<double>(since_change) >= kBusySeconds * rate;
  quiet_samples = m < kWatchQuiet && settled ? quiet_samples + 1 : 0;
  watch_19 = v19;
  watch_22 = v22;
  watch_9 = v9;
  watch_11 = v11;
  return v22;
}

void Keyboard::set_scaling(double ohms, double volts) noexcept {
  // control_tick calls this on every tick, so an equal load must return here or the circuit would
  // never become idle. A new load wakes it without restarting the sub-stepping window.
  if (ohms == scale_resistance && volts == scale_voltage) return;
  catch_up();
  scale_resistance = ohms;
  scale_voltage = volts;
  circuit.set_resistance(element.scale_resistor, ohms);
  circuit.set_voltage(kKeyboardLoadNode, volts);
  quiet_samples = 0;
}

void Keyboard::set_glide(double ohms) noexcept {
  if (ohms == glide_pot) return;
  catch_up();
  glide_pot = ohms;
  // A negative or NaN pot value counts as 0, leaving glide_min as the smallest resistance.
  circuit.set_resistance(element.glide_resistor, nan_max(ohms, 0.0) + params.glide_min);
  quiet_samples = 0;
  since_change = 0;
}

SolveResult Keyboard::settle() {
  catch_up();
  double dt = 1e-6;  // s, doubled every pass up to 1 s
  int quiet = 0;
  for (int pass = 0; pass < kSettleSteps; ++pass) {
    // The key bus is compared too, because it can still be charging while the capacitor and the
    // output barely move.
    const double v19 = circuit.voltage(19), v12 = circuit.voltage(12), v22 = circuit.voltage(22);
    const std::uint64_t failures = retry_failures;
    counted_step(dt);
    if (retry_failures != failures) {
      return SolveResult::failure({0, std::numeric_limits<double>::infinity()});
    }
    const double change =
        nan_max(nan_max(std::fabs(circuit.voltage(19) - v19), std::fabs(circuit.voltage(22) - v22)),
                std::fabs(circuit.voltage(12) - v12));
    if (change < 1e-12) {
      // Three still passes in a row are needed, as one short early step may show almost no
      // movement. Running out of passes is not an error; the operating point below decides.
      if (++quiet > 2) break;
    } else {
      quiet = 0;
    }
    dt = nan_min(2 * dt, 1.0);
  }
  circuit.dt_prev = 0.0;
  const SolveResult r = circuit.solve_operating_point();
  if (!r) return r;
  watch_19 = circuit.voltage(19);
  watch_22 = circuit.voltage(22);
  watch_9 = circuit.voltage(9);
  watch_11 = circuit.voltage(11);
  // Puts process straight into its idle branch, which it tests before busy. The watch values were
  // refreshed above so that the first idle step is compared with the settled state.
  quiet_samples = kIdleAfter;
  since_change = kNoChange;
  return r;
}

// Runs only when drive's control_count is 0, so a new ratio never cuts an interpolation short.
// Rate, solver preset, glide and load are set before process, so the step already uses them.
void Keyboard::control_tick(const VoiceSettings& s, const KeyAssignment& a) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  {
    const std::uint64_t ratio = s.quality == Quality::Economy ? 8 : 1;
    if (ratio != control_ratio) {
      control_ratio = ratio;
      control_inverse = 1.0 / static_cast<double>(ratio);
      control_count = 0;
      const double new_rate = base_rate / static_cast<double>(ratio);
      if (new_rate != rate) {
        catch_up();  // the idle time at the old rate
        rate = new_rate;
      }
    }
    if (s.quality != quality) {
      quality = s.quality;
      circuit.apply_preset(solver_preset(quality));
    }
    const double pot =
        s.glide_on ? glide_taper.get(s.glide, [](double g) { return pot_taper(g) * 5e6; }) : 0.0;
    set_glide(pot);
    const KeyboardLoad load = keyboard_load(s.filter_keyboard_1, s.filter_keyboard_2);
    set_scaling(load.ohms, load.volts);

    prev_output = output;
    std::optional<KeyPair> pressed;
    if (a.key_down) {
      const auto key = [](std::int64_t k) { return static_cast<std::uint64_t>(k < 0 ? 0 : k); };
      pressed = KeyPair{key(a.lowest), key(a.highest)};
    }
    output = process(pressed, a.gate);

    // The whole-key offset glides as the circuit does at this pot position
    // while the gate is on and holds while it is off: the circuit's output
    // and the offset together move as one glide over the distance both still
    // have to go, so a glide across the edge of the range keeps one speed
    // (the offset gives back what the circuit moves beyond that speed).
    const double offset = a.offset;
    if (offset != 0.0 || offset_glide != 0.0) {
      // An assignment of key 43 with offset 16 aims 16 * volts_per_key above the circuit. After
      // the offset returns to 0 this block keeps running until offset_glide is back at 0 too.
      const double target = offset * volts_per_key;
      const double remaining = target - offset_glide;
      if (a.gate && remaining != 0.0) {
        double step = remaining;
        if (glide_table) {
          // The previous output includes the old offset_glide; subtracting it leaves the circuit's
          // own movement in this tick.
          const double circuit_move = output - (prev_output - offset_glide);
          // The circuit's distance to its key by the key line (within a few
          // mV), counted only toward the offset's side so that the offset
          // always arrives.
          const double key = keys ? static_cast<double>(keys->high) : 0.0;
          const double circuit_rest = key * volts_per_key - output;
          const double distance = remaining + (circuit_rest * remaining > 0 ? circuit_rest : 0.0);
          const double dt = static_cast<double>(control_ratio) / base_rate;
          // If the glide speed allows 1 mV in this tick and the circuit moved 0.4 mV, the offset
          // adds 0.6 mV; if the circuit moved 1.5 mV, the offset takes back 0.5 mV.
          step = glide_speed(*glide_table, pot, distance) * dt - circuit_move;
        }
        // Never past the target.
        step = remaining > 0 ? nan_min(step, remaining) : nan_max(step, remaining);
        offset_glide += step;
        // Snapping removes rounding residue, so a target of 0 is reached exactly and the block can
        // be skipped again.
        if (std::fabs(offset_glide - target) < 1e-12) offset_glide = target;
      }
      // Only output carries the offset; output_voltage() reads node 22 and does not include it.
      output += offset_glide;
    }
  }
}

Converged<double> key_voltage_solve(const Keyboard& keyboard, std::uint32_t key) {
  Keyboard clone = keyboard;
  // The gate must be on so that the switch conducts and the glide capacitor can reach the key's
  // voltage. Keys above 43 are clamped and give the voltage of key 43.
  clone.set_keys(KeyPair{key, key}, true);
  const SolveResult r = clone.settle();
  if (!r) return r.error();
  return Converged<double>(clone.output_voltage(), r.iterations());
}

std::vector<std::pair<std::uint32_t, double>> key_voltage_table(
    const Keyboard& keyboard, const std::vector<std::uint32_t>& keys) {
  std::vector<std::pair<std::uint32_t, double>> table;
  table.reserve(keys.size());
  for (const std::uint32_t key : keys) {
    const Converged<double> v = key_voltage_solve(keyboard, key);
    // Each key starts from the same unchanged keyboard, so one failure does not affect the others.
    // Key 12 would fall back to 1.0176 V.
    table.emplace_back(key, v ? v.value() : key * 0.0848);
  }
  return table;
}

}  // namespace korvel
