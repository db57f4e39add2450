// What the editor's window record needs of the window it draws into: the
// keyboard focus, the mouse capture, the key claim and a 0RGB surface to
// present. The X11 window shell serves it in a host; tests give a fake.
#pragma once

#include <cstdint>

namespace korvel {

class EditorShell {
 public:
  virtual ~EditorShell() = default;

  // The editor's window, its parent, and whether a window still exists.
  virtual std::uint32_t window() const = 0;
  virtual std::uint32_t parent() const = 0;
  virtual bool window_exists(std::uint32_t window) = 0;
  // The window holding the keyboard focus (0 when none), a deferred request
  // to focus the editor's window, and giving the focus to another window.
  virtual std::uint32_t focused_window() = 0;
  virtual void request_focus() = 0;
  virtual void focus(std::uint32_t window) = 0;
  // The mouse capture (held while a button pressed in the window is down).
  virtual bool has_capture() const = 0;
  virtual bool buttons_down() const = 0;
  virtual void release_capture() = 0;
  // While set, the window wants every key the system would otherwise keep.
  virtual void set_claim_keys(bool claim) = 0;
  // The presenter's surface: false when it refuses the size.
  virtual bool resize_surface(std::uint32_t width, std::uint32_t height) = 0;
  virtual std::uint32_t* surface() = 0;
  virtual std::uint32_t surface_width() const = 0;
  virtual std::uint32_t surface_height() const = 0;
  virtual void present() = 0;
};

}  // namespace korvel
