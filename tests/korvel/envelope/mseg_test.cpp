/*
 * Checks the drawn envelope from parameters to output level: envelope_snapshot fills
 * EnvelopeSettings, compile_envelope turns them into sorted breakpoints, and evaluate_envelope
 * reads a level from 0 to 1 at a position. Most tests build settings with the small helpers,
 * compile them and compare the result with numbers worked out by hand or with a separate Bezier.
 * One numbering runs through it all: node 0 belongs to the start, node k + 1 to point k and node
 * 17 to the end, and a breakpoint's source holds that index. Evaluation takes only the compiled
 * form, so changed settings must be compiled again before they show.
 */
#include "korvel/envelope/mseg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.hpp"

namespace korvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Settings with every point off: one segment from the start to the end.
EnvelopeSettings no_points(double start_level = 0.0) {
  EnvelopeSettings s = EnvelopeSettings::make_default();
  // Only the flags are cleared: x and y keep their defaults and the nodes stay neutral. Both ends
  // take start_level, so the result is a flat line at that level.
  for (EnvelopePoint& p : s.points) p.on = false;
  s.start_level = start_level;
  return s;
}

// Only the given points on, at the given (x, y), in index order.
EnvelopeSettings with_points(const std::vector<std::pair<double, double>>& xy) {
  EnvelopeSettings s = no_points();
  // Pair k goes to points[k] and so uses node k + 1. At most sixteen pairs fit, and points past
  // the list stay off.
  for (std::size_t k = 0; k < xy.size(); ++k) s.points[k] = {xy[k].first, xy[k].second, true};
  return s;
}

std::vector<double> xs(const CompiledEnvelope& c) {
  std::vector<double> out;
  // Only the first count entries are part of the envelope; the array behind them has a fixed size
  // and is filled up with neutral entries.
  for (std::size_t k = 0; k < c.count; ++k) out.push_back(c.breakpoints[k].x);
  return out;
}

std::vector<std::uint32_t> sources(const CompiledEnvelope& c) {
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < c.count; ++k) out.push_back(c.breakpoints[k].source);
  return out;
}

TEST(EnvelopeSettings, DefaultsAreTheParameterDefaultsAsTheSnapshotReadsThem) {
  const EnvelopeSettings d = EnvelopeSettings::make_default();
  auto params = SynthParams::make_default();
  // Comparing the whole struct ties make_default to the parameter defaults. The literals below
  // then pin both, so the two cannot drift together unnoticed.
  EXPECT_TRUE(d == envelope_snapshot(*params));

  EXPECT_FALSE(d.enable);
  EXPECT_EQ(d.duration, 1.0);
  EXPECT_EQ(d.curve, 0.0);
  EXPECT_EQ(d.playback, EnvelopePlayback::kOnce);
  EXPECT_EQ(d.ad_attack, 0.0);
  EXPECT_EQ(d.ad_decay, 0.0);
  EXPECT_EQ(d.amount, 0.0);
  EXPECT_EQ(d.target, EnvelopeTarget::kFilter);
  EXPECT_EQ(d.start_level, 0.0);
  // These are floats on purpose: a parameter holds 32 bits, and 0.12f widened to double is not
  // equal to the double 0.12.
  const float on_x[] = {0.12f, 0.28f, 0.45f, 0.62f, 0.78f, 0.90f};
  const float on_y[] = {1.0f, 0.2f, 0.75f, 0.15f, 0.5f, 0.3f};
  for (std::size_t k = 0; k < 16; ++k) {
    SCOPED_TRACE("point " + std::to_string(k));
    if (k < 6) {
      EXPECT_TRUE(d.points[k].on);
      EXPECT_EQ(d.points[k].x, static_cast<double>(on_x[k]));  // 32-bit value widened
      EXPECT_EQ(d.points[k].y, static_cast<double>(on_y[k]));
    } else {
      EXPECT_FALSE(d.points[k].on);
      // Off points are spread evenly: point 6 sits at 7 / 18 = 0.38889, stored as 0.3889. Rounding
      // to four places is off by at most 5e-5, just inside the tolerance.
      EXPECT_NEAR(d.points[k].x, (k + 1) / 18.0, 6e-5);  // stored to four places
      EXPECT_EQ(d.points[k].y, 0.0);
    }
  }
  for (const EnvelopeNode& n : d.nodes) {
    EXPECT_EQ(n.in, 0.0);
    EXPECT_EQ(n.out, 0.0);
    EXPECT_EQ(n.wave, NodeWave::kLinear);
    EXPECT_EQ(n.depth, 1.0);
  }
}

