// Oscillators ticked side by side in vector lanes.
//
// Economy oscillators whose sample holds no event (one sub-step, no hold or
// pending comparator action, the table answering for the converter, no
// threshold crossed, finite converter values) run four to a vector: the table read with
// its Catmull-Rom cubics and exponentials, the ramp's exponential, the
// threshold tests and the shaping curve, each lane computing exactly the bits
// Vco::tick computes for it (the same operations in the same order). Any
// other oscillator, and any lane that meets an event, is ticked by Vco::tick
// itself, so a lane never depends on the instances that share its vector.
// The instances may come from anywhere (several voices); compiled for
// baseline x86-64 and x86-64-v3 with the load-time choice of dispatch.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel-core/voice/vco/vco.hpp"

namespace korvel {

inline constexpr std::size_t kVcoLanes = 4;

struct VcoLaneInput {
  double input_current;  // into the converter's summing node, A
  double pulse_width;    // V
};

// One voice-rate sample of each oscillator, bit for bit what
// oscillators[i]->tick(inputs[i].input_current, inputs[i].pulse_width) would
// return and leave behind. Any number of distinct oscillators; inputs and
// outputs as many (else the program stops). Reads the calling thread's
// fast-math flag as Vco::tick does, so one call serves voices of one quality.
// [audio]
void vco_tick_lanes(std::span<Vco* const> oscillators, std::span<const VcoLaneInput> inputs,
                    std::span<VcoOutput> outputs) noexcept;

// The oscillators of one voice as a VcoLaneGroup places them, one slot each:
// oscillators 1, 2 and 3, then the super saw's six cores.
inline constexpr std::size_t kVcoLaneSlots = 9;
using VcoLaneVoice = std::array<Vco*, kVcoLaneSlots>;

// The oscillators of up to four voices stepped as vco_tick_lanes steps them,
// with the state of each economy oscillator in its event-free run (the
// capacitor, the outputs and their corrections, the converter's memorised
// terms) kept in vector lanes from one sample to the next: voice i's
// oscillator of slot s in lane i of slot s, loaded when it first ticks
// quiet, written back before it ticks alone (an event, a new network the
// table does not serve, triangle demand changed), by release_lane and at
// end. A slot's lanes step together, each with exactly the bits Vco::tick
// gives it; while every active lane's input current repeats its bits, the
// converter's result of the last sample serves again. While an oscillator
// is held only this group's tick may step it, and of its fields only the
// network's (params.v_ext, g_ext, offset_on), use_table and triangle_wanted
// may change.
class VcoLaneGroup {
 public:
  VcoLaneGroup() noexcept;
  VcoLaneGroup(const VcoLaneGroup&) = delete;
  VcoLaneGroup& operator=(const VcoLaneGroup&) = delete;
  ~VcoLaneGroup() { end(); }

  // Takes the oscillators of up to four voices, voice i in lane i (ends a
  // run in progress first). [audio]
  void begin(std::span<const VcoLaneVoice> voices) noexcept;
  // vco_tick_lanes of any of the group's oscillators (each at most once);
  // one that is not the group's ticks alone. [audio]
  void tick(std::span<Vco* const> oscillators, std::span<const VcoLaneInput> inputs,
            std::span<VcoOutput> outputs) noexcept;
  // Writes the oscillators of one lane back, before they step elsewhere or
  // change their oversampling. [audio]
  void release_lane(std::size_t lane) noexcept;
  // Writes every held oscillator back; the group is then empty. [audio]
  void end() noexcept;

  // The lane kernel's access to the held lanes (defined in vco_lanes.cpp).
  struct Kernel;

 private:
  // Per slot, value k of lane l at values[k * kVcoLanes + l]: the state,
  // the converter's terms, this sample's inputs and the converted terms of
  // the last input (kValues rows), then the lane flags as all-ones masks.
  struct Slot {
    static constexpr std::size_t kValues = 24;
    static constexpr std::size_t kFlags = 7;
    alignas(32) std::array<double, kValues * kVcoLanes> values{};
    alignas(32) std::array<std::int64_t, kFlags * kVcoLanes> flags{};
    std::array<std::uint64_t, kVcoLanes> steps{};  // samples stepped since the load
    std::array<Vco*, kVcoLanes> held{};
    std::array<const CubicTerms*, kVcoLanes> main_column{}, offset_column{};
    std::array<std::uint8_t, kVcoLanes> entry{};  // this sample's index into the tick's spans
  };

  static constexpr std::size_t kPlaces = kVcoLaneSlots * kVcoLanes;
  static constexpr std::uint8_t kNoPlace = 0xFF;

  // The place (slot * kVcoLanes + lane) of a group oscillator, kNoPlace for
  // another.
  std::uint8_t place_of(const Vco* oscillator) const noexcept;
  void hold(Slot& slot, std::size_t lane, Vco& oscillator) noexcept;
  void load_terms(Slot& slot, std::size_t lane, const Vco& oscillator) noexcept;
  void release(Slot& slot, std::size_t lane) noexcept;

  std::array<Slot, kVcoLaneSlots> slots_;
  std::uint64_t held_ = 0;  // bit (place) set while that place holds an oscillator
  std::array<const Vco*, kPlaces> members_{};  // by place
  // The oscillator each index of the last tick's spans had, and its place:
  // a voice's plan keeps its order from one sample to the next.
  std::array<const Vco*, kPlaces> seen_{};
  std::array<std::uint8_t, kPlaces> seen_place_{};
};

}  // namespace korvel
