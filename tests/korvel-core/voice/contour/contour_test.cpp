// The contour circuit: bias network, timing of attack, decay and release
// measured on the rendered outputs against the RC laws of the circuit,
// sustain levels against an ngspice solution of the settled network, gate
// handling, the settling caches, fast mode and non-finite states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/contour/contour.hpp"
#include "tests/support/alloc_counter.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kVoiceTick = 2.0 / 48000;  // contour step of a 48 kHz voice, s
// A 1 ms step (an economy voice at 8 kHz) for renders of many seconds; the
// RC laws checked with it have time constants of 1 s and more.
constexpr double kLongTick = 1e-3;
constexpr double kC = 10e-6;  // timing capacitance, F

// Attack and decay resistances of the 1 MOhm audio-taper pots at the ends
// and the middle of their travel: 0, 100 kOhm, 1 MOhm.
double pot_ohms(double position) {
  return pot_taper(position) * 1e6;
}

ContourControls controls(double attack, double decay, double sustain, std::uint8_t release = 1) {
  return ContourControls{attack, decay, sustain, attack, decay, sustain, release, 0};
}

// A contour circuit after the 2 s with the gate off that a new voice gets.
Contours at_rest(double dt, const ContourControls& k) {
  Contours c(48000);
  c.dt = dt;
  const auto n = static_cast<int>(std::floor(2.0 / dt));
  for (int i = 0; i <= n; ++i) c.tick(0, k);
  return c;
}

struct Trace {
  std::vector<double> out[2];  // filter, loudness
};

void render(Contours& c, std::uint8_t gate, const ContourControls& k, int ticks, Trace& t) {
  for (int i = 0; i < ticks; ++i) {
    const ContourOutputs o = c.tick(gate, k);
    t.out[0].push_back(o.filter);
    t.out[1].push_back(o.loudness);
  }
}

std::size_t argmax(const std::vector<double>& y) {
  std::size_t m = 0;
  for (std::size_t i = 1; i < y.size(); ++i) {
    if (y[i] > y[m]) m = i;
  }
  return m;
}

// Time constant of y(t) = y_inf + A e^(-t/tau) from three samples spaced d
// ticks apart, starting at i; y_inf need not be known.
double fitted_tau(const std::vector<double>& y, std::size_t i, std::size_t d, double dt) {
  const double r = (y[i + 2 * d] - y[i + d]) / (y[i + d] - y[i]);
  return -static_cast<double>(d) * dt / std::log(r);
}

TEST(ContourBias, GivesTheCircuitsFeedThresholdAndSustainVoltages) {
  // Values of the circuit at 25 degrees C with exact exponentials, to the
  // 4 decimals they are known to; sustain positions outside 0..1 read as the
  // nearest end of the pot.
  struct Case {
    bool loudness;
    double position;
    double sustain_voltage;
  };
  const Case cases[] = {{false, 0, -0.1206},  {false, 0.5, 1.5228}, {false, 1, 3.7285},
                        {false, -1, -0.1206}, {true, 0, 0.0},       {true, 0.5, 2.2066},
                        {true, 1, 5.0},       {true, 2, 5.0}};
  const Contours c(48000);
  for (const Case& k : cases) {
    const ContourBias b =
        contour_bias_network(c, k.loudness ? c.loudness_params : c.filter_params, k.position);
    EXPECT_NEAR(b.sustain_voltage, k.sustain_voltage, 5e-5) << k.loudness << " " << k.position;
    EXPECT_NEAR(b.feed_voltage, 7.6568, 5e-5);
    EXPECT_NEAR(b.peak_threshold, k.loudness ? 5.2823 : 4.4890, 5e-5);
  }
}

