// The control and audio sides of up to four VCAs run side by side.
//
// On the control side the copies on economy's table path read their values
// one after another and take their bias string's step in lanes; any other
// copy runs Vca::control alone.
//
// A VCA in a fast quality, past its first fast sample, solves its three pairs
// by Newton steps on its tanh equations; here those solves and the signal
// capacitors' steps of up to four VCAs run in the lanes of 4-wide vectors
// (one lane per voice), each lane computing exactly the bits its own
// Vca::process would: the same operations in the same order, a lane whose
// Newton loop has converged masked and never stepped further, the tanh
// memory of each pair updated only where its own solve would update it.
// Economy's VCAs run economy's step (vca_economy.hpp, the form Vca::process
// takes for them too), standard's VCAs the continuing form of
// Vca::dc_solve, each quality in its own lanes. Compiled for baseline x86-64
// and x86-64-v3 with the load-time choice of dispatch.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "korvel-core/voice/vca/vca.hpp"

namespace korvel {

inline constexpr std::size_t kVcaLanes = 4;

// The operating point of each control copy for its control voltage xs[i]
// (V) into *outputs[i], bit for bit what vcas[i]->control(xs[i]) would
// return alone and with the same state left behind: copies on economy's
// table path side by side, any other alone. At most kVcaLanes distinct VCAs;
// xs and outputs as many. [audio]
void vca_control_lanes(std::span<Vca* const> vcas, std::span<const double> xs,
                       std::span<VcaOperatingPoint* const> outputs) noexcept;

// One output sample (V) of each VCA for its filter output inputs[i] (V) at
// its operating point controls[i], bit for bit what vcas[i]->process would
// return alone: fast VCAs past their first fast sample in lanes (two or more
// of a quality), any other alone. At most kVcaLanes distinct VCAs; inputs, controls and outputs as
// many. Sets the thread's fast-math flag as process does. [audio]
void vca_process_lanes(std::span<Vca* const> vcas, std::span<const double> inputs,
                       std::span<const VcaOperatingPoint* const> controls,
                       std::span<double> outputs) noexcept;

// vca_process_lanes for the same VCAs over a run of samples: while every
// one of two or more takes economy's step in lanes, their step terms, tanh
// memories and capacitor voltages stay in lanes from one sample to the next
// instead of read from and written to each VCA every sample. A lane is
// loaded from its VCA when it first steps in lanes and written back before
// any VCA of the group steps otherwise and at end; in between, the VCA's
// own state is stale (its A-440 input and settings are still read from it
// every sample). Each sample gives the bits vca_process_lanes would.
class VcaLaneGroup {
 public:
  // Takes up to kVcaLanes distinct VCAs. [audio]
  void begin(std::span<Vca* const> vcas) noexcept;
  // vca_process_lanes of the group's VCAs, in its order. [audio]
  void process(std::span<const double> inputs, std::span<const VcaOperatingPoint* const> controls,
               std::span<double> outputs) noexcept;
  // Writes the lanes back into their VCAs; the group is then empty. [audio]
  void end() noexcept;

  // The lane kernel's access to the held lanes (defined in vca_lanes.cpp).
  struct Kernel;

 private:
  // Writes lane l back into its VCA if it holds it.
  void release(std::size_t l) noexcept;
  // Loads lane l from its VCA, and with lane 0 the lanes past the group's
  // size, which repeat it.
  void hold(std::size_t l) noexcept;

  // Per lane: 32 step terms, then v_in, v_comp, v_out, a440_input,
  // prev_t3, bias_rest and the three tanh memories (h, x, t each), as
  // four-lane vectors (element k * kVcaLanes + l is value k of lane l).
  static constexpr std::size_t kTerms = 32;
  static constexpr std::size_t kValues = kTerms + 6 + 9;

  std::array<Vca*, kVcaLanes> vcas_{};
  std::array<Vca*, kVcaLanes> lane_vcas_{};  // vcas_ with the lanes past count_ repeating lane 0
  std::size_t count_ = 0;
  std::array<bool, kVcaLanes> held_{};
  alignas(32) std::array<double, kValues * kVcaLanes> values_{};
};

}  // namespace korvel
