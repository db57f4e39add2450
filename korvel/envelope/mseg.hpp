// The multi-stage envelope: a contour through up to 16 switchable points
// between a fixed start (position 0) and end (position 1) at one shared level,
// shaped per segment by node handles and waves and globally by a curve.
//
// The parameters are read into EnvelopeSettings, compiled into a sorted list
// of breakpoints (CompiledEnvelope) and evaluated at a position 0..1. All
// records are fixed-size plain values; compiling and evaluating allocate
// nothing, so the audio thread does both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "korvel/params.hpp"

namespace korvel {

inline constexpr std::size_t kEnvelopePointCount = 16;
inline constexpr std::size_t kEnvelopeNodeCount = 18;  // start, one per point, end
inline constexpr std::size_t kEnvelopeBreakpointMax = 18;

// Wave drawn over the segment that leaves a node. Values above kRandom are
// legal and draw nothing.
enum class NodeWave : std::uint32_t {
  kLinear = 0,  // no wave
  kSine,
  kTriangle,
  kSawUp,
  kSawDown,
  kSquare,
  kPulse,
  kSteps,
  kRandom,
};
inline constexpr std::size_t kNodeWaveCount = 9;

// What happens at the end of a pass. Other values play like ONCE, except
// that a key release fades them out.
enum class EnvelopePlayback : std::uint32_t { kOnce = 0, kLoop = 1, kHold = 2 };

// What the value drives. Other values drive nothing.
enum class EnvelopeTarget : std::uint32_t { kFilter = 1, kPitch = 2, kVolume = 3 };

// The editor's names: "LINEAR" .. "RANDOM", "ONCE" / "LOOP" / "HOLD",
// "FILTER" / "OSCILLATOR PITCH" / "VOLUME (OUTPUT)"; "" for other values. [any]
std::string_view node_wave_name(NodeWave wave);
std::string_view envelope_playback_name(EnvelopePlayback playback);
std::string_view envelope_target_name(EnvelopeTarget target);

// One movable point.
struct EnvelopePoint {
  double x = 0.0;  // position in the pass, 0..1
  double y = 0.0;  // level, 0..1
  bool on = false;
  friend bool operator==(const EnvelopePoint&, const EnvelopePoint&) = default;
};

// The shape attached to one breakpoint: node 0 the start, k + 1 point k, 17 the end.
struct EnvelopeNode {
  double in = 0.0;   // handle at the end of the arriving segment, -1..1
  double out = 0.0;  // handle at the start of the leaving segment, -1..1
  NodeWave wave = NodeWave::kLinear;
  double depth = 1.0;  // height of the wave, 0..1
};

using EnvelopePoints = std::array<EnvelopePoint, kEnvelopePointCount>;
using EnvelopeNodes = std::array<EnvelopeNode, kEnvelopeNodeCount>;

// The drawable part of the envelope.
struct EnvelopeShape {
  EnvelopePoints points{};
  EnvelopeNodes nodes{};
};

// The whole envelope as the parameters set it. Floats are the parameters'
// 32-bit values widened; selectors are truncated toward zero, saturating.
struct EnvelopeSettings {
  bool enable = false;    // the drawn envelope plays; else the AD fallback
  double duration = 1.0;  // seconds per pass
  double curve = 0.0;     // global bend of every segment, -1..1
  EnvelopePlayback playback = EnvelopePlayback::kOnce;
  double ad_attack = 0.0;  // 0..1
  double ad_decay = 0.0;   // 0..1
  double amount = 0.0;     // signed strength, -1..1
  EnvelopeTarget target = EnvelopeTarget::kFilter;
  double start_level = 0.0;  // level of both ends, 0..1
  EnvelopePoints points{};
  EnvelopeNodes nodes{};

  // The parameters' default values, read the way envelope_snapshot reads the
  // current ones, so a default set snapshots equal to this. [any]
  static EnvelopeSettings make_default();
};

// Field by field; floats by floating-point equality (a NaN never equals). [any]
bool operator==(const EnvelopeSettings& a, const EnvelopeSettings& b);

// True when the first `count` nodes agree in in, out, wave and depth; a count
// above 18 is a bug and stops the program. [any]
bool envelope_nodes_equal(const EnvelopeNodes& a, const EnvelopeNodes& b, std::size_t count);

// One breakpoint of the compiled contour.
struct EnvelopeBreakpoint {
  double in = 0.0;
  double out = 0.0;
  NodeWave wave = NodeWave::kLinear;
  double depth = 1.0;
  double x = 0.0;            // position 0..1
  double y = 0.0;            // level
  std::uint32_t source = 0;  // node carried: 0 start, k + 1 point k, 17 end
};

// Breakpoints in ascending x, at least 1e-5 apart: the start at x 0 and the
// end at x 1 (both at the start level) around the points that are on.
// Entries at and beyond `count` keep their defaults.
struct CompiledEnvelope {
  std::array<EnvelopeBreakpoint, kEnvelopeBreakpointMax> breakpoints{};
  std::size_t count = 0;  // 2..18 once compiled
  double curve = 0.0;
};
static_assert(std::is_trivially_copyable_v<CompiledEnvelope>);
static_assert(std::is_trivially_copyable_v<EnvelopeSettings>);

// The 120 point and node parameters' current values, read by position. [any]
EnvelopeShape envelope_shape_from_params(const SynthParams& params);

// The shape and the nine global envelope parameters (looked up by id; a
// missing id is a bug and stops the program), current values. [any]
EnvelopeSettings envelope_snapshot(const SynthParams& params);

// Allocation-free. [any]
CompiledEnvelope compile_envelope(const EnvelopeSettings& settings) noexcept;

// The contour at position p, 0..1. Beyond the end (or for a NaN p) the end
// breakpoint's level, unclamped. Allocation-free. [any]
double evaluate_envelope(const CompiledEnvelope& envelope, double p) noexcept;

}  // namespace korvel
