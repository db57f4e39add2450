#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "korvel-core/circuit/mna.hpp"

namespace korvel {
namespace {

// Dense Gaussian elimination with partial pivoting over the whole column:
// the reference the sparse factorisation must agree with.
std::vector<double> dense_solve(std::vector<double> a, std::vector<double> b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t r = k + 1; r < n; ++r) {
      if (std::fabs(a[r * n + k]) > std::fabs(a[p * n + k])) p = r;
    }
    for (std::size_t c = 0; c < n; ++c) std::swap(a[k * n + c], a[p * n + c]);
    std::swap(b[k], b[p]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double f = a[r * n + k] / a[k * n + k];
      for (std::size_t c = k; c < n; ++c) a[r * n + c] -= f * a[k * n + c];
      b[r] -= f * b[k];
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < n; ++c) s -= a[i * n + c] * b[c];
    b[i] = s / a[i * n + i];
  }
  return b;
}

// A random structure with the diagonal and about `density` of the other
// entries, symmetric in structure as circuit matrices are.
SparsityPattern random_pattern(std::size_t n, double density, std::mt19937_64& rng) {
  SparsityPattern p;
  std::bernoulli_distribution coin(density);
  auto set = [&](std::size_t r, std::size_t c) {
    p.columns[c] |= std::uint64_t{1} << r;
    p.rows[r] |= std::uint64_t{1} << c;
  };
  for (std::size_t r = 0; r < n; ++r) {
    set(r, r);
    for (std::size_t c = r + 1; c < n; ++c) {
      if (coin(rng)) {
        set(r, c);
        set(c, r);
      }
    }
  }
  return p;
}

// Values on the structure. Small diagonals force pivoting.
std::vector<double> random_values(const SparsityPattern& p, std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> a(n * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      if ((p.rows[r] >> c) & 1u) a[r * n + c] = value(rng) * (r == c ? 0.3 : 1.0);
    }
  }
  return a;
}

struct Solved {
  std::vector<double> x;
  std::size_t pivots_moved;  // columns whose pivot differs from before
};

Solved sparse_solve(SparseLu& lu, const std::vector<double>& a, const std::vector<double>& b,
                    std::size_t n, const SparsityPattern& p, AnalysisKind kind) {
  const auto before = lu.pivot;
  std::vector<double> j = a, x = b;
  lu.factor_solve(j.data(), x.data(), n, p, kind);
  std::size_t moved = 0;
  for (std::size_t k = 0; k < n; ++k) moved += lu.pivot[k] != before[k];
  return {x, moved};
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want,
                  const char* what) {
  double scale = 0.0;
  for (const double w : want) scale = std::fmax(scale, std::fabs(w));
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Both eliminate the same rows in the same order up to the structural
    // zeros the sparse one skips: agreement to rounding of a well-scaled system.
    EXPECT_NEAR(got[i], want[i], 1e-10 * scale) << what << " " << i;
  }
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return a.size() == b.size();
}

// One workspace across a run of matrices on one structure, with new values
// (pivots move and parts are re-analysed), a change of analysis kind and
// back: every solution agrees with the dense one, and the reused, compiled
// path gives the very bits a freshly analysed workspace gives.
TEST(SparseLu, AgreesWithDenseLuAcrossPivotChangesAndReanalysis) {
  std::mt19937_64 rng(42);
  std::size_t total_moves = 0, compiled_solves = 0;
  for (const std::size_t n : {1u, 2u, 5u, 12u, 23u, 34u}) {
    const SparsityPattern dc = random_pattern(n, 0.2, rng);
    const SparsityPattern tr = random_pattern(n, 0.3, rng);
    SparseLu lu(n);
    for (int round = 0; round < 12; ++round) {
      const bool transient = round % 5 == 4;  // now and then the other kind
      const SparsityPattern& p = transient ? tr : dc;
      const AnalysisKind kind = transient ? AnalysisKind::Transient : AnalysisKind::Dc;
      const std::vector<double> a = random_values(p, n, rng);
      std::vector<double> b(n);
      for (double& v : b) v = std::uniform_real_distribution<double>(-1, 1)(rng);

      const bool fast_path_possible = lu.ops_valid && lu.kind == kind;
      compiled_solves += fast_path_possible;
      const Solved reused = sparse_solve(lu, a, b, n, p, kind);
      total_moves += reused.pivots_moved;
      expect_close(reused.x, dense_solve(a, b, n), "reused");

      SparseLu fresh(n);
      const Solved first = sparse_solve(fresh, a, b, n, p, kind);
      EXPECT_TRUE(same_bits(reused.x, first.x)) << "n " << n << " round " << round;
      EXPECT_EQ(fresh.pivot, lu.pivot);

      // The same matrix again takes the compiled path and the same bits.
      const Solved repeat = sparse_solve(lu, a, b, n, p, kind);
      EXPECT_EQ(repeat.pivots_moved, 0u);
      EXPECT_TRUE(same_bits(repeat.x, first.x));

      // So does a copy.
      SparseLu copy = lu.clone();
      EXPECT_TRUE(same_bits(sparse_solve(copy, a, b, n, p, kind).x, first.x));
    }
  }
  EXPECT_GT(total_moves, 20u);  // the random values did move pivots
  EXPECT_GT(compiled_solves, 30u);
}

