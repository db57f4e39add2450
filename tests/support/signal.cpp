/*
 * Measures rendered signals: the amplitude of a tone, the largest step, decay time, level, pitch
 * and spectrum. The functions keep no state and work on a range of samples that the caller must
 * keep inside the vector. Pitch is found by correlating the signal with itself at longer and
 * longer lags, while the centroid and the power spectrum share one Hann-windowed FFT.
 */
#include "tests/support/signal.hpp"

#include <algorithm>
#include <array>
#include <complex>

namespace korvel::test {

// Fits a sine, a cosine and a constant by least squares, so the range need not hold whole periods,
// and an offset does not disturb the result.
double tone_amplitude(const std::vector<double>& x, std::size_t begin, std::size_t end,
                      double frequency_hz, double sample_rate) {
  // Normal equations of x ~ a sin + b cos + c.
  std::array<std::array<double, 4>, 3> m{};
  for (std::size_t n = begin; n < end; ++n) {
    const double w = 2.0 * std::numbers::pi * frequency_hz * static_cast<double>(n) / sample_rate;
    const double basis[3] = {std::sin(w), std::cos(w), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      m[r][3] += basis[r] * x[n];
    }
  }
  // Clears each column outside the diagonal. Rows are not scaled, which is why the results are
  // divided by the diagonal afterwards.
  for (int p = 0; p < 3; ++p) {  // Gauss-Jordan; the matrix is positive definite
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  }
  const double a = m[0][3] / m[0][0];
  const double b = m[1][3] / m[1][1];
  // The amplitude regardless of phase: parts of 3 and 4 make a tone of 5.
  return std::hypot(a, b);
}

double max_step(const std::vector<double>& x, std::size_t begin, std::size_t end) {
  double largest = 0.0;
  // Starts at 1 at the earliest, as sample 0 has no predecessor; for a later begin, the step into
  // it counts.
  for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i)
    largest = std::max(largest, std::fabs(x[i] - x[i - 1]));
  return largest;
}

// Sums the energy that remains after each sample, fits a line to its level between from_db and
// to_db, and extends that line to a fall of 60 dB. The limits are relative to the total energy, so
// from_db is the higher one, and at least two samples must lie between them.
double schroeder_rt60(const std::vector<double>& response, double sample_rate, double from_db,
                      double to_db) {
  std::vector<double> remaining(response.size());
  double sum = 0.0;
  // Runs backwards so one pass is enough; testing before the decrement lets the unsigned index
  // reach 0 without wrapping.
  for (std::size_t i = response.size(); i-- > 0;) {
    sum += response[i] * response[i];
    remaining[i] = sum;
  }
  // Least-squares line through the decay curve (dB against seconds).
  double n = 0, st = 0, sd = 0, stt = 0, std_ = 0;
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    const double level = 10.0 * std::log10(remaining[i] / sum);
    if (level > from_db || level < to_db) continue;
    const double t = static_cast<double>(i) / sample_rate;
    n += 1;
    st += t;
    sd += level;
    stt += t * t;
    std_ += t * level;
  }
  const double slope = (n * std_ - st * sd) / (n * stt - st * st);  // dB per second
  // A slope of -30 dB per second gives 2 seconds.
  return -60.0 / slope;
}

// The range must not be empty, as its length is the divisor.
double rms(const std::vector<double>& x, std::size_t begin, std::size_t end) {
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

namespace {

// Normalised correlation of x[begin, end - lag) with itself shifted by lag.
double correlation(const std::vector<double>& x, std::size_t begin, std::size_t end,
                   std::size_t lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = begin; i + lag < end; ++i) {
    xy += x[i] * x[i + lag];
    xx += x[i] * x[i];
    yy += x[i + lag] * x[i + lag];
  }
  // Dividing by the energy of both stretches keeps the result in -1..1, so a change in level
  // between them does not favour some lags.
  return xy / std::sqrt(xx * yy);
}

// The best lag in [lo, hi] and its parabolic refinement.
double best_lag(const std::vector<double>& x, std::size_t begin, std::size_t end, std::size_t lo,
                std::size_t hi) {
  std::size_t best = lo;
  // Below any possible correlation, so the first lag with a valid value is taken.
  double best_r = -2;
  for (std::size_t lag = lo; lag <= hi; ++lag) {
    const double r = correlation(x, begin, end, lag);
    if (r > best_r) {
      best_r = r;
      best = lag;
    }
  }
  const double a = correlation(x, begin, end, best - 1);
  const double c = correlation(x, begin, end, best + 1);
  const double curvature = a - 2 * best_r + c;
  // The peak of the parabola through the best lag and its neighbours. With 0.8, 1.0 and 0.9 the
  // curvature is -0.3 and the shift 0.5 * -0.1 / -0.3 = 0.17, towards the higher neighbour.
  // Without a downward curve the whole lag stands.
  return static_cast<double>(best) + (curvature < 0 ? 0.5 * (a - c) / curvature : 0.0);
}

}  // namespace

