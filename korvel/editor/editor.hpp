// The plug-in's editor object: created with the plug-in instance, it keeps
// the shared cells and opens the drawn editor's child window in the host's
// X11 window, with its 15 ms frame timer and the X connection served by the
// host's run loop. A host whose run loop gives no timer gets no window.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "framework/editor.hpp"
#include "korvel/editor/cells.hpp"
#include "korvel/params.hpp"

namespace korvel {

class ModalKeyQueue;

inline constexpr float kMinScaleFactor = 0.25f;
inline constexpr float kMaxScaleFactor = 8.0f;

class PanelEditor final : public fw::PluginEditor {
 public:
  PanelEditor(std::shared_ptr<SynthParams> params, EditorCells cells);

  // A child window in `parent` (an X11 window). None for another window
  // system, while a window is open, without a context or a run loop that
  // gives a timer, or when the window cannot be made; a null parent gives a
  // value without a window.
  std::unique_ptr<fw::EditorWindow> open_window(fw::ParentWindow parent,
                                                std::shared_ptr<fw::ParamEditContext> context,
                                                std::shared_ptr<fw::HostRunLoop> run_loop) override;
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {1120, 760}; }
  // Taken from 0.25 to 8 while no window is open.
  bool set_scale_factor(float factor) override;
  bool key_down(char16_t key, std::int16_t key_code, std::int16_t modifiers) override;
  bool key_up(char16_t key, std::int16_t key_code, std::int16_t modifiers) override;
  // The editor reads the parameters at every redraw.
  void on_param_value(std::size_t, float) override {}
  void on_param_modulation(std::size_t, float) override {}
  void on_param_values() override {}
  // Kept and shown in the status line of every window opened afterwards
  // (the standalone program running without audio, say).
  void show_host_notice(std::string_view text) override { host_notice_ = text; }

  float scale_factor() const { return scale_factor_; }
  bool editor_open() const { return editor_open_->load(); }
  const std::shared_ptr<ModalKeyQueue>& key_queue() const { return key_queue_; }

 private:
  std::shared_ptr<SynthParams> params_;
  EditorCells cells_;
  std::shared_ptr<std::atomic<bool>> editor_open_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ModalKeyQueue> key_queue_;
  float scale_factor_ = 1.0f;
  std::string host_notice_;
};

// The window's pixel size at a scale factor: 1120 x 760 times it, rounded
// half away from zero.
std::pair<std::uint32_t, std::uint32_t> editor_pixel_size(float scale_factor);

// The editor the plug-in object hands to the framework.
std::unique_ptr<fw::PluginEditor> make_panel_editor(std::shared_ptr<SynthParams> params,
                                                    EditorCells cells);

}  // namespace korvel
