// The VST3 wrapper in-process, driven by our own host objects: lifecycle
// with the calls careless hosts make, the process boundary, events and
// automation, parameters, MIDI mapping and the editor's gestures.
#include "framework/vst3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "korvel/params.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/vst3_host.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace fw {
namespace {

using namespace vst3;
using namespace korvel::test::vst3host;

// Differs from the 0.0 of silence, so a check can tell samples the plug-in wrote from samples the
// wrapper zeroed.
constexpr float kOutput = 0.25f;  // what the recorder writes into every sample

// What the recorder saw. One per test; the definition's constructor cannot
// take arguments, so it is reached through a global.
struct Log {
  // Plain integers that the plug-in writes on whatever thread calls it. A test that uses a second
  // thread has to join it before reading a counter that thread may change.
  int initializes = 0, resets = 0, deactivates = 0, destroyed = 0, blocks = 0;
  BufferConfig config;
  // Sized up front so that process() can store events without allocating, which the allocation
  // test depends on. event_count tells how many entries are filled, and events beyond 4096 are
  // dropped.
  std::vector<NoteEvent> events = std::vector<NoteEvent>(4096);
  std::size_t event_count = 0;
  float cutoff = 0.0f;  // the parameter's value during the last block
  // Starts true and is only ever cleared, so one block run without the mode marks the whole test.
  bool flush_to_zero = true;
  // With gate, a handshake for holding an activation open: initialize sets this flag first and
  // then spins, so a test that sees it true knows the instance is busy.
  std::atomic<bool> in_initialize{false};
  std::atomic<bool>* gate = nullptr;  // initialize waits until it is true
  ParentWindow parent;
  // Copies just the filled part: after eight events the result has eight entries, not 4096, and
  // can be compared with an expected list.
  std::vector<NoteEvent> received() const { return {events.begin(), events.begin() + event_count}; }
};
// Set by Host before it creates the plug-in and cleared after the plug-in is gone. Recorder uses
// it without a null check, so no instance may outlive its Host, and two Hosts cannot be alive at
// once.
Log* g_log = nullptr;

// An editor window without graphics, whose timer plays the user: a test fires the run loop's
// timers and tick() makes the gestures. It shares ownership of the context and the loop but has
// only a reference to the parameters, which must outlive it.
class RecorderWindow final : public EditorWindow {
 public:
  RecorderWindow(korvel::SynthParams& params, std::shared_ptr<ParamEditContext> context,
                 std::shared_ptr<HostRunLoop> loop)
      : params_(params), context_(std::move(context)), loop_(std::move(loop)) {
    // The callback captures this, so the destructor has to take the timer back before the object
    // goes. The id is optional, and without one the window simply never ticks.
    timer_ = loop_->register_timer(15, [this] { tick(); });
  }
  ~RecorderWindow() override {
    if (timer_) loop_->unregister_timer(*timer_);
  }

 private:
  // First tick: a sound is applied, one gesture per parameter. Second
  // tick: a drag starts on the first parameter and stays open.
  void tick() {
    // The post-increment makes the very first tick take this branch and each later one the branch
    // below.
    if (ticks_++ == 0) {
      for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
        context_->begin_gesture(params_[i]);
        // Runs through 0, 0.25, 0.5, 0.75 and 1 and starts again at the sixth parameter, so
        // neighbours differ and a value sent for the wrong parameter shows up.
        context_->set_normalized(params_[i], static_cast<float>(i % 5) / 4.0f);
        context_->end_gesture(params_[i]);
      }
    } else {
      // No end_gesture follows on purpose: closing the window has to end the drag for the host.
      context_->begin_gesture(params_[0]);
      context_->set_normalized(params_[0], 0.5f);
    }
  }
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
    // Kept so that a test can check that the handle given to attached() arrives here unchanged.
    g_log->parent = parent;
    return std::make_unique<RecorderWindow>(*params_, std::move(context), std::move(loop));
  }
  // The unscaled size, which does not react to set_scale_factor: the wrapper has to multiply, so a
  // factor of 1.5 makes 600 by 450.
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {400, 300}; }
  // A NaN compares false with 0 and is refused along with zero and negative factors.
  bool set_scale_factor(float f) override { return f > 0.0f; }
  // Takes a single key, so the tests can tell a key the editor used from one the host should
  // handle itself.
  bool key_down(char16_t key, std::int16_t, std::int16_t) override { return key == u'k'; }
  bool key_up(char16_t key, std::int16_t, std::int16_t) override { return key == u'k'; }
  void on_param_value(std::size_t, float) override {}
  void on_param_modulation(std::size_t, float) override {}
  void on_param_values() override {}

 private:
  std::shared_ptr<korvel::SynthParams> params_;
};

// Looked up once by name, so process() can index the parameter directly. The name has to exist, as
// the result is dereferenced unchecked.
const std::size_t kCutoff = *korvel::param_index("cutoff");

