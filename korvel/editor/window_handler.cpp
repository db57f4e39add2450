// The window record: opening state, the frame callback, focus and capture,
// the surface, the redraw, and the operations that change parameters.
#include "korvel/editor/window_handler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "korvel-core/base/stop.hpp"
#include "korvel/editor/fx_eq_ui.hpp"
#include "korvel/editor/fx_order.hpp"
#include "korvel/editor/panel.hpp"
#include "korvel/sounds/apply.hpp"
#include "korvel/sounds/library_listing.hpp"

namespace korvel {
namespace {

// Limits redraws to about 30 per second, however often the frame callback runs.
constexpr auto kRedrawInterval = std::chrono::nanoseconds(33'000'000);
constexpr const char* kNoFileDialog = "No file dialog is available on this desktop.";

// For ids that the panel itself supplies. A missing one is a programming error and ends in stop(),
// where the value texts would settle for 0; the dereference relies on stop() not returning.
Parameter& known_param(SynthParams& params, std::string_view id) {
  Parameter* p = param_by_id(params, id);
  if (p == nullptr) stop("known control");
  return *p;
}

std::string stored_sound_name(const SynthParams& params) {
  return params.preset_name()->get();
}

}  // namespace

EditorWindowHandler::EditorWindowHandler(WindowSetup setup)
    : params_(std::move(setup.params)),
      cells_(std::move(setup.cells)),
      key_queue_(std::move(setup.key_queue)),
      gui_context_(std::move(setup.gui_context)),
      shell_(setup.shell),
      clock_(setup.clock),
      file_dialogs_(std::move(setup.file_dialogs)),
      load_library_(std::move(setup.load_library)),
      alive_(std::make_shared<EditorWindowHandler*>(this)),
      fonts_(graphics::FontDatabase::with_embedded_font()) {
  // A size of zero is raised to 1, so there is a pixel buffer to create from the first frame on.
  pixel_width = std::max<std::uint32_t>(setup.pixel_width, 1);
  pixel_height = std::max<std::uint32_t>(setup.pixel_height, 1);
  svg_options_.fonts = fonts_.get();
  // The presenter's surface at the window's size.
  surface_ok_ = shell_ != nullptr;
  resize_window_surface(pixel_width, pixel_height);
  last_render = clock_() - std::chrono::seconds(1);  // the first frame redraws at once

  reload_sound_library_entries();
  const std::string name = stored_sound_name(*params_);
  // The first entry with the stored name wins, the same rule render() uses, so both settle on the
  // same entry when names repeat.
  for (const Preset& entry : library_entries) {
    if (entry.name == name) {
      loaded_sound = entry;
      break;
    }
  }
  refresh_library_view();
}

EditorWindowHandler::~EditorWindowHandler() {
  *alive_ = nullptr;
  // By now the shared pointer's target is null, so an answer delivered during or after this call
  // finds no window and is dropped. The gestures are ended next, while the parameters and the host
  // context still exist.
  if (file_dialogs_) file_dialogs_->abandon();
  end_drag();
  end_all_gestures();
}

// ------------------------------------------------------------ frame callback

ModalView EditorWindowHandler::modal_view() const {
  // The order is the precedence: with several of these open at once, keys are routed to the first
  // one that matches.
  if (view.about_open) return ModalView::about_box;
  if (view.save_open) return ModalView::save_dialog;
  if (view.library_open) return ModalView::sound_library;
  if (view.fx_header_drag) return ModalView::fx_header_drag;
  return ModalView::none;
}

void EditorWindowHandler::publish_view() {
  key_queue_->set_view(modal_view());
}

void EditorWindowHandler::on_frame() {
  // The view is published before the queue is drained, so that keys are judged against what is
  // open now. Each pop asks for the view again, because handling a key may open or close a dialog,
  // and the second publish passes on the final state.
  publish_view();
  while (auto key = key_queue_->pop_for_view(modal_view())) handle_key(*key);
  publish_view();

  const bool dragging = knob_drag || envelope_dragging() || view.fx_header_drag || scrollbar_drag;
  // Losing the pointer capture means the button release may never arrive. The drag is ended here
  // so that the host is not left with an open gesture.
  if (dragging && shell_ != nullptr && !shell_->has_capture()) {
    end_drag();
    end_all_gestures();
  }

  claim_keys = view.library_open || view.about_open || view.envelope_open || view.save_open ||
               keyboard_armed || view.fx_header_drag.has_value();
  if (shell_ != nullptr) shell_->set_claim_keys(claim_keys);

  // Not while a button is held: giving the focus away unfocuses this window,
  // which would end the knob drag or release the on-screen key just pressed.
  const bool pressing = shell_ != nullptr && shell_->buttons_down();
  if (!claim_keys && !pressing) {
    // The exchange clears the flag, so the focus is handed back once for each time it was taken.
    const bool was_taken = std::exchange(focus_taken, false);
    // If another window has the focus by now, the user has moved on and it is left there.
    // Otherwise it goes to the window noted earlier, or to the parent when none was noted or it no
    // longer exists.
    if (was_taken && shell_ != nullptr && shell_->focused_window() == shell_->window()) {
      const std::uint32_t to = previous_focus != 0 && shell_->window_exists(previous_focus)
                                   ? previous_focus
                                   : shell_->parent();
      shell_->focus(to);
    }
  }
  redraw_tick();
}

// ----------------------------------------------------------------- focus

std::pair<bool, std::uint32_t> EditorWindowHandler::focus_editor_window() {
  if (shell_ == nullptr) return {false, 0};
  // Must be read before the request; afterwards the answer could be this window itself, and the
  // one to return to would be lost.
  const std::uint32_t noted = shell_->focused_window();
  shell_->request_focus();
  return {noted != shell_->window(), noted};
}

void EditorWindowHandler::take_keyboard_focus() {
  publish_view();
  claim_keys = true;
  if (shell_ != nullptr) shell_->set_claim_keys(true);
  const auto [taken, noted] = focus_editor_window();
  // Only the first taking records where the focus came from. A second call while it is still held
  // would note this window and overwrite the right one.
  if (shell_ != nullptr && !focus_taken) {
    focus_taken = taken;
    previous_focus = noted;
  }
}

void EditorWindowHandler::release_capture_if_idle() {
  if (shell_ != nullptr && !shell_->buttons_down() && shell_->has_capture())
    shell_->release_capture();
}

// ---------------------------------------------------------------- surface

void EditorWindowHandler::resize_window_surface(std::uint32_t width, std::uint32_t height) {
  if (!surface_present() || width == 0 || height == 0 || width >= (1u << 31) ||
      height >= (1u << 31))
    return;
  // A failed resize leaves surface_sized_ false, so the next call tries again even if the size
  // looks right, and present_pixels draws nothing until one succeeds.
  if (surface_sized_ && shell_->surface_width() == width && shell_->surface_height() == height)
    return;
  surface_sized_ = shell_->resize_surface(width, height);
}

void EditorWindowHandler::present_pixels(std::uint32_t width, std::uint32_t height,
                                         const graphics::Pixmap& buffer) {
  if (!surface_present() || !surface_sized_) return;
  const std::uint32_t sw = shell_->surface_width(), sh = shell_->surface_height();
  std::uint32_t* out = shell_->surface();
  // The products are formed in 64 bits because 32 would wrap: 65536 * 65536 would come out as 0
  // and let a far too small surface pass.
  if (out == nullptr || std::uint64_t{sw} * sh < std::uint64_t{width} * height) return;
  // Only the part common to the buffer and the surface is copied; the loops below fill the rest of
  // each row, and the rows under the buffer, with the background colour.
  const std::uint32_t bw = std::min(width, buffer.width()), bh = std::min(height, buffer.height());
  for (std::uint32_t y = 0; y < sh; ++y) {
    std::uint32_t* row = out + std::size_t{y} * sw;
    std::uint32_t x = 0;
    if (y < bh) {
      const std::uint8_t* in = buffer.data() + std::size_t{y} * buffer.width() * 4;
      // Packs red, green and blue into one word and ignores the fourth byte: ED, 6C, 46 become
      // 0x00ED6C46.
      for (; x < std::min(bw, sw); ++x, in += 4)
        row[x] = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    }
    for (; x < sw; ++x) row[x] = kWindowBackground;
  }
  shell_->present();
}

// ----------------------------------------------------------------- redraw

void EditorWindowHandler::redraw_tick() {
  const ::platform::Instant t = clock_();
  if (t - last_render < kRedrawInterval) return;
  if (view.fx_header_drag) fx_redraw_tick();
  render();
  // Stores the time taken before drawing, so the interval runs from start to start and slow frames
  // do not add to it.
  last_render = t;
}

void EditorWindowHandler::render() {
  view.shown_name = stored_sound_name(*params_);
  const Preset* match = nullptr;
  for (const Preset& entry : library_entries) {
    if (entry.name == view.shown_name) {
      match = &entry;
      break;
    }
  }
  if (match != nullptr) {
    // The entry is copied only when the name changes. Later frames compare the parameters with
    // that copy, which is how `modified` notices edits made since.
    if (!loaded_sound || loaded_sound->name != match->name) loaded_sound = *match;
  } else if (loaded_sound && loaded_sound->name != view.shown_name) {
    // The host restored a sound the library does not know: nothing is loaded.
    loaded_sound.reset();
    view.shown_category = "INIT";
    view.modified = false;
  }
  if (loaded_sound) {
    view.shown_category = loaded_sound->category;
    view.modified = preset_differs_from_params(*loaded_sound, *params_);
  }
  view.key_mask = cells_.note_mask->load() & 0xFFFFFFu;
  // Both meters are rounded to coarse steps so that tiny level changes leave the SVG text the same
  // and cost no new drawing: a peak of 0.52 gives 8.32, rounds to 8 and shows as 0.5. For the
  // voice meter, fmax also turns NaN into 0.
  view.output_meter = std::round(16.0f * cells_.output_peak->load()) / 16.0f;
  view.voice_meter =
      std::round(32.0f * std::fmin(std::fmax(cells_.voice_peak->load(), 0.0f), 1.0f)) / 32.0f;

  std::string text = render_panel_svg(*params_, view);
  // Parsing and drawing are the costly part and are skipped when the text is unchanged. The cache
  // is updated only after a successful drawing, so a failed frame is tried again at the next tick
  // while the old pixels stay on screen.
  if (text != svg_cache) {
    const graphics::SvgParse parsed = graphics::parse_svg(text, svg_options_);
    if (parsed.ok) {
      // Drawing cannot fail once the text is read: a buffer of the same size
      // is cleared and drawn afresh in place (no 13 MB allocation per frame
      // at scale 2), any other size is made new.
      std::optional<graphics::Pixmap> buffer;
      if (pixels && pixels->width() == pixel_width && pixels->height() == pixel_height) {
        // Until the buffer is moved back below, `pixels` still counts as filled but holds a
        // moved-from pixmap, so nothing in between may read it.
        buffer = std::move(pixels);
        buffer->clear();
      } else {
        buffer = graphics::Pixmap::create(pixel_width, pixel_height);
      }
      if (buffer) {
        renderer_.render(
            parsed.document, *buffer,
            graphics::Transform{static_cast<float>(pixel_width / kPanelWidth),
                                static_cast<float>(pixel_height / kPanelHeight), 0.0, 0.0});
        pixels = std::move(buffer);
        svg_cache = std::move(text);
        ++rasterisations;
      }
    }
  }
  // Runs even when nothing was redrawn, which restores the picture if the window's contents were
  // lost.
  if (pixels) present_pixels(pixel_width, pixel_height, *pixels);
}

// ------------------------------------------------------- parameter changes

void EditorWindowHandler::end_drag() {
  scrollbar_drag = false;
  view.fx_header_drag.reset();
  if (knob_drag) {
    // The gesture has to end before the reset, since the control's id is stored in the drag
    // itself. Calling end_drag with no drag running does nothing to the host.
    gui_context_->end_gesture(known_param(*params_, knob_drag->control.id));
    knob_drag.reset();
  }
}

void EditorWindowHandler::end_all_gestures() {
  end_envelope_gestures(view.envelope, *params_, *gui_context_);
}

// With `whole_gesture` the change is a complete gesture of its own, as for a click. Without it the
// caller must already have opened one, as a knob drag does, and end_drag closes it.
void EditorWindowHandler::set_control_value(const PanelControl& control, float position,
                                            bool whole_gesture) {
  Parameter& p = known_param(*params_, control.id);
  const float normalized = knob_position_to_normalized(*params_, control.id, position);
  if (whole_gesture) gui_context_->begin_gesture(p);
  gui_context_->set_normalized(p, normalized);
  if (whole_gesture) gui_context_->end_gesture(p);
}

void EditorWindowHandler::step_selector(const PanelControl& control, float step) {
  const Parameter& p = known_param(*params_, control.id);
  const float lo = p.preview_plain(0.0f), hi = p.preview_plain(1.0f);
  float v = p.unmodulated_value() + step;
  // Wraps at both ends: in a range of 0 to 3, a step of +1 from 3 gives 0, and -1 from 0 gives 3.
  // The limits come from the parameter, so a changed range needs no change here.
  if (v > hi) {
    v = lo;
  } else if (v < lo) {
    v = hi;
  }
  set_control_value(control, p.preview_normalized(v), true);
}

void EditorWindowHandler::apply_envelope_edit(const std::vector<EnvelopeEdit>& edits,
                                              bool one_shot) {
  apply_envelope_edits(edits, one_shot, view.envelope, *params_, *gui_context_);
}

void EditorWindowHandler::set_fx_order(std::uint64_t code) {
  // Closes an open knob gesture and drops the header drag first, so the order change does not nest
  // inside another gesture.
  end_drag();
  Parameter& p = known_param(*params_, "fx_order");
  gui_context_->begin_gesture(p);
  gui_context_->set_normalized(p, fx_order_normalized(*params_, code));
  gui_context_->end_gesture(p);
}

// Clears both sources as well as the mask; clearing the mask alone would let the next
// update_note_mask bring the keys back.
void EditorWindowHandler::release_editor_keys() {
  computer_keys = 0;
  screen_key_held = false;
  cells_.note_mask->store(0);
}

void EditorWindowHandler::update_note_mask() {
  // Both sources are rebuilt into one mask on each call. With computer keys 0b101 and screen key 4
  // held, the result is 0b10101; a key held both ways stays down until both let go. screen_key
  // must be below 32 for the shift.
  cells_.note_mask->store(computer_keys | (screen_key_held ? 1u << screen_key : 0u));
}

// ------------------------------------------------------------- hit tests

std::optional<std::size_t> EditorWindowHandler::control_at(double x, double y) const {
  const std::vector<PanelControl> rows = current_controls();
  const bool fx_area = x >= 28 && x <= 1092 && y >= 132 && y <= 674;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!control_hit_eq(rows[i], x, y)) continue;
    // On the effects page only the volume control can be hit outside the effects area. The search
    // goes on after a rejected row, as a later one may still lie under the point.
    if (view.fx_page && rows[i].id != "volume" && !fx_area) continue;
    return i;
  }
  return std::nullopt;
}

