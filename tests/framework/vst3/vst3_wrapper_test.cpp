// The VST3 wrapper in process, driven by our own host objects: lifecycle
// with the calls careless hosts make, and the process boundary (buffers,
// events, automation, float mode, a busy instance).
// test-traits: threads
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "framework/host_state.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/vst3_recorder.hpp"

namespace fw::test {
namespace {

// One Host goes through the whole table, so each step starts from the state the step before it
// left, and a new row has to fit that order. The plug-in is initialized by activation and not by
// the component's own initialize, which is why the count stays 0 until "activate" and is 2 after
// "activate again".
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
    // Holds after refused steps too: a process call answered with kNotInitialized must still have
    // overwritten the 64 frames, or the host would play whatever its buffers held.
    EXPECT_TRUE(h.no_stale_samples(64)) << s.what;
  }
  EXPECT_EQ(h.log.blocks, 1);
  // The set-up given while active reached only the next activation.
  EXPECT_EQ(h.log.config.sample_rate, 96000.0f);
  // One comes from "deactivate" and one from "terminate while active"; the repeated deactivation
  // and the last terminate add none.
  EXPECT_EQ(h.log.deactivates, 2);
  EXPECT_EQ(h.app.refs, 0u);
}

// A host that drops its references without shutting down: the last release has to do the work of
// setActive(false) and terminate.
TEST(Vst3Lifecycle, ReleasingAnActiveInstanceDeactivatesItAndLetsGoOfTheHost) {
  Host h;
  h.start();
  IPlugView* view = h.plugin.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->setFrame(&h.frame), kResultOk);
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(0x1234), kPlatformTypeX11EmbedWindowID),
            kResultOk);
  EXPECT_EQ(h.run(64), kResultOk);
  h.plugin.reset();               // no setActive(false), no terminate
  EXPECT_EQ(h.log.destroyed, 0);  // the view still holds the object
  view->release();
  EXPECT_EQ(h.log.deactivates, 1);
  EXPECT_EQ(h.log.destroyed, 1);
  for (const uint32 refs :
       {h.app.refs.load(), h.handler.refs.load(), h.frame.refs.load(), h.loop.refs.load()})
    EXPECT_EQ(refs, 0u);
  // A timer left registered would later call into a window that no longer exists.
  EXPECT_TRUE(h.loop.timers.empty());
}

TEST(Vst3Lifecycle, SetupRefusesWhatCannotBeProcessed) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // The limit has to be tested on the double. Floats near 768000 are 0.0625 apart, so 768000.01
  // converted first would become exactly 768000, the rate the last case accepts.
  struct Case {
    ProcessSetup setup;
    tresult expected;
  };
  // Rates that are not finite, not positive or above 768 kHz are refused as
  // activation would refuse them.
  const Case cases[] = {
      {{kRealtime, kSample32, 512, kNaN}, kResultFalse},
      {{kRealtime, kSample32, 512, kInf}, kResultFalse},
      {{kRealtime, kSample32, 512, 0.0}, kResultFalse},
      {{kRealtime, kSample32, 512, -44100.0}, kResultFalse},
      {{kRealtime, kSample32, 512, 768000.01}, kResultFalse},
      {{kRealtime, kSample32, 512, 1e39}, kResultFalse},  // beyond a float
      {{kRealtime, kSample32, -1, 44100.0}, kInvalidArgument},
      {{3, kSample32, 512, 44100.0}, kInvalidArgument},
      {{kRealtime, kSample64, 512, 44100.0}, kResultFalse},
      // The extremes a validator uses must work, through activation.
      {{kRealtime, kSample32, 8192, 1234.5678}, kResultOk},
      {{kOffline, kSample32, 0, 768000.0}, kResultOk},
  };
  for (const Case& c : cases) {
    ProcessSetup s = c.setup;
    EXPECT_EQ(h.plugin.processor->setupProcessing(&s), c.expected) << c.setup.sampleRate;
    if (c.expected != kResultOk) continue;
    EXPECT_EQ(h.plugin.component->setActive(true), kResultOk);
    // The plug-in gets the rate as a float, and 1234.5678 has no exact one, so the expected value
    // goes through the same conversion.
    EXPECT_EQ(h.log.config.sample_rate, static_cast<float>(c.setup.sampleRate));
    // The last case announces a maximum block of 0 frames and is still given 64, which must be
    // processed.
    EXPECT_EQ(h.run(64), kResultOk);
    // Without this the next accepted case would find the component active, where setActive(true)
    // answers kResultFalse and a new set-up waits for a later activation.
    EXPECT_EQ(h.plugin.component->setActive(false), kResultOk);
  }
  EXPECT_EQ(h.plugin.processor->setupProcessing(nullptr), kInvalidArgument);
  EXPECT_EQ(h.plugin.processor->canProcessSampleSize(kSample32), kResultTrue);
  EXPECT_EQ(h.plugin.processor->canProcessSampleSize(kSample64), kResultFalse);
}

