// The plug-in object over fake voices: its lifecycle figures (worker count,
// block period, one helper thread), reset, the master gain, the note-event
// table, the mode change, the editor cells, and where process cuts its
// chunks.
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvel/engine/synth_plugin_impl.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/live_threads.hpp"

namespace {

using namespace korvel;
using namespace korvel::test;
using Plugin = BasicSynthPlugin<FakeVoice>;
using K = fw::NoteEventKind;

int helper_threads() {
  int n = 0;
  for (const std::string& name : live_thread_names()) n += name == "korvel-helper";
  return n;
}

std::uint32_t one_processor() noexcept {
  return 1;
}

// Chunk lengths the engine's chunked path saw, in order.
std::vector<std::size_t>& chunks() {
  static std::vector<std::size_t> seen;
  return seen;
}
void record_chunk(std::size_t n) {
  chunks().push_back(n);
}

SynthPluginEnvironment quiet_environment() {
  SynthPluginEnvironment env;
  env.processors = &one_processor;  // no worker pool
  env.start_helper = false;
  env.engine.on_chunk = &record_chunk;
  return env;
}

// A plug-in initialized at 48 kHz and reset, with a stereo buffer.
struct Rig {
  explicit Rig(float mode = 0.0f, SynthPluginEnvironment env = quiet_environment()) : plugin(env) {
    set("mode", mode);
    plugin.initialize({}, {48000.0f, 512});
    plugin.reset();
  }
  void set(std::string_view id, float plain) {
    param_by_id(*plugin.params(), id)->set_plain(plain);
  }
  fw::ProcessStatus run(std::uint32_t frames, std::vector<fw::NoteEvent> events = {},
                        std::uint32_t channels = 2,
                        fw::ProcessMode mode = fw::ProcessMode::realtime) {
    buffers.assign(channels, std::vector<float>(frames, 0.0f));
    pointers.clear();
    for (auto& b : buffers) pointers.push_back(b.data());
    const fw::AudioOutput out{pointers.data(), channels, frames};
    const fw::ProcessContext context{events, &transport, mode};
    return plugin.process(out, context);
  }
  int gates() const {
    int n = 0;
    for (const auto& s : plugin.engine().slots()) n += s.gate;
    return n;
  }

