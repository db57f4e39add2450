// VCAs run side by side in lanes give each VCA the bits it would have had
// alone: groups of two to four, different inputs and control sweeps per lane,
// a VCA outside the fast qualities, a VCA on its first fast sample, a lane
// whose input turns NaN for one sample and jumps that move the tanh memory.
#include "korvel-core/voice/vca_lanes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvel {
namespace {

constexpr double kRate = 48000;
constexpr double kPi = 3.141592653589793;

struct Lane {
  bool fast;         // the audio copy's flag (quality != precise)
  double frequency;  // Hz of the input's sine
  double amplitude;  // V
  double control;    // V, the middle of the swept control voltage
  bool nan_at_300;   // one NaN input at sample 300
  bool jumps;        // the input steps by 2 V every 250 samples
};

double input(const Lane& lane, std::size_t n) {
  if (lane.nan_at_300 && n == 300) return std::numeric_limits<double>::quiet_NaN();
  const double t = static_cast<double>(n) / kRate;
  double u = lane.amplitude * std::sin(2 * kPi * lane.frequency * t);
  if (lane.jumps && (n / 250) % 2 == 1) u += 2;
  return u;
}

// A control sweep over +-2 V around the lane's level, new every sample.
double control_voltage(const Lane& lane, std::size_t lane_index, std::size_t n) {
  const double t = static_cast<double>(n) / kRate;
  return lane.control + 2 * std::sin(2 * kPi * 7 * t + static_cast<double>(lane_index));
}

// The pair of copies a voice holds: the control copy follows a contour-like
// sweep and hands its operating point to the audio copy.
struct VcaPair {
  Vca control;
  Vca audio;
};

VcaPair make_pair(bool fast) {
  static const VcaParams trimmed = Vca::trim(default_vca_params);
  Vca vca(trimmed, kRate, 0);
  vca_table(vca);
  VcaPair p{vca, vca};
  p.control.economy = fast;
  p.control.fast = fast;
  p.audio.fast = fast;
  return p;
}

bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

void expect_same_state(const Vca& a, const Vca& b, const char* what) {
  EXPECT_TRUE(same(a.v_in, b.v_in) && same(a.v_comp, b.v_comp) && same(a.v_out, b.v_out) &&
              same(a.prev_t3, b.prev_t3))
      << what;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(same(a.tanh_state[k].h, b.tanh_state[k].h) &&
                same(a.tanh_state[k].cache.x, b.tanh_state[k].cache.x) &&
                same(a.tanh_state[k].cache.t, b.tanh_state[k].cache.t))
        << what << ", pair " << k;
  }
}

TEST(VcaLanes, EachLaneKeepsTheBitsOfItsVcaAlone) {
  const Lane a{true, 220, 1.5, 6, false, false};
  const Lane b{true, 55, 3.0, 2, false, true};
  const Lane c{true, 1000, 0.5, 8, true, false};
  const Lane precise{false, 330, 1.0, 5, false, false};
  const std::vector<std::vector<Lane>> groups = {{a, b},          {a, b, c},    {a, b, c, a},
                                                 {c, precise, b}, {precise, a}, {b, b, b, c}};
  constexpr std::size_t kSamples = 2000;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<Lane>& group = groups[g];
    const std::size_t n = group.size();
    std::vector<VcaPair> lanes, alone;
    for (const Lane& lane : group) lanes.push_back(make_pair(lane.fast));
    alone = lanes;
    std::vector<Vca*> vcas;
    for (VcaPair& p : lanes) vcas.push_back(&p.audio);
    std::size_t first_difference = kSamples;
    for (std::size_t s = 0; s < kSamples && first_difference == kSamples; ++s) {
      std::array<VcaOperatingPoint, kVcaLanes> ops;
      std::array<const VcaOperatingPoint*, kVcaLanes> op_pointers;
      std::array<double, kVcaLanes> u{}, y{};
      for (std::size_t i = 0; i < n; ++i) {
        ops[i] = lanes[i].control.control(control_voltage(group[i], i, s));
        op_pointers[i] = &ops[i];
        u[i] = input(group[i], s);
        // The lane sits at its first fast sample once, at sample 1000.
        if (s == 1000 && i == 0) {
          lanes[i].audio.prev_fast = 0;
          alone[i].audio.prev_fast = 0;
        }
      }
      vca_process_lanes(std::span(vcas.data(), n), std::span(u.data(), n),
                        std::span(op_pointers.data(), n), std::span(y.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        const VcaOperatingPoint op = alone[i].control.control(control_voltage(group[i], i, s));
        const double expected = alone[i].audio.process(u[i], op);
        if (!same(y[i], expected)) {
          first_difference = s;
          ADD_FAILURE() << "lane " << i << " of group " << g << " at sample " << s << ": " << y[i]
                        << " against " << expected;
        }
      }
    }
    EXPECT_EQ(first_difference, kSamples) << "group " << g;
    for (std::size_t i = 0; i < n; ++i) expect_same_state(lanes[i].audio, alone[i].audio, "state");
  }
}

}  // namespace
}  // namespace korvel