TEST(ContourGate, GateCapacitorFollowsItsTwoRcLaws) {
  // On: 5.1 kOhm from +10 V against 100 kOhm to -10 V: 9.0295 V through
  // 4852 ohm, tau 48.5 us. Off: toward -10 V through 100 kOhm, tau 1 ms.
  Contours c = at_rest(kVoiceTick, controls(0, 0, 0.5));
  const double v0 = c.gate_capacitor;
  const int n = 3;
  for (int i = 0; i < n; ++i) c.tick(1, controls(0, 0, 0.5));
  const double v_on = (10 * 100e3 - 10 * 5100.0) / 105100;
  const double tau_on = 5100.0 * 100e3 / 105100 * 10e-9;
  EXPECT_NEAR(c.gate_capacitor, v_on + (v0 - v_on) * std::exp(-n * kVoiceTick / tau_on), 1e-12);
  const double v1 = c.gate_capacitor;
  for (int i = 0; i < n; ++i) c.tick(0, controls(0, 0, 0.5));
  EXPECT_NEAR(c.gate_capacitor, -10 + (v1 + 10) * std::exp(-n * kVoiceTick / 1e-3), 1e-12);
}

TEST(ContourTiming, AttackChargesTheCapacitorThroughTheAttackResistance) {
  // The timing capacitor charges toward 9.282 V with tau = (R + 100) 10 uF
  // and the attack ends in the tick in which the output reaches the peak
  // comparator's threshold. From the rest level of the capacitor (0.66 V,
  // the sense node plus a release diode) to the threshold plus the follower
  // drop (filter: 4.489 + 0.544 V; loudness: 5.282 + 1.17 V, a Darlington)
  // the attack lasts tau ln(8.62/4.25) = 0.708 tau (filter) and
  // tau ln(8.62/2.83) = 1.117 tau (loudness).
  const double attack_factor[2] = {0.708, 1.117};
  const double threshold[2] = {4.4890, 5.2823};
  for (const double position : {0.0, 0.5, 1.0}) {
    const double r = pot_ohms(position);
    const double tau = (r + 100) * kC;
    const double dt = r < 1e3 ? kVoiceTick : kLongTick;
    const ContourControls k = controls(r, 0, 1);
    Contours c = at_rest(dt, k);
    Trace t;
    render(c, 1, k, static_cast<int>((1.3 * tau + 0.03) / dt), t);
    for (int g = 0; g < 2; ++g) {
      const std::vector<double>& y = t.out[g];
      const std::size_t peak = argmax(y);
      // The attack starts with its steepest step; the circuit's slow
      // movements before the edge are far smaller.
      double largest = 0;
      for (std::size_t i = 1; i <= peak; ++i) largest = std::fmax(largest, y[i] - y[i - 1]);
      std::size_t start = 1;
      while (y[start] - y[start - 1] < 0.5 * largest) ++start;
      --start;
      SCOPED_TRACE(testing::Message() << "R " << r << " generator " << g);
      const std::size_t d = (peak - start) / 3;
      // The output trails the capacitor by a junction drop that grows with
      // the output current (the filter's load draws up to 1.5 mA): the fitted
      // time constant of the output runs up to 2 % above the capacitor's.
      EXPECT_NEAR(fitted_tau(y, start + 1, d, dt), tau, 0.02 * tau);
      EXPECT_NEAR((peak - start) * dt, attack_factor[g] * tau, 0.01 * tau + 1.5 * dt);
      EXPECT_GE(y[peak], threshold[g]);
      EXPECT_LE(y[peak] - threshold[g], y[peak] - y[peak - 1]);
    }
  }
}

