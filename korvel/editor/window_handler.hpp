// The editor's open window: every piece of state the window keeps while it is
// open, the frame callback that the window's 15 ms timer runs (host keys,
// capture loss, key claim, focus hand-back, the redraw), the redraw from the
// panel's SVG text, and the dispatch of window, mouse and key events. One
// record per window, owned with the window; everything runs on the host's UI
// thread. The pages plug their own presses, drags and keys in through the
// page operations declared at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/editor.hpp"
#include "graphics/pixmap.hpp"
#include "graphics/svg.hpp"
#include "korvel/editor/cells.hpp"
#include "korvel/editor/controls.hpp"
#include "korvel/editor/editor_shell.hpp"
#include "korvel/editor/modal_keys.hpp"
#include "korvel/editor/mseg_ui.hpp"
#include "korvel/editor/panel_state.hpp"
#include "korvel/params.hpp"
#include "korvel/sounds/presets.hpp"
#include "platform/clock.hpp"
#include "platform/file_dialog.hpp"
#include "platform/window_events.hpp"

namespace korvel {

inline constexpr double kPanelWidth = 1120.0;
inline constexpr double kPanelHeight = 760.0;
// The colour shown where no drawn pixel covers the window.
inline constexpr std::uint32_t kWindowBackground = 0x3B2213;

// A knob held by the left button: the row pressed (its parameter id, not a
// list position, so a changing list cannot move the drag to another
// parameter), where the press was and the knob's position then.
struct KnobDrag {
  PanelControl control;
  double start_y = 0.0;
  float start_position = 0.0f;
};

struct RowClick {
  std::uint64_t row = 0;
  ::platform::Instant time;
};

// What the window is built from.
struct WindowSetup {
  std::shared_ptr<SynthParams> params;
  EditorCells cells;
  std::shared_ptr<ModalKeyQueue> key_queue;
  std::shared_ptr<fw::ParamEditContext> gui_context;
  EditorShell* shell = nullptr;  // null: no window exists (events still work)
  std::uint32_t pixel_width = 1120, pixel_height = 760;
  ::platform::ClockFn clock = &::platform::monotonic_now;
  std::unique_ptr<platform::FileDialogs> file_dialogs;  // null: none available
  // Loads the sound library at open (the bank, then the user's folder).
  std::function<void(std::vector<Preset>&, std::string&)> load_library;
};

class EditorWindowHandler {
 public:
  explicit EditorWindowHandler(WindowSetup setup);
  ~EditorWindowHandler();  // ends every gesture still open
  EditorWindowHandler(const EditorWindowHandler&) = delete;
  EditorWindowHandler& operator=(const EditorWindowHandler&) = delete;

  // The 15 ms frame callback.
  void on_frame();
  // One window, mouse or key event.
  platform::EventAnswer on_event(const platform::WindowEvent& event);
  // The window is going away: no shell calls from now on.
  void detach_shell() { shell_ = nullptr; }

  // --- frame rendering
  void redraw_tick();
  void render();

  // --- focus, capture, key claim
  ModalView modal_view() const;
  void publish_view();
  void take_keyboard_focus();
  std::pair<bool, std::uint32_t> focus_editor_window();
  void release_capture_if_idle();

  // --- surface
  void resize_window_surface(std::uint32_t width, std::uint32_t height);
  void present_pixels(std::uint32_t width, std::uint32_t height, const graphics::Pixmap& pixels);

  // --- parameter changes
  void end_drag();
  void end_all_gestures();
  void set_control_value(const PanelControl& control, float position, bool whole_gesture);
  void step_selector(const PanelControl& control, float step);
  void apply_envelope_edit(const std::vector<EnvelopeEdit>& edits, bool one_shot);
  void set_fx_order(std::uint64_t code);
  void release_editor_keys();  // both keyboards, note_mask 0

  // --- hit tests
  std::vector<PanelControl> current_controls() const;
  std::optional<std::size_t> control_at(double x, double y) const;
  std::optional<std::size_t> control_under_cursor() const { return control_at(cursor_x, cursor_y); }
  bool is_double_click(std::uint64_t row, ::platform::Instant now);

  // --- keys
  bool handle_key(const platform::KeyEvent& key);
  enum class TextFieldAnswer : std::uint8_t {
    not_for_fields,
    taken,
    search_changed,
    save,
    step_next,
    step_previous
  };
  TextFieldAnswer text_field_key(const platform::KeyEvent& key);

