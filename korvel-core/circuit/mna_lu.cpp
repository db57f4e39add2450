// Sparse LU with partial pivoting among the structurally possible rows, a
// cached symbolic analysis per column, and compiled elimination operations
// for the steady state in which no pivot moves.
#include <bit>
#include <cmath>
#include <utility>

#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel-core/circuit/mna.hpp"

namespace korvel {

namespace {

using Masks = std::array<std::uint64_t, kMaxSolvedNodes>;

constexpr std::uint64_t bit(std::size_t i) {
  return std::uint64_t{1} << i;
}

// Bits at or above i.
constexpr std::uint64_t from_bit(std::size_t i) {
  return ~std::uint64_t{0} << i;
}

// Bits above i.
constexpr std::uint64_t above(std::size_t i) {
  // A shift by 64 is undefined, so i = 63 gets an explicit empty mask; above(2) sets bits 3 to 63.
  return i + 1 < 64 ? from_bit(i + 1) : 0;
}

// Exchanges bits a and b of a mask.
std::uint64_t swap_bits(std::uint64_t m, std::size_t a, std::size_t b) {
  // Equal bits need no change, and differing bits are both flipped: for m = 0b001, a = 0 and b =
  // 2, the xor with 0b101 gives 0b100.
  return ((m >> a) & 1u) == ((m >> b) & 1u) ? m : m ^ (bit(a) | bit(b));
}

void swap_rows(double* j, double* b, std::size_t n, std::size_t k, std::size_t other) {
  // Columns before k are already eliminated and their entries in these rows are not read again, so
  // the exchange starts at k.
  for (std::size_t c = k; c < n; ++c) std::swap(j[k * n + c], j[other * n + c]);
  std::swap(b[k], b[other]);
}

}  // namespace

// Each of the n columns adds at most n entries to a list, so n * n bounds them; pairs is the
// exception, and compile checks its limit.
SparseLu::SparseLu(std::size_t n)
    : candidates(n * n),
      upper(n * n),
      lower(n * n),
      column_snapshots(n),
      row_snapshots(n),
      ops(n * n),
      pairs(kPairCapacity),
      back_pairs(n * n),
      size(n),
      n_(n) {
  // Rows, columns and pivots are bytes and 64-bit masks.
  if (n > kMaxSolvedNodes) detail::stop_too_many_solved_nodes();
}

// Solves in place: b enters as the right-hand side and leaves as the solution, while elimination
// overwrites j. The cache is matched by analysis kind and size, not by pattern, so one kind must
// keep the same pattern from call to call.
void SparseLu::factor_solve(double* j, double* b, std::size_t n, const SparsityPattern& pattern,
                            AnalysisKind analysis) {
  if (n != n_) stop(format("a factorisation of {} rows for {} rows", n, n_));
  std::size_t k0 = 0;
  if (symbolic_valid && kind == analysis && size == n && ops_valid && n > 0) {
    for (; k0 < n; ++k0) {
      const std::size_t k = k0;
      std::size_t best = k;
      for (std::size_t c = candidate_start[k]; c < candidate_start[k + 1]; ++c) {
        const std::size_t r = candidates[c];
        // The strict comparison keeps the earlier row on a tie. full_path repeats the same search,
        // so both agree on which column first moves its pivot.
        if (std::fabs(j[r * n + k]) > std::fabs(j[best * n + k])) best = r;
      }
      if (best != pivot[k]) break;  // the structure from here on must be analysed again
      if (best != k) swap_rows(j, b, n, k, best);
      const double diagonal = j[k * n + k];
      // The slots in ops refer to rows after the pivot exchange, so the swap has to come first.
      for (std::size_t o = ops_start[k]; o < ops_start[k + 1]; ++o) {
        const Op& op = ops[o];
        const double f = j[op.l_slot] / diagonal;
        for (std::size_t q = op.first; q < op.end; ++q)
          j[pairs[q].target] -= j[pairs[q].source] * f;
        b[op.row] -= f * b[k];
      }
    }
    if (k0 == n) {
      for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        // Here target is a matrix slot in row i, and source is the index in b of an unknown
        // already solved.
        for (std::size_t q = back_start[i]; q < back_start[i + 1]; ++q) {
          s -= j[back_pairs[q].target] * b[back_pairs[q].source];
        }
        b[i] = s / j[i * n + i];
      }
      return;
    }
  }
  // Columns before k0 are already eliminated in j and b, so the full path resumes at k0 instead of
  // starting over.
  full_path(j, b, n, pattern, analysis, k0);
}

