// The oscillators' exponential converter: an op-amp summing node with a
// temperature-compensating feedback resistor, a scale-trim divider to the
// reference voltage, a matched transistor pair whose reference side carries a
// fixed current, a tail transistor whose emitter current returns to the
// summing node through a tracking resistor, and a trimmed offset current.
//
// One evaluation gives the output transistor's collector current twice: with
// the collector at 0 V (`main`) and at -4 V (`offset`); the oscillator core
// treats the collector as a current source whose output conductance is their
// difference over 4 V.
//
// Three ways to the currents: the exact fixed-point solve (`expo_solve`), the
// oscillator's two-slot cache of recent exact results, and in economy quality
// a shared 4096-point table of log currents read with a cubic. Tables are
// built once per distinct parameter record and temperature and shared by all
// oscillators of the process through `expo_table_cache_get`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvel-core/circuit/devices.hpp"

namespace korvel {

// The converter's components. The defaults are the oscillator's circuit; the
// tuning adjusts `r_offset_trim` and `scale_wiper`, the control network writes
// `v_ext`, `g_ext` and `offset_on` before every tick. Resistances in ohm.
struct ExpoParams {
  double r_tempco = 1000;                // summing op-amp feedback resistor at 25 C
  double tempco = 0.0035;                // its temperature coefficient, 1/K
  double r_offset_trim = 500;            // offset trim, in series with r_offset (0..1000)
  double r_offset = 11800;               // offset-current path from v_neg to the summing node
  double r_track = 160000;               // tail emitter node to the summing node
  double r_scale_top = 33;               // scale divider, op-amp output side
  double r_scale_pot = 100;              // scale trimmer
  double scale_wiper = 0.5;              // scale trimmer position (0..1)
  double r_scale_bottom = 1000;          // scale divider, v_ref side
  double r_base_out = 100;               // v_ref to the output transistor's base
  double r_ref = 39000;                  // sets the reference current from ground
  double r_tail = 1000;                  // tail emitter resistor to v_neg
  double v_ref = -4.99998103;            // reference voltage, V
  double v_ref_collector = -3.86706;     // reference collector held here, V
  double v_neg = -10;                    // negative supply, V
  double r_ref_in = 1000;                // v_ref to the op-amp's non-inverting input
  double v_ext = 0;                      // Thevenin source of an extra network on that input, V
  double g_ext = 0;                      // its conductance, S (0: absent)
  bool offset_on = true;                 // the offset-current path is connected
  double v_offset = 1.86e-5;             // op-amp input offset voltage, V
  double i_bias = 8.085333333333333e-8;  // op-amp input bias current, A
  BjtParams transistor = expo_pair_transistor_params;  // all three converter transistors
};

// One exact solve. Only ic_out is used by the oscillator.
struct ExpoSolution {
  double ic_out;   // output collector current, A
  double ib_out;   // its base current, A
  double ic_ref;   // reference current, A
  double ib_ref;   // reference base current, A
  double v_sum;    // summing node, V
  double v_opamp;  // op-amp output, V
  double vb_ref;   // external base voltages, V
  double vb_out;
  double v_tail;  // tail emitter node, V
};

// Output collector current with the collector at 0 V and at -4 V, A.
struct ExpoCurrents {
  double main;
  double offset;
};

// Collector voltages of the two evaluations, V.
inline constexpr double kExpoMainCollector = 0.0;
inline constexpr double kExpoOffsetCollector = -4.0;

// Summing-node voltage for the params' extra network, V. [any]
double expo_summing_voltage(const ExpoParams& params);

// Exact fixed-point solve, at most 16 passes (a miss returns the last
// iterate). `input_current` is what the control network drives into the
// summing node (A); `guess` an optional start value for ic_out. Reads the
// calling thread's fast-math flag. [any]
ExpoSolution expo_solve(const ExpoParams& params, double input_current, double collector_voltage,
                        double temperature, std::optional<double> guess);

// The op-amp output the circuit would have without tail current (V): ic_out
// depends on the input current and the extra network only through it, and it
// falls as the current rises. [any]
double expo_table_coordinate(const ExpoParams& params, double temperature, double input_current);

// The terms of the coordinate that do not depend on the input current: the
// summing node (V), the feedback resistor at the temperature (ohm), the
// offset and bias currents (A) and the tail node's share (V).
struct ExpoCoordinateTerms {
  double v_sum;
  double r_tc;
  double i_off;
  double i_bias;
  double x_tail;
};

// [any]
ExpoCoordinateTerms expo_coordinate_terms(const ExpoParams& params, double temperature);

// The coordinate from its terms: the bits of expo_table_coordinate. [any]
inline double expo_coordinate_at(const ExpoCoordinateTerms& t, double input_current) {
  return (t.v_sum - t.r_tc * ((input_current + t.i_off) - t.i_bias)) - t.x_tail;
}

// The coordinate at which ic_out (collector at 0 V) equals `target_current`
// (A): 100 bisections of a bracket two log units either side of an estimate;
// a target outside the bracket converges to its nearer end. [any]
double expo_invert(const ExpoParams& params, double temperature, double target_current);

// Table keys: fields compared as numbers (0 equals -0), then offset_on, then
// the transistor. [any]
bool expo_key_eq(const ExpoParams& a, const ExpoParams& b);

inline constexpr std::size_t kExpoTablePoints = 4096;

// Log currents over 1e-11 .. 0.002 A on an even grid of coordinates; point 0
// holds the 0.002 A end. Immutable once built, read without locks.
struct ExpoTable {
  std::array<double, kExpoTablePoints> main;    // ln A, collector at 0 V
  std::array<double, kExpoTablePoints> offset;  // ln A, collector at -4 V
  double x_start;                               // V
  double x_step;                                // V
  // The values it was built with; a look-up with other values fails.
  double r_offset_trim;
  double scale_wiper;
  double temperature;

  // 8192 solves for the columns and about 200 for the range. [main]
  ExpoTable(const ExpoParams& params, double temperature);

  // Catmull-Rom read of both columns at coordinate x; nothing when the trims
  // or the temperature differ bit for bit from the table's or x lies outside
  // 1 <= (x - x_start)/x_step < 4093. [audio]
  std::optional<ExpoCurrents> lookup(const ExpoParams& params, double temperature,
                                     double x) const noexcept;

  // True when the trims and the temperature are the table's, bit for bit.
  // [any]
  bool serves(const ExpoParams& params, double temperature) const noexcept;
};

// The process-wide table for (params, temperature): the first entry whose
// record satisfies expo_key_eq and whose temperature has the same bits, else
// a table built and appended while the cache's lock is held, so concurrent
// builders of one key wait and share it. Entries live until the process ends.
// Voice construction only. [main]
std::shared_ptr<const ExpoTable> expo_table_cache_get(const ExpoParams& params, double temperature);

// One entry of an oscillator's cache of exact results.
inline constexpr std::uint64_t kExpoSlotEmpty = 2;
struct ExpoCacheSlot {
  std::uint64_t state = kExpoSlotEmpty;  // else the guess flag in force (0 or 1)
  double guess = 0;                      // the guess in force (bits compared)
  ExpoParams params;
  double input_current = 0;  // A
  double temperature = 0;    // C
  double main = 0;           // A
  double offset = 0;         // A
};

// What the oscillator core is given when the converter's result is not
// finite or above 5 mA, A.
inline constexpr ExpoCurrents kExpoSubstitute{0.005, 0.004405};

}  // namespace korvel
