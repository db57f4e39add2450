#include "korvel-core/voice/keyboard/keyboard.hpp"

#include "korvel-core/voice/keyboard/glide_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "korvel-core/base/text.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

KeyAssignment pressed(std::int64_t key, bool gate = true, std::int32_t offset = 0) {
  KeyAssignment a;
  a.key_down = true;
  a.lowest = a.highest = key;
  a.offset = offset;
  a.gate = gate;
  return a;
}

// The settings the keyboard reads, with the netlist's own output load.
VoiceSettings keyboard_settings(double glide, Quality quality = Quality::Precise) {
  VoiceSettings s;
  s.glide = glide;
  s.glide_on = glide > 0;
  s.filter_keyboard_1 = true;
  s.quality = quality;
  return s;
}

double glide_ohms(double glide) {
  return glide > 0 ? pot_taper(glide) * 5e6 : 0.0;
}

// A keyboard at rest on one key with the gate on and the glide pot applied.
Keyboard settled_on(std::uint64_t key, double glide) {
  Keyboard kb({}, kFs);
  kb.set_glide(glide_ohms(glide));
  kb.set_keys(KeyPair{key, key}, true);
  const SolveResult r = kb.settle();
  EXPECT_TRUE(r) << r.error().debug_text();
  return kb;
}

TEST(KeyboardSource, IsAnEightMilliampereSourceWithAHighResistance) {
  const KeyboardParams p;
  const Converged<double> i = keyboard_current_source(p, 430);
  ASSERT_TRUE(i) << i.error().debug_text();
  // Divider 5 V, up one NPN and one PNP base-emitter drop (~0.7 V each) to
  // the emitter resistor: (10 V - 5 V) / 590 ohm = 8.47 mA, less the base
  // currents; 2 % covers the drops' mismatch.
  EXPECT_NEAR(i.value(), 5.0 / 590, 0.02 * 5.0 / 590);
  const TheveninSource fit = keyboard_source_fit(p);
  EXPECT_GT(fit.ohms, 100e3);  // far above the 430 ohm string
  EXPECT_NEAR(fit.volts / (fit.ohms + 430), i.value(), 1e-12);
}

TEST(KeyboardSource, FitWithoutAFiniteResistanceFallsBack) {
  struct Case {
    double ia, ib;  // A, into 430 and 10 ohm
    bool fits;
  };
  const Case cases[] = {
      {8.412e-3, 8.416e-3, true},
      {8.416e-3, 8.416e-3, false},  // an ideal source: infinite resistance
      {8.416e-3, 8.412e-3, false},  // more current into more load: negative
      {kNaN, 8.416e-3, false},
      {std::numeric_limits<double>::infinity(), 8.416e-3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ia);
    const std::optional<TheveninSource> t = thevenin_from_currents(430, c.ia, 10, c.ib);
    ASSERT_EQ(t.has_value(), c.fits);
    if (!t) continue;
    EXPECT_NEAR(t->volts / (t->ohms + 430), c.ia, 1e-15);
    EXPECT_NEAR(t->volts / (t->ohms + 10), c.ib, 1e-15);
  }
  // A source without an operating point gives the 8.41 mA fallback.
  KeyboardParams broken;
  broken.source_emitter = kNaN;
  const TheveninSource fallback = keyboard_source_fit(broken);
  EXPECT_EQ(fallback.ohms, 1.8e6);
  EXPECT_EQ(fallback.volts, 15138.000000000002);
}

