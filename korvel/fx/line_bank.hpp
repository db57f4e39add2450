// N delay lines of one length written together and read in vector lanes: the
// cells of one write sit side by side in a row, so a write stores one row and
// the taps of all lines take one pass of index arithmetic. Every lane reads
// exactly what DelayLine::read gives for the same line and delay (the same
// clamp, wrap, truncation and interpolation). Clearing is constant-time as in
// DelayLine: writes start again at row 0, and a row not yet written since
// reads as silence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel-core/base/stop.hpp"

namespace korvel {

// The lane reads are inlined where they are used, so the note that 32-byte
// vectors pass differently without AVX does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace detail {
// The 32-bit row indices beside a vector of two or four doubles, signed for
// the arithmetic and unsigned for the cell offsets (which then need no sign
// extension to address).
template <std::size_t Lanes>
struct RowLanes;
template <>
struct RowLanes<2> {
  using type = std::int32_t __attribute__((vector_size(8)));
  using offsets = std::uint32_t __attribute__((vector_size(8)));
};
template <>
struct RowLanes<4> {
  using type = std::int32_t __attribute__((vector_size(16)));
  using offsets = std::uint32_t __attribute__((vector_size(16)));
};
}  // namespace detail

template <std::size_t N>
class LineBank {
 public:
  // Lines of max(length, 4) cells, all reading 0; stops above 2^30 cells.
  // Allocates. [main]
  explicit LineBank(std::size_t length = 4) {
    const std::size_t n = length < 4 ? 4 : length;
    if (n > (std::size_t{1} << 30)) stop("delay lines longer than 2^30 cells");
    rows_ = static_cast<std::int32_t>(n);
    cells_.assign(n * N, 0.0);
    length_ = static_cast<double>(n);
    longest_ = static_cast<double>(n - 2);
  }

  std::size_t size() const { return static_cast<std::size_t>(rows_); }

  // Into out, the values written `delay` samples ago, lane l from line
  // (First + l) % N, linearly interpolated; each delay held to 1..size-2, a
  // NaN delay read as 1. Lanes is a vector of doubles (GCC vector extension),
  // taken and given by reference so that no instantiation passes a 32-byte
  // vector by value. [audio]
  template <std::size_t First = 0, class Lanes>
  [[gnu::always_inline]] void read(const Lanes& delay, Lanes& out) const noexcept {
    constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(double);
    using Rows = typename detail::RowLanes<kLanes>::type;
    using Offsets = typename detail::RowLanes<kLanes>::offsets;
    // clamp_nan: the lower bound takes a NaN, then the upper bound.
    const Lanes raised = delay > 1.0 ? delay : Lanes{} + 1.0;
    const Lanes d = raised < longest_ ? raised : Lanes{} + longest_;
    // write_index - d lies in (-n, n); one wrap gives [0, n].
    Lanes pos = write_position_ - d;
    pos = pos < 0.0 ? pos + length_ : pos;
    // Truncation is the floor; pos == n reads cell n-1 with a fraction of 1.
    Rows i = __builtin_convertvector(pos, Rows);
    i = i >= rows_ ? i - 1 : i;
    const Lanes row_i = __builtin_convertvector(i, Lanes);
    const Lanes frac = pos - row_i;
    const Rows j = i + 1 == rows_ ? Rows{} : i + 1;
    Rows lines;
    for (std::size_t l = 0; l < kLanes; ++l) lines[l] = static_cast<std::int32_t>((First + l) % N);
    const Offsets ia = (Offsets)(i * static_cast<std::int32_t>(N) + lines);
    const Offsets ib = (Offsets)(j * static_cast<std::int32_t>(N) + lines);
    const double* cells = cells_.data();
    // Zeros that the loop overwrites, for GCC at -O1 (see fast_math.hpp).
    Lanes a{}, b{};
#pragma GCC unroll 8
    for (std::size_t l = 0; l < kLanes; ++l) {
      a[l] = cells[ia[l]];
      b[l] = cells[ib[l]];
    }
    if (!full_) {
      // Rows from the write index on have not been written since the clear.
      a = row_i < write_position_ ? a : Lanes{};
      b = __builtin_convertvector(j, Lanes) < write_position_ ? b : Lanes{};
    }
    out = a + (b - a) * frac;
  }
  // Line k's cell that the next write fills: written size() writes ago. [audio]
  double oldest(std::size_t k) const noexcept {
    return full_ ? cells_[static_cast<std::size_t>(write_index_) * N + k] : 0.0;
  }
  // One sample into every line, line k from x[k]. [audio]
  template <class Values>
  [[gnu::always_inline]] void write(const Values& x) noexcept {
    double* row = &cells_[static_cast<std::size_t>(write_index_) * N];
    for (std::size_t k = 0; k < N; ++k) row[k] = x[k];
    if (++write_index_ == rows_) {
      write_index_ = 0;
      full_ = true;
    }
    write_position_ = static_cast<double>(write_index_);
  }
  // Every cell reads 0 again; the buffer is not touched. [audio]
  void clear() noexcept {
    write_index_ = 0;
    write_position_ = 0.0;
    full_ = false;
  }

 private:
  std::vector<double> cells_;    // row-major: row r holds every line's cell r
  double length_ = 4.0;          // rows, as a double
  double longest_ = 2.0;         // the longest delay, rows - 2
  double write_position_ = 0.0;  // write_index_ as a double
  std::int32_t rows_ = 4;
  std::int32_t write_index_ = 0;
  bool full_ = false;  // every row written since the last clear
};

#pragma GCC diagnostic pop

}  // namespace korvel
