#include "korvel/envelope/voice_envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "tests/support/alloc_counter.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

VoiceEnvelope prepared(const EnvelopeSettings& s, double rate) {
  VoiceEnvelope e;
  update_voice_envelope(e, s, rate);
  return e;
}

std::vector<double> run(VoiceEnvelope& e, bool gate, int samples) {
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) out.push_back(voice_envelope_value(e, gate));
  return out;
}

// The drawn envelope on, with the default points and the ends at 0.25.
EnvelopeSettings drawn(EnvelopePlayback playback) {
  EnvelopeSettings s = EnvelopeSettings::make_default();
  s.enable = true;
  s.playback = playback;
  s.start_level = 0.25;
  return s;
}

EnvelopeSettings flat(double level) {
  EnvelopeSettings s = drawn(EnvelopePlayback::kLoop);
  for (EnvelopePoint& p : s.points) p.on = false;
  s.start_level = level;
  return s;
}

TEST(VoiceEnvelope, SilentUntilTheFirstKeyAndWithoutARate) {
  VoiceEnvelope fresh;
  EXPECT_EQ(fresh.sample_rate, 0.0);
  EXPECT_TRUE(fresh.settings == EnvelopeSettings::make_default());
  EXPECT_EQ(fresh.compiled.count, 8u);
  for (double v : run(fresh, true, 100)) ASSERT_EQ(v, 0.0);  // no rate yet

  // Once the rate arrives the held key is seen as a fresh press.
  update_voice_envelope(fresh, EnvelopeSettings::make_default(), 48000);
  EXPECT_EQ(voice_envelope_value(fresh, true), 1.0);  // AD attack 0

  const EnvelopeSettings settings[] = {EnvelopeSettings::make_default(), flat(0.7),
                                       drawn(EnvelopePlayback::kHold)};
  for (const EnvelopeSettings& s : settings) {
    VoiceEnvelope e = prepared(s, 48000);
    for (double v : run(e, false, 1000)) ASSERT_EQ(v, 0.0);
  }
}

TEST(VoiceEnvelope, AdAttackZeroJumpsToOneWhileTheLevelClimbsBeneath) {
  VoiceEnvelope e = prepared(EnvelopeSettings::make_default(), 44100);
  const double x = 176.4 / 44100;  // 0.004
  EXPECT_NEAR(e.ad_attack_rate, 0.0003 * x + 7 * x, 1e-15);
  std::vector<double> level;
  for (int n = 1; n <= 200; ++n) {
    ASSERT_EQ(voice_envelope_value(e, true), 1.0) << n;
    ASSERT_LT(e.ad_level, 1.0) << n;
    // The attack grows x + level by the factor 1 + rate per sample.
    ASSERT_NEAR(e.ad_level, x * std::pow(1 + e.ad_attack_rate, n) - x, 1e-9) << n;
  }
  EXPECT_EQ(voice_envelope_value(e, true), 1.0);  // sample 201: the level arrives
  EXPECT_EQ(e.ad_level, 1.0);
  EXPECT_TRUE(e.ad_decaying);
  // Then it decays without a sustain, down to 0 and no further.
  double previous = 1.0;
  int zero_at = 0;
  for (int n = 202; n < 2000 && zero_at == 0; ++n) {
    const double v = voice_envelope_value(e, true);
    ASSERT_LT(v, previous) << n;
    previous = v;
    if (v == 0.0) zero_at = n;
  }
  EXPECT_GT(zero_at, 300);
  for (double v : run(e, true, 100)) ASSERT_EQ(v, 0.0);

  // A slower attack shows its level from the first sample.
  EnvelopeSettings slow = EnvelopeSettings::make_default();
  slow.ad_attack = 0.5;
  VoiceEnvelope s = prepared(slow, 44100);
  const double first = voice_envelope_value(s, true);
  EXPECT_EQ(first, s.ad_level);
  EXPECT_LT(first, 0.001);
}