bool EditorWindowHandler::is_double_click(std::uint64_t row, ::platform::Instant t) {
  // Needs the same row within half a second, and a clock that has not gone backwards. A match
  // forgets the click, so a third one starts a new pair, and also closes the library; the caller
  // still has to load the sound.
  if (last_row_click && last_row_click->row == row && t >= last_row_click->time &&
      t - last_row_click->time <= std::chrono::nanoseconds(500'000'000)) {
    last_row_click.reset();
    view.library_open = false;
    return true;
  }
  last_row_click = RowClick{row, t};
  return false;
}

void EditorWindowHandler::reload_sound_library_entries() {
  if (load_library_) {
    load_library_(library_entries, view.status_line);
  } else {
    reload_sound_library(library_entries, view.status_line);
  }
}

// ------------------------------------------------------------ file dialogs

bool EditorWindowHandler::ask_file(
    const platform::FileDialogRequest& request,
    std::function<void(EditorWindowHandler&, platform::FileDialogAnswer)> done) {
  using Started = platform::FileDialogs::Started;
  // The callback holds only a weak reference, so a pending dialog does not keep the window's
  // record alive. When asking fails to start, the status line gives the reason and `done` is never
  // called.
  const Started started =
      file_dialogs_ == nullptr
          ? Started::unavailable
          : file_dialogs_->ask(request, [alive = std::weak_ptr(alive_), done = std::move(done)](
                                            platform::FileDialogAnswer answer) {
              const auto window = alive.lock();
              // The lock fails once the window is gone, and the null test covers the time while
              // its destructor is running.
              if (!window || *window == nullptr) return;
              if (answer.kind == platform::FileDialogAnswer::Kind::failed) {
                (*window)->view.status_line = kNoFileDialog;
                return;
              }
              done(**window, std::move(answer));
            });
  if (started == Started::yes) return true;
  view.status_line = started == Started::busy ? "A file dialog is already open." : kNoFileDialog;
  return false;
}

}  // namespace korvel
