// Korvel.vst3 driven the way a DAW's export drives it: blocks longer than
// setupProcessing promised, the bus layouts hosts hand an instrument,
// parameter changes in the same block as the notes, and the state saved on
// another thread while the audio thread processes. Every channel is a heap
// block of exactly the block's length, so that the address sanitizer (the
// asan configuration) reports a write past any of them. Last, a host whose
// objects have types of its own, as every real host's do: the wrapper must
// reach them through their vtables alone (in the asan configuration the
// undefined-behaviour checks stay on in the product everywhere but there).
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "framework/host_params.hpp"
#include "framework/host_state.hpp"
#include "tests/host/install.hpp"
#include "tests/host/korvel_vst3_bundle.hpp"
#include "tests/host/running.hpp"
#include "tests/host/vst3_test_host.hpp"

namespace korvel::test::vst3host {
namespace {

constexpr double kRate = 48000.0;

ParamID host_id(std::string_view id) {
  return fw::host_id_from_string(id);
}

// An instance set up as an export sets it up: offline, promising
// `max_block` samples per call.
struct Exporting {
  explicit Exporting(int32 max_block) : bundle(bundle_path()) {
    EXPECT_TRUE(bundle.ok()) << bundle.error();
    EXPECT_TRUE(plugin.create(bundle.factory(), class_id().data()));
    EXPECT_EQ(plugin.component->initialize(&app), kResultOk);
    ProcessSetup setup{kOffline, kSample32, max_block, kRate};
    EXPECT_EQ(plugin.processor->setupProcessing(&setup), kResultOk);
    EXPECT_EQ(plugin.component->setActive(true), kResultOk);
    EXPECT_EQ(plugin.processor->setProcessing(true), kResultOk);
    context.state = kPlaying | kTempoValid | kProjectTimeMusicValid;
    context.sampleRate = kRate;
    context.tempo = 120.0;
  }
  ~Exporting() {
    EXPECT_EQ(plugin.processor->setProcessing(false), kResultOk);
    EXPECT_EQ(plugin.component->setActive(false), kResultOk);
    EXPECT_EQ(plugin.component->terminate(), kResultOk);
    plugin.reset();
    EXPECT_EQ(app.refs, 0u);
  }
  // One call over `outputs` buses (and `inputs`, which an instrument never
  // writes); the changes and events are used up.
  tresult process(int32 frames, std::vector<AudioBusBuffers>& outputs,
                  std::vector<AudioBusBuffers>* inputs = nullptr) {
    ProcessData data{};
    data.processMode = kOffline;
    data.symbolicSampleSize = kSample32;
    data.numSamples = frames;
    data.numOutputs = static_cast<int32>(outputs.size());
    data.outputs = outputs.empty() ? nullptr : outputs.data();
    if (inputs != nullptr) {
      data.numInputs = static_cast<int32>(inputs->size());
      data.inputs = inputs->data();
    }
    data.inputParameterChanges = &changes;
    data.inputEvents = &events;
    data.processContext = &context;
    const tresult r = plugin.processor->process(&data);
    changes.clear();
    events.events.clear();
    context.projectTimeSamples += frames;
    context.projectTimeMusic += frames / kRate * context.tempo / 60.0;
    EXPECT_EQ(changes.refs, 0u);
    EXPECT_EQ(events.refs, 0u);
    return r;
  }

