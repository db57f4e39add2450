#include "korvel/fx/chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "tests/support/alloc_counter.hpp"
#include "tests/support/fx_rig.hpp"
#include "tests/support/signal.hpp"

namespace korvel {
namespace {

using test::all_fx_on;
using test::default_fx_settings;
using test::run_chain;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTempo = 120.0;

FxOrder kinds(std::initializer_list<int> list) {
  FxOrder order{};
  std::size_t i = 0;
  for (int k : list) order[i++] = static_cast<FxKind>(k);
  return order;
}

TEST(FxOrder, EveryCodeNamesADifferentPermutation) {
  std::set<FxOrder> seen;
  for (std::uint64_t code = 0; code < 720; ++code) {
    FxOrder order = decode_fx_order(code);
    FxOrder sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, kinds({0, 1, 2, 3, 4, 5})) << code;
    EXPECT_TRUE(seen.insert(order).second) << "code " << code << " repeats an order";
  }
  EXPECT_EQ(seen.size(), 720u);

  const struct {
    std::uint64_t code;
    FxOrder order;
  } examples[] = {
      {0, kinds({0, 1, 2, 3, 4, 5})},
      {1, kinds({0, 1, 2, 3, 5, 4})},
      {6, kinds({0, 1, 3, 2, 4, 5})},
      {24, kinds({0, 2, 1, 3, 4, 5})},
      {120, kinds({1, 0, 2, 3, 4, 5})},
      {600, kinds({5, 0, 1, 2, 3, 4})},
      {719, kinds({5, 4, 3, 2, 1, 0})},
      // Beyond 719 the first digit stays at 5.
      {720, kinds({5, 0, 1, 2, 3, 4})},
      {839, kinds({5, 4, 3, 2, 1, 0})},
      {UINT64_MAX, decode_fx_order(600 + UINT64_MAX % 120)},
  };
  for (const auto& e : examples) EXPECT_EQ(decode_fx_order(e.code), e.order) << e.code;
}

TEST(FxSettings, IndicesFollowTheParameterOrder) {
  const std::pair<std::size_t, std::string_view> ids[] = {
      {kFxOrder, "fx_order"},
      {kFxEqOn, "fx_eq_on"},
      {kFxEqTilt, "fx_eq_tilt"},
      {kFxEqPivot, "fx_eq_pivot"},
      {kFxEqBass, "fx_eq_bass"},
      {kFxEqQ, "fx_eq_q"},
      {kFxEqBassQ, "fx_eq_bass_q"},
      {kFxEqLow, "fx_eq_low"},
      {kFxEqHigh, "fx_eq_high"},
      {kFxEqOutput, "fx_eq_output"},
      {kFxEqMix, "fx_eq_mix"},
      {kFxEqAnalog, "fx_eq_analog"},
      {kFxEqSaturation, "fx_eq_saturation"},
      {kFxEqLowSlope, "fx_eq_low_slope"},
      {kFxEqHighSlope, "fx_eq_high_slope"},
      {kFxInflOn, "fx_infl_on"},
      {kFxInflInput, "fx_infl_input"},
      {kFxInflAmount, "fx_infl_amount"},
      {kFxInflCurve, "fx_infl_curve"},
      {kFxInflClip, "fx_infl_clip"},
      {kFxInflSplit, "fx_infl_split"},
      {kFxInflOutput, "fx_infl_output"},
      {kFxInflMix, "fx_infl_mix"},
      {kFxPhaserOn, "fx_phaser_on"},
      {kFxPhaserRate, "fx_phaser_rate"},
      {kFxPhaserDepth, "fx_phaser_depth"},
      {kFxPhaserFreq, "fx_phaser_freq"},
      {kFxPhaserStages, "fx_phaser_stages"},
      {kFxPhaserFeedback, "fx_phaser_feedback"},
      {kFxPhaserSpread, "fx_phaser_spread"},
      {kFxPhaserMix, "fx_phaser_mix"},
      {kFxChorusOn, "fx_chorus_on"},
      {kFxChorusMode, "fx_chorus_mode"},
      {kFxChorusRate, "fx_chorus_rate"},
      {kFxChorusDepth, "fx_chorus_depth"},
      {kFxChorusWidth, "fx_chorus_width"},
      {kFxChorusMix, "fx_chorus_mix"},
      {kFxDelayOn, "fx_delay_on"},
      {kFxDelayTimeL, "fx_delay_time_l"},
      {kFxDelayTimeR, "fx_delay_time_r"},
      {kFxDelayLink, "fx_delay_link"},
      {kFxDelaySync, "fx_delay_sync"},
      {kFxDelayDivL, "fx_delay_div_l"},
      {kFxDelayDivR, "fx_delay_div_r"},
      {kFxDelayPing, "fx_delay_ping"},
      {kFxDelayFeedback, "fx_delay_feedback"},
      {kFxDelayLow, "fx_delay_low"},
      {kFxDelayHigh, "fx_delay_high"},
      {kFxDelayModRate, "fx_delay_mod_rate"},
      {kFxDelayModDepth, "fx_delay_mod_depth"},
      {kFxDelayMix, "fx_delay_mix"},
      {kFxReverbOn, "fx_reverb_on"},
      {kFxReverbSize, "fx_reverb_size"},
      {kFxReverbDecay, "fx_reverb_decay"},
      {kFxReverbPredelay, "fx_reverb_predelay"},
      {kFxReverbLow, "fx_reverb_low"},
      {kFxReverbHigh, "fx_reverb_high"},
      {kFxReverbWidth, "fx_reverb_width"},
      {kFxReverbMix, "fx_reverb_mix"},
      {kFxDelayWidth, "fx_delay_width"},
      {kFxDelayDuck, "fx_delay_duck"},
      {kFxDelayDrive, "fx_delay_drive"},
      {kFxDelayWow, "fx_delay_wow"},
      {kFxDelayDiffusion, "fx_delay_diffusion"},
  };
  static_assert(std::size(ids) == kFxSettingCount);
  auto params = SynthParams::make_default();
  for (const auto& [index, id] : ids) {
    EXPECT_EQ(param_index(id), kParamFxFirst + index) << id;
    // The snapshot reads the current value at that position.
    Parameter& p = *param_by_id(*params, id);
    ASSERT_TRUE(p.set_plain(p.range().max));
    EXPECT_EQ(fx_settings_from_params(*params)[index], static_cast<double>(p.range().max)) << id;
  }
}

// Everything off: the delay has faded out and passes its input untouched.
TEST(FxChain, AllOffPassesInputBitForBitAndGuardsTheOutput) {
  FxChain chain;
  chain.prepare(48000.0, default_fx_settings(), kTempo);
  test::Noise noise;
  for (int i = 0; i < 4000; ++i) {
    const float l = static_cast<float>(4.0 * noise.next());
    const float r = static_cast<float>(4.0 * noise.next());
    const StereoFloat y = chain.process({l, r});
    ASSERT_EQ(std::bit_cast<std::uint32_t>(y.left), std::bit_cast<std::uint32_t>(l)) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(y.right), std::bit_cast<std::uint32_t>(r)) << i;
  }
  // Output guard: non-finite values become 0, the rest is held to +-32.
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    float out;
  } guard[] = {{100.0f, 32.0f},  {-100.0f, -32.0f}, {31.5f, 31.5f},
               {inf, 0.0f},      {-inf, 0.0f},      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {1e-40f, 1e-40f}, {-0.0f, 0.0f}};
  for (const auto& g : guard) {
    const StereoFloat y = chain.process({g.in, 0.25f});
    EXPECT_EQ(std::bit_cast<std::uint32_t>(y.left), std::bit_cast<std::uint32_t>(g.out)) << g.in;
    EXPECT_EQ(y.right, 0.25f) << "the other channel is unaffected";
  }
}