// Decayed to 0 and resting there, the fallback still follows the key and its
// settings: a release and a new press give the values of a fresh envelope's
// first press, a settings change keeps it at 0, and switching the drawn
// envelope on starts it over at once.
TEST(VoiceEnvelope, AtRestTheFallbackWakesAsAFreshOne) {
  const EnvelopeSettings fallback = EnvelopeSettings::make_default();
  VoiceEnvelope rested = prepared(fallback, 48000);
  run(rested, true, 48000);
  ASSERT_TRUE(rested.ad_decaying);
  ASSERT_EQ(rested.ad_level, 0.0);
  for (double v : run(rested, true, 100)) ASSERT_EQ(v, 0.0);

  VoiceEnvelope again = rested;
  for (double v : run(again, false, 2000)) ASSERT_EQ(v, 0.0);
  VoiceEnvelope fresh = prepared(fallback, 48000);
  EXPECT_EQ(run(again, true, 3000), run(fresh, true, 3000));

  EnvelopeSettings slower = fallback;
  slower.ad_decay = 0.9;
  VoiceEnvelope changed = rested;
  update_voice_envelope(changed, slower, 48000);
  for (double v : run(changed, true, 200)) ASSERT_EQ(v, 0.0);

  VoiceEnvelope drawn_on = rested;
  update_voice_envelope(drawn_on, flat(0.7), 48000);
  EXPECT_EQ(voice_envelope_value(drawn_on, true), 0.7);
}

// Resting means what the engine skips the call for: a value of 0 that
// changes nothing, with the gate the envelope last had. Idle envelopes and
// held ones decayed to 0 rest; one that moves with the gate, attacks, plays
// its drawn pass or crossfades does not, nor one in its release fade (ended
// or not: the fade is still stepped).
TEST(VoiceEnvelope, RestingGivesZeroAndChangesNothing) {
  const auto running = [](const VoiceEnvelope& e) {
    return std::make_tuple(e.gate, e.started, e.phase, e.last_value, e.releasing, e.release_start,
                           e.release_progress, e.crossfade_progress, e.crossfade_start, e.ad_level,
                           e.ad_decaying);
  };
  const EnvelopeSettings fallback = EnvelopeSettings::make_default();
  VoiceEnvelope rested = prepared(fallback, 48000);
  run(rested, true, 48000);
  VoiceEnvelope rested_released = rested;
  run(rested_released, false, 2000);
  VoiceEnvelope attacking = prepared(fallback, 48000);
  run(attacking, true, 100);
  VoiceEnvelope releasing = attacking;
  run(releasing, false, 10);
  VoiceEnvelope fading = rested;
  EnvelopeSettings slower = fallback;
  slower.ad_decay = 0.9;
  update_voice_envelope(fading, slower, 48000);
  VoiceEnvelope playing = prepared(flat(0.7), 48000);
  run(playing, true, 10);
  const struct {
    const char* name;
    VoiceEnvelope envelope;
    bool rests_with_its_gate;
  } cases[] = {
      {"no rate", VoiceEnvelope(), true}, {"never pressed", prepared(fallback, 48000), true},
      {"decayed, held", rested, true},    {"decayed, released", rested_released, false},
      {"attacking", attacking, false},    {"releasing", releasing, false},
      {"crossfading", fading, false},     {"drawn, playing", playing, false}};
  for (const auto& c : cases) {
    for (const bool gate : {false, true}) {
      VoiceEnvelope e = c.envelope;
      const bool resting = voice_envelope_resting(e, gate);
      if (gate == e.gate || !(e.sample_rate > 0.0))
        EXPECT_EQ(resting, c.rests_with_its_gate) << c.name << ", gate " << gate;
      else
        EXPECT_FALSE(resting) << c.name << ", gate " << gate;  // an edge to take
      if (!resting) continue;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(voice_envelope_value(e, gate), 0.0) << c.name;
        EXPECT_EQ(running(e), running(c.envelope)) << c.name;
      }
    }
  }
}

