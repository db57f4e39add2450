// A headless editor window for tests: a fake window shell (focus, capture,
// a surface that records what was presented), a recording GUI context, a
// clock the test moves, a scripted file dialog and a library of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "korvel/editor/window_handler.hpp"
#include "korvel/sounds/bank.hpp"
#include "tests/support/recording_context.hpp"

namespace korvel::test {

// Stands in for the window system: the editor's calls change or count public fields, and a test
// sets those same fields to stage a situation.
class FakeShell final : public EditorShell {
 public:
  static constexpr std::uint32_t kWindow = 100, kParent = 50, kOther = 7;
  std::uint32_t window() const override { return kWindow; }
  std::uint32_t parent() const override { return kParent; }
  // A test makes a window disappear by erasing it from the set.
  bool window_exists(std::uint32_t w) override { return windows.count(w) != 0; }
  std::uint32_t focused_window() override { return focused; }
  void request_focus() override {
    // Focus is granted at once; the counter tells a request apart from focus that was already
    // there.
    ++focus_requests;
    focused = kWindow;
  }
  void focus(std::uint32_t w) override {
    // Records every target in order, and does not check that the window exists.
    focus_calls.push_back(w);
    focused = w;
  }
  bool has_capture() const override { return capture; }
  bool buttons_down() const override { return buttons; }
  void release_capture() override {
    capture = false;
    ++capture_releases;
  }
  void set_claim_keys(bool c) override { claim = c; }
  bool resize_surface(std::uint32_t w, std::uint32_t h) override {
    // A refusal leaves the earlier size and pixels as they were.
    if (refuse_surface) return false;
    width = w;
    height = h;
    // Each accepted resize, even to the same size, overwrites the whole surface with one value, so
    // nothing drawn before survives. The width is widened first so that the product cannot wrap at
    // 32 bits.
    pixels.assign(std::size_t{w} * h, 0xDEADBEEF);
    return true;
  }
  // Null until a resize with a non-zero area. A later resize may move the storage, so the pointer
  // must be fetched again.
  std::uint32_t* surface() override { return pixels.empty() ? nullptr : pixels.data(); }
  std::uint32_t surface_width() const override { return width; }
  std::uint32_t surface_height() const override { return height; }
  void present() override { ++presents; }

  std::set<std::uint32_t> windows{kWindow, kParent, kOther};
  // Starts elsewhere, so that the editor taking focus is visible as a change.
  std::uint32_t focused = kOther;
  int focus_requests = 0;
  std::vector<std::uint32_t> focus_calls;
  bool capture = false, buttons = false, claim = false;
  int capture_releases = 0;
  bool refuse_surface = false;
  std::vector<std::uint32_t> pixels;
  std::uint32_t width = 0, height = 0;
  int presents = 0;
};

// The test's clock.
inline ::platform::Instant g_test_now{};
// Handed to the window as its clock. The time behind it is shared by all harnesses in the program
// and is not reset between tests, so only differences in time mean anything.
inline ::platform::Instant test_now() noexcept {
  return g_test_now;
}
inline void advance_ms(double ms) {
  // Fractions of a millisecond survive: 16.5 becomes 16,500,000 ns.
  g_test_now += std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
}

// One dialog at a time, answered when the test says; outlives the window
// so that an answer can come after it closed.
struct DialogScript {
  // Holds accepted requests only; those turned away as busy or unavailable leave no trace.
  std::vector<platform::FileDialogRequest> asked;
  std::function<void(platform::FileDialogAnswer)> pending;
  bool abandoned = false;
  bool available = true;
  void answer(platform::FileDialogAnswer a) {
    // The callback is taken out and cleared before it runs, so that it may open the next dialog
    // itself. Without a pending dialog the answer is dropped.
    auto done = std::move(pending);
    pending = nullptr;
    if (done) done(std::move(a));
  }
};
// Owned by the window, while the script is shared with the test and so survives it.
class ScriptedDialogs final : public platform::FileDialogs {
 public:
  explicit ScriptedDialogs(std::shared_ptr<DialogScript> s) : s_(std::move(s)) {}
  Started ask(const platform::FileDialogRequest& request,
              std::function<void(platform::FileDialogAnswer)> done) override {
    if (!s_->available) return Started::unavailable;
    if (s_->pending) return Started::busy;
    s_->asked.push_back(request);
    s_->pending = std::move(done);
    return Started::yes;
  }
  bool busy() const override { return s_->pending != nullptr; }
  // Only notes the call; the pending callback stays, so a test can still answer after the window
  // has closed.
  void abandon() override { s_->abandoned = true; }

