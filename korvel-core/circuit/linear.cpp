#include "korvel-core/circuit/linear.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"

namespace korvel {

namespace {

using Complex = std::complex<double>;

// Plain complex arithmetic, written out so the rounding does not depend on
// the library's special-value handling.
Complex mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// a / b as a * conj(b) / |b|^2.
Complex div(Complex a, Complex b) {
  const double norm = b.real() * b.real() + b.imag() * b.imag();
  const Complex t = mul(a, Complex(b.real(), -b.imag()));
  return {t.real() / norm, t.imag() / norm};
}

// Key that orders doubles totally (NaN above +infinity).
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

SmallSignal linearize(Circuit& circuit, std::uint64_t input_node) {
  const std::size_t n = circuit.solved_count();
  const double saved = circuit.voltage(input_node);
  const Evaluation e0 = circuit.evaluate(AnalysisKind::Dc);
  circuit.x[input_node] = saved + 1e-6;
  const Evaluation e1 = circuit.evaluate(AnalysisKind::Dc);
  circuit.x[input_node] = saved;

  SmallSignal s;
  s.n = n;
  s.G = e0.jacobian;
  const std::size_t count = std::min(e0.residual.size(), e1.residual.size());
  s.B.assign(n, 0.0);
  for (std::size_t i = 0; i < count; ++i) s.B[i] = (e1.residual[i] - e0.residual[i]) / 1e-6;

  s.C.assign(n * n, 0.0);
  const std::uint64_t held = circuit.held;
  for (const Element& e : circuit.elements) {
    if (e.kind != ElementKind::Capacitor && e.kind != ElementKind::Diode &&
        e.kind != ElementKind::Depletion && e.kind != ElementKind::Diffusion) {
      continue;
    }
    const double c = element_charge(circuit.x.data(), e).c;
    const std::uint64_t a = e.nodes[0], b = e.nodes[1];
    const bool a_solved = a >= held, b_solved = b >= held;
    if (a_solved) s.C[(a - held) * n + (a - held)] += c;
    if (b_solved) s.C[(b - held) * n + (b - held)] += c;
    if (a_solved && b_solved) {
      s.C[(a - held) * n + (b - held)] -= c;
      s.C[(b - held) * n + (a - held)] -= c;
    }
  }
  return s;
}

LinearSystem::LinearSystem(const SmallSignal& d, double step)
    : A(d.n * d.n, 0.0),
      A_columns(d.n * padded_rows(d.n), 0.0),
      b(d.n, 0.0),
      x(d.n, 0.0),
      x_next(d.n, 0.0),
      work(3 * d.n * d.n, 0.0),
      n(d.n) {
  discretize(d, step);
}

void LinearSystem::discretize(const SmallSignal& d, double step) {
  if (d.n != n || d.G.size() != n * n || d.C.size() != n * n || d.B.size() != n) {
    stop(format("a description of {} nodes for a system of {}", d.n, n));
  }
  const std::size_t nn = n * n;
  double* m = work.data();
  double* r = m + nn;
  double* q = r + nn;
  for (std::size_t k = 0; k < nn; ++k) {
    m[k] = d.C[k] / step + d.G[k] * 0.5;
    r[k] = 0.0;
    q[k] = d.G[k] * -0.5 + d.C[k] / step;
  }
  for (std::size_t k = 0; k < n; ++k) r[k * n + k] = 1.0;

  // Gauss-Jordan inversion of M into R (a later row wins a pivot tie).
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (std::fabs(m[i * n + k]) >= std::fabs(m[p * n + k])) p = i;
    }
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) {
        std::swap(m[k * n + j], m[p * n + j]);
        std::swap(r[k * n + j], r[p * n + j]);
      }
    }
    const double pivot = m[k * n + k];
    for (std::size_t j = 0; j < n; ++j) {
      m[k * n + j] /= pivot;
      r[k * n + j] /= pivot;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double f = m[i * n + k];
      if (i == k || f == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) {
        m[i * n + j] -= f * m[k * n + j];
        r[i * n + j] -= f * r[k * n + j];
      }
    }
  }

  // New A = M^-1 N into the spent M block, new b into the N block once A is
  // built.
  double* a_new = m;
  for (std::size_t k = 0; k < nn; ++k) a_new[k] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const double f = r[i * n + k];
      if (f == 0.0) continue;
      for (std::size_t j = 0; j < n; ++j) a_new[i * n + j] += f * q[k * n + j];
    }
  }
  double* b_new = q;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) s += r[i * n + k] * d.B[k];
    b_new[i] = -0.5 * s;
  }

  // A singular M leaves inf or NaN here; stepping with it would poison the
  // state for good. Keep the previous system (zeros before the first good
  // one) instead.
  bool finite = true;
  for (std::size_t k = 0; k < nn; ++k) finite = finite && std::isfinite(a_new[k]);
  for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(b_new[i]);
  if (!finite) return;
  std::copy(a_new, a_new + nn, A.begin());
  const std::size_t stride = padded_rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) A_columns[j * stride + i] = A[i * n + j];
  }
  std::copy(b_new, b_new + n, b.begin());
  dt = step;
}