// Each case fills four channels with S, points its buses at some of them and compares what is
// left. The plug-in's sound goes to the first two channels of the first bus; further channels and
// buses get zeros and their silence bits.
TEST(Vst3Process, BuffersOfEveryShapeLeaveNothingStale) {
  Host h;
  h.start();
  constexpr float O = kOutput, Z = 0.0f, S = Blocks::kStale;  // S: the host's, untouched
  std::vector<std::vector<float>> store(4, std::vector<float>(256));
  float* p[4] = {store[0].data(), store[1].data(), store[2].data(), store[3].data()};
  // One null channel silences the whole bus: the left channel, though present, gets zeros instead
  // of half of a stereo signal, and the flags 0b11 mark both.
  float* left_only[2] = {store[0].data(), nullptr};
  struct Case {
    const char* what;
    int32 frames, num_outputs;
    std::vector<AudioBusBuffers> buses;
    tresult expected;
    std::array<float, 4> samples;  // what each channel holds afterwards
    // One mask per bus with bit n for channel n, so channels 2 and 3 silent give 0b1100. An empty
    // list leaves the flags unchecked.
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
    for (auto& s : store) std::fill(s.begin(), s.end(), S);
    // process() writes silenceFlags into the buses, so it works on a copy and the table stays
    // const.
    std::vector<AudioBusBuffers> buses = c.buses;
    ProcessData data{};
    data.symbolicSampleSize = kSample32;
    data.numSamples = c.frames;
    data.numOutputs = c.num_outputs;
    data.outputs = buses.empty() ? nullptr : buses.data();
    const int before = h.log.blocks;
    EXPECT_EQ(h.plugin.processor->process(&data), c.expected) << c.what;
    // The comparison adds 1 for an accepted call and 0 for a refused one. A block of zero frames
    // counts as accepted and still reaches the plug-in.
    EXPECT_EQ(h.log.blocks, before + (c.expected == kResultOk)) << c.what;
    for (int ch = 0; ch < 4; ++ch)
      for (int i = 0; i < std::max(c.frames, 0); ++i)
        if (store[ch][i] != c.samples[ch]) {
          ADD_FAILURE() << c.what << ": channel " << ch << " sample " << i << " is "
                        << store[ch][i];
          break;
        }
    for (std::size_t b = 0; b < c.flags.size(); ++b)
      EXPECT_EQ(buses[b].silenceFlags, c.flags[b]) << c.what << ", bus " << b;
  }
  // Doubles, which the plug-in never offered, are zeroed and refused.
  std::vector<double> wide(256, 7.0);
  double* pw[1] = {wide.data()};
  AudioBusBuffers bus{1, 0, {nullptr}};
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

// Four of the eight events are dropped: key 128, channel 16, the NaN velocity and the note on bus
// 1. The other four and the four controller points make the eight expected entries. At equal
// offsets controllers come before notes, and notes keep the order they were sent in.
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
  // A well-formed note apart from its bus index, so that index alone must be what keeps it out.
  Event other_bus{};
  other_bus.busIndex = 1;
  other_bus.sampleOffset = 12;
  other_bus.noteOn = {0, 64, 0, 1.0f, 0, -1};
  ev.events.push_back(other_bus);
  ParamChanges& pc = h.blocks.changes;
  // 8192 / 16383 is about 0.50003, yet the plug-in must see exactly 0.5, or a wheel at rest would
  // detune slightly.
  pc.add(midi_param_id(MidiParam::pitch_bend), 10, 8192.0 / 16383.0);  // the MIDI centre
  pc.add(midi_param_id(MidiParam::mod_wheel), 0, 1.0);
  pc.add(midi_param_id(MidiParam::all_notes_off), 20, 0.0);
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
  // Kept in a variable because cutoff below is a reference into this set and must not outlive it.
  const auto defaults = korvel::SynthParams::make_default();
  const FloatParam& cutoff = *korvel::param_by_id(*defaults, "cutoff");
  const ParamID id = h.id_of("cutoff");
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // The cases share one instance and their order matters: the NaN and infinite points expect the
  // 0.9 left by the ramp, and the empty queue expects the 1.0 left by the clamped point.
  struct Case {
    const char* what;
    std::vector<std::pair<int32, double>> points;
    double expected;  // normalised value during the block
  };
  const Case cases[] = {
      {"the last point of a ramp", {{0, 0.1}, {32, 0.5}, {63, 0.9}}, 0.9},
      {"a NaN point changes nothing", {{63, kNaN}}, 0.9},
      {"an infinite point changes nothing", {{0, kInf}}, 0.9},
      {"beyond the range is clamped", {{5, 3.0}}, 1.0},
      {"an empty queue", {}, 1.0},
  };
  for (const Case& c : cases) {
    ParamQueue* q = static_cast<ParamQueue*>(h.blocks.changes.addParameterData(&id, nullptr));
    for (const auto& [offset, value] : c.points) q->addPoint(offset, value, nullptr);
    // Queues for ids we do not know, such as a host's own, are skipped.
    h.blocks.changes.add(0xFFFFFFFFu, 0, 0.0);
    ASSERT_EQ(h.run(64), kResultOk) << c.what;
    // The plug-in sees plain values, so the expected normalised one is converted by the same
    // parameter's own mapping.
    EXPECT_FLOAT_EQ(h.log.cutoff, cutoff.preview_plain(static_cast<float>(c.expected))) << c.what;
  }
  EXPECT_EQ(h.plugin.controller->setParamNormalized(id, kNaN), kInvalidArgument);
  EXPECT_EQ(h.plugin.controller->setParamNormalized(0x12345u, 0.5), kInvalidArgument);
}

