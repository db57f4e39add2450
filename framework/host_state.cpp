/*
 * Turns an instance's state into JSON text and back: a version, a map of parameters whose values
 * name their kind, as in {"f32":0.5}, and a map of text fields. Saving captures the state from the
 * instance, then writes it. Loading parses the whole text first, so a malformed one fails with the
 * instance unchanged; then it migrates the state, sets the parameters, restores the fields and
 * reinitializes, in that order.
 */
#include "framework/host_state.hpp"

#include <cmath>

#include "framework/instance.hpp"
#include "framework/json/json.hpp"
#include "korvel-core/base/text.hpp"

namespace fw {
namespace {

// Indexed by HostValue's alternative in write_host_state, so the order must match the variant's;
// read_value accepts the same names.
constexpr std::string_view kKindNames[] = {"f32", "i32", "bool", "string"};

HostValue read_value(JsonReader& r) {
  std::optional<HostValue> value;
  r.read_map("a typed value", [&](std::string key) {
    // Refuses a second kind, as in {"f32":1,"i32":2}, instead of letting the last one win.
    if (value) r.fail("a typed value holds exactly one kind");
    if (key == "f32") {
      // A number beyond the float range reads as an infinity, which the
      // loader skips: one bad value does not cost the whole state.
      value = r.read_f32();
    } else if (key == "i32") {
      value = r.read_i32();
    } else if (key == "bool") {
      value = r.read_bool();
    } else if (key == "string") {
      value = r.read_string();
    } else {
      r.fail(
          korvel::format("unknown kind `{}`, expected one of `f32`, `i32`, `bool`, `string`", key));
    }
  });
  // An empty object ends up here. The dereference below relies on fail not returning.
  if (!value) r.fail("a typed value holds exactly one kind");
  return std::move(*value);
}

HostState read_state(JsonReader& r) {
  HostState state;
  bool seen_version = false, seen_params = false, seen_fields = false;
  // A repeated top-level key is an error, so a second params map cannot merge into the first.
  const auto once = [&](bool& seen, std::string_view key) {
    if (seen) r.fail(korvel::format("duplicate field `{}`", key));
    seen = true;
  };
  r.read_map("a host state", [&](std::string key) {
    if (key == "version") {
      once(seen_version, key);
      state.version = r.read_string();
    } else if (key == "params") {
      once(seen_params, key);
      r.read_map("a map of parameters", [&](std::string id) {
        // Tested before the value is read: exactly kMaxHostStateParams entries pass and the next
        // one fails.
        if (state.params.size() == kMaxHostStateParams) r.fail("too many parameters");
        HostValue v = read_value(r);
        if (!state.params.emplace(std::move(id), std::move(v)).second)
          r.fail("duplicate parameter");
      });
    } else if (key == "fields") {
      once(seen_fields, key);
      r.read_map("a map of fields", [&](std::string field) {
        if (state.fields.size() == kMaxHostStateFields) r.fail("too many fields");
        std::string text = r.read_string();
        if (!state.fields.emplace(std::move(field), std::move(text)).second)
          r.fail("duplicate field");
      });
    } else {
      r.fail(
          korvel::format("unknown field `{}`, expected one of `version`, `params`, `fields`", key));
    }
  });
  // Only params is required. Without version or fields the state keeps the defaults of HostState,
  // which is what the migration then sees.
  if (!seen_params) r.fail("missing field `params`");
  return state;
}

}  // namespace

std::optional<std::string> write_host_state(const HostState& state) {
  JsonWriter w;
  w.begin_object();
  w.key("version");
  w.value(std::string_view(state.version));
  w.key("params");
  w.begin_object();
  for (const auto& [id, value] : state.params) {
    w.key(id);
    w.begin_object();
    w.key(kKindNames[value.index()]);
    if (const float* f = std::get_if<float>(&value)) {
      w.value(*f);
    } else if (const std::int32_t* i = std::get_if<std::int32_t>(&value)) {
      w.value(*i);
    } else if (const bool* b = std::get_if<bool>(&value)) {
      w.boolean(*b);
    } else {
      w.value(std::string_view(std::get<std::string>(value)));
    }
    w.end_object();
  }
  w.end_object();
  w.key("fields");
  w.begin_object();
  for (const auto& [key, text] : state.fields) {
    w.key(key);
    w.value(std::string_view(text));
  }
  w.end_object();
  w.end_object();
  // An empty result passes through save_host_state to the caller, and state_save then reports
  // failure to the host.
  return w.take();
}

Outcome<HostState> read_host_state(std::string_view text) {
  // Refused by size before any parsing, whichever caller supplies the text.
  if (text.size() > kMaxHostStateBytes)
    return Outcome<HostState>::failure(
        korvel::format("state larger than {} bytes", kMaxHostStateBytes));
  return read_json(text, read_state);
}

HostState capture_host_state(PluginInstance& instance) {
  HostState state;
  state.version = std::string(instance.info().version);
  const HostParamLayer& params = instance.params();
  // Stores the unmodulated value, so the host's momentary modulation does not become part of the
  // saved state.
  for (std::size_t i = 0; i < params.size(); ++i)
    state.params.emplace(params.entry(i).id, params.param(i).unmodulated_value());
  state.fields = instance.plugin_unlocked().serialize_fields();
  return state;
}

std::optional<std::string> save_host_state(PluginInstance& instance) {
  return write_host_state(capture_host_state(instance));
}

Outcome<bool> load_host_state(PluginInstance& instance, std::string_view text) {
  Outcome<HostState> read = read_host_state(text);
  if (!read) return Outcome<bool>::failure(read.error());
  HostState state = std::move(read).value();
  // Runs before any id is looked up, so the plug-in can still change the entries of an older
  // state.
  instance.plugin_unlocked().migrate_host_state(state);
  const HostParamLayer& params = instance.params();
  // set_plain refuses a non-finite value, which keeps the current one.
  for (const auto& [id, value] : state.params) {
    // An entry that is not f32, or whose id is unknown, is skipped without failing the load.
    // Parameters the state does not mention keep their current values.
    const float* f = std::get_if<float>(&value);
    const auto index = params.index_of_id(id);
    if (f != nullptr && index) params.set_plain(*index, *f);
  }
  instance.plugin_unlocked().deserialize_fields(state.fields);
  // Comes last, so that it runs with the loaded parameters and fields in place.
  instance.reinitialize();
  return true;
}

}  // namespace fw