// The plug-in under the wrapper. It makes no sound of its own but writes what it was asked to do
// into g_log and fills its output with kOutput. The host's parameter map, the editor and process()
// all use the same params_, so a change made through one is seen by the others.
class Recorder final : public Plugin {
 public:
  // Needs g_log to be set still, which is why Host releases the plug-in before it clears the
  // pointer.
  ~Recorder() override { ++g_log->destroyed; }
  HostParamSet host_params() override { return {params_, korvel::host_param_map(*params_)}; }
  std::unique_ptr<PluginEditor> create_editor() override {
    return std::make_unique<RecorderEditor>(params_);
  }
  bool initialize(const AudioLayout&, const BufferConfig& config) override {
    // Raised before the wait below, not after it, or a test waiting for this flag and an
    // activation waiting for the gate would block each other.
    g_log->in_initialize = true;
    while (g_log->gate && !*g_log->gate) std::this_thread::yield();
    ++g_log->initializes;
    g_log->config = config;
    g_log->in_initialize = false;
    return true;
  }
  void reset() override { ++g_log->resets; }
  // Runs on the audio path under the allocation counter, so it only writes into storage that
  // exists already.
  ProcessStatus process(const AudioOutput& out, const fw::ProcessContext& ctx) noexcept override {
    ++g_log->blocks;
    for (const NoteEvent& e : ctx.events)
      if (g_log->event_count < g_log->events.size()) g_log->events[g_log->event_count++] = e;
    for (std::uint32_t c = 0; c < out.channel_count; ++c)
      for (float& s : out.channel(c)) s = kOutput;
    // Read during the block, so it shows whether automation was applied before the plug-in ran and
    // not after.
    g_log->cutoff = (*params_)[kCutoff].value();
#if defined(__x86_64__)
    // Both bits of 0x8040 must be set, flush-to-zero for results and denormals-are-zero for
    // inputs; one alone counts as a failure.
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

const PluginDefinition& definition() {
  // A function-local static, built on first use and alive until the program ends, so a factory
  // that refers to it never outlives it.
  static const PluginDefinition d{[] {
                                    PluginInfo info;
                                    info.name = "Recorder";
                                    info.version = "0.2.2";
                                    const char* id = "KorvelRecorder00";
                                    // Copies exactly 16 characters, the length of the id without
                                    // its terminator. A shorter id would make the loop read past
                                    // its end.
                                    for (int i = 0; i < 16; ++i) info.vst3_class_id[i] = id[i];
                                    return info;
                                  }(),
                                  [] { return std::unique_ptr<Plugin>(new Recorder()); }};
  return d;
}

// A host with one plug-in instance. Members are built in the order they are declared, so the loop
// has to come before the frame that gets its address, and the host objects come before the plug-in
// that refers to them.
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
    // Must come before create(), because the plug-in reports to g_log.
    g_log = &log;
    PClassInfo info;
    factory.getClassInfo(0, &info);
    EXPECT_TRUE(plugin.create(&factory, info.cid));
  }
  ~Host() {
    // Explicit, since leaving it to the member's destructor would release the plug-in after g_log
    // is null, and Recorder's destructor writes through it.
    plugin.reset();
    g_log = nullptr;
  }
  tresult setup(double rate = 48000.0, int32 max_block = 512, int32 mode = kRealtime) {
    ProcessSetup s{mode, kSample32, max_block, rate};
    return plugin.processor->setupProcessing(&s);
  }
  // initialize, handler, set-up, activation and processing, as hosts do.
  void start(double rate = 48000.0) {
    // The order matters: set-up before initialize and activation before set-up are both refused.
    // ASSERT returns from start() only, so after a failure the test itself goes on with a
    // half-started plug-in.
    ASSERT_EQ(plugin.component->initialize(&app), kResultOk);
    ASSERT_EQ(plugin.controller->setComponentHandler(&handler), kResultOk);
    ASSERT_EQ(setup(rate), kResultOk);
    ASSERT_EQ(plugin.component->setActive(true), kResultOk);
    ASSERT_EQ(plugin.processor->setProcessing(true), kResultOk);
  }
  tresult run(int32 frames) { return blocks.run(plugin.processor, frames); }
  ParamID id_of(std::string_view param) { return host_id_from_string(param); }
  // True when no channel holds the marker in its first frames. It does not ask what was written
  // instead, so silence and kOutput both pass.
  bool no_stale_samples(std::size_t frames) const {
    for (const auto& c : blocks.channels)
      for (std::size_t i = 0; i < frames; ++i)
        if (c[i] == Blocks::kStale) return false;
    return true;
  }
};