TEST(VoiceEnvelope, ReleaseFadesLinearlyToZeroIn20Milliseconds) {
  const struct {
    double rate;
    int zero_at;  // first sample at 0 after the key is up
  } cases[] = {{48000, 960}, {44100, 883}, {96000, 1921}};
  const EnvelopeSettings settings[] = {EnvelopeSettings::make_default(),
                                       drawn(EnvelopePlayback::kLoop),
                                       drawn(EnvelopePlayback::kHold)};
  for (const auto& c : cases) {
    for (const EnvelopeSettings& s : settings) {
      SCOPED_TRACE(testing::Message() << c.rate << " Hz, enable " << s.enable << " playback "
                                      << static_cast<int>(s.playback));
      VoiceEnvelope e = prepared(s, c.rate);
      run(e, true, 100);
      const double start = e.last_value;
      ASSERT_GT(start, 0.0);
      const std::vector<double> fade = run(e, false, c.zero_at + 100);
      for (int n = 1; n < c.zero_at; ++n) {
        ASSERT_GT(fade[n - 1], 0.0) << n;
        ASSERT_NEAR(fade[n - 1], start * (1 - n / (0.02 * c.rate)), 1e-9) << n;
      }
      for (std::size_t n = c.zero_at; n <= fade.size(); ++n) ASSERT_EQ(fade[n - 1], 0.0) << n;
    }
  }
}

TEST(VoiceEnvelope, OncePlaysOnePassWhateverTheKeyDoes) {
  const EnvelopeSettings s = drawn(EnvelopePlayback::kOnce);
  VoiceEnvelope e = prepared(s, 1000);  // one pass = 1000 samples
  std::vector<double> values = run(e, true, 300);
  for (double v : run(e, false, 2700)) values.push_back(v);
  for (int n = 1; n <= 1000; ++n)
    ASSERT_NEAR(values[n - 1], evaluate_envelope(e.compiled, (n - 1) / 1000.0), 1e-9) << n;
  for (int n = 1001; n <= 3000; ++n) ASSERT_NEAR(values[n - 1], 0.25, 1e-12) << n;
  EXPECT_EQ(e.phase, 1.0);
  EXPECT_EQ(values.back(), 0.25);
  // A new press starts a new pass at the start level.
  EXPECT_EQ(voice_envelope_value(e, true), 0.25);
  EXPECT_NEAR(voice_envelope_value(e, true), evaluate_envelope(e.compiled, 0.001), 1e-12);
}

TEST(VoiceEnvelope, LoopWrapsWhileHeld) {
  VoiceEnvelope e = prepared(drawn(EnvelopePlayback::kLoop), 1000);
  const std::vector<double> values = run(e, true, 2500);
  for (int n = 1; n <= 2500; ++n) {
    const double position = std::fmod((n - 1) / 1000.0, 1.0);
    ASSERT_NEAR(values[n - 1], evaluate_envelope(e.compiled, position), 1e-9) << n;
  }
  EXPECT_NEAR(e.phase, 0.5, 1e-9);
  // The first point's level comes round once per pass.
  EXPECT_NEAR(values[120], 1.0, 1e-6);
  EXPECT_NEAR(values[1120], 1.0, 1e-6);
  EXPECT_NEAR(values[2120], 1.0, 1e-6);
}

TEST(VoiceEnvelope, HoldStaysAtTheRightmostPointThatIsOn) {
  VoiceEnvelope e = prepared(drawn(EnvelopePlayback::kHold), 1000);
  const std::vector<double> values = run(e, true, 3000);
  const double last_on = 0.3f;      // point 5, the rightmost one on
  EXPECT_GT(values[899], last_on);  // still falling toward it
  for (int n = 901; n <= 3000; ++n) ASSERT_EQ(values[n - 1], last_on) << n;
  EXPECT_EQ(e.phase, static_cast<double>(0.9f));
  const std::vector<double> fade = run(e, false, 30);
  EXPECT_NEAR(fade[0], last_on * (1 - 1 / 20.0), 1e-9);
  EXPECT_EQ(fade[19], 0.0);

  // With no point on it holds the start.
  EnvelopeSettings none = flat(0.6);
  none.playback = EnvelopePlayback::kHold;
  VoiceEnvelope h = prepared(none, 1000);
  for (double v : run(h, true, 2000)) ASSERT_EQ(v, 0.6);
  EXPECT_EQ(h.phase, 0.0);
}

TEST(VoiceEnvelope, ANewPressRestartsAtTheStartWithoutAFade) {
  VoiceEnvelope e = prepared(drawn(EnvelopePlayback::kLoop), 1000);
  run(e, true, 130);  // near the first point, level about 1
  run(e, false, 5);   // partly faded
  EXPECT_GT(e.last_value, 0.5);
  EXPECT_EQ(voice_envelope_value(e, true), 0.25);
  EXPECT_FALSE(e.releasing);
}