 private:
  std::shared_ptr<DialogScript> s_;
};

// `count` Bass sounds named "Bass 00".., then the test bank.
inline std::vector<Preset> test_library(std::size_t count = 40) {
  std::vector<Preset> out;
  const Preset& base = builtin_bank().sounds().front();
  for (std::size_t i = 0; i < count; ++i) {
    Preset p = base;
    // Two digits keep the names in numerical order when sorted, for counts up to 100; the default
    // 40 ends at "Bass 39".
    p.name = "Bass " + std::string(i < 10 ? "0" : "") + std::to_string(i);
    p.description = "Test sound " + std::to_string(i);
    out.push_back(p);
  }
  for (const Preset& p : builtin_bank().sounds()) out.push_back(p);
  return out;
}

// Owns the window and everything around it. The window is declared last and so destroyed first,
// while the shell it points to is still alive. It also keeps `this` for loading the library, so a
// Harness has to stay where it was built.
struct Harness {
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  EditorCells cells;
  std::shared_ptr<ModalKeyQueue> queue = std::make_shared<ModalKeyQueue>();
  std::shared_ptr<RecordingContext> context = std::make_shared<RecordingContext>(*params);
  FakeShell shell;
  std::shared_ptr<DialogScript> dialogs = std::make_shared<DialogScript>();
  std::vector<Preset> library = test_library();
  std::unique_ptr<EditorWindowHandler> window;

  explicit Harness(std::uint32_t w = 1120, std::uint32_t h = 760, bool with_shell = true) {
    open(w, h, with_shell);
  }
  // May be called again to reopen: parameters, queue, context and dialogs carry over. The new
  // window is built before the assignment destroys the old one.
  void open(std::uint32_t w = 1120, std::uint32_t h = 760, bool with_shell = true) {
    WindowSetup s;
    s.params = params;
    s.cells = cells;
    s.key_queue = queue;
    s.gui_context = context;
    s.shell = with_shell ? &shell : nullptr;
    s.pixel_width = w;
    s.pixel_height = h;
    s.clock = &test_now;
    s.file_dialogs = std::make_unique<ScriptedDialogs>(dialogs);
    // Copies the library as it is when the window asks, so a test that changes it must do so
    // before then.
    s.load_library = [this](std::vector<Preset>& entries, std::string&) { entries = library; };
    window = std::make_unique<EditorWindowHandler>(std::move(s));
  }
  EditorWindowHandler& w() { return *window; }

  platform::EventAnswer event(const platform::WindowEvent& e) { return window->on_event(e); }
  void move(double x, double y, platform::Modifiers m = {}) {
    event(platform::CursorMoved{x, y, m});
  }
  void press(double x, double y, platform::MouseButton b = platform::MouseButton::left,
             platform::Modifiers m = {}) {
    // The button event carries no position, so the cursor has to get there first.
    move(x, y, m);
    // Set before the event, so that the handler already finds the button held and the pointer
    // captured.
    shell.buttons = shell.capture = true;
    event(platform::ButtonPressed{b, m});
  }
  void release(platform::MouseButton b = platform::MouseButton::left) {
    // Capture stays set; it ends only when the editor calls release_capture, which is counted.
    shell.buttons = false;
    event(platform::ButtonReleased{b, {}});
  }
  void click(double x, double y, platform::MouseButton b = platform::MouseButton::left,
             platform::Modifiers m = {}) {
    press(x, y, b, m);
    release(b);
  }
  // Returns whether the editor captured the key.
  bool key(platform::Key k, bool pressed = true, platform::Modifiers m = {}, bool repeat = false) {
    platform::KeyEvent e;
    e.key = std::move(k);
    e.modifiers = m;
    e.pressed = pressed;
    e.repeat = repeat;
    return event(e) == platform::EventAnswer::captured;
  }
  void type(const std::string& text) {
    // Sends one press per byte and no releases, so it suits plain ASCII text.
    for (const char c : text) key(std::string(1, c));
  }

  // The id must exist, here and in the two lookups below: the result is used without a check.
  float normalized(std::string_view id) const {
    return param_by_id(*params, id)->unmodulated_normalized_value();
  }
  float plain(std::string_view id) const { return param_by_id(*params, id)->unmodulated_value(); }
  std::size_t index(std::string_view id) const { return *param_index(id); }
  // How many gestures of the parameter were begun and not ended.
  int open_gestures(std::string_view id) const {
    // Counts over the whole recording: two begins and one end leave 1, and 0 means that each was
    // closed.
    int n = 0;
    for (const auto& c : context->calls) {
      if (c.index != index(id)) continue;
      if (c.kind == RecordingContext::Kind::begin) ++n;
      if (c.kind == RecordingContext::Kind::end) --n;
    }
    return n;
  }
  int all_open_gestures() const {
    // Adds up all parameters together, so use open_gestures to find out which one is still open.
    int n = 0;
    for (const auto& c : context->calls) {
      if (c.kind == RecordingContext::Kind::begin) ++n;
      if (c.kind == RecordingContext::Kind::end) --n;
    }
    return n;
  }
};

}  // namespace korvel::test