TEST(EnvelopeSettings, SnapshotReadsEveryParameterIntoItsFieldWithModulation) {
  auto params = SynthParams::make_default();
  auto set = [&](const std::string& id, float v) {
    // ASSERT_TRUE returns from the lambda only, so a rejected value is recorded as a failure and
    // the test goes on.
    ASSERT_TRUE(param_by_id(*params, id)->set_plain(v));
  };
  // The x and y values differ for each k, so a snapshot that mixes up two points, or x with y of
  // the same point, shows up as a mismatch.
  for (int k = 0; k < 16; ++k) {
    const std::string p = "mseg_p" + std::to_string(k);
    set(p + "_x", 0.05f * k + 0.01f);
    set(p + "_y", 0.9f - 0.05f * k);
    set(p + "_on", k % 3 == 0 ? 1.0f : 0.0f);
  }
  // Eighteen nodes: one for the start, sixteen for the points and one for the end. j % 9 runs
  // through all nine waves twice.
  for (int j = 0; j < 18; ++j) {
    const std::string n = "mseg_n" + std::to_string(j);
    set(n + "_in", -0.9f + 0.1f * j);
    set(n + "_out", 0.85f - 0.1f * j);
    set(n + "_wave", static_cast<float>(j % 9));
    set(n + "_depth", 0.05f * j);
  }
  set("mseg_enable", 1);
  set("mseg_duration", 2.5f);
  set("mseg_curve", -0.4f);
  set("mseg_mode", 2);
  set("mseg_attack", 0.3f);
  set("mseg_decay", 0.6f);
  set("mseg_amount", -0.7f);
  set("mseg_target", 3);
  set("mseg_start", 0.35f);
  // The host's modulation counts: the snapshot reads the current value.
  ASSERT_TRUE(param_by_id(*params, "mseg_curve")->set_modulation_offset(0.25f));
  ASSERT_TRUE(param_by_id(*params, "mseg_p4_y")->set_modulation_offset(-0.1f));

  // Expected values are read back from the parameters, not repeated as literals, so the exact
  // comparisons hold for whatever float each parameter ended up with, modulation included.
  const auto value = [&](const std::string& id) {
    return static_cast<double>(param_by_id(*params, id)->value());
  };
  const EnvelopeSettings s = envelope_snapshot(*params);
  EXPECT_TRUE(s.enable);
  EXPECT_EQ(s.duration, value("mseg_duration"));
  EXPECT_EQ(s.curve, value("mseg_curve"));
  // Shows that the offset really moved the value. Without this, the line above would also pass if
  // modulation had no effect at all.
  EXPECT_NE(s.curve, static_cast<double>(param_by_id(*params, "mseg_curve")->unmodulated_value()));
  // Ties the enum to the stored parameter: mode 2 must arrive as kHold and, below, target 3 as
  // kVolume.
  EXPECT_EQ(s.playback, EnvelopePlayback::kHold);
  EXPECT_EQ(s.ad_attack, value("mseg_attack"));
  EXPECT_EQ(s.ad_decay, value("mseg_decay"));
  EXPECT_EQ(s.amount, value("mseg_amount"));
  EXPECT_EQ(s.target, EnvelopeTarget::kVolume);
  EXPECT_EQ(s.start_level, value("mseg_start"));
  for (int k = 0; k < 16; ++k) {
    const std::string p = "mseg_p" + std::to_string(k);
    EXPECT_EQ(s.points[k].x, value(p + "_x")) << p;
    EXPECT_EQ(s.points[k].y, value(p + "_y")) << p;
    EXPECT_EQ(s.points[k].on, k % 3 == 0) << p;
  }
  EXPECT_NE(s.points[4].y,
            static_cast<double>(param_by_id(*params, "mseg_p4_y")->unmodulated_value()));
  for (int j = 0; j < 18; ++j) {
    const std::string n = "mseg_n" + std::to_string(j);
    EXPECT_EQ(s.nodes[j].in, value(n + "_in")) << n;
    EXPECT_EQ(s.nodes[j].out, value(n + "_out")) << n;
    EXPECT_EQ(s.nodes[j].wave, static_cast<NodeWave>(j % 9)) << n;
    EXPECT_EQ(s.nodes[j].depth, value(n + "_depth")) << n;
  }
  // The shape carries just the points and nodes, read straight from the parameters, and must agree
  // with what the full snapshot holds.
  const EnvelopeShape shape = envelope_shape_from_params(*params);
  EXPECT_EQ(shape.points, s.points);
  EXPECT_TRUE(envelope_nodes_equal(shape.nodes, s.nodes, 18));
}