TEST(KeyboardKeys, StepBySourceCurrentTimesSegment) {
  const Keyboard kb({}, kFs);
  const auto table = key_voltage_table(kb, {4, 16, 40});
  ASSERT_EQ(table.size(), 3u);
  const double v4 = table[0].second, v16 = table[1].second, v40 = table[2].second;
  const double per_key = (v40 - v4) / 36;
  // The output follows the key bus, where each key adds the string current
  // through one 10 ohm segment. 0.5 % for the pair's base current through
  // the 10 kOhm feedback and the bus pull-up's share of the current.
  const double string_amps = keyboard_current_source(kb.params, 430).value();
  EXPECT_NEAR(per_key, string_amps * 10, 0.005 * string_amps * 10);
  // Equal segments: key 16 on the line through keys 4 and 40 within 1 mV.
  EXPECT_NEAR(v16, v4 + 12 * per_key, 1e-3);
}

TEST(KeyboardKeys, TableFallsBackWhenNoKeySettles) {
  Keyboard kb({}, kFs);
  kb.circuit.max_iterations = 0;  // every step fails
  const std::vector<double> before = kb.circuit.x;
  const auto table = key_voltage_table(kb, {4, 16, 40});
  ASSERT_EQ(table.size(), 3u);
  const double expected[] = {0.3392, 1.3568, 3.392};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(table[i].second, expected[i], 1e-15);
  EXPECT_EQ(kb.circuit.x, before);  // the solves ran on clones
}

TEST(KeyboardKeys, ContactsAndSegmentsFollowTheKeyPair) {
  constexpr double kOpen = 1e12, kShort = 1e-6;
  struct Case {
    std::optional<KeyPair> keys;
    double upper, middle, lower;  // ohm
    bool high_closed;
  };
  // Applied in order: releasing all keys keeps the last pair's segments.
  const Case cases[] = {
      {KeyPair{7, 7}, 360, kShort, 70, false},       {KeyPair{0, 0}, 430, kShort, kShort, false},
      {KeyPair{50, 60}, kShort, kShort, 430, false},  // above 43 acts as 43
      {KeyPair{20, 10}, 230, kShort, 200, false},     // high below low acts as low
      {KeyPair{5, 30}, 130, 250, 50, true},          {std::nullopt, 130, 250, 50, false},
  };
  Keyboard kb({}, kFs);
  const auto ohms = [&kb](std::uint64_t element) { return kb.circuit.elements[element].params[0]; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys ? static_cast<double>(c.keys->low) : -1.0);
    kb.set_keys(c.keys, true);
    EXPECT_NEAR(ohms(kb.element.upper_segment), c.upper, 1e-9);
    EXPECT_NEAR(ohms(kb.element.middle_segment), c.middle, 1e-9);
    EXPECT_NEAR(ohms(kb.element.lower_segment), c.lower, 1e-9);
    EXPECT_EQ(ohms(kb.element.low_contact), c.keys ? 0.1 : kOpen);
    EXPECT_EQ(ohms(kb.element.high_contact), c.high_closed ? 0.1 : kOpen);
  }
}

TEST(KeyboardGlide, FollowsTheGlideNetworksTimeConstant) {
  // Glide 0.5 is a 500 kOhm pot: tau = (330 + 500000) ohm x 1 uF. While the
  // loop is out of balance the driver sits at a rail, so the capacitor
  // approaches that rail exponentially until it meets the new key; three
  // equally spaced samples give tau without knowing the rail. 0.5 %: the
  // switch JFET's ~0.3 kOhm and, going down, the driver's 1.1 kOhm Thevenin
  // resistance add up to 0.3 % to the glide resistance.
  const double tau = (330 + glide_ohms(0.5)) * 1e-6;
  const std::pair<std::int64_t, std::int64_t> moves[] = {{4, 40}, {40, 4}};
  for (const auto& [from, to] : moves) {
    SCOPED_TRACE(from);
    Keyboard kb = settled_on(static_cast<std::uint64_t>(from), 0.5);
    const double start = kb.circuit.voltage(kKeyboardGlideCapNode);
    const double end =
        settled_on(static_cast<std::uint64_t>(to), 0.5).circuit.voltage(kKeyboardGlideCapNode);
    const VoiceSettings s = keyboard_settings(0.5);
    std::vector<double> cap;
    double progress = 0;
    while (progress < 0.65 && cap.size() < 48000) {
      kb.drive(s, pressed(to));
      cap.push_back(kb.circuit.voltage(kKeyboardGlideCapNode));
      progress = (cap.back() - start) / (end - start);
    }
    const auto first_at = [&](double fraction) {
      std::size_t i = 0;
      while ((cap[i] - start) / (end - start) < fraction) ++i;
      return i;
    };
    const std::size_t i0 = first_at(0.05);
    const std::size_t i1 = (i0 + first_at(0.6)) / 2;
    const std::size_t i2 = 2 * i1 - i0;
    ASSERT_LT(i2, cap.size());
    const double spacing = static_cast<double>(i1 - i0) / kFs;
    const double measured = -spacing / std::log((cap[i2] - cap[i1]) / (cap[i1] - cap[i0]));
    RecordProperty(from < to ? "tau_error_percent_up" : "tau_error_percent_down",
                   shortest_text((measured / tau - 1) * 100));
    EXPECT_NEAR(measured, tau, 0.005 * tau);
    EXPECT_EQ(kb.retry_failures, 0u);
  }
}

