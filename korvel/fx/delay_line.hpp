// A circular buffer of samples with fractional reads and constant-time
// clearing: every cell carries the generation it was written in, and a cell of
// an older generation reads as silence. Once every cell has been written since
// the last clear, reads and writes skip the generation stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel-core/circuit/numeric.hpp"

namespace korvel {

class DelayLine {
 public:
  // A line of max(length, 4) cells, all reading 0. Allocates. [main]
  explicit DelayLine(std::size_t length = 4);

  std::size_t size() const { return samples_.size(); }

  // The value written `delay` samples ago (linear interpolation). The delay is
  // held to 1..size-2; a NaN delay reads 1 sample back. Inline: the effects
  // read some sixteen taps per sample. [audio]
  double read(double delay) const noexcept {
    const std::size_t n = samples_.size();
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
    const double a = full_ ? samples_[i] : value_at(i);
    const double b = full_ ? samples_[j] : value_at(j);
    return a + (b - a) * frac;
  }
  // The cell the next write fills: the sample written size() writes ago. [audio]
  double oldest() const noexcept { return full_ ? samples_[write_index_] : value_at(write_index_); }
  // [audio]
  void write(double x) noexcept {
    samples_[write_index_] = x;
    if (!full_) stamps_[write_index_] = generation_;
    if (++write_index_ == samples_.size()) {
      write_index_ = 0;
      full_ = true;  // every stamp now holds the generation
    }
  }
  // Every cell reads 0 again; the buffer is not touched. [audio]
  void clear() noexcept {
    generation_ = generation_ == UINT32_MAX ? 1 : generation_ + 1;
    write_index_ = 0;
    full_ = false;
  }

 private:
  double value_at(std::size_t i) const noexcept {
    return stamps_[i] == generation_ ? samples_[i] : 0.0;
  }

  std::vector<double> samples_;
  std::vector<std::uint32_t> stamps_;  // generation of each cell's last write; 0 = never
  std::size_t write_index_ = 0;
  std::uint32_t generation_ = 1;  // never 0
  bool full_ = false;             // every cell written in this generation
};

}  // namespace korvel