TEST(EnvelopeSettings, EqualityTakesEveryFieldAndNoNaN) {
  const EnvelopeSettings base = EnvelopeSettings::make_default();
  EXPECT_TRUE(base == base);
  // Each entry changes one field of the defaults, so a field left out of operator== fails under
  // its own name. The array entries touch both first and last indices.
  const std::vector<std::pair<const char*, std::function<void(EnvelopeSettings&)>>> changes = {
      {"enable", [](auto& s) { s.enable = true; }},
      {"duration", [](auto& s) { s.duration = 2; }},
      {"curve", [](auto& s) { s.curve = 0.5; }},
      {"playback", [](auto& s) { s.playback = EnvelopePlayback::kLoop; }},
      {"ad_attack", [](auto& s) { s.ad_attack = 0.1; }},
      {"ad_decay", [](auto& s) { s.ad_decay = 0.1; }},
      {"amount", [](auto& s) { s.amount = 0.1; }},
      {"target", [](auto& s) { s.target = EnvelopeTarget::kPitch; }},
      {"start_level", [](auto& s) { s.start_level = 0.1; }},
      {"point x", [](auto& s) { s.points[15].x = 0.5; }},
      {"point y", [](auto& s) { s.points[0].y = 0.5; }},
      {"point on", [](auto& s) { s.points[9].on = true; }},
      {"node in", [](auto& s) { s.nodes[17].in = 0.5; }},
      {"node out", [](auto& s) { s.nodes[0].out = 0.5; }},
      {"node wave", [](auto& s) { s.nodes[3].wave = NodeWave::kSteps; }},
      {"node depth", [](auto& s) { s.nodes[8].depth = 0.5; }},
      {"NaN", [](auto& s) { s.curve = kNaN; }},
  };
  for (const auto& [name, change] : changes) {
    EnvelopeSettings s = base;
    change(s);
    EXPECT_FALSE(s == base) << name;
  }
  EnvelopeSettings with_nan = base;
  with_nan.nodes[4].in = kNaN;
  // NaN is unequal to itself, so settings holding one do not even equal themselves. A shortcut by
  // address or by comparing bytes would break this.
  EXPECT_FALSE(with_nan == with_nan);

  EnvelopeNodes a = base.nodes, b = base.nodes;
  // Only node 5 differs. A count of 5 compares nodes 0 to 4 and finds them equal, 6 takes in the
  // changed one, and 0 compares nothing and is true.
  b[5].depth = 0.0;
  EXPECT_TRUE(envelope_nodes_equal(a, b, 5));
  EXPECT_FALSE(envelope_nodes_equal(a, b, 6));
  EXPECT_TRUE(envelope_nodes_equal(a, b, 0));
  // There are eighteen nodes, so 19 would read past the end; the function ends the program
  // instead. The death test runs the call in a child process.
  EXPECT_DEATH(envelope_nodes_equal(a, b, 19), "node count");
}

