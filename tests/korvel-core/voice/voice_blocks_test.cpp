// What the keyboard, preamplifier, reverse sawtooth, noise source and
// modulation mixer share: operating points found at construction with room
// to spare, a stop naming the block when there is none, and per-sample paths
// that allocate nothing, own the fast-math switch and survive bad data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvel-core/voice/keyboard/keyboard.hpp"
#include "korvel-core/voice/modulation/modulation.hpp"
#include "korvel-core/voice/noise/noise.hpp"
#include "korvel-core/voice/preamp/preamp.hpp"
#include "korvel-core/voice/vco/revsaw.hpp"
#include "tests/support/alloc_counter.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOpen = std::numeric_limits<double>::infinity();
constexpr NoiseLoads kWhite{7638.888888888889, 24000, kOpen};
constexpr NoiseLoads kPink{kOpen, 7638.888888888889 + 24000, 24000};

// Every construction solve is capped at 200 Newton iterations; today's
// circuits need 5 to 12. A fifth of the cap leaves room for ordinary changes
// and fails early when convergence turns marginal.
constexpr std::uint64_t kIterationMargin = 200 / 5;

KeyAssignment pressed(std::int64_t key) {
  KeyAssignment a;
  a.key_down = true;
  a.lowest = a.highest = key;
  a.gate = true;
  return a;
}

TEST(VoiceBlocks, OperatingPointsConvergeWellBelowTheCap) {
  std::uint64_t worst = 0;
  const auto check = [&](const std::string& what, std::uint64_t iterations) {
    EXPECT_LE(iterations, kIterationMargin) << what;
    EXPECT_GT(iterations, 0u) << what;
    worst = std::max(worst, iterations);
    RecordProperty(what, std::to_string(iterations));
  };
  const KeyboardParams kp;
  const Converged<double> string_all = keyboard_current_source(kp, 430);
  const Converged<double> string_one = keyboard_current_source(kp, 10);
  ASSERT_TRUE(string_all && string_one);
  check("keyboard_source", std::max(string_all.iterations(), string_one.iterations()));
  KeyboardElements elements{};
  Circuit keyboard_net = keyboard_circuit(kp, keyboard_source_fit(kp), elements);
  const SolveResult keyboard_op = keyboard_net.solve_operating_point();
  ASSERT_TRUE(keyboard_op) << keyboard_op.error().debug_text();
  check("keyboard", keyboard_op.iterations());
  const Converged<ModMixTable> mix = mod_mix_table();  // no sample rate involved
  ASSERT_TRUE(mix) << mix.error().debug_text();
  check("modulation", mix.iterations());

  for (const double fs : {44100.0, 48000.0, 96000.0}) {
    SCOPED_TRACE(fs);
    const std::string at = "_" + std::to_string(static_cast<int>(fs));
    const Keyboard kb(kp, fs);
    EXPECT_EQ(kb.retry_failures, 0u);
    EXPECT_EQ(kb.circuit.x, keyboard_net.x);
    for (const std::uint32_t key : {4u, 16u, 40u}) {
      const Converged<double> v = key_voltage_solve(kb, key);
      ASSERT_TRUE(v) << key << ": " << v.error().debug_text();
      check("keyboard_key_" + std::to_string(key) + at, v.iterations());
    }
    const Converged<Preamp> preamp = Preamp::build({}, fs, 90e3);
    ASSERT_TRUE(preamp) << preamp.error().debug_text();
    check("preamp" + at, preamp.iterations());
    const Converged<RevSaw> revsaw = RevSaw::build({}, fs);
    ASSERT_TRUE(revsaw) << revsaw.error().debug_text();
    check("revsaw" + at, revsaw.iterations());
    for (const NoiseLoads& loads : {kWhite, kPink}) {
      const Converged<NoiseSource> noise = NoiseSource::build(kVoiceNoiseSettings, loads, fs, 1);
      ASSERT_TRUE(noise) << noise.error().debug_text();
      check("noise" + at, noise.iterations());
    }
  }
  RecordProperty("most_iterations", std::to_string(worst));
}

TEST(VoiceBlocksDeathTest, AMissingOperatingPointStopsWithTheBlocksMessage) {
  PreampParams preamp;
  preamp.lamp_resistance = kNaN;
  EXPECT_DEATH(Preamp::build_or_stop(preamp, 48000, 0),
               "the preamplifier's operating point: NoConvergence \\{ iterations: 200");
  RevSawParams revsaw;
  revsaw.feedback_resistance = kNaN;
  EXPECT_DEATH(RevSaw::build_or_stop(revsaw, 48000),
               "the reverse sawtooth's operating point: NoConvergence \\{ iterations: 200");
  NoiseCircuitSettings noise = kVoiceNoiseSettings;
  noise.input_voltage = kNaN;
  EXPECT_DEATH(NoiseSource::build_or_stop(noise, kWhite, 48000, 1),
               "the noise generator's operating point: NoConvergence \\{ iterations: 200");
  // The modulation mixer has no inputs that could break it; it shares the
  // stop, with its own words.
  EXPECT_DEATH(Converged<ModMixTable>(NoConvergence{200, 1.0})
                   .value_or_stop("the modulation mix's operating points"),
               "the modulation mix's operating points: NoConvergence \\{ iterations: 200");
  // The keyboard goes on from its start values and counts the failure.
  KeyboardParams keyboard;
  keyboard.feedback = kNaN;
  const Keyboard kb(keyboard, 48000);
  EXPECT_EQ(kb.retry_failures, 1u);
  EXPECT_EQ(kb.circuit.voltage(kKeyboardOutputNode), 1.2);
}

