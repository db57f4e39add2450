// The X11 window shell under a private Xvfb: the child window in its parent,
// Expose as the render event, presenting pixels, pointer and wheel events at
// the scale factor, the implicit grab as capture, keys with text, modifiers
// and auto-repeat, focus (a key released while the focus was away), resizing,
// and the parent going away.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/x11_window.hpp"
#include "tests/support/x11_host.hpp"
#include "tests/support/xvfb.hpp"

namespace korvel::platform {
namespace {

using korvel::test::X11Host;
using korvel::test::Xvfb;

struct X11Shell : ::testing::Test {
  static Xvfb* server;
  static void SetUpTestSuite() { server = new Xvfb(); }
  static void TearDownTestSuite() { delete server; }

  void SetUp() override {
    ASSERT_TRUE(server->ok()) << "Xvfb did not start";
    host = std::make_unique<X11Host>(server->display(), 900, 700);
    ASSERT_TRUE(host->ok());
  }

  std::unique_ptr<X11Window> open(double scale = 2.0, std::uint32_t w = 400,
                                  std::uint32_t h = 300) {
    X11Window::Config c;
    c.parent = host->window();
    c.pixel_width = w;
    c.pixel_height = h;
    c.scale = scale;
    c.display = server->display().c_str();
    std::string error;
    auto window = X11Window::create(c, error);
    EXPECT_NE(window, nullptr) << error;
    return window;
  }

  // Dispatches events into `events` until `done` holds or `limit` passes.
  bool pump(X11Window& w, const std::function<bool()>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      w.dispatch([this](const WindowEvent& e) {
        events.push_back(e);
        return EventAnswer::captured;
      });
      if (done()) return true;
      pollfd p{w.fd(), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return false;
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
  template <class T>
  bool seen() const {
    return !all<T>().empty();
  }

  std::unique_ptr<X11Host> host;
  std::vector<WindowEvent> events;
};
Xvfb* X11Shell::server = nullptr;

TEST(X11ShellRefusals, NoDisplayOrNoParentGivesNoWindow) {
  X11Window::Config c;
  c.display = ":9999";
  c.parent = 1;
  std::string error;
  EXPECT_EQ(X11Window::create(c, error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(X11Shell, TheChildWindowSitsInTheParentAtItsPixelSize) {
  auto w = open(2.0, 400, 300);
  ASSERT_NE(w, nullptr);
  host->sync();
  const auto g = host->geometry(w->id());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->parent, host->window());
  EXPECT_EQ(g->x, 0);
  EXPECT_EQ(g->y, 0);
  EXPECT_EQ(g->width, 400u);
  EXPECT_EQ(g->height, 300u);
  EXPECT_TRUE(g->mapped);
  EXPECT_EQ(host->first_child(), w->id());
  std::string error;
  X11Window::Config bad;
  bad.parent = 0x7FFFFF;  // no such window
  bad.display = server->display().c_str();
  EXPECT_EQ(X11Window::create(bad, error), nullptr);
}

TEST_F(X11Shell, ExposeRendersAndPresentedPixelsReachTheScreen) {
  auto w = open(1.0, 64, 32);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowRender>(); }));
  EXPECT_FALSE(w->resize_surface(0, 10));
  ASSERT_TRUE(w->resize_surface(64, 32));
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) w->surface()[y * 64 + x] = x < 32 ? 0xED6C46 : 0x17191A;
  ASSERT_TRUE(w->present());
  std::uint32_t cw = 0, ch = 0;
  const auto shown = host->capture(w->id(), cw, ch);
  ASSERT_EQ(shown.size(), 64u * 32u);
  EXPECT_EQ(shown[5 * 64 + 3], 0xED6C46u);
  EXPECT_EQ(shown[20 * 64 + 50], 0x17191Au);
}

TEST_F(X11Shell, PointerEventsComeInLogicalPixelsWithTheCapture) {
  auto w = open(2.0, 400, 300);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowRender>(); }));
  const std::string id = std::to_string(w->id());
  ASSERT_EQ(server->xdotool({"mousemove", "--window", id, "40", "20", "mousedown", "1"}), 0);
  ASSERT_TRUE(pump(*w, [&] { return seen<ButtonPressed>(); }));
  EXPECT_TRUE(w->has_capture());
  const auto moves = all<CursorMoved>();
  ASSERT_FALSE(moves.empty());
  EXPECT_DOUBLE_EQ(moves.back().x, 20.0);
  EXPECT_DOUBLE_EQ(moves.back().y, 10.0);
  EXPECT_EQ(all<ButtonPressed>()[0].button, MouseButton::left);
  ASSERT_EQ(server->xdotool({"mouseup", "1"}), 0);
  ASSERT_TRUE(pump(*w, [&] { return seen<ButtonReleased>(); }));
  EXPECT_FALSE(w->has_capture());
  // Wheel notches are lines, upwards positive; no press or release for them.
  events.clear();
  ASSERT_EQ(server->xdotool({"click", "4", "click", "5", "click", "3"}), 0);
  ASSERT_TRUE(pump(*w, [&] { return all<WheelScrolled>().size() == 2 && seen<ButtonReleased>(); }));
  EXPECT_EQ(all<WheelScrolled>()[0].lines, 1.0);
  EXPECT_EQ(all<WheelScrolled>()[1].lines, -1.0);
  ASSERT_EQ(all<ButtonPressed>().size(), 1u);
  EXPECT_EQ(all<ButtonPressed>()[0].button, MouseButton::right);
}

