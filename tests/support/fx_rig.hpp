// Driving the effects chain in tests: default snapshots, rendering a stretch
// of input through a chain, and a reproducible noise source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel/fx/chain.hpp"

namespace korvel::test {

// The snapshot of a fresh parameter set (every effect off).
FxSettings default_fx_settings();
// The same with all six effects switched on.
FxSettings all_fx_on(FxSettings settings);

struct StereoSignal {
  std::vector<double> left;
  std::vector<double> right;
};

// n samples of input(i) (a StereoFloat) through the chain, appended to out.
template <class Input>
void run_chain(FxChain& chain, std::size_t n, Input&& input, StereoSignal& out) {
  for (std::size_t i = 0; i < n; ++i) {
    const StereoFloat y = chain.process(input(i));
    out.left.push_back(y.left);
    out.right.push_back(y.right);
  }
}
template <class Input>
StereoSignal run_chain(FxChain& chain, std::size_t n, Input&& input) {
  StereoSignal out;
  out.left.reserve(n);
  out.right.reserve(n);
  run_chain(chain, n, input, out);
  return out;
}

// Uniform white noise in -1..1 from a fixed seed.
class Noise {
 public:
  explicit Noise(std::uint64_t seed = 0x2545F4914F6CDD1DULL) : state_(seed) {}
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) / 4503599627370496.0 - 1.0;
  }

 private:
  std::uint64_t state_;
};

}  // namespace korvel::test
