// The CLAP wrapper's state and render extensions.
#include <string>

#include "framework/clap/clap_tables.hpp"
#include "framework/host_state.hpp"

namespace fw::clap {

// The entries follow the order of the struct's members, save before load. Both methods return
// bool, so the thunk answers false when one throws.
const clap_plugin_state kStateTable{thunk<&ClapPlugin::state_save>, thunk<&ClapPlugin::state_load>};
const clap_plugin_render kRenderTable{thunk<&ClapPlugin::render_has_hard_realtime_requirement>,
                                      thunk<&ClapPlugin::render_set>};

bool ClapPlugin::state_save(const clap_ostream* stream) {
  if (!on_main("state save called off the main thread") || !ready() || stream == nullptr ||
      stream->write == nullptr)
    return false;
  const auto text = save_host_state(*instance_);
  if (!text) return false;
  // Hosts may take fewer bytes per call than offered.
  std::size_t written = 0;
  // A host that takes 4096 bytes at a time gets a text of 10000 bytes in three calls: 4096, 4096
  // and 1808.
  while (written < text->size()) {
    const std::uint64_t left = text->size() - written;
    const std::int64_t n = stream->write(stream, text->data() + written, left);
    // Zero counts as failure, since retrying could loop forever; a count above left would push
    // written past the end of the text.
    if (n <= 0 || static_cast<std::uint64_t>(n) > left) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool ClapPlugin::state_load(const clap_istream* stream) {
  if (!on_main("state load called off the main thread") || !ready() || stream == nullptr ||
      stream->read == nullptr)
    return false;
  // Read to the end, but never more than a state may hold.
  std::string text;
  char chunk[16384];
  for (;;) {
    const std::int64_t n = stream->read(stream, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0 || static_cast<std::uint64_t>(n) > sizeof chunk) return false;
    // Checked before the append, so text stays within the limit; a state of exactly
    // kMaxHostStateBytes still passes.
    if (text.size() + static_cast<std::size_t>(n) > kMaxHostStateBytes) {
      host_.log(CLAP_LOG_ERROR, "state refused: too large");
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // A text that fails to parse is refused before the instance is touched, so the current values
  // stay.
  const Outcome<bool> loaded = load_host_state(*instance_, text);
  if (!loaded) {
    host_.log(CLAP_LOG_ERROR, ("state refused: " + loaded.error()).c_str());
    return false;
  }
  // Loading sets parameters without queuing gesture events, so the host and the editor must each
  // be told that values changed.
  host_.rescan_params(CLAP_PARAM_RESCAN_VALUES);
  if (instance_->editor() != nullptr) instance_->editor()->on_param_values();
  return true;
}

bool ClapPlugin::render_has_hard_realtime_requirement() {
  return false;
}

bool ClapPlugin::render_set(std::int32_t mode) {
  if (!on_main("render mode set off the main thread") || !ready()) return false;
  if (mode == CLAP_RENDER_REALTIME) {
    instance_->set_process_mode(ProcessMode::realtime);
    return true;
  }
  if (mode == CLAP_RENDER_OFFLINE) {
    instance_->set_process_mode(ProcessMode::offline);
    return true;
  }
  // An unknown mode is refused and the current one stays.
  return false;
}

}  // namespace fw::clap