TEST(ContourTiming, DecayFollowsTheDecayResistanceToTheSustainLevel) {
  // After the attack the capacitor discharges toward the decay node, held at
  // the sustain level by the clamp junction, through R + 5 ohm: an RC
  // discharge, which approaches the sustain level without passing it.
  for (const double position : {0.0, 0.5, 1.0}) {
    const double r = pot_ohms(position);
    const double tau = (r + 5) * kC;
    for (const double sustain : {1.0, 0.5}) {
      const ContourControls k = controls(0, r, sustain);
      Contours c = at_rest(kVoiceTick, k);
      Trace t;
      render(c, 1, k, r == 0 ? 2400 : 300, t);  // the attack is done within 12.5 ms
      if (r == 0) {
        for (int g = 0; g < 2; ++g) {
          SCOPED_TRACE(testing::Message() << "sustain " << sustain << " generator " << g);
          // 5 ohm plus the clamp's dynamic resistance (~10 ohm): tau about
          // 0.15 ms, so within 2 ms the output is at its sustain level to 1 %.
          const std::vector<double>& y = t.out[g];
          const std::size_t peak = argmax(y);
          const double level = y.back();
          const double margin = 0.01 * (y[peak] - level);
          const std::size_t after = peak + static_cast<std::size_t>(2e-3 / kVoiceTick);
          EXPECT_LT(std::fabs(y[after] - level), margin);
          for (std::size_t i = peak; i < y.size(); ++i) ASSERT_GT(y[i], level - margin) << i;
        }
        continue;
      }
      if (sustain != 0.5) continue;
      // Seconds of decay at the long step.
      c.dt = kLongTick;
      const std::size_t d = static_cast<std::size_t>(0.7 * tau / kLongTick);
      Trace slow;
      render(c, 1, k, static_cast<int>(2 * d + 2), slow);
      for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE(testing::Message() << "R " << r << " generator " << g);
        // The clamp's and the follower's junctions add well under 0.5 % of R.
        EXPECT_NEAR(fitted_tau(slow.out[g], 0, d, kLongTick), tau, 0.005 * tau);
      }
    }
  }
}

TEST(ContourLevels, SustainMatchesTheSettledCircuitSolvedByNgspice) {
  // tests/data/contour_sustain.cir: the decay node with its pull-up, feed
  // junction, clamp and release diode, the capacitor on it and the output
  // followers, solved at DC by ngspice 39. Its thermal voltage and the
  // 1e-12 S it puts across each junction move the levels by under 10 uV.
  struct Case {
    double position;
    double filter, loudness;  // V
  };
  const Case cases[] = {
      {0, 0.04448435, -0.471726}, {0.5, 1.661533, 1.708346}, {1, 3.833686, 4.454880}};
  for (const Case& k : cases) {
    const ContourControls ctl = controls(0, 0, k.position);
    Contours c = at_rest(kVoiceTick, ctl);
    ContourOutputs o{};
    for (int i = 0; i < 7200; ++i) o = c.tick(1, ctl);  // 0.3 s
    EXPECT_NEAR(o.filter, k.filter, 2e-5) << k.position;
    EXPECT_NEAR(o.loudness, k.loudness, 2e-5) << k.position;
  }
}

TEST(ContourTiming, ReleaseFollowsTheDecayOrTakesTheFastPath) {
  // Release switch on (bit 0 set): only the decay node is drawn to the sense
  // node, the capacitor follows through the decay resistance, so the release
  // time is the decay time. Off: both capacitors discharge through their own
  // release diodes into one 1.5 kOhm resistor to the sense node; once they
  // meet they share it, 2 x 10 uF x 1.5 kOhm: half-way in about
  // 30 ms ln 2 = 21 ms whatever the decay pot.
  for (const double position : {0.0, 0.5, 1.0}) {
    const double r = pot_ohms(position);
    const double tau = (r + 5) * kC;
    for (const std::uint8_t release : {std::uint8_t{1}, std::uint8_t{0}}) {
      const ContourControls k = controls(0, r, 0.5, release);
      Contours c = at_rest(kVoiceTick, k);
      Trace ignored;
      render(c, 1, k, static_cast<int>(0.05 / kVoiceTick), ignored);
      if (r > 0) {
        // Settle at the sustain level.
        c.dt = kLongTick;
        render(c, 1, k, static_cast<int>(8 * tau / kLongTick), ignored);
      }
      const bool slow = r > 0 && release == 1;
      c.dt = slow ? kLongTick : kVoiceTick;
      Trace off;
      render(c, 0, k, static_cast<int>((slow ? 1.5 * tau : 0.3) / c.dt), off);
      for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE(testing::Message()
                     << "R " << r << " release " << int(release) << " generator " << g);
        const std::vector<double>& y = off.out[g];
        // The release begins when the trigger circuit pulls the sense node
        // down; the hold capacitor has to discharge first (about 15 ms).
        std::size_t start = 0;
        while (y[start] > y[0] - 1e-3) ++start;
        ASSERT_LT(start * c.dt, 0.03);
        const double rest = y.back();
        auto time_to = [&](double fraction) {
          std::size_t i = start;
          while (i < y.size() && y[i] - rest > fraction * (y[0] - rest)) ++i;
          return (i - start) * c.dt;
        };
        if (slow) {
          // The release diode adds its dynamic resistance, up to 1 % of R.
          const std::size_t d = static_cast<std::size_t>(0.7 * tau / kLongTick);
          EXPECT_NEAR(fitted_tau(y, start + 2, d, kLongTick), tau, 0.02 * tau);
        } else if (r > 0) {
          const double half = time_to(0.5);
          EXPECT_GT(half, 0.5 * 21e-3);
          EXPECT_LT(half, 2 * 21e-3);
        } else {
          // Decay pot at 0: 5 ohm and the decay node's release diode carrying
          // milliamperes; the sense node's own fall (a few ms) sets the
          // pace: within 1 % of the rest level in under 10 ms.
          EXPECT_LT(time_to(0.01), 10e-3);
        }
      }
    }
  }
}