  Plugin plugin;
  fw::Transport transport{};
  std::vector<std::vector<float>> buffers;
  std::vector<float*> pointers;
};

fw::NoteEvent on(std::uint32_t time, std::uint8_t key, float velocity = 1.0f,
                 std::uint8_t channel = 0) {
  return {time, K::note_on, channel, key, velocity};
}
fw::NoteEvent off(std::uint32_t time, std::uint8_t key, std::uint8_t channel = 0) {
  return {time, K::note_off, channel, key, 0.0f};
}
fw::NoteEvent cc(std::uint32_t time, std::uint8_t number, float value = 1.0f) {
  return {time, K::control_change, 0, number, value};
}

TEST(SynthPlugin, WorkerCountByProcessors) {
  const std::uint32_t expected[17] = {0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  for (std::uint32_t p = 1; p <= 16; ++p) EXPECT_EQ(plugin_worker_count(p), expected[p]) << p;
}

TEST(SynthPlugin, BlockPeriodIsAtLeastOneSample) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(plugin_block_period(0, 48000.0), nanoseconds(20833));  // 1 / 48000 s
  EXPECT_EQ(plugin_block_period(1, 48000.0), nanoseconds(20833));
  EXPECT_EQ(plugin_block_period(512, 48000.0), nanoseconds(10666666));
  Rig rig;
  rig.plugin.initialize({}, {96000.0f, 0});
  EXPECT_EQ(rig.plugin.block_period(), nanoseconds(10416));
  EXPECT_EQ(rig.plugin.sample_rate(), 96000.0);
}

TEST(SynthPlugin, MasterGainOfTheLoadedVolumePot) {
  const struct {
    float volume;
    float gain;
    float tolerance;
  } cases[] = {{10.0f, 1.0f, 0.0f}, {7.0f, 0.2358f, 5e-5f}, {5.0f, 0.09569f, 5e-5f},
               {0.0f, 0.0f, 0.0f},  {-1.0f, 0.0f, 0.0f},    {std::nanf(""), 0.0f, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(master_gain(c.volume), c.gain, c.tolerance) << c.volume;
}

TEST(SynthPlugin, InitializeTwiceStartsOneHelper) {
  const int before = helper_threads();
  {
    SynthPluginEnvironment env = quiet_environment();
    env.start_helper = true;
    Plugin plugin(env);
    EXPECT_FALSE(plugin.has_helper());
    EXPECT_EQ(helper_threads(), before);  // construction starts no thread
    EXPECT_TRUE(plugin.initialize({}, {48000.0f, 256}));
    EXPECT_TRUE(plugin.initialize({}, {44100.0f, 1024}));
    EXPECT_TRUE(plugin.has_helper());
    EXPECT_EQ(helper_threads(), before + 1);
    plugin.deactivate();
    EXPECT_EQ(helper_threads(), before + 1);  // the helper outlives deactivation
  }
  EXPECT_EQ(helper_threads(), before);  // joined by the drop
}

// The editor may outlive the plug-in object: the parameter set and the four
// cells live as long as their last holder.
TEST(SynthPlugin, TheEditorKeepsItsCellsAndParametersPastThePlugin) {
  auto plugin = std::make_unique<Plugin>(quiet_environment());
  std::unique_ptr<fw::PluginEditor> editor = plugin->create_editor();
  ASSERT_NE(editor, nullptr);
  const std::weak_ptr<SynthParams> params = plugin->params();
  const EditorCells& cells = plugin->cells();
  const std::weak_ptr<void> held[] = {cells.output_peak, cells.voice_peak, cells.note_mask,
                                      cells.panic_request};
  plugin.reset();
  EXPECT_FALSE(params.expired());
  for (const auto& cell : held) EXPECT_FALSE(cell.expired());
  EXPECT_EQ(editor->size(), (std::pair<std::uint32_t, std::uint32_t>{1120, 760}));
  editor->on_param_values();
  editor.reset();
  EXPECT_TRUE(params.expired());
  for (const auto& cell : held) EXPECT_TRUE(cell.expired());
}

TEST(SynthPlugin, ResetKeepsTheRememberedVoiceMode) {
  Rig rig(6.0f);  // MONO, the default: the first block sees no change
  rig.run(64, {on(0, 60)});
  EXPECT_EQ(rig.plugin.prev_voice_mode(), 6);
  EXPECT_TRUE(rig.plugin.engine().held()[60]);
  rig.set("mode", 0.0f);
  rig.plugin.reset();
  EXPECT_EQ(rig.plugin.prev_voice_mode(), 6);
  EXPECT_FALSE(rig.plugin.engine().held()[60]);
  EXPECT_EQ(rig.plugin.prev_note_mask(), 0u);
  EXPECT_FALSE(rig.plugin.last_beat_position());
  rig.run(64);
  EXPECT_EQ(rig.plugin.prev_voice_mode(), 0);  // the next block takes the change
}

TEST(SynthPlugin, ModeChangeReleasesAndHeldKeysSoundAgain) {
  Rig rig(0.0f);
  rig.run(64, {on(0, 60), on(0, 64)});
  EXPECT_EQ(rig.gates(), 2);
  rig.set("mode", 1.4f);  // rounds to SUPERSAW
  rig.run(64);
  EXPECT_EQ(rig.plugin.prev_voice_mode(), 1);
  EXPECT_EQ(rig.gates(), 2);  // both keys re-pressed in the new mode
  rig.set("mode", 6.0f);
  rig.run(64, {off(10, 60)});
  EXPECT_TRUE(rig.plugin.engine().held()[64]);
  EXPECT_FALSE(rig.plugin.engine().held()[60]);
}

TEST(SynthPlugin, NoteEventTable) {
  const struct {
    const char* name;
    std::vector<fw::NoteEvent> events;
    int gates;  // held after the events
    float bend, wheel;
  } cases[] = {
      {"note on", {on(0, 60)}, 1, 0, 0},
      {"velocity 0 is a note off", {on(0, 60), on(1, 60, 0.0f)}, 0, 0, 0},
      {"NaN velocity is a note off", {on(0, 60), on(1, 60, std::nanf(""))}, 0, 0, 0},
      {"note off", {on(0, 60), on(0, 62), off(2, 60)}, 1, 0, 0},
      {"choke", {on(0, 60), {3, K::choke, 0, 60, 0.0f}}, 0, 0, 0},
      {"note 128 and above ignored", {on(0, 60), off(1, 188)}, 1, 0, 0},
      {"same key on two channels: last release ends it",
       {on(0, 60, 1, 1), on(0, 60, 1, 2), off(1, 60, 1)},
       1,
       0,
       0},
      {"pitch bend", {{0, K::pitch_bend, 3, 0, 0.75f}}, 0, 0.5f, 0},
      {"modulation wheel", {cc(0, 1, 0.25f)}, 0, 0, 0.25f},
      {"reset controllers", {{0, K::pitch_bend, 0, 0, 1.0f}, cc(0, 1, 0.5f), cc(1, 121)}, 0, 0, 0},
      {"all notes off", {on(0, 60), on(0, 64), cc(1, 123)}, 0, 0, 0},
      {"all sound off", {on(0, 60), cc(1, 120)}, 0, 0, 0},
      {"other controllers do nothing", {on(0, 60), cc(1, 7), cc(1, 64)}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    Rig rig(0.0f);
    rig.run(256, c.events);
    EXPECT_EQ(rig.gates(), c.gates) << c.name;
    EXPECT_EQ(rig.plugin.engine().pitch_bend(), c.bend) << c.name;
    EXPECT_EQ(rig.plugin.engine().mod_wheel(), c.wheel) << c.name;
  }
  Rig rig(0.0f);
  rig.run(64, {on(0, 60), cc(1, 120)});
  EXPECT_TRUE(rig.plugin.engine().stopping());
  EXPECT_GT(rig.plugin.fx().panic_counter(), 0u);
}

TEST(SynthPlugin, ChunksAreCutAtEventsAndAtMost128Samples) {
  const struct {
    const char* name;
    std::uint32_t frames;
    std::vector<fw::NoteEvent> events;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"no events", 512, {}, {128, 128, 128, 128}},
      {"an event at 0", 300, {on(0, 60)}, {128, 128, 44}},
      {"events cut", 512, {on(10, 60), on(10, 62), off(200, 60)}, {10, 128, 62, 128, 128, 56}},
      {"an event beyond the block", 100, {on(700, 60)}, {100}},
      {"a short block", 17, {on(3, 60)}, {3, 14}},
  };
  for (const auto& c : cases) {
    Rig rig(0.0f);
    chunks().clear();
    rig.run(c.frames, c.events);
    EXPECT_EQ(chunks(), c.chunks) << c.name;
  }
  // An event after the last sample still applies; a block of 0 applies all.
  Rig rig(0.0f);
  rig.run(100, {on(700, 60)});
  EXPECT_EQ(rig.gates(), 1);
  rig.run(0, {on(0, 62)});
  EXPECT_EQ(rig.gates(), 2);
}

// The sample positions where chunks ended.
std::vector<std::size_t> boundaries() {
  std::vector<std::size_t> ends;
  std::size_t at = 0;
  for (std::size_t n : chunks()) ends.push_back(at += n);
  return ends;
}

TEST(SynthPlugin, ArpeggiatorStepsAndGateEndsCutChunks) {
  Rig rig(0.0f);
  rig.set("arp_on", 1);
  rig.set("arp_sync", 0);
  rig.set("tempo", 120);
  rig.set("arp_rate", 3);      // 1/16: 6000 samples at 48 kHz
  rig.set("arp_gate", 0.55f);  // ends at ceil(6000 x 0.55) = 3301
  chunks().clear();
  rig.run(512, {on(0, 60)});
  for (int b = 0; b < 30; ++b) rig.run(512);
  const std::vector<std::size_t> ends = boundaries();
  for (const std::size_t at : {3301u, 6000u, 9301u, 12000u, 15301u})
    EXPECT_NE(std::find(ends.begin(), ends.end(), at), ends.end()) << at;
  for (std::size_t n : chunks()) EXPECT_LE(n, 128u);
  // Without the arpeggiator nothing but blocks and the 128-sample limit cut.
  rig.set("arp_on", 0);
  rig.run(512);
  chunks().clear();
  rig.run(512);
  EXPECT_EQ(chunks(), (std::vector<std::size_t>{128, 128, 128, 128}));
}

// The output meter's peak over a block, four samples at a time and the rest
// one by one: the largest magnitude wherever it sits, NaN skipped, never
// below the peak handed in.
TEST(SynthPlugin, BlockPeakFindsTheLargestMagnitudeAnywhere) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t n = 0; n <= 9; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<float> x(n, -0.25f);
      for (std::size_t i = 0; i < n; ++i)
        if (i % 3 == 2) x[i] = nan;
      x[at] = -0.75f;
      EXPECT_EQ(detail::block_peak(x, 0.0f), 0.75f) << n << " " << at;
      EXPECT_EQ(detail::block_peak(x, 0.9f), 0.9f) << n << " " << at;
    }
    const std::vector<float> quiet(n, nan);
    EXPECT_EQ(detail::block_peak(quiet, 0.0f), 0.0f) << n;
  }
}

