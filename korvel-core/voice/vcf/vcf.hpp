// The transistor ladder low-pass filter and its tables.
//
// A dedicated device-level solver of the voice's ladder filter: an input
// differential pair fed by the audio input and by the emphasis feedback, four
// ladder stages (transistor pair and capacitor each), an output stage given by
// two tabulated characteristics, and the bias and coupling capacitors around
// them. Nine state voltages are integrated by the trapezoidal rule with Newton
// iteration at 1, 2, 4 or 8 sub-steps per sample behind half-band resamplers;
// economy at factor 2 splits each sub-step into two half steps while the
// emphasis is high and the cutoff far up (Vcf::half_step_substeps).
//
// The slow side lives in vcf_tables.cpp: the ladder's bias point at a tail
// current and its 1024-point table, the drive stage that turns the cutoff
// summing node's voltage into the tail current and its 1601-point table, and
// the two process-wide caches that share those tables between all voices.
//
// SI units throughout (V, A, ohm, F, S, s, Hz), temperatures in degrees C.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/resample/resample.hpp"

namespace korvel {

// ---------------------------------------------------------------------------
// Component values

// The ladder's components. The defaults are what a new filter holds; the
// voice sets trim_position to its calibrated value.
struct LadderParams {
  double capacitance = 6.8e-8;                                // each ladder stage's capacitor
  BjtParams ladder_transistor = high_beta_transistor_params;  // ladder and input pair
  double ladder_vbc = -0.9;                     // base-collector voltage of the ladder devices
  double input_coupling_capacitance = 1e-5;     // audio input coupling capacitor
  double input_resistance = 470;                // input-side base resistor of the input pair
  double bias_resistance_a = 200;               // bias node to ground, in parallel with _b
  double bias_resistance_b = 820;               //
  double bias_capacitance = 2.2e-4;             // bias node capacitor
  double output_coupling_capacitance = 2.2e-7;  // fourth stage to the output stage's input
  double output_load_resistance = 47000;        // output stage's input to ground
  double output_resistance = 1000;              // output-stage resistor
  double output_emitter_resistance = 180;       // shared with the feedback path
  double output_shunt_resistance = 47;          // the output stage's bypassed node
  double output_shunt_capacitance = 1e-4;       // its bypass capacitor
  double feedback_coupling_capacitance = 1e-5;
  double emphasis_resistance = 50000;  // emphasis pot; the voice rewrites it every sample
  double trim_resistance = 1000;       // feedback trim pot
  double trim_position = 0.5;          // its wiper, 0..1
  double feedback_resistance = 330;    // trim wiper chain to the bias node

  // Every double equal by IEEE comparison (a NaN matches nothing). [any]
  static bool eq(const LadderParams& a, const LadderParams& b);
};

// The ladder's operating quantities at one tail current. Stage k = 0..3 is the
// (k+1)-th ladder stage above the input pair.
struct LadderBiasPoint {
  std::array<double, 4> stage_current;          // tail current of each stage, A
  std::array<double, 4> stage_degeneration;     // emitter and base-resistance drop, V
  std::array<double, 4> stage_thermal_voltage;  // Vt over the high-injection factor, V
  std::array<double, 4> stage_capacitance;      // capacitor plus half the junction charge, F
  double input_base_current;                    // the input pair's base-current term, A
  double input_degeneration;                    // the input pair's degeneration, V
  double input_thermal_voltage;                 // V
};
inline constexpr std::size_t kBiasTablePoints = 1024;  // 1e-9 A .. 0.01 A, logarithmic
using LadderBiasTable = std::vector<LadderBiasPoint>;

// Index of a tail current in the bias table: (ln I - ln 1e-9) / ln 1e7 * 1023.
inline constexpr double kBiasTableLnLow = -20.72326583694641;  // ln 1e-9
inline constexpr double kBiasTableLnSpan = 16.11809565095832;  // ln 1e7

// The drive stage: a PNP buffer from the cutoff summing node into the base of
// the exponential transistor, whose collector feeds the ladder's tail.
struct DriveParams {
  double bias_trim_position = 0.632274;        // 10 kOhm trim between +supply and ground
  double bias_trim_series_resistance = 68000;  // trim wiper to the expo base node
  double summing_trim_resistance = 327.0304;   // with the next, the node's resistance
  double summing_resistance = 1800;            //   to ground (in the caller's conductance)
  double aux_resistance = 47000;               // part of the key only
  double buffer_collector_resistance = 330;    // buffer collector to the negative supply
  double tail_resistance = 680;                // ladder common emitter to the expo collector
  double positive_supply = 10;
  double negative_supply = -10;
  BjtParams buffer_transistor = large_transistor_params;  // evaluated as a PNP
  BjtParams expo_transistor = large_fast_transistor_params;
  BjtParams ladder_transistor = high_beta_transistor_params;
  std::array<double, 6> bias_string = {220, 150, 150, 150, 150, 200};  // +supply to ground
  double ladder_base_resistance = 470;  // input pair base resistor from the lowest tap