  Vst3Bundle bundle;
  HostApplication app;
  Instance plugin;
  ParamChanges changes;
  EventList events;
  ProcessContext context{};
};

// Channels of exactly `frames` samples each, filled with a marker.
struct ExactChannels {
  ExactChannels(std::size_t count, std::size_t frames) {
    for (std::size_t c = 0; c < count; ++c) {
      store.push_back(std::make_unique<float[]>(frames));
      std::fill_n(store.back().get(), frames, Blocks::kStale);
      pointers.push_back(store.back().get());
    }
  }
  std::vector<std::unique_ptr<float[]>> store;
  std::vector<float*> pointers;
};

// The score both renders play: a chord in the first block with the cutoff
// and the resonance set in that same block, released at 0.4 s.
void add_score(Exporting& e, std::size_t at, std::size_t frames) {
  const std::size_t release = 19200;
  for (const int16 key : {48, 55, 60, 64}) {
    if (at == 0) e.events.note_on(100, key, 0.8f);
    if (release >= at && release < at + frames)
      e.events.note_off(static_cast<int32>(release - at), key);
  }
  if (at == 0) {
    e.changes.add(host_id("cutoff"), 0, 0.3);
    e.changes.add(host_id("emphasis"), 50, 0.6);
  }
}

// The left and right outputs of one second rendered in calls of `block`
// frames into exact buffers; `again` > 0: setupProcessing is called again
// while active, promising that (as a host may before an export), which
// holds only from the next activation on.
std::vector<float> render(int32 max_block, std::size_t block, int32 again = 0) {
  Exporting e(max_block);
  if (again > 0) {
    ProcessSetup setup{kOffline, kSample32, again, kRate};
    EXPECT_EQ(e.plugin.processor->setupProcessing(&setup), kResultOk);
  }
  const std::size_t total = 48000;
  std::vector<float> out;
  for (std::size_t at = 0; at < total; at += block) {
    const std::size_t n = std::min(block, total - at);
    ExactChannels ch(2, n);
    std::vector<AudioBusBuffers> buses{{2, 0, {ch.pointers.data()}}};
    add_score(e, at, n);
    EXPECT_EQ(e.process(static_cast<int32>(n), buses), kResultOk) << at;
    out.insert(out.end(), ch.pointers[0], ch.pointers[0] + n);
    out.insert(out.end(), ch.pointers[1], ch.pointers[1] + n);
  }
  return out;
}

// Calls of 8192 (or 3000) frames after a promise of 1024 or 512 are
// rendered in pieces: the output is the same, bit for bit, as calls of the
// promised size; so is that of calls within their promise, and that of a
// promise of 8192 made again while active (kept for the next activation).
TEST(KorvelVst3Export, CallsLongerThanPromisedRenderLikeShortOnes) {
  // Interleaved per call, so compare the sample streams channel by channel.
  auto split = [](const std::vector<float>& x, std::size_t block) {
    std::vector<float> left, right;
    for (std::size_t at = 0; at < x.size(); at += 2 * block) {
      const std::size_t n = std::min(block, (x.size() - at) / 2);
      left.insert(left.end(), x.begin() + at, x.begin() + at + n);
      right.insert(right.end(), x.begin() + at + n, x.begin() + at + 2 * n);
    }
    return std::pair{left, right};
  };
  const auto reference = split(render(1024, 1024), 1024);
  double peak = 0;
  for (float s : reference.first) peak = std::max(peak, std::fabs(double{s}));
  ASSERT_GT(peak, 0.05);  // the chord sounds
  struct Case {
    int32 promised;
    std::size_t calls;
    int32 again;
  };
  const Case cases[] = {
      {1024, 8192, 0}, {512, 8192, 0}, {8192, 8192, 0}, {1024, 3000, 0}, {1024, 8192, 8192}};
  for (const Case& c : cases) {
    const auto got = split(render(c.promised, c.calls, c.again), c.calls);
    EXPECT_TRUE(got.first == reference.first && got.second == reference.second)
        << "promised " << c.promised << ", calls of " << c.calls << ", again " << c.again;
  }
}

// The layouts hosts hand an instrument, in calls of 8192 frames after a
// promise of 1024: the main pair sounds, every other channel is zeroed,
// input buffers are left alone, and nothing is written past a buffer.
TEST(KorvelVst3Export, EveryBusLayoutInLongCalls) {
  constexpr int32 kFrames = 8192;
  Exporting e(1024);
  e.events.note_on(0, 60, 1.0f);
  std::vector<AudioBusBuffers> none;
  ASSERT_EQ(e.process(kFrames, none), kResultOk);  // the note starts with no buffers at all
  struct Case {
    const char* what;
    std::vector<int32> channels;  // per bus; -1: two channels without a channel array
    int null_channel;             // the first bus's channel left null, or -1
    // Per channel over all buses: S sounding, 0 zeroed, U untouched, - null.
    std::string expected;
    std::vector<int32> inputs;  // input buses' channel counts
  };
  const Case cases[] = {
      {"stereo", {2}, -1, "SS", {}},
      {"stereo and an extra bus", {2, 2}, -1, "SS00", {}},
      {"eight channels", {8}, -1, "SS000000", {}},
      {"mono (the plug-in renders a pair only)", {1}, -1, "0", {}},
      {"a bus without channels", {0}, -1, "", {}},
      {"no channel array", {-1}, -1, "", {}},
      {"a null right channel", {2}, 1, "0-", {}},
      {"a null left channel", {2}, 0, "-0", {}},
      {"inputs given to an instrument", {2}, -1, "SS", {2}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ExactChannels>> held;
    std::vector<AudioBusBuffers> buses;
    for (const int32 n : c.channels) {
      held.push_back(std::make_unique<ExactChannels>(std::max(n, 0), kFrames));
      if (buses.empty() && c.null_channel >= 0) held.back()->pointers[c.null_channel] = nullptr;
      buses.push_back({n < 0 ? 2 : n, 0, {n < 0 ? nullptr : held.back()->pointers.data()}});
    }
    ExactChannels in(c.inputs.empty() ? 0 : c.inputs[0], kFrames);
    std::vector<AudioBusBuffers> inputs;
    if (!c.inputs.empty()) inputs.push_back({c.inputs[0], 0, {in.pointers.data()}});
    EXPECT_EQ(e.process(kFrames, buses, c.inputs.empty() ? nullptr : &inputs), kResultOk) << c.what;
    std::string seen;
    for (const auto& bus : held)
      for (const float* p : bus->pointers) {
        if (p == nullptr) {
          seen += '-';
          continue;
        }
        bool all_zero = true, all_stale = true, finite = true, loud = false;
        for (int32 i = 0; i < kFrames; ++i) {
          all_zero &= p[i] == 0.0f;
          all_stale &= p[i] == Blocks::kStale;
          finite &= std::isfinite(p[i]) && std::fabs(p[i]) <= 1.0f;
          loud |= std::fabs(p[i]) > 0.01f;
        }
        seen += all_stale ? 'U' : all_zero ? '0' : finite && loud ? 'S' : '?';
      }
    EXPECT_EQ(seen, c.expected) << c.what;
    for (const float* p : in.pointers)
      EXPECT_TRUE(std::all_of(p, p + kFrames, [](float x) { return x == Blocks::kStale; }))
          << c.what << ": an input was written";
  }
}

// The session is saved (getState, and the controller's values read) on
// another thread while the audio thread exports in calls of 8192 frames
// with parameter changes and notes in every call, and the "UI" sets a
// parameter now and then: every state saved reads whole, and those loaded
// into another instance are taken.
TEST(KorvelVst3Export, StateSavedWhileExporting) {
  Exporting e(1024);
  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    ExactChannels ch(2, 8192);
    for (int b = 0; b < 40; ++b) {
      std::vector<AudioBusBuffers> buses{{2, 0, {ch.pointers.data()}}};
      e.changes.add(host_id("cutoff"), b % 7 * 100, (b % 10) / 10.0);
      e.changes.add(host_id("volume"), 8000, 0.5 + (b % 4) / 8.0);
      e.events.note_on(b * 37 % 8192, static_cast<int16>(48 + b % 24), 0.9f);
      e.events.note_off(8191, static_cast<int16>(48 + (b + 12) % 24));
      EXPECT_EQ(e.process(8192, buses), kResultOk);
      blocks.fetch_add(1, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
  });
  std::vector<std::string> states;
  int set = 0;
  while (!done.load(std::memory_order_acquire) || states.empty()) {
    MemoryStream s;
    EXPECT_EQ(e.plugin.component->getState(&s), kResultOk);
    EXPECT_EQ(s.refs, 0u);
    states.push_back(std::move(s.data));
    EXPECT_EQ(e.plugin.controller->setParamNormalized(host_id("emphasis"), (set++ % 5) / 5.0),
              kResultOk);
    for (const char* id : {"cutoff", "volume"}) {
      const double v = e.plugin.controller->getParamNormalized(host_id(id));
      EXPECT_TRUE(v >= 0.0 && v <= 1.0) << id << " " << v;
    }
  }
  audio.join();
  EXPECT_EQ(blocks.load(), 40);
  // Every state reads whole; a few of them, spread over the run, load.
  Exporting other(1024);
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_TRUE(fw::read_host_state(states[i])) << states[i];
    if (i % std::max<std::size_t>(states.size() / 8, 1) != 0 && i + 1 != states.size()) continue;
    MemoryStream s(states[i]);
    EXPECT_EQ(other.plugin.component->setState(&s), kResultOk);
  }
}

}  // namespace
}  // namespace korvel::test::vst3host

