// A top-level X11 window of a program's own (XCB, a connection of its own):
// titled, of a fixed pixel size, closed by the window manager's close button
// (WM_DELETE_WINDOW). Other windows (the editor's, a dialog's contents)
// become its children through `id()`. The caller serves `fd()` from its run
// loop by calling `dispatch`. Everything is [main].
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korvel::platform {

class X11TopLevel {
 public:
  struct Config {
    std::string title = "Korvel";
    std::uint32_t pixel_width = 1, pixel_height = 1;
    std::uint32_t background = 0x000000;  // 0RGB
    const char* display = nullptr;        // null: $DISPLAY
  };

  // Connects, creates the window on the default screen and maps it. None,
  // with the reason, when no display can be reached.
  static std::unique_ptr<X11TopLevel> create(const Config& config, std::string& error);
  ~X11TopLevel();
  X11TopLevel(const X11TopLevel&) = delete;
  X11TopLevel& operator=(const X11TopLevel&) = delete;

  std::uint32_t id() const { return window_; }
  int fd() const;
  // Handles the queued events; false once the user closed the window, it was
  // destroyed or the connection broke.
  bool dispatch();
  bool open() const { return open_; }

 private:
  struct Xcb;
  explicit X11TopLevel(std::unique_ptr<Xcb> x);
  std::unique_ptr<Xcb> x_;
  std::uint32_t window_ = 0;
  bool open_ = true;
};

// True when an X display can be reached ($DISPLAY or `display`). [main]
bool x11_display_reachable(const char* display = nullptr);

}  // namespace korvel::platform
