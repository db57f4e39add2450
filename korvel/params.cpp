/*
 * Builds the parameter set from the table, finds parameters by id or lists them in index order,
 * and saves and restores the sound's name. Table order is the shared key: row i describes set[i],
 * so an id lookup yields an index that works on any set. The name is saved as JSON text and is
 * read and replaced through PresetName's lock.
 */
#include "korvel/params.hpp"

#include <unordered_map>

#include "framework/json/json_string.hpp"

namespace korvel {
namespace {

// Id to index, built once from the table; exact byte comparison.
const std::unordered_map<std::string_view, std::size_t>& index_by_id() {
  // The keys are views into the table's text, which stays valid because param_table returns a
  // static object.
  static const auto map = [] {
    std::unordered_map<std::string_view, std::size_t> m;
    const auto& table = param_table();
    for (std::size_t i = 0; i < table.size(); ++i) m.emplace(table[i].id, i);
    return m;
  }();
  return map;
}

constexpr std::string_view kPresetNameKey = "preset_name";

}  // namespace

SynthParams::SynthParams()
    : preset_name_(std::make_shared<PresetName>(std::string(kInitPresetName))) {
  // Reserving the full count keeps the records from being moved while the set is filled.
  params_.reserve(kParamCount);
  for (const ParamSpec& row : param_table()) {
    params_.emplace_back(std::string(row.name), fw::FloatRange{row.min, row.max}, row.default_value,
                         row.step);
  }
}

std::shared_ptr<SynthParams> SynthParams::make_default() {
  return std::shared_ptr<SynthParams>(new SynthParams());
}

std::optional<std::size_t> param_index(std::string_view id) {
  const auto& map = index_by_id();
  const auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Parameter* param_by_id(SynthParams& set, std::string_view id) {
  const auto index = param_index(id);
  return index ? &set[*index] : nullptr;
}

const Parameter* param_by_id(const SynthParams& set, std::string_view id) {
  const auto index = param_index(id);
  return index ? &set[*index] : nullptr;
}

// The pointers refer into the set and must not outlive it; the ids belong to the static table.
std::vector<std::pair<std::string_view, Parameter*>> param_list(SynthParams& set) {
  std::vector<std::pair<std::string_view, Parameter*>> list;
  list.reserve(kParamCount);
  const auto& table = param_table();
  for (std::size_t i = 0; i < kParamCount; ++i) list.emplace_back(table[i].id, &set[i]);
  return list;
}

std::vector<fw::HostParamEntry> host_param_map(SynthParams& set) {
  std::vector<fw::HostParamEntry> map;
  map.reserve(kParamCount);
  for (const auto& [id, param] : param_list(set)) map.push_back({std::string(id), param, {}});
  return map;
}

std::map<std::string, std::string> serialize_persisted_fields(const SynthParams& set) {
  std::map<std::string, std::string> fields;
  std::string encoded;
  // Encoding runs under the shared lock, so the name can't change halfway; if it fails, the field
  // is left out.
  const bool ok = set.preset_name()->read(
      [&](std::string_view name) { return fw::append_json_string(encoded, name); });
  if (ok) fields.emplace(kPresetNameKey, std::move(encoded));
  return fields;
}

void deserialize_persisted_fields(SynthParams& set,
                                  const std::map<std::string, std::string>& fields) {
  const auto it = fields.find(std::string(kPresetNameKey));
  if (it == fields.end()) return;
  // Decode without the lock; take it only to swap the new text in.
  auto name = fw::decode_json_string_document(it->second);
  if (!name || name->find('\0') != std::string::npos) return;
  // Cut at a character boundary (the decoded text is UTF-8): the next saved
  // state then stays as small as the name rule allows.
  std::size_t scalars = 0, end = 0;
  for (; end < name->size(); ++end) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The 65th lead byte ends
    // the loop with end on it, so 65 characters of three bytes each are cut to 192 bytes.
    const bool lead = (static_cast<unsigned char>((*name)[end]) & 0xC0) != 0x80;
    if (lead && scalars++ == kPresetNameMaxScalars) break;
  }
  name->resize(end);
  set.preset_name()->set(std::move(*name));
}

}  // namespace korvel
