// Loudness as ITU-R BS.1770 measures it: each channel through the K filter
// (a high shelf of +4 dB above about 1.7 kHz, then a second-order high-pass
// at 38 Hz) designed for the signal's rate, mean square power over 400 ms
// blocks that overlap by 75 %, and the integrated figure over the blocks
// that pass the absolute gate (-70 LUFS) and then the relative one (10 LU
// under the loudness of the blocks that passed the first).
#pragma once

#include <span>

namespace korvel::audition {

// What integrated_loudness gives when no block passes the gates.
inline constexpr double kNoLoudness = -300.0;  // LUFS

// Integrated loudness of a stereo signal (left and right weighted 1 each),
// LUFS; kNoLoudness when it is shorter than one block or silent.
double integrated_loudness(std::span<const float> left, std::span<const float> right, double rate);

}  // namespace korvel::audition
