// The drawn editor of the built Korvel.clap and Korvel.vst3 in a host window
// of a private Xvfb, served by our test hosts' run loops (timers and the X
// connection's descriptor), driven by xdotool and checked on screen captures:
// the size, redrawing on Expose, a switch click, a knob drag the host sees,
// typing into the library's search field, and closing with a held note and
// an open gesture. KORVEL_SCREENSHOTS=<folder> keeps the captures as PNG.
// test-traits: threads
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "framework/host_params.hpp"
#include "korvel/editor/editor.hpp"
#include "korvel/params.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tests/host/install.hpp"
#include "tests/host/vst3_test_host.hpp"
#include "tests/support/png.hpp"
#include "tests/support/recording_context.hpp"
#include "tests/support/x11_host.hpp"
#include "tests/support/xvfb.hpp"

namespace korvel::test {
namespace {

constexpr std::uint32_t kBackground = 0x3B2213;

struct Screen {
  std::vector<std::uint32_t> pixels;
  std::uint32_t width = 0, height = 0;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    return pixels[std::size_t{y} * width + x] & 0xFFFFFF;
  }
  // Pixels that differ inside a rectangle.
  std::size_t differences(const Screen& other, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                          std::uint32_t y1) const {
    std::size_t n = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) n += at(x, y) != other.at(x, y);
    return n;
  }
  std::size_t count(std::uint32_t colour) const {
    std::size_t n = 0;
    for (const auto p : pixels) n += (p & 0xFFFFFF) == colour;
    return n;
  }
  void save(const std::string& name) const {
    const char* dir = std::getenv("KORVEL_SCREENSHOTS");
    if (dir == nullptr || pixels.empty()) return;
    auto image = graphics::Pixmap::create(width, height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      std::uint8_t* p = image->data() + i * 4;
      p[0] = pixels[i] >> 16 & 0xFF;
      p[1] = pixels[i] >> 8 & 0xFF;
      p[2] = pixels[i] & 0xFF;
      p[3] = 255;
    }
    write_png(std::string(dir) + "/" + name + ".png", *image);
  }
};

struct Desktop : ::testing::Test {
  static Xvfb* server;
  static std::string presets;
  static void SetUpTestSuite() {
    server = new Xvfb(1600, 1000);
    // The editor reads the user library at open: an empty folder of ours.
    presets = ::testing::TempDir() + "/korvel-editor-x11-presets";
    std::filesystem::create_directories(presets);
    setenv("KORVEL_PRESETS", presets.c_str(), 1);
    if (server->ok()) setenv("DISPLAY", server->display().c_str(), 1);
  }
  static void TearDownTestSuite() { delete server; }

  std::unique_ptr<X11Host> host;
  std::uint32_t child = 0;
  // Serves the host's run loop for `ms`; timers every 15 ms unless only
  // descriptors are served.
  std::function<void(bool timers)> serve_once;

  void SetUp() override {
    ASSERT_TRUE(server->ok()) << "Xvfb did not start";
    host = std::make_unique<X11Host>(server->display(), 1300, 900);
    ASSERT_TRUE(host->ok());
  }
  void pump(int ms, bool timers = true) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      serve_once(timers);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  Screen capture() {
    host->sync();
    Screen s;
    s.pixels = host->capture(child, s.width, s.height);
    return s;
  }
  void xdo(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    EXPECT_EQ(server->xdotool(a), 0);
  }
  void move_to(int x, int y) {
    xdo({"mousemove", "--window", std::to_string(child), std::to_string(x), std::to_string(y)});
  }

  // The checks both formats share, once the editor's window is open.
  // `edits` gives the host's view of parameter changes since the last call
  // as (id, begin/value/end) counts for one parameter.
  struct Edits {
    int begins = 0, values = 0, ends = 0;
  };
  void check_window(const std::string& format, const std::function<Edits(std::string_view)>& edits,
                    const std::function<bool(bool)>& set_visible,
                    const std::function<double()> render_rms, const std::function<void()>& close,
                    const std::function<bool(char16_t)>& forward_key = nullptr) {
    child = host->first_child();
    ASSERT_NE(child, 0u);
    const auto geometry = host->geometry(child);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1120u);
    EXPECT_EQ(geometry->height, 760u);
    EXPECT_TRUE(geometry->mapped);
    pump(120);
    const Screen first = capture();
    first.save(format + "_open");
    ASSERT_EQ(first.width, 1120u);
    EXPECT_LT(first.count(kBackground), first.pixels.size() / 2) << "the panel is drawn";

