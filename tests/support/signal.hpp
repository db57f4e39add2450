// Measurements on rendered test signals: the amplitude of one sine in a
// signal, the largest sample-to-sample step, the reverberation time of an
// impulse response, and for rendered voices the RMS level, the fundamental
// of a periodic signal and the spectral centroid.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace korvel::test {

inline double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

inline double sine(double frequency_hz, double sample_rate, std::size_t n) {
  return std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(n) / sample_rate);
}

// Amplitude of the sinusoid at frequency_hz in x[begin, end), by a least-
// squares fit of a sine, a cosine and a constant (exact for a pure tone, with
// no need for whole periods).
double tone_amplitude(const std::vector<double>& x, std::size_t begin, std::size_t end,
                      double frequency_hz, double sample_rate);

// Largest |x[i] - x[i-1]| for i in (begin, end).
double max_step(const std::vector<double>& x, std::size_t begin, std::size_t end);

// Reverberation time (s) from the Schroeder energy decay of an impulse
// response: a straight-line fit of the decay between from_db and to_db below
// the total energy, extrapolated to 60 dB.
double schroeder_rt60(const std::vector<double>& response, double sample_rate, double from_db,
                      double to_db);

// RMS of x[begin, end).
double rms(const std::vector<double>& x, std::size_t begin, std::size_t end);

// Fundamental frequency (Hz) of a periodic signal in x[begin, end), known to
// lie within a factor 1.3 of guess_hz: the strongest normalised
// autocorrelation lag near one period, then the lags of 8, 64, ... and at
// last as many whole periods as fit into half the span, each refined by a
// parabola through its neighbours. Within a small fraction of a cent on a
// steady waveform of a second.
double fundamental_hz(const std::vector<double>& x, std::size_t begin, std::size_t end,
                      double sample_rate, double guess_hz);

// Amplitude of the component at hz in the Hann-windowed `size` samples from
// `begin` (a sine of amplitude a at hz gives a). The window's side lobes fall
// off fast, so components a few bins away barely leak in.
double hann_tone_amplitude(const std::vector<double>& x, std::size_t begin, std::size_t size,
                           double hz, double sample_rate);

// Spectral centroid (Hz) of the Hann-windowed `size` samples from `begin`
// (size a power of two).
double spectral_centroid_hz(const std::vector<double>& x, std::size_t begin, std::size_t size,
                            double sample_rate);

// Power spectrum of x[begin, end) summed over Hann-windowed frames of `size`
// samples (a power of two) at half-frame hops: size / 2 + 1 bins, bin k at
// k sample_rate / size. Empty when the span is shorter than one frame.
std::vector<double> power_spectrum(const std::vector<double>& x, std::size_t begin, std::size_t end,
                                   std::size_t size);

}  // namespace korvel::test
