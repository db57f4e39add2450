// The output coupling between the engine and the effects: its response
// against the sixth-order Butterworth high-pass it is meant to be, and the
// sub-audible step the VCA's control feedthrough leaves at a note, measured
// on the real circuit voices with every source off.
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "korvel/engine/output_coupling.hpp"
#include "korvel/engine/voice_engine.hpp"
#include "korvel/engine/voice_engine_impl.hpp"
#include "tests/support/signal.hpp"

namespace {

using namespace korvel;
using test::db;

// Steady gain (dB) of the coupling for a sine at hz: 3 s through it, the
// amplitude fitted over the last second.
double gain_db(double rate, double hz) {
  OutputCoupling c;
  c.prepare(rate);
  const auto n = static_cast<std::size_t>(3 * rate);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double l = test::sine(hz, rate, i), r = l;
    c.process(l, r);
    out[i] = l;
  }
  return db(test::tone_amplitude(out, n - static_cast<std::size_t>(rate), n, hz, rate));
}

TEST(OutputCoupling, SixthOrderButterworthAt14Hz) {
  struct Case {
    double hz, low_db, high_db;  // allowed gain
  };
  // The analogue response is 1 / sqrt(1 + (14 / f)^12): -3.01 dB at the
  // corner, -0.06 dB at 20 Hz, within 0.01 dB from 25 Hz up; the bilinear
  // transform keeps that to well under 0.01 dB this far below the rate.
  const Case cases[] = {{5, -200, -53},        {14, -3.06, -2.96},    {20, -0.07, -0.05},
                        {25, -0.01, 0.001},    {40, -0.001, 0.001},   {100, -0.001, 0.001},
                        {1000, -0.001, 0.001}, {10000, -0.001, 0.001}};
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    for (const Case& c : cases) {
      const double g = gain_db(rate, c.hz);
      EXPECT_GE(g, c.low_db) << c.hz << " Hz at " << rate;
      EXPECT_LE(g, c.high_db) << c.hz << " Hz at " << rate;
    }
  }
}

TEST(OutputCoupling, AHeldPedestalFadesAndSilenceSettlesToZero) {
  OutputCoupling c;
  c.prepare(48000);
  double peak_late = 0;
  for (int i = 0; i < 48000; ++i) {  // a 0.005 step held for 1 s
    double l = 0.005, r = -0.005;
    c.process(l, r);
    if (i >= 24000) peak_late = std::max({peak_late, std::fabs(l), std::fabs(r)});
  }
  EXPECT_LT(peak_late, 1e-7);  // gone within half a second
  // After the step's end, silence: the state decays and is then dropped,
  // so the output becomes exact zeros rather than running on in subnormals.
  double l = 0, r = 0;
  for (int i = 0; i < 48000; ++i) {
    l = r = 0;
    c.process(l, r);
  }
  EXPECT_EQ(l, 0.0);
  EXPECT_EQ(r, 0.0);
}

// The plug-in filters whole chunks: the block form gives, sample for sample,
// the per-sample form's bits rounded to float, whatever the block sizes,
// through a loud stretch, a pedestal and the silence in which the state is
// dropped at a settle point inside a block.
TEST(OutputCoupling, BlocksGiveTheSamplesBits) {
  constexpr std::size_t kTotal = 96000;
  std::vector<float> left(kTotal), right(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) {
    const double x = i < 12000 ? 0.8 * test::sine(440, 48000, i) : i < 24000 ? 0.005 : 0.0;
    left[i] = static_cast<float>(x);
    right[i] = static_cast<float>(-0.5 * x);
  }
  OutputCoupling one, blocks;
  one.prepare(48000);
  blocks.prepare(48000);
  std::vector<float> expected_l(kTotal), expected_r(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) {
    double l = left[i], r = right[i];
    one.process(l, r);
    expected_l[i] = static_cast<float>(l);
    expected_r[i] = static_cast<float>(r);
  }
  const std::size_t sizes[] = {1, 7, 128, 200, 64, 333};
  for (std::size_t at = 0, k = 0; at < kTotal; ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], kTotal - at);
    blocks.process(std::span(left.data() + at, n), std::span(right.data() + at, n));
    at += n;
  }
  for (std::size_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(left[i]), std::bit_cast<std::uint32_t>(expected_l[i]))
        << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(right[i]), std::bit_cast<std::uint32_t>(expected_r[i]))
        << i;
  }
  EXPECT_EQ(left.back(), 0.0f);  // the silence ended in exact zeros
}

// A fourth-order Butterworth low- or high-pass at hz run forward and
// backward (zero phase): the part of a render below or above hz.
std::vector<double> zero_phase(std::vector<double> x, double rate, double hz, bool high) {
  const double k = std::tan(std::numbers::pi * hz / rate);
  for (const double angle : {std::numbers::pi / 8, 3 * std::numbers::pi / 8}) {
    const double q = 1 / (2 * std::cos(angle));
    const double norm = 1 / (1 + k / q + k * k);
    const double b0 = high ? norm : k * k * norm, b1 = high ? -2 * b0 : 2 * b0, b2 = b0;
    const double a1 = 2 * (k * k - 1) * norm, a2 = (1 - k / q + k * k) * norm;
    for (int pass = 0; pass < 2; ++pass) {
      double z0 = 0, z1 = 0;
      for (double& v : x) {
        const double y = b0 * v + z0;
        z0 = b1 * v - a1 * y + z1;
        z1 = b2 * v - a2 * y;
        v = y;
      }
      std::reverse(x.begin(), x.end());
    }
  }
  return x;
}

double peak(const std::vector<double>& x) {
  double p = 0;
  for (const double v : x) p = std::max(p, std::fabs(v));
  return p;
}

// A held key with both oscillators, the third and the noise off: all that
// reaches the output is the VCA's control feedthrough, a slow step at the
// note-on (a pedestal while the key is held) and its mirror at the release,
// which the circuit's trims cannot take below about -38 dBFS. Behind the
// coupling the part below 15 Hz stays under -55 dBFS and the whole render
// under -43 dBFS (the note-on click that the trims leave).
TEST(OutputCoupling, TakesTheFeedthroughStepOutOfAHeldKey) {
  constexpr double kRate = 48000;
  auto params = SynthParams::make_default();
  EngineSettings settings = engine_settings_from_params(*params);
  for (OscillatorChannel& ch : settings.voice.channels) ch.on = false;
  settings.voice.noise_on = false;
  VoiceEngine engine;
  engine.apply_settings(settings);
  engine.prepare_voices(kRate, 0x4B6F7276656C);
  engine.force_drift_depth(0.0);
  OutputCoupling coupling;
  coupling.prepare(kRate);

  std::vector<double> raw, coupled;
  std::vector<float> left(128), right(128);
  for (std::size_t block = 0; block < 1125; ++block) {             // 3 s
    if (block == 75) engine.handle_event(note_event(60, true));    // 0.2 s
    if (block == 750) engine.handle_event(note_event(60, false));  // 2.0 s
    engine.render_block({}, left, right);
    for (std::size_t i = 0; i < 128; ++i) {
      double l = left[i], r = right[i];
      raw.push_back(l);
      coupling.process(l, r);
      coupled.push_back(l);
    }
  }
  // Without the coupling the step is there to take out.
  ASSERT_GT(db(peak(zero_phase(raw, kRate, 15, false))), -45);
  EXPECT_LE(db(peak(zero_phase(coupled, kRate, 15, false))), -55);
  EXPECT_LE(db(peak(coupled)), -43);
}

}  // namespace
