// The component's state: the host-state JSON text, written to and read from
// the host's stream.
#include "framework/host_state.hpp"
#include "framework/vst3/vst3.hpp"

namespace fw {

using namespace vst3;

tresult Vst3Plugin::getState(IBStream* state) {
  if (state == nullptr) return kInvalidArgument;
  return guarded([&] {
    const auto text = save_host_state(*instance_);
    if (!text) return kInternalError;
    return write_stream(state, *text) ? kResultOk : kResultFalse;
  });
}

tresult Vst3Plugin::setState(IBStream* state) {
  if (state == nullptr) return kInvalidArgument;
  return guarded([&] {
    // The stream may be a window into a larger file: read to its end, but
    // never more than a state may hold.
    const auto text = read_stream(state, kMaxHostStateBytes);
    if (!text) return kResultFalse;
    // Refused whole on bad input: nothing changes.
    if (!load_host_state(*instance_, *text)) return kResultFalse;
    if (PluginEditor* editor = instance_->editor()) editor->on_param_values();
    return kResultOk;
  });
}

}  // namespace fw
