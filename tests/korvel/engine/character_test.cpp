#include "korvel/engine/character.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <vector>

namespace {

using korvel::DriftOutputs;
using korvel::DriftSample;
using korvel::VoiceCharacter;

constexpr std::uint64_t kSeed = 0x4B6F7276656C;

// Golden values from an independent implementation of the generator
// (xorshift64*, 53-bit uniforms, one Box-Muller value per pair, the draw
// order offsets, filter offset, tolerances, slow states).
TEST(VoiceCharacter, ConstructionDrawsInOrderBitExact) {
  const VoiceCharacter c(kSeed, 0, 3, 6);
  EXPECT_EQ(c.offset[0], -0x1.9e7d79c0a16dep-2);
  EXPECT_EQ(c.offset[1], -0x1.7c2bdd837f956p-1);
  EXPECT_EQ(c.offset[2], 0x1.944889d69019bp-4);
  EXPECT_EQ(c.offset[3], 0x1.6ce9a0765f4a5p-1);
  EXPECT_EQ(c.tolerance[0], -0x1.9991a5b2911b6p-3);
  EXPECT_EQ(c.tolerance[5], -0x1.264bf47a56206p-1);
  EXPECT_EQ(c.tolerance[6], 0.0);  // only six drawn
  EXPECT_EQ(c.slow[0], 0x1.87cd224e9a332p-1);
  EXPECT_EQ(c.slow[3], -0x1.55dabe6f83968p-1);
  EXPECT_EQ(c.rng, 0xdaa4407ce2a5403full);  // after 14 deviates
  EXPECT_EQ(c.pan(), 0.0);
}

TEST(VoiceCharacter, TicksBitExactWithRefreshesEvery64Samples) {
  VoiceCharacter c(kSeed, 0, 3, 6);
  std::vector<DriftOutputs> out;
  for (int t = 0; t < 130; ++t) out.push_back(c.drift_tick(0.75, 48000.0));
  EXPECT_EQ(out[0].pitch[0], 0x1.aa6307d835be8p-2);
  EXPECT_EQ(out[0].pitch[1], -0x1.92183fdb02c3ap-2);
  EXPECT_EQ(out[0].pitch[2], 0x1.53f334cc7ba07p+0);
  EXPECT_EQ(out[63].pitch[0], 0x1.11e5faadc7c70p-2);
  EXPECT_EQ(out[64].pitch[2], 0x1.91387131496bap+0);
  EXPECT_EQ(out[129].pitch[0], 0x1.6dd36757c6aa0p-5);
  EXPECT_EQ(c.rng, 0x1087011c46b2fadcull);
  // The filter output moves only with the slow state: refreshed at ticks 1,
  // 65 and 129 (indices 0, 64, 128).
  EXPECT_EQ(out[0].filter, 0x1.bfc65e8f211b3p-7);
  for (int t = 1; t < 64; ++t) EXPECT_EQ(out[t].filter, out[0].filter) << t;
  EXPECT_EQ(out[64].filter, 0x1.c157b14577356p-7);
  for (int t = 65; t < 128; ++t) EXPECT_EQ(out[t].filter, out[64].filter) << t;
  EXPECT_EQ(out[129].filter, 0x1.bfa7e26b1a248p-7);
  EXPECT_EQ(out[128].filter, out[129].filter);
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// drift_block against drift_tick sample by sample: runs that start and end
// on either side of the slow walk's refreshes, a run longer than the gap
// between two, a rate change between runs, and fewer outputs (the one-by-one
// form), with the shares applied as the engine applies them.
TEST(VoiceCharacter, BlocksGiveTheBitsOfTicks) {
  struct Run {
    std::size_t length;
    double rate_hz;
  };
  const Run runs[] = {{1, 48000},  {62, 48000}, {2, 48000},   {128, 48000}, {64, 44100},
                      {77, 44100}, {0, 44100},  {128, 96000}, {5, 96000}};
  constexpr double kDepth = 0.9, kPitchShare = 0.75 / 0.9, kFilterShare = 0.4 / 0.9;
  for (const std::uint32_t outputs : {3u, 1u}) {
    VoiceCharacter block(kSeed, 2, outputs, 6), tick(kSeed, 2, outputs, 6);
    std::size_t sample = 0;
    for (const Run& run : runs) {
      std::vector<DriftSample> out(run.length);
      block.drift_block(kDepth, run.rate_hz, kPitchShare, kFilterShare, out);
      for (const DriftSample& s : out) {
        const DriftOutputs d = tick.drift_tick(kDepth, run.rate_hz);
        for (std::size_t k = 0; k < 3; ++k)
          ASSERT_TRUE(same_bits(s.offset[k], d.pitch[k] * kPitchShare))
              << "pitch " << k << " at sample " << sample << " with " << outputs << " outputs";
        ASSERT_TRUE(same_bits(s.offset[DriftSample::kFilter], d.filter * kFilterShare))
            << "filter at sample " << sample << " with " << outputs << " outputs";
        ++sample;
      }
    }
    EXPECT_EQ(block.rng, tick.rng);
    EXPECT_EQ(block.countdown, tick.countdown);
    EXPECT_EQ(block.jitter, tick.jitter);
    EXPECT_EQ(block.slow, tick.slow);
  }
}

TEST(VoiceCharacter, SeedBitZeroIsIgnored) {
  VoiceCharacter a(kSeed, 3, 3, 6), b(kSeed ^ 1, 3, 3, 6);
  EXPECT_EQ(a.offset, b.offset);
  for (int t = 0; t < 100; ++t) {
    const auto x = a.drift_tick(0.75, 44100.0), y = b.drift_tick(0.75, 44100.0);
    ASSERT_EQ(x.pitch, y.pitch);
    ASSERT_EQ(x.filter, y.filter);
  }
}

TEST(VoiceCharacter, PanTableBySlot) {
  const double expected[] = {0, -1, 1, -0.5, 0.5, -0.75, 0.75, -0.25, 0.25, -0.125, 0, -1};
  for (std::uint64_t slot = 0; slot < 12; ++slot)
    EXPECT_EQ(VoiceCharacter(kSeed, slot, 3, 6).pan(), expected[slot]) << slot;
}

// Depth 0 silences every output while the generator goes on, so a later
// depth picks up the same sequence as a character that ran at depth 1.
TEST(VoiceCharacter, ZeroDepthGivesZeroButAdvances) {
  VoiceCharacter a(kSeed, 1, 3, 6), b(kSeed, 1, 3, 6);
  for (int t = 0; t < 70; ++t) {
    const auto x = a.drift_tick(0.0, 48000.0);
    EXPECT_EQ(x.pitch, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(x.filter, 0.0);
    b.drift_tick(1.0, 48000.0);
  }
  EXPECT_EQ(a.rng, b.rng);
  const auto x = a.drift_tick(1.0, 48000.0), y = b.drift_tick(1.0, 48000.0);
  EXPECT_EQ(x.pitch, y.pitch);
}

// Fewer outputs: pitch outputs beyond them are 0 and the filter uses the
// slow state right after the last pitch one.
TEST(VoiceCharacter, OutputAndToleranceCountsAreLimited) {
  VoiceCharacter c(kSeed, 0, 7, 20);
  EXPECT_EQ(c.outputs, 3u);
  EXPECT_EQ(c.tolerance_count, 10u);
  VoiceCharacter one(kSeed, 0, 1, 0);
  const auto x = one.drift_tick(1.0, 48000.0);
  EXPECT_EQ(x.pitch[1], 0.0);
  EXPECT_EQ(x.pitch[2], 0.0);
  EXPECT_EQ(x.filter, 0.015 * one.slow[1] + 0.04 * one.offset[3]);
}

}  // namespace
