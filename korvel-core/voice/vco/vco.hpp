// The voltage-controlled oscillators: a sawtooth core driven by the
// exponential converter (expo.hpp), its control network and tuning, and the
// super saw built from six detuned copies of oscillator 1.
//
// Core: the converter's collector current discharges a timing capacitor; when
// the ramp reaches a low threshold a comparator fires after an overdrive-
// dependent delay, the capacitor is recharged to its top level and held for a
// short time, and the ramp starts again. A second comparator with hysteresis
// turns the buffered ramp into a pulse. Between events the capacitor follows
// the closed-form solution of dV/dt = -(I0 + g V)/C; every event is placed at
// its exact time inside the oversampled sub-step, each jump gets a two-sample
// polynomial step correction and the reset glitch a two-sample impulse, and
// the sub-steps are decimated to the voice rate. Outputs: the saw (buffered
// ramp), the triangle (the saw through a fixed shaping curve) and the pulse.
//
// A Vco is a plain value owned by one voice; copies share the immutable
// converter table. Construction, tuning and set_oversampling allocate and run
// while voices are built; tick, core_step and swap_oversampling do not
// allocate and read the calling thread's fast-math flag (the caller sets it
// for the voice's quality).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/resample/resample.hpp"
#include "korvel-core/voice/vco/expo.hpp"

namespace korvel {

// Voice-rate outputs, V.
struct VcoOutput {
  double saw = 0;
  double triangle = 0;
  double pulse = 0;
};

// Triangle output (V) for the buffered saw S = -4.6 + 0.01 k V, k = 0..890:
// falls from 2.09 V (slope -0.8976 per volt) to its minimum -1.985863 V at
// S = -0.04 V and rises to 1.83 V (slope approaching 0.9066 per volt).
inline constexpr std::size_t kTriangleShapePoints = 891;
extern const std::array<double, kTriangleShapePoints> triangle_shape;

// The shaping curve at S (V), Catmull-Rom between rows; held at its first and
// last inner rows (S = -4.59 V, 4.29 V) beyond them; NaN reads as S = -4.59 V.
// [any]
double triangle_shape_at(double s);

// The Catmull-Rom cubic of numeric.hpp in two halves: the terms of four
// samples, {p1, p2 - p0, 2 p0 - 5 p1 + 4 p2 - p3, 3 (p1 - p2) + p3 - p0},
// each rounded as catmull_rom rounds it, and their cubic at f, so a table of
// terms gives catmull_rom's bits with fewer operations per read. [any]
using CubicTerms = std::array<double, 4>;
CubicTerms cubic_terms(double p0, double p1, double p2, double p3);
inline double cubic_at(const CubicTerms& t, double f) {
  return t[0] + f / 2 * (t[1] + f * (t[2] + f * t[3]));
}

// Row k (1 .. 888) holds the terms of the triangle shape's interval from row
// k; the others are 0.
extern const std::array<CubicTerms, kTriangleShapePoints> triangle_shape_terms;

// A converter table's columns as terms: row i (1 .. kExpoTablePoints - 3)
// for the interval from row i, the others 0.
struct ExpoTableTerms {
  const ExpoTable* table = nullptr;  // the table they were built from
  std::vector<CubicTerms> main;
  std::vector<CubicTerms> offset;
};

// The terms of a table (none for none), built on its first request and kept
// for the process as the tables are. [main]
std::shared_ptr<const ExpoTableTerms> expo_table_terms(
    const std::shared_ptr<const ExpoTable>& table);

// Output conductances below this (S) are raised to it before the core uses
// them, so the ramp and its threshold times stay finite; genuine values are
// about I/68 V, above 1e-13 S over the converter's range.
inline constexpr double kMinOutputConductance = 1e-15;

struct Vco {
  // --- Converter
  ExpoParams params;
  double temperature = 25.0;                    // C
  std::optional<double> guess;                  // last main current, the next solve's start (A)
  std::array<ExpoCacheSlot, 2> expo_slots{};    // newest first
  std::shared_ptr<const ExpoTable> expo_table;  // set by set_oversampling
  std::shared_ptr<const ExpoTableTerms> expo_terms;  // its terms, set with it
  bool use_table = false;  // economy: converter_currents may read expo_table

