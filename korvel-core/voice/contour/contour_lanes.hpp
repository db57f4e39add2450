// Economy's decay-step pair solves of a contour circuit's two generators
// side by side in vector lanes, the four junction solves of each evaluation
// (both generators' feed and clamp junctions) in the four lanes of one
// solve. Each lane runs the iterations of the scalar pair Newton (economy's
// junction solves, trapezoidal residual, 2x2 step), with the loop counts
// and exits of its own generator or junction kept as lane masks, so a
// lane's result has the bits the scalar solve gives it. A lane that meets a
// case the lanes do not cover (a junction without series resistance, a
// junction drive that is not a number, an exponent argument outside the fast
// exponential's polynomial range) is marked left, for the caller to solve
// alone.
#pragma once

#include <cstddef>
#include <span>

#include "korvel-core/voice/contour/contour.hpp"

namespace korvel {

// One lane: the generator's residual context (economy) with the starts of
// its junction solves in feed_vbe and clamp_vbe, and the pair's start.
struct ContourPairLane {
  const ContourPairContext* ctx;
  double a0;  // capacitor start, V
  double b0;  // decay node start, V
};

struct ContourPairLaneResult {
  double a;                  // capacitor, V
  double b;                  // decay node, V
  ContourPairResidual last;  // last evaluation, its junctions moved by the last step
  bool solved;               // finite, capacitor not below the negative rail
  bool left;                 // not solved in lanes: solve it alone
};

inline constexpr std::size_t kContourPairLanes = 2;

// The pair Newton of each lane: at most `steps` iterations, the decay
// node's correction clamped to 0.2 V, stop on both corrections below the
// pair tolerance or an iterate that is not finite. At most two lanes, the
// generators of one circuit: the devices, the release and sense nodes and
// the release path are the first lane's. The lanes take fast_exp, as the
// scalar solve does under economy's fast-math flag. [audio]
void contour_pair_newton_lanes(std::span<const ContourPairLane> lanes, int steps,
                               std::span<ContourPairLaneResult> results) noexcept;

}  // namespace korvel
