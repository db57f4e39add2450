/*
 * Puts a child window inside a host's window and turns X events into the shell's window events.
 * `create` checks the display, makes the window and loads the keymap; afterwards `dispatch` polls
 * the queue, passes each event to `translate`, and takes a focus requested by the handler between
 * two events. `translate` keeps the size, held buttons, held keys and `alive_` in step with the
 * server, and updates them before calling the handler, so queries made from inside it see the new
 * state. Drawing is separate: `resize_surface` supplies the buffer, the caller fills it, `present`
 * sends it.
 */
#include "platform/x11_window.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace korvel::platform {
namespace {

// At four bytes a pixel, a surface of 8192 by 8192 is exactly at this limit and still accepted.
constexpr std::size_t kMaxSurfaceBytes = std::size_t{1} << 28;

// Owns a reply that XCB allocated with malloc. Copying one would free the same pointer twice, so
// it stays a local.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* ptr) : p(ptr) {}
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// X reports the modifiers as they were just before the event, so the press of Shift itself comes
// without shift. The values fill the fields of Modifiers by position, so their order matters.
Modifiers modifiers_of(std::uint16_t state) {
  return {(state & XCB_MOD_MASK_SHIFT) != 0, (state & XCB_MOD_MASK_CONTROL) != 0,
          (state & XCB_MOD_MASK_1) != 0, (state & XCB_MOD_MASK_4) != 0};
}

}  // namespace

struct X11Window::Xcb {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  bool shm = false;
  std::uint32_t max_request_bytes = 0;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  xcb_atom_t wm_name = XCB_ATOM_WM_NAME;

  ~Xcb() {
    if (state != nullptr) xkb_state_unref(state);
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    if (xkb != nullptr) xkb_context_unref(xkb);
    if (conn != nullptr) xcb_disconnect(conn);
  }
};

X11Window::X11Window(std::unique_ptr<Xcb> x) : x_(std::move(x)) {}

// The tests that can refuse the display or parent come first, while only `x` exists; its
// destructor closes the connection on each early return. Once the window object owns `x`, missing
// keyboard or shared-memory support only reduces what is offered and no longer fails.
std::unique_ptr<X11Window> X11Window::create(const Config& config, std::string& error) {
  auto x = std::make_unique<Xcb>();
  int screen_number = 0;
  x->conn = xcb_connect(config.display, &screen_number);
  if (xcb_connection_has_error(x->conn) != 0) {
    error = "no X display can be reached";
    return nullptr;
  }
  // The parent's screen, found through its root window.
  Freed<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(x->conn, xcb_get_geometry(x->conn, config.parent), nullptr));
  if (!geometry) {
    error = "the parent window does not exist";
    return nullptr;
  }
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(x->conn)); it.rem > 0; xcb_screen_next(&it))
    if (it.data->root == geometry->root) x->screen = it.data;
  if (x->screen == nullptr) {
    error = "the parent window's screen is unknown";
    return nullptr;
  }
  // The presenter writes 32-bit 0RGB words in this machine's byte order.
  const xcb_setup_t* setup = xcb_get_setup(x->conn);
  bool format_ok = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f))
    if (f.data->depth == x->screen->root_depth && f.data->bits_per_pixel == 32) format_ok = true;
  if (!format_ok || x->screen->root_depth < 24 ||
      setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    error = "the display has no 32-bit true-colour format";
    return nullptr;
  }
  // The server's limit counts four-byte units; a limit of 65535 units becomes 262140 bytes.
  x->max_request_bytes = xcb_get_maximum_request_length(x->conn) * 4;

  auto w = std::unique_ptr<X11Window>(new X11Window(std::move(x)));
  Xcb& c = *w->x_;
  w->parent_ = config.parent;
  w->scale_ = config.scale;
  w->width_ = std::max<std::uint32_t>(config.pixel_width, 1);
  w->height_ = std::max<std::uint32_t>(config.pixel_height, 1);
  w->window_ = xcb_generate_id(c.conn);
  const std::uint32_t mask =
      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
  // The values follow the mask bits from lowest to highest. Border pixel and colormap are given
  // because the host's window may have another depth or visual than the root, and the inherited
  // defaults would then be a match error.
  const std::uint32_t values[] = {config.background, 0,
                                  XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                      XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                      XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                      XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_FOCUS_CHANGE |
                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                                  c.screen->default_colormap};
  xcb_create_window(c.conn, c.screen->root_depth, w->window_, config.parent, 0, 0,
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(w->width_, 65535)),
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(w->height_, 65535)), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen->root_visual, mask, values);
  xcb_change_property(c.conn, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING,
                      8, static_cast<std::uint32_t>(config.title.size()), config.title.data());
  c.gc = xcb_generate_id(c.conn);
  xcb_create_gc(c.conn, c.gc, w->window_, 0, nullptr);

  // Keys: the core keyboard's keymap, and auto-repeat that sends presses
  // only (no release between repeats) for this client.
  if (xkb_x11_setup_xkb_extension(
          c.conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
          XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) != 0) {
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c.conn);
    // If the context, device, keymap or state can't be had, `state` stays null and `translate`
    // reports keys as NamedKey::other.
    c.xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (c.xkb != nullptr && device >= 0) {
      c.keymap = xkb_x11_keymap_new_from_device(c.xkb, c.conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (c.keymap != nullptr) c.state = xkb_x11_state_new_from_device(c.keymap, c.conn, device);
    }
    // Passed as both the change mask and the value, which switches it on. With release and press
    // pairs instead, each release would clear the held-key entry and no press would count as a
    // repeat.
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    Freed<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        c.conn, xcb_xkb_per_client_flags(c.conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0),
        nullptr));
  }
  // MIT-SHM only when the server is on this machine (it answers and can
  // attach our segment; checked per surface).
  Freed<xcb_shm_query_version_reply_t> shm(
      xcb_shm_query_version_reply(c.conn, xcb_shm_query_version(c.conn), nullptr));
  c.shm = static_cast<bool>(shm);
  xcb_map_window(c.conn, w->window_);
  xcb_flush(c.conn);
  return w;
}