  // Every double equal by IEEE comparison (a NaN matches nothing). [any]
  static bool eq(const DriveParams& a, const DriveParams& b);
};

// The drive stage at one summing-node voltage.
struct DrivePoint {
  double tail_current;            // the expo collector current: the ladder's tail, A
  double node_voltage;            // the summing-node voltage, V
  double expo_base_voltage;       // V
  double expo_collector_voltage;  // V
  double input_current;           // buffer base current into the summing node, A
};

inline constexpr std::size_t kDriveTablePoints = 1601;
inline constexpr double kDriveTableOrigin = -0.8;  // V
inline constexpr double kDriveTableStep = 0.001;   // V

struct DriveTable {
  std::vector<double> ln_tail_current;  // ln(A) at -0.8 + 0.001 i V
  std::vector<double> input_current;    // A, same points
  DriveParams params;
  double temperature;
};

// ---------------------------------------------------------------------------
// Tables and the bias point (vcf_tables.cpp)

struct HermiteValue {
  double value;
  double slope;  // d value / dx
};

// Where x falls among `size` (at least two) points origin + i * step, with
// the interpolation weights: what tables sampled at the same points share.
struct HermitePosition {
  enum Side : std::uint8_t { kInside, kBelow, kAbove } side;
  std::size_t size;
  std::size_t i;  // interval, inside
  double dx;      // below: x - origin; above: x past the last point
  double step;
  double w0, w1, w2, w3;  // value weights of p[i], its slope, p[i+1], its slope
  double s0, s1, s2, s3;  // slope weights, before the division by step
};

// The position of x. A NaN x lands inside, in the first interval. With
// Reciprocal the division by the step is a multiplication by its reciprocal
// (economy's form: the last bits may differ). [any]
template <bool Reciprocal = false>
[[gnu::always_inline]] inline HermitePosition hermite_position(std::size_t size, double origin,
                                                               double step, double x) {
  HermitePosition at{};
  at.size = size;
  at.step = step;
  const double u = Reciprocal ? (x - origin) * (1 / step) : (x - origin) / step;
  if (u <= 0) {
    at.side = HermitePosition::kBelow;
    at.dx = x - origin;
    return at;
  }
  if (u >= static_cast<double>(size - 1)) {
    at.side = HermitePosition::kAbove;
    at.dx = x - origin - static_cast<double>(size - 1) * step;
    return at;
  }
  at.side = HermitePosition::kInside;
  at.i = saturating_index(std::floor(u), size - 1);
  const double t = u - static_cast<double>(at.i);
  const double t2 = t * t;
  const double t3 = t2 * t;
  at.w0 = 2 * t3 - 3 * t2 + 1;
  at.w1 = t3 - 2 * t2 + t;
  at.w2 = 3 * t2 - 2 * t3;
  at.w3 = t3 - t2;
  at.s0 = 6 * t2 - 6 * t;
  at.s1 = 3 * t2 - 4 * t + 1;
  at.s2 = 6 * t - 6 * t2;
  at.s3 = 3 * t2 - 2 * t;
  return at;
}

// Cubic Hermite interpolation of the table p (of the position's size) at a
// position; the end intervals continue linearly outside. Reciprocal as for
// hermite_position. [any]
template <bool Reciprocal = false>
[[gnu::always_inline]] inline HermiteValue hermite_at(std::span<const double> p,
                                                      const HermitePosition& at) {
  const auto per_step = [&at](double v) { return Reciprocal ? v * (1 / at.step) : v / at.step; };
  const std::size_t n = at.size;
  if (at.side == HermitePosition::kBelow) {
    const double slope = per_step(p[1] - p[0]);
    return {at.dx * slope + p[0], slope};
  }
  if (at.side == HermitePosition::kAbove) {
    const double slope = per_step(p[n - 1] - p[n - 2]);
    return {at.dx * slope + p[n - 1], slope};
  }
  const std::size_t i = at.i;
  const double m0 = i > 0 ? (p[i + 1] - p[i - 1]) / 2 : p[1] - p[0];
  const double m1 = i + 2 < n ? (p[i + 2] - p[i]) / 2 : p[n - 1] - p[i];
  const double value = at.w0 * p[i] + at.w1 * m0 + at.w2 * p[i + 1] + at.w3 * m1;
  const double slope = per_step(at.s0 * p[i] + at.s1 * m0 + at.s2 * p[i + 1] + at.s3 * m1);
  return {value, slope};
}

// Cubic Hermite interpolation of values (at least two) sampled at origin +
// i * step; continues the end intervals linearly outside. A NaN x gives NaN,
// never an index outside the table. [any]
inline HermiteValue table_hermite(std::span<const double> values, double origin, double step,
                                  double x) {
  return hermite_at(values, hermite_position(values.size(), origin, step, x));
}

// The value of table_hermite alone, the same bits, without the slope's
// weights; inlined into its callers. [any]
[[gnu::always_inline]] inline double table_hermite_value(std::span<const double> p, double origin,
                                                         double step, double x) {
  const std::size_t n = p.size();
  const double u = (x - origin) / step;
  if (u <= 0) return (x - origin) * ((p[1] - p[0]) / step) + p[0];
  const double last = static_cast<double>(n - 1);
  if (u >= last) return (x - origin - last * step) * ((p[n - 1] - p[n - 2]) / step) + p[n - 1];
  // Here 0 < u < n - 1, where truncation is the floor, or u is not a number
  // (and so is the result at any index).
  const std::size_t i = u < last ? static_cast<std::size_t>(u) : 0;
  const double t = u - static_cast<double>(i);
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double m0 = i > 0 ? (p[i + 1] - p[i - 1]) / 2 : p[1] - p[0];
  const double m1 = i + 2 < n ? (p[i + 2] - p[i]) / 2 : p[n - 1] - p[i];
  return (2 * t3 - 3 * t2 + 1) * p[i] + (t3 - 2 * t2 + t) * m0 + (3 * t2 - 2 * t3) * p[i + 1] +
         (t3 - t2) * m1;
}

// The bias point at a tail current (A). A current that is 0, negative or NaN
// gives the point at 0 A. Follows the calling thread's fast-math flag. [any]
LadderBiasPoint vcf_small_signal_entry(const LadderParams& params, double current,
                                       double temperature);

// The 1024 bias points at exp(ln 1e-9 + i ln 1e7 / 1023) A, computed with
// the exact functions whatever the calling thread's flag. [main]
LadderBiasTable vcf_bias_table_build(const LadderParams& params, double temperature);

// The shared bias table for this key, built on the first request in the
// process while the cache is locked. [main]
std::shared_ptr<const LadderBiasTable> vcf_bias_table(const LadderParams& params,
                                                      double temperature);

// The drive stage at the summing-node voltage x (V). [any]
DrivePoint vcf_drive_point(const DriveParams& params, double x, double temperature);

// The drive stage at 1601 node voltages from -0.8 V to 0.8 V, computed with
// the exact functions whatever the calling thread's flag, on `slices` threads
// side by side (the same table for any count). [main]
DriveTable vcf_drive_table_build(const DriveParams& params, double temperature,
                                 std::size_t slices = 1);

// The shared drive table for this key, built on the first request in the
// process while the cache is locked. [main]
std::shared_ptr<const DriveTable> vcf_drive_table(const DriveParams& params, double temperature);

struct CutoffCurrent {
  double tail_current;  // A
  double node_voltage;  // the summing node, V
};

// The ladder's tail current for the cutoff summing node: source_current (A)
// is what the control sources drive into the node held at 0 V, conductance
// (S) the node's total conductance. [audio]
CutoffCurrent vcf_cutoff_current(const DriveTable& table, double source_current,
                                 double conductance) noexcept;

// ---------------------------------------------------------------------------
// The ladder (vcf.cpp)

// Output-stage characteristics at -1 + 0.002 i V of the stage's input:
// the change of its current from rest (A) and the current its input draws (A).
inline constexpr std::size_t kOutputStageRows = 1001;
inline constexpr double kOutputStageOrigin = -1.0;  // V
inline constexpr double kOutputStageStep = 0.002;   // V
extern const std::array<double, kOutputStageRows> OUTPUT_STAGE_CURRENT;
extern const std::array<double, kOutputStageRows> OUTPUT_STAGE_INPUT_CURRENT;

inline constexpr std::size_t kLadderStates = 9;
using LadderState = std::array<double, kLadderStates>;
// State order: the four stage capacitor voltages, the output stage's input,
// the feedback coupling capacitor, the output stage's bypassed node, the
// input pair's bias node, the input coupling capacitor.
enum LadderStateIndex : std::size_t {
  kOutputInput = 4,
  kFeedbackCoupling = 5,
  kShunt = 6,
  kBias = 7,
  kInputCoupling = 8,
};

// What one sub-step hands to the stage equations.
struct LadderDrive {
  double input_current;      // Norton source of the input network, A
  double input_conductance;  // its conductance, S
  LadderBiasPoint bias;
  double prewarp;  // scale of the ladder capacitors' equations
  bool economy;    // linearised stage tanh instead of the pair solve
};

struct LadderEval {
  LadderState rates;  // dy/dt, V/s
  double output;      // the filter's output voltage
};

using LadderJacobian = std::array<double, kLadderStates * kLadderStates>;  // row-major
using LadderTanhStates = std::array<TanhSolveState, 5>;  // input pair, stages 1..4

// Rates and output of the ladder at state y. When given, jacobian receives
// d rate_i / d y_j and output_gradient d output / d y_j, written only inside
// their fixed sparsity pattern. [audio]
LadderEval vcf_stage_solve(const LadderParams& params, const LadderState& y,
                           const LadderDrive& drive, LadderJacobian* jacobian,
                           LadderState* output_gradient, LadderTanhStates& tanh_states) noexcept;

// The linearised pair: tanh(a / (b + c)) with its slope in a, with the fast
// exponential whatever the calling thread's flag. [any]
TanhPairSolution tanh_series(double a, double b, double c) noexcept;

struct ResamplerSet {
  Interpolator input_interpolator;
  Interpolator conductance_interpolator;
  Decimator output_decimator;

