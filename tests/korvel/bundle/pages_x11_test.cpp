// The editor's pages in the built Korvel.clap, embedded in a host window of
// a private Xvfb, served by the CLAP test host's timers and descriptors and
// driven with xdotool: the sound library's search and stepping with the
// parameters reaching the host, a sound saved into the user folder, a point
// added and removed in the envelope editor, an FX header dragged to a new
// place, and an on-screen key held while the editor takes the focus.
// KORVEL_SCREENSHOTS=<folder> keeps the captures as PNG.
// test-traits: threads
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "framework/host_params.hpp"
#include "korvel/params.hpp"
#include "korvel/sounds/user_library.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tests/host/install.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sound_files.hpp"
#include "tests/support/x11_host.hpp"
#include "tests/support/xvfb.hpp"

namespace korvel::test {
namespace {

// What the server shows in the editor's window.
struct Capture {
  std::vector<std::uint32_t> pixels;
  std::uint32_t width = 0, height = 0;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    return pixels[std::size_t{y} * width + x] & 0xFFFFFF;
  }
  std::size_t differences(const Capture& other, std::uint32_t x0, std::uint32_t y0,
                          std::uint32_t x1, std::uint32_t y1) const {
    std::size_t n = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) n += at(x, y) != other.at(x, y);
    return n;
  }
};

class PagesOnScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb(1400, 900);
    if (server_->ok()) setenv("DISPLAY", server_->display().c_str(), 1);  // the editor's display
    folder_ = new ScratchDir();
    setenv("KORVEL_PRESETS", folder_->path().c_str(), 1);
    // Two user sounds the library lists under USER (the bundle's bank is
    // empty until the product's bank exists).
    Preset amber = default_sound("Amber Keys", "Key");
    amber.values["cutoff"] = 3.25f;
    amber.values["emphasis"] = 4.0f;
    Preset blue = default_sound("Blue Keys", "Key");
    blue.values["cutoff"] = -1.5f;
    blue.values["emphasis"] = 1.0f;
    ASSERT_FALSE(save_preset_file(*folder_ / "user-Amber Keys.korvel", amber));
    ASSERT_FALSE(save_preset_file(*folder_ / "user-Blue Keys.korvel", blue));
  }
  static void TearDownTestSuite() {
    delete folder_;
    delete server_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "Xvfb did not start";
    host_ = std::make_unique<X11Host>(server_->display(), 1200, 800);
    ASSERT_TRUE(host_->ok());
    static const std::string path = install_test_bundle("Korvel.clap", "clap");
    bundle_ = std::make_unique<ClapBundle>(path);
    ASSERT_TRUE(bundle_->ok()) << bundle_->error();
    instance_ =
        std::make_unique<ClapInstance>(bundle_->factory(), clap_host_, "vellanor.korvel.synth");
    p_ = instance_->plugin;
    ASSERT_TRUE(p_->init(p_));
    ASSERT_TRUE(p_->activate(p_, 48000.0, 1, 512));
    ASSERT_TRUE(p_->start_processing(p_));
    gui_ = instance_->ext<clap_plugin_gui>(CLAP_EXT_GUI);
    timer_ = instance_->ext<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT);
    fd_ = instance_->ext<clap_plugin_posix_fd_support>(CLAP_EXT_POSIX_FD_SUPPORT);
    ASSERT_TRUE(gui_ && timer_ && fd_);
    ASSERT_TRUE(gui_->create(p_, "x11", false));
    clap_window window{};
    window.api = "x11";
    window.x11 = host_->window();
    ASSERT_TRUE(gui_->set_parent(p_, &window));
    child_ = host_->first_child();
    ASSERT_NE(child_, 0u);
    pump(150);
  }
  void TearDown() override {
    if (gui_ != nullptr) gui_->destroy(p_);
    if (p_ != nullptr) {
      p_->stop_processing(p_);
      p_->deactivate(p_);
    }
  }

  // The host's run loop for `ms`: readable descriptors, then the timers.
  void pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& f : std::vector(clap_host_.fds)) {
        pollfd pfd{f.fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) > 0) fd_->on_fd(p_, f.fd, CLAP_POSIX_FD_READ);
      }
      for (const clap_id id : std::vector(clap_host_.timers)) timer_->on_timer(p_, id);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  void xdo(const std::vector<std::string>& args) { EXPECT_EQ(server_->xdotool(args), 0); }
  void move_to(int x, int y) {
    xdo({"mousemove", "--window", std::to_string(child_), std::to_string(x), std::to_string(y)});
  }
  void click(int x, int y) {
    move_to(x, y);
    xdo({"click", "1"});
    pump(120);
  }
  void keys(const std::string& name) {
    xdo({"key", name});
    pump(120);
  }
  Capture capture(const std::string& name) {
    host_->sync();
    Capture c;
    c.pixels = host_->capture(child_, c.width, c.height);
    EXPECT_EQ(c.width, 1120u);
    if (const char* dir = std::getenv("KORVEL_SCREENSHOTS"); dir != nullptr && !c.pixels.empty()) {
      auto image = graphics::Pixmap::create(c.width, c.height);
      for (std::size_t i = 0; i < c.pixels.size(); ++i) {
        std::uint8_t* px = image->data() + i * 4;
        px[0] = c.pixels[i] >> 16 & 0xFF;
        px[1] = c.pixels[i] >> 8 & 0xFF;
        px[2] = c.pixels[i] & 0xFF;
        px[3] = 255;
      }
      write_png(std::string(dir) + "/pages_" + name + ".png", *image);
    }
    return c;
  }
  // The last value the host was told for a parameter since the last call
  // (NaN when none), after one processed block.
  double told(std::string_view id) {
    out_.clear();
    instance_->process(512, nullptr, &out_);
    double last = std::nan("");
    for (const auto& e : out_.events())
      if (e.type == CLAP_EVENT_PARAM_VALUE && e.param_id == fw::host_id_from_string(id))
        last = e.value;
    return last;
  }
  double value(std::string_view id) const {
    return instance_->param_value(fw::host_id_from_string(id));
  }

  static Xvfb* server_;
  static ScratchDir* folder_;
  std::unique_ptr<X11Host> host_;
  std::unique_ptr<ClapBundle> bundle_;
  ClapTestHost clap_host_;
  std::unique_ptr<ClapInstance> instance_;
  const clap_plugin* p_ = nullptr;
  const clap_plugin_gui* gui_ = nullptr;
  const clap_plugin_timer_support* timer_ = nullptr;
  const clap_plugin_posix_fd_support* fd_ = nullptr;
  std::uint32_t child_ = 0;
  OutputList out_;
};
Xvfb* PagesOnScreen::server_ = nullptr;
ScratchDir* PagesOnScreen::folder_ = nullptr;

