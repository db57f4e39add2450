/*
 * Moves the envelope's controls between the live parameters, an EnvelopePreset and a JSON file.
 * Saving, loading and applying all go through validate_envelope_preset: a load checks after
 * parsing, a save before writing, and an apply before the first parameter is touched. Failures
 * come back as text, either in a failed Outcome or as an optional message whose absence means
 * success. stop() is kept for states that a passed validation rules out.
 */
#include "korvel/envelope/envelope_files.hpp"

#include <cmath>

#include "framework/json/json.hpp"
#include "korvel-core/base/stop.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel/sounds/files.hpp"
#include "korvel/sounds/presets.hpp"

namespace korvel {
namespace {

constexpr std::string_view kUnsupported = "Unsupported or incomplete envelope preset";
constexpr std::string_view kControlPrefix = "mseg_";
constexpr std::string_view kSoundOnlyControls[] = {"mseg_attack", "mseg_decay", "mseg_amount",
                                                   "mseg_target"};
// Largest distance from the step grid, in the single precision it is
// computed in.
constexpr float kStepTolerance = 0.0002f;

// The order counts: the reader reports a field by its index here, and deserialize_envelope_preset
// takes 0 as the format and the other as the values. serialize_envelope_preset spells the same
// names out, so they must change together.
constexpr std::string_view kFields[] = {"format", "values"};
constexpr fw::JsonRecordShape kShape{"EnvelopePreset", kFields};

// The framework's snap of a plain value: normalised (clamped into the
// range), back to a plain value, to the nearest step, clamped.
float snap(const ParamSpec& spec, float value) {
  const fw::FloatRange range{spec.min, spec.max};
  return fw::range_snap_to_step(
      range, spec.step,
      fw::range_plain_from_normalized(range, fw::range_normalized_from_plain(range, value)));
}

// The tolerance applies between the ends but not past them. With a range of 0 to 1 in steps of
// 0.25, 0.5001 passes and 0.51 fails, while 1.0001 fails the range test although it lies within
// 0.0002 of a step.
bool valid_value(const ParamSpec& spec, float value) {
  if (!std::isfinite(value)) return false;
  if (value < snap(spec, spec.min) || value > snap(spec, spec.max)) return false;
  return std::fabs(value - snap(spec, value)) <= kStepTolerance;
}

}  // namespace

bool is_envelope_file_control(std::string_view id) {
  if (!id.starts_with(kControlPrefix)) return false;
  for (const std::string_view excluded : kSoundOnlyControls) {
    if (id == excluded) return false;
  }
  return true;
}

// Filters by id and keeps the order of `params`. The pointer of each matching entry is
// dereferenced, so it must not be null.
std::vector<std::pair<std::string, float>> collect_envelope_values(
    const std::vector<std::pair<std::string_view, Parameter*>>& params) {
  std::vector<std::pair<std::string, float>> values;
  values.reserve(kEnvelopeFileControls);
  for (const auto& [id, param] : params) {
    if (is_envelope_file_control(id)) values.emplace_back(std::string(id), param->value());
  }
  return values;
}

std::optional<std::string> serialize_envelope_preset(const EnvelopePreset& preset) {
  fw::JsonWriter w;
  w.begin_object();
  w.key("format");
  w.value(preset.format);
  w.key("values");
  write_param_values(w, preset.values);
  w.end_object();
  return w.take();
}

fw::Outcome<EnvelopePreset> deserialize_envelope_preset(std::string_view text) {
  return fw::read_json(text, [](fw::JsonReader& r) {
    EnvelopePreset preset;
    r.read_record(kShape, [&](std::size_t field) {
      if (field == 0) {
        preset.format = r.read_u32();
        return;
      }
      read_param_values(r, preset.values);
    });
    return preset;
  });
}

// Absent controls are not looked for by name. The map's ids are distinct and each must be an
// envelope control, so a full count leaves no room for a missing one.
std::optional<std::string> validate_envelope_preset(const EnvelopePreset& preset) {
  if (preset.format != kEnvelopeFormat || preset.values.size() != kEnvelopeFileControls) {
    return std::string(kUnsupported);
  }
  const auto& table = param_table();
  for (const auto& [id, value] : preset.values) {
    const auto index = param_index(id);
    // The second test refuses ids that do name a parameter but have no place in the file, such as
    // mseg_attack.
    if (!index || !is_envelope_file_control(id)) return format("Unknown envelope control: {}", id);
    if (!valid_value(table[*index], value)) return format("Invalid envelope value: {}", id);
  }
  return std::nullopt;
}

fw::Outcome<EnvelopePreset> load_envelope_file(const std::filesystem::path& path) {
  using Result = fw::Outcome<EnvelopePreset>;
  auto text = read_text_file(path, kEnvelopeFileMaxBytes, kEnvelopeTooLarge);
  if (!text) return Result::failure(text.error());
  auto preset = deserialize_envelope_preset(text.value());
  // A parse failure is passed on unchanged, which keeps the reader's message and position.
  if (!preset) return preset;
  if (auto message = validate_envelope_preset(preset.value())) {
    return Result::failure(std::move(*message));
  }
  return preset;
}

std::optional<std::string> save_envelope_file(const EnvelopePreset& preset,
                                              const std::filesystem::path& path) {
  // Checked before anything is written, so a refused preset leaves an existing file as it was.
  if (auto message = validate_envelope_preset(preset)) return message;
  const auto text = serialize_envelope_preset(preset);
  // Validation has established that the values are finite, so a missing text here is a bug and not
  // a user error.
  if (!text) stop("a validated envelope preset has no JSON text");
  if (auto error = write_file_atomically(path, *text)) return std::move(error->message);
  return std::nullopt;
}

std::optional<std::string> apply_envelope_preset(const EnvelopePreset& preset, SynthParams& params,
                                                 fw::ParamEditContext& context) {
  if (auto message = validate_envelope_preset(preset)) return message;
  for (const auto& [id, value] : preset.values) {
    const Parameter* param = param_by_id(params, id);
    // Validation found this id through param_index, so a null here means the two lookups disagree.
    if (param == nullptr) stop("a validated envelope control names no parameter");
    context.begin_gesture(*param);
    // The preset holds plain values but the context takes normalised ones: in a linear range of 0
    // to 10, 5 is sent as 0.5.
    context.set_normalized(*param, fw::range_normalized_from_plain(param->range(), value));
    context.end_gesture(*param);
  }
  return std::nullopt;
}

}  // namespace korvel