// A chain run in blocks gives the bits of its twin run one sample at a time,
// while everything is off (the guard's odd values among the noise), while an
// effect switches on and off and its tail and glide run out within a block,
// and with the block chain handed the same snapshot again before every block.
TEST(FxChain, BlocksGiveTheSamplesBits) {
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {100.0f, -100.0f, inf,   -inf,  std::numeric_limits<float>::quiet_NaN(),
                       1e-40f, -1e-40f, -0.0f, 32.0f, -32.0f};
  const std::size_t lengths[] = {1, 3, 4, 7, 128, 5, 64, 2};
  FxSettings reverb = default_fx_settings();
  reverb[kFxReverbOn] = 1.0;
  FxSettings delay = default_fx_settings();
  delay[kFxDelayOn] = 1.0;
  delay[kFxDelaySync] = 0.0;
  delay[kFxDelayTimeL] = delay[kFxDelayTimeR] = 0.05;
  const struct {
    const FxSettings settings;
    std::size_t samples;
  } segments[] = {{default_fx_settings(), 3000},
                  {reverb, 3000},
                  {default_fx_settings(), 30000},
                  {delay, 3000},
                  {default_fx_settings(), 30000}};
  FxChain single, blocks;
  single.prepare(48000.0, default_fx_settings(), kTempo);
  blocks.prepare(48000.0, default_fx_settings(), kTempo);
  test::Noise noise;
  std::size_t at = 0, length = 0;
  for (const auto& segment : segments) {
    single.update(segment.settings, kTempo, std::nullopt);
    std::size_t done = 0;
    while (done < segment.samples) {
      const std::size_t n =
          std::min(lengths[length++ % std::size(lengths)], segment.samples - done);
      std::vector<float> left(n), right(n);
      for (std::size_t i = 0; i < n; ++i, ++at) {
        left[i] =
            at % 97 == 0 ? odd[at / 97 % std::size(odd)] : static_cast<float>(4 * noise.next());
        right[i] = at % 89 == 0 ? odd[at / 89 % std::size(odd)] : static_cast<float>(noise.next());
      }
      blocks.update(segment.settings, kTempo, std::nullopt);
      std::vector<float> out_left = left, out_right = right;
      blocks.process(std::span<float>(out_left), std::span<float>(out_right));
      for (std::size_t i = 0; i < n; ++i) {
        const StereoFloat y = single.process({left[i], right[i]});
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out_left[i]), std::bit_cast<std::uint32_t>(y.left))
            << at - n + i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out_right[i]), std::bit_cast<std::uint32_t>(y.right))
            << at - n + i;
      }
      done += n;
    }
  }
  // The tails have run out: the last samples passed through untouched.
  const StereoFloat y = blocks.process({0.5f, -0.25f});
  EXPECT_EQ(y.left, 0.5f);
  EXPECT_EQ(y.right, -0.25f);
}

