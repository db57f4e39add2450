// The filter and loudness contour generators of a voice, simulated as one
// transistor-level circuit with dedicated node solves.
//
// A shared trigger circuit turns the gate into the `trigger` bus and the
// `sense` node: the gate drive charges `hold` through a diode, `hold` drives
// the switch transistor that pulls `trigger` down, and `trigger` drives the
// sense transistor that pulls `sense` down. When `sense` rises through half
// the supply each generator starts its attack: its 10 uF timing capacitor
// charges toward the supply through the attack resistance until the buffered
// output reaches the peak comparator's threshold. Outside the attack one
// implicit solve covers decay, sustain and release: the capacitor follows the
// decay node through the decay resistance, the decay node is held by a
// pull-up, a feed junction and the sustain clamp, and release diodes draw both
// toward `sense`. The outputs (V) are the contour signals of the ladder filter
// and the VCA.
//
// The node solvers (junction solves, release node, transistor stage, the
// bracketed Newton rule) are public so that each layer can be checked alone.
// Nothing here allocates; exponentials go through exp_switched.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/quality.hpp"

namespace korvel {

// ---------------------------------------------------------------------------
// Junction and stage solvers

struct JunctionCurrent {
  double ib;  // base current, A
  double gb;  // its slope, S
};

// The base-current law of `s` at junction voltage v (V): the ideal part
// IS/BF (e^(v/Vt) - 1) plus the leakage ISE (e^(v/(NE Vt)) - 1), each
// exponent capped at 80. [any]
JunctionCurrent contour_junction_exp(const ScaledBjt& s, double v);

struct JunctionSlope {
  double g;       // total slope of the base-current law, S
  double g_leak;  // its leakage part alone, S
};
JunctionSlope contour_junction_slope(const ScaledBjt& s, double v);  // [any]

struct JunctionSolution {
  double v;  // junction voltage, V
  double i;  // current, A (see each solve)
  double g;  // slope of the junction's own law at v, S: the diode current's
             // (a) or the base current's (b, c), as contour_junction_exp gives
};

// A diode i = is (e^(v/nvt) - 1) in series with r across the voltage a:
// solves v + r i(v) = a; i is the diode current. A NaN `a` gives NaN. [any]
JunctionSolution contour_junction_solve_a(double a, double r, double is, double nvt, double guess);

// A base junction of `s` whose emitter current (BF + 1) Ib(v) flows through
// r: solves v + r (BF + 1) Ib(v) = a; i is the emitter current. [any]
JunctionSolution contour_junction_solve_b(double a, double r, const ScaledBjt& s, double guess);

// A base junction of `s` with r in series on the base side: solves
// v + r Ib(v) = a; i is the base current. [any]
JunctionSolution contour_junction_solve_c(double a, double r, const ScaledBjt& s, double guess);

// Economy's forms of the three solves: the same iterations, with the law at
// the solution carried from the last evaluation by its first-order terms
// instead of evaluated again (the step is below 1e-13 V there, so the
// difference lies below an ulp). [any]
JunctionSolution contour_junction_solve_a_economy(double a, double r, double is, double nvt,
                                                  double guess);
JunctionSolution contour_junction_solve_b_economy(double a, double r, const ScaledBjt& s,
                                                  double guess);
JunctionSolution contour_junction_solve_c_economy(double a, double r, const ScaledBjt& s,
                                                  double guess);

// Direction of a residual in its variable, for the bracket update.
enum class Residual : std::uint8_t { Falling, Rising };

struct NewtonEval {
  double f;      // residual
  double slope;  // its derivative; NaN forces a bisection step
};

// Evaluations of one node solve (safeguarded_newton): a bound on the work of
// a solve that does not meet its tolerance, which then gives its last iterate.
inline constexpr int kContourNewtonEvaluations = 80;

// The bracketed Newton rule of every node solve: the bracket [lo, hi] must
// hold a sign change of `eval`; at most kContourNewtonEvaluations
// evaluations, then the last iterate. A bracket end or a residual that is
// not a number gives NaN (the state was not finite), so a broken state shows
// in the output instead of being hidden. [any]
template <class Eval>
double safeguarded_newton(Eval&& eval, double lo, double hi, double start, double tol,
                          Residual direction);

// The same with the forward-difference slope (F(v + h) - F(v)) / h,
// h = (|v| + 1) 1e-7, for a residual F returning a double. [any]
template <class F>
double safeguarded_newton_numeric(F&& f, double lo, double hi, double start, double tol,
                                  Residual direction);

// The node where the two capacitor release diodes meet the release resistor.
struct ReleaseNode {
  ScaledDiode diode;  // both release diodes
  double va;          // anode voltages (the two timing capacitors), V
  double vb;
  double r;           // release resistor to the far node, ohm
  bool analytic;      // analytic slope (fast mode) or forward differences
  double warm_start;  // V; a value that is not finite starts from the far node
  double tolerance;   // V
};

struct ReleaseResidual {
  double f;    // current into the node, A (falls as y rises)
  double i_b;  // current of the second diode, A
};

// Current balance of the release node at y for far-node voltage x (V). [any]
ReleaseResidual release_node_residual(const ReleaseNode& node, double x, double y);

// The release node's voltage for far-node voltage x (V). [any]
double release_node_solve(const ReleaseNode& node, double x);

// One transistor stage: base fed from vb through rs (+ RB), collector at vc
// behind RC, emitter to ground through RE.
struct StageSource {
  double vb;  // V
  double rs;  // ohm
  double vc;  // V
};

struct StageState {
  double vbe;  // V
  double vbc;  // V
};

struct StageResult {
  double vbe;  // V
  double vbc;  // V
  double ic;   // A, exact expm1
  double ib;   // A, exact expm1
};

// Newton solve of the stage from `state` (the warm start, updated to the
// solution) with junction limiting; at most 60 iterations. [any]
StageResult contour_stage_solve(const ScaledBjt& s, const BjtParams& params, StageState& state,
                                const StageSource& source, double tol);

// A stage solution with the sensitivities the node solves need: of the base
// current to the base source and of the collector current to the collector
// source, from the linearised stage equations at the last iterate.
struct LinearisedStage {
  StageResult r;
  double dib_dvb;  // S
  double dic_dvc;  // S
  // The junction voltages' own sensitivities to the base source (b) and the
  // collector source (c), V/V.
  double dvbe_dvb, dvbc_dvb, dvbe_dvc, dvbc_dvc;
};
LinearisedStage contour_stage_solve_linearised(const ScaledBjt& s, const BjtParams& params,
                                               StageState& state, const StageSource& source,
                                               double tol);

// The same two solves with the device's junction-limiting voltage
// critical_voltage(s.Vt, s.IS) given (V), for callers that keep it. [any]
LinearisedStage contour_stage_solve_linearised(const ScaledBjt& s, const BjtParams& params,
                                               StageState& state, const StageSource& source,
                                               double tol, double vcrit);
StageResult contour_stage_solve(const ScaledBjt& s, const BjtParams& params, StageState& state,
                                const StageSource& source, double tol, double vcrit);

// Economy's form: the final currents take the fast exponential where e^x - 1
// loses nothing by it (within a few ulp of the exact ones). [any]
LinearisedStage contour_stage_solve_linearised_economy(const ScaledBjt& s, const BjtParams& params,
                                                       StageState& state, const StageSource& source,
                                                       double tol, double vcrit);

// ---------------------------------------------------------------------------
// The contour circuit

// What the voice hands the contours for one tick.
struct ContourControls {
  double filter_attack;     // attack resistance, ohm (0 to 1 MOhm)
  double filter_decay;      // decay resistance, ohm
  double filter_sustain;    // sustain pot position 0..1
  double loudness_attack;   // ohm
  double loudness_decay;    // ohm
  double loudness_sustain;  // 0..1
  std::uint8_t release;     // bit 0 set disconnects the fast release path
  std::uint8_t retrigger;   // bit 0 set loads the trigger bus with 220 ohm