void SparseLu::full_path(double* j, double* b, std::size_t n, const SparsityPattern& pattern,
                         AnalysisKind analysis, std::size_t k0) {
  bool reuse = symbolic_valid && kind == analysis && size == n;
  if (!reuse) {
    candidates.clear();
    upper.clear();
    lower.clear();
    candidate_start[0] = upper_start[0] = lower_start[0] = 0;
  }
  Masks cols = pattern.columns;
  Masks rows = pattern.rows;
  bool analysed = false;

  for (std::size_t k = k0; k < n; ++k) {
    std::size_t best = k;
    bool analyse = true;
    if (reuse) {
      for (std::size_t c = candidate_start[k]; c < candidate_start[k + 1]; ++c) {
        const std::size_t r = candidates[c];
        if (std::fabs(j[r * n + k]) > std::fabs(j[best * n + k])) best = r;
      }
      if (best == pivot[k]) {
        analyse = false;
      } else {
        // A moved pivot invalidates this column and those after it. The masks return to their
        // state on entry to column k and the lists are cut back to where column k began, which
        // keeps the analysis of the earlier columns.
        cols = column_snapshots[k];
        rows = row_snapshots[k];
        candidates.truncate(candidate_start[k]);
        upper.truncate(upper_start[k]);
        lower.truncate(lower_start[k]);
      }
    }
    if (analyse) {
      reuse = false;
      analysed = true;
      column_snapshots[k] = cols;
      row_snapshots[k] = rows;
      best = k;
      for (std::uint64_t m = cols[k] & above(k); m != 0; m &= m - 1) {
        const std::size_t r = static_cast<std::size_t>(std::countr_zero(m));
        candidates.push_back(static_cast<std::uint8_t>(r));
        if (std::fabs(j[r * n + k]) > std::fabs(j[best * n + k])) best = r;
      }
      pivot[k] = static_cast<std::uint8_t>(best);
      if (best != k) {
        for (std::size_t c = k; c < n; ++c) cols[c] = swap_bits(cols[c], k, best);
        std::swap(rows[k], rows[best]);
      }
      const std::uint64_t row_bits = rows[k] & from_bit(k);
      const std::uint64_t below = cols[k] & above(k);
      for (std::uint64_t m = row_bits; m != 0; m &= m - 1) {
        upper.push_back(static_cast<std::uint8_t>(std::countr_zero(m)));
      }
      // Eliminating row r can make it nonzero wherever row k is. With k = 0, rows[0] = 0b101 and
      // rows[1] = 0b011, rows[1] becomes 0b111 and cols[2] gains bit 1.
      for (std::uint64_t m = below; m != 0; m &= m - 1) {
        const std::size_t r = static_cast<std::size_t>(std::countr_zero(m));
        lower.push_back(static_cast<std::uint8_t>(r));
        rows[r] |= row_bits;  // fill-in
      }
      for (std::uint64_t m = row_bits; m != 0; m &= m - 1) cols[std::countr_zero(m)] |= below;
      candidate_start[k + 1] = static_cast<std::uint16_t>(candidates.size());
      upper_start[k + 1] = static_cast<std::uint16_t>(upper.size());
      lower_start[k + 1] = static_cast<std::uint16_t>(lower.size());
    }

    // Numeric elimination of column k.
    if (best != k) swap_rows(j, b, n, k, best);
    const double diagonal = j[k * n + k];
    for (std::size_t l = lower_start[k]; l < lower_start[k + 1]; ++l) {
      const std::size_t r = lower[l];
      // The factor is taken before the inner loop because upper can contain k itself, whose update
      // overwrites this entry.
      const double f = j[r * n + k] / diagonal;
      for (std::size_t u = upper_start[k]; u < upper_start[k + 1]; ++u) {
        const std::size_t c = upper[u];
        j[r * n + c] -= j[k * n + c] * f;
      }
      b[r] -= f * b[k];
    }
  }

  if (analysed) {
    symbolic_valid = true;
    kind = analysis;
    size = n;
    compile(n);
  }

  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t u = upper_start[i]; u < upper_start[i + 1]; ++u) {
      const std::size_t c = upper[u];
      if (c > i) s -= j[i * n + c] * b[c];
    }
    b[i] = s / j[i * n + i];
  }
}

// Flattens the per-column lists into direct slot numbers. With n = 4, k = 1, r = 3 and c = 2, the
// pair targets slot 14 and reads slot 6, and the op's l_slot is 13. ops_valid stays false until
// the end, so an early return leaves factor_solve on full_path.
void SparseLu::compile(std::size_t n) {
  ops_valid = false;
  ops.clear();
  pairs.clear();
  back_pairs.clear();
  ops_start[0] = back_start[0] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t l = lower_start[k]; l < lower_start[k + 1]; ++l) {
      const std::size_t r = lower[l];
      const auto first = static_cast<std::uint16_t>(pairs.size());
      for (std::size_t u = upper_start[k]; u < upper_start[k + 1]; ++u) {
        const std::size_t c = upper[u];
        // Below the diagonal, the column being eliminated is not read again, so its update is
        // dropped.
        if (c <= k) continue;
        // Too many update pairs: keep the full path with its per-column reuse.
        if (pairs.full()) return;
        pairs.push_back(
            {static_cast<std::uint16_t>(r * n + c), static_cast<std::uint16_t>(k * n + c)});
      }
      // An op is stored even when it has no pairs, since b[r] still needs its update.
      ops.push_back({static_cast<std::uint16_t>(r * n + k), static_cast<std::uint16_t>(r), first,
                     static_cast<std::uint16_t>(pairs.size())});
    }
    ops_start[k + 1] = static_cast<std::uint16_t>(ops.size());
    for (std::size_t u = upper_start[k]; u < upper_start[k + 1]; ++u) {
      const std::size_t c = upper[u];
      if (c > k)
        back_pairs.push_back(
            {static_cast<std::uint16_t>(k * n + c), static_cast<std::uint16_t>(c)});
    }
    back_start[k + 1] = static_cast<std::uint16_t>(back_pairs.size());
  }
  ops_valid = true;
}

}  // namespace korvel