TEST(ContourGate, ANoteDuringTheReleaseStartsANewAttackFromThePresentLevel) {
  // 0.1 s of note, 0.1 s of release (decay 100 kOhm: tau 1 s), note again:
  // the hold node is still near the switch's threshold, so the new attack
  // starts within 2 ms, rises from where the release left the output
  // without first dropping, and ends at the threshold.
  const ContourControls k = controls(0, 1e5, 0.5);
  Contours c = at_rest(kVoiceTick, k);
  Trace t;
  render(c, 1, k, 2400, t);
  render(c, 0, k, 2400, t);
  const std::size_t regate = t.out[0].size();
  render(c, 1, k, 240, t);
  const double threshold[2] = {4.4890, 5.2823};
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    const std::vector<double>& y = t.out[g];
    const double released = y[regate - 1];
    EXPECT_LT(released, y[2399] - 0.05);  // it was releasing
    std::size_t start = regate;
    while (y[start] - y[start - 1] < 0.01) {
      // Until the edge the output only continues its release.
      EXPECT_LE(y[start], y[start - 1]);
      EXPECT_GT(y[start], released - 0.01);
      ++start;
    }
    EXPECT_LT((start - regate) * kVoiceTick, 2e-3);
    const std::size_t peak = argmax(std::vector<double>(y.begin() + regate, y.end())) + regate;
    EXPECT_GE(y[peak], threshold[g]);
    EXPECT_LE(y[peak] - threshold[g], y[peak] - y[peak - 1]);
    for (std::size_t i = start; i <= peak; ++i) EXPECT_GT(y[i], y[i - 1]);
  }
}

TEST(ContourGate, AGateOfOneTickIsAbsorbedByTheHoldCapacitor) {
  // The gate drives `hold` through a diode and 100 kOhm into 0.1 uF: one
  // 42 us tick at +10 V, and the gate capacitor's 1 ms tail after it, move
  // `hold` by under 0.1 V, far from the 0.65 V the switch transistor needs,
  // both long after a note (hold near -10 V) and 50 ms into a release
  // (hold near 0.3 V). The outputs carry on as without the pulse.
  const ContourControls k = controls(0, 1e5, 0.5);
  Contours rested = at_rest(kVoiceTick, k);
  Contours releasing = rested;
  Trace ignored;
  render(releasing, 1, k, 2400, ignored);
  render(releasing, 0, k, 1200, ignored);
  for (const Contours* start : {&rested, &releasing}) {
    Contours with = *start;
    Contours without = *start;
    const double hold = with.hold;
    Trace a;
    Trace b;
    render(with, 1, k, 1, a);
    render(without, 0, k, 1, b);
    render(with, 0, k, 12000, a);
    render(without, 0, k, 12000, b);
    EXPECT_LT(std::fabs(with.hold - without.hold), 0.1);
    EXPECT_LT(hold, 0.5);
    for (int g = 0; g < 2; ++g) {
      double worst = 0;
      for (std::size_t i = 0; i < a.out[g].size(); ++i) {
        worst = std::fmax(worst, std::fabs(a.out[g][i] - b.out[g][i]));
      }
      EXPECT_LT(worst, 1e-3) << "hold " << hold << " generator " << g;
    }
  }
}