// A host's own declarations of the interfaces it offers, in its own
// namespace (the same vtable layout as ours, other types).
namespace other_host {

using fw::vst3::Event;
using fw::vst3::int32;
using fw::vst3::ParamID;
using fw::vst3::tresult;
using fw::vst3::uint32;

class FUnknown {
 public:
  virtual tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) = 0;
  virtual uint32 KORVEL_VST3_CALL addRef() = 0;
  virtual uint32 KORVEL_VST3_CALL release() = 0;

 protected:
  ~FUnknown() = default;
};
class IHostApplication : public FUnknown {
 public:
  virtual tresult KORVEL_VST3_CALL getName(char16_t* name) = 0;
  virtual tresult KORVEL_VST3_CALL createInstance(char* cid, char* iid, void** obj) = 0;
};
class IBStream : public FUnknown {
 public:
  virtual tresult KORVEL_VST3_CALL read(void* buffer, int32 n, int32* got) = 0;
  virtual tresult KORVEL_VST3_CALL write(void* buffer, int32 n, int32* written) = 0;
  virtual tresult KORVEL_VST3_CALL seek(fw::vst3::int64 pos, int32 mode,
                                        fw::vst3::int64* result) = 0;
  virtual tresult KORVEL_VST3_CALL tell(fw::vst3::int64* pos) = 0;
};
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID KORVEL_VST3_CALL getParameterId() = 0;
  virtual int32 KORVEL_VST3_CALL getPointCount() = 0;
  virtual tresult KORVEL_VST3_CALL getPoint(int32 index, int32* offset, double* value) = 0;
  virtual tresult KORVEL_VST3_CALL addPoint(int32 offset, double value, int32* index) = 0;
};
class IParameterChanges : public FUnknown {
 public:
  virtual int32 KORVEL_VST3_CALL getParameterCount() = 0;
  virtual IParamValueQueue* KORVEL_VST3_CALL getParameterData(int32 index) = 0;
  virtual IParamValueQueue* KORVEL_VST3_CALL addParameterData(const ParamID* id, int32* index) = 0;
};
class IEventList : public FUnknown {
 public:
  virtual int32 KORVEL_VST3_CALL getEventCount() = 0;
  virtual tresult KORVEL_VST3_CALL getEvent(int32 index, Event* e) = 0;
  virtual tresult KORVEL_VST3_CALL addEvent(Event* e) = 0;
};