constexpr std::uint32_t kRowFill = 0x222628;       // a library row's button
constexpr std::uint32_t kPanelFill = 0x1B2123;     // the library's panel
constexpr std::uint32_t kSelectedFill = 0xED6C46;  // the current sound's row

TEST_F(PagesOnScreen, LibrarySearchStepAndSave) {
  click(500, 60);             // the sound library
  click(48 + 600 + 20, 200);  // USER: the two sounds in rows 1 and 2
  Capture user = capture("library_user");
  EXPECT_EQ(user.at(60, 255), kRowFill);
  EXPECT_EQ(user.at(60, 291), kRowFill);
  xdo({"type", "--delay", "30", "blue"});
  pump(150);
  const Capture searched = capture("library_search");
  EXPECT_EQ(searched.at(60, 255), kRowFill);
  EXPECT_EQ(searched.at(60, 291), kPanelFill) << "the search leaves one row";

  // Down steps to the first sound of the view, then with the search
  // cleared on to the other one and round again.
  keys("Down");
  EXPECT_FLOAT_EQ(told("cutoff"), -1.5);
  EXPECT_FLOAT_EQ(value("emphasis"), 1.0);
  click(1050, 200);  // clear the search
  keys("Down");
  EXPECT_FLOAT_EQ(told("cutoff"), 3.25);
  keys("Down");
  EXPECT_FLOAT_EQ(told("cutoff"), -1.5);
  keys("Down");
  EXPECT_FLOAT_EQ(told("cutoff"), 3.25);
  EXPECT_FLOAT_EQ(value("emphasis"), 4.0);
  keys("Escape");

  // SAVE, a name, Enter: the file appears in the user folder with the
  // values the host has.
  click(890, 60);
  click(400, 410);  // category: Lead
  xdo({"type", "--delay", "30", "Green Keys"});
  pump(100);
  keys("Return");
  const auto path = *folder_ / "user-Green Keys.korvel";
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto saved = load_preset_file(path);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value().name, "Green Keys");
  EXPECT_EQ(saved.value().category, "Lead");
  EXPECT_EQ(saved.value().values.size(), kParamCount);
  for (const auto& [id, v] : saved.value().values) EXPECT_FLOAT_EQ(v, value(id)) << id;
  EXPECT_FLOAT_EQ(saved.value().values.at("cutoff"), 3.25f);

  // The library was read again: USER lists the new sound third (by name),
  // drawn selected as the current sound.
  click(500, 60);
  const Capture three = capture("library_three");
  EXPECT_EQ(three.at(60, 291), kRowFill);
  EXPECT_EQ(three.at(60, 327), kSelectedFill);
}

