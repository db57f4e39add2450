#include "korvel/fx/delay_line.hpp"

#include <algorithm>
#include <cmath>

#include "korvel-core/circuit/numeric.hpp"

namespace korvel {

DelayLine::DelayLine(std::size_t length)
    : samples_(std::max<std::size_t>(length, 4), 0.0), stamps_(samples_.size(), 0) {}

double DelayLine::read(double delay) const noexcept {
  const std::size_t n = samples_.size();
  const double d = clamp_nan(delay, 1.0, static_cast<double>(n - 2));
  // write_index - d lies in (-n, n), so one wrap replaces the floating remainder.
  double pos = static_cast<double>(write_index_) - d;
  if (pos < 0.0) pos += static_cast<double>(n);
  // pos may round up to exactly n; the index then saturates at n-1 with a
  // fraction of 1, which reads cell 0 as it should.
  const std::size_t i = saturating_index(std::floor(pos), n);
  const double frac = pos - static_cast<double>(i);
  const std::size_t j = i + 1 == n ? 0 : i + 1;
  const double a = value_at(i);
  const double b = value_at(j);
  return a + (b - a) * frac;
}

}  // namespace korvel
