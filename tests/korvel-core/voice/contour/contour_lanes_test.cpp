// The decay step's pair solve in lanes against the scalar iteration on
// contour_pair_residual: every lane has the bits of its own solve whatever
// its neighbours do, in groups of one to four, and a lane the lanes do not
// cover is left to the caller without disturbing the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvel-core/voice/contour/contour.hpp"
#include "korvel-core/voice/contour/contour_lanes.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kSteps = 100;

// An economy circuit part-way through a note, with its bias.
struct Circuit {
  Contours contours;
  std::array<ContourBias, 2> bias;
  std::array<double, 2> decay;  // ohm
};

// A generator of a circuit with its pair's start; sense overrides the
// circuit's sense node when finite.
struct PairCase {
  const Circuit* circuit;
  int g;
  bool release_path;
  double a0, b0;
  double sense = kNaN;
};

ContourPairContext context_of(const PairCase& p) {
  const Contours& c = p.circuit->contours;
  const ContourGeneratorState& st = c.generators[p.g];
  const Contours::DeviceCache& d = *c.device_cache;
  const double rd = p.circuit->decay[p.g] + 5;
  const double release_node = p.release_path ? c.sense - 0.3 : c.sense;
  const double i_y =
      p.release_path
          ? d.release.is *
                (std::exp(contour_cap80((st.capacitor - release_node) / d.release.n_vt)) - 1)
          : 0.0;
  return ContourPairContext{c,
                            p.g == 0 ? c.filter_params : c.loudness_params,
                            p.circuit->bias[p.g],
                            d.switch_device,
                            d.clamp_device,
                            d.release,
                            rd,
                            (st.decay_node - st.capacitor) / rd - i_y,
                            release_node,
                            st.capacitor,
                            std::isfinite(p.sense) ? p.sense : c.sense,
                            p.release_path,
                            st.feed_vbe,
                            st.clamp_vbe,
                            true};
}

// Circuits after notes of several settings, held, released and retriggered.
std::vector<Circuit> circuits() {
  struct Note {
    ContourControls k;
    int ticks_on, ticks_off;
  };
  const Note notes[] = {{ContourControls{0, 1e5, 0.5, 0, 1e5, 0.5, 1, 0}, 40, 0},
                        {ContourControls{1e5, 3e4, 0.6, 1e5, 3e4, 0.6, 0, 0}, 400, 0},
                        {ContourControls{2e5, 1e4, 0.2, 0, 2e5, 1.0, 1, 1}, 300, 20},
                        {ContourControls{1e4, 1e3, 0.3, 1e4, 1e3, 0.3, 0, 0}, 900, 3},
                        {ContourControls{1e3, 6e5, 0.7, 1e3, 6e5, 0.7, 1, 0}, 2000, 0}};
  std::vector<Circuit> out;
  for (const Note& n : notes) {
    Contours c(48000);
    c.apply_quality(Quality::Economy);
    c.dt = 8 / 48000.0;
    for (int i = 0; i < 200; ++i) c.tick(0, n.k);
    for (int i = 0; i < n.ticks_on; ++i) c.tick(1, n.k);
    for (int i = 0; i < n.ticks_off; ++i) c.tick(0, n.k);
    out.push_back(Circuit{c, c.update_settings(n.k), {n.k.filter_decay, n.k.loudness_decay}});
  }
  return out;
}

// Each generator of a circuit with both release paths, from its capacitor
// voltage moved by 0.1 mV and by 50 mV (more iterations).
std::vector<PairCase> generators_of(const Circuit& c, bool release_path) {
  std::vector<PairCase> out;
  for (const double move : {1e-4, 5e-2}) {
    for (int g = 0; g < 2; ++g) {
      const ContourGeneratorState& st = c.contours.generators[g];
      out.push_back(PairCase{&c, g, release_path, st.capacitor + move, st.decay_node});
    }
  }
  return out;
}