TEST(KeyboardOffset, GlidesWhileTheGateIsOnAndHoldsWhileOff) {
  Keyboard kb = settled_on(0, 0.3);
  kb.volts_per_key = 0.085;
  const VoiceSettings s = keyboard_settings(0.3);
  const double target = 6 * 0.085;
  Keyboard jumps = kb;  // without the glide table the offset jumps
  jumps.drive(s, pressed(0, true, 6));
  EXPECT_EQ(jumps.offset_glide, target);

  kb.glide_table = keyboard_glide_table(kb);
  kb.prev_output = kb.output = kb.output_voltage();  // as the voice starts it
  const int n = 240;                                 // 5 ms of a glide of about 11 ms
  for (int i = 0; i < n; ++i) kb.drive(s, pressed(0, true, 6));
  EXPECT_GT(kb.offset_glide, 0.1 * target);
  EXPECT_LT(kb.offset_glide, 0.9 * target);
  const double held = kb.offset_glide;
  for (int i = 0; i < n; ++i) kb.drive(s, pressed(0, false, 6));
  EXPECT_EQ(kb.offset_glide, held);
  for (int i = 0; i < n; ++i) kb.drive(s, pressed(0, false, 0));  // back to 0, gate off
  EXPECT_EQ(kb.offset_glide, held);
  for (int i = 0; i < 100 * n; ++i) kb.drive(s, pressed(0, true, 0));
  EXPECT_EQ(kb.offset_glide, 0.0);  // arrives on the target exactly
}

// A keyboard as the voice builds it (the netlist's output load, the volts
// per key from keys 4 and 40, the shared glide table), playing MIDI notes as
// the voice's key assignment maps them: 41..84 on keys 0..43, lower notes on
// key 0 and higher ones on key 43 with the rest as a whole-key offset.
struct NotePlayer {
  Keyboard kb{{}, kFs};
  double glide;
  Quality quality;

  NotePlayer(double glide_setting, Quality q) : glide(glide_setting), quality(q) {
    const auto table = key_voltage_table(kb, {4, 40});
    kb.volts_per_key = (table[1].second - table[0].second) / 36;
    kb.glide_table = keyboard_glide_table(kb);
  }
  static KeyAssignment assignment(std::int32_t note) {
    const std::int32_t key = std::clamp(note - 41, 0, 43);
    return pressed(key, true, note - 41 - key);
  }
  double drive(std::int32_t note) {
    return kb.drive(keyboard_settings(glide, quality), assignment(note));
  }
  // Holds `note` for at least 10 ms (in economy a key reaches the circuit
  // at its next control tick) until the circuit has gone idle on it and the
  // offset has arrived (at most 3 s: up to glide 0.75, a time constant of 1.6 s, a
  // glide over the whole range takes under 1.2 s).
  void rest_on(std::int32_t note) {
    const double offset = kb.volts_per_key * assignment(note).offset;
    for (int i = 0; i < kFs * 3; ++i) {
      drive(note);
      if (i > kFs / 100 && kb.quiet_samples >= 4 && kb.offset_glide == offset) return;
    }
  }
};

