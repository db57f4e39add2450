#include "korvel/fx/chorus.hpp"

#include "korvel-core/circuit/numeric.hpp"

namespace korvel {

void Chorus::prepare(double sample_rate) {
  const std::size_t cells = saturating_cast<std::size_t>(0.06 * sample_rate) + 4;
  lines_ = LineBank<2>(cells);
}

}  // namespace korvel