// A pivot that moves in a late column keeps the analysis of the earlier
// columns and re-analyses only from there.
TEST(SparseLu, APivotMovingInColumnKReanalysesFromK) {
  const std::size_t n = 6;
  std::mt19937_64 rng(3);
  const SparsityPattern p = random_pattern(n, 0.6, rng);
  std::vector<double> a(n * n, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      if ((p.rows[r] >> c) & 1u) a[r * n + c] = r == c ? 4.0 : 0.1 * (1.0 + r + c);
    }
  }
  const std::vector<double> b = {1, 2, 3, 4, 5, 6};
  SparseLu lu(n);
  sparse_solve(lu, a, b, n, p, AnalysisKind::Dc);
  ASSERT_TRUE(lu.ops_valid);
  const auto snapshot_start = lu.candidate_start;

  // Make row 5 the better pivot for column 4 when it can be.
  std::vector<double> changed = a;
  ASSERT_TRUE((p.columns[4] >> 5) & 1u) << "the seed must couple rows 4 and 5";
  changed[4 * n + 4] = 1e-3;
  changed[5 * n + 4] = 50.0;
  const Solved moved = sparse_solve(lu, changed, b, n, p, AnalysisKind::Dc);
  EXPECT_EQ(lu.pivot[4], 5u);
  for (std::size_t k = 0; k <= 4; ++k) EXPECT_EQ(lu.candidate_start[k], snapshot_start[k]) << k;
  expect_close(moved.x, dense_solve(changed, b, n), "after the move");
  EXPECT_TRUE(lu.ops_valid);
}

// Full 64 x 64 structure: more update pairs than the compiled list holds.
// Every solve then takes the full path, still right.
TEST(SparseLu, TooManyUpdatePairsFallBackToTheFullPath) {
  const std::size_t n = 64;
  std::mt19937_64 rng(9);
  const SparsityPattern p = random_pattern(n, 1.0, rng);
  SparseLu lu(n);
  for (int round = 0; round < 3; ++round) {
    const std::vector<double> a = random_values(p, n, rng);
    std::vector<double> b(n, 1.0);
    const Solved s = sparse_solve(lu, a, b, n, p, AnalysisKind::Transient);
    EXPECT_TRUE(lu.symbolic_valid);
    EXPECT_FALSE(lu.ops_valid);
    EXPECT_EQ(lu.pairs.capacity(), SparseLu::kPairCapacity);
    expect_close(s.x, dense_solve(a, b, n), "dense 64");
  }
}

TEST(SparseLu, AZeroPivotGivesANonFiniteSolution) {
  SparsityPattern p;
  p.columns[0] = p.rows[0] = 1;
  p.columns[1] = p.rows[1] = 2;
  SparseLu lu(2);
  std::vector<double> j = {1.0, 0.0, 0.0, 0.0};
  std::vector<double> b = {1.0, 1.0};
  lu.factor_solve(j.data(), b.data(), 2, p, AnalysisKind::Dc);
  EXPECT_FALSE(std::isfinite(b[1]));
}

}  // namespace
}  // namespace korvel
