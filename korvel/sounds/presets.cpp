/*
 * Translates sounds to and from JSON, singly or as an array, and holds the size limit check for
 * sound files. One record reader serves both forms, so a sound in a bank and a sound on its own
 * follow the same field rules. Parameter values have their own reader and writer, which work on
 * any JSON reader or writer passed in.
 */
#include "korvel/sounds/presets.hpp"

#include "framework/json/json.hpp"

namespace korvel {
namespace {

// The order matters: read_preset switches on a name's position here, so moving a name means
// renumbering the cases.
constexpr std::string_view kPresetFields[] = {"format", "name", "category", "description",
                                              "values"};
constexpr fw::JsonRecordShape kPresetShape{"Preset", kPresetFields};

Preset read_preset(fw::JsonReader& r) {
  Preset preset;
  r.read_record(kPresetShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        preset.format = r.read_u32();
        break;
      case 1:
        preset.name = r.read_string();
        break;
      case 2:
        preset.category = r.read_string();
        break;
      case 3:
        preset.description = r.read_string();
        break;
      // Index 4, "values", lands here; a field name added to the list without its own case would
      // be read as a parameter map.
      default:
        read_param_values(r, preset.values);
    }
  });
  return preset;
}

}  // namespace

std::optional<std::string> serialize_preset(const Preset& preset) {
  fw::JsonWriter w;
  w.begin_object();
  w.key("format");
  w.value(preset.format);
  w.key("name");
  w.value(std::string_view(preset.name));
  w.key("category");
  w.value(std::string_view(preset.category));
  w.key("description");
  w.value(std::string_view(preset.description));
  w.key("values");
  write_param_values(w, preset.values);
  w.end_object();
  return w.take();
}

void write_param_values(fw::JsonWriter& w, const ParamValueMap& values) {
  w.begin_object();
  for (const auto& [id, value] : values) {
    w.key(id);
    w.value(value);
  }
  w.end_object();
}

void read_param_values(fw::JsonReader& r, ParamValueMap& values) {
  r.read_map("an object", [&](std::string id) {
    // The callback must consume the value that belongs to the id before the reader can go on to
    // the next pair.
    const float value = r.read_f32();
    values.insert_or_assign(std::move(id), value);  // a repeated id: the later wins
  });
}

fw::Outcome<Preset> deserialize_preset(std::string_view text) {
  return fw::read_json(text, read_preset);
}

fw::Outcome<std::vector<Preset>> deserialize_preset_list(std::string_view text) {
  return fw::read_json(text, [](fw::JsonReader& r) {
    std::vector<Preset> list;
    r.read_array("an array", [&](std::size_t) { list.push_back(read_preset(r)); });
    return list;
  });
}

std::optional<std::string> check_preset_file_size(std::uintmax_t length) {
  // A length equal to the limit is still accepted.
  if (length > kPresetFileMaxBytes) return std::string(kPresetTooLarge);
  return std::nullopt;
}

}  // namespace korvel