// A value the host sets on the edit controller is the parameter's at once,
// active or not, with no block in between: getParamNormalized answers it and
// the next saved state holds it; the block's automation still lands on top.
TEST(Vst3Process, AValueTheHostSetsIsInTheNextStateWithoutABlock) {
  Host h;
  const ParamID id = h.id_of("cutoff");
  IEditController* c = h.plugin.controller;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  // Saves the component and reads the cutoff back out of the bytes, so the checks see what a host
  // would store and not the controller's view of it.
  const auto saved_cutoff = [&] {
    MemoryStream s;
    EXPECT_EQ(h.plugin.component->getState(&s), kResultOk);
    return std::get<float>(read_host_state(s.data).value().params.at("cutoff"));
  };
  EXPECT_EQ(c->setParamNormalized(id, 0.25), kResultOk);
  EXPECT_FLOAT_EQ(c->getParamNormalized(id), 0.25);
  // The expected values fit plain = 10 * normalised - 5: 0.25 gives -2.5, 0.5 gives 0, 0.75 gives
  // 2.5 and 1.0 gives 5.
  EXPECT_FLOAT_EQ(saved_cutoff(), -2.5f);
  ASSERT_EQ(h.setup(), kResultOk);
  ASSERT_EQ(h.plugin.component->setActive(true), kResultOk);
  EXPECT_EQ(c->setParamNormalized(id, 0.5), kResultOk);
  EXPECT_FLOAT_EQ(c->getParamNormalized(id), 0.5);
  EXPECT_FLOAT_EQ(saved_cutoff(), 0.0f);
  h.blocks.changes.add(id, 63, 0.75);  // automation's last point
  ASSERT_EQ(h.run(64), kResultOk);
  EXPECT_FLOAT_EQ(h.log.cutoff, 2.5f);
  EXPECT_FLOAT_EQ(c->getParamNormalized(id), 0.75);
  // Set after the automated block, this must win over the 0.75 that block left, first in the saved
  // state and then in the next block.
  EXPECT_EQ(c->setParamNormalized(id, 1.0), kResultOk);
  EXPECT_FLOAT_EQ(saved_cutoff(), 5.0f);
  ASSERT_EQ(h.run(64), kResultOk);
  EXPECT_FLOAT_EQ(h.log.cutoff, 5.0f);
}