  bool operator==(const ContourControls&) const = default;
};

// An exponent argument of the contour solves capped at 80; NaN stays NaN so
// a broken state shows.
inline double contour_cap80(double x) noexcept {
  return x > 80.0 ? 80.0 : x;
}

// Component values of one generator; resistances in ohm.
struct ContourGeneratorParams {
  double attack_series;
  double timing_capacitance;  // F
  double follower_base;
  double decay_pullup;
  double sustain_series;
  double sustain_pulldown;  // infinite: absent
  double sustain_ground;
  double divider_upper;
  double divider_lower;
  double comparator_lower;
  double comparator_upper;
  double reference_bias;
  double reference_feed;
  double reference_feed_extra;
  double trigger_series;
  double reference_load;
  double feed_series;
  bool darlington_output;  // output follower drops two junction voltages
};

inline constexpr ContourGeneratorParams filter_contour_params{
    100,  10e-6, 10e3, 27e3,  4.7e3, 150e3, 3e3,  5.6e3, 16.9e3,
    10e3, 10e3,  33e3, 3.3e3, 560,   10e3,  10e3, 4.7e3, false};
inline constexpr ContourGeneratorParams loudness_contour_params{
    100,   10e-6, 10e3,   27e3, 4.7e3, detail::kInfinity,
    4.7e3, 6.8e3, 16.9e3, 10e3, 10e3,  33e3,
    3.3e3, 560,   10e3,   10e3, 4.7e3, true};

struct ContourGeneratorState {
  double capacitor = 0;    // timing capacitor, V
  double output = 0;       // the contour signal, V
  double decay_node = 0;   // far end of the decay resistor, V
  double feed_vbe = 0.7;   // warm start of the feed junction, V
  double clamp_vbe = 0.6;  // warm start of the sustain clamp junction, V
  bool attack_latch = false;
  // decay_node was not solved for the present capacitor voltage (built, or
  // the last step was an attack step).
  bool decay_node_stale = true;
  // Economy's starts of the next solves, from the last tick's: the decay
  // step's capacitor move beyond its explicit Euler start and its decay node
  // move (valid after a decay step solved from an up-to-date node), and the
  // output follower's dv/da at its last solution (0: start at the output).
  bool step_known = false;
  double step_capacitor = 0;   // V
  double step_decay_node = 0;  // V
  double follower_gain = 0;    // V/V
  // Economy: the slopes of the feed and clamp junction solutions by the decay
  // node voltage at the last solution (0: the warm starts stay as they are).
  double feed_slope = 0;   // V/V
  double clamp_slope = 0;  // V/V
};

// Bias of one generator, from its sustain position and component values.
struct ContourBias {
  double sustain_voltage;     // sustain follower's Thevenin source, V
  double sustain_resistance;  // and its resistance, ohm
  double feed_voltage;        // reference follower output, V
  double peak_threshold;      // output level that ends the attack, V
};

struct ContourOutputs {
  double filter;    // V
  double loudness;  // V
  double sense;     // V; the voice ignores it
};

struct Contours;

// Context of one generator's decay step (see Contours::tick).
struct ContourPairContext {
  const Contours& c;
  const ContourGeneratorParams& params;
  const ContourBias& bias;
  const ScaledBjt& switch_device;
  const ScaledBjt& clamp_device;
  ScaledDiode release_diode;
  double decay_resistance;  // ohm
  double f_old;             // capacitor current at the start of the tick, A
  double release_node;      // V
  double capacitor_old;     // V
  double sense;             // V
  bool release_path;        // the capacitor's release diode is connected
  double feed_vbe;          // warm starts of the two junction solves
  double clamp_vbe;
  bool economy = false;  // the junction solves' economy forms
};

struct ContourPairResidual {
  double f0;                   // capacitor step residual, V
  double f1;                   // decay node current balance, A
  double j00, j01, j10, j11;   // d(f0, f1)/d(capacitor, decay node)
  double feed_vbe, clamp_vbe;  // the two junction solutions, V
  double feed_dv, clamp_dv;    // and their slopes by the decay node voltage
};

// Residuals and Jacobian of one generator's decay step at capacitor voltage
// a and decay node voltage b. [any]
ContourPairResidual contour_pair_residual(const ContourPairContext& ctx, double a, double b);

struct Contours {
  struct DeviceCache {
    BjtParams switch_params, clamp_params;
    DiodeParams gate_diode, release_diode;
    double temperature;
    ScaledBjt switch_device, clamp_device;
    ScaledDiode gate, release;
    double vbe0;   // switch junction voltage at 0.5 mA, V
    double vcrit;  // the switch device's junction-limiting voltage, V
  };
  struct BiasCache {
    ContourControls controls;
    double filter_load, loudness_load, temperature;
    std::array<ContourBias, 2> bias;
  };
  struct TriggerInputs {
    std::uint8_t gate, retrigger_bit;
    std::uint64_t temperature_bits;
  };
  struct InputCache {
    ContourControls controls;
    double filter_load, loudness_load;
    std::uint8_t gate;
    std::uint64_t temperature_bits;
  };

