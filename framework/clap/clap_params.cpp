// The CLAP wrapper's ports and parameters: port descriptions, parameter
// info, values and texts, host changes and the editor's gestures out.
#include <cmath>
#include <cstring>
#include <string_view>

#include "framework/clap/clap_tables.hpp"
#include "framework/json/json_string.hpp"

namespace fw::clap {
const clap_plugin_audio_ports kAudioPortsTable{thunk<&ClapPlugin::audio_port_count>,
                                               thunk<&ClapPlugin::audio_port_info>};
const clap_plugin_note_ports kNotePortsTable{thunk<&ClapPlugin::note_port_count>,
                                             thunk<&ClapPlugin::note_port_info>};
const clap_plugin_params kParamsTable{
    thunk<&ClapPlugin::param_count>,         thunk<&ClapPlugin::param_info>,
    thunk<&ClapPlugin::param_value>,         thunk<&ClapPlugin::param_value_to_text>,
    thunk<&ClapPlugin::param_text_to_value>, thunk<&ClapPlugin::param_flush>};

std::uint32_t ClapPlugin::audio_port_count(bool is_input) {
  // There is a single output port and no audio input. audio_port_info must agree, so it accepts
  // only index 0 on the output side.
  return ready() && !is_input ? 1 : 0;
}

bool ClapPlugin::audio_port_info(std::uint32_t index, bool is_input, clap_audio_port_info* info) {
  if (!ready() || is_input || index != 0 || info == nullptr) return false;
  // Clears the fields that are not set below and the unused rest of the name buffer, so the host
  // reads no leftover bytes.
  std::memset(info, 0, sizeof *info);
  info->id = 0;
  copy_text(instance_->info().output_name, info->name, sizeof info->name);
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = instance_->info().output_channels;
  // Only two channels have a named type here. A mono output, for example, is reported with its
  // channel count of 1 and a null type.
  info->port_type = info->channel_count == 2 ? CLAP_PORT_STEREO : nullptr;
  // With no input port there is no buffer that the output could share.
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}

std::uint32_t ClapPlugin::note_port_count(bool is_input) {
  return ready() && is_input ? 1 : 0;
}

bool ClapPlugin::note_port_info(std::uint32_t index, bool is_input, clap_note_port_info* info) {
  if (!ready() || !is_input || index != 0 || info == nullptr) return false;
  std::memset(info, 0, sizeof *info);
  info->id = 0;
  // Both dialects are accepted because translate_event handles CLAP notes as well as MIDI
  // messages. CLAP is preferred since its notes carry an id and a floating-point velocity.
  info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
  copy_text(instance_->info().note_input_name, info->name, sizeof info->name);
  return true;
}

std::uint32_t ClapPlugin::param_count() {
  return ready() ? static_cast<std::uint32_t>(instance_->params().size()) : 0;
}

bool ClapPlugin::param_info(std::uint32_t index, clap_param_info* info) {
  if (!ready() || info == nullptr || index >= instance_->params().size()) return false;
  const HostParamLayer& params = instance_->params();
  const FloatParam& p = params.param(index);
  std::memset(info, 0, sizeof *info);
  // The index serves only to list the parameters. The host's later calls and events carry this id,
  // which index_of_host_id maps back to the index.
  info->id = params.host_id(index);
  info->flags = CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_MODULATABLE;
  if (params.is_stepped(index)) info->flags |= CLAP_PARAM_IS_STEPPED;
  // No cookie is offered, as events are resolved by their id.
  info->cookie = nullptr;
  copy_text(p.name(), info->name, sizeof info->name);
  copy_text(params.entry(index).group, info->module, sizeof info->module);
  // Range and default are plain values, the same unit that param_value returns and value events
  // carry, not normalized ones.
  info->min_value = p.range().min;
  info->max_value = p.range().max;
  info->default_value = p.default_value();
  return true;
}

// Reports the base value without modulation. Otherwise the host could take a passing modulation
// offset for the parameter's own setting.
bool ClapPlugin::param_value(clap_id id, double* value) {
  if (!ready() || value == nullptr) return false;
  const auto index = instance_->params().index_of_host_id(id);
  if (!index) return false;
  *value = instance_->params().param(*index).unmodulated_value();
  return true;
}

bool ClapPlugin::param_value_to_text(clap_id id, double value, char* buffer,
                                     std::uint32_t capacity) {
  if (!ready() || buffer == nullptr || capacity == 0) return false;
  const auto index = instance_->params().index_of_host_id(id);
  if (!index) return false;
  const auto text = instance_->params().value_text(*index, value);
  // Room is needed for the closing NUL as well: a text of 8 characters needs a capacity of at
  // least 9. A text that does not fit is refused rather than cut, since a shortened number could
  // read as another value.
  if (!text || text->size() >= capacity) return false;
  copy_text(*text, buffer, capacity);
  return true;
}

bool ClapPlugin::param_text_to_value(clap_id id, const char* text, double* value) {
  if (!ready() || text == nullptr || value == nullptr) return false;
  const auto index = instance_->params().index_of_host_id(id);
  if (!index) return false;
  // At most 256 bytes are looked at, so a text without a closing NUL does not lead to an endless
  // scan.
  const auto parsed =
      instance_->params().value_from_text(*index, std::string_view(text, strnlen(text, 256)));
  if (!parsed) return false;
  *value = *parsed;
  return true;
}

bool ClapPlugin::apply_param_event(const clap_event_header* h) {
  // Both event kinds share one layout; the double at the end is the value
  // or the modulation amount. No parameter is flagged per-note, so every
  // event is a global change, whatever its note id, port, channel and key
  // say (some hosts fill the note id with 0).
  if (h->size < sizeof(clap_event_param_value)) return false;
  const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
  const HostParamLayer& params = instance_->params();
  const auto index = params.index_of_host_id(e->param_id);
  // An unknown id is reported as false, and param_flush relies on this: after a true result the
  // index is known to exist.
  if (!index) return false;
  // A value event replaces the base value, while a modulation event sets the offset beside it and
  // leaves the base alone.
  if (h->type == CLAP_EVENT_PARAM_VALUE) return params.set_plain(*index, e->value);
  return params.set_modulation(*index, e->value);
}

// Sends the editor's queued edits to the host. process calls it for each block that runs, and
// param_flush covers the times when no block does.
void ClapPlugin::push_gestures(const clap_output_events* out) {
  // Comes before the check of the output list, so lost edits are announced even when the host
  // passed no list. The requested callback ends in on_main_thread, which asks the host to read the
  // values again.
  if (edit_->has_overflow()) host_.request_callback();
  if (out == nullptr || out->try_push == nullptr) return;
  const HostParamLayer& params = instance_->params();
  edit_->drain([&](const GestureEvent& g) {
    const clap_id id = params.host_id(g.index);
    if (g.kind == GestureKind::value) {
      clap_event_param_value e{};
      // The time is 0, so the edit counts from the start of the block. The header's size must be
      // that of the whole event, not of the header alone.
      e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      e.param_id = id;
      e.cookie = nullptr;
      // The four -1 values are wildcards that make this a change of the whole parameter, not of a
      // single note.
      e.note_id = -1;
      e.port_index = -1;
      e.channel = -1;
      e.key = -1;
      e.value = g.plain;
      // The result of try_push is handed back to drain, so it learns whether the host took this
      // event.
      return out->try_push(out, &e.header);
    }
    // Begin and end events have no value. They frame the value events between them, so that a host
    // can record one drag as one edit.
    clap_event_param_gesture e{};
    const std::uint16_t type = g.kind == GestureKind::begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN
                                                            : CLAP_EVENT_PARAM_GESTURE_END;
    e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    e.param_id = id;
    return out->try_push(out, &e.header);
  });
}

// Applies the host's changes first and sends the editor's edits afterwards. Events other than
// parameter values and modulations are skipped, as no block is there to take a note.
void ClapPlugin::param_flush(const clap_input_events* in, const clap_output_events* out) {
  if (!ready()) return;
  // Inactive, the host flushes on the main thread, where the editor may hear
  // of the changes; active, on the audio thread, where it may not.
  const bool main_thread = !instance_->is_active();
  if (in != nullptr && in->size != nullptr && in->get != nullptr) {
    const std::uint32_t n = in->size(in);
    for (std::uint32_t i = 0; i < n; ++i) {
      const clap_event_header* h = in->get(in, i);
      if (h == nullptr || h->size < sizeof(clap_event_header) ||
          h->space_id != CLAP_CORE_EVENT_SPACE_ID ||
          (h->type != CLAP_EVENT_PARAM_VALUE && h->type != CLAP_EVENT_PARAM_MOD))
        continue;
      // The change is applied in either case. The editor is told only if it was accepted, the
      // instance is inactive and there is an editor.
      if (!apply_param_event(h) || !main_thread || instance_->editor() == nullptr) continue;
      const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
      const auto index = instance_->params().index_of_host_id(e->param_id);
      // The editor gets what the parameter now holds, read back after the change, and not the
      // number in the event. Dereferencing the index is sound because apply_param_event has just
      // found the same id.
      const FloatParam& p = instance_->params().param(*index);
      if (h->type == CLAP_EVENT_PARAM_VALUE)
        instance_->editor()->on_param_value(*index, p.unmodulated_normalized_value());
      else
        instance_->editor()->on_param_modulation(*index, p.modulation_offset());
    }
  }
  // Runs even without input events: the edit context asks for a flush to get its queued edits out,
  // and this is where they leave.
  push_gestures(out);
}

}  // namespace fw::clap