  // Economy's table read keeps the coordinate's terms for the network, trims
  // and temperature it last saw. A table answers for the converter
  // components it was built with, so the other components stay as they were
  // when set_oversampling fetched it.
  struct CoordinateMemo {
    const ExpoTable* table = nullptr;        // nothing kept
    const ExpoTableTerms* cubics = nullptr;  // the table's terms
    std::uint64_t v_ext = 0;                 // bit patterns of the key
    std::uint64_t g_ext = 0;
    std::uint64_t r_offset_trim = 0;
    std::uint64_t scale_wiper = 0;
    std::uint64_t temperature = 0;
    bool offset_on = false;
    ExpoCoordinateTerms terms{};
    // The table's grid and the sub-step (swap_oversampling empties the memo),
    // after x_tail so that the lane kernel reads the four as one row.
    double x_start = 0;
    double x_step = 0;
    double dt = 0;
  };
  CoordinateMemo coordinate_memo;

  // Only the saw output is wanted (the super saw's cores): the triangle and
  // pulse outputs read 0 and are not computed. The pulse comparator still
  // runs, as its switching places the ramp's sub-steps.
  bool saw_only = false;

  // False while nothing reads the triangle output (the mixer plays another
  // waveform): economy's event-free sample then leaves the triangle's value
  // for later (deferred_s, deferred_carry) and its triangle output is
  // unspecified. Whatever reads or corrects the triangle first settles the
  // deferred value, so the triangle the oscillator gives once it is wanted
  // again has the bits it would have had.
  bool triangle_wanted = true;
  bool triangle_deferred = false;
  double deferred_s = 0;      // buffered saw of the deferred sample, V
  double deferred_carry = 0;  // the triangle's correction it carried, V

  // --- Core constants
  // Reset delay (s) against the natural log of the ramp speed (V/s) at the
  // low threshold, linear between breakpoints, held beyond them.
  static constexpr std::array<double, 8> delay_log_rates{4.4359,  5.18819, 5.94048, 6.69278,
                                                         7.44507, 8.19736, 8.94966, 9.70195};
  static constexpr std::array<double, 8> delay_times{8.581449e-6, 6.858305e-6, 5.389057e-6,
                                                     4.194429e-6, 3.246414e-6, 2.51342e-6,
                                                     1.954638e-6, 1.532251e-6};
  static constexpr double c_timing = 1e-8;             // F
  static constexpr double c_stray = 1.594822e-11;      // F
  static constexpr double i_leak = 1.246916e-11;       // subtracted from the converter current, A
  static constexpr double v_low = -3.970812;           // low threshold of the ramp, V
  static constexpr double v_top = 0.012771;            // level of a reset, V
  static constexpr double t_reset_ramp = 2.824424e-7;  // ramp time lost in the recharge, s
  static constexpr double t_hold = 1.203511e-6;        // hold after a reset, s
  static constexpr double saw_gain = 2.0346;           // buffered saw S = saw_gain V + saw_offset
  static constexpr double saw_offset = 3.9098;         // V
  static constexpr double saw_out_gain = 4700.0 / (4300 + 4700);  // S to the saw output
  static constexpr double pw_offset = -0.0371;             // pulse comparator level at width 0, V
  static constexpr double pw_rearm = 0.3738;               // its release level at width 0, V
  static constexpr double pw_gain = -0.9983;               // pulse-width input gain on both levels
  static constexpr double pulse_high = 0;                  // V
  static constexpr double pulse_low = -4.2954;             // V
  static constexpr double t_pulse_high_delay = 2.74e-6;    // reset to pulse high, s
  static constexpr double t_pulse_low_delay = 3.75e-6;     // width crossing to pulse low, s
  static constexpr double pw_comparator_offset = 0.00494;  // capacitor side, V
  static constexpr double saw_impulse = -4.8e-7;           // reset glitch area in S, V s
  static constexpr double triangle_impulse = -3.8e-7;      // reset glitch area in the triangle, V s

  // --- Oversampling
  std::uint64_t factor;                     // active sub-steps per sample: 1, 2, 4 or 8
  double dt;                                // sub-step, s
  std::uint64_t alt_factor;                 // factor of the prepared alternate state
  std::array<Decimator, 3> decimators;      // saw, triangle, pulse at `factor`
  std::array<Decimator, 3> alt_decimators;  // the same at `alt_factor`

