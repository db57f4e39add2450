// The voltage-controlled amplifier: a differential input pair whose tail
// current follows the control voltage, a second pair, and a PNP output pair
// into an AC-coupled output, biased from a resistor string with two large
// decoupling capacitors; two balance trimmers keep the output's DC level
// still when the tail currents move.
//
// A voice holds two copies of one built Vca. On the control copy `control`
// turns the loudness contour's voltage into an operating point (tail
// currents, bias voltages, small-signal values of each stage) and integrates
// the bias string; on the audio copy `process` solves the three pairs as
// tanh-shaped large-signal stages at that operating point and integrates the
// signal capacitors. The two touch disjoint state. In economy the control
// side interpolates a process-wide table of operating points instead of
// solving.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "korvel-core/circuit/devices.hpp"

namespace korvel {

// Construction values; ohms, farads, volts.
struct VcaParams {
  double r_in;
  double c_in;
  double r_in_shunt;
  double r_load1;
  double r_trim1;
  double trim1;  // wiper position 0..1
  double r_load2;
  double r_trim2;
  double trim2;  // wiper position 0..1
  double r_c1;
  double r_b1;
  double r_e1;
  double r_e1_neg;
  double r_c2;
  double r_b2;
  double r_e2;
  double r_e2_neg;
  double r_src;  // second control source: the voice overwrites these two
  double v_src;  // on its control copy every sample
  double r_comp;
  double c_comp;
  double r_e3;
  double r_e3_pair;
  double r_load3;
  double r_out_node;
  double c_out;
  double r_out_series;
  double r_out_load;
  double r_top;
  double c_top;
  double r_s1;
  double r_s2;
  double r_s3;
  double r_bottom;
  double c_bottom;
  double v_pos;
  double v_neg;
  BjtParams pair_model;    // NPN stages 1 and 2
  BjtParams output_model;  // PNP stage 3
};

// The system's VCA before trimming.
inline constexpr VcaParams default_vca_params{160000,
                                              3.3e-7,
                                              820,
                                              100,
                                              25,
                                              0.5,
                                              330,
                                              100,
                                              0.5,
                                              1000,
                                              68000,
                                              6800,
                                              270000,
                                              470,
                                              33000,
                                              3300,
                                              150000,
                                              33000,
                                              10,
                                              10000,
                                              1e-7,
                                              62,
                                              4.7,
                                              680,
                                              680,
                                              1e-5,
                                              1000,
                                              10000,
                                              120,
                                              2.2e-4,
                                              150,
                                              120,
                                              120,
                                              510,
                                              2.2e-4,
                                              10,
                                              -10,
                                              high_beta_transistor_params,
                                              low_vaf_transistor_params};

// One pair transistor at the balanced point of its stage.
struct VcaStagePoint {
  double current;       // the stage's tail current, A
  double alpha;         // collector over emitter current
  double base_current;  // A
  double s;             // one transistor's base current per unit of the stage's tanh, A
  double nvt;           // effective slope voltage of the junction, V
  double vt;            // thermal voltage, V
  double q1;            // Early factor 1/(1 - vbc/VAF)
};

// One operating-point solve.
struct VcaSolution {
  double ia, ib, ic;  // tail currents of stages 1, 2, 3, A
  double vs2;         // string tap N1, V
  double vs1;         // string tap N2, V
  double i1;          // drawn from N1 by the stage-2 loads, A
  double i2;          // drawn from N2 by the stage-1 loads, A
  double i3;          // base current of the input pair from the bias node, A
  double i4;          // base current of the stage-3 tail into the top node, A
  std::array<VcaStagePoint, 3> stage;
};

// What the control side hands the audio side for one sample.
struct VcaOperatingPoint {
  struct Stage {
    double alpha, base_current, s, nvt, vt;
  };
  double ia, ib, ic;  // A
  double vs2;         // V
  double bias_node;   // V
  std::array<Stage, 3> stage;
};

// One grid point of the operating-point table: the 20 values of a
// VcaOperatingPoint in order, then i4, i1, i2, i3; the bias voltages at which
// they hold; their derivatives by those voltages.
struct VcaTableEntry {
  std::array<double, 24> values;
  double top_drop;
  double bias_node;
  std::array<double, 24> d_top_drop;
  std::array<double, 24> d_bias_node;
};

inline constexpr std::size_t kVcaGrid1 = 201;          // x = -1..9 V in 0.05 V steps
inline constexpr std::size_t kVcaGrid2Sources = 121;   // v_src = -1..11 V in 0.1 V steps
inline constexpr std::size_t kVcaGrid2Controls = 101;  // x = -1..9 V in 0.1 V steps

// Immutable once built; shared by every VCA with the same construction values.
struct VcaTable {
  std::vector<VcaTableEntry> grid1;  // default source (33 kOhm, 10 V)
  std::vector<VcaTableEntry> grid2;  // r_src 0, row by v_src, then x
  // Per grid1 interval, each field's next entry minus its own: the same
  // differences the linear interpolation would form on every read.
  std::vector<VcaTableEntry> grid1_steps;
};

// The network of one tail transistor for vca_stage_solve; volts, ohms.
struct VcaTailNetwork {
  double v_base, r_base, r_coll, v_coll, r_e_ground, r_e_supply, v_e_supply;
};

struct VcaStageSolution {
  double vbe, vbc;  // V
  double ic, ib;    // A
};

// Damped Newton solve of one NPN tail transistor (exact currents, numerical
// Jacobian); `state` is the warm start and receives the solution. [any]
VcaStageSolution vca_stage_solve(const ScaledBjt& m, const BjtParams& model,
                                 const VcaTailNetwork& network, std::array<double, 2>& state,
                                 int max_iterations);

struct VcaDcSolution {
  double va;    // output node A, V
  double vc2a;  // collector of Q2a, V
  double ib1a;  // base current of the input transistor, A
  double t3;    // stage-3 tanh value
};

// The constants of economy's audio step (vca_economy.hpp), for one VCA (T
// double) or several in lanes (T a vector of lanes): the record's values
// combined so that the step multiplies where the exact forms divide. Ohms,
// siemens, volts and dimensionless factors.
template <class T>
struct VcaEconomyTerms {
  T in_gain;          // r_in_shunt / (r_in + r_in_shunt)
  T m_in;             // r_in parallel r_in_shunt
  T pair_re;          // the pair model's RE
  T b1_per_s;         // 2 RB + m_in: stage 1's source resistance per unit of s
  T b2_per_s;         // 2 RB + r1a + r1b
  T r1_diff, r1_sum;  // r1a - r1b, r1a + r1b
  T r2a, r2b;
  T r_comp;
  T inv_comp_load;  // 1 / (r_comp + r2a)
  T rp;             // r_comp parallel r2a
  T b3_tail;        // r_e3_pair + the output model's RE
  T b3_per_s;       // 2 RB + r2b + rp of the output model
  T vaf;            // the output model's Early voltage
  T r_load3;
  T inv_ga;    // 1 / output node conductance
  T inv_ro;    // 1 / (r_out_series + r_out_load)
  T out_gain;  // r_out_load / (r_out_series + r_out_load)
  T r_in_shunt;
  T in_rate, in_keep, in_scale;        // k_in dt, 1 - k_in dt / 2, 1 / (1 + k_in dt / 2)
  T beta;                              // compensation divider
  T comp_rate, comp_keep, comp_scale;  // dt / (c_comp r_comp), 1 - w, 1 / (1 + w)
  T out_rate, out_keep, out_scale;     // k_out dt, 1 - k_out dt / 2, 1 / (1 + k_out dt / 2)
  T unused_1, unused_2;                // pad the record to 32 values
};

// Values fixed by the construction record and the sample period; ohms,
// siemens, 1/s and dimensionless factors.
struct VcaDerived {
  double r1a, r1b, r2a, r2b;  // collector loads of stages 1 and 2
  double s;                   // string taps r_s1 + r_s2 + r_s3
  double m_in;                // r_in parallel r_in_shunt
  double ro;                  // output series + load
  double ga;                  // output node conductance
  double r_in_total;          // r_in + r_in_shunt
  double r_comp_load;         // r_comp + r2a
  double rp;                  // r_comp parallel r2a
  double k_in, k_in_half;     // input capacitor rate and k_in dt / 2
  double beta, w;             // compensation divider and its step factor
  double rc_comp;             // c_comp r_comp, s
  double k_out, k_out_half;   // output capacitor rate and k_out dt / 2
  // The bias string's backward-Euler step: dt / c_top, dt / c_bottom, the
  // system's coefficients and its determinant.
  double bias_a, bias_b, bias_a11, bias_a22, bias_a12, bias_a21, bias_det;
  VcaEconomyTerms<double> economy;
};

// Iteration limits shared by the VCA's solves.
// Damped Newton steps of a tail transistor's junctions, from tail_vbe_vbc;
// the full solve and the per-sample tail correction share the warm start.
inline constexpr int kVcaTailIterations = 60;
// Operating-point solves, each followed by a bias-string settle, that bring
// the string to rest at construction and at each table point.
inline constexpr int kVcaSettlePasses = 60;
// Newton steps of a pair's tanh equation: tanh_pair_solve's limit, which the
// lane and economy forms keep so that they take the same steps.
inline constexpr int kVcaPairSolveIterations = 8;
// Newton steps on the output pair's Early fixed point t = T(E(t)) from the
// last sample's t, in every form of the continuing solve.
inline constexpr int kVcaEarlyNewtonSteps = 2;

struct Vca {
  std::array<std::array<double, 2>, 3> tail_vbe_vbc{{{0.6, -1.0}, {0.6, -1.0}, {0.6, -1.0}}};
  VcaSolution old_solution{};
  VcaSolution new_solution{};
  std::array<double, 2> source_seen;  // v_src, r_src at the last full solve
  double vbe_ref1 = 0.6, half_ref1 = 1e-4, vbe_ref2 = 0.6, half_ref2 = 1e-4;
  std::uint8_t prev_fast = 0;
  double prev_t3 = 0;
  VcaParams params;
  double temperature = 25;  // degrees C
  double dt;                // s
  VcaDerived derived;       // from params and dt; only v_src and r_src change after construction
  double v_in = 0, v_comp = 0, v_out = 0;  // capacitor voltages, V
  double top_drop = 0;                     // across r_top, V
  double bias_node = 0;                    // node B, V
  double a440_input = 0;  // reference tone in series with c_comp; the voice writes it, V
  double ia = 0, ib = 0, ic = 0, vs2 = 0, vs1 = 0, i1 = 0, i2 = 0, i3 = 0, i4 = 0;
  std::array<double, 3> pair_vbe{0.6, 0.6, 0.6};
  std::array<double, 3> pair_vbc{-1.0, -1.0, -4.5};
  std::array<VcaStagePoint, 3> stage{};
  double bias_rest = 0;    // bias_node at construction, V
  std::uint64_t substeps;  // samples per full solve on the control side; the voice sets it
  std::uint64_t counter = 0;
  double last_x;
  std::array<TanhSolveState, 3> tanh_state;
  std::shared_ptr<const VcaTable> table;
  std::uint8_t fast = 0;     // quality != Precise; the voice sets it on both copies
  std::uint8_t economy = 0;  // quality == Economy; the voice sets it on both copies