    // Expose: hidden and shown again, only the X events are served.
    ASSERT_TRUE(set_visible(false));
    pump(60, false);
    host->sync();
    EXPECT_FALSE(host->geometry(child)->mapped) << "hidden";
    ASSERT_TRUE(set_visible(true));
    pump(90, false);
    EXPECT_TRUE(host->geometry(child)->mapped);
    const Screen exposed = capture();
    EXPECT_EQ(exposed.differences(first, 0, 0, 1120, 760), 0u) << "redrawn on Expose";

    // A click on the ARP switch turns it on, on screen and at the host.
    edits("arp_on");
    move_to(434, 547);
    xdo({"click", "1"});
    pump(120);
    const Screen switched = capture();
    switched.save(format + "_arp_on");
    EXPECT_GT(switched.differences(first, 394, 532, 474, 562), 50u);
    const Edits arp = edits("arp_on");
    EXPECT_EQ(arp.begins, 1);
    EXPECT_EQ(arp.values, 1);
    EXPECT_EQ(arp.ends, 1);

    // Typing reaches the library's search field.
    move_to(500, 60);
    xdo({"click", "1"});
    pump(120);
    const Screen library = capture();
    xdo({"type", "--delay", "30", "zzq"});
    pump(150);
    const Screen typed = capture();
    typed.save(format + "_library_typed");
    EXPECT_GT(typed.differences(library, 48, 130, 1072, 600), 100u);
    if (forward_key) {
      // A key the host's view forwards reaches the field at the next frame.
      EXPECT_TRUE(forward_key(u'r'));
      pump(120);
      const Screen forwarded = capture();
      forwarded.save(format + "_library_forwarded");
      EXPECT_GT(forwarded.differences(typed, 760, 180, 1040, 220), 20u);
    }
    xdo({"key", "Escape"});
    pump(120);
    if (forward_key) {
      EXPECT_FALSE(forward_key(u'r')) << "nothing open: the host keeps the key";
    }

    // A note held on the computer keyboard and a knob held by the mouse,
    // then the host closes the editor.
    move_to(500, 700);
    xdo({"click", "1"});  // arms the computer keyboard
    pump(60);
    xdo({"keydown", "a"});
    pump(60);
    edits("cutoff");
    move_to(453, 245);
    xdo({"mousedown", "1"});
    pump(60);
    move_to(453, 195);
    pump(90);
    const double held = render_rms();
    EXPECT_GT(held, 1e-3) << "the computer key sounds";
    Edits drag = edits("cutoff");
    EXPECT_EQ(drag.begins, 1);
    EXPECT_GE(drag.values, 1);
    EXPECT_EQ(drag.ends, 0);
    close();
    drag = edits("cutoff");
    EXPECT_EQ(drag.ends, 1) << "closing ends the gesture";
    double released = 0.0;
    for (int i = 0; i < 40; ++i) released = render_rms();
    EXPECT_LT(released, held * 0.05) << "closing released the note";
    xdo({"mouseup", "1"});
    xdo({"keyup", "a"});
  }
};
Xvfb* Desktop::server = nullptr;
std::string Desktop::presets;

// A run loop that records what the editor registers; `timers` false refuses
// timers as a host without them does.
class RecordingRunLoop final : public fw::HostRunLoop {
 public:
  bool timers = true;
  int registered_timers = 0, registered_fds = 0;
  std::optional<TimerId> register_timer(std::uint32_t, std::function<void()>) override {
    if (!timers) return std::nullopt;
    ++registered_timers;
    return static_cast<TimerId>(registered_timers);
  }
  void unregister_timer(TimerId) override { --registered_timers; }
  bool register_fd(int, std::function<void()>) override {
    ++registered_fds;
    return true;
  }
  void unregister_fd(int) override { --registered_fds; }
};