  // --- sound library, save dialog, sound files
  void refresh_library_view();
  void reload_sound_library_entries();
  void step_preset(int direction);
  void apply_library_entry(const Preset& sound);
  void export_sound();
  void load_sound();
  void save_to_library();

  // --- FX page: its hit-testable rows (after the OUTPUT knob) for the
  // current scroll, and its presses in order (false when the press goes on)
  std::vector<PanelControl> fx_page_controls() const;
  bool fx_page_press(double x, double y, platform::MouseButton button);
  void fx_scrollbar_move();
  void fx_header_drag_move();
  std::optional<std::uint64_t> fx_header_drop();  // the new order when it changed
  void fx_scroll_lines(double lines);
  void fx_redraw_tick();

  // --- envelope editor
  EnvelopePressResult envelope_press(double x, double y, bool right, platform::Modifiers modifiers);
  std::vector<EnvelopeEdit> envelope_drag_move(platform::Modifiers modifiers);
  std::vector<EnvelopeEdit> envelope_wheel(double lines, platform::Modifiers modifiers);
  std::optional<std::vector<EnvelopeEdit>> envelope_key(const platform::KeyEvent& key);
  void envelope_file_dialog(bool save);

  // Starts a file dialog whose answer comes from the run loop; the answer is
  // dropped when the window has closed by then. False (status line set) when
  // no dialog can be shown.
  bool ask_file(const platform::FileDialogRequest& request,
                std::function<void(EditorWindowHandler&, platform::FileDialogAnswer)> done);

  ::platform::Instant now() const { return clock_(); }

  // ------------------------------------------------------------------ state
  // What the frame shows (page, overlays, texts, meters, library, dialog, FX).
  PanelState view;

  // Pointer
  double cursor_x = 0.0, cursor_y = 0.0;
  std::optional<KnobDrag> knob_drag;
  bool scrollbar_drag = false;
  double grab = 0.0;
  // Envelope editor: its drag, press memory and open gestures are
  // view.envelope.
  bool envelope_dragging() const { return view.envelope.drag.kind != EnvelopeDrag::Kind::none; }
  // Sound library
  std::vector<Preset> library_entries;
  std::optional<RowClick> last_row_click;
  std::optional<Preset> loaded_sound;
  // Redraw
  std::string svg_cache;
  std::optional<graphics::Pixmap> pixels;
  ::platform::Instant last_render;
  std::uint64_t rasterisations = 0;  // how many texts were turned into pixels
  // Keyboards
  bool screen_key_held = false;
  std::uint32_t screen_key = 0;
  std::uint32_t computer_keys = 0;
  bool keyboard_armed = false;
  // Keyboard focus
  bool focus_taken = false;
  std::uint32_t previous_focus = 0;
  bool claim_keys = false;
  // Geometry
  std::uint32_t pixel_width = 1120, pixel_height = 760;
  double logical_width = kPanelWidth, logical_height = kPanelHeight;

  SynthParams& params() { return *params_; }
  const SynthParams& params() const { return *params_; }
  fw::ParamEditContext& gui_context() { return *gui_context_; }
  const EditorCells& cells() const { return cells_; }
  EditorShell* shell() { return shell_; }

 private:
  platform::EventAnswer on_press(platform::MouseButton button, platform::Modifiers modifiers);
  platform::EventAnswer on_release(platform::MouseButton button);
  platform::EventAnswer on_move(double x, double y, platform::Modifiers modifiers);
  platform::EventAnswer on_wheel(double lines, platform::Modifiers modifiers);
  void window_focus_lost();
  bool press_library(double x, double y, bool left);
  bool press_preset_bar(double x, double y);
  void press_control(double x, double y, bool left, platform::Modifiers modifiers);
  void update_note_mask();
  bool surface_present() const { return shell_ != nullptr && surface_ok_; }

  std::shared_ptr<SynthParams> params_;
  EditorCells cells_;
  std::shared_ptr<ModalKeyQueue> key_queue_;
  std::shared_ptr<fw::ParamEditContext> gui_context_;
  EditorShell* shell_;
  ::platform::ClockFn clock_;
  std::unique_ptr<platform::FileDialogs> file_dialogs_;
  std::function<void(std::vector<Preset>&, std::string&)> load_library_;
  // Shared with the callbacks of open file dialogs: reset when the window
  // closes, so that a late answer finds no window.
  std::shared_ptr<EditorWindowHandler*> alive_;
  std::unique_ptr<graphics::FontDatabase> fonts_;
  graphics::SvgOptions svg_options_;
  graphics::SvgRenderer renderer_;
  bool surface_ok_ = false;
  bool surface_sized_ = false;
};

}  // namespace korvel