// A non-finite input sample enters as 0: with all six effects on, a chain fed
// one NaN (or infinity) goes on exactly as a copy of it fed 0 there, finite
// throughout, instead of carrying the value in its states for good.
TEST(FxChain, TakesANonFiniteInputSampleAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct { float left, right; } cases[] = {{nan, 0.3f}, {0.3f, nan}, {nan, nan}, {inf, -inf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << " " << c.right);
    FxChain chain;
    chain.prepare(48000.0, all_fx_on(default_fx_settings()), kTempo);
    test::Noise noise;
    const auto signal = [&](std::size_t) {
      const float x = static_cast<float>(0.5 * noise.next());
      return StereoFloat{x, -x};
    };
    run_chain(chain, 4800, signal);
    FxChain twin = chain;
    const StereoFloat bad = chain.process({c.left, c.right});
    const StereoFloat clean = twin.process(
        {std::isfinite(c.left) ? c.left : 0.0f, std::isfinite(c.right) ? c.right : 0.0f});
    EXPECT_EQ(std::bit_cast<std::uint64_t>(bad), std::bit_cast<std::uint64_t>(clean));
    test::Noise noise_twin = noise;
    const auto after = run_chain(chain, 48000, signal);
    noise = noise_twin;
    const auto after_twin = run_chain(twin, 48000, signal);
    ASSERT_EQ(after.left, after_twin.left);
    ASSERT_EQ(after.right, after_twin.right);
    double peak = 0;
    for (std::size_t i = 0; i < after.left.size(); ++i) {
      ASSERT_TRUE(std::isfinite(after.left[i]) && std::isfinite(after.right[i])) << i;
      peak = std::max(peak, std::fabs(after.left[i]));
    }
    EXPECT_GT(peak, 0.05) << "the output recovers";
  }
}