// Times (s) at which a legato glide from one note to another is half-way and
// first within 10 cents of the new note, and the keyboard voltage of every
// sample of it.
struct GlideTrack {
  double half = -1, within = -1;
  std::vector<double> volts;
};

GlideTrack track_glide(double glide, std::int32_t from, std::int32_t to, Quality q) {
  NotePlayer p(glide, q);
  p.rest_on(to);
  const double v_to = p.drive(to);
  p.rest_on(from);
  const double v_from = p.drive(from);
  GlideTrack g;
  for (int i = 0; i < kFs * 10 && g.within < 0; ++i) {
    const double v = p.drive(to);
    g.volts.push_back(v);
    const double t = (i + 1) / kFs;
    if (g.half < 0 && (v - v_from) / (v_to - v_from) >= 0.5) g.half = t;
    if (std::fabs(v - v_to) < 0.1 * p.kb.volts_per_key) g.within = t;
  }
  return g;
}

struct SlopeSteps {
  double interior = 0, anywhere = 0;  // V/s
  bool monotonic = true;
};

// The slope over successive 1 ms windows and its largest change between
// neighbouring windows: anywhere (the start and the arrival), and within the
// glide's interior (three windows between 10 % and 90 % of the move), where
// the circuit's own slope turns smoothly.
SlopeSteps slope_steps(const std::vector<double>& v, double from, double to) {
  SlopeSteps s;
  const std::size_t w = static_cast<std::size_t>(kFs / 1000);
  const auto share = [&](std::size_t i) { return (v[i] - from) / (to - from); };
  double last = kNaN;
  for (std::size_t i = 0; i + w < v.size(); i += w) {
    const double slope = (v[i + w] - v[i]) * 1000;
    s.monotonic = s.monotonic && share(i + w) >= share(i);
    if (!std::isnan(last)) {
      const double step = std::fabs(slope - last);
      s.anywhere = std::fmax(s.anywhere, step);
      if (share(i - w) > 0.1 && share(i + w) < 0.9) s.interior = std::fmax(s.interior, step);
    }
    last = slope;
  }
  return s;
}

TEST(KeyboardOffset, KeysOutsideTheRangeGlideAsTheCircuitDoesInside) {
  // Notes below 41 and above 84 glide through the whole-key offset, which
  // follows the circuit's own glide law at the same pot position (measured
  // toward the middle of the range): half-way and within-10-cents times of
  // 12 and 24 key glides below and above the range against the circuit's
  // own glides ending in the range's middle, up and down. The circuit itself
  // glides up to 15 % faster or slower across its range (its driver's rail
  // is nearer to the upper keys); measured: outside 8 to 9 % faster upward,
  // 2 to 4 % downward. Economy at 48 kHz, as the engine plays.
  struct Case {
    std::int32_t inside_from, inside_to, below_from, below_to, above_from, above_to;
  };
  const Case cases[] = {
      {60, 72, 28, 40, 86, 98},
      {48, 72, 16, 40, 86, 110},  // up
      {72, 60, 40, 28, 98, 86},
      {84, 60, 40, 16, 110, 86},  // down
  };
  for (const double glide : {0.25, 0.5, 0.75}) {
    for (const Case& c : cases) {
      const GlideTrack inside = track_glide(glide, c.inside_from, c.inside_to, Quality::Economy);
      const std::pair<std::int32_t, std::int32_t> outside[] = {{c.below_from, c.below_to},
                                                               {c.above_from, c.above_to}};
      for (const auto& [from, to] : outside) {
        SCOPED_TRACE(testing::Message() << "glide " << glide << ": " << from << " -> " << to
                                        << " against " << c.inside_from << " -> " << c.inside_to);
        const GlideTrack out = track_glide(glide, from, to, Quality::Economy);
        EXPECT_NEAR(out.half, inside.half, 0.15 * inside.half);
        EXPECT_NEAR(out.within, inside.within, 0.15 * inside.within);
      }
    }
  }
}

