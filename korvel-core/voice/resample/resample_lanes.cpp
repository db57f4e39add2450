// The lane kernels of resample_lanes.hpp: the stages' per-sample writes and
// dot products, each lane with the operations and order of resample.cpp.
#include "korvel-core/voice/resample/resample_lanes.hpp"

#include "korvel-core/base/dispatch.hpp"
#include "korvel-core/voice/common/lane_vectors.hpp"

namespace korvel {

namespace {

using namespace lanes;
static_assert(kResampleLanes == L);

constexpr std::size_t C = kLaneStageTaps;
constexpr std::size_t R = kLaneStageRing;
// The sample an interpolating stage's centre tap meets after the inserted
// 0, counted back from the newest (HalfbandStage::interpolate).
constexpr std::size_t kCentreLag = (kLongStageTaps / 2 - 1) / 2;

// Writes x as the lanes' newest sample; returns the window, newest first.
template <std::size_t Rows>
KORVEL_LANE const double* write(ResampleLaneLine<Rows>& line, const V& x) {
  line.newest = (line.newest == 0 ? Rows : line.newest) - 1;
  double* row = line.rows.data() + line.newest * L;
  store4(row, x);
  store4(row + Rows * L, x);
  return row;
}

// partial_sum of resample.cpp for every lane: lane l's sum of its taps
// times its window in four interleaved partial sums (the terms i = q mod 4
// in the q-th), then (s0 + s1) + (s2 + s3).
KORVEL_LANE V partial_sums(const double* taps, const double* w) {
  std::array<V, 4> s;
#pragma GCC unroll 4
  for (std::size_t q = 0; q < 4; ++q) s[q] = splat(0.0);
#pragma GCC unroll 40
  for (std::size_t i = 0; i < C; ++i) s[i % 4] += load4(taps + i * L) * load4(w + i * L);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// A line of a stage's history in lane l from the stage's own line (its
// newest sample at the position after write_index), and back with the
// newest first in the stage.
void load_line(ResampleLaneLine<C>& line, std::size_t l, const HalfbandStage& s) noexcept {
  const std::size_t p = (s.write_index + 1) % C;
  for (std::size_t k = 0; k < C; ++k) line.set(l, k, s.delay[p + k]);
}
void store_line(const ResampleLaneLine<C>& line, std::size_t l, HalfbandStage& s) noexcept {
  for (std::size_t k = 0; k < C; ++k) s.delay[k] = s.delay[k + C] = line.at(l, k);
  s.write_index = C - 1;
}

}  // namespace

HalfbandStage* lane_stage(std::vector<HalfbandStage>& stages) noexcept {
  if (stages.size() != 1 || !stages[0].partial_sums || stages[0].odd_taps.size() != C) {
    return nullptr;
  }
  return &stages[0];
}

void ResampleLaneStages::take(std::size_t l, HalfbandStage& stage) noexcept {
  stages_[l] = &stage;
  for (std::size_t i = 0; i < C; ++i) odd_taps_[i * L + l] = stage.odd_taps[i];
  centre_taps_[l] = stage.taps[stage.taps.size() / 2];
}

HalfbandStage* ResampleLaneStages::give_back(std::size_t l) noexcept {
  HalfbandStage* stage = stages_[l];
  stages_[l] = nullptr;
  return stage;
}

void DecimatorLanes::hold(std::size_t l, HalfbandStage& stage) noexcept {
  take(l, stage);
  load_line(line_, l, stage);
  // The ring's newest sample sits after other_index, where the next goes.
  const double* other = &stage.delay[2 * C];
  for (std::size_t k = 0; k < R; ++k) ring_.set(l, k, other[(stage.other_index + 1 + k) % R]);
  ring_first_[l] = stage.phase ? -1 : 0;
}

void DecimatorLanes::release(std::size_t l) noexcept {
  HalfbandStage* stage = give_back(l);
  if (stage == nullptr) return;
  store_line(line_, l, *stage);
  double* other = &stage->delay[2 * C];
  for (std::size_t k = 0; k < R; ++k) other[k] = ring_.at(l, k);
  stage->other_index = R - 1;
}

KORVEL_HOT void DecimatorLanes::push2(const std::array<double, L>& a,
                                      const std::array<double, L>& b,
                                      std::array<double, L>& out) noexcept {
  M ring_first;
  __builtin_memcpy(&ring_first, ring_first_.data(), sizeof ring_first);
  const V first = load4(a.data());
  const V second = load4(b.data());
  // Of the two pushes, the one that yields goes to the line, the other to
  // the ring; the centre tap meets the ring's sample R pushes back, one
  // less where this sample's went to the ring first.
  const double* w = write(line_, sel(ring_first, second, first));
  const double* r = write(ring_, sel(ring_first, first, second));
  const V centre = sel(ring_first, load4(r + (R - 1) * L), load4(r + R * L));
  store4(out.data(), partial_sums(odd_taps_.data(), w) + load4(centre_taps_.data()) * centre);
}

void InterpolatorLanes::hold(std::size_t l, HalfbandStage& stage) noexcept {
  take(l, stage);
  load_line(line_, l, stage);
}

void InterpolatorLanes::release(std::size_t l) noexcept {
  HalfbandStage* stage = give_back(l);
  if (stage == nullptr) return;
  store_line(line_, l, *stage);
}

KORVEL_HOT void InterpolatorLanes::process(const std::array<double, L>& x,
                                           std::array<double, L>& first,
                                           std::array<double, L>& second) noexcept {
  const double* w = write(line_, 2.0 * load4(x.data()));
  store4(first.data(), partial_sums(odd_taps_.data(), w));
  store4(second.data(), load4(centre_taps_.data()) * load4(w + kCentreLag * L));
}

}  // namespace korvel
