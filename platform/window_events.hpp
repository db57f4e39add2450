// The events a window shell hands to its window's handler: window events
// (resized, focused, unfocused, will close, render), mouse events with the
// position in logical window pixels, and key events with a named key or text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace korvel::platform {

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;   // Alt (X11 Mod1); AltGr is none of these
  bool meta = false;  // the logo key (X11 Mod4)
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class NamedKey : std::uint8_t {
  enter,
  escape,
  backspace,
  tab,
  arrow_left,
  arrow_up,
  arrow_right,
  arrow_down,
  delete_key,  // Delete (forward delete)
  other,       // a key without text that the editor does not name (F-keys, Home, ...)
};

// A key: named, or the text it types (UTF-8, one or more characters).
using Key = std::variant<NamedKey, std::string>;

struct KeyEvent {
  Key key;
  Modifiers modifiers;
  bool pressed = true;
  bool repeat = false;  // the system's auto-repeat of a held key
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class MouseButton : std::uint8_t { left, right, middle, back, forward };

struct WindowResized {
  double logical_width = 0.0, logical_height = 0.0;
  std::uint32_t pixel_width = 0, pixel_height = 0;
};
struct WindowFocused {};
struct WindowUnfocused {};
struct WindowWillClose {};
struct WindowRender {};  // the window's contents were lost and must be drawn (Expose)

struct CursorMoved {
  double x = 0.0, y = 0.0;  // logical window pixels
  Modifiers modifiers;
};
struct ButtonPressed {
  MouseButton button = MouseButton::left;
  Modifiers modifiers;
};
struct ButtonReleased {
  MouseButton button = MouseButton::left;
  Modifiers modifiers;
};
// One wheel step: in lines (one notch is 1, upwards positive), or in pixels.
struct WheelScrolled {
  double lines = 0.0;
  double pixels = 0.0;
  bool in_pixels = false;
  Modifiers modifiers;
};
struct CursorEntered {};
struct CursorLeft {};

using WindowEvent = std::variant<WindowResized, WindowFocused, WindowUnfocused, WindowWillClose,
                                 WindowRender, CursorMoved, ButtonPressed, ButtonReleased,
                                 WheelScrolled, CursorEntered, CursorLeft, KeyEvent>;

// What the handler did with an event.
enum class EventAnswer : std::uint8_t { captured, ignored };

// Decodes the first character of UTF-8 text (U+FFFD for a broken one) and
// encodes one character. [any]
char32_t first_char(const std::string& utf8);
std::string utf8_of(char32_t c);

}  // namespace korvel::platform
