// For tests under Xvfb: a host's top-level window on a connection of the
// test's own, what the server shows in any window (read back as 0RGB), and
// the geometry of a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace korvel::test {

struct WindowGeometry {
  std::uint32_t parent = 0;
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool mapped = false;
};

class X11Host {
 public:
  // Connects to `display` and maps a top-level window of the given size.
  X11Host(const std::string& display, std::uint32_t width, std::uint32_t height);
  ~X11Host();
  X11Host(const X11Host&) = delete;
  X11Host& operator=(const X11Host&) = delete;

  bool ok() const { return window_ != 0; }
  std::uint32_t window() const { return window_; }
  // The first child of the host window (or of `window`), or 0.
  std::uint32_t first_child() { return first_child_of(window_); }
  std::uint32_t first_child_of(std::uint32_t window);
  // Another program's top-level window with this title (WM_NAME), or 0.
  std::uint32_t find_top_level(const std::string& title);
  // Asks a top-level window to close as a window manager's close button
  // does (WM_DELETE_WINDOW).
  void ask_to_close(std::uint32_t window);
  std::optional<WindowGeometry> geometry(std::uint32_t window);
  // The window's pixels as 0RGB words, row by row; empty when unreadable.
  std::vector<std::uint32_t> capture(std::uint32_t window, std::uint32_t& width,
                                     std::uint32_t& height);
  // Gives the keyboard focus to the host window, as a window manager does to
  // the active top-level; or to whichever window the pointer is in (X's
  // PointerRoot), as a fresh server without a window manager has it.
  void focus_host_window();
  void focus_pointer_root();
  // Destroys the host window (and everything inside it).
  void destroy();
  void sync();

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t window_ = 0;
};

}  // namespace korvel::test
