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

#include <cstddef>
#include <span>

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

}  // namespace korvel