TEST(Vst3Lifecycle, OutOfOrderCallsAreRefusedAndChangeNothing) {
  Host h;
  IComponent* c = h.plugin.component;
  IAudioProcessor* p = h.plugin.processor;
  struct Step {
    const char* what;
    std::function<tresult()> call;
    tresult expected;
    int initializes;  // the plug-in's count after the step
  };
  // A second setActive(true) answers kResultFalse but a second setActive(false) answers kResultOk,
  // and neither call reaches the plug-in again.
  const Step steps[] = {
      {"process before initialize", [&] { return h.run(64); }, kNotInitialized, 0},
      {"set-up before initialize", [&] { return h.setup(); }, kNotInitialized, 0},
      {"activate before initialize", [&] { return c->setActive(true); }, kNotInitialized, 0},
      {"initialize", [&] { return c->initialize(&h.app); }, kResultOk, 0},
      {"initialize twice", [&] { return c->initialize(&h.app); }, kResultFalse, 0},
      {"activate before set-up", [&] { return c->setActive(true); }, kNotInitialized, 0},
      {"processing while inactive", [&] { return p->setProcessing(true); }, kNotInitialized, 0},
      {"process while inactive", [&] { return h.run(64); }, kNotInitialized, 0},
      {"set-up", [&] { return h.setup(48000.0); }, kResultOk, 0},
      {"activate", [&] { return c->setActive(true); }, kResultOk, 1},
      {"activate twice", [&] { return c->setActive(true); }, kResultFalse, 1},
      {"set-up while active", [&] { return h.setup(96000.0); }, kResultOk, 1},
      {"process", [&] { return h.run(64); }, kResultOk, 1},
      {"deactivate", [&] { return c->setActive(false); }, kResultOk, 1},
      {"deactivate twice", [&] { return c->setActive(false); }, kResultOk, 1},
      {"activate again", [&] { return c->setActive(true); }, kResultOk, 2},
      {"terminate while active", [&] { return c->terminate(); }, kResultOk, 2},
      {"process after terminate", [&] { return h.run(64); }, kNotInitialized, 2},
      {"initialize after terminate", [&] { return c->initialize(&h.app); }, kResultOk, 2},
      {"terminate", [&] { return c->terminate(); }, kResultOk, 2},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.call(), s.expected) << s.what;
    EXPECT_EQ(h.log.initializes, s.initializes) << s.what;
    EXPECT_TRUE(h.no_stale_samples(64)) << s.what;
  }
  // The table calls h.run four times, and the three refused calls must not get through to the
  // plug-in.
  EXPECT_EQ(h.log.blocks, 1);
  // The set-up given while active reached only the next activation.
  EXPECT_EQ(h.log.config.sample_rate, 96000.0f);
  EXPECT_EQ(h.log.deactivates, 2);
  // The component was initialized twice and terminated twice, so a reference kept from either
  // round would show here.
  EXPECT_EQ(h.app.refs, 0u);
}

TEST(Vst3Lifecycle, ReleasingAnActiveInstanceDeactivatesItAndLetsGoOfTheHost) {
  Host h;
  h.start();
  IPlugView* view = h.plugin.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->setFrame(&h.frame), kResultOk);
  // The parent is a made-up number. That works because RecorderEditor only stores it and opens no
  // real window.
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(0x1234), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  EXPECT_EQ(h.run(64), kResultOk);
  h.plugin.reset();               // no setActive(false), no terminate
  EXPECT_EQ(h.log.destroyed, 0);  // the view still holds the object
  // The last reference, so the deactivation, the destruction and the return of the host's objects
  // all have to happen inside this call.
  view->release();
  EXPECT_EQ(h.log.deactivates, 1);
  EXPECT_EQ(h.log.destroyed, 1);
  for (const uint32 refs :
       {h.app.refs.load(), h.handler.refs.load(), h.frame.refs.load(), h.loop.refs.load()})
    EXPECT_EQ(refs, 0u);
  EXPECT_TRUE(h.loop.timers.empty());
}

TEST(Vst3Lifecycle, SetupRefusesWhatCannotBeProcessed) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // The cases run on one instance, so a refused set-up must not spoil the accepted ones that
  // follow it. 1e39 is finite as a double but above the largest float, about 3.4e38.
  struct Case {
    ProcessSetup setup;
    tresult expected;
  };
  const Case cases[] = {
      {{kRealtime, kSample32, 512, kNaN}, kInvalidArgument},
      {{kRealtime, kSample32, 512, kInf}, kInvalidArgument},
      {{kRealtime, kSample32, 512, 0.0}, kInvalidArgument},
      {{kRealtime, kSample32, 512, -44100.0}, kInvalidArgument},
      {{kRealtime, kSample32, 512, 1e39}, kInvalidArgument},  // beyond a float
      {{kRealtime, kSample32, -1, 44100.0}, kInvalidArgument},
      {{3, kSample32, 512, 44100.0}, kInvalidArgument},
      {{kRealtime, kSample64, 512, 44100.0}, kResultFalse},
      // The extremes a validator uses must work, through activation.
      {{kRealtime, kSample32, 8192, 1234.5678}, kResultOk},
      {{kOffline, kSample32, 0, 1234567.8}, kResultOk},
  };
  for (const Case& c : cases) {
    ProcessSetup s = c.setup;
    EXPECT_EQ(h.plugin.processor->setupProcessing(&s), c.expected) << c.setup.sampleRate;
    // A refused set-up ends here. An accepted one goes on through activation, a block and
    // deactivation, which leaves the component inactive for the next case.
    if (c.expected != kResultOk) continue;
    EXPECT_EQ(h.plugin.component->setActive(true), kResultOk);
    EXPECT_EQ(h.log.config.sample_rate, static_cast<float>(c.setup.sampleRate));
    EXPECT_EQ(h.run(64), kResultOk);
    EXPECT_EQ(h.plugin.component->setActive(false), kResultOk);
  }
  EXPECT_EQ(h.plugin.processor->setupProcessing(nullptr), kInvalidArgument);
  EXPECT_EQ(h.plugin.processor->canProcessSampleSize(kSample32), kResultTrue);
  EXPECT_EQ(h.plugin.processor->canProcessSampleSize(kSample64), kResultFalse);
}

