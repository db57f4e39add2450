/*
 * Allocates a delay line's zeroed cells.
 */
#include "korvel/fx/delay_line.hpp"

#include <algorithm>
#include <cmath>

#include "korvel-core/base/numeric.hpp"

namespace korvel {

// Four cells keep read's range 1..size-2 non-empty: 1..2.
DelayLine::DelayLine(std::size_t length)
    : samples_(std::max<std::size_t>(length, 4), 0.0), size_(samples_.size()) {}

}  // namespace korvel
