#include "tests/support/signal.hpp"

#include <algorithm>
#include <array>

namespace korvel::test {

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
  for (int p = 0; p < 3; ++p) {  // Gauss-Jordan; the matrix is positive definite
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  }
  const double a = m[0][3] / m[0][0];
  const double b = m[1][3] / m[1][1];
  return std::hypot(a, b);
}

double max_step(const std::vector<double>& x, std::size_t begin, std::size_t end) {
  double largest = 0.0;
  for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i)
    largest = std::max(largest, std::fabs(x[i] - x[i - 1]));
  return largest;
}

double schroeder_rt60(const std::vector<double>& response, double sample_rate, double from_db,
                      double to_db) {
  std::vector<double> remaining(response.size());
  double sum = 0.0;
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
  return -60.0 / slope;
}

}  // namespace korvel::test
