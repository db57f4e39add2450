// Circuits that several circuit-solver tests share.
#pragma once

#include <cstdint>

#include "korvel-core/circuit/mna.hpp"

namespace korvel::test {

// A common-emitter stage: 12 V supply, 100 k / 22 k bias divider, 4.7 k
// collector and 1 k emitter resistors, the input coupled through 1 kohm and
// 1 uF, a default-set NPN with its series resistances and charges at 25 C.
// Nodes: 0 ground, 1 +12 V, 2 input (held); 3 coupling, 4 base, 5 collector,
// 6 emitter; then `extra_nodes` further solved nodes for the caller.
Circuit common_emitter_stage(std::uint64_t extra_nodes = 0);

}  // namespace korvel::test