// The decay step's first pair solve, one generator alone, with the fast
// exponential as economy's tick has it.
ContourPairLaneResult scalar_solve(const PairCase& p) {
  const FastMathScope fast(true);
  ContourPairContext ctx = context_of(p);
  ContourPairLaneResult out{p.a0, p.b0, {}, false, false};
  for (int n = 0; n < kSteps; ++n) {
    const ContourPairResidual r = contour_pair_residual(ctx, out.a, out.b);
    out.last = r;
    const double det = r.j00 * r.j11 - r.j01 * r.j10;
    const double d0 = (r.f0 * r.j11 - r.j01 * r.f1) / det;
    const double d1 = std::clamp((r.j00 * r.f1 - r.j10 * r.f0) / det, -0.2, 0.2);
    out.a -= d0;
    out.b -= d1;
    out.last.feed_vbe += out.last.feed_dv * -d1;
    out.last.clamp_vbe += out.last.clamp_dv * -d1;
    if (std::isfinite(out.last.feed_vbe) && std::isfinite(out.last.clamp_vbe)) {
      ctx.feed_vbe = out.last.feed_vbe;
      ctx.clamp_vbe = out.last.clamp_vbe;
    }
    const double tol = ctx.c.pair_tolerance;
    if (std::fabs(d0) < tol && std::fabs(d1) < tol) break;
    if (!std::isfinite(out.a) || !std::isfinite(out.b)) break;
  }
  out.solved = std::isfinite(out.a) && std::isfinite(out.b) && out.a >= ctx.c.rail_negative;
  return out;
}

std::uint64_t bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

void expect_same(const ContourPairLaneResult& lane, const ContourPairLaneResult& alone,
                 std::size_t index) {
  EXPECT_FALSE(lane.left) << index;
  EXPECT_EQ(lane.solved, alone.solved) << index;
  const double got[] = {lane.a,
                        lane.b,
                        lane.last.f0,
                        lane.last.f1,
                        lane.last.j00,
                        lane.last.j11,
                        lane.last.feed_vbe,
                        lane.last.clamp_vbe,
                        lane.last.feed_dv,
                        lane.last.clamp_dv};
  const double want[] = {alone.a,
                         alone.b,
                         alone.last.f0,
                         alone.last.f1,
                         alone.last.j00,
                         alone.last.j11,
                         alone.last.feed_vbe,
                         alone.last.clamp_vbe,
                         alone.last.feed_dv,
                         alone.last.clamp_dv};
  for (std::size_t i = 0; i < std::size(got); ++i) {
    EXPECT_EQ(bits(got[i]), bits(want[i])) << "case " << index << " field " << i;
  }
}

// The lanes' solves of `group`.
std::vector<ContourPairLaneResult> in_lanes(const std::vector<const PairCase*>& group) {
  std::vector<ContourPairContext> contexts;
  contexts.reserve(group.size());
  std::vector<ContourPairLane> lanes;
  for (const PairCase* p : group) {
    contexts.push_back(context_of(*p));
    lanes.push_back(ContourPairLane{&contexts.back(), p->a0, p->b0});
  }
  std::vector<ContourPairLaneResult> results(group.size());
  contour_pair_newton_lanes(lanes, kSteps, results);
  return results;
}

TEST(ContourPairLanes, EveryLaneHasTheBitsOfItsOwnSolve) {
  // Alone, and beside every other generator of its circuit in either lane.
  const std::vector<Circuit> all = circuits();
  for (const Circuit& c : all) {
    for (const bool release_path : {true, false}) {
      const std::vector<PairCase> cases = generators_of(c, release_path);
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const ContourPairLaneResult alone = scalar_solve(cases[i]);
        expect_same(in_lanes({&cases[i]})[0], alone, i);
        for (std::size_t j = 0; j < cases.size(); ++j) {
          expect_same(in_lanes({&cases[i], &cases[j]})[0], alone, i);
          expect_same(in_lanes({&cases[j], &cases[i]})[1], alone, i);
        }
      }
    }
  }
}

TEST(ContourPairLanes, LanesOutsideTheFastFormsAreLeftAlone) {
  const std::vector<Circuit> all = circuits();
  const std::vector<PairCase> cases = generators_of(all[1], true);
  // A start that is not a number beside a solve that stays in lanes.
  PairCase nan_start = cases[1];
  nan_start.b0 = kNaN;
  const std::vector<ContourPairLaneResult> one = in_lanes({&cases[0], &nan_start});
  expect_same(one[0], scalar_solve(cases[0]), 0);
  EXPECT_TRUE(one[1].left);
  // A sense node far above the supply, whose release diode's exponent lies
  // beyond the fast exponential.
  PairCase far_a = cases[0];
  PairCase far_b = cases[1];
  far_a.sense = far_b.sense = 200;
  const std::vector<ContourPairLaneResult> two = in_lanes({&far_a, &far_b});
  EXPECT_TRUE(two[0].left);
  EXPECT_TRUE(two[1].left);
}

}  // namespace
}  // namespace korvel