TEST(VoiceEnvelope, SettingsChangeCrossfadesOverOneMillisecond) {
  VoiceEnvelope e = prepared(flat(0.2), 48000);
  for (double v : run(e, true, 10)) ASSERT_EQ(v, 0.2);
  update_voice_envelope(e, flat(0.8), 48000);
  const std::vector<double> blend = run(e, true, 60);
  for (int n = 1; n < 48; ++n) ASSERT_NEAR(blend[n - 1], 0.2 + 0.6 * n / 48.0, 1e-9) << n;
  for (int n = 49; n <= 60; ++n) ASSERT_EQ(blend[n - 1], 0.8) << n;

  // The same settings again change nothing.
  update_voice_envelope(e, flat(0.8), 48000);
  EXPECT_EQ(e.crossfade_progress, 1.0);
  EXPECT_EQ(voice_envelope_value(e, true), 0.8);

  // Before a key press a change is taken without a blend.
  VoiceEnvelope idle = prepared(flat(0.2), 48000);
  update_voice_envelope(idle, flat(0.8), 48000);
  EXPECT_EQ(idle.crossfade_progress, 1.0);
  EXPECT_EQ(voice_envelope_value(idle, true), 0.8);
}

TEST(VoiceEnvelope, DurationChangeKeepsThePhaseAndBlendsTheValue) {
  EnvelopeSettings s = drawn(EnvelopePlayback::kOnce);
  VoiceEnvelope e = prepared(s, 48000);
  run(e, true, 14400);
  EXPECT_NEAR(e.phase, 0.3, 1e-9);
  s.duration = 2;
  update_voice_envelope(e, s, 48000);
  const double from = e.last_value;
  for (int n = 1; n <= 48; ++n) {
    const double target = evaluate_envelope(e.compiled, e.phase);
    const double v = voice_envelope_value(e, true);
    ASSERT_NEAR(v, from + (target - from) * n / 48.0, 1e-9) << n;
  }
  EXPECT_NEAR(e.phase, 0.3 + 48 / 96000.0, 1e-9);  // the pass goes on at half speed
}

TEST(VoiceEnvelope, SampleRateChangeAloneRecompilesAndRetunesTheFallback) {
  VoiceEnvelope e = prepared(EnvelopeSettings::make_default(), 44100);
  const double attack = e.ad_attack_rate, decay = e.ad_decay_rate;
  run(e, true, 10);
  e.compiled.count = 0;  // spoiled: only a recompile restores it
  update_voice_envelope(e, EnvelopeSettings::make_default(), 88200);
  EXPECT_EQ(e.compiled.count, 8u);
  EXPECT_EQ(e.sample_rate, 88200.0);
  EXPECT_NEAR(e.ad_attack_rate, attack / 2, 1e-15);
  EXPECT_NEAR(e.ad_decay_rate, decay / 2, 1e-15);
  EXPECT_EQ(e.crossfade_progress, 0.0);
  EXPECT_TRUE(e.started);
  // ad_attack 1 and ad_decay 1 give the slowest rates: 7x / 2^24 and 7x / 2^23 above the floor.
  EnvelopeSettings slow = EnvelopeSettings::make_default();
  slow.ad_attack = 1;
  slow.ad_decay = 1;
  VoiceEnvelope s = prepared(slow, 44100);
  const double x = 0.004;
  EXPECT_NEAR(s.ad_attack_rate, 0.0003 * x + 7 * x / 16777216.0, 1e-15);
  EXPECT_NEAR(s.ad_decay_rate, 0.0003 * x + 7 * x / 8388608.0, 1e-15);
}