TEST_F(Desktop, OneWindowAtATimeAndNoneWithoutHostTimers) {
  auto params = SynthParams::make_default();
  EditorCells cells;
  PanelEditor editor(params, cells);
  auto context = std::make_shared<RecordingContext>(*params);
  auto loop = std::make_shared<RecordingRunLoop>();
  const fw::ParentWindow parent{fw::WindowApi::x11, host->window()};
  ASSERT_TRUE(editor.set_scale_factor(1.25f));
  auto first = editor.open_window(parent, context, loop);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->has_window());
  EXPECT_TRUE(editor.editor_open());
  EXPECT_EQ(loop->registered_timers, 1);
  EXPECT_EQ(loop->registered_fds, 1);
  const auto geometry = host->geometry(host->first_child());
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1400u);
  EXPECT_EQ(geometry->height, 950u);
  EXPECT_FALSE(editor.set_scale_factor(2.0f)) << "refused while open";
  EXPECT_EQ(editor.scale_factor(), 1.25f);
  EXPECT_EQ(editor.open_window(parent, context, loop), nullptr) << "a second window";
  EXPECT_EQ(editor.open_window({fw::WindowApi::x11, 0}, context, loop), nullptr);
  first.reset();
  EXPECT_FALSE(editor.editor_open());
  EXPECT_EQ(loop->registered_timers, 0);
  EXPECT_EQ(loop->registered_fds, 0);
  host->sync();
  EXPECT_EQ(host->first_child(), 0u) << "the child window is gone";
  // A parent that does not exist gives no window.
  EXPECT_EQ(editor.open_window({fw::WindowApi::x11, 0x7FFFFF}, context, loop), nullptr);
  // A host run loop without timers gives no window either.
  loop->timers = false;
  EXPECT_EQ(editor.open_window(parent, context, loop), nullptr);
  EXPECT_FALSE(editor.editor_open());
  EXPECT_EQ(loop->registered_fds, 0);

  // The same through the CLAP wrapper: no editor for a host without timers.
  static const std::string path = install_test_bundle("Korvel.clap", "clap");
  ClapBundle bundle(path);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  ClapTestHost clap_host;
  clap_host.offer_timer_support = false;
  ClapInstance instance(bundle.factory(), clap_host, "vellanor.korvel.synth");
  ASSERT_TRUE(instance.plugin->init(instance.plugin));
  const auto* gui = instance.ext<clap_plugin_gui>(CLAP_EXT_GUI);
  ASSERT_NE(gui, nullptr);
  EXPECT_FALSE(gui->create(instance.plugin, "x11", false));
}

TEST_F(Desktop, KorvelClapEditorInAHostWindow) {
  static const std::string path = install_test_bundle("Korvel.clap", "clap");
  ClapBundle bundle(path);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  ClapTestHost clap_host;
  ClapInstance instance(bundle.factory(), clap_host, "vellanor.korvel.synth");
  const clap_plugin* p = instance.plugin;
  ASSERT_TRUE(p->init(p));
  ASSERT_TRUE(p->activate(p, 48000.0, 1, 512));
  ASSERT_TRUE(p->start_processing(p));
  const auto* gui = instance.ext<clap_plugin_gui>(CLAP_EXT_GUI);
  const auto* timer = instance.ext<clap_plugin_timer_support>(CLAP_EXT_TIMER_SUPPORT);
  const auto* fd = instance.ext<clap_plugin_posix_fd_support>(CLAP_EXT_POSIX_FD_SUPPORT);
  ASSERT_NE(gui, nullptr);
  ASSERT_NE(timer, nullptr);
  ASSERT_NE(fd, nullptr);
  EXPECT_FALSE(gui->is_api_supported(p, "win32", false));
  ASSERT_TRUE(gui->create(p, "x11", false));
  EXPECT_FALSE(gui->set_scale(p, 40.0));
  clap_window window{};
  window.api = "x11";
  window.x11 = host->window();
  ASSERT_TRUE(gui->set_parent(p, &window));
  EXPECT_FALSE(gui->set_scale(p, 2.0)) << "refused while the window is open";
  EXPECT_EQ(clap_host.timers.size(), 1u);
  EXPECT_EQ(clap_host.fds.size(), 1u);

  serve_once = [&](bool timers) {
    for (const auto& f : std::vector(clap_host.fds)) {
      pollfd pfd{f.fd, POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0) fd->on_fd(p, f.fd, CLAP_POSIX_FD_READ);
    }
    if (timers)
      for (const clap_id id : std::vector(clap_host.timers)) timer->on_timer(p, id);
  };
  OutputList out;
  const auto process = [&] {
    instance.process(512, nullptr, &out);
    return instance.rms(0, 0, 512);
  };
  const auto edits = [&](std::string_view id) {
    process();
    Edits e;
    const clap_id want = fw::host_id_from_string(id);
    for (const auto& ev : out.events()) {
      if (ev.param_id != want) continue;
      e.begins += ev.type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
      e.values += ev.type == CLAP_EVENT_PARAM_VALUE;
      e.ends += ev.type == CLAP_EVENT_PARAM_GESTURE_END;
    }
    out.clear();
    return e;
  };
  check_window(
      "clap", edits, [&](bool v) { return v ? gui->show(p) : gui->hide(p); },
      [&] {
        double r = 0;
        for (int i = 0; i < 4; ++i) r = std::max(r, process());
        return r;
      },
      [&] { gui->destroy(p); });
  EXPECT_TRUE(clap_host.timers.empty());
  EXPECT_TRUE(clap_host.fds.empty());
  // A second editor opens once the first has gone.
  ASSERT_TRUE(gui->create(p, "x11", false));
  ASSERT_TRUE(gui->set_parent(p, &window));
  gui->destroy(p);
  p->stop_processing(p);
  p->deactivate(p);
}