// EQ at -12 dB output, inflator with amount 0 and clip: a steady 2.0 leaves
// as 2 x 0.2512 when the EQ runs first, as 1 x 0.2512 (clipped first) when the
// inflator runs first.
TEST(FxChain, RunsTheSlotsInTheOrderTheCodeNames) {
  FxSettings s = default_fx_settings();
  s[kFxEqOn] = 1.0;
  s[kFxEqOutput] = -12.0;
  s[kFxInflOn] = 1.0;
  s[kFxInflAmount] = 0.0;
  s[kFxInflClip] = 1.0;
  const double eq_gain = std::pow(10.0, -12.0 / 20.0);
  const struct {
    double code;
    double expected;
  } cases[] = {{0, 2.0 * eq_gain}, {1, 2.0 * eq_gain}, {120, eq_gain}, {719, eq_gain}};
  for (const auto& c : cases) {
    s[kFxOrder] = c.code;
    FxChain chain;
    chain.prepare(48000.0, s, kTempo);
    EXPECT_EQ(chain.order(), decode_fx_order(static_cast<std::uint64_t>(c.code)));
    const auto out = run_chain(chain, 64, [](std::size_t) { return StereoFloat{2.0f, 2.0f}; });
    EXPECT_NEAR(out.left.back(), c.expected, 1e-6) << c.code;
    EXPECT_NEAR(out.right.back(), c.expected, 1e-6) << c.code;
  }
}

// The chain takes the whole part of the parameter; a NaN code is refused.
TEST(FxChain, DecodesTheWholePartOfTheOrderParameter) {
  const struct {
    double value;
    std::uint64_t code;
  } cases[] = {{1.9, 1}, {719.0, 719}, {-3.0, 0}, {1e30, UINT64_MAX}, {kNaN, 24}, {kInf, 24}};
  for (const auto& c : cases) {
    FxSettings s = default_fx_settings();
    s[kFxOrder] = 24;
    FxChain chain;
    chain.prepare(48000.0, s, kTempo);
    s[kFxOrder] = c.value;
    chain.update(s, kTempo, std::nullopt);
    for (int i = 0; i < 400; ++i) chain.process({});
    EXPECT_EQ(chain.order(), decode_fx_order(c.code)) << c.value;
  }
}

// A steady 1.0 through an EQ at -6 dB output: the output is
// 1 - (1 - 0.5012) x fade, so the fade is read off every sample.
TEST(FxChain, OrderChangeFadesToDryOver8msSwapsAndFadesBack) {
  const struct {
    double rate;
    double from;
    double to;
    std::size_t fall;  // samples down to dry: 8 ms, rounded up; 0 = no fade
  } cases[] = {
      {48000.0, 0, 1, 384},
      {44100.0, 0, 1, 353},
      {48000.0, 600, 720, 384},  // a new code with the same order still fades
      {48000.0, 1, 1.5, 0},      // the same code does not
  };
  const double eq_gain = std::pow(10.0, -6.0 / 20.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.from << " -> " << c.to);
    FxSettings s = default_fx_settings();
    s[kFxEqOn] = 1.0;
    s[kFxEqOutput] = -6.0;
    s[kFxOrder] = c.from;
    FxChain chain;
    chain.prepare(c.rate, s, kTempo);
    for (int i = 0; i < 100; ++i) chain.process({1.0f, 1.0f});
    s[kFxOrder] = c.to;
    chain.update(s, kTempo, std::nullopt);
    const auto out = run_chain(chain, 1000, [](std::size_t) { return StereoFloat{1.0f, 1.0f}; });
    std::vector<double> fade(out.left.size());
    for (std::size_t i = 0; i < fade.size(); ++i) fade[i] = (1.0 - out.left[i]) / (1.0 - eq_gain);
    if (c.fall == 0) {
      for (double f : fade) ASSERT_NEAR(f, 1.0, 1e-6);
      continue;
    }
    const double step = 1.0 / (0.008 * c.rate);
    for (std::size_t i = 0; i < c.fall - 1; ++i) {
      ASSERT_NEAR(fade[i], 1.0 - static_cast<double>(i + 1) * step, 1e-6) << i;
      ASSERT_GT(fade[i], 0.0) << i;
    }
    EXPECT_EQ(out.left[c.fall - 1], 1.0) << "pure dry at the swap";
    EXPECT_EQ(chain.order(), decode_fx_order(static_cast<std::uint64_t>(c.to)));
    EXPECT_LT(fade[2 * c.fall - 2], 1.0 - 1e-7) << "still rising one sample before the end";
    EXPECT_NEAR(fade[2 * c.fall - 1], 1.0, 1e-6);
    EXPECT_EQ(out.left[2 * c.fall - 1], out.left.back()) << "back at full share";
  }
}

