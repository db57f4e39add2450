// The line bank against single delay lines fed the same samples: every lane
// must read exactly what DelayLine::read gives for its line, before the lines
// have filled, after they wrap and after a clear.
#include "korvel/fx/line_bank.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvel/fx/delay_line.hpp"

// The four-lane reads are inlined here; the note that 32-byte vectors pass
// differently without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvel {
namespace {

using Two = double __attribute__((vector_size(16)));
using Four = double __attribute__((vector_size(32)));

constexpr std::size_t kCells = 11;

// Four lines of kCells cells: the bank and single lines side by side.
struct Rig {
  LineBank<4> bank{kCells};
  std::array<DelayLine, 4> lines{DelayLine(kCells), DelayLine(kCells), DelayLine(kCells),
                                 DelayLine(kCells)};
  int written = 0;

  void write(int count) {
    for (int n = 0; n < count; ++n, ++written) {
      std::array<double, 4> x;
      for (std::size_t k = 0; k < 4; ++k) {
        x[k] = 100.0 * static_cast<double>(k + 1) + written + 0.25 * static_cast<double>(n % 3);
        lines[k].write(x[k]);
      }
      bank.write(x);
    }
  }
  void clear() {
    bank.clear();
    for (DelayLine& line : lines) line.clear();
  }
};

// Whole and fractional delays, the ends of the range and beyond them, the
// wrap past cell 0 and a NaN.
std::vector<double> probe_delays() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> d = {std::numeric_limits<double>::quiet_NaN(), -kInf, -2.0, 0.0, 1e300, kInf};
  for (double x = 0.5; x <= static_cast<double>(kCells); x += 0.375) d.push_back(x);
  return d;
}

void expect_lanes_match(const Rig& rig, const char* stage) {
  for (const double delay : probe_delays()) {
    // Four lanes over lines 0..3 with four different delays.
    const Four four = {delay, delay + 0.5, delay + 1.25, delay * 0.5};
    Four got4;
    rig.bank.read(four, got4);
    for (std::size_t l = 0; l < 4; ++l)
      EXPECT_EQ(got4[l], rig.lines[l].read(four[l]))
          << stage << " delay " << four[l] << " lane " << l;
    // Two lanes starting at line 3: lines 3 and 0.
    const Two two = {delay, delay + 2.0};
    Two got2;
    rig.bank.read<3>(two, got2);
    EXPECT_EQ(got2[0], rig.lines[3].read(two[0])) << stage << " delay " << two[0];
    EXPECT_EQ(got2[1], rig.lines[0].read(two[1])) << stage << " delay " << two[1];
  }
  for (std::size_t k = 0; k < 4; ++k)
    EXPECT_EQ(rig.bank.oldest(k), rig.lines[k].oldest()) << stage << " line " << k;
}

TEST(LineBank, ReadsWhatSingleLinesReadThroughFillingWrappingAndClearing) {
  Rig rig;
  EXPECT_EQ(rig.bank.size(), kCells);
  expect_lanes_match(rig, "fresh");
  const struct {
    const char* stage;
    int writes;
    bool clear_first;
  } steps[] = {
      {"partly filled", 5, false}, {"one short of full", 5, false},
      {"just full", 1, false},     {"wrapped", 7, false},
      {"cleared", 0, true},        {"refilling", 3, false},
      {"cleared again", 4, true},  {"wrapped twice", 2 * static_cast<int>(kCells) + 3, false},
  };
  for (const auto& step : steps) {
    if (step.clear_first) rig.clear();
    rig.write(step.writes);
    expect_lanes_match(rig, step.stage);
  }
}

TEST(LineBank, ClearedLinesReadSilenceUntilWrittenAgain) {
  LineBank<2> bank(6);
  for (int i = 1; i <= 9; ++i) bank.write(Two{static_cast<double>(i), -static_cast<double>(i)});
  bank.clear();
  for (double d = 1.0; d <= 4.0; d += 0.5) {
    Two got;
    bank.read(Two{d, d}, got);
    EXPECT_EQ(got[0], 0.0) << d;
    EXPECT_EQ(got[1], 0.0) << d;
  }
  bank.write(Two{7.0, -7.0});
  Two one;
  bank.read(Two{1.0, 1.5}, one);
  EXPECT_EQ(one[0], 7.0);
  EXPECT_EQ(one[1], -3.5);  // half of the new -7 and an old cell that reads 0
}

}  // namespace
}  // namespace korvel
