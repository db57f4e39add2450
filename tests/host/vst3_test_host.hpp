// A VST3 host of our own for tests and benchmarks, on the framework's VST3
// declarations: loads a bundle folder as hosts do (or takes a factory in
// process), offers the host objects a plug-in calls (streams, parameter
// changes, event lists, the component handler, the run loop, the frame, the
// host context), each counting the references the plug-in holds, and runs
// blocks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "framework/vst3/vst3_interfaces.hpp"

namespace korvel::test::vst3host {

using namespace fw::vst3;

// An opened bundle folder "<dir>/<Name>.vst3": its shared object
// Contents/<machine>-linux/<Name>.so loaded, entered with ModuleEntry, and
// its factory; the destructor releases the factory, calls ModuleExit and
// unloads, in the order hosts use.
class Vst3Bundle {
 public:
  explicit Vst3Bundle(const std::string& bundle);
  ~Vst3Bundle();
  Vst3Bundle(const Vst3Bundle&) = delete;
  Vst3Bundle& operator=(const Vst3Bundle&) = delete;

  bool ok() const { return factory_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& library() const { return library_; }
  IPluginFactory* factory() const { return factory_; }
  // The module's own entry points, for tests of their counting.
  ModuleEntryProc module_entry = nullptr;
  ModuleExitProc module_exit = nullptr;
  void* handle() const { return handle_; }

 private:
  std::string library_;
  void* handle_ = nullptr;
  IPluginFactory* factory_ = nullptr;
  std::string error_;
};

// The names of the symbols a shared object defines and exports, read from
// its dynamic symbol table; empty when the file is no 64-bit ELF object.
std::vector<std::string> exported_symbols(const std::string& path);

// A host object on the host's stack: reference counts are tracked but never
// delete it, so a test can check that the plug-in let go of it.
template <class I>
class HostObject : public I {
 public:
  tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    *obj = nullptr;
    if (!same_uid(iid, FUnknown::iid) && !same_uid(iid, I::iid)) return kNoInterface;
    *obj = static_cast<I*>(this);
    addRef();
    return kResultOk;
  }
  uint32 KORVEL_VST3_CALL addRef() override { return ++refs; }
  uint32 KORVEL_VST3_CALL release() override { return --refs; }

  std::atomic<uint32> refs{0};  // references others hold
};

// A stream over a byte string, optionally handing out at most `chunk` bytes
// per read.
class MemoryStream final : public HostObject<IBStream> {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string bytes) : data(std::move(bytes)) {}

