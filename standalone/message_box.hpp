// The program's message box for errors: the text always goes to standard
// error, and when an X display can be reached a small window of our own
// shows it with an error icon and an OK button, drawn with the SVG renderer,
// until the user presses OK (a click, Enter, Space or Escape) or closes the
// window. It has no owner window; what the user answers is not reported.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// [main]; returns once the box is dismissed (at once without a display).
void show_error_box(std::string_view title, std::string_view text, const char* display = nullptr);

// The box's drawing as SVG text: its size in logical pixels and the lines
// the text was wrapped into (for tests and the window). [main]
struct MessageBoxLayout {
  double width = 0.0, height = 0.0;
  double ok_x = 0.0, ok_y = 0.0, ok_width = 0.0, ok_height = 0.0;
  std::string svg;
};
MessageBoxLayout message_box_layout(std::string_view text);

}  // namespace korvel