  std::optional<DeviceCache> device_cache;
  double filter_load = 2e-4;                    // S, output to ground
  double loudness_load = 5e-7;                  // S
  std::array<double, 2> trigger_diode_v{0, 0};  // warm starts, V
  StageState switch_state{0, -3};
  StageState sense_state{0.7, 0.6};
  std::optional<BiasCache> bias_cache;
  std::optional<TriggerInputs> trigger_inputs;
  double temperature = 25;        // degrees C
  double dt;                      // s; the voice sets it
  double node_tolerance = 1e-12;  // V; the voice sets them per tick
  double pair_tolerance = 1e-11;
  double gate_capacitor = -10;  // V
  double hold = -10;            // node voltages, V
  double trigger = 3;
  double sense = 0.05;
  double hold_diode_v = 0;  // warm starts, V
  double sense_vbe = 0;
  double release_join = std::numeric_limits<double>::quiet_NaN();
  // The gate capacitor's decay factor per tick for its exponent's bits and
  // the fast flag it was taken with.
  struct GateDecay {
    std::uint64_t exponent_bits;
    bool fast;
    double factor;
    bool valid;
  };
  GateDecay gate_decay{};
  // The last trigger-diode solve of step_generator: its arguments and result.
  struct JunctionMemo {
    double a, r, guess, is, nvt;
    JunctionSolution out;
    bool valid;
  };
  // Economy's first-order start of a stage solve: the source of the last
  // solve and the solution's sensitivities to it.
  struct StagePrediction {
    double vb, vc;                                  // V
    double dvbe_dvb, dvbc_dvb, dvbe_dvc, dvbc_dvc;  // V/V
    bool valid;
  };
  std::optional<InputCache> input_cache;
  JunctionMemo trigger_memo{};
  StagePrediction switch_prediction{};
  StagePrediction sense_prediction{};
  std::array<ContourGeneratorState, 2> generators{};  // filter, loudness

