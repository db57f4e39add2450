// Part of the voice module: the keyboard and glide circuit.
//
// A two-transistor current source drives a string of 43 equal resistors; key
// contacts join the taps of the lowest and the highest held key to a key bus;
// a differential pair and a PNP driver charge the 1 uF glide capacitor
// through the glide resistance and a JFET switch that conducts while the gate
// is on, and a JFET buffer carries the capacitor voltage to the output (node
// 22), which a resistor to a held source loads like the oscillators' and the
// filter's keyboard inputs. The circuit is stepped in time with adaptive
// stepping: sub-steps for 2 ms after a change and while the output moves,
// single steps while it settles, one long step per 64 samples once quiet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/block_solve.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"

namespace korvel {

struct GlideTable;

// Component values (ohm, farad), with the values the voice builds with.
struct KeyboardParams {
  double source_emitter = 590;          // +10 V to the current source's PNP emitter
  double source_divider_top = 1000;     // +10 V to the divider
  double source_divider_bottom = 1000;  // divider to ground
  double source_follower = 1000;        // NPN emitter to ground
  BjtParams source_pnp = large_transistor_params;
  BjtParams source_npn = large_fast_transistor_params;
  double segment = 10;       // one of the 43 string segments
  double contact = 0.1;      // a closed key contact and the closed gate switch
  double bus_cap = 0.33e-6;  // key bus to ground
  double bus_pullup = 4.7e6;
  double pair_tail = 43e3;  // pair emitters to -10 V
  double pair_load_a = 6.2e3;
  double pair_load_b = 560;
  double driver_pullup = 3.9e3;    // +10 V to the driver collector
  double driver_pulldown = 1.5e3;  // driver collector to -10 V
  double glide_min = 330;          // glide resistance with the glide pot at 0
  BjtParams pair = default_transistor_params;
  BjtParams driver = low_vaf_transistor_params;
  JfetParams jfet = keyboard_jfet_params;  // the switch and the buffer
  double switch_gate = 100e3;              // diode node to the switch JFET's gate
  double switch_bleed = 22e6;              // diode node to the switch JFET's source
  double gate_series = 5.1e3;
  double gate_cap = 1e-8;
  double gate_bleed = 100e3;
  double glide_cap = 1e-6;
  double buffer_gate = 10e3;
  double buffer_drain = 330;
  double buffer_source = 3.9e3;  // output to -10 V
  double feedback = 10e3;        // output to the pair's second base
};

// The current (A) that the current source drives into `load_ohms` to ground,
// from its own 6-node operating point. [main]
Converged<double> keyboard_current_source(const KeyboardParams& params, double load_ohms);

// The Thevenin equivalent of the current source as the key string sees it.
struct TheveninSource {
  double ohms;
  double volts;
};

// The equivalent that drives current ia into r_a and ib into r_b (ohm, A);
// none unless it is a finite positive resistance with a finite voltage.
// [any]
std::optional<TheveninSource> thevenin_from_currents(double r_a, double ia, double r_b, double ib);

// Fitted from the source's currents into 43 and 1 string segments; the 8.41 mA
// fallback (1.8 MOhm, 15138 V) when a solve or the fit fails. [main]
TheveninSource keyboard_source_fit(const KeyboardParams& params);

// Element indices of the resistors that the keyboard changes.
struct KeyboardElements {
  std::uint64_t upper_segment, middle_segment, lower_segment;
  std::uint64_t low_contact, high_contact, gate_switch;
  std::uint64_t glide_resistor, scale_resistor;
};

// The 23-node netlist (5 held) with its start values, not yet solved. [main]
Circuit keyboard_circuit(const KeyboardParams& params, const TheveninSource& source,
                         KeyboardElements& elements);

// Node numbers read by the keyboard and its users.
inline constexpr std::uint64_t kKeyboardOutputNode = 22;
inline constexpr std::uint64_t kKeyboardGlideCapNode = 19;
inline constexpr std::uint64_t kKeyboardKeyBusNode = 12;
inline constexpr std::uint64_t kKeyboardGateFilterNode = 9;
inline constexpr std::uint64_t kKeyboardSwitchGateNode = 11;
inline constexpr std::uint64_t kKeyboardLoadNode = 4;

inline constexpr std::uint64_t kKeyboardTopKey = 43;
// The output load of the oscillators' three 51.1 kOhm inputs and the
// filter's 300 kOhm (s1) and 150 kOhm (s2) inputs: a Thevenin resistance and
// source voltage. [any]
struct KeyboardLoad {
  double ohms;
  double volts;
};
KeyboardLoad keyboard_load(bool filter_keyboard_1, bool filter_keyboard_2);

// The oscillators' three inputs as a Norton source: conductance (S) and
// current (A).
inline constexpr double kKeyboardInputsConductance = 3.0 / 51100;
inline constexpr double kKeyboardInputsCurrent = -15.0 / 51100;
// The load the circuit starts with, keyboard_load(true, false): ohm, V.
inline constexpr double kKeyboardStartLoadOhms = 1 / (kKeyboardInputsConductance + 1.0 / 300000);
inline constexpr double kKeyboardStartLoadVolts =
    kKeyboardInputsCurrent / (kKeyboardInputsConductance + 1.0 / 300000);

// The lowest and the highest key whose contacts are closed.
struct KeyPair {
  std::uint64_t low;
  std::uint64_t high;
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

class Keyboard {
 public:
  // At its operating point, keys none and gate off. Never fails: without an
  // operating point the start values stay and one retry failure is counted.
  // The driver fields start as a voice sets them (base rate the sample rate,
  // ratio 1, outputs the node-22 voltage) with volts_per_key 0. [main]
  Keyboard(const KeyboardParams& params, double sample_rate);

