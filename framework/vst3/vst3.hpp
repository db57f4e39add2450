// The VST3 wrapper: the factory with its one class, and the one object that
// serves a host as component, audio processor and edit controller (with MIDI
// mapping and its process-context requirements), around a PluginInstance.
//
// Every entry refuses what it cannot do safely (null pointers, calls out of
// order, values that are not finite) with a result code and changes nothing;
// no exception crosses into the host.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/gesture_queue.hpp"
#include "framework/instance.hpp"
#include "framework/plugin.hpp"
#include "framework/vst3/vst3_host.hpp"
#include "framework/vst3/vst3_info.hpp"
#include "framework/vst3/vst3_interfaces.hpp"

#if defined(_WIN32)
#define KORVEL_VST3_EXPORT __declspec(dllexport)
#else
#define KORVEL_VST3_EXPORT __attribute__((visibility("default")))
#endif

namespace fw {

class Vst3View;

class Vst3Plugin final : public vst3::IComponent,
                         public vst3::IAudioProcessor,
                         public vst3::IProcessContextRequirements,
                         public vst3::IEditController,
                         public vst3::IMidiMapping {
 public:
  using tresult = vst3::tresult;
  using int16 = vst3::int16;
  using int32 = vst3::int32;
  using uint32 = vst3::uint32;
  using TBool = vst3::TBool;

  // A new object with one reference, owned by the caller. [main]
  Vst3Plugin(const PluginDefinition& definition, std::shared_ptr<HostContextCell> module_context);

  // FUnknown. [any]
  tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) override;
  uint32 KORVEL_VST3_CALL addRef() override;
  uint32 KORVEL_VST3_CALL release() override;

  // IPluginBase, for component and controller alike. [main]
  tresult KORVEL_VST3_CALL initialize(vst3::FUnknown* context) override;
  tresult KORVEL_VST3_CALL terminate() override;

  // IComponent. [main]
  tresult KORVEL_VST3_CALL getControllerClassId(char* classId) override;
  tresult KORVEL_VST3_CALL setIoMode(int32 mode) override;
  int32 KORVEL_VST3_CALL getBusCount(int32 type, int32 dir) override;
  tresult KORVEL_VST3_CALL getBusInfo(int32 type, int32 dir, int32 index,
                                      vst3::BusInfo* bus) override;
  tresult KORVEL_VST3_CALL getRoutingInfo(vst3::RoutingInfo* in, vst3::RoutingInfo* out) override;
  tresult KORVEL_VST3_CALL activateBus(int32 type, int32 dir, int32 index, TBool state) override;
  tresult KORVEL_VST3_CALL setActive(TBool state) override;
  tresult KORVEL_VST3_CALL setState(vst3::IBStream* state) override;
  tresult KORVEL_VST3_CALL getState(vst3::IBStream* state) override;

  // IAudioProcessor. [main], except setProcessing [audio] or [main] and
  // process [audio].
  tresult KORVEL_VST3_CALL setBusArrangements(vst3::SpeakerArrangement* inputs, int32 num_ins,
                                              vst3::SpeakerArrangement* outputs,
                                              int32 num_outs) override;
  tresult KORVEL_VST3_CALL getBusArrangement(int32 dir, int32 index,
                                             vst3::SpeakerArrangement* arr) override;
  tresult KORVEL_VST3_CALL canProcessSampleSize(int32 size) override;
  uint32 KORVEL_VST3_CALL getLatencySamples() override;
  tresult KORVEL_VST3_CALL setupProcessing(vst3::ProcessSetup* setup) override;
  tresult KORVEL_VST3_CALL setProcessing(TBool state) override;
  tresult KORVEL_VST3_CALL process(vst3::ProcessData* data) override;
  uint32 KORVEL_VST3_CALL getTailSamples() override;

  // IProcessContextRequirements. [main]
  uint32 KORVEL_VST3_CALL getProcessContextRequirements() override;

  // IEditController. [main]
  tresult KORVEL_VST3_CALL setComponentState(vst3::IBStream* state) override;
  tresult KORVEL_VST3_CALL setControllerState(vst3::IBStream* state) override;
  tresult KORVEL_VST3_CALL getControllerState(vst3::IBStream* state) override;
  int32 KORVEL_VST3_CALL getParameterCount() override;
  tresult KORVEL_VST3_CALL getParameterInfo(int32 index, vst3::ParameterInfo* info) override;
  tresult KORVEL_VST3_CALL getParamStringByValue(vst3::ParamID id, double normalized,
                                                 char16_t* string) override;
  tresult KORVEL_VST3_CALL getParamValueByString(vst3::ParamID id, char16_t* string,
                                                 double* normalized) override;
  double KORVEL_VST3_CALL normalizedParamToPlain(vst3::ParamID id, double normalized) override;
  double KORVEL_VST3_CALL plainParamToNormalized(vst3::ParamID id, double plain) override;
  double KORVEL_VST3_CALL getParamNormalized(vst3::ParamID id) override;
  tresult KORVEL_VST3_CALL setParamNormalized(vst3::ParamID id, double value) override;
  tresult KORVEL_VST3_CALL setComponentHandler(vst3::IComponentHandler* handler) override;
  vst3::IPlugView* KORVEL_VST3_CALL createView(const char* name) override;

  // IMidiMapping. [main]
  tresult KORVEL_VST3_CALL getMidiControllerAssignment(int32 bus, int16 channel, int16 controller,
                                                       vst3::ParamID* id) override;

 private:
  friend class Vst3View;
  ~Vst3Plugin();

