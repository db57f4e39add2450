// The X11 window shell: a child window of a host's X11 window on a connection
// of its own (XCB; no Xlib, so no process-wide error handler is touched),
// its events translated into window-shell events, key text through
// xkbcommon with detectable auto-repeat, focus taken with the previous holder
// remembered by the caller, the implicit pointer grab as the mouse capture
// with a flag that tells when another client took it, and a presenter that
// copies 0RGB pixels into the window (MIT-SHM when the server offers it).
//
// The shell runs no thread and no timer: the caller serves `fd()` from the
// host's run loop by calling `dispatch`. Everything is [main].
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_events.hpp"

namespace korvel::platform {

class X11Window {
 public:
  struct Config {
    std::uint32_t parent = 0;  // the host's window
    std::uint32_t pixel_width = 1, pixel_height = 1;
    double scale = 1.0;  // pixels per logical pixel
    std::string title = "Korvel";
    std::uint32_t background = 0x3B2213;  // 0RGB shown where nothing is drawn yet
    const char* display = nullptr;        // null: $DISPLAY
  };
  using Handler = std::function<EventAnswer(const WindowEvent&)>;

  // Connects, creates the child window at (0, 0) in the parent and maps it.
  // Null, with the reason, when no display can be reached or the parent
  // window does not exist.
  static std::unique_ptr<X11Window> create(const Config& config, std::string& error);
  // Destroys the window and closes the connection.
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  // The connection's descriptor, readable when events wait.
  int fd() const;
  // Translates every queued event and hands it to `handler`; a focus asked
  // for meanwhile is taken after each event. False once the connection broke
  // or the window was destroyed from outside (the handler then got a will
  // close event).
  bool dispatch(const Handler& handler);

  std::uint32_t id() const { return window_; }
  std::uint32_t parent() const { return parent_; }
  bool alive() const { return alive_; }

  // Keyboard focus. `focused_window` asks the server (0 when none).
  std::uint32_t focused_window();
  bool window_exists(std::uint32_t window);
  // Focuses the editor window once the event at hand is finished (at once
  // outside a dispatch).
  void request_focus();
  void focus(std::uint32_t window);

  // The mouse capture is X's implicit grab while a button pressed in the
  // window is held; it is lost when a button is released or another client
  // grabs the pointer.
  bool has_capture() const { return buttons_down_ != 0 && !capture_lost_; }
  bool buttons_down() const { return buttons_down_ != 0; }
  void release_capture();

  // Presenter: a 0RGB buffer of the window's size, copied into the window
  // by `present`. `resize_surface` refuses zero sizes and sizes whose buffer
  // would pass 256 MiB; `surface` is empty until a size was accepted.
  bool resize_surface(std::uint32_t width, std::uint32_t height);
  std::uint32_t* surface() { return pixels_ == nullptr ? nullptr : pixels_; }
  std::uint32_t surface_width() const { return surface_width_; }
  std::uint32_t surface_height() const { return surface_height_; }
  bool present();

  // Maps or unmaps the window.
  void set_visible(bool visible);

  // Resizes the window (pixels); the handler sees a resized event.
  void set_pixel_size(std::uint32_t width, std::uint32_t height, double scale);

 private:
  struct Xcb;
  explicit X11Window(std::unique_ptr<Xcb> x);
  void translate(const void* event, const Handler& handler);
  void free_surface();

  std::unique_ptr<Xcb> x_;
  std::uint32_t window_ = 0;
  std::uint32_t parent_ = 0;
  bool alive_ = true;
  double scale_ = 1.0;
  std::uint32_t width_ = 0, height_ = 0;  // the window's pixel size as last told
  bool dispatching_ = false;
  bool focus_requested_ = false;
  unsigned buttons_down_ = 0;  // bit per button held
  bool capture_lost_ = false;
  // Keys pressed while ours, for auto-repeat; forgotten when the focus leaves.
  std::vector<bool> keys_down_ = std::vector<bool>(256, false);
  // presenter
  std::uint32_t* pixels_ = nullptr;
  std::uint32_t surface_width_ = 0, surface_height_ = 0;
  std::vector<std::uint32_t> heap_pixels_;  // without MIT-SHM
  int shm_id_ = -1;
  std::uint32_t shm_segment_ = 0;
};

}  // namespace korvel::platform