  // --- Core state
  double v_cap = v_top;               // capacitor, V
  double hold = 0;                    // remaining hold, s
  std::optional<double> reset_timer;  // remaining seconds of pending comparator actions
  std::optional<double> pulse_high_timer;
  std::optional<double> pulse_low_timer;
  bool pulse_is_low = false;
  // Per signal: the value the end of this sub-step emits, and the correction
  // waiting for the sub-step after it (V).
  double saw_now = 0, saw_next = 0;
  double triangle_now = 0, triangle_next = 0;
  double pulse_now = 0, pulse_next = 0;
  std::uint64_t sample_count = 0;  // samples since the last measurement reset
  double last_reset_time = 0;      // latest reset, in samples since then
  std::uint64_t reset_count = 0;   // resets since then
  std::uint64_t substep = 0;       // sub-step being computed

  // Requested factor 0..1 -> 1, 2..3 -> 2, 4..7 -> 4, 8 and above -> 8; the
  // alternate state starts with the same factor. [main]
  Vco(double sample_rate, std::uint64_t requested_factor);

  // One voice-rate sample from the control network's current into the
  // converter's summing node (A) and the pulse width (V: 0 square, -1.5 and
  // -2.5 the narrow pulses). The caller has written params.v_ext, g_ext,
  // offset_on and use_table. In economy (one sub-step, the table, the
  // fast-math flag set) a sample with no event in it takes a short path with
  // the same arithmetic. [audio]
  VcoOutput tick(double input_current, double pulse_width) noexcept;

  // True when the converter may read the table through the memorised
  // coordinate terms (use_table, and a table that serves the trims and the
  // temperature); refreshes the memo when its key changed. [audio]
  bool economy_converter_ready() noexcept;

  // True when the memorised coordinate terms are those of the current
  // network, trims and temperature (economy_converter_ready without the
  // refresh). [any]
  bool coordinate_memo_current() const noexcept;

  // True when the core's next sample can be event-free: one sub-step, no
  // hold and no pending comparator action. [any]
  bool quiet() const noexcept {
    return factor == 1 && !(hold > 0) && !reset_timer && !pulse_high_timer && !pulse_low_timer;
  }

  // The core alone, driven by a converter output: main current (A) and output
  // conductance (S). [audio]
  VcoOutput core_step(double main_current, double output_conductance, double pulse_width) noexcept;

  // Prepares the alternate state for factor n (1, 2, 4 or 8; any other stops
  // the program) and fetches the shared converter table for the current
  // params and temperature. The active state is untouched. [main]
  void set_oversampling(std::uint64_t n);

  // Makes the prepared alternate state active when it has factor n (and n is
  // not the active one): clears the new chains, the sub-step index and the
  // step corrections; the capacitor, timers, hold and pulse carry on. [audio]
  void swap_oversampling(std::uint64_t n) noexcept;

  // triangle_now from the deferred value, if there is one. [audio]
  void settle_triangle() noexcept {
    if (triangle_deferred) {
      triangle_now = triangle_shape_at(deferred_s) + deferred_carry;
      triangle_deferred = false;
    }
  }

