// The ladder filter set up the way a voice builds and drives it, for the
// filter tests and benchmarks.
#pragma once

#include "korvel-core/circuit/quality.hpp"
#include "korvel-core/voice/common/voice_settings.hpp"
#include "korvel-core/voice/vcf/vcf.hpp"

namespace korvel::test {

inline constexpr double kVoiceTrimPosition = 0.782635;  // the voice's calibrated trim
inline constexpr double kMixerConductance = 1.8e-4;     // S: about the mixer's Norton conductance

// The emphasis pot's resistance for a panel position 0..1 (reverse audio taper).
inline double emphasis_resistance(double emphasis) {
  return pot_taper(1 - emphasis) * 50000;
}

// Built for factor 4 with factor 2 prepared, then set for `quality`.
inline Vcf voice_filter(double sample_rate, Quality quality, double emphasis) {
  Vcf f(sample_rate, 4);
  f.params.trim_position = kVoiceTrimPosition;
  f.set_oversampling(2);
  f.params.emphasis_resistance = emphasis_resistance(emphasis);
  f.apply_quality(quality);
  return f;
}

}  // namespace korvel::test