TEST(Vst3Process, BuffersOfEveryShapeLeaveNothingStale) {
  Host h;
  h.start();
  constexpr float O = kOutput, Z = 0.0f, S = Blocks::kStale;  // S: the host's, untouched
  // Four separate channels let one case spread two buses over them: p gives channels 0 and 1, and
  // p + 2 gives channels 2 and 3.
  std::vector<std::vector<float>> store(4, std::vector<float>(256));
  float* p[4] = {store[0].data(), store[1].data(), store[2].data(), store[3].data()};
  float* left_only[2] = {store[0].data(), nullptr};
  struct Case {
    const char* what;
    int32 frames, num_outputs;
    std::vector<AudioBusBuffers> buses;
    tresult expected;
    std::array<float, 4> samples;  // what each channel holds afterwards
    std::vector<std::uint64_t> flags;
  };
  const Case cases[] = {
      {"no buffers, no frames", 0, 0, {}, kResultOk, {S, S, S, S}, {}},
      {"bus without channels", 0, 1, {{0, 0, {p}}}, kResultOk, {S, S, S, S}, {0}},
      {"four channels", 256, 1, {{4, 0, {p}}}, kResultOk, {O, O, Z, Z}, {0b1100}},
      {"a second bus", 256, 2, {{2, 0, {p}}, {2, 0, {p + 2}}}, kResultOk, {O, O, Z, Z}, {0, 0b11}},
      {"mono", 256, 1, {{1, 0, {p}}}, kResultOk, {O, S, S, S}, {0}},
      {"a missing right channel", 256, 1, {{2, 0, {left_only}}}, kResultOk, {Z, S, S, S}, {0b11}},
      {"no channel array", 256, 1, {{2, 0, {nullptr}}}, kResultOk, {S, S, S, S}, {}},
      {"negative length", -1, 1, {{2, 0, {p}}}, kInvalidArgument, {S, S, S, S}, {}},
  };
  for (const Case& c : cases) {
    // Refilled for every case, otherwise output left by an earlier case could pass for output of
    // this one.
    for (auto& s : store) std::fill(s.begin(), s.end(), S);
    std::vector<AudioBusBuffers> buses = c.buses;
    ProcessData data{};
    data.symbolicSampleSize = kSample32;
    data.numSamples = c.frames;
    data.numOutputs = c.num_outputs;
    // data() of an empty vector may or may not be null, so the case without buses passes null
    // explicitly.
    data.outputs = buses.empty() ? nullptr : buses.data();
    const int before = h.log.blocks;
    EXPECT_EQ(h.plugin.processor->process(&data), c.expected) << c.what;
    EXPECT_EQ(h.log.blocks, before + (c.expected == kResultOk)) << c.what;
    for (int ch = 0; ch < 4; ++ch)
      for (int i = 0; i < std::max(c.frames, 0); ++i)
        if (store[ch][i] != c.samples[ch]) {
          ADD_FAILURE() << c.what << ": channel " << ch << " sample " << i << " is "
                        << store[ch][i];
          // Reports the first wrong sample of a channel and moves on, instead of up to 256
          // failures with the same cause.
          break;
        }
    for (std::size_t b = 0; b < c.flags.size(); ++b)
      EXPECT_EQ(buses[b].silenceFlags, c.flags[b]) << c.what << ", bus " << b;
  }
  // Doubles, which the plug-in never offered, are zeroed and refused.
  std::vector<double> wide(256, 7.0);
  double* pw[1] = {wide.data()};
  AudioBusBuffers bus{1, 0, {nullptr}};
  // The braces above set the float pointer, the first member of the union. The double pointer
  // shares its storage and has to be assigned by name.
  bus.channelBuffers64 = pw;
  ProcessData data{};
  data.symbolicSampleSize = kSample64;
  data.numSamples = 256;
  data.numOutputs = 1;
  data.outputs = &bus;
  EXPECT_EQ(h.plugin.processor->process(&data), kInvalidArgument);
  EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](double s) { return s == 0.0; }));
  EXPECT_EQ(h.plugin.processor->process(nullptr), kInvalidArgument);
}

// Offsets are put in out of order across the queues, with pitch bend at 10 added before the mod
// wheel at 0, so the wrapper has to merge by time and cannot just append one queue to the next.
TEST(Vst3Process, NotesAndMappedControllersArriveMergedInTimeOrder) {
  Host h;
  h.start();
  EventList& ev = h.blocks.events;
  ev.note_on(-5, 40, 0.5f);  // before the block: at its start
  ev.note_on(10, 60, 0.8f);
  ev.note_on(10, 61, 0.0f);      // velocity 0 releases
  ev.note_on(12, 128, 1.0f);     // no such key
  ev.note_on(12, 62, 1.0f, 16);  // no such channel
  ev.note_on(12, 63, std::numeric_limits<float>::quiet_NaN());
  ev.note_off(20, 60);
  Event other_bus{};
  other_bus.busIndex = 1;
  other_bus.sampleOffset = 12;
  other_bus.noteOn = {0, 64, 0, 1.0f, 0, -1};
  ev.events.push_back(other_bus);
  ParamChanges& pc = h.blocks.changes;
  pc.add(midi_param_id(MidiParam::pitch_bend), 10, 8192.0 / 16383.0);  // the MIDI centre
  pc.add(midi_param_id(MidiParam::mod_wheel), 0, 1.0);
  pc.add(midi_param_id(MidiParam::all_notes_off), 20, 0.0);
  // Both points have the value 0.0, so a wrapper that passed on only changed values would lose the
  // second message.
  pc.add(midi_param_id(MidiParam::all_notes_off), 21, 0.0);  // repeated: each one counts
  ASSERT_EQ(h.run(64), kResultOk);
  using K = NoteEventKind;
  const std::vector<NoteEvent> expected = {
      {0, K::control_change, 0, 1, 1.0f},    {0, K::note_on, 0, 40, 0.5f},
      {10, K::pitch_bend, 0, 0, 0.5f},  // exactly 0.5
      {10, K::note_on, 0, 60, 0.8f},         {10, K::note_off, 0, 61, 0.0f},
      {20, K::control_change, 0, 123, 0.0f}, {20, K::note_off, 0, 60, 0.0f},
      {21, K::control_change, 0, 123, 0.0f},
  };
  EXPECT_EQ(h.log.received(), expected);
  EXPECT_EQ(h.plugin.controller->getParamNormalized(midi_param_id(MidiParam::mod_wheel)), 1.0);
}

