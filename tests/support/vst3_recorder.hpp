// The VST3 wrapper's in-process tests: a plug-in that records what the
// wrapper hands it (events, configuration, its parameters during a block,
// the float mode) with an editor whose window applies a sound on its first
// timer tick, and a host around one instance of it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/vst3/vst3.hpp"
#include "korvel/params.hpp"
#include "tests/host/vst3_test_host.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace fw::test {

using namespace vst3;
using namespace korvel::test::vst3host;

constexpr float kOutput = 0.25f;  // what the recorder writes into every sample

// What the recorder saw. One per test; the definition's constructor cannot
// take arguments, so it is reached through a global.
struct Log {
  int initializes = 0, resets = 0, deactivates = 0, destroyed = 0, blocks = 0;
  BufferConfig config;
  // Sized up front so that process stores events without allocating; event_count tells how many
  // entries are real.
  std::vector<NoteEvent> events = std::vector<NoteEvent>(4096);
  std::size_t event_count = 0;
  float cutoff = 0.0f;  // the parameter's value during the last block
  // Starts true and is only ever cleared, so one block without the float mode is enough to leave
  // it false.
  bool flush_to_zero = true;
  // True from entry to initialize until just before it returns, the wait at the gate included, so
  // another thread can tell that the call is being held there.
  std::atomic<bool> in_initialize{false};
  // Not owned. Null means no waiting; otherwise the flag must outlive the initialize call that
  // polls it.
  std::atomic<bool>* gate = nullptr;  // initialize waits until it is true
  ParentWindow parent;
  std::vector<NoteEvent> received() const { return {events.begin(), events.begin() + event_count}; }
};
// Set by Host for its lifetime and null outside it. The recorder and its editor use it unchecked,
// so they may run only while a Host exists, and two Hosts at once would share the later one's log.
inline Log* g_log = nullptr;

// Stands in for a user at the editor: its timer callback edits parameters through the context, as
// a real window's controls would.
class RecorderWindow final : public EditorWindow {
 public:
  RecorderWindow(korvel::SynthParams& params, std::shared_ptr<ParamEditContext> context,
                 std::shared_ptr<HostRunLoop> loop)
      : params_(params), context_(std::move(context)), loop_(std::move(loop)) {
    // The callback captures this, so the destructor has to unregister the timer before the
    // window's memory goes.
    timer_ = loop_->register_timer(15, [this] { tick(); });
  }
  ~RecorderWindow() override {
    if (timer_) loop_->unregister_timer(*timer_);
  }

 private:
  // First tick: a sound is applied, one gesture per parameter. Second
  // tick: a drag starts on the first parameter and stays open.
  void tick() {
    if (ticks_++ == 0) {
      for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
        context_->begin_gesture(params_[i]);
        // Cycles through 0, 0.25, 0.5, 0.75 and 1, so neighbouring parameters get different
        // values; index 7 gets 2 / 4 = 0.5.
        context_->set_normalized(params_[i], static_cast<float>(i % 5) / 4.0f);
        context_->end_gesture(params_[i]);
      }
    } else {
      context_->begin_gesture(params_[0]);
      context_->set_normalized(params_[0], 0.5f);
    }
  }
  // A plain reference, unlike the two shared pointers below: the parameters must be kept alive by
  // the editor or the plug-in while the window exists.
  korvel::SynthParams& params_;
  std::shared_ptr<ParamEditContext> context_;
  std::shared_ptr<HostRunLoop> loop_;
  std::optional<HostRunLoop::TimerId> timer_;
  int ticks_ = 0;
};

class RecorderEditor final : public PluginEditor {
 public:
  explicit RecorderEditor(std::shared_ptr<korvel::SynthParams> params)
      : params_(std::move(params)) {}
  std::unique_ptr<EditorWindow> open_window(ParentWindow parent,
                                            std::shared_ptr<ParamEditContext> context,
                                            std::shared_ptr<HostRunLoop> loop) override {
    // Logged before the window is built, so a test can compare the handle with the one its host
    // passed in.
    g_log->parent = parent;
    return std::make_unique<RecorderWindow>(*params_, std::move(context), std::move(loop));
  }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {400, 300}; }
  bool set_scale_factor(float f) override { return f > 0.0f; }
  // Only a lower-case k counts as handled, which gives tests both a key that is taken and one that
  // is refused.
  bool key_down(char16_t key, std::int16_t, std::int16_t) override { return key == u'k'; }
  bool key_up(char16_t key, std::int16_t, std::int16_t) override { return key == u'k'; }
  void on_param_value(std::size_t, float) override {}
  void on_param_modulation(std::size_t, float) override {}
  void on_param_values() override {}

 private:
  std::shared_ptr<korvel::SynthParams> params_;
};

// Looked up once at static initialisation and dereferenced without a check, so the parameter table
// must keep the id "cutoff".
inline const std::size_t kCutoff = *korvel::param_index("cutoff");

