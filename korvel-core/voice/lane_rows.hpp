// Rows of four doubles read for four lanes at once: each lane's row from its
// own address, transposed into one vector per column. Include only from code
// inlined into a KORVEL_HOT kernel (lane_vectors.hpp).
#pragma once

#include <array>
#include <cstring>

#include "korvel-core/voice/lane_vectors.hpp"

namespace korvel::lanes {

// Four doubles from each lane's `from[l]`, transposed: t_k[l] = from[l][k].
KORVEL_LANE void transposed(const std::array<const double*, L>& from, V& t0, V& t1, V& t2, V& t3) {
  V r[L];
#pragma GCC unroll 4
  for (std::size_t l = 0; l < L; ++l) std::memcpy(&r[l], from[l], sizeof r[l]);
  const V even01 = __builtin_shuffle(r[0], r[1], M{0, 4, 2, 6});  // elements 0 and 2 of lanes 0, 1
  const V odd01 = __builtin_shuffle(r[0], r[1], M{1, 5, 3, 7});   // elements 1 and 3
  const V even23 = __builtin_shuffle(r[2], r[3], M{0, 4, 2, 6});
  const V odd23 = __builtin_shuffle(r[2], r[3], M{1, 5, 3, 7});
  t0 = __builtin_shuffle(even01, even23, M{0, 1, 4, 5});
  t1 = __builtin_shuffle(odd01, odd23, M{0, 1, 4, 5});
  t2 = __builtin_shuffle(even01, even23, M{2, 3, 6, 7});
  t3 = __builtin_shuffle(odd01, odd23, M{2, 3, 6, 7});
}

}  // namespace korvel::lanes