  // Builds the record for sample rate fs (Hz) at its operating point for
  // control voltage x (V). [main]
  Vca(const VcaParams& params, double fs, double x);

  // `params` with the two balance trims set: trim2 by bisection so that,
  // with the first stage off, the output's DC level does not move with the
  // stage-2 tail current; then trim1 where the control feedthrough is least.
  // [main]
  static VcaParams trim(const VcaParams& params);

  // One output sample (V) for the filter output u (V) at this sample's
  // operating point; in economy past the first fast sample, economy's step
  // (vca_economy.hpp). Sets the thread's fast-math flag to `fast`. [audio]
  double process(double u, const VcaOperatingPoint& op) noexcept;

  // The operating point for control voltage x (V), integrating the bias
  // string. Sets the thread's fast-math flag to `fast`. [audio]
  VcaOperatingPoint control(double x) noexcept;

  // The transistor-level DC solve of the three stages at the present bias
  // voltages, into the live values. [any]
  void solve_operating_point(double x);

  // Settles the bias string and the signal capacitors at control x. [main]
  void init_operating_point(double x);

  // The large-signal solve of one sample. [any]
  VcaDcSolution dc_solve(const VcaOperatingPoint& op, double u, double v_in_now, double v_comp_now,
                         double v_out_now);

  // The bias string's DC voltages for the present live currents. [any]
  void settle_bias_string();

