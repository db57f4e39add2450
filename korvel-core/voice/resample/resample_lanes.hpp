// The factor-2 resamplers of up to four filters held in vector lanes over a
// run of samples: each chain's one stage (economy's partial-sum form of the
// long stage, HalfbandStage::use_partial_sums) has its history copied into
// lines shared by the lanes, one column per chain, and written back into the
// stage when its lane is released. In between, the stage's own history is
// stale. The lanes share one write position and their taps sit beside each
// other, so a sample's writes and dot products run for all lanes at once
// with no per-chain bookkeeping; each lane gives the bits its chain's own
// push2 or process would. Lanes that hold no chain compute on whatever they
// hold, and their results are to be ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvel-core/voice/resample/resample.hpp"

namespace korvel {

inline constexpr std::size_t kResampleLanes = 4;

// The odd-distance taps of the long stage, and the ring of a decimating
// long stage's other phase (HalfbandStage::step_deferred).
inline constexpr std::size_t kLaneStageTaps = (kLongStageTaps + 1) / 2;
inline constexpr std::size_t kLaneStageRing = kLaneStageTaps / 2;

// The stage of a chain that the lanes can hold (the only stage, of the long
// length, in the partial-sum form), else null.
HalfbandStage* lane_stage(std::vector<HalfbandStage>& stages) noexcept;

// `Rows` samples of each lane, newest first, written twice (at i and
// i + Rows) so that every window is contiguous; element r * kResampleLanes
// + l is row r of lane l. [audio]
template <std::size_t Rows>
struct ResampleLaneLine {
  alignas(32) std::array<double, 2 * Rows * kResampleLanes> rows{};
  std::size_t newest = 0;  // the row of the newest sample; moves downwards

  // The k-th newest sample of lane l, k < Rows.
  double at(std::size_t l, std::size_t k) const noexcept {
    return rows[((newest + k) % Rows) * kResampleLanes + l];
  }
  void set(std::size_t l, std::size_t k, double x) noexcept {
    const std::size_t r = (newest + k) % Rows;
    rows[r * kResampleLanes + l] = x;
    rows[(r + Rows) * kResampleLanes + l] = x;
  }
};

// The stages a set of lanes holds and their taps, lane by lane as the
// lines' rows.
class ResampleLaneStages {
 public:
  bool held(std::size_t l) const noexcept { return stages_[l] != nullptr; }

 protected:
  // Lane l takes `stage` and its taps.
  void take(std::size_t l, HalfbandStage& stage) noexcept;
  // The stage lane l gives back, null where it holds none; the lane is then
  // free.
  HalfbandStage* give_back(std::size_t l) noexcept;

  std::array<HalfbandStage*, kResampleLanes> stages_{};
  alignas(32) std::array<double, kLaneStageTaps * kResampleLanes> odd_taps_{};
  alignas(32) std::array<double, kResampleLanes> centre_taps_{};
};

// Decimator::push2 of up to four factor-2 decimators.
class DecimatorLanes : public ResampleLaneStages {
 public:
  // Copies the history of `stage` (lane_stage of a decimator) into lane l. [audio]
  void hold(std::size_t l, HalfbandStage& stage) noexcept;
  // Writes lane l back into its stage if it holds one. [audio]
  void release(std::size_t l) noexcept;

  // push2(a[l], b[l]) of every lane's stage: the base-rate sample each
  // yields (a factor-2 decimator yields one every push2). [audio]
  void push2(const std::array<double, kResampleLanes>& a,
             const std::array<double, kResampleLanes>& b,
             std::array<double, kResampleLanes>& out) noexcept;

 private:
  // The pushes that yield an output, and the others' ring with one row
  // more, so that a sample writes its ring input first whichever phase it
  // has and then reads the centre's input from the window.
  ResampleLaneLine<kLaneStageTaps> line_;
  ResampleLaneLine<kLaneStageRing + 1> ring_;
  // Lanes whose first push of a sample goes to the ring (HalfbandStage's
  // phase, the same at every sample's start): all ones, else 0.
  alignas(32) std::array<std::int64_t, kResampleLanes> ring_first_{};
};

// Interpolator::process of up to four factor-2 interpolators.
class InterpolatorLanes : public ResampleLaneStages {
 public:
  // Copies the history of `stage` (lane_stage of an interpolator) into lane
  // l. [audio]
  void hold(std::size_t l, HalfbandStage& stage) noexcept;
  // Writes lane l back into its stage if it holds one. [audio]
  void release(std::size_t l) noexcept;

  // process(x[l], ...) of every lane's stage: its two high-rate samples into
  // first[l] and second[l]. [audio]
  void process(const std::array<double, kResampleLanes>& x,
               std::array<double, kResampleLanes>& first,
               std::array<double, kResampleLanes>& second) noexcept;

 private:
  ResampleLaneLine<kLaneStageTaps> line_;
};

}  // namespace korvel
