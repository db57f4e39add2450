/*
 * Reports an error on stderr and, where a display can be reached, in a small window that blocks
 * until dismissed. The text is wrapped and laid out into an SVG plus the OK button's rectangle;
 * the SVG is rendered once into the child window's surface and the rectangle serves the mouse
 * test. Two windows on two connections share the work: the top-level one carries the title and
 * close button, the child inside it takes drawing and input, and the loop must serve both.
 */
#include "standalone/message_box.hpp"

#include <poll.h>

#include <cstdio>
#include <vector>

#include "graphics/font.hpp"
#include "graphics/svg.hpp"
#include "platform/x11_toplevel.hpp"
#include "platform/x11_window.hpp"

namespace korvel {

// The box draws with the editor's renderer in a window of the platform's.
using namespace graphics;
using namespace platform;

namespace {

constexpr double kWidth = 480.0;      // logical pixels
constexpr double kTextX = 84.0;       // left edge of the text
constexpr double kTextWidth = 372.0;  // wrap width
constexpr double kFontSize = 14.0;
constexpr double kLineHeight = 20.0;

// Goes byte by byte; the replaced characters are ASCII, so multi-byte UTF-8 text passes unchanged.
std::string escaped(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Greedy wrapping at spaces by the shaped width of each candidate line.
std::vector<std::string> wrap(std::string_view text, FontDatabase* fonts) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string word(text.substr(i, j - i));
    const std::string candidate = line.empty() ? word : line + " " + word;
    // Without fonts 7.5 pixels a byte is assumed, so 49 bytes fit a line (367.5) and 50 (375) do
    // not.
    const double width =
        fonts != nullptr ? fonts->shape(candidate, kFontSize).advance : candidate.size() * 7.5;
    // A word wider than the limit still gets a line of its own, as an empty line always accepts
    // one. Empty text gives no lines at all.
    if (!line.empty() && width > kTextWidth) {
      lines.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
    i = j + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Drops the fraction, so coordinates are written as whole pixels.
std::string number(double v) {
  return std::to_string(static_cast<long long>(v));
}

MessageBoxLayout layout_with(std::string_view text, FontDatabase* fonts) {
  const std::vector<std::string> lines = wrap(text, fonts);
  MessageBoxLayout l;
  l.width = kWidth;
  const double text_bottom = 30.0 + kLineHeight * static_cast<double>(lines.size());
  l.ok_width = 90.0;
  l.ok_height = 30.0;
  l.ok_x = kWidth - 24.0 - l.ok_width;
  // The 76 keeps the button below the icon, whose disc ends at 70. One line ends at 50, so the
  // button sits at 94 and the height is 142; three lines end at 90, giving 108 and 156.
  l.ok_y = std::max(text_bottom, 76.0) + 18.0;
  l.height = l.ok_y + l.ok_height + 18.0;
  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(l.width) + "\" height=\"" +
       number(l.height) + "\">";
  s += "<rect x=\"0\" y=\"0\" width=\"" + number(l.width) + "\" height=\"" + number(l.height) +
       "\" fill=\"#F0F0F0\"/>";
  // The error icon: a red disc with a white cross.
  s += "<circle cx=\"44\" cy=\"50\" r=\"20\" fill=\"#C62828\"/>";
  s += "<path d=\"M36 42 L52 58 M52 42 L36 58\" stroke=\"#FFFFFF\" stroke-width=\"4\" "
       "stroke-linecap=\"round\" fill=\"none\"/>";
  for (std::size_t i = 0; i < lines.size(); ++i)
    s += "<text x=\"" + number(kTextX) + "\" y=\"" + number(44.0 + kLineHeight * i) +
         "\" font-size=\"14\" fill=\"#202020\">" + escaped(lines[i]) + "</text>";
  s += "<rect x=\"" + number(l.ok_x) + "\" y=\"" + number(l.ok_y) + "\" width=\"" +
       number(l.ok_width) + "\" height=\"" + number(l.ok_height) +
       "\" rx=\"4\" fill=\"#FAFAFA\" stroke=\"#0078D4\" stroke-width=\"2\"/>";
  s += "<text x=\"" + number(l.ok_x + l.ok_width / 2) + "\" y=\"" + number(l.ok_y + 20) +
       "\" font-size=\"14\" text-anchor=\"middle\" fill=\"#202020\">OK</text>";
  s += "</svg>";
  l.svg = std::move(s);
  return l;
}

// Shows the box until dismissed; false when no window could be made.
bool show_window(std::string_view title, std::string_view text, const char* display) {
  auto fonts = FontDatabase::with_embedded_font();
  const MessageBoxLayout l = layout_with(text, fonts.get());
  const auto w = static_cast<std::uint32_t>(l.width), h = static_cast<std::uint32_t>(l.height);
  std::string error;
  X11TopLevel::Config top_config;
  top_config.title = std::string(title);
  top_config.pixel_width = w;
  top_config.pixel_height = h;
  top_config.background = 0xF0F0F0;
  top_config.display = display;
  auto top = X11TopLevel::create(top_config, error);
  if (!top) return false;
  X11Window::Config config;
  config.parent = top->id();
  config.pixel_width = w;
  config.pixel_height = h;
  config.title = std::string(title);
  config.background = 0xF0F0F0;
  config.display = display;
  auto window = X11Window::create(config, error);
  if (!window || !window->resize_surface(w, h)) return false;

  // Drawn once: the box never changes.
  SvgOptions options;
  options.fonts = fonts.get();
  const SvgParse parsed = parse_svg(l.svg, options);
  auto pixmap = Pixmap::create(w, h);
  if (parsed.ok && pixmap) {
    SvgRenderer renderer;
    renderer.render(parsed.document, *pixmap, Transform{});
    // Reads four bytes a pixel and drops the fourth: C6 28 28 FF becomes 0x00C62828. The surface
    // was sized to w by h above, so both buffers hold the same count of pixels.
    const std::uint8_t* p = pixmap->data();
    std::uint32_t* out = window->surface();
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i, p += 4)
      out[i] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
  window->present();

  bool done = false;
  // Starts outside the button. The child window sends a move ahead of each button event, so the
  // release is tested at its own position.
  double x = -1.0, y = -1.0;
  const auto handler = [&](const WindowEvent& event) {
    if (const auto* m = std::get_if<CursorMoved>(&event)) {
      x = m->x;
      y = m->y;
    } else if (const auto* b = std::get_if<ButtonReleased>(&event)) {
      if (b->button == MouseButton::left && x >= l.ok_x && x < l.ok_x + l.ok_width && y >= l.ok_y &&
          y < l.ok_y + l.ok_height)
        done = true;
    } else if (const auto* k = std::get_if<KeyEvent>(&event)) {
      const auto* named = std::get_if<NamedKey>(&k->key);
      const auto* typed = std::get_if<std::string>(&k->key);
      if (k->pressed &&
          ((named != nullptr && (*named == NamedKey::enter || *named == NamedKey::escape)) ||
           (typed != nullptr && *typed == " ")))
        done = true;
    } else if (std::holds_alternative<WindowRender>(event)) {
      window->present();
    } else if (std::holds_alternative<WindowWillClose>(event)) {
      done = true;
    }
    return EventAnswer::captured;
  };
  window->request_focus();
  while (!done) {
    pollfd fds[2] = {{top->fd(), POLLIN, 0}, {window->fd(), POLLIN, 0}};
    // An event may already sit in XCB's own queue, read in while `present` waited for its reply,
    // and then the descriptor stays quiet. The 100 ms limit bounds that delay, and both windows
    // are dispatched whatever poll returns.
    poll(fds, 2, 100);
    // A close by the window manager ends the loop here and does not pass through the handler.
    if (!top->dispatch()) break;
    if (!window->dispatch(handler)) break;
  }
  return true;
}

}  // namespace

// Builds the same layout as the window does, but needs no display.
MessageBoxLayout message_box_layout(std::string_view text) {
  auto fonts = FontDatabase::with_embedded_font();
  return layout_with(text, fonts.get());
}

void show_error_box(std::string_view title, std::string_view text, const char* display) {
  // Written before any window is tried, so the message is out even without a display. The
  // precision arguments are needed because a string_view need not end in a zero byte.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  if (!x11_display_reachable(display)) return;
  show_window(title, text, display);
}

}  // namespace korvel
