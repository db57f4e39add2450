// test-traits: threads
#include "framework/instance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/alloc_counter.hpp"
#include "tests/support/instance_lock.hpp"

namespace fw {
namespace {

// Records what the framework hands it; writes 1 into every sample it gets.
struct Call {
  std::uint32_t frames;
  std::uint32_t channels;
  std::ptrdiff_t offset;  // of channel 0 from the block's first sample
  // True when each sample was 0 before the plugin wrote to it; also true when there were no
  // channels to look at.
  bool zeroed_on_entry;
  // A copy, so that the events can still be examined after process has returned.
  std::vector<NoteEvent> events;
  std::optional<double> beats;
  ProcessMode mode;
  bool flush_to_zero;
};

struct Params {
  FloatParam gain{"Gain", {0, 1}, 0.5f, 0.01f};
};

class RecordingPlugin final : public Plugin {
 public:
  // The instance owns the plugin and the definition returns it as a base class pointer, so tests
  // reach the concrete object through this. Read it right after creating an instance, since the
  // next one overwrites it.
  static inline RecordingPlugin* last = nullptr;
  std::shared_ptr<Params> params = std::make_shared<Params>();
  // Must point at the start of the first channel's buffer before a block with channels runs,
  // because recorded offsets are measured from it.
  float* block_start = nullptr;
  std::vector<Call> calls;
  int initializes = 0, resets = 0, deactivates = 0;
  BufferConfig config;
  // Switched off for the allocation test: copying events into a Call would allocate and be
  // counted.
  bool record = true;

  RecordingPlugin() {
    last = this;
    calls.reserve(64);
  }
  HostParamSet host_params() override { return {params, {{"gain", &params->gain, ""}}}; }
  std::unique_ptr<PluginEditor> create_editor() override { return nullptr; }
  bool initialize(const AudioLayout&, const BufferConfig& c) override {
    ++initializes;
    config = c;
    return true;
  }
  void reset() override { ++resets; }
  // Each sample is checked before it is overwritten, so the recording shows what the framework
  // handed over. Writing 1 afterwards marks the range the plugin really covered.
  ProcessStatus process(const AudioOutput& out, const ProcessContext& ctx) noexcept override {
    bool zeroed = true;
    for (std::uint32_t c = 0; c < out.channel_count; ++c)
      for (float& s : out.channel(c)) {
        zeroed = zeroed && s == 0.0f;
        s = 1.0f;
      }
#if defined(__x86_64__)
    // Both bits must be set, flush-to-zero (0x8000) and denormals-are-zero (0x0040); one alone
    // does not count. On other processors the check is reported as passed.
    const bool ftz = (_mm_getcsr() & 0x8040) == 0x8040;
#else
    const bool ftz = true;
#endif
    if (record)
      calls.push_back({out.frames,
                       out.channel_count,
                       out.channel_count ? out.channels[0] - block_start : 0,
                       zeroed,
                       {ctx.events.begin(), ctx.events.end()},
                       ctx.transport->position_beats,
                       ctx.mode,
                       ftz});
    return ProcessStatus::keep_alive;
  }
  void deactivate() override {
    ++deactivates;
  }
  void migrate_host_state(HostState&) override {}
  std::map<std::string, std::string> serialize_fields() const override {
    return {};
  }
  void deserialize_fields(const std::map<std::string, std::string>&) override {}
};

const PluginDefinition kDefinition{[] {
                                     PluginInfo info;
                                     info.name = "Recorder";
                                     return info;
                                   }(),
                                   [] { return std::unique_ptr<Plugin>(new RecordingPlugin()); }};

// The instance has to be declared before the plugin reference, because constructing it is what
// sets RecordingPlugin::last. The buffers start at 7 so that three outcomes can be told apart: 7
// is untouched, 0 was silenced, 1 was rendered. The channel pointers refer to the vectors, which
// must therefore not be resized.
struct Fixture {
  PluginInstance instance{kDefinition};
  RecordingPlugin& plugin = *RecordingPlugin::last;
  std::vector<float> left = std::vector<float>(4096, 7.0f);
  std::vector<float> right = std::vector<float>(4096, 7.0f);
  float* channels[2] = {left.data(), right.data()};
  Transport transport;

