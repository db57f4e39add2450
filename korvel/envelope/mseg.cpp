/*
 * Turns the envelope parameters into a level in three stages: envelope_snapshot copies them into
 * EnvelopeSettings, compile_envelope reduces those to a sorted list of breakpoints, and
 * evaluate_envelope finds the segment around a position and shapes the level within it. The
 * snapshot and make_default share shape_from and settings_from, so current and default values go
 * through the same conversions. Shape parameters are read by position from kParamMsegPoints on,
 * while the nine global ones are found by id and their positions remembered.
 */
#include "korvel/envelope/mseg.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"

namespace korvel {
namespace {

// 16 points of 3 values make 48, and 18 nodes of 4 make 72, together 120. shape_from relies on
// this layout, so the asserts stop the build if the parameters are rearranged in a way that
// changes these distances.
constexpr std::size_t kShapeValueCount =
    kParamMsegNodes + 4 * kEnvelopeNodeCount - kParamMsegPoints;
static_assert(kShapeValueCount == 120);
static_assert(kParamMsegNodes == kParamMsegPoints + 3 * kEnvelopePointCount);

// The global parameters in the order the settings take them.
constexpr std::array<std::string_view, 9> kGlobalIds = {
    "mseg_enable", "mseg_duration", "mseg_curve",  "mseg_mode",  "mseg_attack",
    "mseg_decay",  "mseg_amount",   "mseg_target", "mseg_start",
};

// Points are held off both ends so that the fixed start at 0 and end at 1 stay first and last.
constexpr double kMinPointX = 0.001;
constexpr double kMaxPointX = 0.999;
// Keeps each segment wider than zero, because evaluate_envelope divides by its width.
constexpr double kMinSpacing = 1e-5;

constexpr std::array<double, 8> kRandomSteps = {0.25, 0.8, 0.45, 1.0, 0.1, 0.65, 0.35, 0.9};

bool switch_on(float v) {
  return v > 0.5f;
}

// The number is not checked against the enumerators, so 12 becomes a NodeWave outside the list.
// Code that switches on a selector has to cope with that, as wave_value does by returning 0.
template <class Enum>
Enum selector(float v) {
  return static_cast<Enum>(saturating_cast<std::uint32_t>(static_cast<double>(v)));
}

// `value(i)` is the 32-bit value of shape parameter i (0 = mseg_p0_x).
template <class Value>
EnvelopeShape shape_from(Value&& value) {
  EnvelopeShape shape;
  for (std::size_t k = 0; k < kEnvelopePointCount; ++k) {
    EnvelopePoint& p = shape.points[k];
    // Three values per point: point 2 reads 6, 7 and 8.
    p.x = value(3 * k);
    p.y = value(3 * k + 1);
    p.on = switch_on(value(3 * k + 2));
  }
  // The nodes start after the 48 point values, four to a node, so node 1 reads 52 to 55.
  const std::size_t first_node = 3 * kEnvelopePointCount;
  for (std::size_t j = 0; j < kEnvelopeNodeCount; ++j) {
    EnvelopeNode& n = shape.nodes[j];
    n.in = value(first_node + 4 * j);
    n.out = value(first_node + 4 * j + 1);
    n.wave = selector<NodeWave>(value(first_node + 4 * j + 2));
    n.depth = value(first_node + 4 * j + 3);
  }
  return shape;
}

// `global` holds the values of kGlobalIds in order.
EnvelopeSettings settings_from(const EnvelopeShape& shape, const std::array<float, 9>& global) {
  // The numbers below follow the order of kGlobalIds and nothing else ties them to it, so a
  // reordering there has to be repeated here.
  EnvelopeSettings s;
  s.enable = switch_on(global[0]);
  s.duration = global[1];
  s.curve = global[2];
  s.playback = selector<EnvelopePlayback>(global[3]);
  s.ad_attack = global[4];
  s.ad_decay = global[5];
  s.amount = global[6];
  s.target = selector<EnvelopeTarget>(global[7]);
  s.start_level = global[8];
  s.points = shape.points;
  s.nodes = shape.nodes;
  return s;
}

[[noreturn]] void missing_parameter(std::string_view id) {
  stop("envelope parameter " + std::string(id) + " is not in the parameter set");
}

// The positions of kGlobalIds in the parameter set, looked up once, so the
// audio thread's snapshot reads them without a lookup by name.
const std::array<std::size_t, kGlobalIds.size()>& global_indices() {
  // The first call does the lookups, and a thread arriving meanwhile waits for them; later calls
  // only read the array.
  static const std::array<std::size_t, kGlobalIds.size()> indices = [] {
    std::array<std::size_t, kGlobalIds.size()> found{};
    for (std::size_t g = 0; g < kGlobalIds.size(); ++g) {
      const auto index = param_index(kGlobalIds[g]);
      if (!index) missing_parameter(kGlobalIds[g]);
      found[g] = *index;
    }
    return found;
  }();
  return indices;
}

EnvelopeBreakpoint breakpoint_of(const EnvelopeNode& node, double x, double y,
                                 std::uint32_t source) {
  return {node.in, node.out, node.wave, node.depth, x, y, source};
}

// The wave's value 0..1 at shaped progress s, strictly inside 0..1.
double wave_value(NodeWave wave, double s) {
  constexpr double kTwoPi = 6.283185307179586;
  switch (wave) {
    case NodeWave::kSine:
      return 0.5 - 0.5 * std::cos(kTwoPi * s);
    case NodeWave::kTriangle:
      return 1.0 - std::fabs(2.0 * s - 1.0);
    case NodeWave::kSawUp:
      return s;
    case NodeWave::kSawDown:
      return 1.0 - s;
    case NodeWave::kSquare:
      return s < 0.5 ? 1.0 : 0.0;
    case NodeWave::kPulse:
      return s < 0.25 ? 1.0 : 0.0;
    case NodeWave::kSteps:
      // Four equal stairs at 0, 1/3, 2/3 and 1: s = 0.6 gives floor(2.4) / 3 = 2/3. At s = 1 the
      // result would be 4/3, which is why s has to stay below 1.
      return std::floor(4.0 * s) / 3.0;
    case NodeWave::kRandom:
      // A fixed table with one level per eighth of the segment, so each pass repeats: s = 0.3
      // gives index 2 and the level 0.45.
      return kRandomSteps[saturating_index(8.0 * s, kRandomSteps.size())];
    // LINEAR and values outside the list both end at the 0 below.
    case NodeWave::kLinear:
      break;
  }
  return 0.0;
}

}  // namespace

std::string_view node_wave_name(NodeWave wave) {
  constexpr std::array<std::string_view, kNodeWaveCount> kNames = {
      "LINEAR", "SINE", "TRIANGLE", "SAW UP", "SAW DOWN", "SQUARE", "PULSE", "STEPS", "RANDOM"};
  const auto i = static_cast<std::size_t>(wave);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

std::string_view envelope_playback_name(EnvelopePlayback playback) {
  switch (playback) {
    case EnvelopePlayback::kOnce:
      return "ONCE";
    case EnvelopePlayback::kLoop:
      return "LOOP";
    case EnvelopePlayback::kHold:
      return "HOLD";
  }
  return {};
}

std::string_view envelope_target_name(EnvelopeTarget target) {
  switch (target) {
    case EnvelopeTarget::kFilter:
      return "FILTER";
    case EnvelopeTarget::kPitch:
      return "OSCILLATOR PITCH";
    case EnvelopeTarget::kVolume:
      return "VOLUME (OUTPUT)";
  }
  return {};
}

EnvelopeSettings EnvelopeSettings::make_default() {
  const auto& table = param_table();
  const EnvelopeShape shape =
      shape_from([&](std::size_t i) { return table[kParamMsegPoints + i].default_value; });
  std::array<float, 9> global{};
  for (std::size_t g = 0; g < kGlobalIds.size(); ++g)
    global[g] = table[global_indices()[g]].default_value;
  return settings_from(shape, global);
}

bool envelope_nodes_equal(const EnvelopeNodes& a, const EnvelopeNodes& b, std::size_t count) {
  if (count > kEnvelopeNodeCount) stop("envelope node count beyond 18");
  for (std::size_t j = 0; j < count; ++j) {
    if (a[j].in != b[j].in || a[j].out != b[j].out || a[j].depth != b[j].depth ||
        a[j].wave != b[j].wave)
      return false;
  }
  return true;
}

// The nodes go through the helper because EnvelopeNode has no equality of its own.
bool operator==(const EnvelopeSettings& a, const EnvelopeSettings& b) {
  return a.enable == b.enable && a.duration == b.duration && a.curve == b.curve &&
         a.playback == b.playback && a.ad_attack == b.ad_attack && a.ad_decay == b.ad_decay &&
         a.amount == b.amount && a.target == b.target && a.start_level == b.start_level &&
         a.points == b.points && envelope_nodes_equal(a.nodes, b.nodes, kEnvelopeNodeCount);
}

EnvelopeShape envelope_shape_from_params(const SynthParams& params) {
  return shape_from([&](std::size_t i) { return params[kParamMsegPoints + i].value(); });
}

EnvelopeSettings envelope_snapshot(const SynthParams& params) {
  const EnvelopeShape shape = envelope_shape_from_params(params);
  std::array<float, 9> global{};
  for (std::size_t g = 0; g < kGlobalIds.size(); ++g)
    global[g] = params[global_indices()[g]].value();
  return settings_from(shape, global);
}

CompiledEnvelope compile_envelope(const EnvelopeSettings& settings) noexcept {
  CompiledEnvelope c;
  c.curve = settings.curve;
  auto& bp = c.breakpoints;
  bp[0] = breakpoint_of(settings.nodes[0], 0.0, settings.start_level, 0);
  std::size_t n = 1;
  for (std::size_t k = 0; k < kEnvelopePointCount; ++k) {
    const EnvelopePoint& p = settings.points[k];
    // A point that is off also leaves out its node, so its handles, wave and depth have no effect.
    if (!p.on) continue;
    const double x = clamp_nan(p.x, kMinPointX, kMaxPointX);
    // With all 16 points on, n ends at 17, which leaves exactly the last entry for the end
    // breakpoint.
    bp[n++] = breakpoint_of(settings.nodes[k + 1], x, p.y, static_cast<std::uint32_t>(k + 1));
  }
  // Stable insertion sort of the points by x (each moves left past every
  // point strictly greater); breakpoint 0 stays first. Allocation-free.
  const auto first = bp.begin() + 1;
  // Starts at 2 because a single point is already in order. Points at 0.5 and 0.2 become 0.2 and
  // 0.5, and points at equal x keep their parameter order.
  for (std::size_t k = 2; k < n; ++k) {
    const auto at = bp.begin() + static_cast<std::ptrdiff_t>(k);
    const auto to = std::upper_bound(first, at, at->x,
                                     [](double x, const EnvelopeBreakpoint& b) { return x < b.x; });
    std::rotate(to, at, at + 1);
  }
  // Every point at least 1e-5 after the one before, and room for the rest
  // below 1.
  for (std::size_t k = 1; k < n; ++k) {
    const double room = 1.0 - static_cast<double>(n - k) * kMinSpacing;
    // Two points at 0.5 end up at 0.5 and 0.50001. Even sixteen at 0.999 spread only to 0.99915,
    // so the end at 1 stays last.
    bp[k].x = nan_max(nan_min(bp[k].x, room), bp[k - 1].x + kMinSpacing);
  }
  bp[n] = breakpoint_of(settings.nodes[kEnvelopeNodeCount - 1], 1.0, settings.start_level,
                        kEnvelopeNodeCount - 1);
  c.count = n + 1;
  return c;
}

double evaluate_envelope(const CompiledEnvelope& envelope, double p) noexcept {
  const auto& bp = envelope.breakpoints;
  // A record that never went through compile_envelope still reads in bounds.
  const std::size_t n = envelope.count < 1                        ? 1
                        : envelope.count > kEnvelopeBreakpointMax ? kEnvelopeBreakpointMax
                                                                  : envelope.count;
  // The test is negated so that a NaN position, which fails every comparison, runs on to the last
  // breakpoint. A position exactly on a breakpoint belongs to the segment arriving there.
  std::size_t k = 0;
  while (k + 1 < n && !(p <= bp[k + 1].x)) ++k;
  if (k + 1 >= n) return bp[n - 1].y;

  const EnvelopeBreakpoint& a = bp[k];
  const EnvelopeBreakpoint& b = bp[k + 1];
  // A position below 0 stays in the first segment, and the clamp gives it the start level.
  const double t = clamp01((p - a.x) / (b.x - a.x));
  // Bezier control values from the handles: 0 straight, 1 pushes to 1, -1 to 0.
  const double c1 = 1.0 / 3.0 + a.out * (a.out >= 0.0 ? 2.0 / 3.0 : 1.0 / 3.0);
  // The two factors differ because the handle rests at 2/3: it has 1/3 to go up to 1 and 2/3 to go
  // down to 0.
  const double c2 = 2.0 / 3.0 + b.in * (b.in >= 0.0 ? 1.0 / 3.0 : 2.0 / 3.0);
  const double u = 1.0 - t;
  // Centred handles and no curve give s = t. The curve term vanishes at t = 0 and t = 1, so it
  // bends a segment without moving its ends: a curve of 1 lifts the middle of a straight one from
  // 0.5 to 0.75.
  const double s =
      clamp01(3.0 * t * u * u * c1 + 3.0 * t * t * u * c2 + t * t * t + envelope.curve * t * u);
  double v = a.y + (b.y - a.y) * s;
  // The wave is left out at the breakpoints, which therefore keep their own levels, and wherever
  // the shaping has saturated s at 0 or 1. This also gives wave_value the open range it needs.
  if (p < b.x && s > 0.0 && s < 1.0) {
    // The wave only raises the line; LINEAR adds nothing, whatever the depth.
    const double w = wave_value(a.wave, s);
    if (w != 0.0) v += a.depth * w;
  }
  // Line and wave can add up past 1: on a flat level of 0.6, a sine of depth 0.8 reaches 1.4 at
  // its middle and is cut to 1.
  return clamp01(v);
}

}  // namespace korvel
