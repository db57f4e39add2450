// Our declarations of the VST3 binary interface, part two: the interfaces,
// with their methods in vtable slot order, and the module's entry points.
// Interfaces have no virtual destructor and no overloads, so the slot
// layout is the same under MSVC and the Itanium ABI.
#pragma once

#include "framework/vst3/vst3_abi.hpp"

namespace fw::vst3 {

// These three slots open the vtable of every interface below, so a method added, removed or moved
// here shifts the slots of all of them and breaks calls across the module boundary.
class FUnknown {
 public:
  // Each derived interface declares its own iid, which hides this one: IPlugView::iid names
  // IPlugView, and leaving the member out would silently yield this value instead.
  static constexpr Uid iid = uid_from_words(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
  // The id arrives as raw bytes that may contain zeros, so it is compared with same_uid and not as
  // a C string. A pointer handed back carries a reference that the caller must release.
  virtual tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) = 0;
  virtual uint32 KORVEL_VST3_CALL addRef() = 0;
  virtual uint32 KORVEL_VST3_CALL release() = 0;

 protected:
  // Protected, so deleting through an interface pointer does not compile; an object ends through
  // release, inside the class that knows its full type.
  ~FUnknown() = default;
};

// IComponent and IEditController both derive from this, so a class implementing both holds two
// FunKnown bases and must choose one when it casts itself to FUnknown. One initialize and one
// terminate then override the slots of both.
class IPluginBase : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
  virtual tresult KORVEL_VST3_CALL initialize(FUnknown* context) = 0;
  virtual tresult KORVEL_VST3_CALL terminate() = 0;

 protected:
  ~IPluginBase() = default;
};

// The three factory interfaces form a single chain: this one fills slots 3 to 6 after FUnknown's 0
// to 2, IPluginFactory2 adds slot 7, and IPluginFactory3 adds 8 and 9. One vtable therefore serves
// a host that knows just the oldest of them.
class IPluginFactory : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
  virtual tresult KORVEL_VST3_CALL getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32 KORVEL_VST3_CALL countClasses() = 0;
  virtual tresult KORVEL_VST3_CALL getClassInfo(int32 index, PClassInfo* info) = 0;
  // The caller reads obj as a pointer to the interface named by iid, so what is stored must
  // already be cast to that interface; under multiple inheritance the address differs from one
  // base to another.
  virtual tresult KORVEL_VST3_CALL createInstance(const char* cid, const char* iid, void** obj) = 0;

 protected:
  ~IPluginFactory() = default;
};

class IPluginFactory2 : public IPluginFactory {
 public:
  static constexpr Uid iid = uid_from_words(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
  virtual tresult KORVEL_VST3_CALL getClassInfo2(int32 index, PClassInfo2* info) = 0;

 protected:
  ~IPluginFactory2() = default;
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  static constexpr Uid iid = uid_from_words(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
  virtual tresult KORVEL_VST3_CALL getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
  virtual tresult KORVEL_VST3_CALL setHostContext(FUnknown* context) = 0;

 protected:
  ~IPluginFactory3() = default;
};

// Sizes are int32, so a larger buffer has to go in pieces. The count actually moved comes back
// through the last argument and can be smaller than asked, so a caller checks it as well as the
// result.
class IBStream : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
  virtual tresult KORVEL_VST3_CALL read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
  virtual tresult KORVEL_VST3_CALL write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
  virtual tresult KORVEL_VST3_CALL seek(int64 pos, int32 mode, int64* result) = 0;
  virtual tresult KORVEL_VST3_CALL tell(int64* pos) = 0;

 protected:
  ~IBStream() = default;
};

// Continues after IPluginBase's slots 3 and 4, so getControllerClassId is slot 5 and getState slot
// 13. The order is the contract; the names matter just to the C++ side.
class IComponent : public IPluginBase {
 public:
  static constexpr Uid iid = uid_from_words(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  virtual tresult KORVEL_VST3_CALL getControllerClassId(char* classId) = 0;
  virtual tresult KORVEL_VST3_CALL setIoMode(int32 mode) = 0;
  virtual int32 KORVEL_VST3_CALL getBusCount(int32 type, int32 dir) = 0;
  virtual tresult KORVEL_VST3_CALL getBusInfo(int32 type, int32 dir, int32 index, BusInfo* bus) = 0;
  virtual tresult KORVEL_VST3_CALL getRoutingInfo(RoutingInfo* inInfo, RoutingInfo* outInfo) = 0;
  virtual tresult KORVEL_VST3_CALL activateBus(int32 type, int32 dir, int32 index, TBool state) = 0;
  virtual tresult KORVEL_VST3_CALL setActive(TBool state) = 0;
  virtual tresult KORVEL_VST3_CALL setState(IBStream* state) = 0;
  virtual tresult KORVEL_VST3_CALL getState(IBStream* state) = 0;

 protected:
  ~IComponent() = default;
};

class IAudioProcessor : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
  // Each pointer is an array whose length is the count beside it, one arrangement per bus.
  virtual tresult KORVEL_VST3_CALL setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                      SpeakerArrangement* outputs,
                                                      int32 numOuts) = 0;
  virtual tresult KORVEL_VST3_CALL getBusArrangement(int32 dir, int32 index,
                                                     SpeakerArrangement* arr) = 0;
  // This answer has to agree with process, which renders 32-bit samples and, for another size,
  // silences the outputs and returns kInvalidArgument.
  virtual tresult KORVEL_VST3_CALL canProcessSampleSize(int32 symbolicSampleSize) = 0;
  virtual uint32 KORVEL_VST3_CALL getLatencySamples() = 0;
  virtual tresult KORVEL_VST3_CALL setupProcessing(ProcessSetup* setup) = 0;
  virtual tresult KORVEL_VST3_CALL setProcessing(TBool state) = 0;
  // Vst3Plugin refuses null data and a negative numSamples, while a block of 0 samples goes down
  // the normal path. Parameter changes and events travel inside data and belong to this one block.
  virtual tresult KORVEL_VST3_CALL process(ProcessData* data) = 0;
  virtual uint32 KORVEL_VST3_CALL getTailSamples() = 0;

