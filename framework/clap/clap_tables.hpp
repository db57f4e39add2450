// The CLAP wrapper's function tables, and the thunk that turns a host call
// into a call of the wrapper: it finds the wrapper behind the plug-in
// pointer, answers the zero value of the result (false, null, 0 = error)
// for a pointer that is not ours, and keeps exceptions from reaching the
// host.
#pragma once

#include <type_traits>

#include "framework/clap/clap_plugin.hpp"

namespace fw::clap {

template <auto Method>
inline constexpr auto thunk = [](const clap_plugin* plugin, auto... args) {
  using Result = decltype((std::declval<ClapPlugin&>().*Method)(args...));
  try {
    if (ClapPlugin* self = ClapPlugin::from(plugin)) return (self->*Method)(args...);
  } catch (...) {
  }
  if constexpr (!std::is_void_v<Result>) return Result{};
};

extern const clap_plugin_audio_ports kAudioPortsTable;
extern const clap_plugin_note_ports kNotePortsTable;
extern const clap_plugin_params kParamsTable;
extern const clap_plugin_state kStateTable;
extern const clap_plugin_render kRenderTable;
extern const clap_plugin_gui kGuiTable;
extern const clap_plugin_timer_support kTimerTable;
extern const clap_plugin_posix_fd_support kFdTable;

}  // namespace fw::clap
