// Part of the voice module: the filter section, the ladder filter with its
// emphasis pot, the A-440 tone and the VCA's audio side.
#pragma once

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/a440/a440.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/vca/vca.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel {

// The ladder filter, the A-440 tone and the audio side of the VCA.
struct FilterSection {
  Vcf vcf;
  OneEntryCache<double> emphasis;  // ohm
  A440 a440;
  Vca vca;

  // Before the filter's tick: the emphasis pot and the filter's quality.
  // [audio]
  void prepare(const VoiceSettings& settings) noexcept;
  // After it: the A-440 tone and the VCA's audio side on the filter's output
  // y (V); the voice's output sample (VCA volts / 5). Sets the fast-math
  // flag to (quality != Precise). [audio]
  double finish(Quality quality, bool a440_on, double y, const VcaOperatingPoint& control) noexcept;
  // The part of finish before the VCA's audio side, for callers that run it
  // themselves (vca_lanes.hpp): the A-440 tone into the VCA and its fast
  // flag. [audio]
  void begin_finish(Quality quality, bool a440_on) noexcept;
};

}  // namespace korvel
