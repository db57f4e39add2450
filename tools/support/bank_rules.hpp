// What every sound of a bank must do when auditioned (audition.hpp): the
// limits, and the check that lists the sounds and pairs that break them.
// The generator aims at them, bank-audition --check applies them, and the
// bank's tests hold the built-in bank to them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "korvel/sounds/presets.hpp"
#include "tools/support/audition.hpp"

namespace korvel::audition {

// Peaks stay under this, dBFS.
inline constexpr double kPeakCeilingDb = -1.0;
// A sound that peaks under this is too quiet to be a sound, dBFS.
inline constexpr double kPeakFloorDb = -30.0;
// Time to silence after the last release, at most.
inline constexpr double kMaxSilentAfter = kTailLimit;
// Each sound's loudness within this of its category's median, and each
// category's median within this of the bank's.
inline constexpr double kLoudnessWindowLu = 2.0;
// The energy above 20 kHz, at most this share.
inline constexpr double kMaxUltrasonicShare = 0.05;
// The sub-audible peak at least this far under the audible one.
inline constexpr double kSubAudibleMarginDb = 20.0;
inline constexpr double kMaxDc = 0.001;
// The category whose sounds keep at least kMinLowShare of their energy
// below kLowRegisterHz.
inline constexpr const char* kLowCategory = "Bass";
inline constexpr double kMinLowShare = 0.5;
// Two sounds whose spectral envelopes are this close are one sound twice:
// the distance (1.393 dB, rounded up) of a pair that differed only in the
// amount of their multi-stage envelope and in the volume.
inline constexpr double kNearDuplicateDb = 1.4;

struct Audited {
  std::size_t position = 0;  // in the bank
  const Preset* sound = nullptr;
  Figures figures;
};

double median(std::vector<double> values);
// The median loudness of each category's sounds and (under "") of all.
std::map<std::string, double> loudness_medians(const std::vector<Audited>& sounds);

// One line per broken rule: the sound (or pair, or category), the figure
// and the limit. Empty when the sounds keep every rule.
std::vector<std::string> offences(const std::vector<Audited>& sounds);

}  // namespace korvel::audition
