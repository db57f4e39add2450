// Up to four voices stepped side by side over a run of samples: what
// Voice::process_lanes does for one sample, with the blocks whose state
// stays in vector lanes from one sample to the next (the ladder filters'
// states and rates, VcfLaneGroup; the economy VCAs' step terms and state,
// VcaLaneGroup; the economy oscillators' event-free state, VcoLaneGroup)
// loaded at the run's start or when a
// block first steps in lanes, and written back into the voices at end.
// Between begin and end the voices belong to the group: their lane-held
// state is stale and only process may step them. Every sample of every
// voice has the bits Voice::process gives it alone.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "korvel-core/voice/vca/vca_lanes.hpp"
#include "korvel-core/voice/vcf/vcf_lanes.hpp"
#include "korvel-core/voice/vco/vco_lanes.hpp"
#include "korvel-core/voice/voice.hpp"

namespace korvel {

class VoiceGroup {
 public:
  static constexpr std::size_t kMaxVoices = kFilterLanes;

  VoiceGroup() = default;
  VoiceGroup(const VoiceGroup&) = delete;
  VoiceGroup& operator=(const VoiceGroup&) = delete;
  ~VoiceGroup() { end(); }

  // Takes up to four distinct voices (ends a run in progress first). [audio]
  void begin(std::span<Voice* const> voices) noexcept;
  // One output sample of each voice of the group, inputs and outputs in
  // its order. [audio]
  void process(std::span<const VoiceInput> inputs, std::span<double> outputs) noexcept;
  // Writes the lane-held state back into the voices; the group is then
  // empty. [audio]
  void end() noexcept;

  std::span<Voice* const> voices() const noexcept { return {voices_.data(), count_}; }

 private:
  std::array<Voice*, kMaxVoices> voices_{};
  std::size_t count_ = 0;
  VcfLaneGroup filters_;
  VcaLaneGroup vcas_;
  VcoLaneGroup oscillators_;
};

}  // namespace korvel