  // Applies keys (low = min(first, 43), high = max(min(second, 43), low))
  // and the gate; an unchanged value does nothing. [audio]
  void set_keys(std::optional<KeyPair> keys, bool gate) noexcept;
  // set_keys, then one control tick; returns the output voltage (V). [audio]
  double process(std::optional<KeyPair> keys, bool gate) noexcept;
  // The output load (ohm, V). [audio]
  void set_scaling(double ohms, double volts) noexcept;
  // The glide pot resistance (ohm), added to glide_min. [audio]
  void set_glide(double ohms) noexcept;
  // Steps with growing steps until the circuit stops moving, then solves the
  // operating point there (its iteration count on success); leaves the
  // keyboard idle. [main]
  SolveResult settle();
  // The halving retry of a failed step of dt seconds; true when every
  // partial step converged. [audio]
  bool step_with_halving(double dt, unsigned depth) noexcept;

  // One audio sample: applies the settings' quality, glide and output load,
  // ticks the circuit at the control rate (an eighth of the sample rate in
  // economy, interpolated linearly in between), adds the whole-key offset,
  // which glides as the circuit does (`glide_table`), and returns the
  // keyboard voltage (V). Sets the thread's fast-math flag to
  // (quality != Precise) for its length. [audio]
  double drive(const VoiceSettings& settings, const KeyAssignment& assignment) noexcept {
    // Between control ticks only the interpolation runs, inline.
    if (control_count == 0) control_tick(settings, assignment);
    const std::uint64_t c = control_count;
    control_count = c + 1 == control_ratio ? 0 : c + 1;
    if (control_ratio == 1) return output;
    // The product over control_ratio: the same bits, as the ratio is a
    // power of two.
    return prev_output + (output - prev_output) * static_cast<double>(c + 1) * control_inverse;
  }

  // Node 22 (V). [any]
  double output_voltage() const { return circuit.voltage(kKeyboardOutputNode); }

  Circuit circuit;
  std::optional<KeyPair> keys;
  KeyboardParams params;
  double rate;  // Hz, the rate the circuit is stepped at
  KeyboardElements element{};
  double glide_pot = 0;  // ohm
  double scale_resistance = kKeyboardStartLoadOhms;
  double scale_voltage = kKeyboardStartLoadVolts;
  std::uint64_t quiet_samples = 0;  // consecutive quiet simulated samples
  std::uint64_t pending = 0;        // samples not simulated while idle
  double watch_19 = 0, watch_22 = 0, watch_9 = 0, watch_11 = 0;  // V
  std::uint64_t since_change = UINT64_MAX;  // simulated samples; the maximum means no change yet
  std::uint64_t retry_failures = 0;         // failed steps the halving could not save; never reset
  bool gate = false;
  bool active = false;  // output or glide capacitor moved > 1 mV in the last simulated sample
  Quality quality = Quality::Precise;  // whose solver preset is applied
  // Driver state.
  double base_rate;                    // Hz, the voice's sample rate
  std::uint64_t control_ratio = 1;     // samples per control tick: 1, 8 in economy
  double control_inverse = 1;          // 1 / control_ratio, exact: the ratios are powers of two
  std::uint64_t control_count = 0;     // samples since the last control tick, below control_ratio
  double prev_output = 0, output = 0;  // V, of the last two control ticks
  double volts_per_key = 0;            // V
  double offset_glide = 0;             // V, the glided whole-key offset
  // The circuit's own glide, which the offset follows; none: the offset
  // jumps to its target.
  std::shared_ptr<const GlideTable> glide_table;
  OneEntryCache<double> glide_taper;  // ohm, the glide pot for the glide setting

 private:
  // drive's control tick: the settings, the keys and one step of the
  // circuit into `output`. [audio]
  void control_tick(const VoiceSettings& settings, const KeyAssignment& assignment) noexcept;
  void counted_step(double dt) noexcept;
  void catch_up() noexcept;
  bool busy() const;
};

// The settled output voltage (V) for one pressed key with the gate on, from
// a clone; the keyboard itself is untouched. [main]
Converged<double> key_voltage_solve(const Keyboard& keyboard, std::uint32_t key);

// (key, volts) for every key in order; a key that cannot be settled gets
// key x 0.0848 V. [main]
std::vector<std::pair<std::uint32_t, double>> key_voltage_table(
    const Keyboard& keyboard, const std::vector<std::uint32_t>& keys);

}  // namespace korvel
