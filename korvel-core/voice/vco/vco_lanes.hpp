// Oscillators ticked side by side in vector lanes.
//
// Economy oscillators whose sample holds no event (one sub-step, no hold or
// pending comparator action, the table answering for the converter, no
// threshold crossed, finite converter values) run four to a vector: the table read with
// its Catmull-Rom cubics and exponentials, the ramp's exponential, the
// threshold tests and the shaping curve, each lane computing exactly the bits
// Vco::tick computes for it (the same operations in the same order). Any
// other oscillator, and any lane that meets an event, is ticked by Vco::tick
// itself, so a lane never depends on the instances that share its vector.
// The instances may come from anywhere (several voices); compiled for
// baseline x86-64 and x86-64-v3 with the load-time choice of dispatch.hpp.
#pragma once

#include <cstddef>
#include <span>

#include "korvel-core/voice/vco/vco.hpp"

namespace korvel {

inline constexpr std::size_t kVcoLanes = 4;

struct VcoLaneInput {
  double input_current;  // into the converter's summing node, A
  double pulse_width;    // V
};

// One voice-rate sample of each oscillator, bit for bit what
// oscillators[i]->tick(inputs[i].input_current, inputs[i].pulse_width) would
// return and leave behind. Any number of distinct oscillators; inputs and
// outputs as many (else the program stops). Reads the calling thread's
// fast-math flag as Vco::tick does, so one call serves voices of one quality.
// [audio]
void vco_tick_lanes(std::span<Vco* const> oscillators, std::span<const VcoLaneInput> inputs,
                    std::span<VcoOutput> outputs) noexcept;

}  // namespace korvel
