// Sounds: the Preset record, its JSON text, the rules a sound must pass and
// the conversion of sounds saved by earlier versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json/outcome.hpp"

namespace fw {
class JsonReader;
class JsonWriter;
}  // namespace fw

namespace korvel {

inline constexpr std::uint32_t kPresetFormat = 2;
inline constexpr std::uint32_t kLegacyPresetFormat = 1;

// Longest sound file read, in bytes (256 KiB).
inline constexpr std::uintmax_t kPresetFileMaxBytes = 262144;
inline constexpr std::string_view kPresetTooLarge = "Preset file is too large";

// Plain parameter values by id, ordered by the ids' bytes: the "values"
// object of sound and envelope files.
using ParamValueMap = std::map<std::string, float, std::less<>>;

// One sound: the plain value of each parameter (in its own range) by id,
// ordered by the ids' bytes, with a name, a category and a description.
struct Preset {
  std::uint32_t format = kPresetFormat;
  std::string name;
  std::string category;
  std::string description;
  ParamValueMap values;

  friend bool operator==(const Preset&, const Preset&) = default;
};

// Everything below runs on the editor's thread. [main]

// The sound's JSON text in the pretty layout, or nothing when a text is not
// UTF-8 or a value is not finite (neither passes through a validated sound
// read from a file).
std::optional<std::string> serialize_preset(const Preset& preset);

// Reads one sound (object or array form) that fills the whole text but for
// whitespace; the error is the JSON reader's message with its position.
fw::Outcome<Preset> deserialize_preset(std::string_view text);

// Reads a JSON array of sounds, each as deserialize_preset reads one.
fw::Outcome<std::vector<Preset>> deserialize_preset_list(std::string_view text);

// Writes a "values" object (after its key): one member per id in the map's
// order, each a number text. Reads one: an object of JSON numbers, each the
// nearest float; a repeated id keeps its later value.
void write_param_values(fw::JsonWriter& writer, const ParamValueMap& values);
void read_param_values(fw::JsonReader& reader, ParamValueMap& values);

// kPresetTooLarge for a file length above kPresetFileMaxBytes.
std::optional<std::string> check_preset_file_size(std::uintmax_t length);

// The message of the first rule the sound breaks, or nothing when it is
// valid. A format-1 sound is converted on a copy and the conversion answers.
std::optional<std::string> validate_preset(const Preset& preset);

// Brings a format-1 sound and a sound of 220 values up to the current form
// and validates it; a sound that needs nothing comes back as it was.
fw::Outcome<Preset> convert_legacy_preset(Preset preset);

// The current envelope target (1 filter, 2 pitch, 3 volume) and amount for a
// legacy target 0..5 and its amount: 1 keeps the amount, 2 and 3 become 2,
// 4 and 5 become 3 with the amount's magnitude (sign bit cleared), anything
// else becomes 1 with amount 0. Shared with the host-state migration.
struct EnvelopeTargetPair {
  float target;
  float amount;
};
EnvelopeTargetPair convert_legacy_envelope_target(std::int32_t legacy_target, float amount);

}  // namespace korvel