// A steady 110 Hz sine at 0.5 (so that events fall at any phase) through a
// chain that reshapes it strongly: EQ at -12 dB, an inflator driven +18 dB
// into its clip, chorus, delay and reverb. An abrupt swap of the EQ and the
// inflator steps by about 0.5; a line that records a switch-on or a swap
// replays it later as a step of 0.05 to 0.13. The bound is the larger steady
// step before and after the event, with 25 % and 0.002 of margin.
TEST(FxChain, OrderChangesSwitchesAndPanicDoNotClick) {
  const struct {
    const char* name;
    std::size_t starts_off;  // a switch that is off before the event, or kFxOrder
    std::size_t setting;     // what the event changes, or kFxOrder for a panic
    double value;
  } events[] = {
      {"order EQ <-> inflator", kFxOrder, kFxOrder, 120},
      {"order delay <-> reverb", kFxOrder, kFxOrder, 1},
      {"inflator off", kFxOrder, kFxInflOn, 0},
      {"EQ off", kFxOrder, kFxEqOn, 0},
      {"chorus off", kFxOrder, kFxChorusOn, 0},
      {"chorus on", kFxChorusOn, kFxChorusOn, 1},
      {"delay on", kFxDelayOn, kFxDelayOn, 1},
      {"reverb on", kFxReverbOn, kFxReverbOn, 1},
      {"inflator on", kFxInflOn, kFxInflOn, 1},
      {"panic fade", kFxOrder, kFxOrder, -1},
  };
  constexpr double kRate = 48000.0;
  constexpr std::size_t kWarm = 36000;
  const auto input = [](std::size_t i) {
    const float x = static_cast<float>(0.5 * test::sine(110.0, kRate, i + 100));
    return StereoFloat{x, x};
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.name);
    FxSettings s = default_fx_settings();
    for (std::size_t on : {kFxEqOn, kFxInflOn, kFxChorusOn, kFxDelayOn, kFxReverbOn}) s[on] = 1.0;
    s[kFxEqOutput] = -12.0;
    s[kFxInflInput] = 18.0;
    s[kFxInflAmount] = 1.0;
    s[kFxInflClip] = 1.0;
    if (e.starts_off != kFxOrder) s[e.starts_off] = 0.0;
    FxChain chain;
    chain.prepare(kRate, s, kTempo);
    test::StereoSignal out;
    run_chain(chain, kWarm, input, out);
    const bool panic = e.value < 0;
    if (panic) {
      chain.start_panic_fade(kRate);
    } else {
      s[e.setting] = e.value;
      chain.update(s, kTempo, std::nullopt);
    }
    const std::size_t window = panic ? 240 : 48000;
    run_chain(
        chain, window, [&](std::size_t i) { return input(i + kWarm); }, out);
    const double before = test::max_step(out.left, kWarm - 12000, kWarm);
    const double after =
        panic ? before : test::max_step(out.left, out.left.size() - 12000, out.left.size());
    const double bound = 1.25 * std::max(before, after) + 0.002;
    EXPECT_LT(before, 0.05);
    EXPECT_LT(test::max_step(out.left, kWarm - 1, out.left.size()), bound)
        << "steady steps " << before << " before, " << after << " after";
  }
}