  ResamplerSet(std::uint64_t factor, StageDesigner designer);  // [main]
  // Economy's form of every stage (HalfbandStage::partial_sums). [main]
  void use_partial_sums();
  void reset() noexcept;  // [audio]
};

// The terms one economy sub-step uses (vcf_terms.hpp), with the products
// and pivots its Newton correction takes from them, by what they follow:
// the components and the half sub-step h (eco_settings), the bias point and
// the prewarp (eco_sample), and the input conductance (eco_conductance).
template <class T>
struct EcoTerms {
  T r_a, r_chain, inv_chain, r_a_over_chain;
  T inv_load, inv_shunt, inv_bias, inv_c_out, inv_c_fb, inv_c_shunt, inv_c_bias, inv_c_in;
  T r_in, r_e, r_out;
  T h, h_fb, h_shunt, h_bias, h_in;  // h times the capacitor reciprocals
  T inv_p6, inv_p7;                  // 1 / (1 + h C^-1 R^-1) of the shunt and bias rows
  T be6, be7, b_phi, c_phi;
  T c0, c1, c2, c3, c3_i3, i3, k_fb;
  T h_c0, h_fb_k_fb, h_shunt_k_fb;
  std::array<T, 5> inv_w;  // 1 / (degeneration + 2 Vt) of each pair; [0] follows e
  T e, k, e_k, k_in;
  T h_bias_k, h_in_k_in, s7, b_iota, c_iota, s_iota;
  T u;
};

// One voice's filter. A plain value: copies share the bias table.
struct Vcf {
  // Stops the program on a factor other than 1, 2, 4 or 8. [main]
  Vcf(double sample_rate, std::uint64_t oversampling);

