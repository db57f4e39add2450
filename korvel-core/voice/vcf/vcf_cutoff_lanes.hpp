// The cutoff network's drive-stage solve (vcf_cutoff_current) for several
// voices side by side.
//
// The solve is a chain of three divisions by the node's conductance, three
// Hermite reads of the drive table (each dividing by the table's step) and
// an exponential: pure latency for one voice. Here up to four voices run it
// in the lanes of one 4-wide vector chain, each lane computing exactly the
// bits vcf_cutoff_current computes for it: the same operations in the same
// order, a lane that falls into a table's end interval or reads a NaN taking
// the scalar table read, and the exponential of the lane's own fast-math
// flag. Compiled for baseline x86-64 (two-wide halves) and x86-64-v3 (AVX2)
// with the load-time choice of dispatch.hpp.
#pragma once

#include <cstddef>
#include <span>

#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel {

struct CutoffLaneInput {
  const DriveTable* table;
  double source_current;  // A, as vcf_cutoff_current takes it
  double conductance;     // S
  bool fast;              // the fast-math flag vcf_cutoff_current would run under
};

// vcf_cutoff_current(*in.table, in.source_current, in.conductance) under the
// lane's flag, for each input, bit for bit. Any number of inputs (in groups
// of four); outputs as many, else the program stops. Leaves the calling
// thread's flag as it found it. [audio]
void vcf_cutoff_current_lanes(std::span<const CutoffLaneInput> inputs,
                              std::span<CutoffCurrent> outputs) noexcept;

}  // namespace korvel