TEST_F(Desktop, KorvelVst3EditorThroughIPlugView) {
  using namespace fw::vst3;
  using namespace vst3host;
  static const std::string path = install_test_bundle("Korvel.vst3", "vst3");
  Vst3Bundle bundle(path);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  HostApplication app;
  RecordingHandler handler;
  Instance plugin;
  std::array<std::uint8_t, 16> cid{};
  const std::string_view text = "KorvelAudioSynth";
  for (std::size_t i = 0; i < 16; ++i) cid[i] = static_cast<std::uint8_t>(text[i]);
  ASSERT_TRUE(plugin.create(bundle.factory(), cid.data()));
  ASSERT_EQ(plugin.component->initialize(&app), kResultOk);
  ASSERT_EQ(plugin.controller->setComponentHandler(&handler), kResultOk);
  ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
  ASSERT_EQ(plugin.processor->setupProcessing(&setup), kResultOk);
  ASSERT_EQ(plugin.component->setActive(true), kResultOk);
  ASSERT_EQ(plugin.processor->setProcessing(true), kResultOk);
  Blocks blocks;
  blocks.context.sampleRate = 48000.0;

  RunLoop loop;
  PlugFrame frame(&loop);
  IPlugView* view = plugin.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->isPlatformTypeSupported("HWND"), kResultFalse);
  EXPECT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), kResultTrue);
  ASSERT_EQ(view->setFrame(&frame), kResultOk);
  ASSERT_EQ(
      view->attached(reinterpret_cast<void*>(std::uintptr_t{host->window()}), "X11EmbedWindowID"),
      kResultOk);
  ASSERT_EQ(loop.timers.size(), 1u);

  serve_once = [&](bool timers) {
    for (const auto& [h, f] : std::vector(loop.handlers)) {
      pollfd pfd{f, POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0) h->onFDIsSet(f);
    }
    if (timers) loop.fire_timers();
  };
  std::size_t seen = 0;
  const auto edits = [&](std::string_view id) {
    Edits e;
    const auto want = fw::host_id_from_string(id);
    for (; seen < handler.calls.size(); ++seen) {
      const HandlerCall& c = handler.calls[seen];
      if (c.id != want) continue;
      e.begins += c.kind == HandlerCall::begin;
      e.values += c.kind == HandlerCall::perform;
      e.ends += c.kind == HandlerCall::end;
    }
    return e;
  };
  // VST3 has no show and hide (a host removes the view): the window is
  // unmapped and mapped from outside, as a host hiding its own window does.
  const auto outside = [&](bool visible) {
    return server->xdotool({visible ? "windowmap" : "windowunmap", std::to_string(child)}) == 0;
  };
  check_window(
      "vst3", edits, outside,
      [&] {
        double r = 0;
        for (int i = 0; i < 4; ++i) {
          blocks.run(plugin.processor, 512);
          double sum = 0;
          for (int k = 0; k < 512; ++k)
            sum += double{blocks.channels[0][k]} * blocks.channels[0][k];
          r = std::max(r, std::sqrt(sum / 512));
        }
        return r;
      },
      [&] { EXPECT_EQ(view->removed(), kResultOk); },
      [&](char16_t c) {
        const bool taken = view->onKeyDown(c, 0, 0) == kResultOk;
        EXPECT_EQ(view->onKeyUp(c, 0, 0) == kResultOk, taken);
        return taken;
      });
  EXPECT_TRUE(loop.timers.empty());
  view->release();
  EXPECT_EQ(plugin.processor->setProcessing(false), kResultOk);
  EXPECT_EQ(plugin.component->setActive(false), kResultOk);
  EXPECT_EQ(plugin.controller->setComponentHandler(nullptr), kResultOk);
  EXPECT_EQ(plugin.component->terminate(), kResultOk);
}

}  // namespace
}  // namespace korvel::test
