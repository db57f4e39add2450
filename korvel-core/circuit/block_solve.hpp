// What the netlist blocks of a voice share around the circuit solver: a
// value built at converged operating points (or the solver's error), the stop
// a voice build makes when a block has none, and the two ways a block retries
// a failed time step (halving, and 16 equal sub-steps).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "korvel-core/circuit/mna.hpp"

namespace korvel {

namespace detail {
// Stops with "{what}: {error's debug text}".
[[noreturn]] void stop_no_convergence(std::string_view what, const NoConvergence& error);
}  // namespace detail

// A block (or a value derived from a circuit) built at its operating points,
// with the most Newton iterations any of those solves took; or the
// NoConvergence of the first solve that failed.
template <class T>
class Converged {
 public:
  Converged(T value, std::uint64_t iterations)
      : value_(std::move(value)), iterations_(iterations) {}
  Converged(NoConvergence error) : error_(error) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  // Meaningful when ok().
  std::uint64_t iterations() const { return iterations_; }
  // Meaningful when !ok().
  const NoConvergence& error() const { return error_; }

  // The value; without one the program stops with "{what}: NoConvergence
  // { ... }" (the block's circuit data is wrong, not its input). Kept out of
  // line: inlined where the value is known to be absent, the sanitizer
  // builds' flow analysis warns about the move it never reaches. [main]
  [[gnu::noinline]] T value_or_stop(std::string_view what) && {
    if (value_) return std::move(*value_);
    detail::stop_no_convergence(what, error_);
  }

 private:
  std::optional<T> value_;
  std::uint64_t iterations_ = 0;
  NoConvergence error_;
};

// One Newton iteration count more (of a SolveResult or a Converged) into a
// running maximum.
template <class Result>
std::uint64_t most_iterations(std::uint64_t so_far, const Result& r) {
  return r.iterations() > so_far ? r.iterations() : so_far;
}

// Circuit::step(dt); when it fails, up to 16 steps of dt / 16, stopping at
// the first that fails. A failed step leaves the voltages of before it.
// True when the step or all 16 sub-steps converged. [audio]
bool step_with_substeps(Circuit& circuit, double dt) noexcept;

// The halving retry after a failed step of dt seconds at recursion depth
// `depth`: two steps of dt / 2, each one that fails retried the same way one
// level deeper, down to depth 10, where a failure gives up. `step(h)` makes
// one step of h seconds and returns whether it converged (leaving the state
// of before it when not). True when every partial step converged. [audio]
template <class Step>
bool step_with_halving(Step&& step, double dt, unsigned depth) {
  constexpr unsigned kMaxDepth = 10;
  const double h = dt / 2;
  for (int half = 0; half < 2; ++half) {
    if (step(h)) continue;
    if (depth >= kMaxDepth || !step_with_halving(step, h, depth + 1)) return false;
  }
  return true;
}

}  // namespace korvel
