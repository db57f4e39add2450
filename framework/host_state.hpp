// The state a host saves with its project, as JSON:
//   {"version": "0.2.2", "params": {id: {"f32": value}, ...},
//    "fields": {key: JSON text, ...}}
// with every parameter's unmodulated plain value; and the sequence that
// restores it: the plug-in's filter, then the parameters, then the fields,
// then a re-initialize of an active instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/json/outcome.hpp"

namespace fw {

class PluginInstance;

// A stored parameter value; its kind is written as "f32", "i32", "bool" or
// "string". Float parameters are saved as "f32".
using HostValue = std::variant<float, std::int32_t, bool, std::string>;

struct HostState {
  std::string version;  // empty for states saved without one
  std::map<std::string, HostValue> params;
  std::map<std::string, std::string> fields;

  friend bool operator==(const HostState&, const HostState&) = default;
};

// Bounds on what a host may hand back; beyond them the state is refused.
inline constexpr std::size_t kMaxHostStateBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kMaxHostStateParams = 4096;
inline constexpr std::size_t kMaxHostStateFields = 64;

// The JSON text; none when a text is not UTF-8 or a float not finite. [any]
std::optional<std::string> write_host_state(const HostState& state);
// Reads a state. Refused with a message: malformed JSON, a top-level key
// other than "version", "params" and "fields" or without "params", a value
// object without exactly one kind key, an unknown kind, or more than the
// bounds above. An f32 beyond the float range reads as an infinity. [any]
Outcome<HostState> read_host_state(std::string_view text);

// The instance's current state. [main]
HostState capture_host_state(PluginInstance& instance);
std::optional<std::string> save_host_state(PluginInstance& instance);
// Reads, filters and applies a state; on any refusal nothing changes.
// Parameters absent from the state, or stored as a non-finite value or as
// another kind than f32, keep their values; ids the plug-in does not know
// are skipped; the rest are clamped and snapped with range_snap_to_grid, so
// a value saved by this build loads with its bits. [main]
Outcome<bool> load_host_state(PluginInstance& instance, std::string_view text);

}  // namespace fw
