// The CLAP wrapper in process, where the instrument's own log shows what
// the framework did: flush-to-zero around process, resets, the process
// mode, a busy instance, and a process call that allocates nothing.
// test-traits: threads
#include <gtest/gtest.h>

#include "framework/clap/clap_factory.hpp"
#include "framework/clap/clap_plugin.hpp"
#include "framework/host_params.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tests/instrument/test_instrument.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/instance_lock.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace korvel::test {
namespace {

// The creation function below takes no arguments, so this variable carries the log to it. It must
// be set before a plugin is created.
std::shared_ptr<InstrumentLog> current_log;

const fw::PluginDefinition& definition() {
  static const fw::PluginDefinition d{
      test_instrument_info(),
      [] { return std::unique_ptr<fw::Plugin>(new TestInstrument(current_log)); }};
  return d;
}

struct InProcess {
  // Member order matters here: assigning current_log must come before the instance is created, or
  // the plugin would log into the previous fixture's log. The instance in turn needs the factory
  // and host declared above it.
  std::shared_ptr<InstrumentLog> log = (current_log = std::make_shared<InstrumentLog>());
  fw::clap::ClapFactory factory{definition()};
  ClapTestHost host;
  ClapInstance instance{factory.table(), host, "vellanor.testinstrument.synth"};
  const clap_plugin* p = instance.plugin;

  InProcess() {
    EXPECT_TRUE(p->init(p));
    EXPECT_TRUE(p->activate(p, 48000.0, 1, 1024));
  }
  fw::PluginInstance& core() { return *fw::clap::ClapPlugin::from(p)->instance(); }
};

TEST(ClapWrapper, ProcessRunsWithFlushToZeroAndRestoresTheMode) {
  InProcess t;
  ASSERT_TRUE(t.p->start_processing(t.p));
#if defined(__x86_64__)
  // The low six bits of MXCSR are exception flags that ordinary arithmetic may set, so they would
  // spoil a before-and-after comparison.
  constexpr unsigned kControl = ~0x3Fu;  // without the sticky exception flags
  const unsigned before = _mm_getcsr() & kControl;
  // 0x8040 is flush-to-zero (0x8000) plus denormals-are-zero (0x0040). Both must start clear, or
  // finding them unchanged afterwards would say nothing about restoring.
  ASSERT_EQ(before & 0x8040u, 0u);
  t.instance.process(64);
  EXPECT_EQ(_mm_getcsr() & kControl, before);
#endif
  EXPECT_EQ(t.log->blocks.load(), 1);
  EXPECT_TRUE(t.log->flush_to_zero_in_process.load());
}

TEST(ClapWrapper, StartProcessingAndResetRequestOneResetBeforeTheNextBlock) {
  InProcess t;
  t.instance.process(16);  // no start_processing: started implicitly
  EXPECT_EQ(t.log->resets.load(), 1);
  // A reset is a request that the next process call carries out: two in a row leave the count at
  // 1, and the following block raises it once, to 2.
  t.p->reset(t.p);
  t.p->reset(t.p);
  EXPECT_EQ(t.log->resets.load(), 1);
  t.instance.process(16);
  EXPECT_EQ(t.log->resets.load(), 2);
  t.p->stop_processing(t.p);
  EXPECT_TRUE(t.p->start_processing(t.p));
  t.instance.process(16);
  EXPECT_EQ(t.log->resets.load(), 3);
  EXPECT_EQ(t.log->max_block_size.load(), 1024u);
}

TEST(ClapWrapper, OfflineRenderingReachesThePlugin) {
  InProcess t;
  const auto* render = t.instance.ext<clap_plugin_render>(CLAP_EXT_RENDER);
  ASSERT_TRUE(render->set(t.p, CLAP_RENDER_OFFLINE));
  t.instance.process(16);
  EXPECT_EQ(t.log->last_mode.load(), static_cast<int>(fw::ProcessMode::offline));
  ASSERT_TRUE(render->set(t.p, CLAP_RENDER_REALTIME));
  t.instance.process(16);
  EXPECT_EQ(t.log->last_mode.load(), static_cast<int>(fw::ProcessMode::realtime));
}

TEST(ClapWrapper, ABusyInstanceRendersSilenceWithoutWaiting) {
  InProcess t;
  EventList in;
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 69));
  t.instance.process(64, &in);
  ASSERT_FALSE(t.instance.silent(0, 64));
  {
    // The holder keeps the instance locked until the end of this scope. The note struck before it
    // makes the output audible, so the silence inside comes from the lock.
    InstanceLockHolder busy(t.core());
    const int blocks = t.log->blocks.load();
    EXPECT_EQ(t.instance.process(64), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE(t.instance.silent(0, 64));
    EXPECT_EQ(t.log->blocks.load(), blocks);
  }
  t.instance.process(64);
  EXPECT_FALSE(t.instance.silent(0, 64));  // the note plays on
}

TEST(ClapWrapper, ProcessWithNotesAndAutomationAllocatesNothing) {
  InProcess t;
  EventList in;
  // The automation falls on frames 0, 4, ... 252, inside the 256-frame block, with values rising
  // from 0 to 63/64.
  for (std::uint32_t i = 0; i < 64; ++i)
    in.add(EventList::param(i * 4, fw::host_id_from_string("cutoff"), i / 64.0));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 3, 0, 60));
  in.add(EventList::midi(9, 0xE0, 0, 0x40));
  // Channel and key -1 are CLAP wildcards, so this note-off matches the note started at frame 3.
  in.add(EventList::note(CLAP_EVENT_NOTE_OFF, 200, -1, -1));
  OutputList out;
  // This warm-up block runs before the counter exists, so first-use allocations in the host are
  // not counted.
  t.instance.process(256, &in, &out);  // the host's buffers take their shape
  AllocationCounter counter;
  for (int i = 0; i < 8; ++i) {
    out.clear();
    t.instance.process(256, &in, &out);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ClapWrapper, ParameterModulationMovesTheCurrentValueOnly) {
  InProcess t;
  const clap_id cutoff = fw::host_id_from_string("cutoff");
  EventList in;
  in.add(EventList::param(0, cutoff, 1.0));
  in.add(EventList::modulation(0, cutoff, 2.0));  // plain units: 0.2 of the range -5..5
  t.instance.process(16, &in);
  const fw::FloatParam& p = t.core().params().param(*t.core().params().index_of_host_id(cutoff));
  EXPECT_EQ(p.unmodulated_value(), 1.0f);
  // Worked through: 1.0 lies at 0.6 of -5..5, the modulation adds 0.2, and 0.8 of the range is
  // 3.0. The host still reads back 1.0.
  EXPECT_FLOAT_EQ(p.value(), 3.0f);
  EXPECT_EQ(t.instance.param_value(cutoff), 1.0);
}

}  // namespace
}  // namespace korvel::test