  // Shared trigger circuit; volts, ohms, farads.
  double supply = 9.307;
  double rail_positive = 10;
  double rail_negative = -10;
  double hold_feed = 100e3;
  double hold_capacitance = 0.1e-6;
  double switch_base = 47e3;
  double trigger_pullup = 10e3;
  double sense_base = 10e3;
  double sense_pullup_a = 3.3e3;
  double sense_pullup_b = 10e3;
  double retrigger_load = 220;
  double gate_source = 5.1e3;
  double gate_pulldown = 100e3;
  double gate_capacitance = 10e-9;
  double release_series = 1.5e3;
  BjtParams switch_params = default_transistor_params;
  BjtParams clamp_params = large_transistor_params;
  DiodeParams gate_diode = low_gap_diode_params;
  DiodeParams release_diode = high_gap_diode_params;
  ContourGeneratorParams filter_params = filter_contour_params;
  ContourGeneratorParams loudness_params = loudness_contour_params;

  std::array<bool, 2> settled{false, false};
  bool trigger_settled = false;
  // Sweeps of the trigger solve: the hold node, then the trigger bus, twice.
  static constexpr int kTriggerSweeps = 2;
  // Economy: how far each solve of the last trigger solve moved from its
  // start (hold in sweeps 0 and 1, then the trigger bus), V; valid after an
  // economy solve.
  std::array<double, 2 * kTriggerSweeps> trigger_moves{};
  bool trigger_moves_known = false;
  bool fast = false;     // any quality but precise; the voice sets it
  bool economy = false;  // economy: the solves' economy forms

