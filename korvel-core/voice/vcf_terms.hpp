// The ladder's stage equations split for reuse: the terms that depend only on
// the components and the drive, computed once per sub-step, and the equations
// at a state with those terms. Shared by the filter's own sub-step and by the
// lane-parallel sub-step of vcf_lanes.cpp, which must compute the same bits.
#pragma once

#include <array>

#include "korvel-core/voice/vcf.hpp"

namespace korvel {

// The terms of the stage equations that depend on the components and the
// drive only, not on the state: computed once per sub-step for its Newton
// iterations. Each is the same expression the equations would evaluate.
struct LadderTerms {
  double r_a, r_chain, r_bias;
  double k;                      // 1 / (1 + e r_in)
  double inv_chain;              // 1 / r_chain
  double r_a_over_chain;         // r_a / r_chain
  double r_a_r_e;                // r_a r_e
  double in_k;                   // r_in e k
  double e_k;                    // e k
  std::array<double, 5> deg;     // the pairs' degeneration, V
  std::array<double, 5> vt2;     // twice their thermal voltage, V
  double k_fb, k_in;             // base-current correction factors
  double c0, c1, c2, c3, c3_i3;  // prewarped capacitor factors; c3 times stage 4's current
  double inv_load, inv_shunt, inv_bias;
  // Economy only (else 0): 1 / (b + c) of each pair and the capacitors'
  // reciprocals, which economy multiplies by instead of dividing.
  std::array<double, 5> inv_w;
  double inv_c_out, inv_c_fb, inv_c_shunt, inv_c_bias, inv_c_in;
};

// The terms for a sub-step's drive. [audio]
LadderTerms ladder_terms(const LadderParams& p, const LadderDrive& d) noexcept;

// vcf_stage_solve with the terms given. [audio]
LadderEval stage_solve(const LadderParams& p, const LadderTerms& T, const LadderState& y,
                       const LadderDrive& d, LadderJacobian* jacobian, LadderState* output_gradient,
                       LadderTanhStates& tanh_states) noexcept;

}  // namespace korvel
