// Modified nodal analysis of small non-linear circuits: the netlist and its
// elements, residual and Jacobian assembly with junction limiting, Newton
// solves over a cached sparse LU, theta-method time steps with a quadratic
// start-value predictor, and the DC operating point.
//
// A circuit has `nodes` nodes; the first `held` are held (node 0 is ground,
// the others are sources the owning block writes); the rest, at most 64, are
// solved. Solved node k is node held + k and owns row and column k of the
// Jacobian. Everything a solve or step touches is allocated while the circuit
// is built; solving, stepping and the accessors allocate nothing, and a copy
// continues exactly as its source would.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/quality.hpp"

namespace korvel {

inline constexpr std::size_t kMaxSolvedNodes = 64;
inline constexpr double kGmin = 1e-12;  // S, on every solved node and across every junction

namespace detail {
// Stops with "a circuit of more than 64 solved nodes".
[[noreturn]] void stop_too_many_solved_nodes();
}  // namespace detail

enum class ElementKind : std::uint8_t {
  Resistor = 0,   // a, b; resistance (ohm)
  Capacitor = 1,  // a, b; capacitance (F)
  Diode = 2,      // anode, cathode; is, n_vt, tt, cj0, vj, m, fc
  Depletion = 3,  // p side, n side; cj0, vj, m, fc
  Diffusion = 4,  // p side, n side; is, n_vt, tt
  Bjt = 5,        // c, b, e; ScaledBjt (7 values), vaf
  Jfet = 6,       // d, g, s; JfetParams with RD = RS = 0
};

enum class AnalysisKind : std::uint8_t { Dc = 0, Transient = 1 };

// One netlist element as its builder hands it to Circuit::add_element.
// Parameters in the order of the kind's comment above; units SI.
struct Element {
  ElementKind kind = ElementKind::Resistor;
  std::uint8_t polarity = 0;  // transistors only: 0 NPN, anything else PNP
  std::array<std::uint64_t, 3> nodes{};
  std::array<double, 11> params{};

  static Element resistor(std::uint64_t a, std::uint64_t b, double ohms);
  static Element capacitor(std::uint64_t a, std::uint64_t b, double farads);
  static Element diode(std::uint64_t anode, std::uint64_t cathode, double is, double n_vt,
                       double tt, double cj0, double vj, double m, double fc);
  static Element depletion_capacitance(std::uint64_t p, std::uint64_t n, double cj0, double vj,
                                       double m, double fc);
  static Element diffusion_capacitance(std::uint64_t p, std::uint64_t n, double is, double n_vt,
                                       double tt);
  static Element bjt(std::uint64_t c, std::uint64_t b, std::uint64_t e, const ScaledBjt& s,
                     double vaf, std::uint8_t polarity);
  static Element jfet(std::uint64_t d, std::uint64_t g, std::uint64_t s, const JfetParams& p);

  ScaledBjt scaled_bjt() const;    // kind Bjt
  JfetParams jfet_params() const;  // kind Jfet
};

// Where one terminal current of an element lands: the solved rows it enters
// with + and - and the flat Jacobian indices (row * n + column) that pair
// those rows with the element's up to three controlling nodes.
struct TerminalSlots {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::uint32_t row_plus = 0;
  std::uint32_t row_minus = 0;
  std::array<std::uint32_t, 3> plus_slots{};
  std::array<std::uint32_t, 3> minus_slots{};
};

// Structure of the Jacobian for one analysis kind: bit r of columns[j] and
// bit j of rows[r] are set when entry (r, j) can be non-zero.
struct SparsityPattern {
  std::array<std::uint64_t, kMaxSolvedNodes> columns{};
  std::array<std::uint64_t, kMaxSolvedNodes> rows{};
  friend bool operator==(const SparsityPattern&, const SparsityPattern&) = default;
};

// The error of a failed solve: the iteration limit (0 when it was 0) and the
// largest residual magnitude of the last assembly in A (+infinity when no
// iteration ran).
struct NoConvergence {
  std::uint64_t iterations = 0;
  double residual = 0.0;
  // "NoConvergence { iterations: 200, residual: 0.004 }"
  std::string debug_text() const;
};

// Success with the number of Newton iterations used, or NoConvergence.
class SolveResult {
 public:
  static SolveResult success(std::uint64_t iterations) { return SolveResult(true, iterations, {}); }
  static SolveResult failure(NoConvergence error) { return SolveResult(false, 0, error); }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  std::uint64_t iterations() const { return iterations_; }
  const NoConvergence& error() const { return error_; }

 private:
  SolveResult(bool ok, std::uint64_t iterations, NoConvergence error)
      : ok_(ok), iterations_(iterations), error_(error) {}
  bool ok_;
  std::uint64_t iterations_;
  NoConvergence error_;
};

// A list with storage fixed at construction: copies keep the storage, so
// filling a copy never allocates. Overfilling is a bug and stops.
template <class T>
class FixedList {
 public:
  FixedList() = default;
  explicit FixedList(std::size_t capacity) : items_(capacity) {}
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return items_.size(); }
  bool full() const { return size_ == items_.size(); }
  void clear() { size_ = 0; }
  void truncate(std::size_t size) { size_ = size < size_ ? size : size_; }
  void push_back(const T& value);
  const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::vector<T> items_;
  std::size_t size_ = 0;
};

