// The object's identity and lifecycle: FUnknown, IPluginBase, IComponent
// and the set-up half of IAudioProcessor.
#include <cmath>
#include <limits>

#include "framework/vst3/vst3.hpp"

namespace fw {

using namespace vst3;

Vst3Plugin::Vst3Plugin(const PluginDefinition& definition,
                       std::shared_ptr<HostContextCell> module_context)
    : module_context_(std::move(module_context)),
      instance_(std::make_unique<PluginInstance>(definition)),
      edit_context_(std::make_shared<QueuedEditContext>(instance_->params(),
                                                        [this] { deliver_gestures(); })) {
  for (std::size_t i = 0; i < kMidiParamCount; ++i)
    midi_values_[i].store(midi_param_default(static_cast<MidiParam>(i)));
}

Vst3Plugin::~Vst3Plugin() {
  terminate();
}

tresult Vst3Plugin::queryInterface(const char* iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  // FUnknown and IPluginBase always give the component, so that the
  // object's identity never changes.
  if (same_uid(iid, FUnknown::iid) || same_uid(iid, IPluginBase::iid) ||
      same_uid(iid, IComponent::iid)) {
    *obj = static_cast<IComponent*>(this);
  } else if (same_uid(iid, IAudioProcessor::iid)) {
    *obj = static_cast<IAudioProcessor*>(this);
  } else if (same_uid(iid, IProcessContextRequirements::iid)) {
    *obj = static_cast<IProcessContextRequirements*>(this);
  } else if (same_uid(iid, IEditController::iid)) {
    *obj = static_cast<IEditController*>(this);
  } else if (same_uid(iid, IMidiMapping::iid)) {
    *obj = static_cast<IMidiMapping*>(this);
  } else {
    return kNoInterface;
  }
  addRef();
  return kResultOk;
}

Vst3Plugin::uint32 Vst3Plugin::addRef() {
  return ++refs_;
}

Vst3Plugin::uint32 Vst3Plugin::release() {
  const uint32 left = --refs_;
  if (left == 0) delete this;
  return left;
}

tresult Vst3Plugin::initialize(FUnknown* context) {
  // Component and controller share this entry; a second call without a
  // terminate in between is refused.
  if (initialized_) return kResultFalse;
  host_context_ = HostRef<FUnknown>::share(context);
  initialized_ = true;
  return kResultOk;
}

tresult Vst3Plugin::terminate() {
  if (!initialized_) return kResultOk;
  // A host that terminates an active instance gets it deactivated first:
  // every host object we hold is let go of here, whatever the order.
  if (attached_view_ != nullptr) attached_view_->close();
  instance_->deactivate();
  handler_.reset();
  host_context_.reset();
  initialized_ = false;
  return kResultOk;
}

tresult Vst3Plugin::getControllerClassId(char*) {
  // One object is component and controller: no second class to create.
  return kNotImplemented;
}

tresult Vst3Plugin::setIoMode(int32) {
  return kNotImplemented;
}

Vst3Plugin::int32 Vst3Plugin::getBusCount(int32 type, int32 dir) {
  if (type == kAudio && dir == kOutput) return 1;
  if (type == kEvent && dir == kInput) return 1;
  return 0;
}

tresult Vst3Plugin::getBusInfo(int32 type, int32 dir, int32 index, BusInfo* bus) {
  if (bus == nullptr || index != 0) return kInvalidArgument;
  if (type == kAudio && dir == kOutput) {
    *bus = output_bus_info(instance_->info());
  } else if (type == kEvent && dir == kInput) {
    *bus = event_bus_info(instance_->info());
  } else {
    return kInvalidArgument;
  }
  return kResultOk;
}

tresult Vst3Plugin::getRoutingInfo(RoutingInfo*, RoutingInfo*) {
  return kNotImplemented;
}

tresult Vst3Plugin::activateBus(int32 type, int32 dir, int32 index, TBool) {
  // Buses carry nothing that depends on activation: an inactive bus's
  // buffers are checked like any other.
  if (getBusCount(type, dir) <= index || index < 0) return kInvalidArgument;
  return kResultOk;
}

tresult Vst3Plugin::setActive(TBool state) {
  if (!state) {
    instance_->deactivate();
    return kResultOk;
  }
  if (!initialized_ || !setup_) return kNotInitialized;
  if (instance_->is_active()) return kResultFalse;
  instance_->set_process_mode(setup_->mode);
  return instance_->activate(*setup_) ? kResultOk : kResultFalse;
}

tresult Vst3Plugin::setBusArrangements(SpeakerArrangement*, int32 num_ins,
                                       SpeakerArrangement* outputs, int32 num_outs) {
  // Only our own layout; anything else is declined and the layout stays.
  if (num_ins == 0 && num_outs == 1 && outputs != nullptr &&
      outputs[0] == output_arrangement(instance_->info()))
    return kResultTrue;
  return kResultFalse;
}

tresult Vst3Plugin::getBusArrangement(int32 dir, int32 index, SpeakerArrangement* arr) {
  if (arr == nullptr || dir != kOutput || index != 0) return kInvalidArgument;
  *arr = output_arrangement(instance_->info());
  return kResultOk;
}

tresult Vst3Plugin::canProcessSampleSize(int32 size) {
  return size == kSample32 ? kResultTrue : kResultFalse;
}

Vst3Plugin::uint32 Vst3Plugin::getLatencySamples() {
  return 0;
}

// The plug-in asks to be called even while silent: hosts learn that from an
// endless tail.
Vst3Plugin::uint32 Vst3Plugin::getTailSamples() {
  return kInfiniteTail;
}

tresult Vst3Plugin::setupProcessing(ProcessSetup* setup) {
  if (setup == nullptr) return kInvalidArgument;
  if (!initialized_) return kNotInitialized;
  if (setup->symbolicSampleSize != kSample32) return kResultFalse;
  // A rate the instance would not activate at is refused here already.
  if (!valid_sample_rate(setup->sampleRate)) return kResultFalse;
  const double rate = setup->sampleRate;
  if (setup->maxSamplesPerBlock < 0) return kInvalidArgument;
  const std::optional<ProcessMode> mode = process_mode_of(setup->processMode);
  if (!mode) return kInvalidArgument;
  // While active (a host breaking the order) this is kept for the next
  // activation; the running configuration is left alone.
  setup_ = BufferConfig{static_cast<float>(rate),
                        static_cast<std::uint32_t>(setup->maxSamplesPerBlock), *mode};
  return kResultOk;
}

tresult Vst3Plugin::setProcessing(TBool state) {
  if (!state) return kResultOk;
  if (!instance_->is_active()) return kNotInitialized;
  instance_->request_reset();
  return kResultOk;
}

Vst3Plugin::uint32 Vst3Plugin::getProcessContextRequirements() {
  return kNeedTempo | kNeedProjectTimeMusic | kNeedTransportState;
}

}  // namespace fw