TEST(Vst3Process, AutomationLandsBeforeTheBlockAndNonFiniteValuesAreRefused) {
  Host h;
  h.start();
  const FloatParam& cutoff = *korvel::param_by_id(*korvel::SynthParams::make_default(), "cutoff");
  const ParamID id = h.id_of("cutoff");
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<std::pair<int32, double>> points;
    double expected;  // normalised value during the block
  };
  // The last point counts even when it lies inside the block: the ramp ends at sample 63, and the
  // whole block already runs at 0.9.
  const Case cases[] = {
      {"the last point of a ramp", {{0, 0.1}, {32, 0.5}, {63, 0.9}}, 0.9},
      {"a NaN point changes nothing", {{63, kNaN}}, 0.9},
      {"an infinite point changes nothing", {{0, kInf}}, 0.9},
      {"beyond the range is clamped", {{5, 3.0}}, 1.0},
      {"an empty queue", {}, 1.0},
  };
  for (const Case& c : cases) {
    // addParameterData hands back the interface type, and the cast gives the test's own queue.
    // Made even for the case without points, so that the wrapper meets a queue with nothing in it.
    ParamQueue* q = static_cast<ParamQueue*>(h.blocks.changes.addParameterData(&id, nullptr));
    for (const auto& [offset, value] : c.points) q->addPoint(offset, value, nullptr);
    // Queues for ids we do not know, such as a host's own, are skipped.
    h.blocks.changes.add(0xFFFFFFFFu, 0, 0.0);
    ASSERT_EQ(h.run(64), kResultOk) << c.what;
    EXPECT_FLOAT_EQ(h.log.cutoff, cutoff.preview_plain(static_cast<float>(c.expected))) << c.what;
  }
  EXPECT_EQ(h.plugin.controller->setParamNormalized(id, kNaN), kInvalidArgument);
  EXPECT_EQ(h.plugin.controller->setParamNormalized(0x12345u, 0.5), kInvalidArgument);
}

// Some hosts send processed values back to the controller, possibly late. While the component is
// active such a value must not replace what automation set last, so 0.75 has to survive the echo
// of 0.5 and a further block.
TEST(Vst3Process, HostEchoesWhileActiveDoNotOverrideTheProcessedValue) {
  Host h;
  const ParamID id = h.id_of("cutoff");
  IEditController* c = h.plugin.controller;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  // Inactive: no block follows, so the value is applied at once.
  EXPECT_EQ(c->setParamNormalized(id, 0.25), kResultOk);
  EXPECT_FLOAT_EQ(c->getParamNormalized(id), 0.25);
  ASSERT_EQ(h.setup(), kResultOk);
  ASSERT_EQ(h.plugin.component->setActive(true), kResultOk);
  h.blocks.changes.add(id, 63, 0.75);  // automation's last point
  ASSERT_EQ(h.run(64), kResultOk);
  // A late read-back of an older value while the automation holds still.
  EXPECT_EQ(c->setParamNormalized(id, 0.5), kResultOk);
  ASSERT_EQ(h.run(64), kResultOk);
  EXPECT_FLOAT_EQ(c->getParamNormalized(id), 0.75);
}

TEST(Vst3Process, RunsUnderFlushToZeroRestoresTheHostsModeAndAllocatesNothing) {
  Host h;
  h.start();
  for (int i = 0; i < 32; ++i) h.blocks.events.note_on(2 * i, static_cast<int16>(40 + i), 1.0f);
  for (int i = 0; i < 64; ++i) h.blocks.changes.add(h.id_of(korvel::param_table()[i].id), i, 0.5);
  h.blocks.changes.add(midi_param_id(MidiParam::pitch_bend), 3, 0.25);
#if defined(__x86_64__)
  const unsigned saved = _mm_getcsr();
  // Both bits are cleared first, so the mode seen in the plug-in must come from the wrapper, and
  // leaving it on afterwards would show as a difference.
  _mm_setcsr(saved & ~0x8040u);  // the host's mode: no flush-to-zero
  const unsigned host_mode = _mm_getcsr();
#endif
  tresult r;
  std::size_t allocations;
  {
    korvel::test::AllocationCounter counter;
    r = h.run(256);
    allocations = counter.count();
  }
#if defined(__x86_64__)
  EXPECT_EQ(_mm_getcsr(), host_mode);
  _mm_setcsr(saved);
#endif
  EXPECT_EQ(r, kResultOk);
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(h.log.flush_to_zero);
  EXPECT_EQ(h.log.event_count, 33u);
}