TEST(SynthPlugin, EditorKeysPanicAndPeaks) {
  Rig rig(0.0f);
  const EditorCells& cells = rig.plugin.cells();
  cells.note_mask->store(1u << 12 | 1u << 16 | 0xFF000000u);  // keys 60 and 64, junk above
  rig.run(128);
  EXPECT_EQ(rig.gates(), 2);
  EXPECT_EQ(rig.plugin.prev_note_mask(), 1u << 12 | 1u << 16);
  EXPECT_GT(cells.output_peak->load(), 0.0f);
  EXPECT_GT(cells.voice_peak->load(), 0.0f);
  float peak = 0;
  for (const auto& b : rig.buffers)
    for (float s : b) peak = std::fmax(peak, std::fabs(s));
  EXPECT_EQ(cells.output_peak->load(), peak);
  // A panic releases them; the keys still held sound again a block later.
  cells.panic_request->store(true);
  rig.run(128);
  EXPECT_FALSE(cells.panic_request->load());
  EXPECT_EQ(rig.gates(), 0);
  EXPECT_EQ(rig.plugin.prev_note_mask(), 0u);
  rig.run(128);
  EXPECT_EQ(rig.gates(), 2);
  cells.note_mask->store(0);
  rig.run(128);
  EXPECT_EQ(rig.gates(), 0);
}