  explicit Fixture(std::uint32_t max_block = 512) {
    plugin.block_start = left.data();
    EXPECT_TRUE(instance.activate({48000.0f, max_block, ProcessMode::realtime}));
  }
  // Follows the order a wrapper uses: open a block on the buffers, add the events, then finish,
  // which returns the status.
  ProcessStatus run(std::uint32_t frames, const std::vector<NoteEvent>& events) {
    PluginInstance::Block block(instance, channels, 2, frames, transport);
    for (const NoteEvent& e : events) block.add(e);
    return block.finish();
  }
};

NoteEvent note(std::uint32_t time, std::uint8_t key) {
  return {time, NoteEventKind::note_on, 0, key, 1.0f};
}

TEST(PluginInstance, ActivationRefusesBadRatesAndSecondActivations) {
  PluginInstance instance{kDefinition};
  RecordingPlugin& plugin = *RecordingPlugin::last;
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  // Each refused rate must be turned away before the plugin hears of it, hence no initialize calls
  // afterwards.
  for (const float rate : {kNaN, kInf, 0.0f, -48000.0f, 768001.0f, 2e7f})
    EXPECT_FALSE(instance.activate({rate, 512, ProcessMode::realtime})) << rate;
  EXPECT_EQ(plugin.initializes, 0);
  EXPECT_TRUE(instance.activate({44100.0f, 256, ProcessMode::realtime}));
  // Refused because the instance is already active; the plugin keeps the 44100 configuration it
  // was given first.
  EXPECT_FALSE(instance.activate({96000.0f, 256, ProcessMode::realtime}));
  EXPECT_EQ(plugin.initializes, 1);
  EXPECT_EQ(plugin.config.sample_rate, 44100.0f);
  instance.reinitialize();  // a state restore while active
  EXPECT_EQ(plugin.initializes, 2);
  // Reinitializing an active instance resets the plugin as well; the activation before it did not.
  EXPECT_EQ(plugin.resets, 1);
  instance.deactivate();
  // The second call finds the instance inactive and does nothing, so the plugin sees one
  // deactivate.
  instance.deactivate();
  EXPECT_EQ(plugin.deactivates, 1);
  instance.reinitialize();  // inactive: nothing
  EXPECT_EQ(plugin.initializes, 2);
}

TEST(PluginInstanceBlock, InactiveInstanceGivesSilenceAndAnError) {
  PluginInstance instance{kDefinition};
  RecordingPlugin& plugin = *RecordingPlugin::last;
  std::vector<float> l(64, 3.0f), r(64, 3.0f);
  float* ch[2] = {l.data(), r.data()};
  PluginInstance::Block block(instance, ch, 2, 64, Transport{});
  EXPECT_FALSE(block.running());
  // Adding to a block that is not running is allowed and has no effect, so callers need not check
  // running() first.
  block.add(note(0, 60));
  EXPECT_EQ(block.finish(), ProcessStatus::error);
  EXPECT_TRUE(plugin.calls.empty());
  for (float s : l) EXPECT_EQ(s, 0.0f);
  for (float s : r) EXPECT_EQ(s, 0.0f);
}

TEST(PluginInstanceBlock, BusyInstanceGivesSilenceWithoutWaiting) {
  Fixture f;
  {
    korvel::test::InstanceLockHolder busy(f.instance);
    // A busy instance reports keep_alive, unlike an inactive one, which reports error. The plugin
    // is not called in either case.
    EXPECT_EQ(f.run(128, {note(3, 60)}), ProcessStatus::keep_alive);
  }
  EXPECT_TRUE(f.plugin.calls.empty());
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(f.left[i], 0.0f);
  EXPECT_EQ(f.left[128], 7.0f);  // beyond the block: untouched
}

TEST(PluginInstanceBlock, OneCallPerBlockWithSortedEventsAndZeroedChannels) {
  Fixture f;
  // The mode changes without a new activation: the instance was activated as realtime, and the
  // next block already carries offline.
  f.instance.set_process_mode(ProcessMode::offline);
  EXPECT_EQ(f.run(512, {note(100, 1), note(0, 2), note(100, 3), note(900, 4)}),
            ProcessStatus::keep_alive);
  ASSERT_EQ(f.plugin.calls.size(), 1u);
  const Call& c = f.plugin.calls[0];
  EXPECT_EQ(c.frames, 512u);
  EXPECT_EQ(c.channels, 2u);
  EXPECT_TRUE(c.zeroed_on_entry);
  EXPECT_TRUE(c.flush_to_zero);
  EXPECT_EQ(c.mode, ProcessMode::offline);
  // Sorted by time, equal times in arrival order; 900 is past the end.
  const std::vector<NoteEvent> expected = {note(0, 2), note(100, 1), note(100, 3), note(512, 4)};
  EXPECT_EQ(c.events, expected);
}

// 300 frames with a maximum of 128 become calls of 128, 128 and 44. Event times are made relative
// to their own part: 130 - 128 = 2 and 299 - 256 = 43. The beat position moves along too, so the
// second part starts at 8 + 128/24000.
TEST(PluginInstanceBlock, LongBlocksAreSplitAtTheMaximumBlockSize) {
  Fixture f(128);
  f.transport.playing = true;
  f.transport.tempo = 120.0;
  f.transport.position_beats = 8.0;
  f.run(300, {note(10, 1), note(130, 2), note(299, 3)});
  ASSERT_EQ(f.plugin.calls.size(), 3u);
  const std::uint32_t frames[] = {128, 128, 44};
  const std::ptrdiff_t offsets[] = {0, 128, 256};
  const std::uint32_t times[] = {10, 2, 43};
  for (int i = 0; i < 3; ++i) {
    const Call& c = f.plugin.calls[i];
    EXPECT_EQ(c.frames, frames[i]);
    EXPECT_EQ(c.offset, offsets[i]);
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].time, times[i]);
    // 120 beats per minute at 48 kHz: 1/24000 beat per sample.
    EXPECT_DOUBLE_EQ(*c.beats, 8.0 + offsets[i] / 24000.0);
  }
  for (int i = 0; i < 300; ++i) ASSERT_EQ(f.left[i], 1.0f);
}