  // The live values as an operating point / a solution. [any]
  VcaOperatingPoint live_operating_point() const;
  VcaSolution live_solution() const;

 private:
  VcaOperatingPoint control_from_table(double x);
  VcaOperatingPoint control_exact(double x);
  void step_bias_capacitors();
  void restore_solution(const VcaSolution& s);
};

// How far the output's DC level moves when v_src drops by 1 V, at control x
// (V). [main]
double vca_trim_error(const VcaParams& params, double x);

// The control feedthrough (V): how far the output node's DC level strays
// from its level at 0 V while the control voltage travels from 0 V to 9 V,
// before the bias string and the coupling capacitors follow (the level a
// contour's attack or release sweeps through); the largest deviation over
// that travel in 0.25 V steps. [main]
double vca_control_feedthrough(const VcaParams& params);

// Vca::trim(params), trimmed once per process for each construction record
// (the trim does not depend on the sample rate). [main]
VcaParams vca_trimmed(const VcaParams& params);

// Attaches the shared operating-point table for the record's construction
// values and temperature, building it under the cache's lock on a miss.
// [main]
void vca_table(Vca& vca);

// The table itself, without the cache (the cache calls it); `workers`
// threads beside the settling chain compute the points' sensitivities (none:
// all on the calling thread; the same table for any count). [main]
std::shared_ptr<const VcaTable> vca_table_build(const VcaParams& params, double temperature,
                                                std::size_t workers = 0);

}  // namespace korvel
