// The editor object, the value that stands for an open window, and the X11
// window shell wired to the host's run loop.
#include "korvel/editor/editor.hpp"

#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel/editor/modal_keys.hpp"
#include "korvel/editor/window_handler.hpp"
#include "platform/x11_window.hpp"

namespace korvel {
namespace {

// The window shell as the window record sees it.
class X11EditorShell final : public EditorShell {
 public:
  // Keeps a reference and owns nothing, so the window must outlive the shell. EditorWindowGuard
  // sees to that by its order of teardown.
  explicit X11EditorShell(platform::X11Window& window) : w_(window) {}
  std::uint32_t window() const override { return w_.id(); }
  std::uint32_t parent() const override { return w_.parent(); }
  bool window_exists(std::uint32_t window) override { return w_.window_exists(window); }
  std::uint32_t focused_window() override { return w_.focused_window(); }
  void request_focus() override { w_.request_focus(); }
  void focus(std::uint32_t window) override { w_.focus(window); }
  bool has_capture() const override { return w_.has_capture(); }
  bool buttons_down() const override { return w_.buttons_down(); }
  void release_capture() override { w_.release_capture(); }
  // The window takes the focus itself while it claims keys; X has no
  // per-window key claim beyond that.
  void set_claim_keys(bool) override {}
  bool resize_surface(std::uint32_t width, std::uint32_t height) override {
    return w_.resize_surface(width, height);
  }
  std::uint32_t* surface() override { return w_.surface(); }
  std::uint32_t surface_width() const override { return w_.surface_width(); }
  std::uint32_t surface_height() const override { return w_.surface_height(); }
  void present() override { w_.present(); }

 private:
  platform::X11Window& w_;
};

// File dialog answers arrive on descriptors served by the host's run loop.
class RunLoopFdWatch final : public platform::FdWatch {
 public:
  // Shares ownership of the run loop, so the loop stays alive for as long as a file dialog still
  // holds this watch.
  explicit RunLoopFdWatch(std::shared_ptr<fw::HostRunLoop> loop) : loop_(std::move(loop)) {}
  bool watch(int fd, std::function<void()> on_readable) override {
    return loop_->register_fd(fd, std::move(on_readable));
  }
  void unwatch(int fd) override { loop_->unregister_fd(fd); }

 private:
  std::shared_ptr<fw::HostRunLoop> loop_;
};

// What the framework keeps while the host shows the editor. Dropping it
// closes the window (ending every drag and gesture, releasing the editor's
// keys) and leaves the editor closed: queue empty, not open, no key held.
class EditorWindowGuard final : public fw::EditorWindow {
 public:
  // The queue, the open flag and the note mask are shared with the PanelEditor, so the destructor
  // can still reset them if the editor object is gone first.
  EditorWindowGuard(std::shared_ptr<ModalKeyQueue> key_queue,
                    std::shared_ptr<std::atomic<bool>> editor_open,
                    std::shared_ptr<std::atomic<std::uint32_t>> note_mask)
      : key_queue_(std::move(key_queue)),
        editor_open_(std::move(editor_open)),
        note_mask_(std::move(note_mask)) {}

  // The order matters. The timer and descriptor callbacks capture this object, so they are
  // unregistered before anything they use goes away. The handler then gets its closing event while
  // shell and window still exist. It is destroyed before the shell it points to, and the shell
  // before the window it refers to. The shared state is reset last, so nothing the handler does on
  // closing can leave keys behind. After a failed or skipped open the members are empty and only
  // that reset has an effect.
  ~EditorWindowGuard() override {
    if (run_loop_) {
      if (timer_) run_loop_->unregister_timer(*timer_);
      if (fd_ >= 0) run_loop_->unregister_fd(fd_);
    }
    if (handler_) {
      handler_->on_event(platform::WindowWillClose{});
      handler_.reset();
    }
    shell_.reset();
    window_.reset();
    key_queue_->clear();
    editor_open_->store(false);
    note_mask_->store(0);
  }

  bool has_window() const override { return window_ != nullptr && window_->alive(); }
  void show_notice(const std::string& text) {
    // An empty text leaves the handler's status line as it is, and without an open window the
    // notice is dropped.
    if (handler_ && !text.empty()) handler_->view.status_line = text;
  }
  bool set_visible(bool visible) override {
    if (!has_window()) return false;
    window_->set_visible(visible);
    return true;
  }

  // Opens the window; false leaves nothing behind.
  bool open(const fw::ParentWindow& parent, float scale, WindowSetup setup,
            std::shared_ptr<fw::HostRunLoop> run_loop) {
    const auto [width, height] = editor_pixel_size(scale);
    platform::X11Window::Config config;
    // X11 window ids are 32-bit values, so narrowing a valid host handle loses nothing.
    config.parent = static_cast<std::uint32_t>(parent.handle);
    config.pixel_width = width;
    config.pixel_height = height;
    config.scale = scale;
    std::string error;
    window_ = platform::X11Window::create(config, error);
    if (!window_) return false;
    run_loop_ = std::move(run_loop);
    // The timer is required, since it drives on_frame and also reads events when the host refuses
    // the descriptor. That is why its failure ends the opening while a refused descriptor does
    // not.
    timer_ = run_loop_->register_timer(15, [this] { frame(); });
    if (!timer_) {
      // The run loop pointer stays set here, but timer_ is empty and fd_ is still -1, so the
      // destructor has nothing to unregister.
      window_.reset();
      return false;
    }
    // Without a descriptor callback the frame timer reads the events.
    if (run_loop_->register_fd(window_->fd(), [this] { dispatch(); })) fd_ = window_->fd();
    shell_ = std::make_unique<X11EditorShell>(*window_);
    // The setup carries a plain pointer, so the shell must stay in place until the handler is
    // gone.
    setup.shell = shell_.get();
    setup.pixel_width = width;
    setup.pixel_height = height;
    setup.file_dialogs =
        platform::desktop_file_dialogs(std::make_shared<RunLoopFdWatch>(run_loop_));
    // The handler comes last because its setup needs the shell. The callbacks are registered
    // earlier, so dispatch and frame both test handler_ before using it.
    handler_ = std::make_unique<EditorWindowHandler>(std::move(setup));
    return true;
  }

