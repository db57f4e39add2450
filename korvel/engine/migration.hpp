// The plug-in's host-state filter: brings a state saved by this or an earlier
// version up to the current parameter set before the framework applies it:
// the legacy envelope target of the first versions, the delay's modulation
// depth from before the delay had a width control, and every envelope,
// effects or overload parameter an older version did not have.
#pragma once

#include <string_view>

#include "framework/host_state.hpp"

namespace korvel {

// States saved without a version or by 0.1.0 to 0.1.3 carry the legacy
// envelope target. [any]
bool is_legacy_state_version(std::string_view version);

// Rewrites `state.params` in place; the version and the fields stay. Never
// fails: absent keys, values of other kinds than f32 and out-of-range values
// are handled, the state is never refused. [main]
void migrate_host_state(fw::HostState& state);

}  // namespace korvel