  // Restarts the core for a measurement: capacitor at v_top, timers empty,
  // pulse high, no guess, hold and corrections 0, active chains cleared,
  // counters 0. The result cache, the oversampling state and the table stay.
  // [any]
  void reset_core() noexcept;
};

// The converter currents for one tick (A): the table in economy when it
// covers the point, else the two-slot cache, else two exact solves (which
// refresh the cache). Non-finite results and a main above 5 mA become
// kExpoSubstitute. The main current becomes the next guess. [audio]
ExpoCurrents converter_currents(Vco& oscillator, double input_current) noexcept;

// The refresh of economy_converter_ready: fills the memo for the current
// network, trims and temperature when use_table is set and the table serves
// them; false (memo emptied) otherwise. [audio]
bool refresh_coordinate_memo(Vco& oscillator) noexcept;

inline bool Vco::coordinate_memo_current() const noexcept {
  const CoordinateMemo& m = coordinate_memo;
  const std::uint64_t differ =
      (std::bit_cast<std::uint64_t>(params.v_ext) ^ m.v_ext) |
      (std::bit_cast<std::uint64_t>(params.g_ext) ^ m.g_ext) |
      (std::bit_cast<std::uint64_t>(params.r_offset_trim) ^ m.r_offset_trim) |
      (std::bit_cast<std::uint64_t>(params.scale_wiper) ^ m.scale_wiper) |
      (std::bit_cast<std::uint64_t>(temperature) ^ m.temperature);
  return m.table && m.table == expo_table.get() && differ == 0 && m.offset_on == params.offset_on;
}

inline bool Vco::economy_converter_ready() noexcept {
  if (!use_table) return false;
  if (coordinate_memo_current()) return true;
  return refresh_coordinate_memo(*this);
}

// ---------------------------------------------------------------------------
// Control network and tuning

// Which oscillator's network: mode 0, 1 or 2 for oscillator 1, 2 or 3.
struct VcoCvConfig {
  std::uint8_t mode = 0;
  bool keyboard_control = false;  // mode 2: keyboard and control inputs reach oscillator 3
  double tune = 0;  // 0..1: oscillator 2's detune, oscillator 3's rate; ignored in mode 0
};

// Result of the tuning; range_step and tune_voltage come from oscillator 1's
// calibration and are shared by all three.
struct VcoTuning {
  double offset_trim;   // ohm, 0..1000: becomes r_offset_trim
  double scale_trim;    // 0..1: becomes scale_wiper
  double range_step;    // V per octave step of the range branch
  double tune_voltage;  // V on the 560 kOhm branch
};

// Construction start values of the tuning.
inline constexpr VcoTuning kInitialVcoTuning{500, 0.5, 150.0 / 511, 760.0 / 101};

struct VcoCvInputs {
  double bend_voltage;  // pitch-bend branch, V
  double mod_voltage;   // modulation branch, V
  double aux_voltage;   // pitch-CV branch, V
};

// The inputs the tuning measures with: bend at rest, no modulation, the
// default pitch CV.
inline constexpr VcoCvInputs kTuningVcoCvInputs{6.12, 0, kDefaultPitchCv};

// One input of the summing network; an open branch has infinite resistance.
struct VcoCvBranch {
  double resistance = std::numeric_limits<double>::infinity();  // ohm
  double voltage = 0;                                           // V
};

// Branch order: bend, tune, keyboard, modulation, pitch CV (these five only
// when the keyboard reaches the oscillator), range, oscillator 3's rate,
// spare.
inline constexpr std::size_t kVcoRangeBranch = 5;
struct VcoCvNetwork {
  std::array<VcoCvBranch, 8> branches{};
  double v_ext = 0;  // for the converter's ExpoParams
  double g_ext = 0;
  bool offset_on = true;
};

// Octaves below the top range for range codes 0 (LO) .. 5.
inline constexpr std::array<double, 6> range_octaves{9, 4, 3, 2, 1, 0};
inline constexpr std::uint8_t kTuningRangeCode = 5;  // 0 octaves down

// The network for a keyboard voltage (V) and a range code (codes above 5 read
// as 5). [any]
VcoCvNetwork vco_cv_network(const VcoCvConfig& config, const VcoTuning& tuning,
                            double keyboard_voltage, const VcoCvInputs& inputs,
                            std::uint8_t range_code);

// Writes the network's v_ext, g_ext and offset_on into `params` and returns
// the current the branches drive into the summing node (A). [audio]
double vco_network_current(ExpoParams& params, const VcoCvNetwork& network) noexcept;

// Key number to keyboard voltage (V).
using KeyVoltageFunction = std::function<double(std::int32_t key)>;

// Runs the oscillator at a fixed input current (A) from a core reset for up
// to 40 s and returns the frequency (Hz) over `periods` periods after two
// settling periods; 0 when it sees fewer than four resets. [main]
double measure_vco_frequency(Vco& oscillator, double sample_rate, double input_current,
                             std::uint64_t periods);

// Newton iteration (at most 10) on the tuning's offset and scale trims until
// key 4 plays 440 Hz and key 40 3520 Hz. A measurement of 0 Hz or a
// non-finite slope ends it with the trims of the previous iteration. The
// oscillator is left with the trims of its last measurement. Runs with the
// fast-math flag off. [main]
void tune_trims(const VcoCvConfig& config, const KeyVoltageFunction& key_voltage,
                double sample_rate, const VcoCvInputs& inputs, Vco& oscillator, VcoTuning& tuning);

// Oscillator 1's tuning: its trims, then by secant iterations the tune
// voltage (key 16 at 880 Hz) and the range step (key 16 two range octaves
// down at 220 Hz). The oscillator keeps the tuned trims. [main]
VcoTuning calibrate_vco_tuning(Vco& oscillator, double sample_rate, const VcoTuning& initial,
                               const KeyVoltageFunction& key_voltage, const VcoCvInputs& inputs);

// ---------------------------------------------------------------------------
// Super saw

// Pitch ratio of each core against oscillator 1 is 1 + ratio x L(detune).
inline constexpr std::array<double, 6> kSuperSawDetuneRatios{-0.11002313, -0.06288439, -0.01952356,
                                                             0.01991221,  0.06216538,  0.10745242};

// The detune curve L(x), a degree-11 polynomial (no clamping). [any]
double supersaw_detune_amount(double x);

struct SuperSaw {
  std::array<Vco, 6> cores;
  double last_detune = -1.0;  // the detune the offsets were computed for
  std::array<double, 6> detune_octaves{};
  double main_reset_time = 0;  // oscillator 1's reset when its period was last taken
  std::uint64_t main_reset_count = 0;
  double track_frequency = 110.0;  // high-pass corner, Hz
  double hp_state = 0;             // the high-pass's low-pass state, V
  double hp_coefficient = 0.01;