  // Prepares the alternate resamplers for `factor` (exact half-band stages in
  // economy's partial-sum form: the voice makes factor 2 its economy factor)
  // and fetches the shared bias table. Same factor check. [main]
  void set_oversampling(std::uint64_t factor);

  // Makes `factor` active when it is the prepared alternate; keeps the state,
  // resets the resamplers and the rate, prewarp and conductance caches. [audio]
  void swap_oversampling(std::uint64_t factor) noexcept;

  // The per-sample bookkeeping of a quality: factor 2 in economy and 4
  // otherwise, fast_solve, and on a change of economy the tolerance and a
  // fresh bias point. [audio]
  void apply_quality(Quality quality) noexcept;

  // One base-rate sample: the input network's Norton current (A) and
  // conductance (S) and the ladder's tail current (A); returns the output
  // voltage. Runs with the thread's fast-math flag at fast_solve and restores
  // it. [audio]
  double tick(double input_current, double input_conductance, double cutoff_current) noexcept;

  // The first part of tick, for callers that run the sub-steps themselves
  // (vcf_lanes.hpp): the up-sampled input currents of this sample's
  // sub-steps into `inputs`, the conductances (substep_conductance), the bias
  // point, the prewarp and, in economy with fast_solve, sample_terms, unless
  // the sample runs in half steps (half_step_substeps).
  // Expects the fast-math flag at fast_solve. [audio]
  void begin_tick(double input_current, double input_conductance, double cutoff_current,
                  std::array<double, 8>& inputs) noexcept;
  // The input conductance of sub-step k of the current sample (S). [audio]
  double substep_conductance(std::size_t k) const noexcept {
    return nan_max(held_conductance[k], 0.0);
  }