TEST(CompileEnvelope, BreakpointsFromThePoints) {
  const struct {
    const char* name;
    EnvelopeSettings settings;
    std::vector<double> x;
    // The node index behind each breakpoint, which survives sorting. In "ends pulled inside",
    // point 0 at 1 moves to 0.999 and point 1 at 0 moves to 0.001, so the order is 0, 2, 1, 17.
    std::vector<std::uint32_t> source;
  } cases[] = {
      {"defaults",
       EnvelopeSettings::make_default(),
       {0, 0.12f, 0.28f, 0.45f, 0.62f, 0.78f, 0.90f, 1},
       {0, 1, 2, 3, 4, 5, 6, 17}},
      {"every point off", no_points(), {0, 1}, {0, 17}},
      {"ends pulled inside", with_points({{1, 0}, {0, 0}}), {0, 0.001, 0.999, 1}, {0, 2, 1, 17}},
      {"outside and NaN",
       with_points({{-3, 0}, {kNaN, 0}, {kInf, 0}}),
       {0, 0.001, 0.00101, 0.999, 1},
       {0, 1, 2, 3, 17}},
      {"sorted, equal x in index order",
       with_points({{0.7, 0}, {0.2, 0}, {0.7, 0}, {0.5, 0}}),
       {0, 0.2, 0.5, 0.7, 0.70001, 1},
       {0, 2, 4, 1, 3, 17}},
  };
  // Points are held within 0.001 to 0.999, NaN counting as the low end, and a point that would
  // share an x is pushed 1e-5 to the right. So -3 gives 0.001, and the NaN after it gives 0.00101.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompiledEnvelope e = compile_envelope(c.settings);
    EXPECT_EQ(sources(e), c.source);
    const std::vector<double> got = xs(e);
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the same k.
    ASSERT_EQ(got.size(), c.x.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.x[k], 1e-12) << k;
  }

  // Sixteen points at 0.999 stack up 1e-5 apart and stay below 1.
  std::vector<std::pair<double, double>> stacked(16, {0.999, 0.5});
  // The last of the sixteen lands at 0.999 + 15 * 1e-5 = 0.99915, which leaves room before the end
  // at 1.
  const CompiledEnvelope e = compile_envelope(with_points(stacked));
  ASSERT_EQ(e.count, 18u);
  for (std::size_t k = 1; k <= 16; ++k)
    EXPECT_NEAR(e.breakpoints[k].x, 0.999 + (k - 1) * 1e-5, 1e-12) << k;
  EXPECT_EQ(e.breakpoints[17].x, 1.0);
}

TEST(CompileEnvelope, CarriesNodesLevelsAndCurve) {
  // The points are out of order on purpose: point 1 at 0.3 becomes breakpoint 1 but keeps node 2,
  // and point 0 at 0.6 becomes breakpoint 2 with node 1.
  EnvelopeSettings s = with_points({{0.6, 1.5}, {0.3, -0.25}});
  s.start_level = 0.4;
  s.curve = -0.3;
  for (std::size_t j = 0; j < 18; ++j)
    s.nodes[j] = {0.01 * j, -0.01 * j, static_cast<NodeWave>(j % 9), 0.05 * j};
  const CompiledEnvelope e = compile_envelope(s);
  ASSERT_EQ(e.count, 4u);
  EXPECT_EQ(e.curve, -0.3);
  for (std::size_t k = 0; k < e.count; ++k) {
    const EnvelopeBreakpoint& b = e.breakpoints[k];
    // Looked up through source, not k: after sorting the two differ, and using k would give a
    // breakpoint its neighbour's handles and wave.
    const EnvelopeNode& n = s.nodes[b.source];
    EXPECT_EQ(b.in, n.in);
    EXPECT_EQ(b.out, n.out);
    EXPECT_EQ(b.wave, n.wave);
    EXPECT_EQ(b.depth, n.depth);
  }
  // Levels are not clamped when compiling, only when evaluating.
  EXPECT_EQ(e.breakpoints[0].y, 0.4);
  EXPECT_EQ(e.breakpoints[1].y, -0.25);
  EXPECT_EQ(e.breakpoints[2].y, 1.5);
  // The end takes start_level just as the start does, so a pass finishes at the level it began
  // with.
  EXPECT_EQ(e.breakpoints[3].y, 0.4);
  EXPECT_EQ(evaluate_envelope(e, 0.6), 1.0);
  EXPECT_EQ(evaluate_envelope(e, 0.3), 0.0);
  // Unused entries hold the neutral breakpoint.
  for (std::size_t k = e.count; k < kEnvelopeBreakpointMax; ++k) {
    const EnvelopeBreakpoint& b = e.breakpoints[k];
    EXPECT_TRUE(b.in == 0 && b.out == 0 && b.wave == NodeWave::kLinear && b.depth == 1 &&
                b.x == 0 && b.y == 0 && b.source == 0)
        << k;
  }
}