// Finds the period near the guess first, then measures many periods at once to sharpen it. The
// true pitch has to lie within a factor of about 1.3 of the guess, a span too narrow to take in
// both one period and two.
double fundamental_hz(const std::vector<double>& x, std::size_t begin, std::size_t end,
                      double sample_rate, double guess_hz) {
  const double period = sample_rate / guess_hz;
  // At 48000 Hz a guess of 480 Hz means a period of 100, searched from lag 76 to 131.
  const auto lo = static_cast<std::size_t>(period / 1.3);
  const auto hi = static_cast<std::size_t>(period * 1.3) + 1;
  double p = best_lag(x, begin, std::min(end, begin + 8 * hi), lo, hi);
  // Lags of more and more periods, each searched within a third of a period
  // of what the last estimate predicts.
  const double most = std::floor(static_cast<double>(end - begin) / 2 / p);
  for (double periods = 8; periods < most * 8; periods *= 8) {
    // The limit makes the last pass use the longest lag that fits half the range: with most = 100
    // the passes take 8, 64 and 100 periods.
    const double m = std::min(periods, most);
    const double spread = std::ceil(p / 3);
    const double lag = best_lag(x, begin, end, static_cast<std::size_t>(m * p - spread),
                                static_cast<std::size_t>(m * p + spread));
    // Dividing by the number of periods also divides the error of the lag, so each pass can trust
    // the prediction of the one before.
    p = lag / m;
  }
  return sample_rate / p;
}

double hann_tone_amplitude(const std::vector<double>& x, std::size_t begin, std::size_t size,
                           double hz, double sample_rate) {
  std::complex<double> sum = 0;
  double weights = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(size));
    sum += x[begin + i] * w *
           std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(i) / sample_rate);
    weights += w;
  }
  // A real tone puts half its amplitude at the positive frequency, hence the 2; dividing by the
  // summed weights removes the window's gain.
  return 2 * std::abs(sum) / weights;
}

namespace {

// The DFT of the Hann-windowed `size` samples from `begin` (size a power
// of two), by an iterative radix-2 FFT.
std::vector<std::complex<double>> hann_spectrum(const std::vector<double>& x, std::size_t begin,
                                                std::size_t size) {
  std::vector<std::complex<double>> a(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(size));
    a[i] = x[begin + i] * w;
  }
  // Puts the samples in bit-reversed order, with j as the reversal of i: for size 8, 1 swaps with
  // 4 and 3 with 6. The test i < j swaps each pair once; without it the second visit would undo
  // the first.
  for (std::size_t i = 1, j = 0; i < size; ++i) {
    std::size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Joins pairs of half-length transforms in place, doubling the length each pass: size 8 takes
  // three passes. Both inputs are copied before either slot is overwritten.
  for (std::size_t len = 2; len <= size; len <<= 1) {
    const std::complex<double> w =
        std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t i = 0; i < size; i += len) {
      std::complex<double> wk = 1;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        wk *= w;
      }
    }
  }
  return a;
}

}  // namespace

double spectral_centroid_hz(const std::vector<double>& x, std::size_t begin, std::size_t size,
                            double sample_rate) {
  const std::vector<std::complex<double>> a = hann_spectrum(x, begin, size);
  double weighted = 0, total = 0;
  // Leaves out bin 0, so an offset does not pull the centroid down, and the bin at half the rate.
  // Bin k stands for k * sample_rate / size: at 48000 Hz and size 4096, bin 100 is 1171.875 Hz.
  for (std::size_t k = 1; k < size / 2; ++k) {
    const double p = std::norm(a[k]);
    weighted += p * static_cast<double>(k) * sample_rate / static_cast<double>(size);
    total += p;
  }
  return weighted / total;
}

// Adds up the power of blocks that overlap by half. It is a sum, not a mean, so it grows with the
// number of blocks, and a range shorter than size gives an empty vector.
std::vector<double> power_spectrum(const std::vector<double>& x, std::size_t begin, std::size_t end,
                                   std::size_t size) {
  std::vector<double> p;
  // A range of 2560 samples with size 1024 holds four blocks, at offsets 0, 512, 1024 and 1536.
  for (std::size_t at = begin; at + size <= end; at += size / 2) {
    const std::vector<std::complex<double>> a = hann_spectrum(x, at, size);
    // Fills with zeros for the first block and changes nothing for later ones, so the sums are
    // kept.
    p.resize(size / 2 + 1);
    for (std::size_t k = 0; k <= size / 2; ++k) p[k] += std::norm(a[k]);
  }
  return p;
}

}  // namespace korvel::test