TEST(Vst3Process, ABusyInstanceGivesSilenceAtOnceAndKeepsTheAutomation) {
  Host h;
  h.start();
  ASSERT_EQ(h.plugin.component->setActive(false), kResultOk);
  std::atomic<bool> gate{false};
  // Set only after the first activation, which would otherwise hang inside start(), and before the
  // thread that reads it begins.
  h.log.gate = &gate;
  std::thread activation([&] { EXPECT_EQ(h.plugin.component->setActive(true), kResultOk); });
  while (!h.log.in_initialize) std::this_thread::yield();
  h.blocks.changes.add(h.id_of("cutoff"), 0, 1.0);
  h.blocks.events.note_on(0, 60, 1.0f);
  EXPECT_EQ(h.run(64), kResultOk);  // does not wait for the activation
  EXPECT_EQ(h.log.blocks, 0);
  // A busy instance gives silence, so the buffer holds neither the host's old samples nor the
  // plug-in's 0.25.
  EXPECT_EQ(h.blocks.channels[0][0], 0.0f);
  EXPECT_EQ(h.plugin.controller->getParamNormalized(h.id_of("cutoff")), 1.0);
  gate = true;
  activation.join();
  // gate is a local that goes away before h does, so the pointer is dropped as soon as the
  // activation has finished.
  h.log.gate = nullptr;
  EXPECT_EQ(h.run(64), kResultOk);
  EXPECT_EQ(h.log.blocks, 1);
}

TEST(Vst3Process, RunsFromAnyThread) {
  Host h;
  h.start();
  std::thread other([&] {
    // No lock is needed around the counters: the main thread waits in join() while these blocks
    // run and adds the 101st afterwards.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(h.run(64), kResultOk);
  });
  other.join();
  EXPECT_EQ(h.run(64), kResultOk);
  EXPECT_EQ(h.log.blocks, 101);
}

TEST(Vst3Parameters, EveryInfoIsWhatHostsAcceptWithTheMidiOnesHiddenLast) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  IEditController* c = h.plugin.controller;
  const auto params = korvel::SynthParams::make_default();
  // The plug-in's own parameters take the first kParamCount indices and the MIDI ones follow, so
  // an index alone tells whether a parameter has to be hidden.
  ASSERT_EQ(c->getParameterCount(), static_cast<int32>(korvel::kParamCount + kMidiParamCount));
  std::vector<ParamID> ids;
  for (int32 i = 0; i < c->getParameterCount(); ++i) {
    ParameterInfo info;
    ASSERT_EQ(c->getParameterInfo(i, &info), kResultOk);
    const bool hidden = static_cast<std::size_t>(i) >= korvel::kParamCount;
    // VST 3 leaves ids from 0x80000000 up to the host, so each of ours has to stay below.
    EXPECT_LT(info.id, 0x80000000u) << i;
    EXPECT_NE(info.title[0], u'\0') << i;
    EXPECT_GE(info.stepCount, 0) << i;
    EXPECT_GE(info.defaultNormalizedValue, 0.0) << i;
    EXPECT_LE(info.defaultNormalizedValue, 1.0) << i;
    EXPECT_EQ(info.unitId, 0) << i;
    EXPECT_EQ(info.flags, hidden ? kIsHidden : kCanAutomate) << i;
    if (!hidden) {
      const FloatParam& p = (*params)[static_cast<std::size_t>(i)];
      EXPECT_EQ(info.id, h.id_of(korvel::param_table()[i].id));
      // Nothing has been changed since initialize, so the current value must still be the
      // announced default.
      EXPECT_EQ(info.defaultNormalizedValue, c->getParamNormalized(info.id)) << i;
      // Whole-numbered selectors are stepped, one step per value.
      if (info.stepCount > 0) {
        // stepCount is one less than the number of values: a range from 0 to 3 has four values and
        // three steps.
        EXPECT_EQ(info.stepCount, static_cast<int32>(p.range().max - p.range().min)) << i;
      }
    }
    ids.push_back(info.id);
  }
  // Sorting puts equal ids next to each other, so adjacent_find finds any duplicate.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  ParameterInfo info;
  EXPECT_EQ(c->getParameterInfo(-1, &info), kInvalidArgument);
  EXPECT_EQ(c->getParameterInfo(c->getParameterCount(), &info), kInvalidArgument);
  EXPECT_EQ(c->getParameterInfo(0, nullptr), kInvalidArgument);
}

TEST(Vst3Parameters, MidiMappingCoversBendWheelAndChannelModeOnEveryChannel) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  const std::map<int16, ParamID> mapped = {{kCtrlPitchBend, midi_param_id(MidiParam::pitch_bend)},
                                           {1, midi_param_id(MidiParam::mod_wheel)},
                                           {120, midi_param_id(MidiParam::all_sound_off)},
                                           {121, midi_param_id(MidiParam::reset_controllers)},
                                           {123, midi_param_id(MidiParam::all_notes_off)}};
  // The bounds go one past each edge: bus 1, channels -1 and 16, and controller numbers above 127,
  // where pitch bend lies. The five mapped controllers on 16 channels of bus 0 make 80
  // assignments, and every other combination must answer kResultFalse.
  for (int32 bus = 0; bus < 2; ++bus)
    for (int16 channel = -1; channel <= 16; ++channel)
      for (int16 cc = 0; cc < 132; ++cc) {
        ParamID id = 0;
        const tresult r = h.plugin.midi->getMidiControllerAssignment(bus, channel, cc, &id);
        const auto it = mapped.find(cc);
        const bool expect = bus == 0 && channel >= 0 && channel < 16 && it != mapped.end();
        ASSERT_EQ(r, expect ? kResultTrue : kResultFalse) << bus << " " << channel << " " << cc;
        if (expect) {
          EXPECT_EQ(id, it->second);
        }
      }
  EXPECT_EQ(h.plugin.midi->getMidiControllerAssignment(0, 0, 1, nullptr), kInvalidArgument);
}