TEST(EvaluateEnvelope, BreakpointsEndsAndOutsidePositions) {
  EnvelopeSettings s = with_points({{0.25, 1.0}, {0.5, 0.5}});
  s.start_level = 0.2;
  s.nodes[1].wave = NodeWave::kSquare;  // over the segment leaving point 0
  const CompiledEnvelope e = compile_envelope(s);
  // At a breakpoint's x the arriving segment ends there, with no wave.
  EXPECT_EQ(evaluate_envelope(e, 0.0), 0.2);
  EXPECT_EQ(evaluate_envelope(e, 0.25), 1.0);
  EXPECT_EQ(evaluate_envelope(e, 0.5), 0.5);
  EXPECT_EQ(evaluate_envelope(e, 1.0), 0.2);
  // Just after it the leaving segment applies, with its wave.
  EXPECT_NEAR(evaluate_envelope(e, 0.25 + 1e-9), 1.0, 1e-6);  // 1 + square, clamped
  EXPECT_EQ(evaluate_envelope(e, 0.3), 1.0);                  // line 0.9 plus 1, clamped
  // s = (0.45 - 0.25) / 0.25 = 0.8, so the line has fallen from 1 to 1 - 0.5 * 0.8 = 0.6.
  EXPECT_NEAR(evaluate_envelope(e, 0.45), 0.6, 1e-12);        // square off in the second half
  // Halfway through the last segment, so halfway between 0.5 and the end's 0.2. Node 2 is still
  // linear and adds nothing.
  EXPECT_NEAR(evaluate_envelope(e, 0.75), 0.35, 1e-12);       // straight
  // Before the start: the start level; beyond the end or NaN: the end's level.
  EXPECT_EQ(evaluate_envelope(e, -1.0), 0.2);
  EXPECT_EQ(evaluate_envelope(e, 1.5), 0.2);
  EXPECT_EQ(evaluate_envelope(e, kNaN), 0.2);
  EXPECT_EQ(evaluate_envelope(e, kInf), 0.2);
  EXPECT_EQ(evaluate_envelope(e, -kInf), 0.2);
}

