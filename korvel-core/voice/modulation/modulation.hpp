// The modulation mixer: a 25 kOhm pot crossfades between input a (the noise)
// and input b (the voice's second modulation source) into a three-transistor
// amplifier with 91 kOhm feedback. The voice never steps it: for 65 knob
// positions the operating points give the output offset, the two input gains
// and the output resistance, and the voice interpolates that table.
#pragma once

#include <array>
#include <cstddef>

#include "korvel-core/circuit/block_solve.hpp"
#include "korvel-core/circuit/mna.hpp"

namespace korvel {

struct ModMixPoint {
  double offset;             // V, the output with both inputs at 0 V
  double gain_a;             // V/V, from input a
  double gain_b;             // V/V, from input b
  double output_resistance;  // ohm
};

inline constexpr std::size_t kModMixPoints = 65;  // knob positions k / 64
using ModMixTable = std::array<ModMixPoint, kModMixPoints>;

// The 12-node mixer (5 held: ground, +10 V, -10 V, input a, input b; node 11
// the output) for a knob position (clamped to 0..1), with its start values,
// not yet solved. [main]
Circuit mod_mix_netlist(double position);

// The table entry for one knob position from five operating points, or the
// first NoConvergence. [main]
Converged<ModMixPoint> mod_mix_circuit(double position);

// Entries for k / 64, k = 0..64; the first failure ends the sweep. [main]
Converged<ModMixTable> mod_mix_table();
// The same; stops with "the modulation mix's operating points: ..." when it
// fails. [main]
ModMixTable mod_mix_table_or_stop();

// The table read at a knob position (clamped to 0..1): each value linear
// between entries i and i + 1, i = min(floor(64 x), 63). [audio]
ModMixPoint mod_mix_read(const ModMixTable& table, double position) noexcept;

}  // namespace korvel
