// The noise source: a four-transistor amplifier and colouring network with
// three outputs. Its circuit is solved once at its operating point and then
// run only as its linearisation, a discrete state-space system driven by
// Gaussian white noise from a PCG32 generator. Two versions exist: the full
// one (transistors with their series resistances, stepped at four times the
// voice rate and decimated) and a reduced one (series resistances folded
// away, stepped at the voice rate) for the economy quality. The loads on the
// three outputs are folded into both systems as they change, at most once
// per 64 (full) or 512 (reduced) samples.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "korvel-core/circuit/block_solve.hpp"
#include "korvel-core/circuit/devices.hpp"
#include "korvel-core/circuit/linear.hpp"
#include "korvel-core/circuit/mna.hpp"
#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/resample/resample.hpp"

namespace korvel {

struct NoiseCircuitSettings {
  double emitter_resistance;  // ohm, the first stage's emitter resistor
  double input_voltage;       // V; the input node sits at input_voltage - 10 V
  double input_resistance;    // ohm, input node to the first coupling node
};

// What every voice builds its noise source with.
inline constexpr NoiseCircuitSettings kVoiceNoiseSettings{1250, 7.5, 1000};

// Resistances (ohm) from outputs 1, 2 and 3 to ground; infinite or NaN is an
// open output.
using NoiseLoads = std::array<double, 3>;

// Circuit nodes of the three outputs.
inline constexpr std::array<std::uint64_t, 3> kNoiseOutputNodes{11, 18, 24};
inline constexpr std::uint64_t kNoiseInputNode = 3;

// The 26-node circuit (4 held) at its operating point. [main]
Converged<Circuit> noise_circuit(const NoiseCircuitSettings& settings, const NoiseLoads& loads,
                                 const BjtParams& transistor);

struct NoiseLinearisation {
  SmallSignal small_signal;
  std::array<std::uint64_t, 3> outputs;  // solved-node indices of nodes 11, 18, 24
  // Per circuit node: its solved-node index, none for the held nodes 0..3.
  std::array<std::optional<std::uint64_t>, 26> unknown_index_table;
};

// The circuit linearised at its operating point with respect to the input
// node. [main]
Converged<NoiseLinearisation> noise_small_signal(const NoiseCircuitSettings& settings,
                                                 const NoiseLoads& loads,
                                                 const BjtParams& transistor);

class NoiseSource {
 public:
  // Both versions at their operating points, the full one active, the
  // generator seeded from `seed`; density and amplitude 0. [main]
  static Converged<NoiseSource> build(const NoiseCircuitSettings& settings, const NoiseLoads& loads,
                                      double sample_rate, std::uint64_t seed);
  // The same; stops with "the noise generator's operating point: ..." when
  // it fails. [main]
  static NoiseSource build_or_stop(const NoiseCircuitSettings& settings, const NoiseLoads& loads,
                                   double sample_rate, std::uint64_t seed);

  // One standard normal deviate (Box-Muller; one generator cycle of two
  // PCG32 steps gives two). [audio]
  double gaussian_noise_sample() noexcept;
  // Economy (2) selects the reduced version at factor 1, any other quality
  // the full one at factor 4; the shared node states carry over. [audio]
  void set_quality(Quality quality) noexcept;
  // One voice sample of the three outputs (V, deviations from the operating
  // point). Applies a pending load change first when its interval allows.
  // [audio]
  std::array<double, 3> tick() noexcept;

  // Sets the input noise density (V/sqrt(Hz)) and the per-sub-step standard
  // deviation that goes with it. [main]
  void set_density(double density);

  bool has_spare = false;  // the kept second deviate
  double spare_sample = 0;
  std::uint64_t noise_rng_state = 0;  // PCG32 state; the engine may reseed it
  bool loads_changed = false;         // written before every tick
  NoiseLoads pending_loads{};
  SmallSignal active;
  LinearSystem active_system;
  std::array<Decimator, 3> decimators{Decimator(4), Decimator(4), Decimator(4)};
  SmallSignal standby;
  LinearSystem standby_system;
  std::array<std::uint64_t, 3> standby_outputs{};
  // (full index, reduced index) of every node solved in both versions.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shared_nodes;
  NoiseCircuitSettings settings{};
  NoiseLoads loads{};  // folded into both systems
  double sample_rate = 0;
  std::array<std::uint64_t, 3> outputs{};  // active output indices
  double amplitude = 0;                    // V, standard deviation per sub-step
  double density = 0;                      // V/sqrt(Hz)
  std::uint64_t update_counter = 64;
  std::uint64_t factor = 4;
  bool economy = false;

 private:
  NoiseSource(SmallSignal full, LinearSystem full_system, SmallSignal reduced,
              LinearSystem reduced_system)
      : active(std::move(full)),
        active_system(std::move(full_system)),
        standby(std::move(reduced)),
        standby_system(std::move(reduced_system)) {}
};

// The PCG32 state after two steps from `seed`. [any]
std::uint64_t noise_seed_state(std::uint64_t seed);

}  // namespace korvel
