// The edit controller: parameters as the host sees them, the hidden MIDI
// parameters and their mapping, the component handler and the editor view.
#include <cstring>

#include "framework/vst3/vst3.hpp"
#include "korvel-core/base/numeric.hpp"

namespace fw {

using namespace vst3;

Vst3Plugin::int32 Vst3Plugin::getParameterCount() {
  return static_cast<int32>(instance_->params().size() + kMidiParamCount);
}

tresult Vst3Plugin::getParameterInfo(int32 index, ParameterInfo* info) {
  if (info == nullptr || index < 0) return kInvalidArgument;
  const HostParamLayer& params = instance_->params();
  const auto i = static_cast<std::size_t>(index);
  return guarded([&] {
    if (i < params.size()) {
      *info = parameter_info(params, i);
    } else if (i < params.size() + kMidiParamCount) {
      // The hidden ones come last, so generic editors list ours first.
      *info = midi_parameter_info(static_cast<MidiParam>(i - params.size()));
    } else {
      return kInvalidArgument;
    }
    return kResultOk;
  });
}

tresult Vst3Plugin::getParamStringByValue(ParamID id, double normalized, char16_t* string) {
  if (string == nullptr || !std::isfinite(normalized)) return kInvalidArgument;
  const HostParamLayer& params = instance_->params();
  return guarded([&] {
    if (const auto index = params.index_of_host_id(id)) {
      const auto text = params.value_text(*index, params.plain_of_normalized(*index, normalized));
      if (!text) return kInvalidArgument;
      copy_text(*text, string, 128);
      return kResultOk;
    }
    if (const auto midi = midi_param_of_id(id)) {
      copy_text(midi_value_text(*midi, normalized), string, 128);
      return kResultOk;
    }
    return kInvalidArgument;
  });
}

tresult Vst3Plugin::getParamValueByString(ParamID id, char16_t* string, double* normalized) {
  if (string == nullptr || normalized == nullptr) return kInvalidArgument;
  const HostParamLayer& params = instance_->params();
  const auto index = params.index_of_host_id(id);
  if (!index) return kResultFalse;
  return guarded([&] {
    const auto text = ascii_from_utf16(string, 128);
    if (!text) return kResultFalse;
    const auto plain = params.value_from_text(*index, *text);
    if (!plain) return kResultFalse;
    *normalized = params.param(*index).preview_normalized(static_cast<float>(*plain));
    return kResultOk;
  });
}

double Vst3Plugin::normalizedParamToPlain(ParamID id, double normalized) {
  const HostParamLayer& params = instance_->params();
  const auto index = params.index_of_host_id(id);
  if (!index) return normalized;
  return params.plain_of_normalized(*index, normalized);
}

double Vst3Plugin::plainParamToNormalized(ParamID id, double plain) {
  const HostParamLayer& params = instance_->params();
  const auto index = params.index_of_host_id(id);
  if (!index) return plain;
  const FloatParam& p = params.param(*index);
  // Clamped as a double first: a double beyond the float range has no
  // defined conversion.
  const double clamped = korvel::clamp_nan(plain, static_cast<double>(p.range().min),
                                           static_cast<double>(p.range().max));
  return p.preview_normalized(static_cast<float>(clamped));
}

double Vst3Plugin::getParamNormalized(ParamID id) {
  const HostParamLayer& params = instance_->params();
  if (const auto index = params.index_of_host_id(id))
    return params.param(*index).unmodulated_normalized_value();
  if (const auto midi = midi_param_of_id(id))
    return midi_values_[static_cast<std::size_t>(*midi)].load(std::memory_order_relaxed);
  return 0.0;
}

tresult Vst3Plugin::setParamNormalized(ParamID id, double value) {
  if (!std::isfinite(value)) return kInvalidArgument;
  const HostParamLayer& params = instance_->params();
  if (const auto midi = midi_param_of_id(id)) {
    midi_values_[static_cast<std::size_t>(*midi)].store(korvel::clamp01(value),
                                                        std::memory_order_relaxed);
    return kResultOk;
  }
  const auto index = params.index_of_host_id(id);
  if (!index) return kInvalidArgument;
  // Applied at once, active or not: a state saved before the next block (or
  // by a host that stops calling process) holds it, and getParamNormalized
  // answers it. The block's own parameter changes still land on top.
  params.set_normalized(*index, value);
  return guarded([&] {
    if (PluginEditor* editor = instance_->editor())
      editor->on_param_value(*index, static_cast<float>(korvel::clamp01(value)));
    return kResultOk;
  });
}

tresult Vst3Plugin::setComponentHandler(IComponentHandler* handler) {
  handler_.set(handler);
  return kResultOk;
}

IPlugView* Vst3Plugin::createView(const char* name) {
  if (!initialized_ || name == nullptr || std::strcmp(name, kViewTypeEditor) != 0 ||
      instance_->editor() == nullptr)
    return nullptr;
  try {
    return new Vst3View(*this);
  } catch (...) {
    return nullptr;
  }
}

tresult Vst3Plugin::setComponentState(IBStream* state) {
  // One object: the component's state is already the controller's.
  return state == nullptr ? kInvalidArgument : kResultOk;
}

// The controller keeps nothing of its own: an empty chunk, and any chunk
// accepted.
tresult Vst3Plugin::setControllerState(IBStream*) {
  return kResultOk;
}
tresult Vst3Plugin::getControllerState(IBStream*) {
  return kResultOk;
}

tresult Vst3Plugin::getMidiControllerAssignment(int32 bus, int16 channel, int16 controller,
                                                ParamID* id) {
  if (id == nullptr) return kInvalidArgument;
  if (bus != 0 || channel < 0 || channel > 15) return kResultFalse;
  const auto midi = midi_param_of_controller(controller);
  if (!midi) return kResultFalse;
  *id = midi_param_id(*midi);
  return kResultTrue;
}

void Vst3Plugin::deliver_gestures() {
  const HostParamLayer& params = instance_->params();
  // Without a handler the events are dropped: nobody could record them.
  edit_context_->drain([&](const GestureEvent& e) {
    const std::uint32_t id = params.host_id(e.index);
    switch (e.kind) {
      case GestureKind::begin:
        handler_.begin_edit(id);
        break;
      case GestureKind::value:
        handler_.perform_edit(id, e.normalized);
        break;
      case GestureKind::end:
        handler_.end_edit(id);
        break;
    }
    return true;
  });
  if (edit_context_->take_overflow()) handler_.restart(kParamValuesChanged);
}

HostRef<IRunLoop> Vst3Plugin::find_run_loop(IPlugFrame* frame) {
  if (auto loop = query_host<IRunLoop>(frame)) return loop;
  if (auto loop = query_host<IRunLoop>(host_context_.get())) return loop;
  return module_context_->run_loop();
}

}  // namespace fw