TEST(FxChain, PanicFadeScalesTheLastSamplesThenClearsEveryTail) {
  const struct {
    double rate;
    std::size_t length;  // trunc(5 ms)
  } cases[] = {{48000.0, 240}, {44100.0, 220}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    FxChain chain;
    chain.prepare(c.rate, default_fx_settings(), kTempo);
    chain.start_panic_fade(c.rate);
    EXPECT_EQ(chain.panic_counter(), c.length);
    const auto out = run_chain(chain, c.length + 10, [](std::size_t) {
      return StereoFloat{0.75f, -0.5f};
    });
    for (std::size_t i = 0; i < c.length; ++i) {
      // n samples left scale by n / (0.005 x rate), at most 1.
      const double n = static_cast<double>(c.length - i);
      const float gain = static_cast<float>(std::fmin(n / (0.005 * c.rate), 1.0));
      ASSERT_EQ(out.left[i], 0.75f * gain) << i;
      ASSERT_EQ(out.right[i], -0.5f * gain) << i;
    }
    EXPECT_EQ(out.left[c.length], 0.75f) << "the fade is over";
  }

  // Reverb, delay and chorus tails are gone once the fade ends.
  for (bool panic : {false, true}) {
    FxChain chain;
    chain.prepare(48000.0, all_fx_on(default_fx_settings()), kTempo);
    test::Noise noise;
    run_chain(chain, 9600, [&](std::size_t) {
      const float x = static_cast<float>(0.5 * noise.next());
      return StereoFloat{x, x};
    });
    if (panic) chain.start_panic_fade(48000.0);
    run_chain(chain, 240, [](std::size_t) { return StereoFloat{}; });
    const auto tail = run_chain(chain, 48000, [](std::size_t) { return StereoFloat{}; });
    const double peak = std::max(test::max_step(tail.left, 0, tail.left.size()),
                                 *std::max_element(tail.left.begin(), tail.left.end()));
    if (panic) {
      EXPECT_EQ(peak, 0.0);
    } else {
      EXPECT_GT(peak, 1e-3) << "without a panic the tails ring on";
    }
  }
}

// An effect switched off fades out, is cleared once its share is below 1e-9,
// and starts from empty lines when it comes back.
TEST(FxChain, SwitchingAnEffectOffClearsItsMemory) {
  const struct {
    FxKind kind;
    std::size_t on;
  } cases[] = {
      {FxKind::kChorus, kFxChorusOn}, {FxKind::kReverb, kFxReverbOn}, {FxKind::kDelay, kFxDelayOn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    FxSettings s = default_fx_settings();
    s[c.on] = 1.0;
    s[kFxDelayTimeL] = s[kFxDelayTimeR] = 0.7;
    s[kFxDelaySync] = 0.0;
    FxChain chain;
    chain.prepare(48000.0, s, kTempo);
    test::Noise noise;
    run_chain(chain, 24000, [&](std::size_t) {
      const float x = static_cast<float>(noise.next());
      return StereoFloat{x, x};
    });
    if (c.kind != FxKind::kDelay) {
      EXPECT_TRUE(chain.active(c.kind));
    }
    s[c.on] = 0.0;
    chain.update(s, kTempo, std::nullopt);
    run_chain(chain, 24000, [](std::size_t) { return StereoFloat{}; });
    EXPECT_FALSE(chain.active(c.kind));
    s[c.on] = 1.0;
    chain.update(s, kTempo, std::nullopt);
    const auto out = run_chain(chain, 48000, [](std::size_t) { return StereoFloat{}; });
    EXPECT_EQ(*std::max_element(out.left.begin(), out.left.end()), 0.0);
    EXPECT_EQ(*std::min_element(out.left.begin(), out.left.end()), 0.0);
  }
}

TEST(FxChain, TempoComesFromTheHostWhenItHasAUsableOne) {
  const struct {
    std::optional<double> host;
    double parameter;
    double expected;  // BPM
  } cases[] = {
      {std::nullopt, 120.0, 120.0}, {0.0, 120.0, 120.0},   {-5.0, 120.0, 120.0},
      {kNaN, 90.0, 90.0},           {kInf, 90.0, 90.0},    {500.0, 120.0, 400.0},
      {10.0, 120.0, 20.0},          {150.5, 120.0, 150.5}, {std::nullopt, 10.0, 20.0},
      {std::nullopt, kNaN, 77.0},  // a non-finite parameter keeps the last tempo
  };
  for (const auto& c : cases) {
    FxChain chain;
    chain.prepare(48000.0, default_fx_settings(), 77.0);
    chain.update(default_fx_settings(), c.parameter, c.host);
    EXPECT_EQ(chain.tempo_bpm(), c.expected) << c.host.value_or(-1) << " " << c.parameter;
  }
}

// A chain handed snapshots full of NaN and infinities behaves exactly like one
// that kept its last good snapshot.
TEST(FxChain, RefusesNonFiniteSettingsAndKeepsTheLastGoodOnes) {
  const FxSettings good = all_fx_on(default_fx_settings());
  FxSettings bad;
  for (std::size_t i = 0; i < bad.size(); ++i)
    bad[i] = i % 3 == 0 ? kNaN : (i % 3 == 1 ? kInf : -kInf);
  FxChain reference;
  FxChain tested;
  reference.prepare(48000.0, good, kTempo);
  tested.prepare(48000.0, good, kTempo);
  test::Noise noise;
  for (int block = 0; block < 200; ++block) {
    reference.update(good, kTempo, std::nullopt);
    tested.update(bad, kNaN, kNaN);
    for (int i = 0; i < 64; ++i) {
      const StereoFloat x{static_cast<float>(noise.next()), static_cast<float>(noise.next())};
      const StereoFloat a = reference.process(x);
      const StereoFloat b = tested.process(x);
      ASSERT_TRUE(std::isfinite(b.left) && std::isfinite(b.right));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a.left), std::bit_cast<std::uint32_t>(b.left));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a.right), std::bit_cast<std::uint32_t>(b.right));
    }
  }
  for (double v : tested.current()) EXPECT_TRUE(std::isfinite(v));
  for (double v : tested.target()) EXPECT_TRUE(std::isfinite(v));
}