TEST(PluginInstanceBlock, AFullEventBufferSplitsTheBlockAndLosesNothing) {
  // The maximum block size is above the 4000 frames used below, so a split can come only from the
  // full event buffer.
  Fixture f(4096);
  std::vector<NoteEvent> events;
  const std::size_t count = EventBuffer::kCapacity + 500;
  for (std::size_t i = 0; i < count; ++i)
    events.push_back(note(static_cast<std::uint32_t>(i * 2), i % 128));
  f.run(4000, events);
  ASSERT_EQ(f.plugin.calls.size(), 2u);
  std::size_t seen = 0;
  for (const Call& c : f.plugin.calls) {
    for (const NoteEvent& e : c.events) {
      ASSERT_LT(seen, count);
      // Adding the part's offset gives back the time the event was added with, which shows that
      // the split neither moved nor reordered it.
      EXPECT_EQ(e.time + c.offset, events[seen].time);
      EXPECT_EQ(e.number, events[seen].number);
      ++seen;
    }
  }
  EXPECT_EQ(seen, count);
  EXPECT_EQ(f.plugin.calls[0].frames + f.plugin.calls[1].frames, 4000u);
  // Events are two frames apart, so the first one that does not fit, number kCapacity, lies at
  // frame 2 * kCapacity. The second call starts exactly there.
  EXPECT_EQ(f.plugin.calls[1].offset, static_cast<std::ptrdiff_t>(2 * EventBuffer::kCapacity));
}

// With no frames, an event at time 5 is moved to 0 and still delivered. The plugin is called even
// when there are no events, and no sample is written.
TEST(PluginInstanceBlock, ZeroLengthBlocksStillRunThePlugin) {
  Fixture f;
  f.run(0, {note(0, 1), note(5, 2)});
  f.run(0, {});
  ASSERT_EQ(f.plugin.calls.size(), 2u);
  EXPECT_EQ(f.plugin.calls[0].frames, 0u);
  EXPECT_EQ(f.plugin.calls[0].events, (std::vector<NoteEvent>{note(0, 1), note(0, 2)}));
  EXPECT_TRUE(f.plugin.calls[1].events.empty());
  EXPECT_EQ(f.left[0], 7.0f);
}

TEST(PluginInstanceBlock, ResetRunsBeforeTheNextBlockOnly) {
  Fixture f;
  f.instance.request_reset();
  f.run(64, {});
  f.run(64, {});
  // One request gives one reset over two blocks, and activating the instance has not added
  // another.
  EXPECT_EQ(f.plugin.resets, 1);
}

TEST(PluginInstanceBlock, MainChannelsOnlyAndNoneWhenOneIsMissing) {
  Fixture f;
  std::vector<float> extra(64, 7.0f);
  // The last four channels can share one buffer because nothing is expected to write to them.
  float* six[6] = {f.left.data(), f.right.data(), extra.data(),
                   extra.data(),  extra.data(),   extra.data()};
  {
    PluginInstance::Block block(f.instance, six, 6, 64, f.transport);
    block.finish();
  }
  ASSERT_EQ(f.plugin.calls.size(), 1u);
  EXPECT_EQ(f.plugin.calls[0].channels, 2u);
  EXPECT_EQ(extra[0], 7.0f);  // the wrapper's to zero
  // With one main channel missing the plugin still runs, but with zero channels, and the channel
  // that does exist is silenced.
  float* holed[2] = {f.left.data(), nullptr};
  // The first block left ones here; refilling with 7 makes the later zero a result of the second
  // block.
  std::fill(f.left.begin(), f.left.end(), 7.0f);
  {
    PluginInstance::Block block(f.instance, holed, 2, 64, f.transport);
    block.finish();
  }
  ASSERT_EQ(f.plugin.calls.size(), 2u);
  EXPECT_EQ(f.plugin.calls[1].channels, 0u);
  EXPECT_EQ(f.left[0], 0.0f);
}

TEST(PluginInstanceBlock, AllocatesNothing) {
  Fixture f;
  f.plugin.record = false;
  // Created after the fixture, so that its buffers and the activation are not counted.
  korvel::test::AllocationCounter counter;
  for (int i = 0; i < 4; ++i) f.run(256, {});
  {
    // The block is opened directly because run() takes its events in a vector, and filling that
    // would allocate. The empty lists passed above need no memory.
    PluginInstance::Block block(f.instance, f.channels, 2, 256, f.transport);
    for (std::uint32_t t = 0; t < 64; ++t) block.add(note(t * 4, 60));
    block.finish();
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace fw
