// Part of the voice module: the keyboard circuit's own glide as a table, so
// that the whole-key offset of keys outside the circuit's range glides as
// the circuit does.
//
// While the keys differ by more than a third of a semitone the glide loop's
// driver sits at a rail and the glide capacitor charges toward that rail
// through the glide resistance (a slew, faster upward than downward); near
// the key the loop settles linearly. The table holds that law as the circuit
// shows it: for each glide pot position 0, 1/16, ..., 1 the speed of the
// output (V/s) against the distance still to go (V), measured once per
// process on a copy of the circuit gliding up from key 0 and down from key 43
// toward the middle of the range (keys 22 and 21), so that a glide outside
// the range moves like one in its middle. Beyond the measured distance the
// speed keeps growing by the last measured slope, as the rail's does.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace korvel {

class Keyboard;

struct GlideTable {
  static constexpr std::size_t kPositions = 17;  // glide pot at 0, 1/16, ..., 1
  static constexpr std::size_t kDistances = 65;  // at reach (k / 64)^2, k = 0..64
  std::array<double, kPositions> ohms;           // the glide pot's resistance there
  // Index 0 upward, 1 downward.
  std::array<double, 2> reach;  // V, the largest tabulated distance
  std::array<std::array<std::array<double, kDistances>, kPositions>, 2> speed;  // V/s, >= 0
  std::array<std::array<double, kPositions>, 2> growth;  // 1/s, speed per volt beyond reach
};

// The circuit's glide speed (V/s, with the sign of `distance`) with the
// glide pot at `pot_ohms` and `distance` (V) still to go; between two
// tabulated positions the time per volt is interpolated linearly in the
// resistance (exact where the glide resistance dominates). [any]
double glide_speed(const GlideTable& table, double pot_ohms, double distance) noexcept;

// Measures the table on copies of `keyboard` (its component values and
// output load); stops the program when the circuit cannot be settled on a
// key (its constants are fixed, so the tests catch that). [main]
GlideTable glide_table_build(const Keyboard& keyboard);

// The table for the keyboard's component values and output load from the
// process-wide cache, built on the first request. [main]
std::shared_ptr<const GlideTable> keyboard_glide_table(const Keyboard& keyboard);

}  // namespace korvel
