// Envelope files: one drawn multi-stage envelope apart from any sound, as
// the envelope editor's SAVE and LOAD buttons write and read it. A file
// holds the 129 envelope controls that describe the shape, its playback and
// the editor's grid, snap and brush; it leaves out what the envelope does
// to a sound (mseg_attack, mseg_decay, mseg_amount, mseg_target). Runs on
// the editor's thread. [main]
//
// Saving, as the editor does it:
//   EnvelopePreset preset{kEnvelopeFormat, {}};
//   for (auto& [id, value] : collect_envelope_values(param_list(params)))
//     preset.values.emplace(std::move(id), value);
//   status = save_envelope_file(preset, path).value_or("Envelope saved.");
// Loading: load_envelope_file, then apply_envelope_preset through the
// editor's GUI context ("Envelope loaded." on success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/editor.hpp"
#include "framework/json/outcome.hpp"
#include "korvel/params.hpp"
#include "korvel/sounds/presets.hpp"

namespace korvel {

inline constexpr std::uint32_t kEnvelopeFormat = 1;
inline constexpr std::size_t kEnvelopeFileControls = 129;
// Longest envelope file read, in bytes (128 KiB).
inline constexpr std::uintmax_t kEnvelopeFileMaxBytes = 131072;
inline constexpr std::string_view kEnvelopeTooLarge = "Envelope file is too large";
inline constexpr std::string_view kEnvelopeExtension = "korvelenv";

// One envelope file: each control's plain value (in its own range) by id,
// ordered by the ids' bytes.
struct EnvelopePreset {
  std::uint32_t format = kEnvelopeFormat;
  ParamValueMap values;

  friend bool operator==(const EnvelopePreset&, const EnvelopePreset&) = default;
};

// Whether an envelope file carries the parameter: an id beginning with
// "mseg_" other than the four that act on the sound.
bool is_envelope_file_control(std::string_view id);

// The envelope controls' (id, current value) pairs in parameter order, from
// param_list(). The current value includes the host's modulation (a sound
// stores the unmodulated value instead).
std::vector<std::pair<std::string, float>> collect_envelope_values(
    const std::vector<std::pair<std::string_view, Parameter*>>& params);

// The file's JSON text in the pretty layout, or nothing when a value is not
// finite.
std::optional<std::string> serialize_envelope_preset(const EnvelopePreset& preset);
// Reads an envelope file's text (object or [format, values] form); the error
// is the JSON reader's message with its position.
fw::Outcome<EnvelopePreset> deserialize_envelope_preset(std::string_view text);

// The first rule the preset breaks: "Unsupported or incomplete envelope
// preset" (a format other than 1, or not 129 values), "Unknown envelope
// control: {id}", "Invalid envelope value: {id}" (not finite, outside the
// range, or more than 0.0002 from the step grid); nothing when valid.
std::optional<std::string> validate_envelope_preset(const EnvelopePreset& preset);

// Reads (at most kEnvelopeFileMaxBytes of a regular UTF-8 file), parses and
// validates an envelope file.
fw::Outcome<EnvelopePreset> load_envelope_file(const std::filesystem::path& path);

// Validates and writes the file atomically, replacing any file there.
std::optional<std::string> save_envelope_file(const EnvelopePreset& preset,
                                              const std::filesystem::path& path);

// Validates, then gives each control in the ids' byte order one gesture
// (begin, set the normalised value, end); nothing changes on failure.
std::optional<std::string> apply_envelope_preset(const EnvelopePreset& preset, SynthParams& params,
                                                 fw::ParamEditContext& context);

}  // namespace korvel