TEST(Vst3Parameters, ValueTextsReadBackToTheSameValue) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  IEditController* c = h.plugin.controller;
  for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
    const ParamID id = h.id_of(korvel::param_table()[i].id);
    for (const double v : {0.0, 0.37, 1.0}) {
      String128 text;
      ASSERT_EQ(c->getParamStringByValue(id, v, text), kResultOk);
      // Starts outside 0 to 1, so a call that reports success without writing a value is caught.
      double back = -1.0;
      ASSERT_EQ(c->getParamValueByString(id, text, &back), kResultOk) << i;
      // Both sides snap to the step, so the text stands for the value.
      EXPECT_EQ(back, c->plainParamToNormalized(id, c->normalizedParamToPlain(id, v))) << i;
    }
  }
  const ParamID id = h.id_of("cutoff");
  String128 text;
  double value = 0.0;
  EXPECT_EQ(c->getParamStringByValue(id, std::numeric_limits<double>::quiet_NaN(), text),
            kInvalidArgument);
  EXPECT_EQ(c->getParamStringByValue(0x12345u, 0.5, text), kInvalidArgument);
  EXPECT_EQ(c->getParamStringByValue(id, 0.5, nullptr), kInvalidArgument);
  // The last text begins with a valid digit, so a parser that stops at the first odd character and
  // keeps the 1 would fail here.
  for (const char16_t* bad : {u"abc", u"", u"1\u00e9"}) {
    // getParamValueByString takes a writable pointer, and a literal is const, so each text is
    // copied first.
    std::u16string s(bad);
    EXPECT_EQ(c->getParamValueByString(id, s.data(), &value), kResultFalse);
  }
  ASSERT_EQ(c->getParamStringByValue(midi_param_id(MidiParam::pitch_bend), 8192.0 / 16383.0, text),
            kResultOk);
  // The centre of the wheel must read as 0 although 8192 / 16383 is not exactly one half.
  EXPECT_EQ(std::u16string(text), u"0");
  // Conversions stay finite and in range for any double.
  for (const double x : {std::numeric_limits<double>::quiet_NaN(), -1e300, 1e300}) {
    const double n = c->plainParamToNormalized(id, x);
    // Both comparisons are false for a NaN, so this also proves that the result is a number.
    EXPECT_TRUE(n >= 0.0 && n <= 1.0) << x;
    EXPECT_TRUE(std::isfinite(c->normalizedParamToPlain(id, x))) << x;
  }
}

// A started Host with a view that is created but not attached, so a test can act before the window
// exists. Its destructor runs before Host's, which releases the view first and lets the plug-in go
// while g_log is still set.
struct ViewHost : Host {
  IPlugView* view = nullptr;
  void* parent = reinterpret_cast<void*>(0x5A5A);

  ViewHost() {
    start();
    view = plugin.controller->createView("editor");
    EXPECT_NE(view, nullptr);
  }
  ~ViewHost() {
    if (view) view->release();
  }
  tresult attach() {
    // The frame comes first because it leads to the run loop, which the window needs for its timer
    // as soon as it is attached.
    view->setFrame(&frame);
    return view->attached(parent, kPlatformTypeX11EmbedWindowID);
  }
};

TEST(Vst3Editor, ASoundAppliedInTheEditorReachesTheHostInOrder) {
  ViewHost h;
  ASSERT_EQ(h.attach(), kResultOk);
  EXPECT_EQ(h.log.parent.handle, 0x5A5Au);
  ASSERT_EQ(h.loop.timers.size(), 1u);
  EXPECT_EQ(h.loop.timers[0].second, 15u);
  h.loop.fire_timers();
  const auto params = korvel::SynthParams::make_default();
  // Three calls for each parameter, begin, perform and end, so parameter i has its calls at 3 * i,
  // 3 * i + 1 and 3 * i + 2.
  ASSERT_EQ(h.handler.calls.size(), 3 * korvel::kParamCount);
  for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
    const ParamID id = h.id_of(korvel::param_table()[i].id);
    // A copy of the default parameter works out the expected value, because a stepped one may not
    // keep the exact number it is given.
    FloatParam p = (*params)[i];
    p.set_normalized(static_cast<float>(i % 5) / 4.0f);
    const double value = p.unmodulated_normalized_value();
    ASSERT_EQ(h.handler.calls[3 * i], (HandlerCall{HandlerCall::begin, id, 0})) << i;
    ASSERT_EQ(h.handler.calls[3 * i + 1], (HandlerCall{HandlerCall::perform, id, value})) << i;
    ASSERT_EQ(h.handler.calls[3 * i + 2], (HandlerCall{HandlerCall::end, id, 0})) << i;
    EXPECT_EQ(h.plugin.controller->getParamNormalized(id), value) << i;
  }
  // A drag left open when the window closes is ended for the host.
  h.handler.calls.clear();
  // The second tick, which begins a drag and sets 0.5 but never ends it. The end in the expected
  // list has to come from removed().
  h.loop.fire_timers();
  EXPECT_EQ(h.view->removed(), kResultOk);
  const ParamID first = h.id_of(korvel::param_table()[0].id);
  const std::vector<HandlerCall> expected = {{HandlerCall::begin, first, 0},
                                             {HandlerCall::perform, first, 0.5},
                                             {HandlerCall::end, first, 0}};
  EXPECT_EQ(h.handler.calls, expected);
  EXPECT_TRUE(h.loop.timers.empty());
  EXPECT_EQ(h.loop.refs, 0u);
}