TEST_F(PagesOnScreen, EnvelopeEditorDoubleClickAddsAndDeleteRemoves) {
  click(300, 700);  // MULTI-STAGE ENV.
  const Capture before = capture("envelope_open");
  told("mseg_p6_on");
  move_to(560, 300);  // empty graph between the third and fourth points
  xdo({"click", "--repeat", "2", "--delay", "60", "1"});
  pump(150);
  EXPECT_EQ(told("mseg_p6_on"), 1.0);
  EXPECT_NEAR(value("mseg_p6_x"), (560.0 - 56) / 1008, 1e-3);
  const Capture added = capture("envelope_added");
  // The count line ("7 / 16 POINTS · NODE 7") and the graph changed.
  EXPECT_GT(added.differences(before, 750, 196, 900, 214), 20u);
  EXPECT_GT(added.differences(before, 540, 280, 580, 320), 20u);
  keys("Delete");  // removes the selected new point
  EXPECT_EQ(told("mseg_p6_on"), 0.0);
  const Capture removed = capture("envelope_removed");
  EXPECT_EQ(removed.differences(before, 540, 280, 580, 320), 0u) << "the contour as before";
}

// The editor takes the keyboard focus at a header's press (for Escape): from
// a focused host window (a window manager's way) and from the
// pointer-following focus (no window manager), neither ends the drag.
TEST_F(PagesOnScreen, FxHeaderDragReordersTheEffects) {
  click(280, 85);  // FX
  told("fx_order");
  const struct {
    bool pointer_root;
    double order;
  } cases[] = {{false, 120}, {true, 0}};  // the EQ after the inflator, then back
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer_root ? "pointer root" : "host window");
    if (c.pointer_root)
      host_->focus_pointer_root();
    else
      host_->focus_host_window();
    move_to(400, 150);  // slot 1's header (the scroll is back at the top)
    xdo({"mousedown", "1"});
    pump(60);
    move_to(400, 600);
    pump(60);
    xdo({"click", "--repeat", "3", "5"});  // the wheel scrolls 210 px down during the drag
    pump(120);
    capture(c.pointer_root ? "fx_dragging_pointer_root" : "fx_dragging");
    xdo({"mouseup", "1"});  // 810 px down the stack: after the second module
    pump(120);
    EXPECT_EQ(told("fx_order"), c.order);
    EXPECT_EQ(value("fx_order"), c.order);
    xdo({"click", "--repeat", "3", "4"});  // back to the top
    pump(120);
  }
  capture("fx_dropped");
}

// The on-screen keyboard takes the focus at its press; the key sounds for as
// long as the button is held, and stops at the release.
TEST_F(PagesOnScreen, OnScreenKeySoundsWhileHeld) {
  const auto loudest = [&] {
    double r = 0;
    for (int i = 0; i < 8; ++i) {
      instance_->process(512);
      r = std::max(r, instance_->rms(0, 0, 512));
    }
    return r;
  };
  host_->focus_host_window();
  move_to(500, 700);
  xdo({"mousedown", "1"});
  pump(150);
  const double held = loudest();
  EXPECT_GT(held, 1e-3);
  xdo({"mouseup", "1"});
  pump(120);
  double released = 0;
  for (int i = 0; i < 20; ++i) released = loudest();
  EXPECT_LT(released, held * 0.05);
}

}  // namespace
}  // namespace korvel::test
