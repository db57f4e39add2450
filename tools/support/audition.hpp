// Auditioning a sound of the bank: the whole synthesizer (the plug-in
// object with its engine, envelope, arpeggiator and effects) renders a
// phrase that fits the sound's category, offline at 48 kHz, and the render
// is measured: peaks, DC, loudness over the phrase, where its energy lies,
// how soon it falls silent after the last release, and a spectral envelope
// that tells two sounds apart. Shared by the bank's generator (to set each
// sound's volume), the audition tool and the bank's tests. [main]
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/sounds/presets.hpp"

namespace korvel::audition {

inline constexpr double kRate = 48000.0;  // Hz
// Output below this magnitude counts as silence (-80 dBFS).
inline constexpr double kSilence = 1e-4;
// The render goes on after the last release until it has been silent this
// long, or until kTailLimit has passed.
inline constexpr double kSilentRun = 1.0;   // seconds
inline constexpr double kTailLimit = 10.0;  // seconds after the last release
// The spectral envelope: bands x time slices of the phrase, in dB.
inline constexpr std::size_t kBands = 24;
inline constexpr std::size_t kSlices = 12;
using SpectralEnvelope = std::array<float, kBands * kSlices>;

// One key of a phrase: pressed at `on`, released at `off` (seconds).
struct PhraseNote {
  int key;
  double on;
  double off;
};

// The phrase a category's sounds are heard with: low notes for Bass, a line
// for Lead, chords for Key and Pad, two held keys for FX, a held chord for Arp
// (the arpeggiator as the sound sets it). Unknown categories get FX's.
const std::vector<PhraseNote>& phrase_for(std::string_view category);
// The last release of a phrase, seconds.
double phrase_end(const std::vector<PhraseNote>& phrase);

struct Render {
  std::array<std::vector<float>, 2> channels;  // left, right at kRate
  double phrase_end = 0.0;                     // seconds
};

// Renders the sound (applied to a fresh plug-in as the editor applies it)
// playing its category's phrase, until it has been silent for kSilentRun
// after the last release or kTailLimit has passed. A sound that fails
// validation gives none and the rule's message in `error`.
std::optional<Render> render_sound(const Preset& sound, std::string* error = nullptr);

// Edges of the parts of the spectrum that Figures reports.
inline constexpr double kSubAudibleHz = 15.0;    // the sub-audible part: below
inline constexpr double kAudibleHz = 20.0;       // the audible part: above
inline constexpr double kLowRegisterHz = 250.0;  // a bass's own register: below
inline constexpr double kAirHz = 16000.0;        // the top of hearing: above
inline constexpr double kUltrasonicHz = 20000.0;

struct Figures {
  bool finite = true;
  double peak_db = -300.0;  // largest |sample| of either channel, dBFS
  double dc = 0.0;          // largest |mean| of a channel over the render
  double rms_db = -300.0;   // both channels over the phrase, dBFS
  // Integrated K-weighted loudness over the phrase (ITU-R BS.1770), LUFS.
  double loudness = -300.0;
  // Peaks of the render below kSubAudibleHz and above kAudibleHz (fourth-
  // order low- and high-pass), dBFS.
  double sub_audible_peak_db = -300.0;
  double audible_peak_db = -300.0;
  // Shares of the render's energy above kAudibleHz that lie below
  // kLowRegisterHz, above kAirHz and above kUltrasonicHz.
  double low_share = 0.0;
  double air_share = 0.0;
  double ultrasonic_share = 0.0;
  // Seconds from the last release until the output stayed below kSilence;
  // none when it was still sounding kTailLimit after the release.
  std::optional<double> silent_after;
  SpectralEnvelope envelope{};  // level-normalised, dB
};

Figures measure(const Render& render);

// Mean absolute difference of two spectral envelopes, dB.
double envelope_distance(const SpectralEnvelope& a, const SpectralEnvelope& b);

// An in-place radix-2 FFT; the size must be a power of two.
void fft(std::vector<std::complex<double>>& a);

// The master gain that `volume` (0..10) gives, and the volume on the
// parameter's step grid whose gain is nearest to `gain` (0..1).
double volume_gain(float volume);
float volume_for_gain(double gain);

}  // namespace korvel::audition
