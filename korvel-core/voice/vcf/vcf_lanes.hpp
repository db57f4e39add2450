// The ladder filters of up to four voices ticked side by side.
//
// Economy filters run their Newton sub-steps in the lanes of 4-wide vectors
// (structure of arrays: one lane per voice), each lane computing exactly the
// bits its filter's own tick would: the same operations in the same order,
// and a lane whose Newton step has converged masked and never stepped
// further. The output stage's table reads run in lanes too while every lane
// falls inside the table, and so do the sample's front (the bias table's
// logarithm, the prewarp's tangent, the sample's terms) and the resamplers'
// dot products; the rest of each filter's bookkeeping runs per filter.
// Compiled for baseline x86-64 (two-wide halves) and x86-64-v3 (AVX2) with
// the load-time choice of dispatch.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "korvel-core/voice/resample/resample_lanes.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel {

inline constexpr std::size_t kFilterLanes = 4;

struct VcfLaneInput {
  double input_current;      // A
  double input_conductance;  // S
  double cutoff_current;     // A
};

// One base-rate sample of each filter, bit for bit what filters[i]->tick
// would return alone: economy filters at factor 2 in lanes, any other alone,
// and so are those whose sample runs in half steps (Vcf::half_steps).
// At most kFilterLanes distinct filters; inputs and outputs as many. [audio]
void vcf_tick_lanes(std::span<Vcf* const> filters, std::span<const VcfLaneInput> inputs,
                    std::span<double> outputs) noexcept;

// vcf_tick_lanes for the same filters over a run of samples, their ladder
// states and rates kept in lanes from one sample to the next instead of
// read from and written to each filter every sample. A lane is loaded from
// its filter when it first steps in lanes and written back before the
// filter steps alone (another quality, half steps, a group of one) and at
// end; in between, the filter's own state and rates are stale. So are the
// histories of its input interpolator and output decimator, held in lanes
// (resample_lanes.hpp) while every filter of the group steps in lanes and
// the decimators while none runs half steps. Each tick gives the bits
// vcf_tick_lanes would.
class VcfLaneGroup {
 public:
  // Takes up to kFilterLanes distinct filters. [audio]
  void begin(std::span<Vcf* const> filters) noexcept;
  // One base-rate sample of every filter of the group, inputs and outputs
  // in its order. [audio]
  void tick(std::span<const VcfLaneInput> inputs, std::span<double> outputs) noexcept;
  // Writes the lanes back into their filters; the group is then empty. [audio]
  void end() noexcept;

  // The lane kernel's access to the held lanes (defined in vcf_lanes.cpp).
  struct Kernel;

 private:
  // Writes lane l back into its filter if it holds it.
  void release(std::size_t l) noexcept;
  // Writes lane l's resampler histories back into its filter's stages.
  void release_resamplers(std::size_t l) noexcept;
  // Loads lane l from its filter, and with lane 0 the lanes past the
  // group's size, which repeat it.
  void hold(std::size_t l) noexcept;

  std::array<Vcf*, kFilterLanes> filters_{};
  std::size_t count_ = 0;
  std::array<bool, kFilterLanes> held_{};
  // The held states, then the held rates, as kLadderStates four-lane
  // vectors each: element i * kFilterLanes + l is value i of lane l.
  alignas(32) std::array<double, 2 * kLadderStates * kFilterLanes> values_{};
  InterpolatorLanes interpolators_;
  DecimatorLanes decimators_;
  // Whether the resampler lanes hold every filter of the group, cleared
  // wherever one of them is released.
  bool interpolators_held_ = false;
  bool decimators_held_ = false;
};

}  // namespace korvel
