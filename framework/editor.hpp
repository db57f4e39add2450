// The editor as the wrappers see it: the plug-in's editor object, the window
// it opens inside the host's window, the GUI context through which it changes
// parameters, and the host's run loop that serves its timers and descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "framework/param.hpp"

namespace fw {

enum class WindowApi : std::uint8_t { x11, win32 };

// The host's window that the editor's window becomes a child of: an X11
// window id or a Win32 window handle. 0 is no window.
struct ParentWindow {
  WindowApi api = WindowApi::x11;
  std::uintptr_t handle = 0;
};

// Parameter changes made by the editor. Each change is a gesture: begin, any
// number of normalised values, end; several gestures may be open at once.
// The value reaches the parameter at once and the host and the audio thread
// after it. [main]
class ParamEditContext {
 public:
  virtual ~ParamEditContext() = default;
  virtual void begin_gesture(const FloatParam& param) = 0;
  virtual void set_normalized(const FloatParam& param, float normalized) = 0;
  virtual void end_gesture(const FloatParam& param) = 0;
};

// The host's run loop on Linux (CLAP timer and descriptor support, VST3
// IRunLoop): periodic callbacks and callbacks for a readable descriptor, all
// on the host's UI thread. Registrations can fail; a host without a run loop
// refuses them all. [main]
class HostRunLoop {
 public:
  using TimerId = std::uint32_t;
  virtual ~HostRunLoop() = default;
  virtual std::optional<TimerId> register_timer(std::uint32_t period_ms,
                                                std::function<void()> callback) = 0;
  virtual void unregister_timer(TimerId id) = 0;
  virtual bool register_fd(int fd, std::function<void()> on_readable) = 0;
  virtual void unregister_fd(int fd) = 0;
};

// An open editor window. Destroying it closes the window. [main]
class EditorWindow {
 public:
  virtual ~EditorWindow() = default;
  // Whether the editor's child window exists in the host's window.
  virtual bool has_window() const { return true; }
  // Shows or hides the child window (the host's show and hide).
  virtual bool set_visible(bool) { return true; }
};

// The plug-in's editor object, created once with the plug-in instance and
// kept by the wrapper; it may outlive the plug-in object. [main]
class PluginEditor {
 public:
  virtual ~PluginEditor() = default;

  // Opens the editor's window inside `parent` (no window for a null parent;
  // the returned value still stands for the open editor).
  virtual std::unique_ptr<EditorWindow> open_window(ParentWindow parent,
                                                    std::shared_ptr<ParamEditContext> context,
                                                    std::shared_ptr<HostRunLoop> run_loop) = 0;
  // Width and height in logical pixels; the window's pixel size is this
  // times the scale factor.
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;
  virtual bool set_scale_factor(float factor) = 0;
  // Keys from a host view that forwards them (VST3): UTF-16 character, VST3
  // virtual key code and modifier bits; true when the editor used the key.
  virtual bool key_down(char16_t key, std::int16_t key_code, std::int16_t modifiers) = 0;
  virtual bool key_up(char16_t key, std::int16_t key_code, std::int16_t modifiers) = 0;
  // Notifications of values changed by the host; `index` is the parameter's
  // host index, `normalized` its new unmodulated position, `offset` its
  // normalised modulation. on_param_values: many values changed at once.
  virtual void on_param_value(std::size_t index, float normalized) = 0;
  virtual void on_param_modulation(std::size_t index, float offset) = 0;
  virtual void on_param_values() = 0;
  // A notice from the host about itself for the editor's status line (the
  // standalone program running without audio, say). [main]
  virtual void show_host_notice(std::string_view /*text*/) {}
};

}  // namespace fw