 protected:
  ~IAudioProcessor() = default;
};

class IProcessContextRequirements : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
  // The returned bits tell the host which ProcessContext fields to fill, so they have to cover
  // what transport_of reads, such as the tempo and the musical position.
  virtual uint32 KORVEL_VST3_CALL getProcessContextRequirements() = 0;

 protected:
  ~IProcessContextRequirements() = default;
};

// Implemented by the host and called by the plug-in. One gesture is beginEdit, any number of
// performEdit calls, then endEdit for the same id; a gesture left open is why the view ends them
// all when it closes.
class IComponentHandler : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
  virtual tresult KORVEL_VST3_CALL beginEdit(ParamID id) = 0;
  virtual tresult KORVEL_VST3_CALL performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult KORVEL_VST3_CALL endEdit(ParamID id) = 0;
  virtual tresult KORVEL_VST3_CALL restartComponent(int32 flags) = 0;

 protected:
  ~IComponentHandler() = default;
};

// Declared ahead because createView needs just a pointer to it.
class IPlugView;

// Its state slots are the component's state slots under other names, so
// that one class can implement both with different meanings.
class IEditController : public IPluginBase {
 public:
  static constexpr Uid iid = uid_from_words(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
  virtual tresult KORVEL_VST3_CALL setComponentState(IBStream* state) = 0;
  // Has a name of its own because a class that also derives from IComponent would otherwise
  // override both setState slots with one function, and could not tell the two states apart.
  virtual tresult KORVEL_VST3_CALL setControllerState(IBStream* state) = 0;
  virtual tresult KORVEL_VST3_CALL getControllerState(IBStream* state) = 0;
  virtual int32 KORVEL_VST3_CALL getParameterCount() = 0;
  virtual tresult KORVEL_VST3_CALL getParameterInfo(int32 paramIndex, ParameterInfo* info) = 0;
  // The string comes without a length: it is the interface's fixed-size text field, so the writer
  // must cut the text to fit and terminate it.
  virtual tresult KORVEL_VST3_CALL getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                                         char16* string) = 0;
  virtual tresult KORVEL_VST3_CALL getParamValueByString(ParamID id, char16* string,
                                                         ParamValue* valueNormalized) = 0;
  // The two conversions return the value itself and have no result code, so an unknown id cannot
  // be reported as an error.
  virtual ParamValue KORVEL_VST3_CALL normalizedParamToPlain(ParamID id,
                                                             ParamValue valueNormalized) = 0;
  virtual ParamValue KORVEL_VST3_CALL plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue KORVEL_VST3_CALL getParamNormalized(ParamID id) = 0;
  virtual tresult KORVEL_VST3_CALL setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult KORVEL_VST3_CALL setComponentHandler(IComponentHandler* handler) = 0;
  virtual IPlugView* KORVEL_VST3_CALL createView(const char* name) = 0;

 protected:
  ~IEditController() = default;
};

class IMidiMapping : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
  // The id stored here decides what the host sends later: it delivers the controller as changes of
  // that parameter, which process turns back into MIDI events. Controller 129, for example, maps
  // to pitch_bend, whose id is kMidiParamIdFirst + 0.
  virtual tresult KORVEL_VST3_CALL getMidiControllerAssignment(int32 busIndex, int16 channel,
                                                               int16 midiControllerNumber,
                                                               ParamID* id) = 0;

 protected:
  ~IMidiMapping() = default;
};

class IHostApplication : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
  virtual tresult KORVEL_VST3_CALL getName(char16* name) = 0;
  // Takes both ids as non-const pointers, unlike the factory's createInstance, so a constexpr iid
  // needs a cast or a copy.
  virtual tresult KORVEL_VST3_CALL createInstance(char* cid, char* iid, void** obj) = 0;

 protected:
  ~IHostApplication() = default;
};