  tresult KORVEL_VST3_CALL read(void* buffer, int32 n, int32* got) override {
    if (fail_reads) return kInternalError;
    const std::size_t left = data.size() - std::min(pos, data.size());
    const std::size_t take = std::min({static_cast<std::size_t>(std::max(n, 0)), left, chunk});
    std::memcpy(buffer, data.data() + pos, take);
    pos += take;
    if (got != nullptr) *got = static_cast<int32>(take);
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL write(void* buffer, int32 n, int32* written) override {
    if (n < 0) return kInvalidArgument;
    data.resize(std::max(data.size(), pos + n));
    std::memcpy(data.data() + pos, buffer, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    if (written != nullptr) *written = n;
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL seek(int64 to, int32 mode, int64* result) override {
    const int64 base = mode == kIBSeekSet   ? 0
                       : mode == kIBSeekCur ? static_cast<int64>(pos)
                                            : static_cast<int64>(data.size());
    if (base + to < 0) return kInvalidArgument;
    pos = static_cast<std::size_t>(base + to);
    if (result != nullptr) *result = static_cast<int64>(pos);
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL tell(int64* at) override {
    if (at == nullptr) return kInvalidArgument;
    *at = static_cast<int64>(pos);
    return kResultOk;
  }

  std::string data;
  std::size_t pos = 0;
  std::size_t chunk = ~std::size_t{0};
  bool fail_reads = false;
};

class ParamQueue final : public HostObject<IParamValueQueue> {
 public:
  ParamID KORVEL_VST3_CALL getParameterId() override { return id; }
  int32 KORVEL_VST3_CALL getPointCount() override { return static_cast<int32>(points.size()); }
  tresult KORVEL_VST3_CALL getPoint(int32 index, int32* offset, double* value) override {
    if (index < 0 || index >= getPointCount()) return kInvalidArgument;
    *offset = points[static_cast<std::size_t>(index)].first;
    *value = points[static_cast<std::size_t>(index)].second;
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL addPoint(int32 offset, double value, int32* index) override {
    points.emplace_back(offset, value);
    if (index != nullptr) *index = getPointCount() - 1;
    return kResultOk;
  }

  ParamID id = 0;
  std::vector<std::pair<int32, double>> points;
};

// Queues are kept between blocks (clear() keeps their capacity), so a
// benchmark's blocks allocate nothing.
class ParamChanges final : public HostObject<IParameterChanges> {
 public:
  explicit ParamChanges(std::size_t capacity = 256) : queues(capacity) {}

  int32 KORVEL_VST3_CALL getParameterCount() override { return static_cast<int32>(used); }
  IParamValueQueue* KORVEL_VST3_CALL getParameterData(int32 index) override {
    return index >= 0 && static_cast<std::size_t>(index) < used ? &queues[index] : nullptr;
  }
  IParamValueQueue* KORVEL_VST3_CALL addParameterData(const ParamID* id, int32* index) override {
    for (std::size_t i = 0; i < used; ++i) {
      if (queues[i].id == *id) {
        if (index != nullptr) *index = static_cast<int32>(i);
        return &queues[i];
      }
    }
    if (used == queues.size()) return nullptr;
    queues[used].id = *id;
    queues[used].points.clear();
    if (index != nullptr) *index = static_cast<int32>(used);
    return &queues[used++];
  }

  void add(ParamID id, int32 offset, double value) {
    addParameterData(&id, nullptr)->addPoint(offset, value, nullptr);
  }
  void clear() {
    for (std::size_t i = 0; i < used; ++i) queues[i].points.clear();
    used = 0;
  }

  std::vector<ParamQueue> queues;
  std::size_t used = 0;
};

class EventList final : public HostObject<IEventList> {
 public:
  int32 KORVEL_VST3_CALL getEventCount() override { return static_cast<int32>(events.size()); }
  tresult KORVEL_VST3_CALL getEvent(int32 index, Event* e) override {
    if (e == nullptr || index < 0 || index >= getEventCount()) return kInvalidArgument;
    *e = events[static_cast<std::size_t>(index)];
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL addEvent(Event* e) override {
    events.push_back(*e);
    return kResultOk;
  }

  void note_on(int32 offset, int16 pitch, float velocity, int16 channel = 0) {
    Event e{};
    e.sampleOffset = offset;
    e.type = kNoteOnEvent;
    e.noteOn = {channel, pitch, 0.0f, velocity, 0, -1};
    events.push_back(e);
  }
  void note_off(int32 offset, int16 pitch, int16 channel = 0) {
    Event e{};
    e.sampleOffset = offset;
    e.type = kNoteOffEvent;
    e.noteOff = {channel, pitch, 0.0f, -1, 0.0f};
    events.push_back(e);
  }

  std::vector<Event> events;
};

// What the plug-in told the host through IComponentHandler, in call order.
struct HandlerCall {
  enum Kind { begin, perform, end, restart } kind;
  ParamID id;
  double value;  // perform: the value; restart: the flags

  friend bool operator==(const HandlerCall&, const HandlerCall&) = default;
};

class RecordingHandler final : public HostObject<IComponentHandler> {
 public:
  tresult KORVEL_VST3_CALL beginEdit(ParamID id) override {
    return record({HandlerCall::begin, id, 0});
  }
  tresult KORVEL_VST3_CALL performEdit(ParamID id, double v) override {
    return record({HandlerCall::perform, id, v});
  }
  tresult KORVEL_VST3_CALL endEdit(ParamID id) override {
    return record({HandlerCall::end, id, 0});
  }
  tresult KORVEL_VST3_CALL restartComponent(int32 flags) override {
    return record({HandlerCall::restart, 0, static_cast<double>(flags)});
  }
  tresult record(const HandlerCall& call) {
    calls.push_back(call);
    return kResultOk;
  }

  std::vector<HandlerCall> calls;
};

// A run loop whose timers fire when the test says so; `refuse` makes every
// registration fail, as a host without a run loop does.
class RunLoop final : public HostObject<IRunLoop> {
 public:
  tresult KORVEL_VST3_CALL registerEventHandler(IEventHandler* h, int fd) override {
    if (refuse || h == nullptr) return kNotImplemented;
    h->addRef();
    handlers.emplace_back(h, fd);
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL unregisterEventHandler(IEventHandler* h) override {
    return drop(handlers, h);
  }
  tresult KORVEL_VST3_CALL registerTimer(ITimerHandler* h, uint64 ms) override {
    if (refuse || h == nullptr) return kNotImplemented;
    h->addRef();
    timers.emplace_back(h, ms);
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL unregisterTimer(ITimerHandler* h) override { return drop(timers, h); }

  void fire_timers() {
    const auto now = timers;  // a callback may unregister
    for (const auto& t : now) t.first->onTimer();
  }

  bool refuse = false;
  std::vector<std::pair<ITimerHandler*, uint64>> timers;
  std::vector<std::pair<IEventHandler*, int>> handlers;

 private:
  template <class List, class H>
  static tresult drop(List& list, H* h) {
    const auto it =
        std::find_if(list.begin(), list.end(), [h](const auto& e) { return e.first == h; });
    if (it == list.end()) return kInvalidArgument;
    it->first->release();
    list.erase(it);
    return kResultOk;
  }
};

// The host's frame around a view; it offers the run loop, as hosts on Linux
// do.
class PlugFrame final : public HostObject<IPlugFrame> {
 public:
  explicit PlugFrame(RunLoop* loop) : loop_(loop) {}
  tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) override {
    if (loop_ != nullptr && same_uid(iid, IRunLoop::iid)) return loop_->queryInterface(iid, obj);
    return HostObject<IPlugFrame>::queryInterface(iid, obj);
  }
  tresult KORVEL_VST3_CALL resizeView(IPlugView* view, ViewRect* size) override {
    resizes.push_back(*size);
    return view->onSize(size);
  }
  std::vector<ViewRect> resizes;

 private:
  RunLoop* loop_;
};

class HostApplication final : public HostObject<IHostApplication> {
 public:
  tresult KORVEL_VST3_CALL getName(char16_t* name) override {
    const char16_t text[] = u"Korvel test host";
    std::copy(std::begin(text), std::end(text), name);
    return kResultOk;
  }
  tresult KORVEL_VST3_CALL createInstance(char*, char*, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
};

// An instance's interfaces, released together.
struct Instance {
  IComponent* component = nullptr;
  IAudioProcessor* processor = nullptr;
  IEditController* controller = nullptr;
  IMidiMapping* midi = nullptr;
  IProcessContextRequirements* requirements = nullptr;

  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() { reset(); }

  // Creates the class `cid` as a host does: the component first, the other
  // interfaces by query.
  bool create(IPluginFactory* factory, const std::uint8_t* cid) {
    void* obj = nullptr;
    if (factory->createInstance(reinterpret_cast<const char*>(cid),
                                reinterpret_cast<const char*>(IComponent::iid.data()),
                                &obj) != kResultOk)
      return false;
    component = static_cast<IComponent*>(obj);
    processor = query<IAudioProcessor>();
    controller = query<IEditController>();
    midi = query<IMidiMapping>();
    requirements = query<IProcessContextRequirements>();
    return processor && controller && midi && requirements;
  }
  template <class I>
  I* query() {
    void* obj = nullptr;
    return component->queryInterface(reinterpret_cast<const char*>(I::iid.data()), &obj) ==
                   kResultOk
               ? static_cast<I*>(obj)
               : nullptr;
  }
  void reset() {
    for (FUnknown* i : {static_cast<FUnknown*>(requirements), static_cast<FUnknown*>(midi),
                        static_cast<FUnknown*>(controller), static_cast<FUnknown*>(processor),
                        static_cast<FUnknown*>(component)})
      if (i != nullptr) i->release();
    component = nullptr;
    processor = nullptr;
    controller = nullptr;
    midi = nullptr;
    requirements = nullptr;
  }
};

// One stereo output with `extra` further channels, and everything a
// process call takes; buffers are filled with a marker before each block so
// that a stale sample shows.
struct Blocks {
  static constexpr float kStale = 7.0f;

  explicit Blocks(std::size_t max_frames = 8192, std::uint32_t extra = 0)
      : channels(2 + extra, std::vector<float>(max_frames, kStale)) {
    for (auto& c : channels) pointers.push_back(c.data());
    bus.numChannels = static_cast<int32>(pointers.size());
    bus.channelBuffers32 = pointers.data();
    context.state = kPlaying | kTempoValid | kProjectTimeMusicValid;
    context.sampleRate = 48000.0;
    context.tempo = 120.0;
  }

  tresult run(IAudioProcessor* processor, int32 frames) {
    for (auto& c : channels) std::fill(c.begin(), c.begin() + frames, kStale);
    bus.silenceFlags = 0;
    ProcessData data{};
    data.processMode = mode;
    data.symbolicSampleSize = kSample32;
    data.numSamples = frames;
    data.numOutputs = 1;
    data.outputs = &bus;
    data.inputParameterChanges = &changes;
    data.inputEvents = &events;
    data.processContext = &context;
    const tresult r = processor->process(&data);
    changes.clear();
    events.events.clear();
    context.projectTimeSamples += frames;
    context.projectTimeMusic += frames / context.sampleRate * context.tempo / 60.0;
    return r;
  }

  std::vector<std::vector<float>> channels;
  std::vector<float*> pointers;
  AudioBusBuffers bus{};
  ParamChanges changes;
  EventList events;
  ProcessContext context{};
  int32 mode = kRealtime;
};

}  // namespace korvel::test::vst3host
