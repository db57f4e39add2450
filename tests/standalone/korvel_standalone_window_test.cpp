// korvel_standalone's window under a private Xvfb, as a musician meets it:
// the top-level window "Korvel" at the editor's size times --dpi-scale with
// the editor inside, a click that the editor answers, closing the window
// (exit 0); "auto" without JACK or a sound card saying so in the status
// line; and the device-error box drawn in a window of its own, dismissed
// with its OK button (exit 1). KORVEL_SCREENSHOTS=<folder> keeps the
// captures as PNG.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "graphics/font.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel/editor/panel.hpp"
#include "korvel/params.hpp"
#include "standalone/message_box.hpp"
#include "standalone/standalone_main.hpp"
#include "tests/standalone/window_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/panel_image.hpp"
#include "tests/support/png.hpp"
#include "tests/support/x11_host.hpp"
#include "tests/support/xvfb.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFallbackNotice =
    "Falling back to the dummy audio backend, audio and MIDI will not work";

class StandaloneWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new Xvfb(2000, 1400);
    dir = new fs::path(fs::path(::testing::TempDir()) /
                       ("korvel-standalone-window-" + std::to_string(getpid())));
    fs::create_directories(*dir / "presets");
    // An ALSA configuration whose default device is a card that does not exist.
    std::ofstream(*dir / "alsa.conf") << "pcm.!default { type hw card 31 }\n";
  }
  static void TearDownTestSuite() {
    delete xvfb;
    fs::remove_all(*dir);
    delete dir;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    desktop = std::make_unique<X11Host>(xvfb->display(), 1, 1);
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), KORVEL_STANDALONE);
    return std::make_unique<ChildProcess>(
        args, std::map<std::string, std::optional<std::string>>{
                  {"DISPLAY", xvfb->display()},
                  {"ALSA_CONFIG_PATH", (*dir / "alsa.conf").string()},
                  {"JACK_DEFAULT_SERVER", "korvel-absent-" + std::to_string(getpid())},
                  {"JACK_NO_START_SERVER", "1"},
                  {"KORVEL_PRESETS", (*dir / "presets").string()}});
  }
  // The program's top-level window once it and the window inside it are
  // mapped (its build of the voices takes a second or more, much more under
  // the sanitizers).
  std::uint32_t wait_for_window(ChildProcess& child) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && child.running()) {
      const std::uint32_t top = desktop->find_top_level("Korvel");
      const std::uint32_t inside = top != 0 ? desktop->first_child_of(top) : 0;
      const auto g = inside != 0 ? desktop->geometry(inside) : std::nullopt;
      if (g && g->mapped) return top;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }
  // The window's picture once `ready` holds for it and two captures 100 ms
  // apart agree (the editor redraws at most every 33 ms; much slower under
  // the sanitizers); the last capture after 10 s.
  graphics::Pixmap settled(std::uint32_t window,
                           const std::function<bool(const graphics::Pixmap&)>& ready) {
    graphics::Pixmap last = capture_window(*desktop, window);
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(100ms);
      graphics::Pixmap next = capture_window(*desktop, window);
      const bool same = compare_images(last, next, 0).pixels_over == 0;
      last = std::move(next);
      if (same && ready(last)) break;
    }
    return last;
  }
  // Drawn: less than half of it is a window's plain background (the
  // editor's, or the black of the top-level window around it).
  static bool drawn(const graphics::Pixmap& p) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < p.byte_size(); i += 4) {
      const std::uint8_t* c = p.data() + i;
      plain += (c[0] == 0x3B && c[1] == 0x22 && c[2] == 0x13) || (c[0] | c[1] | c[2]) == 0;
    }
    return plain < p.byte_size() / 8;
  }
  void click(std::uint32_t window, double x, double y) {
    EXPECT_EQ(xvfb->xdotool({"mousemove", "--window", std::to_string(window),
                             std::to_string(std::lround(x)), std::to_string(std::lround(y))}),
              0);
    EXPECT_EQ(xvfb->xdotool({"click", "1"}), 0);
  }

  static Xvfb* xvfb;
  static fs::path* dir;
  std::unique_ptr<X11Host> desktop;
};
Xvfb* StandaloneWindow::xvfb = nullptr;
fs::path* StandaloneWindow::dir = nullptr;