TEST_F(X11Shell, KeysCarryTextModifiersAndRepeats) {
  auto w = open(1.0, 200, 100);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowRender>(); }));
  const std::uint32_t before = w->focused_window();
  w->request_focus();  // outside a dispatch: at once
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowFocused>(); }));
  EXPECT_EQ(w->focused_window(), w->id());
  EXPECT_NE(before, w->id());
  ASSERT_EQ(server->xdotool({"key", "a", "shift+a", "ctrl+a", "Escape", "Return", "Down", "F5"}),
            0);
  ASSERT_TRUE(pump(*w, [&] { return all<KeyEvent>().size() >= 14; }));
  // Presses other than the modifier keys and F5 (both named "other").
  std::vector<KeyEvent> keys;
  int others = 0;
  for (const KeyEvent& k : all<KeyEvent>()) {
    if (!k.pressed) continue;
    if (k.key == Key{NamedKey::other}) {
      ++others;
      continue;
    }
    keys.push_back(k);
  }
  EXPECT_EQ(others, 3);  // Shift, Control, F5
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0].key, Key{std::string("a")});
  EXPECT_EQ(keys[1].key, Key{std::string("A")});
  EXPECT_TRUE(keys[1].modifiers.shift);
  EXPECT_EQ(keys[2].key, Key{std::string("a")});  // not a control code
  EXPECT_TRUE(keys[2].modifiers.control);
  EXPECT_EQ(keys[3].key, Key{NamedKey::escape});
  EXPECT_EQ(keys[4].key, Key{NamedKey::enter});
  EXPECT_EQ(keys[5].key, Key{NamedKey::arrow_down});
  // Holding a key: the server's auto-repeat sends presses only (detectable
  // auto-repeat), each after the first marked as a repeat, then one release.
  events.clear();
  ASSERT_EQ(server->xdotool({"keydown", "s", "sleep", "1", "keyup", "s"}), 0);
  ASSERT_TRUE(pump(*w, [&] {
    const auto k = all<KeyEvent>();
    return !k.empty() && !k.back().pressed;
  }));
  const auto held = all<KeyEvent>();
  ASSERT_GE(held.size(), 3u);  // a 660 ms delay and 25 repeats a second by default
  EXPECT_FALSE(held[0].repeat);
  for (std::size_t i = 1; i + 1 < held.size(); ++i) {
    EXPECT_TRUE(held[i].pressed) << i;
    EXPECT_TRUE(held[i].repeat) << i;
  }
  // Alt is Mod1 and the logo key Mod4; neither reads as Control.
  events.clear();
  ASSERT_EQ(server->xdotool({"key", "alt+a", "super+a"}), 0);
  const auto letters = [&] {
    std::vector<KeyEvent> out;
    for (const KeyEvent& k : all<KeyEvent>())
      if (k.pressed && k.key == Key{std::string("a")}) out.push_back(k);
    return out;
  };
  ASSERT_TRUE(pump(*w, [&] { return letters().size() >= 2; }));
  EXPECT_EQ(letters()[0].modifiers, (Modifiers{false, false, true, false}));
  EXPECT_EQ(letters()[1].modifiers, (Modifiers{false, false, false, true}));
  // The focus can be handed back to the host's window.
  w->focus(host->window());
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowUnfocused>(); }));
  EXPECT_EQ(w->focused_window(), host->window());
  EXPECT_TRUE(w->window_exists(host->window()));
  EXPECT_FALSE(w->window_exists(0x7FFFFF));
}