template <class T>
void FixedList<T>::push_back(const T& value) {
  if (size_ == items_.size()) stop("a fixed list filled beyond its capacity");
  items_[size_++] = value;
}

// LU factorisation with partial pivoting restricted to the structurally
// possible rows. It keeps its symbolic analysis and a compiled list of
// elimination operations while the pivot rows stay the same, so a steady
// Newton iteration is a flat run of multiply-subtracts; a pivot that moves
// re-analyses from its column on, a change of analysis kind re-analyses all.
class SparseLu {
 public:
  struct Op {
    std::uint16_t l_slot;  // flat index r * n + k of the entry to eliminate
    std::uint16_t row;     // r
    std::uint16_t first;   // range of its update pairs
    std::uint16_t end;
  };
  struct Pair {
    std::uint16_t target;
    std::uint16_t source;
  };
  static constexpr std::size_t kPairCapacity = 4096;

  SparseLu() : SparseLu(0) {}
  explicit SparseLu(std::size_t n);
  // A complete copy, cached analysis and compiled operations included. [any]
  SparseLu clone() const { return *this; }

  // Factorises j (n x n, row-major; its rows are permuted and overwritten)
  // and solves j * x = b, leaving x in b. n must be the size the workspace
  // was made for. A zero pivot is not tested: it yields inf or NaN. [owner]
  void factor_solve(double* j, double* b, std::size_t n, const SparsityPattern& pattern,
                    AnalysisKind kind);

  // Forgets the cached analysis (the netlist's structure changed). [owner]
  void invalidate() { symbolic_valid = ops_valid = false; }

  FixedList<std::uint8_t> candidates;  // per column: rows r > k that could pivot
  FixedList<std::uint8_t> upper;       // per pivot row k: structural columns j >= k
  FixedList<std::uint8_t> lower;       // per column k: rows r > k it updates
  std::vector<std::array<std::uint64_t, kMaxSolvedNodes>> column_snapshots;
  std::vector<std::array<std::uint64_t, kMaxSolvedNodes>> row_snapshots;
  FixedList<Op> ops;
  FixedList<Pair> pairs;
  FixedList<Pair> back_pairs;  // (slot k * n + j, column j)
  AnalysisKind kind = AnalysisKind::Dc;
  std::uint64_t size = 0;
  std::array<std::uint8_t, kMaxSolvedNodes> pivot{};
  std::array<std::uint16_t, kMaxSolvedNodes + 1> candidate_start{};
  std::array<std::uint16_t, kMaxSolvedNodes + 1> upper_start{};
  std::array<std::uint16_t, kMaxSolvedNodes + 1> lower_start{};
  std::array<std::uint16_t, kMaxSolvedNodes + 1> ops_start{};
  std::array<std::uint16_t, kMaxSolvedNodes + 1> back_start{};
  bool symbolic_valid = false;
  bool ops_valid = false;

 private:
  std::size_t n_;  // the size the workspace was made for
  void full_path(double* j, double* b, std::size_t n, const SparsityPattern& pattern,
                 AnalysisKind kind, std::size_t k0);
  void compile(std::size_t n);
};

// Convergence and stepping settings that the netlist blocks choose by quality.
struct SolverPreset {
  double abstol;  // V
  double reltol;
  std::uint64_t max_iterations;
  std::optional<double> predictor_tolerance;  // V
};
// Precise, standard, economy (any other value is economy). [any]
SolverPreset solver_preset(Quality quality);

struct ChargeAndCapacitance {
  double q;  // C
  double c;  // F
};

struct JfetCurrent {
  double id;   // drain current, A
  double gm;   // dId/dVgs, S
  double gds;  // dId/dVds, S
};

// Copies of the residual (A) and Jacobian (S) at the present voltages.
struct Evaluation {
  std::vector<double> residual;
  std::vector<double> jacobian;
};

class Circuit {
 public:
  // Stops unless 1 <= held <= nodes and at most 64 nodes are solved. [main]
  Circuit(std::uint64_t nodes, std::uint64_t held);

  // Building. [main]
  std::uint64_t add_node();
  std::uint64_t add_element(const Element& element);
  void add_bjt(std::uint64_t c, std::uint64_t b, std::uint64_t e, const BjtParams& params,
               double celsius, std::uint8_t polarity);
  void add_jfet(std::uint64_t d, std::uint64_t g, std::uint64_t s, const JfetParams& params);

  // Between steps. [owner]
  double voltage(std::uint64_t node) const;
  void set_voltage(std::uint64_t node, double volts);
  void set_resistance(std::uint64_t element, double ohms);
  void apply_preset(const SolverPreset& preset);

