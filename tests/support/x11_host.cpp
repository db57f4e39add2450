/*
 * Drives an X server over an XCB connection of its own, owning one host window and inspecting
 * other windows by id. The constructor connects, creates and maps the host; a failed connection
 * leaves window_ at 0, so callers check ok() before using the rest. Requests without a reply are
 * followed by sync(), so the server has handled them when the method returns. Queries free the
 * reply they get and turn a missing one into 0, an empty optional or an empty vector.
 */
#include "tests/support/x11_host.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace korvel::test {

X11Host::X11Host(const std::string& display, std::uint32_t width, std::uint32_t height) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even on failure, so the error has to be asked for; the
  // destructor still hands that object to xcb_disconnect.
  if (xcb_connection_has_error(conn_) != 0) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  window_ = xcb_generate_id(conn_);
  // The server reads these in the order of the mask's bits, so the background pixel must precede
  // the event mask.
  const std::uint32_t values[] = {0x202020, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 10, 10,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_, window_);
  sync();
}

X11Host::~X11Host() {
  destroy();
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

// The server handles a connection's requests in order, so waiting for the reply to this harmless
// query proves that all earlier ones were processed. The reply itself is thrown away.
void X11Host::sync() {
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void X11Host::focus_host_window() {
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
  sync();
}

void X11Host::focus_pointer_root() {
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                      XCB_CURRENT_TIME);
  sync();
}

// Clearing window_ makes a second call, such as the destructor's after an explicit one, do
// nothing.
void X11Host::destroy() {
  if (window_ == 0) return;
  xcb_destroy_window(conn_, window_);
  window_ = 0;
  sync();
}

std::uint32_t X11Host::first_child_of(std::uint32_t window) {
  xcb_query_tree_reply_t* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr);
  if (r == nullptr) return 0;
  const int n = xcb_query_tree_children_length(r);
  // Children are listed from the bottom of the stacking order up, so this is the lowest one.
  const std::uint32_t child = n > 0 ? xcb_query_tree_children(r)[0] : 0;
  std::free(r);
  return child;
}

std::uint32_t X11Host::find_top_level(const std::string& title) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  xcb_query_tree_reply_t* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root), nullptr);
  if (r == nullptr) return 0;
  std::uint32_t found = 0;
  const xcb_window_t* children = xcb_query_tree_children(r);
  // Looks only at direct children of the root. The title must match in full, and a WM_NAME of
  // another type than STRING reads as empty.
  for (int i = 0; i < xcb_query_tree_children_length(r) && found == 0; ++i) {
    if (children[i] == window_) continue;
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256),
        nullptr);
    if (p == nullptr) continue;
    const std::string name(static_cast<const char*>(xcb_get_property_value(p)),
                           static_cast<std::size_t>(xcb_get_property_value_length(p)));
    if (name == title) found = children[i];
    std::free(p);
  }
  std::free(r);
  return found;
}

void X11Host::ask_to_close(std::uint32_t window) {
  const auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    xcb_atom_t a = XCB_ATOM_NONE;
    if (r != nullptr) a = r->atom;
    std::free(r);
    return a;
  };
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = window;
  m.type = atom("WM_PROTOCOLS");
  m.data.data32[0] = atom("WM_DELETE_WINDOW");
  m.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  sync();
}

std::optional<WindowGeometry> X11Host::geometry(std::uint32_t window) {
  xcb_get_geometry_reply_t* g =
      xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
  if (g == nullptr) return std::nullopt;
  WindowGeometry out{0, g->x, g->y, g->width, g->height, false};
  std::free(g);
  // The window may vanish between these queries; then parent stays 0 or mapped stays false.
  if (xcb_query_tree_reply_t* t =
          xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr)) {
    out.parent = t->parent;
    std::free(t);
  }
  if (xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(
          conn_, xcb_get_window_attributes(conn_, window), nullptr)) {
    // Viewable means that the window and all its ancestors are mapped.
    out.mapped = a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
  }
  return out;
}

std::vector<std::uint32_t> X11Host::capture(std::uint32_t window, std::uint32_t& width,
                                            std::uint32_t& height) {
  const auto g = geometry(window);
  if (!g) return {};
  width = g->width;
  height = g->height;
  xcb_get_image_reply_t* img = xcb_get_image_reply(
      conn_,
      xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
      nullptr);
  if (img == nullptr) return {};
  std::vector<std::uint32_t> out(std::size_t{width} * height);
  const int len = xcb_get_image_data_length(img);
  // Copies only when the server sent four bytes per pixel: a 100 by 50 window needs 20000 bytes.
  if (static_cast<std::size_t>(len) >= out.size() * 4)
    std::memcpy(out.data(), xcb_get_image_data(img), out.size() * 4);
  else
    out.clear();
  std::free(img);
  for (auto& p : out) p &= 0xFFFFFF;
  return out;
}

}  // namespace korvel::test