// At each scale the window and the editor inside it have the scaled size;
// a click on the ARP switch redraws it (and only its neighbourhood), and
// closing the window ends the program with status 0.
TEST_F(StandaloneWindow, OpensAtTheScaledSizeAnswersAClickAndClosesWithStatusZero) {
  for (const double scale : {1.0, 0.75, 1.5}) {
    const std::string tag = "standalone_scale_" + std::to_string(std::lround(scale * 100));
    const auto child = start({"--backend", "dummy", "--dpi-scale", shortest_text(scale)});
    const std::uint32_t top = wait_for_window(*child);
    ASSERT_NE(top, 0u) << scale << "\n" << child->err();
    const auto width = static_cast<std::uint32_t>(std::lround(1120 * scale));
    const auto height = static_cast<std::uint32_t>(std::lround(760 * scale));
    const auto window = desktop->geometry(top);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, width) << scale;
    EXPECT_EQ(window->height, height) << scale;
    const std::uint32_t editor = desktop->first_child_of(top);
    const auto inside = desktop->geometry(editor);
    ASSERT_TRUE(inside) << "the editor's window is inside";
    EXPECT_EQ(inside->width, width);
    EXPECT_EQ(inside->height, height);
    EXPECT_EQ(inside->x, 0);
    EXPECT_EQ(inside->y, 0);

    const graphics::Pixmap before = settled(top, drawn);
    keep_screenshot(before, tag);
    click(editor, 434 * scale, 547 * scale);  // the ARP switch
    const Area arp{static_cast<std::uint32_t>(394 * scale), static_cast<std::uint32_t>(532 * scale),
                   static_cast<std::uint32_t>(80 * scale), static_cast<std::uint32_t>(30 * scale)};
    const auto switched = [&](const graphics::Pixmap& p) {
      return pixels_differing(before, p, arp) > 50 * scale * scale;
    };
    const graphics::Pixmap after = settled(top, switched);
    keep_screenshot(after, tag + "_arp_on");
    EXPECT_TRUE(switched(after)) << scale;
    // Far from the switch (the header and the top rows) nothing changed.
    const Area header{0, 0, width, static_cast<std::uint32_t>(180 * scale)};
    EXPECT_EQ(pixels_differing(before, after, header), 0u) << scale;

    desktop->ask_to_close(top);
    EXPECT_EQ(child->wait(20s), 0) << scale << "\n" << child->err();
    EXPECT_EQ(child->err().find("[ERROR]"), std::string::npos) << child->err();
  }
}

// "auto" with neither JACK nor a sound card runs on the dummy back-end, logs
// it, and the status line shows it from the first frame: the strip matches
// the panel drawn here with that status line, pixel for pixel.
TEST_F(StandaloneWindow, AutoFallingBackSaysSoInTheStatusLine) {
  const auto child = start({"-b", "auto"});
  const std::uint32_t top = wait_for_window(*child);
  ASSERT_NE(top, 0u) << child->err();
  const graphics::Pixmap shown = settled(top, drawn);
  keep_screenshot(shown, "standalone_auto_fallback");

  const auto params = SynthParams::make_default();
  auto fonts = graphics::FontDatabase::with_embedded_font();
  PanelState state;
  const graphics::Pixmap ready = rasterise_panel(render_panel_svg(*params, state), *fonts, 1.0);
  state.status_line = kFallbackNotice;
  const graphics::Pixmap notice = rasterise_panel(render_panel_svg(*params, state), *fonts, 1.0);
  const Area strip{20, 736, 700, 18};
  EXPECT_GT(pixels_differing(ready, notice, strip), 100u) << "the two texts differ";
  EXPECT_EQ(pixels_differing(shown, notice, strip), 0u);

  desktop->ask_to_close(top);
  EXPECT_EQ(child->wait(20s), 0) << child->err();
  const std::string err = child->err();
  EXPECT_NE(err.find("[ERROR] Could not initialize either the JACK or the ALSA backends, falling "
                     "back to the dummy audio backend: JACK: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n[ERROR] " + std::string(kFallbackNotice) + "\n"), std::string::npos) << err;
}

// No sound card on ALSA: the box "Korvel" of the layout's size with the
// text on standard error too; a click on OK dismisses it and the program
// exits with status 1.
TEST_F(StandaloneWindow, DeviceErrorBoxIsDismissedWithOk) {
  const auto child = start({});
  const std::uint32_t box = wait_for_window(*child);
  ASSERT_NE(box, 0u) << child->err();
  const MessageBoxLayout layout = message_box_layout(kDeviceErrorText);
  const auto g = desktop->geometry(box);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, static_cast<std::uint32_t>(layout.width));
  EXPECT_EQ(g->height, static_cast<std::uint32_t>(layout.height));
  const graphics::Pixmap shown =
      settled(box, [](const graphics::Pixmap& p) { return p.pixel(44, 34)[0] == 0xC6; });
  keep_screenshot(shown, "standalone_device_error_box");
  // Drawn: the icon's red and the light background are both there.
  EXPECT_EQ(shown.pixel(44, 34)[0], 0xC6);
  EXPECT_EQ(shown.pixel(5, 5)[0], 0xF0);
  EXPECT_NE(child->err().find("Korvel: " + std::string(kDeviceErrorText) + "\n"),
            std::string::npos);
  EXPECT_TRUE(child->running()) << "the box waits for the user";

  click(desktop->first_child_of(box), layout.ok_x + layout.ok_width / 2,
        layout.ok_y + layout.ok_height / 2);
  EXPECT_EQ(child->wait(20s), 1) << child->err();
}

}  // namespace
}  // namespace korvel::test
