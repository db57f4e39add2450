/*
 * Ends the program when a block has no operating point, and retries a failed circuit step in
 * smaller ones.
 */
#include "korvel-core/circuit/block_solve.hpp"

#include <string>

#include "korvel-core/base/stop.hpp"

namespace korvel {

void detail::stop_no_convergence(std::string_view what, const NoConvergence& error) {
  stop(std::string(what) + ": " + error.debug_text());
}

bool step_with_substeps(Circuit& circuit, double dt) noexcept {
  if (circuit.step(dt)) return true;
  const double h = dt * 0.0625;
  for (int k = 0; k < 16; ++k) {
    // Sub-steps that already converged stay applied when a later one fails.
    if (!circuit.step(h)) return false;
  }
  return true;
}

}  // namespace korvel