X11Window::~X11Window() {
  // The surface goes first, since detaching shared memory needs the connection. When `alive_` is
  // false the window is gone or the connection broken, so no destroy request is sent.
  free_surface();
  if (x_->conn != nullptr && alive_) {
    xcb_destroy_window(x_->conn, window_);
    xcb_flush(x_->conn);
  }
}

int X11Window::fd() const {
  return xcb_get_file_descriptor(x_->conn);
}

bool X11Window::dispatch(const Handler& handler) {
  if (xcb_connection_has_error(x_->conn) != 0) {
    // Clearing `alive_` first makes the will close event come once, however often a broken
    // connection is dispatched.
    if (alive_) {
      alive_ = false;
      handler(WindowWillClose{});
    }
    return false;
  }
  dispatching_ = true;
  while (xcb_generic_event_t* e = xcb_poll_for_event(x_->conn)) {
    translate(e, handler);
    std::free(e);
    if (focus_requested_ && alive_) {
      focus_requested_ = false;
      focus(window_);
    }
  }
  dispatching_ = false;
  xcb_flush(x_->conn);
  return alive_;
}

void X11Window::translate(const void* raw, const Handler& handler) {
  const auto* e = static_cast<const xcb_generic_event_t*>(raw);
  const auto logical = [this](std::int16_t v) { return v / scale_; };
  switch (e->response_type & 0x7F) {
    case 0:  // an error of an unchecked request (a focus on an unmapped window): ignored
      return;
    case XCB_EXPOSE:
      if (reinterpret_cast<const xcb_expose_event_t*>(e)->count == 0) handler(WindowRender{});
      return;
    case XCB_CONFIGURE_NOTIFY: {
      const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(e);
      // A mere move leaves the size as it was and is dropped. The first size is stored by
      // `create`, so it causes no resize event either.
      if (c->window != window_ || (c->width == width_ && c->height == height_)) return;
      width_ = c->width;
      height_ = c->height;
      handler(WindowResized{width_ / scale_, height_ / scale_, width_, height_});
      return;
    }
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<const xcb_destroy_notify_event_t*>(e)->window == window_ && alive_) {
        alive_ = false;  // the host destroyed its window with ours inside
        handler(WindowWillClose{});
      }
      return;
    case XCB_FOCUS_IN: {
      const auto* f = reinterpret_cast<const xcb_focus_in_event_t*>(e);
      if (f->mode == XCB_NOTIFY_MODE_NORMAL || f->mode == XCB_NOTIFY_MODE_WHILE_GRABBED)
        handler(WindowFocused{});
      return;
    }
    case XCB_FOCUS_OUT: {
      const auto* f = reinterpret_cast<const xcb_focus_out_event_t*>(e);
      // A keyboard grab that starts while a button is held is taken as the loss of the mouse too.
      // This runs before the returns below, so no detail can hide it.
      if (f->mode == XCB_NOTIFY_MODE_GRAB) capture_lost_ = capture_lost_ || buttons_down_ != 0;
      // Detail Pointer: keys reached us as the window under the pointer (the
      // focus on an ancestor, or following the pointer). When the focus has
      // moved onto our own window (we took it), nothing was lost.
      if (f->detail == XCB_NOTIFY_DETAIL_POINTER && focused_window() == window_) return;
      // Detail Inferior means the focus went to a child of this window, so it hasn't left.
      if (f->detail == XCB_NOTIFY_DETAIL_INFERIOR) return;
      // The releases of the keys held now go where the focus went (or to a
      // grab's owner), so the held-key table forgets them: the next press of
      // such a key after the focus comes back is a press, not a repeat.
      std::fill(keys_down_.begin(), keys_down_.end(), false);
      if (f->mode == XCB_NOTIFY_MODE_NORMAL || f->mode == XCB_NOTIFY_MODE_WHILE_GRABBED)
        handler(WindowUnfocused{});
      return;
    }
    case XCB_ENTER_NOTIFY:
    case XCB_LEAVE_NOTIFY: {
      const auto* c = reinterpret_cast<const xcb_enter_notify_event_t*>(e);
      // Another client's active grab takes the pointer from our implicit one.
      if (c->mode == XCB_NOTIFY_MODE_GRAB && buttons_down_ != 0) capture_lost_ = true;
      if ((e->response_type & 0x7F) == XCB_ENTER_NOTIFY)
        handler(CursorEntered{});
      else
        handler(CursorLeft{});
      return;
    }
    case XCB_MOTION_NOTIFY: {
      const auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
      handler(CursorMoved{logical(m->event_x), logical(m->event_y), modifiers_of(m->state)});
      return;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
      const bool press = (e->response_type & 0x7F) == XCB_BUTTON_PRESS;
      const Modifiers mods = modifiers_of(b->state);
      // The pointer's place first, as a move: a press may come without one.
      handler(CursorMoved{logical(b->event_x), logical(b->event_y), mods});
      // Wheel notches come as button presses and releases. They return here so that they never
      // enter `buttons_down_`; the release is dropped, and buttons 6 and 7 yield only the move
      // sent above.
      if (b->detail >= 4 && b->detail <= 7) {  // wheel notches: 4 up, 5 down, 6 / 7 sideways
        if (press && b->detail <= 5)
          handler(WheelScrolled{b->detail == 4 ? 1.0 : -1.0, 0.0, false, mods});
        return;
      }
      MouseButton button;
      switch (b->detail) {
        case 1:
          button = MouseButton::left;
          break;
        case 2:
          button = MouseButton::middle;
          break;
        case 3:
          button = MouseButton::right;
          break;
        case 8:
          button = MouseButton::back;
          break;
        case 9:
          button = MouseButton::forward;
          break;
        default:
          return;
      }
      const unsigned bit = 1u << static_cast<unsigned>(button);
      if (press) {
        // Only the first button of a new grab clears the loss. If another client took the pointer
        // while left was held, pressing right as well leaves `has_capture` false.
        if (buttons_down_ == 0) capture_lost_ = false;
        buttons_down_ |= bit;
        handler(ButtonPressed{button, mods});
      } else {
        buttons_down_ &= ~bit;
        handler(ButtonReleased{button, mods});
      }
      return;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
      const bool press = (e->response_type & 0x7F) == XCB_KEY_PRESS;
      KeyEvent key;
      key.modifiers = modifiers_of(k->state);
      key.pressed = press;
      // The entry is read before it is overwritten: the first press finds false, the next one
      // without a release finds true and is a repeat. A keycode is one byte, so it fits the 256
      // entries.
      key.repeat = press && keys_down_[k->detail];
      keys_down_[k->detail] = press;
      key.key = NamedKey::other;
      // For a state of 0x2001 the low byte gives Shift, and bits 13 and 14 give layout index 1,
      // passed as the locked layout.
      if (x_->state != nullptr) {
        // The event's own modifier and group bits decide the level, so the
        // keymap state needs no separate tracking.
        xkb_state_update_mask(x_->state, k->state & 0xFF, 0, 0, 0, 0, (k->state >> 13) & 3);
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(x_->state, k->detail);
        switch (sym) {
          case XKB_KEY_Return:
          case XKB_KEY_KP_Enter:
            key.key = NamedKey::enter;
            break;
          case XKB_KEY_Escape:
            key.key = NamedKey::escape;
            break;
          case XKB_KEY_BackSpace:
            key.key = NamedKey::backspace;
            break;
          case XKB_KEY_Delete:
          case XKB_KEY_KP_Delete:
            key.key = NamedKey::delete_key;
            break;
          case XKB_KEY_Tab:
          case XKB_KEY_ISO_Left_Tab:
            key.key = NamedKey::tab;
            break;
          case XKB_KEY_Left:
          case XKB_KEY_KP_Left:
            key.key = NamedKey::arrow_left;
            break;
          case XKB_KEY_Up:
          case XKB_KEY_KP_Up:
            key.key = NamedKey::arrow_up;
            break;
          case XKB_KEY_Right:
          case XKB_KEY_KP_Right:
            key.key = NamedKey::arrow_right;
            break;
          case XKB_KEY_Down:
          case XKB_KEY_KP_Down:
            key.key = NamedKey::arrow_down;
            break;
          default: {
            // The keysym's own character: Control does not turn it into a
            // control code, so Control+A is the text "a" with Control.
            const std::uint32_t c = xkb_keysym_to_utf32(sym);
            // Bars the control ranges, and 0, which means the keysym has no character: 0xE9 (e
            // acute) becomes text, while a bare Shift stays NamedKey::other.
            if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) key.key = utf8_of(c);
          }
        }
      }
      handler(key);
      return;
    }
    default:
      return;
  }
}