  // Oscillator 1's selected waveform voltage joined by the six cores' saws
  // and high-passed at oscillator 1's frequency (V). `main_last_reset` and
  // `main_resets` are oscillator 1's after its tick; `network` its
  // network of this sample and `range_step` its tuning's. Sets the fast-math
  // flag to (quality != precise) for its length. The same as prepare, the
  // cores' ticks (vco_tick_lanes) and mix. [audio]
  double tick(double main, double main_last_reset, std::uint64_t main_resets, double detune,
              const VcoCvNetwork& network, double range_step, double sample_rate,
              Quality quality) noexcept;

  // The first part of tick: the detune's offsets, the cores' networks written
  // into their converters with the quality's oversampling and converter
  // path, and each core's input current (A). The cores keep oscillator 1's
  // converter components (only their network fields are written), so one
  // summing-node voltage serves all six. [audio]
  void prepare(double detune, const VcoCvNetwork& network, double range_step, Quality quality,
               std::array<double, 6>& currents) noexcept;

  // What prepare sums before the range branch, when the caller holds it: the
  // cores' summing-node voltage for the network (V) and the current of the
  // branches before the range branch at that voltage (A), as prepare would
  // compute them.
  struct NetworkSums {
    double v_sum;
    double before;
  };
  // prepare with those sums given: the same currents and cores, bit for bit.
  // [audio]
  void prepare(double detune, const VcoCvNetwork& network, double range_step, Quality quality,
               std::array<double, 6>& currents, const NetworkSums& sums) noexcept;

  // prepare's currents alone, bit for bit, for cores that prepare readied
  // with this detune and quality for a network with the same converter
  // fields (v_ext, g_ext, offset_on): a network that moved only its range
  // branch. [audio]
  void currents(const VcoCvNetwork& network, double range_step, const NetworkSums& sums,
                std::array<double, 6>& currents) const noexcept;

  // The last part: the mix of oscillator 1's voltage with the cores' saws of
  // this sample and the tracking high-pass (V). [audio]
  double mix(double main, double main_last_reset, std::uint64_t main_resets, double sample_rate,
             const std::array<double, 6>& saws) noexcept;
};

// Six copies of the tuned oscillator 1 (sharing its table and oversampling
// states) that compute their saw alone, reset and warmed up by different
// step counts so they start at different phases. [main]
SuperSaw derive_supersaw_cores(const Vco& oscillator_1);

}  // namespace korvel
