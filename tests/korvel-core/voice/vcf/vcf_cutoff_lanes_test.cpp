// The cutoff solve in lanes gives each lane the bits vcf_cutoff_current gives
// it under the lane's flag: node voltages inside the drive table, in its end
// intervals, below and above it, non-finite controls, groups of one to nine
// with the cases rotated through the lanes and the flags mixed.
// test-traits: threads
#include "korvel-core/voice/vcf/vcf_cutoff_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The voice's cutoff-node conductance with the keyboard through 300 kOhm, S.
constexpr double kNode =
    1 / (327.0304 + 1800) + 1 / 200000.0 + 1 / 47000.0 + 1 / 33000.0 + 1e-5 + 1 / 300000.0;

const DriveTable& drive_table() {
  static const std::shared_ptr<const DriveTable> table = vcf_drive_table(DriveParams{}, 25);
  return *table;
}

struct Case {
  const char* what;
  double source_current;  // A
  double conductance;     // S
};

// Node voltages (a / b to start with) where the reads fall.
const Case kCases[] = {
    {"inside, middle", 0.1 * kNode, kNode},
    {"inside, low", -0.55 * kNode, kNode},
    {"inside, high", 0.62 * kNode, kNode},
    {"on a table point", 0.0, kNode},
    {"first interval", -0.7995 * kNode, kNode},
    {"last interval", 0.7996 * kNode, kNode},
    {"below", -1.3 * kNode, kNode},
    {"above", 1.7 * kNode, kNode},
    {"far above: the exponential's argument past 700", 1e7 * kNode, kNode},
    {"far below", -1e7 * kNode, kNode},
    {"huge", 1e300, kNode},
    {"infinite", kInf, kNode},
    {"minus infinite", -kInf, kNode},
    {"NaN source", kNaN, kNode},
    {"NaN conductance", 1e-5, kNaN},
    {"no conductance", 1e-5, 0.0},
    {"nothing at all", 0.0, 0.0},
    {"negative conductance", 1e-5, -kNode},
};
constexpr std::size_t kCaseCount = std::size(kCases);

CutoffCurrent alone(const CutoffLaneInput& in) {
  const FastMathScope scope(in.fast);
  return vcf_cutoff_current(*in.table, in.source_current, in.conductance);
}

TEST(CutoffLanes, EachLaneHasTheBitsOfTheScalarSolve) {
  const DriveTable& t = drive_table();
  // The far cases take the exponential outside the fast form's range.
  for (const std::size_t c : {8, 9}) {
    const double tail =
        alone({&t, kCases[c].source_current, kCases[c].conductance, true}).tail_current;
    EXPECT_TRUE(!(tail < std::exp(700.0)) || !(tail > std::exp(-700.0))) << kCases[c].what;
  }
  for (std::size_t size = 1; size <= 9; ++size) {
    for (std::size_t first = 0; first < kCaseCount; ++first) {
      for (const int flags : {0, 1, 2}) {  // all fast, none fast, alternating
        std::vector<CutoffLaneInput> in(size);
        for (std::size_t l = 0; l < size; ++l) {
          const Case& c = kCases[(first + 5 * l) % kCaseCount];
          const bool fast = flags == 0 || (flags == 2 && l % 2 == 0);
          in[l] = {&t, c.source_current, c.conductance, fast};
        }
        std::vector<CutoffCurrent> out(size);
        const FastMathScope outer(true);
        vcf_cutoff_current_lanes(in, out);
        EXPECT_TRUE(*fast_math_flag());
        for (std::size_t l = 0; l < size; ++l) {
          const CutoffCurrent expected = alone(in[l]);
          const Case& c = kCases[(first + 5 * l) % kCaseCount];
          EXPECT_EQ(bits_of(out[l].tail_current), bits_of(expected.tail_current))
              << c.what << ", lane " << l << " of " << size << ", flags " << flags;
          EXPECT_EQ(bits_of(out[l].node_voltage), bits_of(expected.node_voltage))
              << c.what << ", lane " << l << " of " << size << ", flags " << flags;
        }
      }
    }
  }
}

TEST(CutoffLanes, ASweepOverTheTableKeepsEveryLanesBits) {
  // Node voltages from -0.85 V to 0.85 V in steps that fall between the
  // table's points, four to a call, each lane at another voltage.
  const DriveTable& t = drive_table();
  for (const bool fast : {true, false}) {
    for (int n = 0; n < 4000; n += 4) {
      CutoffLaneInput in[4];
      for (int l = 0; l < 4; ++l) {
        const double x = -0.85 + 1.7 * (n + 1000 * l % 4000) / 4000.0 + 1.3e-7;
        in[l] = {&t, x * kNode, kNode, fast};
      }
      CutoffCurrent out[4];
      vcf_cutoff_current_lanes(in, out);
      for (int l = 0; l < 4; ++l) {
        const CutoffCurrent expected = alone(in[l]);
        ASSERT_EQ(bits_of(out[l].tail_current), bits_of(expected.tail_current))
            << in[l].source_current / kNode << " V, fast " << fast;
        ASSERT_EQ(bits_of(out[l].node_voltage), bits_of(expected.node_voltage))
            << in[l].source_current / kNode << " V, fast " << fast;
      }
    }
  }
}

TEST(CutoffLanes, ATableOfAnotherSizeIsSolvedAlone) {
  // A table the lanes do not know (two points, as a hand-made table might
  // be) beside the drive table: both lanes as alone.
  DriveTable small = drive_table();
  small.input_current = {1e-7, 2e-7};
  small.ln_tail_current = {-12.0, -11.0};
  const CutoffLaneInput in[] = {{&small, 0.1 * kNode, kNode, true},
                                {&drive_table(), 0.1 * kNode, kNode, true},
                                {&drive_table(), -0.2 * kNode, kNode, false}};
  CutoffCurrent out[3];
  vcf_cutoff_current_lanes(in, out);
  for (std::size_t l = 0; l < 3; ++l) {
    const CutoffCurrent expected = alone(in[l]);
    EXPECT_EQ(bits_of(out[l].tail_current), bits_of(expected.tail_current)) << l;
    EXPECT_EQ(bits_of(out[l].node_voltage), bits_of(expected.node_voltage)) << l;
  }
}

TEST(CutoffLanesDeathTest, StopsOnMismatchedSpans) {
  const CutoffLaneInput in[] = {{&drive_table(), 0, kNode, true}};
  CutoffCurrent out[2];
  EXPECT_DEATH(vcf_cutoff_current_lanes(in, out), "one output per input");
}

}  // namespace
}  // namespace korvel