class IParamValueQueue : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
  virtual ParamID KORVEL_VST3_CALL getParameterId() = 0;
  virtual int32 KORVEL_VST3_CALL getPointCount() = 0;
  // For a registered parameter process reads just the last point, index 2 of 3, but for a hidden
  // MIDI parameter it reads each point, since each one is a separate message.
  virtual tresult KORVEL_VST3_CALL getPoint(int32 index, int32* sampleOffset,
                                            ParamValue* value) = 0;
  virtual tresult KORVEL_VST3_CALL addPoint(int32 sampleOffset, ParamValue value, int32* index) = 0;

 protected:
  ~IParamValueQueue() = default;
};

class IParameterChanges : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
  virtual int32 KORVEL_VST3_CALL getParameterCount() = 0;
  // The queue is borrowed from the list: apply_parameter_changes uses it during the block and does
  // not release it.
  virtual IParamValueQueue* KORVEL_VST3_CALL getParameterData(int32 index) = 0;
  virtual IParamValueQueue* KORVEL_VST3_CALL addParameterData(const ParamID* id, int32* index) = 0;

 protected:
  ~IParameterChanges() = default;
};

class IEventList : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
  virtual int32 KORVEL_VST3_CALL getEventCount() = 0;
  // Fills the caller's Event. Its type says which member is meaningful, so it must be checked
  // before noteOn or noteOff is read.
  virtual tresult KORVEL_VST3_CALL getEvent(int32 index, Event* e) = 0;
  virtual tresult KORVEL_VST3_CALL addEvent(Event* e) = 0;

 protected:
  ~IEventList() = default;
};

// Declared ahead because the view and its frame name each other, in setFrame and resizeView.
class IPlugFrame;

class IPlugView : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
  virtual tresult KORVEL_VST3_CALL isPlatformTypeSupported(const char* type) = 0;
  // The type says how to read the opaque parent: Vst3View takes it as a window handle on Windows
  // and as an X11 window id elsewhere.
  virtual tresult KORVEL_VST3_CALL attached(void* parent, const char* type) = 0;
  virtual tresult KORVEL_VST3_CALL removed() = 0;
  virtual tresult KORVEL_VST3_CALL onWheel(float distance) = 0;
  virtual tresult KORVEL_VST3_CALL onKeyDown(char16 key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult KORVEL_VST3_CALL onKeyUp(char16 key, int16 keyCode, int16 modifiers) = 0;
  virtual tresult KORVEL_VST3_CALL getSize(ViewRect* size) = 0;
  virtual tresult KORVEL_VST3_CALL onSize(ViewRect* newSize) = 0;
  virtual tresult KORVEL_VST3_CALL onFocus(TBool state) = 0;
  virtual tresult KORVEL_VST3_CALL setFrame(IPlugFrame* frame) = 0;
  virtual tresult KORVEL_VST3_CALL canResize() = 0;
  // Works in place: the host passes a proposed rectangle and the view rewrites it to one it
  // accepts.
  virtual tresult KORVEL_VST3_CALL checkSizeConstraint(ViewRect* rect) = 0;

 protected:
  ~IPlugView() = default;
};

class IPlugFrame : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
  // The host may call the view's onSize before this returns, so the view must already hold its new
  // size when it calls.
  virtual tresult KORVEL_VST3_CALL resizeView(IPlugView* view, ViewRect* newSize) = 0;

 protected:
  ~IPlugFrame() = default;
};

// Derives from FUnknown and not from IPlugView, so a view that supports it has a second base at
// another address, and a host reaches it through queryInterface.
class IPlugViewContentScaleSupport : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
  virtual tresult KORVEL_VST3_CALL setContentScaleFactor(float factor) = 0;

 protected:
  ~IPlugViewContentScaleSupport() = default;
};

class IEventHandler : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
  // Returns nothing, so a handler cannot report a failure to the host's loop.
  virtual void KORVEL_VST3_CALL onFDIsSet(int fd) = 0;

 protected:
  ~IEventHandler() = default;
};

class ITimerHandler : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
  virtual void KORVEL_VST3_CALL onTimer() = 0;

 protected:
  ~ITimerHandler() = default;
};

// Implemented by the host, which calls the handlers back on its loop. The handler pointer is the
// key for unregistering, so the same pointer must be passed again, and while the handler still
// exists.
class IRunLoop : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
  virtual tresult KORVEL_VST3_CALL registerEventHandler(IEventHandler* handler, int fd) = 0;
  virtual tresult KORVEL_VST3_CALL unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult KORVEL_VST3_CALL registerTimer(ITimerHandler* handler, uint64 milliseconds) = 0;
  virtual tresult KORVEL_VST3_CALL unregisterTimer(ITimerHandler* handler) = 0;

 protected:
  ~IRunLoop() = default;
};

// The module's entry points, with C linkage.
using GetPluginFactoryProc = IPluginFactory*(KORVEL_VST3_CALL*)();
using ModuleEntryProc = bool (*)(void* shared_library_handle);
using ModuleExitProc = bool (*)();

}  // namespace fw::vst3