TEST(FxChain, ProcessingAllocatesNothing) {
  auto params = SynthParams::make_default();
  for (std::string_view id : {"fx_eq_on", "fx_infl_on", "fx_phaser_on", "fx_chorus_on",
                              "fx_delay_on", "fx_reverb_on", "fx_eq_analog"})
    param_by_id(*params, id)->set_plain(1.0f);
  FxChain chain;
  chain.prepare(48000.0, *params);
  test::Noise noise;
  test::AllocationCounter counter;
  for (int block = 0; block < 100; ++block) {
    if (block == 20) param_by_id(*params, "fx_order")->set_plain(719.0f);
    if (block == 30) param_by_id(*params, "fx_delay_time_l")->set_plain(1.5f);
    if (block == 40) chain.start_panic_fade(48000.0);
    if (block == 50) chain.reset_slot(FxKind::kReverb);
    if (block == 60) param_by_id(*params, "fx_delay_on")->set_plain(0.0f);
    if (block == 70) chain.reset();
    if (block == 80) param_by_id(*params, "fx_eq_low_slope")->set_plain(4.0f);
    chain.update_params(*params, block % 2 == 0 ? std::optional<double>(133.0) : std::nullopt);
    for (int i = 0; i < 128; ++i)
      chain.process({static_cast<float>(noise.next()), static_cast<float>(noise.next())});
  }
  EXPECT_EQ(counter.count(), 0u);
}

// prepare sizes every line for the new rate and empties it: silence in gives
// exact silence out, though the delay is on and a tail was ringing.
TEST(FxChain, PrepareEmptiesEveryLine) {
  const FxSettings s = all_fx_on(default_fx_settings());
  FxChain chain;
  // Even unprepared (every line at 4 cells) the chain runs and stays finite.
  chain.update(s, kTempo, std::nullopt);
  test::Noise noise;
  const auto unprepared = run_chain(chain, 4800, [&](std::size_t) {
    return StereoFloat{static_cast<float>(noise.next()), static_cast<float>(noise.next())};
  });
  for (double v : unprepared.left) ASSERT_TRUE(std::isfinite(v));

  chain.prepare(48000.0, s, kTempo);
  run_chain(chain, 24000, [&](std::size_t) {
    return StereoFloat{static_cast<float>(noise.next()), static_cast<float>(noise.next())};
  });
  chain.prepare(44100.0, s, kTempo);
  const auto out = run_chain(chain, 44100, [](std::size_t) { return StereoFloat{}; });
  EXPECT_EQ(*std::max_element(out.left.begin(), out.left.end()), 0.0);
  EXPECT_EQ(*std::min_element(out.right.begin(), out.right.end()), 0.0);
}

TEST(FxChainDeathTest, StopsOnAKindBeyondTheSix) {
  FxChain chain;
  EXPECT_DEATH(chain.reset_slot(static_cast<FxKind>(6)), "effect kind 6");
}

}  // namespace
}  // namespace korvel
