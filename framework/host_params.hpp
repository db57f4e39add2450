// The parameters as hosts address them: a host index (registration order), a
// numeric host id derived from the string id, and the operations through
// which host automation, state and text entry reach a parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/param.hpp"
#include "framework/plugin.hpp"

namespace fw {

// The host id of a string id: 32-bit FNV-1a over the id's bytes (offset
// basis 2166136261, prime 16777619, each byte XOR-ed in before the
// multiplication), with the top bit cleared so that the id suits VST3 too.
// It depends only on the bytes, so it is the same on every run and platform.
constexpr std::uint32_t host_id_from_string(std::string_view id) {
  std::uint32_t hash = 2166136261u;
  for (const char c : id) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash & 0x7FFFFFFFu;
}

// Host ids from here up to 0x7FFFFFFF are the wrappers' own (VST3's hidden
// MIDI controller parameters); no registered parameter may take one.
inline constexpr std::uint32_t kReservedHostIdFirst = 0x7FFF0000u;

class HostParamLayer {
 public:
  // Stops the program when two entries share a string id, two ids share a
  // host id, an id falls in the reserved block or an entry has no parameter:
  // the parameter table is fixed, so that is a bug.
  explicit HostParamLayer(HostParamSet set);

  // [any]
  std::size_t size() const { return entries_.size(); }
  const HostParamEntry& entry(std::size_t index) const { return entries_[index]; }
  FloatParam& param(std::size_t index) const { return *entries_[index].param; }
  std::uint32_t host_id(std::size_t index) const { return host_ids_[index]; }
  // A whole-numbered parameter (step 1, whole-numbered ends): hosts show it
  // as stepped.
  bool is_stepped(std::size_t index) const;

  // Lookups without allocation. [any]
  std::optional<std::size_t> index_of_host_id(std::uint32_t host_id) const;
  std::optional<std::size_t> index_of(const FloatParam* param) const;
  std::optional<std::size_t> index_of_id(std::string_view id) const;

  // Host changes. Each refuses a non-finite value (false, nothing changed);
  // values beyond the range are clamped, then snapped to the step (a plain
  // value with range_snap_to_grid). The modulation amount is in plain units.
  // [any]
  bool set_plain(std::size_t index, double plain) const;
  bool set_normalized(std::size_t index, double normalized) const;
  bool set_modulation(std::size_t index, double plain_amount) const;

  // The plain value a host's normalised value stands for: the parameter's
  // own value at its own normalised position, else the snapped plain value.
  // [any]
  float plain_of_normalized(std::size_t index, double normalized) const;

  // The text a host shows for a plain value: the shortest decimal form that
  // reads back to the value snapped with range_snap_to_grid. None for a
  // non-finite value. [main]
  std::optional<std::string> value_text(std::size_t index, double plain) const;
  // The plain value of a text typed into the host: a decimal number, spaces
  // around it allowed, clamped and snapped with range_snap_to_grid. [main]
  std::optional<double> value_from_text(std::size_t index, std::string_view text) const;

 private:
  std::shared_ptr<const void> owner_;
  std::vector<HostParamEntry> entries_;
  std::vector<std::uint32_t> host_ids_;
  std::vector<std::pair<std::uint32_t, std::size_t>> by_host_id_;      // sorted
  std::vector<std::pair<const FloatParam*, std::size_t>> by_pointer_;  // sorted
};

}  // namespace fw
