// Filters ticked side by side in lanes give each filter the bits it would
// have ticked alone: groups of two to four, different emphasis and inputs per
// lane, a filter outside economy in the group, a lane that turns NaN, and
// filters whose cutoff takes them in and out of half steps; and a group that
// holds its lanes across runs, also while the cutoffs hold still.
#include "korvel-core/voice/vcf/vcf_lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/vcf_voice_filter.hpp"

namespace korvel {
namespace {

using test::kMixerConductance;
using test::voice_filter;

constexpr double kRate = 48000;
constexpr double kPi = 3.141592653589793;

struct Lane {
  Quality quality;
  double emphasis;
  double frequency;  // Hz of the input's sawtooth
  double cutoff;     // A, the middle of the swept tail current
  bool nan_at_500;   // one NaN input current at sample 500
  // What the lanes' front must also take from each filter's own forms.
  double cutoff_limit = 16000;  // Hz; 0: no prewarp
  bool odd_cutoffs = false;     // a NaN, a 0 and a subnormal cutoff current now and then
};

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

VcfLaneInput input(const Lane& lane, std::size_t n) {
  const double t = static_cast<double>(n) / kRate;
  const double phase = lane.frequency * t - std::floor(lane.frequency * t);
  double current = (2 * phase - 1) * 4e-4;  // about +-2 V behind the mixer
  if (lane.nan_at_500 && n == 500) current = kNan;
  // A slow sweep of the cutoff current over two decades, changing every
  // sample (a new bias point each time), held still for stretches.
  const double sweep = n % 2000 < 1500 ? std::sin(2 * kPi * 3 * t) : 0.25;
  double cutoff = lane.cutoff * std::exp(2.3 * sweep);
  if (lane.odd_cutoffs && n % 97 < 3) cutoff = std::array{kNan, 0.0, 1e-310}[n % 97];
  return {current, kMixerConductance, cutoff};
}

Vcf lane_filter(const Lane& l) {
  Vcf f = voice_filter(kRate, l.quality, l.emphasis);
  f.cutoff_limit = l.cutoff_limit;
  return f;
}

// Each lane's filter twice: one to tick in lanes, one alone.
struct Filters {
  explicit Filters(const std::vector<Lane>& group) {
    for (const Lane& l : group) {
      alone.push_back(lane_filter(l));
      lanes.push_back(alone.back());
    }
    for (Vcf& f : lanes) pointers.push_back(&f);
  }
  std::vector<Vcf> alone, lanes;
  std::vector<Vcf*> pointers;
};

// Equal bits; any two NaNs count as equal (the sign and payload of a NaN
// follow the operand order the compiler chose, and a filter that has turned
// NaN is replaced by the engine anyway).
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

bool same(const LadderState& a, const LadderState& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

TEST(VcfLanes, EachLaneKeepsTheBitsOfItsFilterTickedAlone) {
  const Lane eco_a{Quality::Economy, 0.0, 110, 2e-5, false};
  const Lane eco_b{Quality::Economy, 0.7, 220, 5e-5, false};
  const Lane eco_c{Quality::Economy, 1.0, 55, 1e-5, false};
  const Lane eco_d{Quality::Economy, 0.5, 330, 2e-4, false};
  const Lane eco_nan{Quality::Economy, 0.7, 220, 5e-5, true};
  const Lane standard{Quality::Standard, 0.7, 220, 5e-5, false};
  // Swept through the corner of economy's half steps (about 5.3e-4 A) with
  // the emphasis high enough for them, as eco_e is above 0.42 of its sweep.
  const Lane eco_open{Quality::Economy, 1.0, 440, 1.5e-3, false};
  const Lane eco_e{Quality::Economy, 0.8, 330, 2e-4, false};
  const std::vector<std::vector<Lane>> groups = {
      {eco_a, eco_b, eco_c, eco_d},
      {eco_a, eco_b},
      {eco_b, eco_c, eco_d},
      {eco_a, standard, eco_c},
      {eco_nan, eco_b, eco_c, eco_a},
      {eco_open, eco_a, eco_e, eco_b},
      {eco_open, eco_e},
  };
  constexpr std::size_t kSamples = 4000;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(g);
    const std::vector<Lane>& group = groups[g];
    Filters filters(group);
    std::vector<Vcf>& alone = filters.alone;
    std::vector<Vcf>& lanes = filters.lanes;
    const std::vector<Vcf*>& pointers = filters.pointers;
    std::vector<VcfLaneInput> in(group.size());
    std::vector<double> out(group.size());
    std::size_t nan_outputs = 0;
    // Samples in which some filters ran half steps and others whole
    // sub-steps, and in which all ran half steps.
    std::size_t mixed = 0;
    std::size_t all_halved = 0;
    for (std::size_t n = 0; n < kSamples; ++n) {
      for (std::size_t i = 0; i < group.size(); ++i) in[i] = input(group[i], n);
      vcf_tick_lanes(pointers, in, out);
      std::size_t halved = 0;
      for (const Vcf& f : lanes) halved += f.half_steps;
      mixed += halved > 0 && halved < group.size();
      all_halved += halved == group.size();
      for (std::size_t i = 0; i < group.size(); ++i) {
        const double expected =
            alone[i].tick(in[i].input_current, in[i].input_conductance, in[i].cutoff_current);
        nan_outputs += std::isnan(out[i]);
        ASSERT_TRUE(same(out[i], expected))
            << "lane " << i << " sample " << n << ": " << out[i] << " alone " << expected;
      }
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      EXPECT_TRUE(same(lanes[i].state, alone[i].state)) << i;
      EXPECT_TRUE(same(lanes[i].rates, alone[i].rates)) << i;
    }
    if (g == 4) {
      EXPECT_GT(nan_outputs, 0u) << "the NaN lane went through the lanes";
    }
    if (g >= 5) {
      EXPECT_GT(mixed, 0u);
    }
    if (g == 6) {
      EXPECT_GT(all_halved, 0u);
    }
  }
}

TEST(VcfLanes, LanesOutsideTheTablesAndFiltersTickingAloneBetweenKeepTheirBits) {
  // Tail currents beyond either end of the bias table, NaN, 0 and
  // subnormal cutoff currents, a filter without prewarp, and filters that
  // tick alone now and then between lane ticks (which must find their
  // bias point, prewarp and terms as their own ticks would leave them).
  const Lane above{Quality::Economy, 0.7, 220, 0.03, false};  // up to 0.3 A
  const Lane below{Quality::Economy, 0.5, 110, 2e-10, false};
  const Lane odd{Quality::Economy, 1.0, 55, 5e-5, false, 16000, true};
  const Lane flat{Quality::Economy, 0.3, 330, 5e-5, false, 0};
  const Lane plain{Quality::Economy, 0.0, 165, 2e-5, false};
  struct Group {
    std::vector<Lane> lanes;
    std::size_t alone_every;  // lane i ticks alone at samples n % alone_every == i; 0: never
  };
  const std::vector<Group> groups = {
      {{above, below, odd, flat}, 0},
      {{plain, above, odd}, 0},
      {{plain, odd, flat, below}, 5},
      {{plain, above}, 3},
  };
  constexpr std::size_t kSamples = 3000;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(g);
    const Group& group = groups[g];
    std::vector<Vcf> alone, lanes;
    for (const Lane& l : group.lanes) {
      alone.push_back(lane_filter(l));
      lanes.push_back(alone.back());
    }
    const std::size_t m = group.lanes.size();
    std::vector<VcfLaneInput> in(m);
    std::vector<double> out(m);
    for (std::size_t n = 0; n < kSamples; ++n) {
      for (std::size_t i = 0; i < m; ++i) in[i] = input(group.lanes[i], n);
      // The lane group of this sample: all but the filter that ticks alone.
      std::vector<Vcf*> pointers;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < m; ++i) {
        if (group.alone_every != 0 && n % group.alone_every == i) {
          out[i] =
              lanes[i].tick(in[i].input_current, in[i].input_conductance, in[i].cutoff_current);
          continue;
        }
        pointers.push_back(&lanes[i]);
        index.push_back(i);
      }
      std::vector<VcfLaneInput> group_in;
      for (const std::size_t i : index) group_in.push_back(in[i]);
      std::vector<double> group_out(index.size());
      vcf_tick_lanes(pointers, group_in, group_out);
      for (std::size_t k = 0; k < index.size(); ++k) out[index[k]] = group_out[k];
      for (std::size_t i = 0; i < m; ++i) {
        const double expected =
            alone[i].tick(in[i].input_current, in[i].input_conductance, in[i].cutoff_current);
        ASSERT_TRUE(same(out[i], expected))
            << "lane " << i << " sample " << n << ": " << out[i] << " alone " << expected;
      }
    }
    for (std::size_t i = 0; i < m; ++i) {
      EXPECT_TRUE(same(lanes[i].state, alone[i].state)) << i;
      EXPECT_TRUE(same(lanes[i].bias_point.stage_current[0], alone[i].bias_point.stage_current[0]));
      EXPECT_TRUE(same(lanes[i].prewarp, alone[i].prewarp)) << i;
    }
  }
}