  // Both generators at rest, stepping 1/(0.5 fs), precise. [main]
  explicit Contours(double sample_rate_hz) : dt(1.0 / (0.5 * sample_rate_hz)) {}

  // The solver settings of a quality: fast math and the node and pair
  // tolerances (dt stays with the caller's control rate). [audio]
  void apply_quality(Quality quality) noexcept;

  // Advances the circuit by dt; the gate is on when the byte is not 0. Sets
  // the thread's fast-math flag to `fast` for its length. A state that is
  // not finite gives non-finite outputs. [audio]
  ContourOutputs tick(std::uint8_t gate, const ContourControls& controls) noexcept;

  // The two generators' bias (filter, loudness), cached on the controls, the
  // loads and the temperature. [audio]
  std::array<ContourBias, 2> update_settings(const ContourControls& controls) noexcept;

 private:
  const DeviceCache& devices() noexcept;
  void solve_trigger(const DeviceCache& d, double drive, double vbe0, bool retrigger,
                     bool trigger_same, double gate_change) noexcept;
  double solve_sense(const DeviceCache& d, bool release_path, double& release_node) noexcept;
  double step_generator(int g, const DeviceCache& d, const ContourBias& bias, double attack,
                        double decay, bool release_path, double release_node, double vbe0,
                        double sense_old, bool edge, bool inputs_same) noexcept;
};

static_assert(std::is_trivially_copyable_v<Contours>);

// Bias network of one generator at sustain position x (clamped to 0..1), at
// the record's temperature and node tolerance. [any]
ContourBias contour_bias_network(const Contours& c, const ContourGeneratorParams& p, double x);

// ---------------------------------------------------------------------------
// Template definitions

template <class Eval>
double safeguarded_newton(Eval&& eval, double lo, double hi, double start, double tol,
                          Residual direction) {
  if (std::isnan(lo) || std::isnan(hi)) return std::numeric_limits<double>::quiet_NaN();
  double v = start;
  for (int i = 0; i < kContourNewtonEvaluations; ++i) {
    const NewtonEval e = eval(v);
    if (std::isnan(e.f)) return std::numeric_limits<double>::quiet_NaN();
    // The end whose residual has the sign of F(v) moves to v.
    if ((direction == Residual::Falling) == (e.f >= 0)) {
      lo = v;
    } else {
      hi = v;
    }
    double candidate = e.slope == 0 ? std::numeric_limits<double>::quiet_NaN() : v - e.f / e.slope;
    if (std::fabs(candidate - v) < tol && candidate >= lo - 1e-9 && candidate <= hi + 1e-9) {
      return candidate;
    }
    if (!(candidate > lo && candidate < hi)) candidate = (lo + hi) / 2;
    if (std::fabs(lo - hi) < tol) return candidate;
    v = candidate;
  }
  return v;
}

template <class F>
double safeguarded_newton_numeric(F&& f, double lo, double hi, double start, double tol,
                                  Residual direction) {
  return safeguarded_newton(
      [&](double v) {
        const double fv = f(v);
        const double h = (std::fabs(v) + 1) * 1e-7;
        return NewtonEval{fv, (f(v + h) - fv) / h};
      },
      lo, hi, start, tol, direction);
}

}  // namespace korvel