 private:
  void dispatch() {
    if (!handler_ || !window_->alive()) return;
    const bool alive =
        window_->dispatch([this](const platform::WindowEvent& e) { return handler_->on_event(e); });
    // The shell is detached but the handler is kept, because this may run inside a callback and
    // the destructor still does the full teardown.
    if (!alive) handler_->detach_shell();  // destroyed from outside
  }
  void frame() {
    // Pending events are handled first, so the frame that follows already reflects them. on_frame
    // still runs when the window is no longer alive, as long as the handler exists.
    dispatch();
    if (handler_) handler_->on_frame();
  }

  std::shared_ptr<ModalKeyQueue> key_queue_;
  std::shared_ptr<std::atomic<bool>> editor_open_;
  std::shared_ptr<std::atomic<std::uint32_t>> note_mask_;
  std::shared_ptr<fw::HostRunLoop> run_loop_;
  std::optional<fw::HostRunLoop::TimerId> timer_;
  // Stays -1 when the host refused the descriptor, so the destructor unregisters only what was
  // registered.
  int fd_ = -1;
  // Declared in order of dependence: members are destroyed in reverse, which gives the same
  // handler, shell, window order as the destructor.
  std::unique_ptr<platform::X11Window> window_;
  std::unique_ptr<X11EditorShell> shell_;
  std::unique_ptr<EditorWindowHandler> handler_;
};

}  // namespace

// Rounding rather than truncating absorbs the error of a float factor: 0.9f is slightly below 0.9,
// so 1120 * s is just under 1008 and truncation would give 1007. A factor of 1.5 gives 1680 x
// 1140.
std::pair<std::uint32_t, std::uint32_t> editor_pixel_size(float scale_factor) {
  const double s = scale_factor;
  return {saturating_cast<std::uint32_t>(std::round(1120.0 * s)),
          saturating_cast<std::uint32_t>(std::round(760.0 * s))};
}

PanelEditor::PanelEditor(std::shared_ptr<SynthParams> params, EditorCells cells)
    : params_(std::move(params)),
      cells_(std::move(cells)),
      key_queue_(std::make_shared<ModalKeyQueue>()) {}

bool PanelEditor::set_scale_factor(float factor) {
  // The window's size is computed once, when it opens, so a change now would leave the stored
  // factor out of step with the window on screen.
  if (editor_open_->load()) return false;
  // A larger factor would ask for gigabytes of pixels, a tiny one for none.
  if (!(factor >= kMinScaleFactor && factor <= kMaxScaleFactor)) return false;
  scale_factor_ = factor;
  return true;
}

bool PanelEditor::key_down(char16_t key, std::int16_t key_code, std::int16_t modifiers) {
  return key_queue_->key_down(key, key_code, modifiers);
}

// The modifiers are accepted but unused: a release is matched by key and key code alone.
bool PanelEditor::key_up(char16_t key, std::int16_t key_code, std::int16_t) {
  return key_queue_->key_up(key, key_code);
}

std::unique_ptr<fw::EditorWindow> PanelEditor::open_window(
    fw::ParentWindow parent, std::shared_ptr<fw::ParamEditContext> context,
    std::shared_ptr<fw::HostRunLoop> run_loop) {
  // An unsupported window system or an editor that is already open is refused before a guard
  // exists, because destroying a guard clears the open flag and the held keys.
  if (parent.api != fw::WindowApi::x11 || editor_open_->load()) return nullptr;
  auto guard = std::make_unique<EditorWindowGuard>(key_queue_, editor_open_, cells_.note_mask);
  // A zero handle yields a guard without a window, whose has_window is false. The editor is not
  // marked open, and the context and run loop are not needed.
  if (parent.handle == 0) return guard;
  if (!context || !run_loop) return nullptr;
  WindowSetup setup;
  setup.params = params_;
  setup.cells = cells_;
  setup.key_queue = key_queue_;
  setup.gui_context = std::move(context);
  // On failure the local guard is destroyed, which undoes whatever open had registered.
  if (!guard->open(parent, scale_factor_, std::move(setup), std::move(run_loop))) return nullptr;
  guard->show_notice(host_notice_);
  // Set only once the window really exists. From here until the guard is dropped, a second window
  // and a change of scale are refused.
  editor_open_->store(true);
  return guard;
}

std::unique_ptr<fw::PluginEditor> make_panel_editor(std::shared_ptr<SynthParams> params,
                                                    EditorCells cells) {
  return std::make_unique<PanelEditor>(std::move(params), std::move(cells));
}

}  // namespace korvel