  // The parts of begin_tick, for the lane form's front (vcf_lanes.cpp),
  // which takes the bias table's logarithm, the prewarp's tangent and the
  // sample's terms for several filters side by side. [audio]
  //
  // The up-sampled input currents into `inputs` and the conductances, the
  // conductances alone, and the economy terms' settings part (all inline in
  // vcf_terms.hpp).
  [[gnu::always_inline]] void interpolate_inputs(double input_current, double input_conductance,
                                                 std::array<double, 8>& inputs) noexcept;
  [[gnu::always_inline]] void interpolate_conductance(double input_conductance) noexcept;
  [[gnu::always_inline]] void update_eco_settings() noexcept;
  // The bias point for a tail current (A) and the prewarp for it.
  void update_bias_point(double cutoff_current) noexcept;
  void update_prewarp() noexcept;
  // Whether the bias point was made for this current at this temperature.
  bool bias_point_current(double current) const noexcept {
    return current == cached_current && cached_temperature == temperature;
  }
  // Whether economy's table may give the point at this current.
  bool bias_table_serves(double current) const noexcept {
    return economy && bias_table && bias_table->size() == kBiasTablePoints && current > 0 &&
           table_temperature_bits == bits_of(temperature) &&
           table_capacitance_bits == bits_of(params.capacitance);
  }
  // The point between table entries at position o (see
  // bias_table_position in vcf_terms.hpp) when 0 <= o < 1023; false otherwise.
  [[gnu::always_inline]] bool bias_point_from_table(double o) noexcept;
  // The point a fraction f (0 <= f < 1) of the way from entry i (< 1023)
  // to the next: bias_point_from_table at i + f, its floor i given.
  [[gnu::always_inline]] void bias_point_between(std::size_t i, double f) noexcept;
  // The bookkeeping after a new bias point for `current`.
  void bias_point_made(double current) noexcept {
    cached_current = current;
    cached_temperature = temperature;
    prewarp_valid = false;
    eco_sample_valid = false;
  }
  // Whether the prewarp was made for the present bias point and limit.
  bool prewarp_current() const noexcept {
    return prewarp_valid && prewarp_limit_used == cutoff_limit;
  }
  // The bookkeeping after the prewarp has been brought up to date (a new
  // bias point always brings one), with economy's choice of half steps for
  // the bias point; half_steps is never set without half_step_loop.
  void prewarp_made() noexcept {
    prewarp_valid = true;
    eco_sample_valid = false;
    prewarp_limit_used = cutoff_limit;
    if (half_step_loop) update_half_steps();
  }
  // Whether economy at factor 2 halves its sub-steps at the present bias
  // point and components: while the emphasis loop's gain is high
  // (half_step_loop) and the first stage's corner I / (4 C Vt) lies above
  // half_step_corner. Then also the prewarp for half a sub-step. [audio]
  void update_half_steps() noexcept {
    const LadderBiasPoint& E = bias_point;
    const bool before = half_steps;
    // I > corner 4 C Vt: the corner's comparison without a division; false
    // for a NaN.
    half_steps = half_step_loop && economy && oversampling == 2 &&
                 E.stage_current[0] >
                     half_step_corner * (4.0 * E.stage_capacitance[0] * E.stage_thermal_voltage[0]);
    if (half_steps) {
      update_half_prewarp();
      half_sample_valid = false;
      half_steps_begin = half_steps_begin || !before;
    }
  }
  void update_half_prewarp() noexcept;
  // The sub-steps of one sample in half steps, on the up-sampled inputs of
  // begin_tick (or the lane form's front); returns the base-rate sample.
  // Expects economy with fast_solve at factor 2, half_steps set and the
  // thread's fast-math flag on. [audio]
  double half_step_substeps(const std::array<double, 8>& inputs) noexcept;