TEST(ContourSettling, SettledPartsRespondToTheNextChange) {
  // A settled circuit skips the trigger solve and the generators; a change
  // of a control must still reach the outputs. Settle at sustain 1, move
  // the sustain pots to 0.5 and compare with a circuit held at 0.5 all along.
  const ContourControls full = controls(0, 0, 1);
  const ContourControls half = controls(0, 0, 0.5);
  Contours c = at_rest(kVoiceTick, full);
  Trace ignored;
  render(c, 1, full, 7200, ignored);
  ASSERT_TRUE(c.settled[0] && c.settled[1] && c.trigger_settled);
  const ContourOutputs settled = c.tick(1, full);
  const ContourOutputs again = c.tick(1, full);
  EXPECT_EQ(again.filter, settled.filter);
  EXPECT_EQ(again.loudness, settled.loudness);

  c.tick(1, half);
  EXPECT_FALSE(c.settled[0] || c.settled[1]);
  ContourOutputs moved{};
  for (int i = 0; i < 7200; ++i) moved = c.tick(1, half);
  Contours reference = at_rest(kVoiceTick, half);
  ContourOutputs want{};
  for (int i = 0; i < 7200; ++i) want = reference.tick(1, half);
  // Both settle on the same sustain level; the histories differ only in
  // how far the slow rest-level drift had gone.
  EXPECT_NEAR(moved.filter, want.filter, 1e-5);
  EXPECT_NEAR(moved.loudness, want.loudness, 1e-5);
}

TEST(ContourModes, FastModeFollowsThePreciseRender) {
  // Fast mode: table exponential, tolerances 1e-9 V, warm starts carried
  // within the tick, analytic release-node slope. A note with both release
  // paths must stay within 1e-5 V of the precise render: the looser
  // tolerances leave errors near 1e-9 V per solve, and the trigger edge
  // lands on the same tick.
  for (const std::uint8_t release : {std::uint8_t{0}, std::uint8_t{1}}) {
    const ContourControls k = controls(1e4, 3e4, 0.6, release);
    Contours precise = at_rest(kVoiceTick, k);
    Contours fast = precise;
    fast.fast = true;
    fast.node_tolerance = 1e-9;
    fast.pair_tolerance = 1e-9;
    Trace a;
    Trace b;
    for (const std::uint8_t gate : {std::uint8_t{1}, std::uint8_t{0}}) {
      for (int i = 0; i < 4800; ++i) {
        const ContourOutputs p = precise.tick(gate, k);
        const ContourOutputs f = fast.tick(gate, k);
        a.out[0].push_back(p.filter);
        a.out[1].push_back(p.loudness);
        b.out[0].push_back(f.filter);
        b.out[1].push_back(f.loudness);
        // The release node's warm start is kept only in fast mode with the
        // capacitor release path connected.
        EXPECT_TRUE(std::isnan(precise.release_join));
        EXPECT_EQ(std::isnan(fast.release_join), release == 1);
      }
    }
    for (int g = 0; g < 2; ++g) {
      double worst = 0;
      for (std::size_t i = 0; i < a.out[g].size(); ++i) {
        worst = std::fmax(worst, std::fabs(a.out[g][i] - b.out[g][i]));
      }
      EXPECT_LT(worst, 1e-5) << "release " << int(release) << " generator " << g;
    }
  }
}