TEST(KeyboardOffset, AGlideAcrossTheRangesEdgeMovesAsOne) {
  // 76 -> 92 plays keys 35 -> 43 on the circuit and 0 -> 8 keys of offset at
  // once (and back for 92 -> 76): the two move as one glide, monotonic, with
  // no kink where the circuit arrives at key 43. Its slope steps against
  // the circuit's own 16-key glides at both ends of the range (where the
  // start and the arrival steps are largest): anywhere within 1.2 times
  // those (measured 0.4 to 1.14: the offset takes up its speed at once where
  // the circuit's driver swings over about a millisecond), and in the
  // interior within 1.5 times the circuit's own interior (measured 0.9 to
  // 1.0; the offset's former plain RC left a kink of most of the glide's
  // speed there).
  for (const double glide : {0.25, 0.5, 0.75}) {
    const std::pair<std::int32_t, std::int32_t> crossing[] = {{76, 92}, {92, 76}};
    const std::pair<std::int32_t, std::int32_t> own[][2] = {{{41, 57}, {68, 84}},
                                                            {{57, 41}, {84, 68}}};
    for (std::size_t dir = 0; dir < 2; ++dir) {
      const auto steps = [&](std::int32_t from, std::int32_t to) {
        NotePlayer p(glide, Quality::Economy);
        p.rest_on(to);
        const double v_to = p.drive(to);
        const GlideTrack g = track_glide(glide, from, to, Quality::Economy);
        return slope_steps(g.volts, g.volts.front(), v_to);
      };
      SlopeSteps circuit;
      for (const auto& [from, to] : own[dir]) {
        const SlopeSteps s = steps(from, to);
        circuit.anywhere = std::fmax(circuit.anywhere, s.anywhere);
        circuit.interior = std::fmax(circuit.interior, s.interior);
      }
      const SlopeSteps across = steps(crossing[dir].first, crossing[dir].second);
      SCOPED_TRACE(testing::Message() << "glide " << glide << ": " << crossing[dir].first << " -> "
                                      << crossing[dir].second);
      EXPECT_TRUE(across.monotonic);
      EXPECT_LE(across.anywhere, 1.2 * circuit.anywhere);
      EXPECT_LE(across.interior, 1.5 * circuit.interior + 0.01);
    }
  }
}

TEST(KeyboardStepping, UnchangedInputsStayIdleWithOneStepPer64Samples) {
  // The netlist's own load is what the settings ask for.
  const KeyboardLoad load = keyboard_load(true, false);
  EXPECT_EQ(load.ohms, 16118.178950688674);
  EXPECT_EQ(load.volts, -4.7313636841551885);

  Keyboard kb = settled_on(10, 0.0);
  const VoiceSettings s = keyboard_settings(0.0);
  for (int sample = 1; sample <= 192; ++sample) {
    kb.drive(s, pressed(10));
    ASSERT_GE(kb.quiet_samples, 4u) << sample;
    // The only steps are the 64-sample idle steps.
    const double expected_dt = sample >= 64 ? 64 / kFs : 0.0;
    ASSERT_EQ(kb.circuit.dt_prev, expected_dt) << sample;
    ASSERT_EQ(kb.pending, static_cast<std::uint64_t>(sample % 64)) << sample;
  }
  // A glide change first simulates the idle samples with the old glide,
  // then the keyboard sub-steps again.
  for (int i = 0; i < 10; ++i) kb.drive(s, pressed(10));
  kb.set_glide(1e5);
  EXPECT_EQ(kb.pending, 0u);
  EXPECT_EQ(kb.circuit.dt_prev, 10 / kFs);
  EXPECT_EQ(kb.quiet_samples, 0u);
  kb.process(KeyPair{10, 10}, true);
  EXPECT_EQ(kb.circuit.dt_prev, 1 / (8 * kFs));
  EXPECT_EQ(kb.since_change, 1u);
}