  bool rates_valid = false;
  LadderState rates{};
  bool prewarp_valid = false;
  double prewarp_limit_used = 0;
  double prewarp = 1;
  double prewarp_x = std::numeric_limits<double>::quiet_NaN();  // x of the last tan(x) / x
  ResamplerSet active;
  ResamplerSet alternate;
  std::shared_ptr<const LadderBiasTable> bias_table;  // null until set_oversampling
  LadderParams params;
  double temperature = 25;
  double cutoff_limit = 16000;  // highest frequency used for prewarping, Hz
  std::uint64_t oversampling;
  double step;  // sub-step, s
  LadderState state{};
  double cached_current = std::numeric_limits<double>::quiet_NaN();
  double cached_temperature = std::numeric_limits<double>::quiet_NaN();
  LadderBiasPoint bias_point{};
  std::uint64_t alternate_oversampling;
  std::uint64_t table_temperature_bits = 0;
  std::uint64_t table_capacitance_bits = 0;
  double newton_tolerance = 1e-10;  // V; 1e-4 in economy
  LadderTanhStates tanh_states;
  LadderJacobian jacobian{};
  LadderState output_gradient{};
  double last_conductance = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t conductance_repeats = 0;
  std::array<double, 8> held_conductance{};
  // Economy with fast_solve: this sample's terms from begin_tick, for the
  // conductance of its first sub-step (u is set per sub-step).
  EcoTerms<double> sample_terms{};
  // The bits of the component values and the half sub-step its settings
  // part was computed for (input_coupling_capacitance .. feedback_resistance,
  // then h).
  std::array<double, 17> eco_settings_key{};
  bool eco_settings_valid = false;
  // Cleared when the bias point or the prewarp is recomputed.
  bool eco_sample_valid = false;
  // Economy's half steps (half_step_substeps). At factor 2 a ladder that
  // rings by itself with its first stage's corner far up in the base band
  // cannot ring where the circuit would, above the base band, and locks
  // onto a quarter of the sub-step rate, the base rate's half, which the
  // decimator passes; half steps let it ring where factor 4 does. They run
  // above a corner (rad/s) of a quarter of the base rate, where factor 2 is
  // still accurate, and while the loop's gain R_a R_e A'(0) / R_chain
  // (A'(0) the output stage's slope at rest) is at least half_step_loop_gain:
  // it oscillates from 4 (an emphasis of about 0.73), and below 3 (0.64),
  // with no sharp resonance to misplace, factor 2 matches factor 4's level
  // within 0.1 dB at any corner and its energy above 20 kHz within 7 dB.
  double half_step_corner;
  double half_step_loop_gain = 3;
  double output_rest_slope;     // A'(0), A/V
  bool half_step_loop = false;  // the gain's test, made with the settings terms
  bool half_steps = false;
  double half_prewarp = 1;  // the prewarp for half a sub-step
  double half_prewarp_x = std::numeric_limits<double>::quiet_NaN();
  // The terms for half a sub-step, kept like sample_terms: the settings part
  // cleared with eco_settings_valid's, the rest whenever half steps are
  // chosen for a new bias point.
  EcoTerms<double> half_terms{};
  bool half_settings_valid = false;
  bool half_sample_valid = false;
  // The last sub-step's up-sampled input current of the previous sample in
  // half steps, unless half steps begin with this sample.
  double last_input = 0;
  bool half_steps_begin = false;
  bool economy = false;
  bool fast_solve = false;