TEST(Vst3Process, RunsUnderFlushToZeroRestoresTheHostsModeAndAllocatesNothing) {
  Host h;
  h.start();
  // All queues are filled before the counter starts, so the test's own allocations are not
  // counted.
  for (int i = 0; i < 32; ++i) h.blocks.events.note_on(2 * i, static_cast<int16>(40 + i), 1.0f);
  for (int i = 0; i < 64; ++i) h.blocks.changes.add(h.id_of(korvel::param_table()[i].id), i, 0.5);
  h.blocks.changes.add(midi_param_id(MidiParam::pitch_bend), 3, 0.25);
#if defined(__x86_64__)
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved & ~0x8040u);  // the host's mode: no flush-to-zero
  const unsigned host_mode = _mm_getcsr();
#endif
  tresult r;
  std::size_t allocations;
  {
    // Only the call is in this scope. The checks come after it, because gtest may allocate in
    // them.
    korvel::test::AllocationCounter counter;
    r = h.run(256);
    allocations = counter.count();
  }
#if defined(__x86_64__)
  // Compares the whole control register, so the wrapper has to put back the mode it found and not
  // merely clear the two bits.
  EXPECT_EQ(_mm_getcsr(), host_mode);
  _mm_setcsr(saved);
#endif
  EXPECT_EQ(r, kResultOk);
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(h.log.flush_to_zero);
  // 32 notes and one pitch bend; the 64 automation points are parameter changes and do not arrive
  // as events.
  EXPECT_EQ(h.log.event_count, 33u);
}

TEST(Vst3Process, ABusyInstanceGivesSilenceAtOnceAndKeepsTheAutomation) {
  Host h;
  h.start();
  ASSERT_EQ(h.plugin.component->setActive(false), kResultOk);
  std::atomic<bool> gate{false};
  h.log.gate = &gate;
  // The thread stops inside the plug-in's initialize until gate is true, which holds the instance
  // busy for the checks below. Those use EXPECT and not ASSERT: an early return would destroy a
  // joinable thread and end the whole program.
  std::thread activation([&] { EXPECT_EQ(h.plugin.component->setActive(true), kResultOk); });
  while (!h.log.in_initialize) std::this_thread::yield();
  h.blocks.changes.add(h.id_of("cutoff"), 0, 1.0);
  h.blocks.events.note_on(0, 60, 1.0f);
  EXPECT_EQ(h.run(64), kResultOk);  // does not wait for the activation
  EXPECT_EQ(h.log.blocks, 0);
  EXPECT_EQ(h.blocks.channels[0][0], 0.0f);
  // The block was silent, but its automation must not be lost, as the host will not send the point
  // again.
  EXPECT_EQ(h.plugin.controller->getParamNormalized(h.id_of("cutoff")), 1.0);
  // Has to come before the join, which would otherwise wait for ever on the held activation.
  gate = true;
  activation.join();
  h.log.gate = nullptr;
  EXPECT_EQ(h.run(64), kResultOk);
  EXPECT_EQ(h.log.blocks, 1);
}

TEST(Vst3Process, RunsFromAnyThread) {
  Host h;
  h.start();
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(h.run(64), kResultOk);
  });
  // Joined before the last run, so the calls move between threads but never overlap, and the block
  // count can be read without a race.
  other.join();
  EXPECT_EQ(h.run(64), kResultOk);
  EXPECT_EQ(h.log.blocks, 101);
}

}  // namespace
}  // namespace fw::test