  // Residual and Jacobian at the present x; true when a junction voltage was
  // limited. dt (s) is read only for Transient. [owner]
  bool assemble(AnalysisKind kind, double dt);
  // Adds one terminal current and its conductances by the element's slots.
  void stamp(std::uint64_t element, std::size_t terminal, double current,
             const std::array<double, 3>& conductances, std::size_t count);

  // Newton iterations; on failure x holds the last iterate. [owner]
  SolveResult solve(AnalysisKind kind, double dt, std::uint64_t max_iterations);
  // One Transient step of dt seconds with prediction; restores x on failure,
  // rotates the histories and commits on success. [owner]
  SolveResult step(double dt);
  // Stores the charges (and companion currents when theta != 1) of the
  // present solution. [owner]
  void commit(AnalysisKind kind, double dt);
  // The DC operating point from the present x (200 iterations); restores x
  // on failure, commits on success. [main]
  SolveResult solve_operating_point();
  // Residual and Jacobian at the present x without limiting (dt = 0). [main]
  Evaluation evaluate(AnalysisKind kind);

  std::size_t solved_count() const { return nodes - held; }

  // The record. Public so that blocks adjust settings and histories directly
  // and tests can inspect the solver's state.
  std::optional<double> predictor_tolerance;
  std::vector<Element> elements;
  std::vector<double> conductance;  // S, resistors; 0 otherwise
  std::vector<std::array<double, 4>>
      depletion_cache;                   // (u, p) for a depletion element, then for a diode
  std::vector<std::uint32_t> nonlinear;  // kinds 2, 5, 6
  std::vector<std::uint32_t> reactive;   // kinds 1, 2, 3, 4
  std::vector<std::array<double, 9>> depletion_coeffs;  // c1..c6, F1, F2, F3
  std::vector<double> x;                                // V, every node
  std::vector<double> x_saved;
  std::vector<double> charge_old;               // C
  std::vector<double> current_old;              // A
  std::vector<std::array<double, 2>> junction;  // V, limited voltages of the last iteration
  std::vector<double> vcrit;                    // V
  std::vector<double> jacobian;                 // n x n, row-major
  SparseLu lu;
  std::vector<double> residual;  // A
  std::vector<double> delta;     // V
  std::vector<double> x_prev;
  std::vector<double> x_prev2;
  std::vector<std::array<double, 3>> charge_state;  // (q, C, v) of the last Transient assembly
  std::vector<std::array<TerminalSlots, 3>> slots;
  std::uint64_t nodes;
  std::uint64_t held;
  double theta = 1.0;
  double abstol = 1e-9;  // V
  double reltol = 1e-9;
  std::uint64_t max_iterations = 100;
  double dt_prev = 0.0;   // s
  double dt_prev2 = 0.0;  // s
  std::array<SparsityPattern, 2> patterns{};
  AnalysisKind last_kind = AnalysisKind::Dc;
  bool pattern_valid = false;

 private:
  std::uint64_t add_series_node(std::uint64_t terminal, double ohms);
  void build_pattern();
  void stamp_slots(const TerminalSlots& t, double current, const double* g, std::size_t count);
  void check_node(std::uint64_t node) const;
  void check_element(std::uint64_t element) const;
  void reset_junctions(bool clamp);
};

// SPICE's junction limiting: the voltage to evaluate a junction at, given the
// previous iteration's v_old. [any]
double limit_junction(double v, double v_old, double n_vt, double vcrit);

// The voltage above which a junction of slope voltage n_vt (V) and saturation
// current is (A) is limited: n_vt ln(n_vt / (is sqrt 2)). [any]
inline double critical_voltage(double n_vt, double is) {
  return n_vt * std::log(n_vt / (is * 1.4142135623730951));
}
// The same for a JFET gate junction with threshold vto. [any]
double limit_fet_junction(double v, double v_old, double vto);

// Depletion charge and capacitance at junction voltage v, with the linear
// forward-bias extension above fc * vj. [any]
ChargeAndCapacitance depletion_charge(double cj0, double vj, double m, double fc, double v);
// The same, replacing the power u^-m by a six-term series around the cached
// (u, p) while u moves by less than 1/256; updates the cache on exact
// evaluations. coeffs are the element's depletion_coeffs. [any]
ChargeAndCapacitance depletion_charge_cached(double cj0, double vj, double m, double fc, double v,
                                             double* cache, const double* coeffs);
// Diffusion charge tt * is * (exp(v/n_vt) - 1), continued linearly above 1 V.
ChargeAndCapacitance diffusion_charge(double v, double is, double n_vt, double tt);
// Charge of a reactive element at node voltages x, without limiting or cache.
ChargeAndCapacitance element_charge(const double* x, const Element& element);
// Shichman-Hodges drain current for vds >= 0. [any]
JfetCurrent jfet_current(const JfetParams& p, double vgs, double vds);

}  // namespace korvel