TEST(ContourModes, EconomyFormsFollowTheStandardRenderToRounding) {
  // Economy's solves (first-order laws at the junction solutions, analytic
  // follower slope, first-order warm starts, decay and follower solves
  // started where the last tick's step points, fast final stage currents)
  // reach the solutions the standard forms reach at the same step and
  // tolerances. Over notes with both release paths, a slow and a fast
  // attack, retrigger, a held note long enough to settle and a slow decay
  // still moving when the gate drops, the outputs
  // agree to 1e-12 V (the solves stop within 1e-9 V, converging
  // quadratically) and the trigger edge lands on the same tick.
  struct Case {
    ContourControls k;
    int ticks_on;
  };
  const Case cases[] = {{controls(0, pot_ohms(0.4), 0.5, 1), 1500},
                        {controls(1e5, 3e4, 0.6, 0), 1500},
                        {ContourControls{2e5, 1e4, 0.2, 0, 2e5, 1.0, 1, 1}, 3000},
                        {controls(1e4, 1e3, 0.3, 0), 12000},
                        {controls(1e3, pot_ohms(0.9), 0.7, 1), 6000}};
  for (const Case& c : cases) {
    Contours standard = at_rest(kLongTick / 8, c.k);
    standard.dt = 8 / 48000.0;
    standard.apply_quality(Quality::Standard);
    Contours economy = standard;
    economy.apply_quality(Quality::Economy);
    ASSERT_TRUE(economy.economy && !standard.economy);
    double worst[2] = {0, 0};
    for (const std::uint8_t gate : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}}) {
      for (int i = 0; i < c.ticks_on; ++i) {
        const ContourOutputs s = standard.tick(gate, c.k);
        const ContourOutputs e = economy.tick(gate, c.k);
        worst[0] = std::fmax(worst[0], std::fabs(s.filter - e.filter));
        worst[1] = std::fmax(worst[1], std::fabs(s.loudness - e.loudness));
        ASSERT_TRUE(std::isfinite(e.filter) && std::isfinite(e.loudness));
        ASSERT_EQ(s.sense < 4.65, e.sense < 4.65) << "tick " << i;
      }
    }
    EXPECT_LT(worst[0], 1e-12) << c.k.filter_attack << " " << c.k.filter_decay;
    EXPECT_LT(worst[1], 1e-12) << c.k.filter_attack << " " << c.k.filter_decay;
  }
}

TEST(ContourFailures, AStateThatIsNotANumberGivesNonFiniteOutputs) {
  // Nothing on the audio path may stop the program; a broken state must
  // show as a non-finite contour so the voice's sample is flagged.
  struct Case {
    const char* name;
    double Contours::*node;
    int generator;  // -1: a shared node
    double ContourGeneratorState::*field;
  };
  const Case cases[] = {
      {"hold", &Contours::hold, -1, nullptr},
      {"trigger", &Contours::trigger, -1, nullptr},
      {"gate capacitor", &Contours::gate_capacitor, -1, nullptr},
      {"filter capacitor", nullptr, 0, &ContourGeneratorState::capacitor},
      {"loudness capacitor", nullptr, 1, &ContourGeneratorState::capacitor},
      {"loudness decay node", nullptr, 1, &ContourGeneratorState::decay_node},
  };
  for (const Case& k : cases) {
    for (const bool fast : {false, true}) {
      const ContourControls ctl = controls(0, 1e4, 0.5, 0);
      Contours c = at_rest(kLongTick, ctl);
      c.fast = fast;
      if (k.node) c.*(k.node) = kNaN;
      if (k.field) c.generators[k.generator].*(k.field) = kNaN;
      // A settled trigger circuit reads `hold` and the gate capacitor again
      // only when the gate changes: a note on and off.
      bool non_finite = false;
      for (const std::uint8_t gate : {1, 1, 0, 0}) {
        const ContourOutputs o = c.tick(gate, ctl);
        non_finite = non_finite || !std::isfinite(o.loudness);
      }
      EXPECT_TRUE(non_finite) << k.name << " fast " << fast;
    }
  }
}

TEST(ContourTick, AllocatesNothingAndRestoresTheFastMathFlag) {
  const ContourControls k = controls(0, 1e4, 0.5, 0);
  Contours c = at_rest(kVoiceTick, k);
  for (const bool thread_flag : {false, true}) {
    for (const bool fast : {false, true}) {
      c.fast = fast;
      FastMathScope scope(thread_flag);
      test::AllocationCounter counter;
      for (int i = 0; i < 200; ++i) c.tick(i < 100 ? 1 : 0, k);
      EXPECT_EQ(counter.count(), 0u);
      EXPECT_EQ(*fast_math_flag(), thread_flag);
    }
  }
}

}  // namespace
}  // namespace korvel