TEST(Vst3Editor, ViewRefusesWhatItCannotShow) {
  ViewHost h;
  IPlugView* v = h.view;
  EXPECT_EQ(v->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  EXPECT_EQ(v->isPlatformTypeSupported(kPlatformTypeHWND), kResultFalse);
  EXPECT_EQ(v->isPlatformTypeSupported(nullptr), kResultFalse);
  EXPECT_EQ(v->attached(nullptr, kPlatformTypeX11EmbedWindowID), kInvalidArgument);
  EXPECT_EQ(v->attached(h.parent, kPlatformTypeHWND), kResultFalse);
  EXPECT_EQ(v->removed(), kResultFalse);  // nothing attached
  EXPECT_EQ(h.plugin.controller->createView("other"), nullptr);
  ASSERT_EQ(h.attach(), kResultOk);
  // The view is attached already, and the refusal must leave the first window in place.
  EXPECT_EQ(h.attach(), kResultFalse);
  IPlugView* second = h.plugin.controller->createView("editor");
  ASSERT_NE(second, nullptr);
  // One instance shows one window at a time, so a second view can be created but not attached
  // while the first is open.
  EXPECT_EQ(second->attached(h.parent, kPlatformTypeX11EmbedWindowID), kResultFalse);
  second->release();
  // Terminating the controller closes the window.
  EXPECT_EQ(h.plugin.component->terminate(), kResultOk);
  EXPECT_TRUE(h.loop.timers.empty());
  // terminate() has closed the window already, so there is nothing left to remove, but the view
  // itself is still a valid object until h releases it.
  EXPECT_EQ(v->removed(), kResultFalse);
}

TEST(Vst3Editor, SizeFollowsTheScaleFactorAndKeysReachTheEditor) {
  ViewHost h;
  IPlugViewContentScaleSupport* scale = nullptr;
  ASSERT_EQ(h.view->queryInterface(
                reinterpret_cast<const char*>(IPlugViewContentScaleSupport::iid.data()),
                reinterpret_cast<void**>(&scale)),
            kResultOk);
  // Before the window exists the size already answers the new scale.
  EXPECT_EQ(scale->setContentScaleFactor(1.5f), kResultOk);
  ViewRect r{};
  ASSERT_EQ(h.view->getSize(&r), kResultOk);
  // 400 by 300 times 1.5.
  EXPECT_EQ(r.right - r.left, 600);
  EXPECT_EQ(r.bottom - r.top, 450);
  ASSERT_EQ(h.attach(), kResultOk);
  EXPECT_EQ(scale->setContentScaleFactor(2.0f), kResultOk);
  // One entry, from the change to 2.0. The earlier change to 1.5 came before the view was attached
  // and asks the frame for nothing.
  ASSERT_EQ(h.frame.resizes.size(), 1u);
  EXPECT_EQ(h.frame.resizes[0].right, 800);
  EXPECT_EQ(h.frame.resizes[0].bottom, 600);
  // The refused factors must leave 2.0 in force, which the size check below relies on.
  EXPECT_EQ(scale->setContentScaleFactor(std::numeric_limits<float>::quiet_NaN()),
            kInvalidArgument);
  EXPECT_EQ(scale->setContentScaleFactor(0.0f), kInvalidArgument);
  ViewRect asked{10, 20, 99, 99};
  EXPECT_EQ(h.view->checkSizeConstraint(&asked), kResultOk);
  // The corner at 10, 20 is kept and the size replaced by the scaled 800 by 600, so right is 10 +
  // 800 and bottom is 20 + 600.
  EXPECT_EQ(asked.right, 810);
  EXPECT_EQ(asked.bottom, 620);
  EXPECT_EQ(h.view->canResize(), kResultFalse);
  // Gives back the reference that queryInterface added; otherwise the view would live on after its
  // own release.
  scale->release();
  EXPECT_EQ(h.view->onKeyDown(u'k', 0, 0), kResultOk);
  EXPECT_EQ(h.view->onKeyUp(u'k', 0, 0), kResultOk);
  EXPECT_EQ(h.view->onKeyDown(u'a', 0, 0), kResultFalse);
  EXPECT_EQ(h.view->onKeyUp(u'a', 0, 0), kResultFalse);
}

TEST(Vst3Editor, AHostWithoutARunLoopStillGetsTheEditor) {
  ViewHost h;
  // Set before attaching, since that is when the window asks for its timer. The editor then opens
  // without ticks, and removing it must cope with having no timer to give back.
  h.loop.refuse = true;
  EXPECT_EQ(h.attach(), kResultOk);
  EXPECT_TRUE(h.loop.timers.empty());
  EXPECT_EQ(h.view->removed(), kResultOk);
}

}  // namespace
}  // namespace fw