// The vector helpers below are inlined and never cross a call boundary, so
// the note that 32-byte vectors pass differently without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using StepVector = double __attribute__((vector_size(32)));
constexpr std::size_t kStepWidth = 4;

[[gnu::always_inline]] inline StepVector load_step(const double* p) {
  StepVector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rows i .. i + 4 K - 1 of the step, column by column: each row sums its
// terms in column order starting from 0, as a row-by-row loop would, so the
// bits are the same while the rows share vector registers and each state
// value is broadcast once per block. Rows at or past n (the columns' zero
// padding) are computed and dropped.
template <std::size_t K>
[[gnu::always_inline]] inline void step_rows(const double* a, std::size_t stride, const double* in,
                                             const double* b, double s, std::size_t n,
                                             std::size_t i, double* out) {
  StepVector acc[K] = {};
  for (std::size_t j = 0; j < n; ++j) {
    const double* column = a + j * stride + i;
    const double x = in[j];
#pragma GCC unroll 6
    for (std::size_t k = 0; k < K; ++k) acc[k] += load_step(column + k * kStepWidth) * x;
  }
#pragma GCC unroll 6
  for (std::size_t k = 0; k < K; ++k) {
    const std::size_t row = i + k * kStepWidth;
    if (row + kStepWidth <= n) {
      const StepVector next = load_step(b + row) * s + acc[k];
      std::memcpy(out + row, &next, sizeof next);
    } else {
      for (std::size_t l = 0; row + l < n; ++l) out[row + l] = b[row + l] * s + acc[k][l];
    }
  }
}

// The last block, of `vectors` (below K + 1) four-row vectors.
template <std::size_t K>
[[gnu::always_inline]] inline void step_last_rows(const double* a, std::size_t stride,
                                                  const double* in, const double* b, double s,
                                                  std::size_t n, std::size_t i, double* out,
                                                  std::size_t vectors) {
  if (vectors == K) {
    step_rows<K>(a, stride, in, b, s, n, i, out);
  } else if constexpr (K > 1) {
    step_last_rows<K - 1>(a, stride, in, b, s, n, i, out, vectors);
  }
}

}  // namespace

KORVEL_HOT void LinearSystem::step(double u) noexcept {
  constexpr std::size_t kBlock = 6;  // vectors per block
  const double s = u_prev + u;
  const std::size_t stride = padded_rows(n);
  const double* a = A_columns.data();
  const double* in = x.data();
  double* out = x_next.data();
  std::size_t i = 0;
  for (; i + kBlock * kStepWidth <= stride; i += kBlock * kStepWidth) {
    step_rows<kBlock>(a, stride, in, b.data(), s, n, i, out);
  }
  step_last_rows<kBlock - 1>(a, stride, in, b.data(), s, n, i, out, (stride - i) / kStepWidth);
  std::swap(x, x_next);
  u_prev = u;
}

std::vector<Complex> complex_system_matrix(const SmallSignal& d, double omega) {
  std::vector<Complex> z(d.n * d.n);
  for (std::size_t k = 0; k < z.size(); ++k) z[k] = Complex(d.G[k], omega * d.C[k]);
  return z;
}

void complex_solve(std::size_t n, Complex* z, Complex* rhs) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    std::int64_t best = total_order_key(std::hypot(z[k * n + k].real(), z[k * n + k].imag()));
    for (std::size_t i = k + 1; i < n; ++i) {
      const std::int64_t key =
          total_order_key(std::hypot(z[i * n + k].real(), z[i * n + k].imag()));
      if (key >= best) {
        best = key;
        p = i;
      }
    }
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(z[k * n + j], z[p * n + j]);
      std::swap(rhs[k], rhs[p]);
    }
    const Complex pivot = z[k * n + k];
    for (std::size_t i = k + 1; i < n; ++i) {
      const Complex f = div(z[i * n + k], pivot);
      if (f.real() == 0.0 && f.imag() == 0.0) continue;
      for (std::size_t j = k; j < n; ++j) z[i * n + j] -= mul(f, z[k * n + j]);
      rhs[i] -= mul(f, rhs[k]);
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    Complex s = rhs[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= mul(z[i * n + j], rhs[j]);
    rhs[i] = div(s, z[i * n + i]);
  }
}

Complex frequency_response(const SmallSignal& d, std::uint64_t index, double hz) {
  if (index >= d.n) stop(format("solved node {} of a description of {}", index, d.n));
  const double omega = hz * 6.283185307179586;
  std::vector<Complex> z = complex_system_matrix(d, omega);
  std::vector<Complex> rhs(d.n);
  for (std::size_t i = 0; i < d.n; ++i) rhs[i] = Complex(-d.B[i], 0.0);
  complex_solve(d.n, z.data(), rhs.data());
  return rhs[index];
}

}  // namespace korvel