TEST(KeyboardEconomy, FlushesAtTheOldRateThenRampsOverEightSamples) {
  Keyboard kb = settled_on(4, 0.0);
  for (int i = 0; i < 10; ++i) kb.drive(keyboard_settings(0.0), pressed(4));
  const VoiceSettings economy = keyboard_settings(0.0, Quality::Economy);
  std::vector<double> out;
  for (int i = 0; i < 8 * 40; ++i) {
    out.push_back(kb.drive(economy, pressed(40)));
    if (i == 0) {
      EXPECT_EQ(kb.rate, kFs / 8);
      EXPECT_EQ(kb.circuit.dt_prev2, 10 / kFs);  // the idle time, at the old rate
      EXPECT_EQ(kb.circuit.dt_prev, 8 / kFs);    // one step per control tick
    }
    // Within each group of 8 the output moves in equal steps and reaches
    // the tick's value on the eighth.
    if (i % 8 == 7) {
      EXPECT_NEAR(out.back(), kb.output, 1e-14) << i;
      const double step = (kb.output - kb.prev_output) / 8;
      for (int k = 0; k < 8; ++k) {
        const std::size_t at = out.size() - 8 + static_cast<std::size_t>(k);
        EXPECT_NEAR(out[at], kb.prev_output + step * (k + 1), 1e-12) << i;
      }
    }
  }
  EXPECT_GT(out.back() - out.front(), 1.0);  // it is gliding up toward key 40
}

TEST(StepWithHalving, RetriesDownToTenLevels) {
  // A stepper that converges only for steps of at most `limit` seconds.
  struct Fake {
    double limit;
    double advanced = 0;  // s, by converged steps
    int attempts = 0;
    bool operator()(double h) {
      ++attempts;
      if (h > limit) return false;
      advanced += h;
      return true;
    }
  };
  constexpr double kDt = 1.0;
  struct Case {
    double limit;
    bool saved;
    int attempts;
  };
  const Case cases[] = {
      {kDt / 2, true, 2},
      {kDt / 4, true, 2 + 4},              // each half retried once
      {kDt / 2048, true, 2 * (2048 - 1)},  // 2^11 steps at depth 10
      {kDt / 4096, false, 11},             // first halves fail to depth 10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Fake fake{c.limit};
    EXPECT_EQ(step_with_halving(fake, kDt, 0), c.saved);
    EXPECT_EQ(fake.attempts, c.attempts);
    if (c.saved) {
      EXPECT_EQ(fake.advanced, kDt);
    }
  }
}

TEST(KeyboardStepping, AStepThatCannotBeSavedKeepsThePreviousSolution) {
  Keyboard kb({}, kFs);
  ASSERT_EQ(kb.retry_failures, 0u);
  kb.circuit.max_iterations = 0;  // no step converges
  const std::vector<double> before = kb.circuit.x;
  const double out = kb.process(KeyPair{20, 20}, true);
  EXPECT_EQ(kb.circuit.x, before);
  EXPECT_EQ(out, before[kKeyboardOutputNode]);
  EXPECT_EQ(kb.retry_failures, 8u);  // the 8 sub-steps of a busy sample
  kb.circuit.max_iterations = 100;
  kb.process(KeyPair{20, 20}, true);
  EXPECT_EQ(kb.retry_failures, 8u);
  EXPECT_NE(kb.circuit.x, before);
}

}  // namespace
}  // namespace korvel