TEST(EvaluateEnvelope, WavesOverOneStraightSegment) {
  // Every point off, both ends at 0: the line is 0 and s equals the position.
  const double positions[] = {0.1, 0.3, 0.6, 0.9};
  const struct {
    NodeWave wave;
    double depth;
    // The line is 0, so each value is depth times the wave. At 0.3 the sine gives (1 - cos(2 * pi
    // * 0.3)) / 2 = 0.6545, kSteps is floor(4 * 0.3) / 3 = 1/3, and kRandom reads the third of its
    // eight steps. Values past the nine waves add nothing, as kLinear does.
    double expected[4];
  } cases[] = {
      {NodeWave::kLinear, 1, {0, 0, 0, 0}},
      {NodeWave::kSine, 1, {0.0954915028, 0.6545084972, 0.9045084972, 0.0954915028}},
      {NodeWave::kTriangle, 1, {0.2, 0.6, 0.8, 0.2}},
      {NodeWave::kSawUp, 1, {0.1, 0.3, 0.6, 0.9}},
      {NodeWave::kSawDown, 1, {0.9, 0.7, 0.4, 0.1}},
      {NodeWave::kSquare, 1, {1, 1, 0, 0}},
      {NodeWave::kPulse, 1, {1, 0, 0, 0}},
      {NodeWave::kSteps, 1, {0, 1.0 / 3, 2.0 / 3, 1}},
      {NodeWave::kRandom, 1, {0.25, 0.45, 0.1, 0.9}},
      {NodeWave::kSawUp, 0.5, {0.05, 0.15, 0.3, 0.45}},
      {NodeWave::kSquare, 0, {0, 0, 0, 0}},
      {static_cast<NodeWave>(9), 1, {0, 0, 0, 0}},
      {static_cast<NodeWave>(UINT32_MAX), 1, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EnvelopeSettings s = no_points();
    s.nodes[0].wave = c.wave;
    s.nodes[0].depth = c.depth;
    const CompiledEnvelope e = compile_envelope(s);
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(evaluate_envelope(e, positions[i]), c.expected[i], 1e-9)
          << "wave " << static_cast<std::uint32_t>(c.wave) << " depth " << c.depth << " at "
          << positions[i];
    // kSawDown would give 1 at the start and kSawUp 1 at the end if the wave counted there, so
    // these two checks catch a wave that leaks onto a breakpoint.
    EXPECT_EQ(evaluate_envelope(e, 0.0), 0.0) << "no wave at s = 0";
    EXPECT_EQ(evaluate_envelope(e, 1.0), 0.0) << "no wave at the end";
  }

  // The eighth random step at s = 0.999; a full sine on a raised line clips at 1.
  EnvelopeSettings s = no_points();
  s.nodes[0].wave = NodeWave::kRandom;
  EXPECT_NEAR(evaluate_envelope(compile_envelope(s), 0.999), 0.9, 1e-12);
  s = no_points(0.2);
  s.nodes[0].wave = NodeWave::kSine;
  // The sine peaks at 1 in the middle, so 0.2 + 1 is clipped to 1. A quarter of the way in it is
  // 0.5, which gives the 0.7 below.
  EXPECT_EQ(evaluate_envelope(compile_envelope(s), 0.5), 1.0);
  EXPECT_NEAR(evaluate_envelope(compile_envelope(s), 0.25), 0.7, 1e-12);
}

// The cubic Bezier 0, c1, c2, 1 at t by de Casteljau's construction.
double bezier(double c1, double c2, double t) {
  // The outer control values 0 and 1 are fixed, so the first step is simply c1 * t. With c1 = 1/3
  // and c2 = 2/3 the result is t itself, a straight line.
  const double a = c1 * t, b = c1 + (c2 - c1) * t, c = c2 + (1 - c2) * t;
  const double ab = a + (b - a) * t, bc = b + (c - b) * t;
  return ab + (bc - ab) * t;
}

TEST(EvaluateEnvelope, HandlesAndCurveBendTheSegment) {
  // A rising segment from (0, 0) to (0.5, 1), then straight back down.
  const struct {
    // Handles move the control values from their resting thirds. A positive out takes c1 from 1/3
    // toward 1 and a negative one toward 0, so 0.5 gives 2/3 and -0.5 gives 1/6. In does the same
    // to c2 from 2/3: 0.25 gives 0.75 and -0.5 gives 1/3.
    double out, in, curve, c1, c2;
  } cases[] = {
      {0, 0, 0, 1.0 / 3, 2.0 / 3},    {1, 0, 0, 1, 2.0 / 3},
      {-1, 0, 0, 0, 2.0 / 3},         {0, 1, 0, 1.0 / 3, 1},
      {0, -1, 0, 1.0 / 3, 0},         {0.5, -0.5, 0, 2.0 / 3, 1.0 / 3},
      {-0.5, 0.25, 0, 1.0 / 6, 0.75}, {0, 0, 1, 1.0 / 3, 2.0 / 3},
      {0, 0, -0.6, 1.0 / 3, 2.0 / 3}, {1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EnvelopeSettings s = with_points({{0.5, 1.0}});
    s.nodes[0].out = c.out;
    // A segment is bent by the out handle of the node it leaves and the in handle of the node it
    // reaches; node 1 is point 0, the peak at 0.5.
    s.nodes[1].in = c.in;
    s.curve = c.curve;
    const CompiledEnvelope e = compile_envelope(s);
    for (int i = 0; i <= 10; ++i) {
      const double t = i / 10.0;
      // The curve adds a bulge that vanishes at both ends. In the last case at t = 0.5 the Bezier
      // gives 0.875 and the curve 0.25, so 1.125 is clamped to 1.
      const double expected =
          std::fmin(std::fmax(bezier(c.c1, c.c2, t) + c.curve * t * (1 - t), 0), 1);
      // The segment spans 0 to 0.5, hence 0.5 * t, and climbs from 0 to 1, so its level is the
      // shaped progress itself.
      EXPECT_NEAR(evaluate_envelope(e, 0.5 * t), expected, 1e-12)
          << "out " << c.out << " in " << c.in << " curve " << c.curve << " t " << t;
    }
  }
  // A bent segment also bends its wave: on a flat line the saw shows the
  // shaped progress (0.75 here), not the raw position (0.5).
  EnvelopeSettings s = no_points();
  s.nodes[0].wave = NodeWave::kSawUp;
  s.nodes[0].out = 1;
  EXPECT_NEAR(evaluate_envelope(compile_envelope(s), 0.5), bezier(1, 2.0 / 3, 0.5), 1e-12);
  // Checks the helper against a hand result: the first step gives 1/2, 5/6, 5/6, the second 2/3,
  // 5/6, and the last 3/4.
  EXPECT_NEAR(bezier(1, 2.0 / 3, 0.5), 0.75, 1e-15);
}

TEST(EnvelopeNumbers, NonNumbersNeverReachTheValue) {
  const double bad[] = {kNaN, kInf, -kInf};
  // The point and node entries meet at one segment of the default shape, from point 1 to point 2:
  // node 2 gives its out handle and depth, node 3 its in handle.
  const std::vector<std::pair<const char*, std::function<void(EnvelopeSettings&, double)>>> fields =
      {
          {"curve", [](auto& s, double v) { s.curve = v; }},
          {"start_level", [](auto& s, double v) { s.start_level = v; }},
          {"point x", [](auto& s, double v) { s.points[2].x = v; }},
          {"point y", [](auto& s, double v) { s.points[2].y = v; }},
          {"node in", [](auto& s, double v) { s.nodes[3].in = v; }},
          {"node out", [](auto& s, double v) { s.nodes[2].out = v; }},
          {"node depth", [](auto& s, double v) { s.nodes[2].depth = v; }},
      };
  for (const auto& [name, set] : fields) {
    for (double v : bad) {
      EnvelopeSettings s = EnvelopeSettings::make_default();
      // With kLinear the depth would have no effect, so a bad depth could not reach the value
      // being checked.
      for (EnvelopeNode& n : s.nodes) n.wave = NodeWave::kSine;
      set(s, v);
      const CompiledEnvelope e = compile_envelope(s);
      // Breakpoints must keep rising so that no segment has zero width. Compiling spaces them by
      // 1e-5, and asking for half of that leaves room for rounding.
      for (std::size_t k = 1; k < e.count; ++k)
        EXPECT_GE(e.breakpoints[k].x, e.breakpoints[k - 1].x + 0.5e-5) << name;
      for (int i = 0; i <= 1000; ++i) {
        const double y = evaluate_envelope(e, i / 1000.0);
        // Comparisons with NaN are false, so the range check rejects NaN as well as values outside
        // 0 to 1. ASSERT stops at the first bad sample rather than reporting up to 1001.
        ASSERT_TRUE(y >= 0 && y <= 1) << name << " = " << v << " at " << i / 1000.0 << ": " << y;
      }
    }
  }
}

TEST(EnvelopeNumbers, CompileAndEvaluateAllocateNothing) {
  EnvelopeSettings s = EnvelopeSettings::make_default();
  // All sixteen points on gives the full eighteen breakpoints, the most work that compiling can be
  // asked to do.
  for (EnvelopePoint& p : s.points) p.on = true;
  for (EnvelopeNode& n : s.nodes) n.wave = NodeWave::kRandom;
  // Made after the settings, so that only compiling and evaluating happen while it counts.
  test::AllocationCounter counter;
  double sum = 0;
  const CompiledEnvelope e = compile_envelope(s);
  for (int i = 0; i <= 100; ++i) sum += evaluate_envelope(e, i / 100.0);
  EXPECT_EQ(counter.count(), 0u);
  // Uses the evaluated levels and shows that the loop did not just run over a flat zero envelope.
  EXPECT_GT(sum, 0.0);
}

// Names are compared as exact text, so a changed label must be changed here too. The casts pass
// numbers without a named enumerator, which the functions must answer rather than fail on.
TEST(EnvelopeNames, EditorNames) {
  EXPECT_EQ(node_wave_name(NodeWave::kLinear), "LINEAR");
  EXPECT_EQ(node_wave_name(NodeWave::kSawDown), "SAW DOWN");
  EXPECT_EQ(node_wave_name(NodeWave::kRandom), "RANDOM");
  EXPECT_EQ(node_wave_name(static_cast<NodeWave>(9)), "");
  EXPECT_EQ(envelope_playback_name(EnvelopePlayback::kHold), "HOLD");
  EXPECT_EQ(envelope_target_name(EnvelopeTarget::kVolume), "VOLUME (OUTPUT)");
  EXPECT_EQ(envelope_target_name(static_cast<EnvelopeTarget>(0)), "");
}

}  // namespace
}  // namespace korvel