TEST(VoiceEnvelope, SwitchingTheEnvelopeResetsWithoutACrossfade) {
  // Held key: the next sample starts over, in the new mode, with no blend.
  VoiceEnvelope e = prepared(drawn(EnvelopePlayback::kLoop), 48000);
  run(e, true, 24000);
  const double mid = e.last_value;
  ASSERT_GT(std::fabs(mid - 1.0), 0.1);
  EnvelopeSettings off = drawn(EnvelopePlayback::kLoop);
  off.enable = false;
  update_voice_envelope(e, off, 48000);
  EXPECT_FALSE(e.started);
  EXPECT_EQ(voice_envelope_value(e, true), 1.0);  // AD attack from 0, attack 0 shows 1
  EXPECT_EQ(e.crossfade_progress, 1.0);
  update_voice_envelope(e, drawn(EnvelopePlayback::kLoop), 48000);
  EXPECT_EQ(voice_envelope_value(e, true), 0.25);  // position 0, not blended from 1
  EXPECT_NEAR(e.phase, 1 / 48000.0, 1e-15);

  // Key up: nothing until the next press, even mid-pass of a ONCE envelope.
  VoiceEnvelope once = prepared(drawn(EnvelopePlayback::kOnce), 48000);
  run(once, true, 100);
  run(once, false, 100);
  ASSERT_GT(once.last_value, 0.0);
  update_voice_envelope(once, off, 48000);
  for (double v : run(once, false, 5000)) ASSERT_EQ(v, 0.0);
  EXPECT_EQ(voice_envelope_value(once, true), 1.0);
}

TEST(VoiceEnvelope, NonNumbersGiveFiniteValues) {
  const double bad[] = {kNaN, kInf, -kInf, 0.0};
  const std::vector<std::pair<const char*, std::function<void(EnvelopeSettings&, double)>>> fields =
      {
          {"duration", [](auto& s, double v) { s.duration = v; }},
          {"curve", [](auto& s, double v) { s.curve = v; }},
          {"ad_attack", [](auto& s, double v) { s.ad_attack = v; }},
          {"ad_decay", [](auto& s, double v) { s.ad_decay = v; }},
          {"amount", [](auto& s, double v) { s.amount = v; }},
          {"start_level", [](auto& s, double v) { s.start_level = v; }},
          {"point x", [](auto& s, double v) { s.points[5].x = v; }},
          {"point y", [](auto& s, double v) { s.points[0].y = v; }},
          {"node in", [](auto& s, double v) { s.nodes[6].in = v; }},
          {"node out", [](auto& s, double v) { s.nodes[0].out = v; }},
          {"node depth", [](auto& s, double v) { s.nodes[0].depth = v; }},
      };
  const EnvelopePlayback modes[] = {EnvelopePlayback::kOnce, EnvelopePlayback::kLoop,
                                    EnvelopePlayback::kHold};
  for (const auto& [name, set] : fields) {
    for (double v : bad) {
      for (bool enable : {false, true}) {
        for (EnvelopePlayback mode : modes) {
          EnvelopeSettings base = drawn(mode);
          base.enable = enable;
          for (EnvelopeNode& n : base.nodes) n.wave = NodeWave::kTriangle;
          EnvelopeSettings s = base;
          set(s, v);
          VoiceEnvelope e = prepared(base, 4000);
          std::vector<double> values = run(e, true, 100);
          update_voice_envelope(e, s, 4000);  // mid-note, crossfading
          for (double x : run(e, true, 5000)) values.push_back(x);
          for (double x : run(e, false, 200)) values.push_back(x);
          for (double x : run(e, true, 500)) values.push_back(x);
          for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_TRUE(values[i] >= 0.0 && values[i] <= 1.0)
                << name << " = " << v << ", enable " << enable << ", mode "
                << static_cast<int>(mode) << ", sample " << i << ": " << values[i];
        }
      }
    }
  }
  // A broken rate gives silence, not a division by it.
  for (double rate : {kNaN, -48000.0, 0.0}) {
    VoiceEnvelope e = prepared(drawn(EnvelopePlayback::kLoop), rate);
    for (double x : run(e, true, 10)) ASSERT_EQ(x, 0.0) << rate;
  }
}

TEST(VoiceEnvelope, UpdatesAndValuesAllocateNothing) {
  EnvelopeSettings a = drawn(EnvelopePlayback::kLoop);
  for (EnvelopePoint& p : a.points) p.on = true;
  for (EnvelopeNode& n : a.nodes) n.wave = NodeWave::kSine;
  EnvelopeSettings b = a;
  b.curve = 0.5;
  VoiceEnvelope e = prepared(a, 48000);
  test::AllocationCounter counter;
  double sum = 0;
  for (int i = 0; i < 1000; ++i) {
    if (i % 100 == 0) update_voice_envelope(e, i % 200 ? a : b, 48000);
    sum += voice_envelope_value(e, i < 900);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_GT(sum, 0.0);
}

}  // namespace
}  // namespace korvel
