/*
 * Opens a fixed-size window on its own XCB connection and tells its caller when that window is
 * finished with. `create` does its requests and round trips up front; after that the caller waits
 * on `fd()` and calls `dispatch`, which drains the event queue and clears `open_` on a close
 * message, a destroyed window or a broken connection. `open_` never goes back to true, and the
 * destructor reads it to decide whether a destroy request is still due.
 */
#include "platform/x11_toplevel.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvel::platform {
namespace {

// Interns one name with a blocking round trip, creating the atom if the server lacks it. A failed
// request gives XCB_ATOM_NONE, which `create` tests before setting a property with it.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (r == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

}  // namespace

struct X11TopLevel::Xcb {
  xcb_connection_t* conn = nullptr;
  xcb_atom_t protocols = XCB_ATOM_NONE, delete_window = XCB_ATOM_NONE;
  // xcb_connect returns an object even when it fails, so the early returns in `create` release it
  // here.
  ~Xcb() {
    if (conn != nullptr) xcb_disconnect(conn);
  }
};

X11TopLevel::X11TopLevel(std::unique_ptr<Xcb> x) : x_(std::move(x)) {}

std::unique_ptr<X11TopLevel> X11TopLevel::create(const Config& config, std::string& error) {
  auto x = std::make_unique<Xcb>();
  int screen_number = 0;
  x->conn = xcb_connect(config.display, &screen_number);
  if (xcb_connection_has_error(x->conn) != 0) {
    error = "no X display can be reached";
    return nullptr;
  }
  xcb_screen_t* screen = nullptr;
  int i = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(x->conn)); it.rem > 0;
       xcb_screen_next(&it), ++i)
    if (i == screen_number) screen = it.data;
  if (screen == nullptr) {
    error = "the display has no screen " + std::to_string(screen_number);
    return nullptr;
  }
  auto w = std::unique_ptr<X11TopLevel>(new X11TopLevel(std::move(x)));
  Xcb& c = *w->x_;
  w->window_ = xcb_generate_id(c.conn);
  // X sizes are 16 bits and a zero size is an error, so 0 becomes 1 and 70000 becomes 65535.
  const std::uint32_t width =
      std::min<std::uint32_t>(std::max<std::uint32_t>(config.pixel_width, 1), 65535);
  const std::uint32_t height =
      std::min<std::uint32_t>(std::max<std::uint32_t>(config.pixel_height, 1), 65535);
  const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
  const std::uint32_t values[] = {config.background, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c.conn, XCB_COPY_FROM_PARENT, w->window_, screen->root, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
  xcb_change_property(c.conn, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, static_cast<std::uint32_t>(config.title.size()), config.title.data());
  const xcb_atom_t net_name = atom(c.conn, "_NET_WM_NAME");
  const xcb_atom_t utf8 = atom(c.conn, "UTF8_STRING");
  if (net_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
    xcb_change_property(c.conn, XCB_PROP_MODE_REPLACE, w->window_, net_name, utf8, 8,
                        static_cast<std::uint32_t>(config.title.size()), config.title.data());
  // A fixed size: minimum and maximum both the window's size (WM_NORMAL_HINTS).
  std::uint32_t hints[18] = {};
  hints[0] = (1u << 4) | (1u << 5);  // PMinSize | PMaxSize
  hints[5] = width;
  hints[6] = height;
  hints[7] = width;
  hints[8] = height;
  xcb_change_property(c.conn, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  c.protocols = atom(c.conn, "WM_PROTOCOLS");
  c.delete_window = atom(c.conn, "WM_DELETE_WINDOW");
  // Announcing WM_DELETE_WINDOW makes the window manager send a message on close; without it, it
  // may cut the whole connection instead.
  if (c.protocols != XCB_ATOM_NONE && c.delete_window != XCB_ATOM_NONE)
    xcb_change_property(c.conn, XCB_PROP_MODE_REPLACE, w->window_, c.protocols, XCB_ATOM_ATOM, 32,
                        1, &c.delete_window);
  // Mapped last, so title, size hints and protocols are in place when the window manager first
  // looks at the window.
  xcb_map_window(c.conn, w->window_);
  xcb_flush(c.conn);
  return w;
}

X11TopLevel::~X11TopLevel() {
  // When `open_` is already false no destroy is sent: the window is gone, or the server removes it
  // once `x_` closes the connection after this body.
  if (open_ && xcb_connection_has_error(x_->conn) == 0) {
    xcb_destroy_window(x_->conn, window_);
    xcb_flush(x_->conn);
  }
}

int X11TopLevel::fd() const {
  return xcb_get_file_descriptor(x_->conn);
}

bool X11TopLevel::dispatch() {
  if (xcb_connection_has_error(x_->conn) != 0) open_ = false;
  while (open_) {
    xcb_generic_event_t* e = xcb_poll_for_event(x_->conn);
    if (e == nullptr) break;
    // The top bit marks events sent by another client, as a window manager's close message is: 161
    // masked gives 33, XCB_CLIENT_MESSAGE.
    switch (e->response_type & 0x7F) {
      case XCB_CLIENT_MESSAGE: {
        const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
        if (m->type == x_->protocols && m->data.data32[0] == x_->delete_window) open_ = false;
        break;
      }
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window == window_)
          open_ = false;
        break;
      default:
        break;
    }
    std::free(e);
  }
  if (open_) xcb_flush(x_->conn);
  return open_;
}

bool x11_display_reachable(const char* display) {
  const char* name = display != nullptr ? display : std::getenv("DISPLAY");
  // An empty name counts as no display, so no connection is tried.
  if (name == nullptr || *name == '\0') return false;
  xcb_connection_t* c = xcb_connect(name, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

}  // namespace korvel::platform
