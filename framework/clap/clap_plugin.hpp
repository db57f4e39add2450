// The CLAP wrapper around one plug-in instance: the clap_plugin table, the
// lifecycle with its call-order checks, process, and the extensions
// (audio-ports, note-ports, params, state, render, gui, timer-support,
// posix-fd-support). Every function the host calls checks its pointers,
// thread and state and answers a refusal or a safe value; nothing thrown
// crosses into the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "framework/clap/clap_abi.hpp"
#include "framework/clap/clap_host.hpp"
#include "framework/editor.hpp"
#include "framework/gesture_queue.hpp"
#include "framework/instance.hpp"
#include "framework/plugin.hpp"
#include "framework/process.hpp"

namespace fw::clap {

// The host's timers and descriptors for the editor. [main]
class ClapRunLoop final : public HostRunLoop {
 public:
  explicit ClapRunLoop(const HostProxy& host) : host_(host) {}
  std::optional<TimerId> register_timer(std::uint32_t period_ms,
                                        std::function<void()> callback) override;
  void unregister_timer(TimerId id) override;
  bool register_fd(int fd, std::function<void()> on_readable) override;
  void unregister_fd(int fd) override;

  void on_timer(clap_id id);
  void on_fd(int fd);
  void unregister_all();

 private:
  const HostProxy& host_;
  std::vector<std::pair<clap_id, std::function<void()>>> timers_;
  std::vector<std::pair<int, std::function<void()>>> fds_;
};

class ClapPlugin {
 public:
  // A new wrapper, or null when the host is unusable. Calls nothing of the
  // host. [main]
  static const clap_plugin* create(const PluginDefinition& definition,
                                   const clap_plugin_descriptor* descriptor, const clap_host* host);
  // The wrapper behind a pointer the host passes back, or null. [any]
  static ClapPlugin* from(const clap_plugin* plugin);

  // clap_plugin
  bool init();
  void destroy();
  bool activate(double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames);
  void deactivate();
  bool start_processing();
  void stop_processing();
  void reset();
  std::int32_t process(const clap_process* process);
  const void* get_extension(const char* id);
  void on_main_thread();

  // audio-ports, note-ports
  std::uint32_t audio_port_count(bool is_input);
  bool audio_port_info(std::uint32_t index, bool is_input, clap_audio_port_info* info);
  std::uint32_t note_port_count(bool is_input);
  bool note_port_info(std::uint32_t index, bool is_input, clap_note_port_info* info);

  // params
  std::uint32_t param_count();
  bool param_info(std::uint32_t index, clap_param_info* info);
  bool param_value(clap_id id, double* value);
  bool param_value_to_text(clap_id id, double value, char* buffer, std::uint32_t capacity);
  bool param_text_to_value(clap_id id, const char* text, double* value);
  void param_flush(const clap_input_events* in, const clap_output_events* out);

  // state, render
  bool state_save(const clap_ostream* stream);
  bool state_load(const clap_istream* stream);
  bool render_has_hard_realtime_requirement();
  bool render_set(std::int32_t mode);

  // gui, timer-support, posix-fd-support
  bool gui_is_api_supported(const char* api, bool is_floating);
  bool gui_get_preferred_api(const char** api, bool* is_floating);
  bool gui_create(const char* api, bool is_floating);
  void gui_destroy();
  bool gui_set_scale(double scale);
  bool gui_get_size(std::uint32_t* width, std::uint32_t* height);
  bool gui_can_resize();
  bool gui_get_resize_hints(clap_gui_resize_hints* hints);
  bool gui_adjust_size(std::uint32_t* width, std::uint32_t* height);
  bool gui_set_size(std::uint32_t width, std::uint32_t height);
  bool gui_set_parent(const clap_window* window);
  bool gui_set_transient(const clap_window* window);
  void gui_suggest_title(const char* title);
  bool gui_show();
  bool gui_hide();
  void on_timer(clap_id id);
  void on_fd(int fd, std::uint32_t flags);

  // The instance, for in-process tests. Null before init.
  PluginInstance* instance() { return instance_.get(); }

 private:
  ClapPlugin(const PluginDefinition& definition, const clap_plugin_descriptor* descriptor,
             const clap_host* host);
  ~ClapPlugin();

  // The host called a [main] function from another thread: logged, refused.
  bool on_main(const char* what) const;
  bool ready() const { return initialized_.load(std::memory_order_acquire); }
  void translate_event(const clap_event_header* header, PluginInstance::Block& block);
  bool apply_param_event(const clap_event_header* header);
  void push_gestures(const clap_output_events* out);
  std::pair<std::uint32_t, std::uint32_t> gui_pixel_size() const;

  static constexpr std::uint64_t kTag = 0x4B6F7276436C6170;  // identifies our wrapper
  std::uint64_t tag_ = kTag;
  clap_plugin plugin_{};
  const PluginDefinition& definition_;
  HostProxy host_;
  std::unique_ptr<PluginInstance> instance_;
  std::shared_ptr<QueuedEditContext> edit_;
  std::shared_ptr<ClapRunLoop> run_loop_;
  HeldNotes held_;  // [audio]
  std::atomic<bool> initialized_{false};
  std::atomic<bool> processing_{false};
  // GUI, [main]
  bool gui_created_ = false;
  float gui_scale_ = 1.0f;
  std::unique_ptr<EditorWindow> window_;
};

}  // namespace fw::clap