// One of each block, ready to run.
struct Blocks {
  Keyboard keyboard{{}, 48000};
  PreampStage preamp{Preamp::build({}, 48000, 90e3).value(), 48000};
  RevSaw revsaw = RevSaw::build({}, 48000).value();
  NoiseSource noise = NoiseSource::build(kVoiceNoiseSettings, kWhite, 48000, 1).value();
  ModMixTable mix = mod_mix_table().value();
};

// A run over every per-sample path with the switches a voice makes between
// samples: keys, glide and load, quality, preamp form and drive, noise loads.
void exercise(Blocks& b, int samples) {
  VoiceSettings s;
  s.overload_on = true;
  for (int i = 0; i < samples; ++i) {
    const int phase = (i / 200) % 6;
    s.quality = static_cast<Quality>(phase % 3);
    s.glide = 0.1 * phase;
    s.glide_on = phase > 2;
    s.filter_keyboard_2 = phase == 4;
    s.overload_drive = 0.2 * phase;
    b.preamp.external_input = phase == 5;
    b.preamp.kind = phase == 3 ? PreampKind::Behavioural : PreampKind::Circuit;
    b.keyboard.drive(s, pressed(4 * phase));
    preamp_stage_tick(b.preamp, s, 0.01 * std::sin(0.05 * i));
    b.revsaw.set_quality(s.quality);
    b.revsaw.tick(std::fmod(0.01 * i, 10.0) - 5);
    b.noise.set_quality(s.quality);
    b.noise.pending_loads = phase % 2 ? kPink : kWhite;
    b.noise.loads_changed = b.noise.pending_loads != b.noise.loads;
    b.noise.tick();
    mod_mix_read(b.mix, 0.1 * phase);
  }
}

TEST(VoiceBlocks, PerSamplePathsAllocateNothing) {
  Blocks b;
  b.noise.set_density(1e-6);
  test::AllocationCounter counter;
  exercise(b, 2400);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(VoiceBlocks, EachBlockOwnsTheFastMathSwitchForItsStep) {
  // The same step from the same state gives the same bits whatever the
  // thread's switch was before, and the switch is back afterwards.
  for (const Quality q : {Quality::Precise, Quality::Economy}) {
    SCOPED_TRACE(static_cast<int>(q));
    Blocks a, b;
    VoiceSettings s;
    s.quality = q;
    s.overload_on = true;
    s.overload_drive = 0.7;
    a.revsaw.set_quality(q);
    b.revsaw.set_quality(q);
    for (int i = 0; i < 100; ++i) {
      const double in = std::sin(0.1 * i);
      double out[2][3];
      for (int run = 0; run < 2; ++run) {
        Blocks& x = run == 0 ? a : b;
        const bool before = run == 0;
        *fast_math_flag() = before;
        out[run][0] = x.keyboard.drive(s, pressed(i / 10));
        out[run][1] = preamp_stage_tick(x.preamp, s, 0.02 * in);
        out[run][2] = x.revsaw.tick(5 * in).inverted;
        ASSERT_EQ(*fast_math_flag(), before);
      }
      for (int k = 0; k < 3; ++k) ASSERT_EQ(out[0][k], out[1][k]) << i << " " << k;
    }
  }
  *fast_math_flag() = false;
}

TEST(VoiceBlocks, NonFiniteDataDoesNotStopThem) {
  Blocks b;
  VoiceSettings s;
  s.overload_on = true;
  s.glide = kNaN;
  s.glide_on = true;
  s.overload_drive = kNaN;
  b.noise.set_density(kNaN);
  b.noise.pending_loads = {kNaN, 0.0, -1.0};
  b.noise.loads_changed = true;
  for (int i = 0; i < 100; ++i) {
    b.keyboard.drive(s, pressed(10));
    preamp_stage_tick(b.preamp, s, kNaN);
    b.revsaw.tick(kNaN);
    b.noise.tick();
    mod_mix_read(b.mix, kNaN);
  }
  // The stepped circuits kept their last good solutions and go on.
  s.overload_drive = 0.5;
  double last = kNaN;
  for (int i = 0; i < 200; ++i) {
    last = preamp_stage_tick(b.preamp, s, 0.01);
    b.revsaw.tick(1.0);
  }
  EXPECT_TRUE(std::isfinite(last));
  EXPECT_TRUE(std::isfinite(b.revsaw.tick(1.0).inverted));
  EXPECT_TRUE(std::isfinite(b.keyboard.drive(s, pressed(12))));
}

}  // namespace
}  // namespace korvel