// Each object answers its own interface id (given by the test) and
// FUnknown's, and counts references without ever deleting itself.
template <class I>
class Object : public I {
 public:
  explicit Object(const fw::vst3::Uid& iid) : iid_(iid) {}
  tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) override {
    *obj = nullptr;
    if (!fw::vst3::same_uid(iid, fw::vst3::FUnknown::iid) && !fw::vst3::same_uid(iid, iid_))
      return fw::vst3::kNoInterface;
    *obj = this;
    addRef();
    return fw::vst3::kResultOk;
  }
  uint32 KORVEL_VST3_CALL addRef() override { return ++refs; }
  uint32 KORVEL_VST3_CALL release() override { return --refs; }
  uint32 refs = 0;

 private:
  fw::vst3::Uid iid_;
};

struct App final : Object<IHostApplication> {
  App() : Object(fw::vst3::IHostApplication::iid) {}
  tresult KORVEL_VST3_CALL getName(char16_t* name) override {
    const char16_t text[] = u"Another host";
    std::copy(std::begin(text), std::end(text), name);
    return fw::vst3::kResultOk;
  }
  tresult KORVEL_VST3_CALL createInstance(char*, char*, void** obj) override {
    *obj = nullptr;
    return fw::vst3::kNoInterface;
  }
};

struct Stream final : Object<IBStream> {
  Stream() : Object(fw::vst3::IBStream::iid) {}
  tresult KORVEL_VST3_CALL read(void* buffer, int32 n, int32* got) override {
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)),
                                                   data.size() - std::min(pos, data.size()));
    std::memcpy(buffer, data.data() + pos, take);
    pos += take;
    if (got != nullptr) *got = static_cast<int32>(take);
    return fw::vst3::kResultOk;
  }
  tresult KORVEL_VST3_CALL write(void* buffer, int32 n, int32* written) override {
    data.append(static_cast<const char*>(buffer), static_cast<std::size_t>(std::max(n, 0)));
    if (written != nullptr) *written = n;
    return fw::vst3::kResultOk;
  }
  tresult KORVEL_VST3_CALL seek(fw::vst3::int64 to, int32 mode, fw::vst3::int64* result) override {
    const auto base = mode == fw::vst3::kIBSeekSet   ? 0
                      : mode == fw::vst3::kIBSeekCur ? static_cast<fw::vst3::int64>(pos)
                                                     : static_cast<fw::vst3::int64>(data.size());
    pos = static_cast<std::size_t>(std::max<fw::vst3::int64>(base + to, 0));
    if (result != nullptr) *result = static_cast<fw::vst3::int64>(pos);
    return fw::vst3::kResultOk;
  }
  tresult KORVEL_VST3_CALL tell(fw::vst3::int64* at) override {
    *at = static_cast<fw::vst3::int64>(pos);
    return fw::vst3::kResultOk;
  }
  std::string data;
  std::size_t pos = 0;
};

