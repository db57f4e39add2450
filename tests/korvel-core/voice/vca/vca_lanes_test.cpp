// VCAs run side by side in lanes give each VCA the bits it would have had
// alone: groups of two to four, different inputs and control sweeps per lane,
// a VCA outside the fast qualities, a VCA on its first fast sample, a lane
// whose input turns NaN for one sample and jumps that move the tanh memory,
// economy lanes alone and beside standard ones; the control side's copies on
// the table beside exact ones, with forced sources, controls outside the
// table and NaN; economy's logarithm in lanes and alone, and against the
// exact one.
// test-traits: threads
#include "korvel-core/voice/vca/vca_lanes.hpp"

#include "korvel-core/voice/common/log_economy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvel {
namespace {

constexpr double kRate = 48000;
constexpr double kPi = 3.141592653589793;

struct Lane {
  bool fast;             // the audio copy's flag (quality != precise)
  double frequency;      // Hz of the input's sine
  double amplitude;      // V
  double control;        // V, the middle of the swept control voltage
  bool nan_at_300;       // one NaN input at sample 300
  bool jumps;            // the input steps by 2 V every 250 samples
  bool economy = false;  // the audio copy's economy flag (its logarithm)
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

VcaPair make_pair(const Lane& lane) {
  static const VcaParams trimmed = Vca::trim(default_vca_params);
  Vca vca(trimmed, kRate, 0);
  vca_table(vca);
  VcaPair p{vca, vca};
  p.control.economy = lane.fast;
  p.control.fast = lane.fast;
  p.audio.fast = lane.fast;
  p.audio.economy = lane.economy;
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
  // Economy lanes: all four (the logarithm in lanes) or beside standard ones.
  const Lane ea{true, 440, 2.0, 4, false, false, true};
  const Lane eb{true, 110, 2.5, 7, false, true, true};
  const Lane ec{true, 800, 0.7, 1, true, false, true};
  // Economy and standard lanes run apart: groups of one, two and three of a
  // quality beside the other.
  const std::vector<std::vector<Lane>> groups = {
      {a, b},       {a, b, c},  {a, b, c, a},     {c, precise, b},     {precise, a},
      {b, b, b, c}, {ea, eb},   {ea, eb, ec, ea}, {ea, b, ec},         {precise, ec, eb},
      {ea, eb, ec}, {ea, a, b}, {eb, ec, ea, b},  {ec, precise, a, ea}};
  constexpr std::size_t kSamples = 2000;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<Lane>& group = groups[g];
    const std::size_t n = group.size();
    std::vector<VcaPair> lanes, alone;
    for (const Lane& lane : group) lanes.push_back(make_pair(lane));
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

// How a control copy of a group is set and driven.
struct ControlLane {
  bool economy;     // the table path; otherwise the exact solves (standard)
  bool table;       // the shared table attached
  double forced;    // NaN: the default source; else volts forced through 0 ohm
  double control;   // V, the middle of the swept control voltage
  bool nan_at_100;  // a NaN control voltage at sample 100
};

bool same_control_state(const Vca& a, const Vca& b) {
  bool ok = same(a.top_drop, b.top_drop) && same(a.bias_node, b.bias_node) && same(a.ia, b.ia) &&
            same(a.ib, b.ib) && same(a.ic, b.ic) && same(a.vs2, b.vs2) && same(a.vs1, b.vs1) &&
            same(a.i1, b.i1) && same(a.i2, b.i2) && same(a.i3, b.i3) && same(a.i4, b.i4) &&
            same(a.last_x, b.last_x) && a.counter == b.counter;
  for (std::size_t k = 0; k < 3; ++k) {
    ok = ok && same(a.stage[k].current, b.stage[k].current) &&
         same(a.stage[k].base_current, b.stage[k].base_current) &&
         same(a.stage[k].s, b.stage[k].s) && same(a.tail_vbe_vbc[k][0], b.tail_vbe_vbc[k][0]) &&
         same(a.tail_vbe_vbc[k][1], b.tail_vbe_vbc[k][1]);
  }
  return ok;
}

TEST(VcaLanes, ControlCopiesKeepTheBitsOfTheirControlAlone) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  const ControlLane a{true, true, kNone, 4, false};
  const ControlLane b{true, true, kNone, 7.5, true};
  // Sweeps past both ends of the table (-1..9 V).
  const ControlLane low{true, true, kNone, -1.5, false};
  const ControlLane high{true, true, kNone, 9.5, false};
  const ControlLane forced{true, true, 6.5, 3, false};       // the second grid
  const ControlLane forced_top{true, true, 11.5, 5, false};  // beyond its sources
  const ControlLane exact{false, true, kNone, 5, false};
  const ControlLane no_table{true, false, kNone, 2, false};
  const std::vector<std::vector<ControlLane>> groups = {{a},
                                                        {a, b},
                                                        {a, b, low},
                                                        {low, high, a, b},
                                                        {forced, a},
                                                        {forced_top, b},
                                                        {exact, a, forced},
                                                        {no_table, exact},
                                                        {b, exact},
                                                        {a, no_table, b, forced}};
  constexpr std::size_t kSamples = 600;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<ControlLane>& group = groups[g];
    const std::size_t n = group.size();
    std::vector<Vca> lanes;
    for (const ControlLane& lane : group) {
      static const VcaParams trimmed = Vca::trim(default_vca_params);
      Vca v(trimmed, kRate, 0);
      if (lane.table) vca_table(v);
      v.economy = lane.economy;
      v.fast = true;
      if (!std::isnan(lane.forced)) {
        v.params.v_src = lane.forced;
        v.params.r_src = 0;
      }
      lanes.push_back(v);
    }
    std::vector<Vca> alone = lanes;
    std::size_t first_difference = kSamples;
    for (std::size_t s = 0; s < kSamples && first_difference == kSamples; ++s) {
      std::array<Vca*, kVcaLanes> vcas;
      std::array<double, kVcaLanes> xs;
      std::array<VcaOperatingPoint, kVcaLanes> ops;
      std::array<VcaOperatingPoint*, kVcaLanes> op_pointers;
      for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(s) / kRate;
        xs[i] = group[i].nan_at_100 && s == 100
                    ? std::numeric_limits<double>::quiet_NaN()
                    : group[i].control + 2 * std::sin(2 * kPi * 40 * t + static_cast<double>(i));
        vcas[i] = &lanes[i];
        op_pointers[i] = &ops[i];
      }
      vca_control_lanes(std::span(vcas.data(), n), std::span(xs.data(), n),
                        std::span(op_pointers.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        const VcaOperatingPoint expected = alone[i].control(xs[i]);
        bool ok = same(ops[i].ia, expected.ia) && same(ops[i].ib, expected.ib) &&
                  same(ops[i].ic, expected.ic) && same(ops[i].vs2, expected.vs2) &&
                  same(ops[i].bias_node, expected.bias_node);
        for (std::size_t k = 0; k < 3; ++k) {
          const VcaOperatingPoint::Stage& x = ops[i].stage[k];
          const VcaOperatingPoint::Stage& y = expected.stage[k];
          ok = ok && same(x.alpha, y.alpha) && same(x.base_current, y.base_current) &&
               same(x.s, y.s) && same(x.nvt, y.nvt) && same(x.vt, y.vt);
        }
        ok = ok && same_control_state(lanes[i], alone[i]);
        if (!ok) {
          first_difference = s;
          ADD_FAILURE() << "copy " << i << " of group " << g << " at sample " << s;
        }
      }
    }
    EXPECT_EQ(first_difference, kSamples) << "group " << g;
  }
}

TEST(VcaLanes, EconomyLogarithmIsWithinAnUlpAndTheSameInLanes) {
  // Ratios near 1 (the Early factors'), the reduction's edges at sqrt(2)
  // and powers of two, the normal range's ends, and arguments that take
  // the exact logarithm (subnormal, 0, negative, infinite, NaN).
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> xs = {1.0,
                            0.5,
                            2.0,
                            4.0,
                            0.25,
                            1.4142135623730951,
                            0.7071067811865476,
                            1e-300,
                            1e300,
                            DBL_MIN,
                            DBL_MAX,
                            3.0,
                            10.0,
                            0.1,
                            5e-324,
                            0.0,
                            -0.0,
                            -1.0,
                            kInf,
                            -kInf,
                            std::numeric_limits<double>::quiet_NaN()};
  for (int e = 1; e <= 16; ++e) {
    xs.push_back(1 + std::ldexp(1.0, -3 * e));
    xs.push_back(1 - std::ldexp(1.0, -3 * e));
  }
  for (const double edge : {1.4142135623730951, 0.7071067811865476, 1.0, 2.0}) {
    xs.push_back(std::nextafter(edge, 0.0));
    xs.push_back(std::nextafter(edge, kInf));
  }
  for (int i = 0; i < 2000; ++i) xs.push_back(std::exp(-20 + 0.02 * i + 1e-3 * std::sin(i)));
  while (xs.size() % kVcaLanes != 0) xs.push_back(1.0);

  for (std::size_t i = 0; i < xs.size(); i += kVcaLanes) {
    lanes::V x;
    for (std::size_t l = 0; l < kVcaLanes; ++l) x[l] = xs[i + l];
    const lanes::V lane_log = lanes::log_economy_lanes(x);
    const lanes::M in_range = lanes::log_economy_in_range(x);
    for (std::size_t l = 0; l < kVcaLanes; ++l) {
      const double v = xs[i + l];
      const double got = log_economy(v);
      const double exact = std::log(v);
      const bool normal = v >= DBL_MIN && v <= DBL_MAX;
      EXPECT_EQ(in_range[l] != 0, normal) << v;
      if (normal) {
        EXPECT_TRUE(same(lane_log[l], got)) << v << ": " << lane_log[l] << " in lanes, " << got;
        const double ulp = std::nextafter(std::fabs(exact), kInf) - std::fabs(exact);
        EXPECT_LE(std::fabs(got - exact), ulp) << v << ": " << got << " against " << exact;
      } else {
        EXPECT_TRUE(same(got, exact)) << v;
      }
    }
  }
}

}  // namespace
}  // namespace korvel
