// The effects' shared vocabulary: the six kinds, the snapshot of the 64
// effects parameters, the slot-order code and the stereo sample types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "korvel/params.hpp"

namespace korvel {

// The effect kinds, numbered as the slot-order code counts them.
enum class FxKind : std::uint8_t { kEq = 0, kInflator, kPhaser, kChorus, kDelay, kReverb };
inline constexpr std::size_t kFxKindCount = 6;
using FxOrder = std::array<FxKind, kFxKindCount>;

// Positions in the snapshot: position i is the parameter i places after
// `fx_order` in the parameter set.
enum FxIndex : std::size_t {
  kFxOrder = 0,
  kFxEqOn,
  kFxEqTilt,   // dB
  kFxEqPivot,  // Hz
  kFxEqBass,   // dB
  kFxEqQ,
  kFxEqBassQ,
  kFxEqLow,     // Hz
  kFxEqHigh,    // Hz
  kFxEqOutput,  // dB
  kFxEqMix,
  kFxEqAnalog,
  kFxEqSaturation,
  kFxEqLowSlope,   // option 0..4
  kFxEqHighSlope,  // option 0..4
  kFxInflOn,
  kFxInflInput,  // dB
  kFxInflAmount,
  kFxInflCurve,
  kFxInflClip,
  kFxInflSplit,
  kFxInflOutput,  // dB
  kFxInflMix,
  kFxPhaserOn,
  kFxPhaserRate,  // Hz
  kFxPhaserDepth,
  kFxPhaserFreq,    // Hz
  kFxPhaserStages,  // 1..6, continuous
  kFxPhaserFeedback,
  kFxPhaserSpread,
  kFxPhaserMix,
  kFxChorusOn,
  kFxChorusMode,
  kFxChorusRate,  // Hz
  kFxChorusDepth,
  kFxChorusWidth,
  kFxChorusMix,
  kFxDelayOn,
  kFxDelayTimeL,  // s
  kFxDelayTimeR,  // s
  kFxDelayLink,
  kFxDelaySync,
  kFxDelayDivL,  // division index 0..10
  kFxDelayDivR,
  kFxDelayPing,
  kFxDelayFeedback,
  kFxDelayLow,       // Hz
  kFxDelayHigh,      // Hz
  kFxDelayModRate,   // Hz
  kFxDelayModDepth,  // ms
  kFxDelayMix,
  kFxReverbOn,
  kFxReverbSize,
  kFxReverbDecay,     // s
  kFxReverbPredelay,  // s
  kFxReverbLow,       // Hz
  kFxReverbHigh,      // Hz
  kFxReverbWidth,
  kFxReverbMix,
  kFxDelayWidth,
  kFxDelayDuck,
  kFxDelayDrive,
  kFxDelayWow,
  kFxDelayDiffusion,
  kFxSettingCount
};
static_assert(kFxSettingCount == kParamFxCount);

// The effects parameters of one block, in parameter order, widened to double.
using FxSettings = std::array<double, kFxSettingCount>;

// One stereo sample inside the effects (double) and at their edges (float).
struct Stereo {
  double left = 0.0;
  double right = 0.0;
};
struct StereoFloat {
  float left = 0.0f;
  float right = 0.0f;
};

// The slot order that a code 0..719 names: the factorial number system over
// the kinds not yet taken; the first digit is capped at 5, so codes from 720 up
// decode like 600..719 do. The editor encodes with the same rule. [any]
FxOrder decode_fx_order(std::uint64_t code);

// The current plain values of the 64 effects parameters. [any]
FxSettings fx_settings_from_params(const SynthParams& params);

}  // namespace korvel