  // The gesture queue's events, in order, to the host's component handler.
  void deliver_gestures();
  // Zeroes what the block renderer does not own: channels beyond the main
  // ones, further buses, buffers of the wrong sample size.
  void zero_unused_outputs(const vst3::ProcessData& data, std::uint32_t frames,
                           std::uint32_t main_channels);
  // Host automation of the block: the last point of each registered
  // parameter's queue, and every point of the hidden MIDI parameters as an
  // event, collected for merging with the note events.
  // Controller events are collected only while the block runs.
  void apply_parameter_changes(vst3::IParameterChanges* changes, bool collect_controllers);
  void add_events(PluginInstance::Block& block, vst3::IEventList* events);
  HostRef<vst3::IRunLoop> find_run_loop(vst3::IPlugFrame* frame);

  std::atomic<uint32> refs_{1};
  std::shared_ptr<HostContextCell> module_context_;
  std::unique_ptr<PluginInstance> instance_;
  std::shared_ptr<QueuedEditContext> edit_context_;

  // Host side, touched only on the host's UI thread.
  bool initialized_ = false;
  HostRef<vst3::FUnknown> host_context_;
  ComponentHandler handler_;
  std::optional<BufferConfig> setup_;  // the last valid setupProcessing
  Vst3View* attached_view_ = nullptr;  // the view whose window is open

  // The hidden MIDI parameters' last values. [any]
  std::array<std::atomic<double>, kMidiParamCount> midi_values_{};

  // [audio], under the instance lock: the block's controller events.
  EventBuffer controller_events_;
};

class Vst3View final : public vst3::IPlugView, public vst3::IPlugViewContentScaleSupport {
 public:
  using tresult = vst3::tresult;
  using uint32 = vst3::uint32;

  // Holds a reference to the plug-in object for its whole life. [main]
  explicit Vst3View(Vst3Plugin& plugin);

  tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) override;
  uint32 KORVEL_VST3_CALL addRef() override;
  uint32 KORVEL_VST3_CALL release() override;

  // IPlugView, IPlugViewContentScaleSupport. [main]
  tresult KORVEL_VST3_CALL isPlatformTypeSupported(const char* type) override;
  tresult KORVEL_VST3_CALL attached(void* parent, const char* type) override;
  tresult KORVEL_VST3_CALL removed() override;
  tresult KORVEL_VST3_CALL onWheel(float distance) override;
  tresult KORVEL_VST3_CALL onKeyDown(char16_t key, vst3::int16 key_code,
                                     vst3::int16 modifiers) override;
  tresult KORVEL_VST3_CALL onKeyUp(char16_t key, vst3::int16 key_code,
                                   vst3::int16 modifiers) override;
  tresult KORVEL_VST3_CALL getSize(vst3::ViewRect* size) override;
  tresult KORVEL_VST3_CALL onSize(vst3::ViewRect* size) override;
  tresult KORVEL_VST3_CALL onFocus(vst3::TBool state) override;
  tresult KORVEL_VST3_CALL setFrame(vst3::IPlugFrame* frame) override;
  tresult KORVEL_VST3_CALL canResize() override;
  tresult KORVEL_VST3_CALL checkSizeConstraint(vst3::ViewRect* rect) override;
  tresult KORVEL_VST3_CALL setContentScaleFactor(float factor) override;

  // Closes the window, ending its open gestures. [main]
  void close();

 private:
  ~Vst3View();
  vst3::ViewRect rect() const;

  std::atomic<uint32> refs_{1};
  Vst3Plugin& plugin_;
  PluginEditor& editor_;
  HostRef<vst3::IPlugFrame> frame_;
  std::shared_ptr<Vst3RunLoop> run_loop_;
  std::unique_ptr<EditorWindow> window_;
  float scale_ = 1.0f;
};

// The module's factory. It never deletes itself: the bundle keeps one for
// the life of the loaded module. [any]
class Vst3Factory final : public vst3::IPluginFactory3 {
 public:
  using tresult = vst3::tresult;
  using int32 = vst3::int32;
  using uint32 = vst3::uint32;

  explicit Vst3Factory(const PluginDefinition& definition);

  tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) override;
  uint32 KORVEL_VST3_CALL addRef() override;
  // Dropping the last reference lets go of the host context.
  uint32 KORVEL_VST3_CALL release() override;

  tresult KORVEL_VST3_CALL getFactoryInfo(vst3::PFactoryInfo* info) override;
  int32 KORVEL_VST3_CALL countClasses() override;
  tresult KORVEL_VST3_CALL getClassInfo(int32 index, vst3::PClassInfo* info) override;
  tresult KORVEL_VST3_CALL createInstance(const char* cid, const char* iid, void** obj) override;
  tresult KORVEL_VST3_CALL getClassInfo2(int32 index, vst3::PClassInfo2* info) override;
  tresult KORVEL_VST3_CALL getClassInfoUnicode(int32 index, vst3::PClassInfoW* info) override;
  tresult KORVEL_VST3_CALL setHostContext(vst3::FUnknown* context) override;

  // Lets go of the host context, at the module's last exit. [main]
  void drop_host_context() { context_->set(nullptr); }

 private:
  const PluginDefinition& definition_;
  Vst3ClassInfo info_;
  std::atomic<uint32> refs_{0};
  std::shared_ptr<HostContextCell> context_ = std::make_shared<HostContextCell>();
};

// Nested ModuleEntry / ModuleExit (InitDll / ExitDll) pairs: the first
// entry and the last exit are the real ones. [main]
class ModuleEntryCount {
 public:
  void enter();
  // False for an exit without an entry; `last` tells the final one.
  bool exit(bool& last);

 private:
  std::mutex mutex_;
  int count_ = 0;
};

}  // namespace fw