// A host-synced arpeggio restarts (its keys forgotten, every note released)
// when the transport stops or jumps back by more than 0.001 beat; the
// position comes in beats, or from seconds or samples with the tempo.
TEST(SynthPlugin, TransportStopOrJumpBackRestartsASyncedArpeggio) {
  using T = fw::Transport;
  const auto beats = [](bool playing, double b) { return T{playing, 120.0, {}, {}, b, 0.0f}; };
  const struct {
    const char* what;
    T before, after;
    bool sync, restarts;
  } cases[] = {
      {"playing on", beats(true, 10), beats(true, 10.5), true, false},
      {"stopped", beats(true, 10), beats(false, 10.5), true, true},
      {"stopped, not synced", beats(true, 10), beats(false, 10.5), false, false},
      {"back by 0.001 beat", beats(true, 10), beats(true, 9.999), true, false},
      {"back by 0.0011 beat", beats(true, 10), beats(true, 9.9989), true, true},
      {"back, not playing", beats(false, 10), beats(false, 2), true, false},
      {"no position", T{true, 120.0, {}, {}, {}, 0.0f}, T{true, 120.0, {}, {}, {}, 0.0f}, true,
       false},
      {"seconds at 120 BPM: back 0.002 beat", T{true, 120.0, {}, 5.0, {}, 0.0f},
       T{true, 120.0, {}, 4.999, {}, 0.0f}, true, true},
      {"samples at 120 BPM: back 0.0005 beat", T{true, 120.0, 240000, {}, {}, 48000.0f},
       T{true, 120.0, 239988, {}, {}, 48000.0f}, true, false},
      {"samples at 120 BPM: back 0.002 beat", T{true, 120.0, 240000, {}, {}, 48000.0f},
       T{true, 120.0, 239952, {}, {}, 48000.0f}, true, true},
  };
  for (const auto& c : cases) {
    Rig rig(0.0f);
    rig.set("arp_on", 1);
    rig.set("arp_sync", c.sync ? 1.0f : 0.0f);
    rig.transport = c.before;
    rig.run(256, {on(0, 60), on(0, 64)});
    ASSERT_TRUE(rig.plugin.arp().counting()) << c.what;
    rig.transport = c.after;
    rig.run(256);
    EXPECT_EQ(rig.plugin.arp().counting(), !c.restarts) << c.what;
    EXPECT_EQ(rig.gates() == 0, c.restarts) << c.what;
  }
}

// All sound off (CC 120) fades and releases as a panic does but leaves the
// editor's remembered keys: a key still held there stays silent until it is
// released and pressed again. All notes off (CC 123) releases without a fade.
TEST(SynthPlugin, AllSoundOffForgetsEditorKeysUntilPressedAgain) {
  Rig rig(0.0f);
  const EditorCells& cells = rig.plugin.cells();
  cells.note_mask->store(1u << 12);  // key 60
  rig.run(128);
  EXPECT_EQ(rig.gates(), 1);
  rig.run(128, {cc(5, 120)});
  EXPECT_EQ(rig.gates(), 0);
  EXPECT_TRUE(rig.plugin.engine().stopping());
  EXPECT_EQ(rig.plugin.prev_note_mask(), 1u << 12);
  rig.run(128);
  EXPECT_EQ(rig.gates(), 0);
  cells.note_mask->store(0);
  rig.run(128);
  cells.note_mask->store(1u << 12);
  rig.run(128);
  EXPECT_EQ(rig.gates(), 1);

  Rig quiet(0.0f);
  quiet.run(128, {on(0, 60), on(0, 67)});
  quiet.run(128, {cc(5, 123)});
  EXPECT_EQ(quiet.gates(), 0);
  EXPECT_FALSE(quiet.plugin.engine().stopping());
  EXPECT_EQ(quiet.plugin.fx().panic_counter(), 0u);
}