TEST(VcfLanes, AGroupHoldingItsLanesAcrossRunsKeepsEachFiltersBits) {
  // A VcfLaneGroup over runs of several lengths holds the ladders' states
  // and the resamplers' histories in its lanes: filters going in and out of
  // half steps, one that leaves economy for a stretch (its resamplers
  // swapped out and back) and a group of one. After the last run each
  // filter goes on alone from what the group wrote back.
  const Lane eco_a{Quality::Economy, 0.0, 110, 2e-5, false};
  const Lane eco_b{Quality::Economy, 0.7, 220, 5e-5, false};
  const Lane eco_open{Quality::Economy, 1.0, 440, 1.5e-3, false};
  const Lane eco_e{Quality::Economy, 0.8, 330, 2e-4, false};
  struct Group {
    std::vector<Lane> lanes;
    bool standard_stretch;  // lane 1 runs standard from sample 900 to 1700
  };
  const std::vector<Group> groups = {
      {{eco_a, eco_b, eco_e, eco_open}, false},
      {{eco_b, eco_a, eco_e}, true},
      {{eco_open, eco_e}, false},
      {{eco_b}, false},
  };
  constexpr std::array<std::size_t, 5> kRuns = {128, 1, 37, 128, 5};
  constexpr std::size_t kSamples = 3000;
  constexpr std::size_t kAfter = 300;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(g);
    const std::vector<Lane>& group = groups[g].lanes;
    const std::size_t m = group.size();
    Filters filters(group);
    std::vector<Vcf>& alone = filters.alone;
    std::vector<Vcf>& lanes = filters.lanes;
    std::vector<VcfLaneInput> in(m);
    std::vector<double> out(m);
    VcfLaneGroup lane_group;
    std::size_t mixed = 0;
    std::size_t run = 0, run_end = 0;
    for (std::size_t n = 0; n < kSamples + kAfter; ++n) {
      const bool in_group = n < kSamples;
      if (in_group && n == run_end) {
        lane_group.begin(filters.pointers);
        run_end = std::min(kSamples, run_end + kRuns[run++ % kRuns.size()]);
      }
      if (groups[g].standard_stretch && (n == 900 || n == 1700)) {
        const Quality q = n == 900 ? Quality::Standard : Quality::Economy;
        lanes[1].apply_quality(q);
        alone[1].apply_quality(q);
      }
      for (std::size_t i = 0; i < m; ++i) in[i] = input(group[i], n);
      if (in_group) {
        lane_group.tick(in, out);
      } else {
        for (std::size_t i = 0; i < m; ++i) {
          out[i] =
              lanes[i].tick(in[i].input_current, in[i].input_conductance, in[i].cutoff_current);
        }
      }
      std::size_t halved = 0;
      for (const Vcf& f : lanes) halved += f.half_steps;
      mixed += halved > 0 && halved < m;
      for (std::size_t i = 0; i < m; ++i) {
        const double expected =
            alone[i].tick(in[i].input_current, in[i].input_conductance, in[i].cutoff_current);
        ASSERT_TRUE(same(out[i], expected))
            << "lane " << i << " sample " << n << ": " << out[i] << " alone " << expected;
      }
      if (in_group && n + 1 == run_end) lane_group.end();
    }
    for (std::size_t i = 0; i < m; ++i) {
      EXPECT_TRUE(same(lanes[i].state, alone[i].state)) << i;
      EXPECT_TRUE(same(lanes[i].rates, alone[i].rates)) << i;
    }
    if (g == 0 || g == 2) {
      EXPECT_GT(mixed, 0u);
    }
  }
}