struct Queue final : Object<IParamValueQueue> {
  Queue() : Object(fw::vst3::IParamValueQueue::iid) {}
  ParamID KORVEL_VST3_CALL getParameterId() override { return id; }
  int32 KORVEL_VST3_CALL getPointCount() override { return 1; }
  tresult KORVEL_VST3_CALL getPoint(int32 index, int32* offset, double* v) override {
    if (index != 0) return fw::vst3::kInvalidArgument;
    *offset = 0;
    *v = value;
    return fw::vst3::kResultOk;
  }
  tresult KORVEL_VST3_CALL addPoint(int32, double, int32*) override {
    return fw::vst3::kResultFalse;
  }
  ParamID id = 0;
  double value = 0;
};

struct Changes final : Object<IParameterChanges> {
  Changes() : Object(fw::vst3::IParameterChanges::iid) {}
  int32 KORVEL_VST3_CALL getParameterCount() override { return 1; }
  IParamValueQueue* KORVEL_VST3_CALL getParameterData(int32 index) override {
    return index == 0 ? &queue : nullptr;
  }
  IParamValueQueue* KORVEL_VST3_CALL addParameterData(const ParamID*, int32*) override {
    return nullptr;
  }
  Queue queue;
};

struct Events final : Object<IEventList> {
  Events() : Object(fw::vst3::IEventList::iid) {}
  int32 KORVEL_VST3_CALL getEventCount() override { return 1; }
  tresult KORVEL_VST3_CALL getEvent(int32 index, Event* e) override {
    if (index != 0) return fw::vst3::kInvalidArgument;
    *e = Event{};
    e->type = fw::vst3::kNoteOnEvent;
    e->noteOn = {0, 69, 0.0f, 1.0f, 0, -1};
    return fw::vst3::kResultOk;
  }
  tresult KORVEL_VST3_CALL addEvent(Event*) override { return fw::vst3::kResultFalse; }
};

}  // namespace other_host

namespace korvel::test::vst3host {
namespace {

// The wrapper is handed the other host's objects as the binary interface
// hands them over: pointers to vtables.
template <class I, class T>
I* as_ours(T* object) {
  return reinterpret_cast<I*>(object);
}

// The calls a host makes first, a block with automation and a note, and a
// state saved and loaded, all with the other host's objects; each lets go
// of every reference it took.
TEST(KorvelVst3Export, AHostWithTypesOfItsOwn) {
  Vst3Bundle bundle(bundle_path());
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  Instance plugin;
  ASSERT_TRUE(plugin.create(bundle.factory(), class_id().data()));
  other_host::App app;
  ASSERT_EQ(plugin.component->initialize(as_ours<FUnknown>(&app)), kResultOk);
  ProcessSetup setup{kRealtime, kSample32, 512, kRate};
  ASSERT_EQ(plugin.processor->setupProcessing(&setup), kResultOk);
  ASSERT_EQ(plugin.component->setActive(true), kResultOk);
  ASSERT_EQ(plugin.processor->setProcessing(true), kResultOk);

  other_host::Changes changes;
  changes.queue.id = host_id("volume");
  changes.queue.value = 1.0;
  other_host::Events events;
  ExactChannels ch(2, 512);
  AudioBusBuffers bus{2, 0, {ch.pointers.data()}};
  ProcessData data{};
  data.symbolicSampleSize = kSample32;
  data.numSamples = 512;
  data.numOutputs = 1;
  data.outputs = &bus;
  data.inputParameterChanges = as_ours<IParameterChanges>(&changes);
  data.inputEvents = as_ours<IEventList>(&events);
  ASSERT_EQ(plugin.processor->process(&data), kResultOk);
  EXPECT_GT(*std::max_element(ch.pointers[0], ch.pointers[0] + 512), 0.05f);
  EXPECT_EQ(plugin.controller->getParamNormalized(host_id("volume")), 1.0);

  other_host::Stream stream;
  ASSERT_EQ(plugin.component->getState(as_ours<IBStream>(&stream)), kResultOk);
  ASSERT_TRUE(fw::read_host_state(stream.data));
  stream.pos = 0;
  EXPECT_EQ(plugin.component->setState(as_ours<IBStream>(&stream)), kResultOk);
  EXPECT_EQ(plugin.controller->setComponentState(as_ours<IBStream>(&stream)), kResultOk);

  EXPECT_EQ(plugin.processor->setProcessing(false), kResultOk);
  EXPECT_EQ(plugin.component->setActive(false), kResultOk);
  EXPECT_EQ(plugin.component->terminate(), kResultOk);
  plugin.reset();
  for (const uint32 refs : {app.refs, stream.refs, changes.refs, changes.queue.refs, events.refs})
    EXPECT_EQ(refs, 0u);
}

}  // namespace
}  // namespace korvel::test::vst3host
