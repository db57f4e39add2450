// A circular buffer of samples with fractional reads and constant-time
// clearing: writes start again at cell 0, and a cell not yet written since
// reads as silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel-core/base/numeric.hpp"

namespace korvel {

class DelayLine {
 public:
  // A line of max(length, 4) cells, all reading 0. Allocates. [main]
  explicit DelayLine(std::size_t length = 4);

  std::size_t size() const { return size_; }

  // The value written `delay` samples ago (linear interpolation). The delay is
  // held to 1..size-2; a NaN delay reads 1 sample back. Inline: the effects
  // read some sixteen taps per sample. [audio]
  double read(double delay) const noexcept {
    const std::size_t n = size_;
    const double d = clamp_nan(delay, 1.0, static_cast<double>(n - 2));
    // write_index - d lies in (-n, n), so one wrap replaces the floating remainder.
    double pos = static_cast<double>(write_index_) - d;
    if (pos < 0.0) pos += static_cast<double>(n);
    // pos lies in [0, n] (it may round up to exactly n): truncation is the
    // floor, and the index is held to n-1 with a fraction of 1, which reads
    // cell 0 as it should.
    std::size_t i = static_cast<std::size_t>(static_cast<std::int64_t>(pos));
    if (i >= n) i = n - 1;
    const double frac = pos - static_cast<double>(i);
    const std::size_t j = i + 1 == n ? 0 : i + 1;
    const double a = value_at(i);
    const double b = value_at(j);
    return a + (b - a) * frac;
  }
  // The cell the next write fills: the sample written size() writes ago. [audio]
  double oldest() const noexcept { return full_ ? samples_[write_index_] : 0.0; }
  // [audio]
  void write(double x) noexcept {
    samples_[write_index_] = x;
    if (++write_index_ == size_) {
      write_index_ = 0;
      full_ = true;
    }
  }
  // Every cell reads 0 again; the buffer is not touched. [audio]
  void clear() noexcept {
    write_index_ = 0;
    full_ = false;
  }

 private:
  double value_at(std::size_t i) const noexcept {
    // Cells from the write index on have not been written since the clear.
    return full_ || i < write_index_ ? samples_[i] : 0.0;
  }

  std::vector<double> samples_;
  std::size_t write_index_ = 0;
  std::size_t size_ = 4;
  bool full_ = false;  // every cell written since the last clear
};

}  // namespace korvel