// Waits for the server's answer. A failed request reads as 0, like no focus, and 1 is X's value
// for a focus that follows the pointer.
std::uint32_t X11Window::focused_window() {
  Freed<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(x_->conn, xcb_get_input_focus(x_->conn), nullptr));
  return r ? r->focus : 0;
}

// For a window that is gone the server answers with an error, which leaves the reply null. The
// answer can soon be out of date, since other clients may destroy the window.
bool X11Window::window_exists(std::uint32_t window) {
  if (window == 0) return false;
  Freed<xcb_get_window_attributes_reply_t> r(xcb_get_window_attributes_reply(
      x_->conn, xcb_get_window_attributes(x_->conn, window), nullptr));
  return static_cast<bool>(r);
}

// Inside a dispatch only a flag is set, so several requests during one event cause one focus
// change, made after the handler has returned.
void X11Window::request_focus() {
  if (dispatching_) {
    focus_requested_ = true;
  } else {
    focus(window_);
  }
}

void X11Window::focus(std::uint32_t window) {
  // If the target isn't viewable the server refuses; the error comes back through the event queue,
  // where `translate` drops it. Should the window later be hidden, Parent passes the focus to its
  // nearest viewable ancestor.
  xcb_set_input_focus(x_->conn, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  xcb_flush(x_->conn);
}

void X11Window::release_capture() {
  xcb_ungrab_pointer(x_->conn, XCB_CURRENT_TIME);
  xcb_flush(x_->conn);
  // Cleared by hand because, with the grab gone, the release may be delivered elsewhere. If one
  // still arrives it clears a bit that is already 0.
  buttons_down_ = 0;
}

void X11Window::set_visible(bool visible) {
  if (!alive_) return;
  if (visible) {
    xcb_map_window(x_->conn, window_);
  } else {
    xcb_unmap_window(x_->conn, window_);
  }
  xcb_flush(x_->conn);
}

void X11Window::set_pixel_size(std::uint32_t width, std::uint32_t height, double scale) {
  // `width_` and `height_` keep their old values here: the configure event then differs from them,
  // and `translate` sends the resized event with the new scale.
  scale_ = scale;
  const std::uint32_t values[] = {
      std::min<std::uint32_t>(std::max<std::uint32_t>(width, 1), 65535),
      std::min<std::uint32_t>(std::max<std::uint32_t>(height, 1), 65535)};
  xcb_configure_window(x_->conn, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       values);
  xcb_flush(x_->conn);
}

// Pointers from `surface()` are dead after this. `shm_id_` tells which kind of buffer is held: 0
// or more for shared memory, -1 for the heap vector or none.
void X11Window::free_surface() {
  if (shm_id_ >= 0) {
    xcb_shm_detach(x_->conn, shm_segment_);
    xcb_flush(x_->conn);
    shmdt(pixels_);
    shm_id_ = -1;
  }
  heap_pixels_.clear();
  heap_pixels_.shrink_to_fit();
  pixels_ = nullptr;
  surface_width_ = surface_height_ = 0;
}

bool X11Window::resize_surface(std::uint32_t width, std::uint32_t height) {
  // A refusal returns before the old buffer is touched, so it stays usable. Widening to size_t
  // before multiplying keeps the product from wrapping in 32 bits.
  if (width == 0 || height == 0 || width > 65535 || height > 65535 ||
      std::size_t{width} * height * 4 > kMaxSurfaceBytes)
    return false;
  // The same size keeps the buffer with its contents; a new size starts from zeroed pixels.
  if (pixels_ != nullptr && width == surface_width_ && height == surface_height_) return true;
  free_surface();
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (x_->shm) {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* at = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (at != reinterpret_cast<void*>(-1)) {
      const std::uint32_t segment = xcb_generate_id(x_->conn);
      xcb_generic_error_t* err = xcb_request_check(
          x_->conn, xcb_shm_attach_checked(x_->conn, segment, static_cast<std::uint32_t>(id), 0));
      // Marked for removal straight after the attach attempt, so a later crash leaves no segment
      // behind. Marked any earlier, the server's attach might fail.
      shmctl(id, IPC_RMID, nullptr);  // freed once both sides let go
      if (err == nullptr) {
        pixels_ = static_cast<std::uint32_t*>(at);
        shm_id_ = id;
        shm_segment_ = segment;
      } else {
        std::free(err);
        shmdt(at);
        x_->shm = false;  // a server elsewhere cannot see our memory
      }
    } else if (id >= 0) {
      // The segment was made but couldn't be mapped here, so it is removed at once. `shm` stays
      // true, and the next new size tries again.
      shmctl(id, IPC_RMID, nullptr);
    }
  }
  if (pixels_ == nullptr) {
    heap_pixels_.assign(std::size_t{width} * height, 0);
    pixels_ = heap_pixels_.data();
  }
  surface_width_ = width;
  surface_height_ = height;
  return true;
}

bool X11Window::present() {
  if (pixels_ == nullptr || !alive_) return false;
  const auto w = static_cast<std::uint16_t>(surface_width_);
  const auto h = static_cast<std::uint16_t>(surface_height_);
  if (shm_id_ >= 0) {
    xcb_shm_put_image(x_->conn, window_, x_->gc, w, h, 0, 0, w, h, 0, 0, x_->screen->root_depth,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shm_segment_, 0);
  } else {
    // Bands of rows that fit one request.
    const std::size_t row_bytes = std::size_t{surface_width_} * 4;
    // 64 bytes are set aside for the request header. With a limit of 262140 bytes and rows of 480
    // pixels (1920 bytes), 136 rows fit, so a height of 142 goes out as 136 and 6 rows.
    const std::size_t room = x_->max_request_bytes > 64 ? x_->max_request_bytes - 64 : 0;
    const std::size_t rows = std::max<std::size_t>(1, room / row_bytes);
    // `rows` is at least 1 so the loop advances; a single row too long for a request is refused
    // here, before anything is sent.
    if (row_bytes > room) return false;
    for (std::size_t y = 0; y < surface_height_; y += rows) {
      const std::size_t n = std::min<std::size_t>(rows, surface_height_ - y);
      xcb_put_image(x_->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, x_->gc, w,
                    static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y), 0,
                    x_->screen->root_depth, static_cast<std::uint32_t>(n * row_bytes),
                    reinterpret_cast<const std::uint8_t*>(pixels_ + y * surface_width_));
    }
  }
  // A round trip: the server has read the pixels before the caller writes
  // the next frame into the shared buffer.
  Freed<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(x_->conn, xcb_get_input_focus(x_->conn), nullptr));
  return xcb_connection_has_error(x_->conn) == 0;
}

}  // namespace korvel::platform