// A clock that reads kClockStart the first time after g_clock_readings is
// cleared and g_clock_later past it from then on: process reads it once to
// set the block's deadline, the pool before each chunk it would hand out.
constexpr platform::Instant kClockStart = platform::Instant{} + std::chrono::hours(1);
std::atomic<int> g_clock_readings{0};
std::atomic<std::int64_t> g_clock_later_ns{0};
platform::Instant stepping_clock() noexcept {
  if (g_clock_readings.fetch_add(1) == 0) return kClockStart;
  return kClockStart + std::chrono::nanoseconds(g_clock_later_ns.load());
}

// The deadline process sets: 0.75 of the block's duration after the block's
// start, except offline, where there is none. Seen from the pool: a chunk
// goes to the workers only while the deadline lies ahead (each dispatch is
// a new generation); past it the audio thread renders the chunk alone.
TEST(SynthPlugin, TheDeadlineIsThreeQuartersOfTheBlockAndNoneOffline) {
  using std::chrono::microseconds;
  struct Case {
    fw::ProcessMode mode;
    std::uint32_t frames;
    microseconds later;  // the clock's reading after the block's start
    bool dispatched;
  };
  using M = fw::ProcessMode;
  const Case cases[] = {
      {M::realtime, 512, microseconds(7990), true},  // 0.75 x 512 / 48 kHz = 8 ms
      {M::realtime, 512, microseconds(8000), false}, {M::realtime, 256, microseconds(3990), true},
      {M::realtime, 256, microseconds(4010), false}, {M::buffered, 512, microseconds(7990), true},
      {M::buffered, 512, microseconds(8010), false}, {M::offline, 512, std::chrono::hours(1), true},
  };
  ThreadBudget budget(&sixteen_processors);
  for (const Case& c : cases) {
    SynthPluginEnvironment env = quiet_environment();
    env.processors = &sixteen_processors;
    env.engine.budget = &budget;
    env.engine.now = &stepping_clock;
    Rig rig(0.0f, env);
    ASSERT_NE(rig.plugin.engine().pool(), nullptr);
    rig.run(128, {on(0, 60), on(0, 64), on(0, 67)});
    g_clock_readings = 0;
    g_clock_later_ns = std::chrono::nanoseconds(c.later).count();
    const std::uint32_t before = rig.plugin.engine().pool()->dispatch_generation();
    rig.run(c.frames, {}, 2, c.mode);
    const std::uint32_t dispatches = rig.plugin.engine().pool()->dispatch_generation() - before;
    EXPECT_EQ(dispatches, c.dispatched ? c.frames / 128 : 0u)
        << static_cast<int>(c.mode) << ", " << c.frames << " frames, " << c.later.count() << " us";
  }
}

TEST(SynthPlugin, UnrenderedChannelsAreZeroedAndSilenceAtVolumeZero) {
  Rig rig(0.0f);
  rig.run(64, {on(0, 60)}, 1);
  for (float s : rig.buffers[0]) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(rig.plugin.cells().output_peak->load(), 0.0f);
  EXPECT_EQ(rig.run(64, {}, 0), fw::ProcessStatus::keep_alive);
  rig.buffers.assign(4, std::vector<float>(64, 9.0f));
  rig.pointers.clear();
  for (auto& b : rig.buffers) rig.pointers.push_back(b.data());
  const fw::ProcessContext context{{}, &rig.transport, fw::ProcessMode::realtime};
  rig.plugin.process({rig.pointers.data(), 4, 64}, context);
  for (std::size_t c = 2; c < 4; ++c)
    for (float s : rig.buffers[c]) ASSERT_EQ(s, 0.0f);
  EXPECT_NE(rig.buffers[0][10], 9.0f);
  rig.set("volume", 0.0f);
  rig.run(256);
  for (const auto& b : rig.buffers)
    for (float s : b) ASSERT_EQ(s, 0.0f);
}

}  // namespace
