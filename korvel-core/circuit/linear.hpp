// Small-signal linearisation of a circuit at its operating point and the
// discrete linear system that steps it: C dx/dt + G x + B u = 0 over the
// solved nodes (x the deviations from the operating point, u the deviation of
// the input node), discretised with the trapezoidal rule, plus its complex
// frequency response.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "korvel-core/circuit/mna.hpp"

namespace korvel {

// Linearisation over the n solved nodes; G and C row-major n x n.
struct SmallSignal {
  std::vector<double> G;  // S, Jacobian of the DC residual
  std::vector<double> C;  // F, derivative of the charges
  std::vector<double> B;  // S, derivative of the DC residual by the input voltage
  std::uint64_t n = 0;
};

// Linearises a circuit that holds a converged, committed operating point, with
// respect to the voltage of input_node (in practice a held source). The node
// voltages are left bit-identical. [main]
SmallSignal linearize(Circuit& circuit, std::uint64_t input_node);

// Rows of a column of LinearSystem::A_columns: n rounded up to a multiple of
// four. [any]
constexpr std::uint64_t padded_rows(std::uint64_t n) {
  return (n + 3) / 4 * 4;
}

// x(k+1) = A x(k) + b (u(k) + u(k+1)), with every vector allocated at
// construction.
class LinearSystem {
 public:
  // Zero state and input, then discretize(description, dt). [main]
  LinearSystem(const SmallSignal& description, double dt);

  // Rebuilds A and b for the description and step dt (s); the state and the
  // previous input are kept, so a change applies from the next step without a
  // jump. The description's n must equal the system's. [owner]
  void discretize(const SmallSignal& description, double dt);

  // Advances one step with the new input u; outputs are read from x by
  // solved-node index. [audio]
  void step(double u) noexcept;

  std::vector<double> A;          // n x n, row-major
  std::vector<double> A_columns;  // column-major for step, padded_rows(n) rows a column (zeros)
  std::vector<double> b;          // n
  std::vector<double> x;          // n, the present state
  std::vector<double> x_next;     // n, scratch; swaps roles with x every step
  std::vector<double> work;       // 3 n^2
  std::uint64_t n;
  double u_prev = 0.0;
  double dt = 0.0;  // s
};

// The complex transfer from the input to solved node `index` at `hz`. [main]
std::complex<double> frequency_response(const SmallSignal& description, std::uint64_t index,
                                        double hz);

// G + j omega C, row-major. [any]
std::vector<std::complex<double>> complex_system_matrix(const SmallSignal& description,
                                                        double omega);

// Solves matrix * z = rhs by Gaussian elimination with partial pivoting; rhs
// receives z and the matrix is overwritten. [any]
void complex_solve(std::size_t n, std::complex<double>* matrix, std::complex<double>* rhs);

}  // namespace korvel
