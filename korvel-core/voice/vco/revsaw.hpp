// The reverse sawtooth shaper of oscillator 3: a one-transistor inverting
// stage that loads the oscillator's sawtooth (node 4, which the mixer takes
// as the plain sawtooth) and gives the inverted wave at its output divider
// (node 8). At precise and standard quality every sample is one time step of
// the 9-node circuit; in economy a reduced solver of the same stage runs
// instead: two Newton unknowns (the transistor's internal base-emitter and
// base-collector voltages) with every linear part folded into per-sample
// constants.
#pragma once

#include <array>
#include <cstdint>

#include "korvel-core/circuit/block_solve.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/circuit/quality.hpp"

namespace korvel {

struct RevSawParams {
  double supply_resistance = 330;     // ohm, +10 V to the supply node 5
  double supply_cap = 2.2e-6;         // F, node 5 to ground
  double load_resistance = 2200;      // ohm, node 5 to the collector node 7
  double feedback_resistance = 68e3;  // ohm, collector to the base node 6
  double input_resistance = 33e3;     // ohm, input node 4 to the base
  double bias_resistance = 390e3;     // ohm, base to -10 V
  double output_upper = 7500;         // ohm, collector to the output node 8
  double output_lower = 18e3;         // ohm, output to -10 V
  BjtParams transistor = default_transistor_params;
  // ohm, oscillator output (node 3) to node 4: its 4.3 kOhm / 4.7 kOhm divider
  double source_resistance = 4300.0 * 4700 / (4300 + 4700);
};

// One tick's outputs.
struct RevSawOutput {
  double saw;                // V, node 4: the loaded sawtooth
  double inverted;           // V, node 8: the reverse sawtooth
  double output_resistance;  // ohm, seen at node 8
};

// A depletion junction of the transistor with its forward-bias constants.
struct RevSawJunction {
  double cj0, vj, m, fc;
  std::array<double, 9> coefficients;  // series c1..c6, then F1, F2, F3
};

// The 9-node stage (4 held: ground, +10 V, -10 V, the input) with its start
// values, not yet solved. [main]
Circuit revsaw_circuit(const RevSawParams& params);

class RevSaw {
 public:
  // At its operating point, with the output resistance measured by a second
  // solve under a 10 kOhm load; or the first NoConvergence. [main]
  static Converged<RevSaw> build(const RevSawParams& params, double sample_rate);
  // The same; stops with "the reverse sawtooth's operating point: ..." when
  // it fails. [main]
  static RevSaw build_or_stop(const RevSawParams& params, double sample_rate);

  // Economy (2) runs the reduced solver, starting from the circuit's present
  // solution; any other quality the circuit, from where it was left. [audio]
  void set_quality(Quality quality) noexcept;
  // One sample of the oscillator's output voltage (V). Sets the thread's
  // fast-math flag to (quality != Precise) for its length. [audio]
  RevSawOutput tick(double volts) noexcept;

  // Charge (C) and capacitance (F) of junction 0 (emitter, with its
  // diffusion charge) or 1 (collector) at v, through the given cache; any
  // other index is a bug and stops. [audio]
  ChargeAndCapacitance junction(unsigned which, double v, double* cache) const noexcept;

  Circuit circuit;
  bool fast = false;  // the reduced solver is in use
  // Reduced-solver state, meaningful while `fast`: depletion caches (u, p),
  // the junction voltages and charges of the last solve, the supply node.
  std::array<std::array<double, 2>, 2> junction_cache{};
  double vbe = 0, vbc = 0;    // V
  double q_be = 0, q_bc = 0;  // C
  double supply_voltage = 0;  // V
  RevSawParams params;
  double dt = 0;                 // s
  double output_resistance = 0;  // ohm
  ScaledBjt scaled{};
  // The reduced solver's constants from params, dt and scaled, made by build:
  // conductances (S) and resistances (ohm) of the linear network, the
  // junction's critical voltage (V).
  struct ReducedNetwork {
    double g5, r_supply, g_in, g_fb, g_b, g_out, g6, g7, vcrit;
    double g5_loaded;    // g5 + 1 / load_resistance
    double g_saw;        // 1 / input_resistance + 1 / source_resistance
    double output_pair;  // output_upper + output_lower
  } reduced{};
  RevSawJunction emitter_junction{}, collector_junction{};
  Quality quality = Quality::Precise;  // of the last set_quality, for the fast-math flag

 private:
  explicit RevSaw(Circuit c) : circuit(std::move(c)) {}
  RevSawOutput tick_reduced(double volts) noexcept;
};

}  // namespace korvel