// Does no synthesis: each call from the wrapper leaves a count or a copy in g_log, and the output
// is a constant. The parameters are real ones, shared with the editor, so edits, host changes and
// restored state all meet in one object.
class Recorder final : public Plugin {
 public:
  ~Recorder() override { ++g_log->destroyed; }
  HostParamSet host_params() override { return {params_, korvel::host_param_map(*params_)}; }
  std::unique_ptr<PluginEditor> create_editor() override {
    return std::make_unique<RecorderEditor>(params_);
  }
  bool initialize(const AudioLayout&, const BufferConfig& config) override {
    // Raised before the wait, so a test can watch for it, do something while initialize is held,
    // and then open the gate. The counter and config below change only after the gate opens.
    g_log->in_initialize = true;
    while (g_log->gate && !*g_log->gate) std::this_thread::yield();
    ++g_log->initializes;
    g_log->config = config;
    g_log->in_initialize = false;
    return true;
  }
  void reset() override { ++g_log->resets; }
  ProcessStatus process(const AudioOutput& out, const fw::ProcessContext& ctx) noexcept override {
    ++g_log->blocks;
    // Events are appended across blocks in the order they arrive; once the log is full, further
    // ones are dropped and the count stays at 4096.
    for (const NoteEvent& e : ctx.events)
      if (g_log->event_count < g_log->events.size()) g_log->events[g_log->event_count++] = e;
    for (std::uint32_t c = 0; c < out.channel_count; ++c)
      for (float& s : out.channel(c)) s = kOutput;
    // Read inside process, so it shows what the wrapper had applied by the time it called the
    // plug-in for this block.
    g_log->cutoff = (*params_)[kCutoff].value();
#if defined(__x86_64__)
    // In the SSE control register 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero. Both
    // must be set, hence the comparison with the whole mask.
    if ((_mm_getcsr() & 0x8040) != 0x8040) g_log->flush_to_zero = false;
#endif
    return ProcessStatus::keep_alive;
  }
  void deactivate() override {
    ++g_log->deactivates;
  }
  void migrate_host_state(HostState&) override {}
  std::map<std::string, std::string> serialize_fields() const override {
    return korvel::serialize_persisted_fields(*params_);
  }
  void deserialize_fields(const std::map<std::string, std::string>& f) override {
    korvel::deserialize_persisted_fields(*params_, f);
  }

 private:
  std::shared_ptr<korvel::SynthParams> params_ = korvel::SynthParams::make_default();
};

inline const PluginDefinition& definition() {
  // Built on the first call and then shared, so the reference stays valid for every factory made
  // from it.
  static const PluginDefinition d{[] {
                                    PluginInfo info;
                                    info.name = "Recorder";
                                    info.version = "0.2.2";
                                    const char* id = "KorvelRecorder00";
                                    // Copies exactly 16 characters without the terminator, so the
                                    // literal must not become shorter than that.
                                    for (int i = 0; i < 16; ++i) info.vst3_class_id[i] = id[i];
                                    return info;
                                  }(),
                                  [] { return std::unique_ptr<Plugin>(new Recorder()); }};
  return d;
}

// Member order matters: log comes first and so outlives the rest, and loop precedes the frame that
// takes its address. Constructing a Host creates the plug-in instance only; tests that need it
// running call start.
struct Host {
  Log log;
  Vst3Factory factory{definition()};
  HostApplication app;
  RecordingHandler handler;
  RunLoop loop;
  PlugFrame frame{&loop};
  Instance plugin;
  Blocks blocks;
  HostParamLayer* layer = nullptr;

  Host() {
    g_log = &log;
    PClassInfo info;
    factory.getClassInfo(0, &info);
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(plugin.create(&factory, info.cid));
  }
  ~Host() {
    // The instance is released while g_log is still set, since the recorder's destructor counts
    // itself there. Clearing the pointer first would make that a null access.
    plugin.reset();
    g_log = nullptr;
  }
  tresult setup(double rate = 48000.0, int32 max_block = 512, int32 mode = kRealtime) {
    ProcessSetup s{mode, kSample32, max_block, rate};
    return plugin.processor->setupProcessing(&s);
  }
  // initialize, handler, set-up, activation and processing, as hosts do.
  void start(double rate = 48000.0) {
    // Each step relies on the one before, so the first failure ends the sequence. It returns from
    // start only, and the calling test carries on unless it checks for a fatal failure.
    ASSERT_EQ(plugin.component->initialize(&app), kResultOk);
    ASSERT_EQ(plugin.controller->setComponentHandler(&handler), kResultOk);
    ASSERT_EQ(setup(rate), kResultOk);
    ASSERT_EQ(plugin.component->setActive(true), kResultOk);
    ASSERT_EQ(plugin.processor->setProcessing(true), kResultOk);
  }
  tresult run(int32 frames) { return blocks.run(plugin.processor, frames); }
  ParamID id_of(std::string_view param) { return host_id_from_string(param); }
  // Looks for the marker value in the first frames samples of every channel; one hit means the
  // block left that sample unwritten. The channels must hold at least that many samples.
  bool no_stale_samples(std::size_t frames) const {
    for (const auto& c : blocks.channels)
      for (std::size_t i = 0; i < frames; ++i)
        if (c[i] == Blocks::kStale) return false;
    return true;
  }
};

}  // namespace fw::test
