// The effects chain with all six on against its reference render
// (tests/data/fx_reference/all_six.f32, left and right interleaved): within
// -120 dB of the reference's peak, through a change of the cut slopes and
// the phaser's stage count half-way. Written anew like the voice's
// references (KORVEL_WRITE_VOICE_REFERENCE=1).
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "korvel/fx/chain.hpp"
#include "tests/support/fx_rig.hpp"
#include "tests/support/reference_file.hpp"

namespace korvel {
namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 128;
constexpr std::size_t kBlocks = 188;  // about 0.5 s

std::vector<double> render_all_six() {
  FxSettings s = test::all_fx_on(test::default_fx_settings());
  s[kFxEqLow] = 40.0;
  s[kFxEqHigh] = 16000.0;
  s[kFxEqTilt] = 2.0;
  FxChain chain;
  chain.prepare(kRate, s, 120.0);
  test::Noise noise;
  std::vector<double> out;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    if (b == kBlocks / 2) {
      s[kFxEqLowSlope] = 2;
      s[kFxEqHighSlope] = 4;
      s[kFxPhaserStages] = 3.5;
    }
    chain.update(s, 120.0, std::nullopt);
    for (std::size_t i = 0; i < kBlock; ++i) {
      const StereoFloat y = chain.process(
          {static_cast<float>(0.5 * noise.next()), static_cast<float>(0.5 * noise.next())});
      out.push_back(y.left);
      out.push_back(y.right);
    }
  }
  return out;
}

TEST(FxReference, AllSixStayWithin120DbOfTheReference) {
  const std::vector<double> x = render_all_six();
  const auto file = test::reference_path("fx_reference/all_six.f32");
  if (test::writing_references()) {
    test::write_f32(file, x);
    return;
  }
  const auto ref = test::read_f32(file);
  ASSERT_TRUE(ref.has_value()) << file;
  ASSERT_EQ(ref->size(), x.size());
  const double d = test::difference_db(x, *ref);
  EXPECT_LE(d, -120);
  std::printf("all six %.1f dB\n", d);
}

}  // namespace
}  // namespace korvel