// A key held while the focus goes to the host's window is released there,
// out of our sight; its next press after the focus comes back is a press.
TEST_F(X11Shell, AKeyReleasedElsewhereIsPressedAnewWhenTheFocusReturns) {
  auto w = open(1.0, 200, 100);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowRender>(); }));
  // The pointer inside the host's window but outside ours: with the focus
  // on the host's window, keys go to it.
  ASSERT_EQ(server->xdotool({"mousemove", "600", "500"}), 0);
  w->request_focus();
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowFocused>(); }));
  const auto presses_of_d = [&] {
    std::vector<KeyEvent> out;
    for (const KeyEvent& k : all<KeyEvent>())
      if (k.key == Key{std::string("d")}) out.push_back(k);
    return out;
  };
  ASSERT_EQ(server->xdotool({"keydown", "d"}), 0);
  ASSERT_TRUE(pump(*w, [&] { return !presses_of_d().empty(); }));
  EXPECT_FALSE(presses_of_d()[0].repeat);

  w->focus(host->window());
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowUnfocused>(); }));
  ASSERT_EQ(server->xdotool({"keyup", "d"}), 0);
  host->sync();
  events.clear();
  EXPECT_FALSE(pump(
      *w, [&] { return !presses_of_d().empty(); }, std::chrono::milliseconds(200)))
      << "the release went to the host's window, not to ours";

  w->request_focus();
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowFocused>(); }));
  ASSERT_EQ(server->xdotool({"key", "d"}), 0);
  ASSERT_TRUE(pump(*w, [&] { return presses_of_d().size() >= 2; }));
  const auto d = presses_of_d();
  EXPECT_TRUE(d[0].pressed);
  EXPECT_FALSE(d[0].repeat);
  EXPECT_FALSE(d[1].pressed);
}

TEST_F(X11Shell, ResizingAndTheParentGoingAway) {
  auto w = open(2.0, 400, 300);
  ASSERT_NE(w, nullptr);
  w->set_pixel_size(500, 360, 2.0);
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowResized>(); }));
  const WindowResized r = all<WindowResized>().back();
  EXPECT_EQ(r.pixel_width, 500u);
  EXPECT_EQ(r.pixel_height, 360u);
  EXPECT_DOUBLE_EQ(r.logical_width, 250.0);
  EXPECT_DOUBLE_EQ(r.logical_height, 180.0);
  host->destroy();
  ASSERT_TRUE(pump(*w, [&] { return seen<WindowWillClose>(); }));
  EXPECT_FALSE(w->alive());
  EXPECT_FALSE(w->present());
}

}  // namespace
}  // namespace korvel::platform