TEST(VcfLanes, AGroupKeepsEachFiltersBitsWhileCutoffsHoldAndSettingsChange) {
  // A held group whose filters' cutoff currents hold still at staggered
  // times, so that one lane's cutoff moves while the others hold; and while
  // all hold, one filter's emphasis, input conductance, prewarp limit or
  // temperature changes alone, which the lanes' front must take up between
  // two samples. The second group has a filter that goes in and out of half
  // steps.
  const std::vector<std::vector<Lane>> groups = {
      {{Quality::Economy, 0.0, 110, 2e-5, false},
       {Quality::Economy, 0.7, 220, 5e-5, false},
       {Quality::Economy, 0.8, 330, 2e-4, false},
       {Quality::Economy, 0.5, 165, 1e-4, false}},
      {{Quality::Economy, 1.0, 440, 1.5e-3, false},
       {Quality::Economy, 0.0, 110, 2e-5, false},
       {Quality::Economy, 0.8, 330, 2e-4, false}},
  };
  // Lane l's cutoff holds where (n - 50 l) % 400 < 300: all hold where
  // n % 400 lies in [150, 300), and there the changes come.
  constexpr std::size_t kPeriod = 400;
  const auto holds = [](std::size_t l, std::size_t n) {
    return (n + kPeriod - 50 * l) % kPeriod < 300;
  };
  constexpr std::size_t kEmphasisAt = 1000, kConductanceAt = 1420, kLimitAt = 1830,
                        kTemperatureAt = 2220;
  static_assert(kEmphasisAt % kPeriod >= 150 && kTemperatureAt % kPeriod < 300);
  constexpr std::array<std::size_t, 5> kRuns = {128, 1, 37, 128, 5};
  constexpr std::size_t kSamples = 2800;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SCOPED_TRACE(g);
    const std::vector<Lane>& group = groups[g];
    const std::size_t m = group.size();
    Filters filters(group);
    VcfLaneGroup lane_group;
    std::vector<Vcf>& alone = filters.alone;
    std::vector<Vcf>& lanes = filters.lanes;
    std::vector<std::size_t> moved(m, 0);  // the sample each lane's cutoff last moved
    std::vector<VcfLaneInput> in(m);
    std::vector<double> out(m);
    std::size_t all_held = 0;
    std::size_t run = 0, run_end = 0;
    for (std::size_t n = 0; n < kSamples; ++n) {
      if (n == run_end) {
        lane_group.begin(filters.pointers);
        run_end = std::min(kSamples, run_end + kRuns[run++ % kRuns.size()]);
      }
      for (Vcf* f : {&lanes[1 % m], &alone[1 % m]}) {
        if (n == kEmphasisAt) f->params.emphasis_resistance = test::emphasis_resistance(0.6);
      }
      for (Vcf* f : {&lanes[2 % m], &alone[2 % m]}) {
        if (n == kLimitAt) f->cutoff_limit = 8000;
      }
      for (Vcf* f : {&lanes[0], &alone[0]}) {
        if (n == kTemperatureAt) f->temperature = 26;
      }
      bool held = true;
      for (std::size_t i = 0; i < m; ++i) {
        if (!holds(i, n)) moved[i] = n;
        held = held && holds(i, n);
        in[i] = input(group[i], moved[i]);
        in[i].input_current = input(group[i], n).input_current;
        if (i == 0 && n >= kConductanceAt && n < kConductanceAt + 10) {
          in[i].input_conductance = 2 * kMixerConductance;
        }
      }
      all_held += held;
      lane_group.tick(in, out);
      for (std::size_t i = 0; i < m; ++i) {
        const double expected =
            alone[i].tick(in[i].input_current, in[i].input_conductance, in[i].cutoff_current);
        ASSERT_TRUE(same(out[i], expected))
            << "lane " << i << " sample " << n << ": " << out[i] << " alone " << expected;
      }
      if (n + 1 == run_end) lane_group.end();
    }
    for (std::size_t i = 0; i < m; ++i) {
      EXPECT_TRUE(same(lanes[i].state, alone[i].state)) << i;
      EXPECT_TRUE(same(lanes[i].rates, alone[i].rates)) << i;
    }
    EXPECT_GT(all_held, 0u);
  }
}

}  // namespace
}  // namespace korvel