 private:
  double substep(double input_current, double input_conductance) noexcept;
};

inline bool Vcf::bias_point_from_table(double o) noexcept {
  if (!(o >= 0 && o < 1023)) return false;
  const std::size_t l = saturating_index(o, kBiasTablePoints - 1);
  bias_point_between(l, o - static_cast<double>(l));
  return true;
}

inline void Vcf::bias_point_between(std::size_t l, double f) noexcept {
  const LadderBiasPoint& p0 = (*bias_table)[l];
  const LadderBiasPoint& p1 = (*bias_table)[l + 1];
  // a + (b - a) f field by field, the four stage arrays side by side.
  const auto lerp = [f](double a, double b) { return a + (b - a) * f; };
  const auto lerp4 = [f](const std::array<double, 4>& a, const std::array<double, 4>& b,
                         std::array<double, 4>& out) {
    using V4 = double __attribute__((vector_size(32)));
    V4 va, vb;
    __builtin_memcpy(&va, a.data(), sizeof va);
    __builtin_memcpy(&vb, b.data(), sizeof vb);
    const V4 v = va + (vb - va) * f;
    __builtin_memcpy(out.data(), &v, sizeof v);
  };
  lerp4(p0.stage_current, p1.stage_current, bias_point.stage_current);
  lerp4(p0.stage_degeneration, p1.stage_degeneration, bias_point.stage_degeneration);
  lerp4(p0.stage_thermal_voltage, p1.stage_thermal_voltage, bias_point.stage_thermal_voltage);
  lerp4(p0.stage_capacitance, p1.stage_capacitance, bias_point.stage_capacitance);
  bias_point.input_base_current = lerp(p0.input_base_current, p1.input_base_current);
  bias_point.input_degeneration = lerp(p0.input_degeneration, p1.input_degeneration);
  bias_point.input_thermal_voltage = lerp(p0.input_thermal_voltage, p1.input_thermal_voltage);
}

}  // namespace korvel
