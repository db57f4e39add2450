// Our declarations of the VST3 binary interface: primitive types, result
// codes, 16-byte ids in each platform's byte order, the structs that cross
// the boundary (sizes and offsets asserted below) and the interfaces, with
// their methods in vtable slot order. Interfaces have no virtual destructor
// and no overloads, so the slot layout is the same under MSVC and the
// Itanium ABI. Only framework/ includes this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
// On 32-bit x86 this convention makes the callee pop the stack, so a method declared without it
// leaves the stack pointer wrong after a host's call. 64-bit Windows compilers accept the keyword
// and ignore it. Overrides have to carry the macro as well.
#define KORVEL_VST3_CALL __stdcall
#else
#define KORVEL_VST3_CALL
#endif

namespace fw::vst3 {

using int8 = char;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using tresult = std::int32_t;
using TBool = std::uint8_t;
using char8 = char;
using char16 = char16_t;
using String128 = char16[128];
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;

// Result codes: the COM values on Windows, small integers elsewhere. Success
// and "true" are both 0.
#if defined(_WIN32)
inline constexpr bool kComByteOrder = true;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
// A positive value, so it isn't a failure in the COM sense, yet it also isn't kResultOk. Code that
// only looks for negative results takes it for success.
inline constexpr tresult kResultFalse = 1;
// The literals from here on have the top bit set and don't fit a signed 32-bit integer, hence the
// unsigned suffix and the cast. They come out negative: 0x80004001 becomes -2147467263.
inline constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057u);
inline constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001u);
inline constexpr tresult kInternalError = static_cast<tresult>(0x80004005u);
inline constexpr tresult kNotInitialized = static_cast<tresult>(0x8000FFFFu);
inline constexpr tresult kOutOfMemory = static_cast<tresult>(0x8007000Eu);
inline constexpr tresult kNoInterface = static_cast<tresult>(0x80004002u);
#else
inline constexpr bool kComByteOrder = false;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
// The failures from here to kOutOfMemory are positive and only kNoInterface is negative, so a sign
// test that works on Windows misses them here. Compare with the named constants instead.
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
inline constexpr tresult kNoInterface = -1;
#endif

using Uid = std::array<std::uint8_t, 16>;

// The 16 bytes of an id declared as four 32-bit words: the words big-endian
// one after another, or, in COM order, a GUID in x86 memory (Data1 = l1,
// Data2 = l2 >> 16, Data3 = l2 & 0xFFFF, the last 8 bytes big-endian).
constexpr Uid uid_from_words(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4,
                             bool com_order = kComByteOrder) {
  // Value-initialised because a constexpr function couldn't leave a local uninitialised before
  // C++20.
  Uid u{};
  const std::uint32_t words[4] = {l1, l2, l3, l4};
  // Shifts of 24, 16, 8 and 0 take each word from its top byte down: 0x22888DDB fills bytes 0 to 3
  // with 22 88 8D DB, whatever the byte order of the machine.
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) u[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * b));
  if (com_order) {
    // The right-hand side is built completely before it is assigned, so no byte is overwritten
    // before it is read. With IPluginBase's words, 22 88 8D DB 15 6E 45 AE turns into DB 8D 88 22
    // 6E 15 AE 45; bytes 8 to 15 stay where they are.
    u = {u[3], u[2], u[1],  u[0],  u[5],  u[4],  u[7],  u[6],
         u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]};
  }
  return u;
}

// An id given as its 16 bytes in text order (the order a host prints it in)
// laid out for memory.
constexpr Uid uid_from_text_order(const std::array<std::uint8_t, 16>& text,
                                  bool com_order = kComByteOrder) {
  // Packs the text bytes into the four words uid_from_words takes, so the reordering lives in one
  // place. Without COM order the result equals the input. Each byte is widened to 32 unsigned bits
  // before its shift, since a byte of 0x80 or more shifted by 24 would overflow a plain int.
  return uid_from_words((std::uint32_t{text[0]} << 24) | (std::uint32_t{text[1]} << 16) |
                            (std::uint32_t{text[2]} << 8) | text[3],
                        (std::uint32_t{text[4]} << 24) | (std::uint32_t{text[5]} << 16) |
                            (std::uint32_t{text[6]} << 8) | text[7],
                        (std::uint32_t{text[8]} << 24) | (std::uint32_t{text[9]} << 16) |
                            (std::uint32_t{text[10]} << 8) | text[11],
                        (std::uint32_t{text[12]} << 24) | (std::uint32_t{text[13]} << 16) |
                            (std::uint32_t{text[14]} << 8) | text[15],
                        com_order);
}

// Whether the 16 bytes at `id` (may be null) are `u`.
inline bool same_uid(const void* id, const Uid& u) {
  // The null test has to come first, as memcmp may not be given a null pointer. A non-null id must
  // point at 16 readable bytes; no alignment is needed.
  return id != nullptr && std::memcmp(id, u.data(), u.size()) == 0;
}

// ---------------------------------------------------------------------------
// Constants

inline constexpr int32 kManyInstances = 0x7FFFFFFF;
inline constexpr int32 kFactoryUnicode = 16;  // PFactoryInfo flags
// With its terminator this takes 19 of the 32 bytes of a category field.
inline constexpr char kAudioModuleClass[] = "Audio Module Class";

// The enums here are unscoped with a fixed int32 base, so their values convert implicitly to the
// int32 parameters and fields of the interface. Those stay plain int32 because the other side can
// pass a number that no enumerator has.
enum MediaType : int32 { kAudio = 0, kEvent = 1 };
enum BusDirection : int32 { kInput = 0, kOutput = 1 };
enum BusType : int32 { kMain = 0, kAux = 1 };
inline constexpr uint32 kBusDefaultActive = 1;
// The choice made here decides which member of the AudioBusBuffers union is in use.
enum SampleSize : int32 { kSample32 = 0, kSample64 = 1 };
enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
inline constexpr uint32 kNoTail = 0;
// The largest uint32, so a finite tail has to be kept below it or it reads as endless.
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFFu;

// An arrangement has one bit per speaker, so the number of set bits is the channel count: 0x80000
// has one, 0x3 has two. Mono is a bit of its own and not the left bit of stereo.
inline constexpr SpeakerArrangement kSpeakerMono = 0x80000;
inline constexpr SpeakerArrangement kSpeakerStereo = 0x3;

// ParameterInfo flags.
inline constexpr int32 kCanAutomate = 1 << 0;
inline constexpr int32 kIsReadOnly = 1 << 1;
inline constexpr int32 kIsHidden = 1 << 4;

// MIDI controller numbers beyond 0..127.
inline constexpr int16 kCtrlAfterTouch = 128;
// Arrives in the same argument of getMidiControllerAssignment as the ordinary controller numbers,
// so a table indexed by that argument needs 130 entries to reach it.
inline constexpr int16 kCtrlPitchBend = 129;

// Event types.
inline constexpr uint16 kNoteOnEvent = 0;
// Event::type holds one of these and tells which union member is filled: 0 means noteOn, 1 means
// noteOff.
inline constexpr uint16 kNoteOffEvent = 1;

// ProcessContext state bits.
inline constexpr uint32 kPlaying = 1 << 1;
// Guards projectTimeMusic, as kTempoValid guards tempo: read the field only when its bit is set in
// state.
inline constexpr uint32 kProjectTimeMusicValid = 1 << 9;
inline constexpr uint32 kTempoValid = 1 << 10;

// IProcessContextRequirements flags.
inline constexpr uint32 kNeedProjectTimeMusic = 1 << 2;
// These bits are numbered separately from the state bits. 1 << 10 is kTempoValid in a
// ProcessContext but kNeedTransportState here, so the two sets can't be mixed.
inline constexpr uint32 kNeedTempo = 1 << 6;
inline constexpr uint32 kNeedTransportState = 1 << 10;

// IComponentHandler::restartComponent flags.
inline constexpr int32 kParamValuesChanged = 1 << 2;

// IBStream seek modes.
inline constexpr int32 kIBSeekSet = 0;
// With this mode and kIBSeekEnd the position is a signed offset, from the current position or from
// the end, so it may be negative.
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;

// Hosts pass these names as C strings of their own, so they have to be compared by content and not
// by address.
inline constexpr char kPlatformTypeX11EmbedWindowID[] = "X11EmbedWindowID";
inline constexpr char kPlatformTypeHWND[] = "HWND";
inline constexpr char kViewTypeEditor[] = "editor";

// ---------------------------------------------------------------------------
// Structs

struct PFactoryInfo {
  // The text arrays hold their terminator too, which leaves 63 characters for the vendor. Longer
  // text must be cut before it is copied in.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};

// The class id is 16 raw bytes in the platform's memory order, as uid_from_words lays them out,
// and has no terminator.
struct PClassInfo {
  std::uint8_t cid[16];
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};

// Begins with the fields of PClassInfo at the same offsets; classFlags then starts at byte 116,
// where the smaller struct ends.
struct PClassInfo2 {
  std::uint8_t cid[16];
  int32 cardinality;
  char8 category[32];
  char8 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};

// Only name, vendor and the two version strings are UTF-16 here. The category strings stay 8-bit,
// so a filler needs both kinds of copy.
struct PClassInfoW {
  std::uint8_t cid[16];
  int32 cardinality;
  char8 category[32];
  char16 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};

// Three int32 fields end at byte 12, and 4 bytes of padding put sampleRate at 16.
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  double sampleRate;
};

// One bus. The union points at an array of numChannels channel pointers, each leading to the
// samples of one channel.
struct AudioBusBuffers {
  int32 numChannels;
  // One bit per channel, channel 0 in the lowest bit; a set bit marks that channel as silent.
  uint64 silenceFlags;
  // Nothing in this struct says which member is valid. That follows from symbolicSampleSize in
  // ProcessData, which must be looked at before the pointers are used.
  union {
    float** channelBuffers32;
    double** channelBuffers64;
  };
};

class IParameterChanges;
class IEventList;
struct ProcessContext;

// The argument of one process call. The counts and the pointers belong together: inputs leads to
// numInputs buses and outputs to numOutputs buses, not to channels or samples.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  // Can be 0 when the host only wants parameter changes delivered, so audio code must cope with an
  // empty block.
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  // This list, the ones after it and processContext are optional, so each pointer needs a null
  // test before use.
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

// The media type, direction and bus type use the enum values above but are stored as int32, which
// fixes their size.
struct BusInfo {
  int32 mediaType;
  int32 direction;
  int32 channelCount;
  String128 name;
  int32 busType;
  uint32 flags;
};

struct RoutingInfo {
  int32 mediaType;
  int32 busIndex;
  int32 channel;
};

// The id and three 256-byte strings take 772 bytes and stepCount brings that to 776, a multiple of
// 8, so the double follows without padding.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // The number of steps, one less than the number of values: 0 is continuous, 1 is a switch, and 3
  // gives the four normalized values 0, 1/3, 2/3 and 1.
  int32 stepCount;
  ParamValue defaultNormalizedValue;
  int32 unitId;
  int32 flags;
};

struct NoteOnEvent {
  int16 channel;
  int16 pitch;
  float tuning;    // cents
  float velocity;  // 0..1
  int32 length;    // frames, 0 when unknown
  int32 noteId;
};

// The order differs from NoteOnEvent: tuning comes last here and before velocity there. The two
// can't be read through each other beyond channel and pitch.
struct NoteOffEvent {
  int16 channel;
  int16 pitch;
  float velocity;
  int32 noteId;
  float tuning;
};

// Holds a pointer to its bytes, so copying the event doesn't copy them. The text events below work
// the same way.
struct DataEvent {
  uint32 size;
  uint32 type;
  const uint8* bytes;
};

struct PolyPressureEvent {
  int16 channel;
  int16 pitch;
  float pressure;
  int32 noteId;
};

struct NoteExpressionValueEvent {
  uint32 typeId;
  int32 noteId;
  double value;
};

// On 64-bit targets textLen ends at byte 12 and the pointer starts at 16. The resulting 24 bytes
// make this the largest union member, which sets the size of Event.
struct NoteExpressionTextEvent {
  uint32 typeId;
  int32 noteId;
  uint32 textLen;
  const char16* text;
};

struct ChordEvent {
  int16 root;
  int16 bassNote;
  int16 mask;
  uint16 textLen;
  const char16* text;
};

// Three 16-bit fields end at byte 6, so 2 bytes of padding come before the pointer, where
// ChordEvent has a fourth field.
struct ScaleEvent {
  int16 root;
  int16 mask;
  uint16 textLen;
  const char16* text;
};

struct LegacyMIDICCOutEvent {
  uint8 controlNumber;
  // int8 is plain char, whose signedness depends on the platform. Values from 0 to 127 read the
  // same either way.
  int8 channel;
  int8 value;
  int8 value2;
};

// A tagged union: type has to be checked before a member is read, since the members put different
// fields at the same bytes.
struct Event {
  int32 busIndex;
  // Counted in samples from the start of the block being processed, not from the start of the
  // project.
  int32 sampleOffset;
  double ppqPosition;
  uint16 flags;
  uint16 type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    DataEvent data;
    PolyPressureEvent polyPressure;
    NoteExpressionValueEvent noteExpressionValue;
    NoteExpressionTextEvent noteExpressionText;
    ChordEvent chord;
    ScaleEvent scale;
    LegacyMIDICCOutEvent midiCCOut;
  };
};

struct FrameRate {
  uint32 framesPerSecond;
  uint32 flags;
};

// Exactly 4 bytes, so in ProcessContext it takes the place of one int32 and the fields after it
// stay aligned.
struct Chord {
  uint8 keyNote;
  uint8 rootNote;
  int16 chordMask;
};

// Padding follows state, because sampleRate must start at 8, and also the last field, which ends
// at 108 while the struct is rounded up to 112.
struct ProcessContext {
  uint32 state;
  double sampleRate;
  int64 projectTimeSamples;
  int64 systemTime;
  int64 continousTimeSamples;
  double projectTimeMusic;  // quarter notes
  double barPositionMusic;
  double cycleStartMusic;
  double cycleEndMusic;
  double tempo;  // beats per minute
  int32 timeSigNumerator;
  int32 timeSigDenominator;
  Chord chord;
  int32 smpteOffsetSubframes;
  FrameRate frameRate;
  int32 samplesToNextClock;
};

// Holds edges and not a size: with left 10 and right 410 the width is 400.
struct ViewRect {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;
};

// Units form a tree through parentUnitId, and programListId refers to the id of a ProgramListInfo.
struct UnitInfo {
  int32 id;
  int32 parentUnitId;
  String128 name;
  int32 programListId;
};

struct ProgramListInfo {
  int32 id;
  String128 name;
  int32 programCount;
};

// ---------------------------------------------------------------------------
// Interfaces

class FUnknown {
 public:
  // These are the words of COM's IUnknown. In COM order they give its usual GUID.
  static constexpr Uid iid = uid_from_words(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
  // On success the object is handed over with one reference added, which the caller must release.
  // An implementation with several interface bases has to cast to the requested one before storing
  // the pointer as void*, because the caller uses that address directly as the interface.
  virtual tresult KORVEL_VST3_CALL queryInterface(const char* iid, void** obj) = 0;
  virtual uint32 KORVEL_VST3_CALL addRef() = 0;
  // Dropping the last reference ends the object's life, so the pointer must not be used after a
  // caller has given up its own reference.
  virtual uint32 KORVEL_VST3_CALL release() = 0;

 protected:
  // Protected, so deleting through an interface pointer doesn't compile and callers have to go
  // through release.
  ~FUnknown() = default;
};

class IPluginBase : public FUnknown {
 public:
  // Every interface declares its own iid. Without it the name would find the base's id, and a
  // query for the derived interface would compare against the wrong one.
  static constexpr Uid iid = uid_from_words(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
  // The context comes from the host. A plugin that keeps it needs its own reference, to be
  // released by terminate.
  virtual tresult KORVEL_VST3_CALL initialize(FUnknown* context) = 0;
  virtual tresult KORVEL_VST3_CALL terminate() = 0;

 protected:
  ~IPluginBase() = default;
};

class IPluginFactory : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
  virtual tresult KORVEL_VST3_CALL getFactoryInfo(PFactoryInfo* info) = 0;
  // The class info calls take an index from 0 to one below this count.
  virtual int32 KORVEL_VST3_CALL countClasses() = 0;
  virtual tresult KORVEL_VST3_CALL getClassInfo(int32 index, PClassInfo* info) = 0;
  // Both ids are 16 raw bytes despite the char pointers. String functions would stop at a zero
  // byte, and FUnknown's id starts with four of them; same_uid compares the full length.
  virtual tresult KORVEL_VST3_CALL createInstance(const char* cid, const char* iid, void** obj) = 0;

 protected:
  ~IPluginFactory() = default;
};

// Adds its slot after the inherited ones: FUnknown has 0 to 2, IPluginFactory 3 to 6, this class 7
// and IPluginFactory3 8 and 9. One object can therefore answer for all of these through a single
// pointer.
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

class IBStream : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
  // Can deliver fewer bytes than asked for, so a reader needs the count in numBytesRead and not
  // just the result code.
  virtual tresult KORVEL_VST3_CALL read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
  virtual tresult KORVEL_VST3_CALL write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
  virtual tresult KORVEL_VST3_CALL seek(int64 pos, int32 mode, int64* result) = 0;
  virtual tresult KORVEL_VST3_CALL tell(int64* pos) = 0;

 protected:
  ~IBStream() = default;
};

class IComponent : public IPluginBase {
 public:
  static constexpr Uid iid = uid_from_words(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  // Writes 16 raw bytes into the caller's buffer, without a terminator.
  virtual tresult KORVEL_VST3_CALL getControllerClassId(char* classId) = 0;
  virtual tresult KORVEL_VST3_CALL setIoMode(int32 mode) = 0;
  // Buses are counted separately for each pair of media type and direction, and the index in
  // getBusInfo and activateBus is relative to that pair.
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

// Derives from FUnknown and not from IComponent, so a class implementing both has two FUnknown
// bases and must name one when it converts itself to FUnknown.
class IAudioProcessor : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
  virtual tresult KORVEL_VST3_CALL setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                      SpeakerArrangement* outputs,
                                                      int32 numOuts) = 0;
  virtual tresult KORVEL_VST3_CALL getBusArrangement(int32 dir, int32 index,
                                                     SpeakerArrangement* arr) = 0;
  virtual tresult KORVEL_VST3_CALL canProcessSampleSize(int32 symbolicSampleSize) = 0;
  virtual uint32 KORVEL_VST3_CALL getLatencySamples() = 0;
  // Comes before processing starts; maxSamplesPerBlock is the upper limit for numSamples in later
  // process calls, so buffers can be sized here.
  virtual tresult KORVEL_VST3_CALL setupProcessing(ProcessSetup* setup) = 0;
  virtual tresult KORVEL_VST3_CALL setProcessing(TBool state) = 0;
  // Runs on the host's audio thread, where locking, allocating or file access can cause dropouts.
  virtual tresult KORVEL_VST3_CALL process(ProcessData* data) = 0;
  virtual uint32 KORVEL_VST3_CALL getTailSamples() = 0;

 protected:
  ~IAudioProcessor() = default;
};

class IProcessContextRequirements : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
  // Returns the kNeed bits joined with |: tempo and transport state together are 64 + 1024 = 1088.
  virtual uint32 KORVEL_VST3_CALL getProcessContextRequirements() = 0;

 protected:
  ~IProcessContextRequirements() = default;
};

class IComponentHandler : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
  // Opens an edit gesture for one parameter. performEdit calls follow with values from 0 to 1, and
  // endEdit must close it so that the host can tell where the gesture ends.
  virtual tresult KORVEL_VST3_CALL beginEdit(ParamID id) = 0;
  virtual tresult KORVEL_VST3_CALL performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult KORVEL_VST3_CALL endEdit(ParamID id) = 0;
  virtual tresult KORVEL_VST3_CALL restartComponent(int32 flags) = 0;

 protected:
  ~IComponentHandler() = default;
};

class IPlugView;

// Its state slots are the component's state slots under other names, so
// that one class can implement both with different meanings.
class IEditController : public IPluginBase {
 public:
  static constexpr Uid iid = uid_from_words(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
  // Receives the stream that the component's getState wrote, so both sides have to agree on one
  // format.
  virtual tresult KORVEL_VST3_CALL setComponentState(IBStream* state) = 0;
  virtual tresult KORVEL_VST3_CALL setControllerState(IBStream* state) = 0;
  virtual tresult KORVEL_VST3_CALL getControllerState(IBStream* state) = 0;
  virtual int32 KORVEL_VST3_CALL getParameterCount() = 0;
  virtual tresult KORVEL_VST3_CALL getParameterInfo(int32 paramIndex, ParameterInfo* info) = 0;
  // The buffer is a String128 on the caller's side, which the pointer type doesn't show: at most
  // 127 characters and a terminator.
  virtual tresult KORVEL_VST3_CALL getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                                         char16* string) = 0;
  virtual tresult KORVEL_VST3_CALL getParamValueByString(ParamID id, char16* string,
                                                         ParamValue* valueNormalized) = 0;
  // This and the two methods after it return the value itself, so there is no result code to
  // report an unknown id with.
  virtual ParamValue KORVEL_VST3_CALL normalizedParamToPlain(ParamID id,
                                                             ParamValue valueNormalized) = 0;
  virtual ParamValue KORVEL_VST3_CALL plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue KORVEL_VST3_CALL getParamNormalized(ParamID id) = 0;
  virtual tresult KORVEL_VST3_CALL setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult KORVEL_VST3_CALL setComponentHandler(IComponentHandler* handler) = 0;
  // The returned view carries a reference that the caller owns; null means there is no view of
  // that name.
  virtual IPlugView* KORVEL_VST3_CALL createView(const char* name) = 0;

 protected:
  ~IEditController() = default;
};

class IMidiMapping : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
  // The id is only meaningful when the call succeeds; another result means the controller has no
  // parameter assigned.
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
  virtual tresult KORVEL_VST3_CALL createInstance(char* cid, char* iid, void** obj) = 0;

 protected:
  ~IHostApplication() = default;
};

// The changes of one parameter within one block, as points with a sample offset and a normalized
// value.
class IParamValueQueue : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
  virtual ParamID KORVEL_VST3_CALL getParameterId() = 0;
  virtual int32 KORVEL_VST3_CALL getPointCount() = 0;
  virtual tresult KORVEL_VST3_CALL getPoint(int32 index, int32* sampleOffset,
                                            ParamValue* value) = 0;
  virtual tresult KORVEL_VST3_CALL addPoint(int32 sampleOffset, ParamValue value, int32* index) = 0;

 protected:
  ~IParamValueQueue() = default;
};

class IParameterChanges : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
  // Counts the parameters that changed in this block, unlike the method of the same name in
  // IEditController. With 2 of 200 parameters changed it returns 2, and the index below is a
  // position in that short list, not a ParamID.
  virtual int32 KORVEL_VST3_CALL getParameterCount() = 0;
  virtual IParamValueQueue* KORVEL_VST3_CALL getParameterData(int32 index) = 0;
  virtual IParamValueQueue* KORVEL_VST3_CALL addParameterData(const ParamID* id, int32* index) = 0;

 protected:
  ~IParameterChanges() = default;
};

class IEventList : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
  virtual int32 KORVEL_VST3_CALL getEventCount() = 0;
  // Fills the caller's Event. Pointers inside it still refer to data held elsewhere.
  virtual tresult KORVEL_VST3_CALL getEvent(int32 index, Event* e) = 0;
  virtual tresult KORVEL_VST3_CALL addEvent(Event* e) = 0;

 protected:
  ~IEventList() = default;
};

class IPlugFrame;

class IPlugView : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
  virtual tresult KORVEL_VST3_CALL isPlatformTypeSupported(const char* type) = 0;
  // The meaning of parent depends on type: a window handle for HWND, or an X11 window id carried
  // in the pointer's value, which must not be dereferenced.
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
  // Adjusts the rectangle in place to a size the view accepts.
  virtual tresult KORVEL_VST3_CALL checkSizeConstraint(ViewRect* rect) = 0;

 protected:
  ~IPlugView() = default;
};

class IPlugFrame : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
  // The host may call the view's onSize before this returns, so the view has to be ready for that
  // nested call.
  virtual tresult KORVEL_VST3_CALL resizeView(IPlugView* view, ViewRect* newSize) = 0;

 protected:
  ~IPlugFrame() = default;
};

class IPlugViewContentScaleSupport : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
  // A factor of 1.0 is normal size and 2.0 is twice that.
  virtual tresult KORVEL_VST3_CALL setContentScaleFactor(float factor) = 0;

 protected:
  ~IPlugViewContentScaleSupport() = default;
};

class IEventHandler : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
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

// Lets the host's own loop call the plugin back for file descriptors and timers. Handlers have to
// be unregistered before they are destroyed, or the loop calls into a dead object.
class IRunLoop : public FUnknown {
 public:
  static constexpr Uid iid = uid_from_words(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
  virtual tresult KORVEL_VST3_CALL registerEventHandler(IEventHandler* handler, int fd) = 0;
  virtual tresult KORVEL_VST3_CALL unregisterEventHandler(IEventHandler* handler) = 0;
  // The interval between calls: 16 gives at most about 62 per second.
  virtual tresult KORVEL_VST3_CALL registerTimer(ITimerHandler* handler, uint64 milliseconds) = 0;
  virtual tresult KORVEL_VST3_CALL unregisterTimer(ITimerHandler* handler) = 0;

 protected:
  ~IRunLoop() = default;
};

// The module's entry points, with C linkage.
using GetPluginFactoryProc = IPluginFactory*(KORVEL_VST3_CALL*)();
using ModuleEntryProc = bool (*)(void* shared_library_handle);
using ModuleExitProc = bool (*)();

// ---------------------------------------------------------------------------
// Layout checks: 64-bit Linux and Windows share every layout; 32-bit Windows
// differs where a pointer is involved.

static_assert(sizeof(Uid) == 16 && alignof(Uid) == 1);
static_assert(sizeof(PFactoryInfo) == 452 && alignof(PFactoryInfo) == 4);
static_assert(sizeof(PClassInfo) == 116 && alignof(PClassInfo) == 4);
// 116 bytes shared with PClassInfo, 4 of flags, 128 of subcategories and three strings of 64 make
// 440.
static_assert(sizeof(PClassInfo2) == 440 && alignof(PClassInfo2) == 4);
static_assert(sizeof(PClassInfoW) == 696 && alignof(PClassInfoW) == 4);
// 16 + 4 + 32 + 128 + 4 + 128 + 128 + 128 = 568; the last string adds 128 more, giving 696.
static_assert(offsetof(PClassInfoW, sdkVersion) == 568);
static_assert(sizeof(ProcessSetup) == 24 && alignof(ProcessSetup) == 8);
static_assert(sizeof(BusInfo) == 276 && alignof(BusInfo) == 4);
static_assert(offsetof(BusInfo, busType) == 268);
static_assert(sizeof(RoutingInfo) == 12 && alignof(RoutingInfo) == 4);
static_assert(sizeof(ParameterInfo) == 792 && alignof(ParameterInfo) == 8);
static_assert(offsetof(ParameterInfo, defaultNormalizedValue) == 776);
static_assert(offsetof(ParameterInfo, flags) == 788);
static_assert(sizeof(NoteOnEvent) == 20 && alignof(NoteOnEvent) == 4);
static_assert(sizeof(NoteOffEvent) == 16 && alignof(NoteOffEvent) == 4);
static_assert(sizeof(PolyPressureEvent) == 12 && alignof(PolyPressureEvent) == 4);
static_assert(sizeof(LegacyMIDICCOutEvent) == 4 && alignof(LegacyMIDICCOutEvent) == 1);
static_assert(sizeof(FrameRate) == 8 && alignof(FrameRate) == 4);
static_assert(sizeof(Chord) == 4 && alignof(Chord) == 2);
static_assert(sizeof(ProcessContext) == 112 && alignof(ProcessContext) == 8);
static_assert(offsetof(ProcessContext, tempo) == 72);
static_assert(offsetof(ProcessContext, samplesToNextClock) == 104);
static_assert(sizeof(ViewRect) == 16 && alignof(ViewRect) == 4);
static_assert(sizeof(UnitInfo) == 268 && alignof(UnitInfo) == 4);
static_assert(sizeof(ProgramListInfo) == 264 && alignof(ProgramListInfo) == 4);
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
// The sizes below include pointers, so they are checked only where a pointer has 8 bytes.
static_assert(sizeof(AudioBusBuffers) == 24 && alignof(AudioBusBuffers) == 8);
static_assert(offsetof(AudioBusBuffers, channelBuffers32) == 16);
// Five int32 fields end at 20, padding brings inputs to 24, and seven 8-byte pointers end at 80.
static_assert(sizeof(ProcessData) == 80 && alignof(ProcessData) == 8);
static_assert(offsetof(ProcessData, inputs) == 24);
static_assert(offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(DataEvent) == 16 && alignof(DataEvent) == 8);
static_assert(sizeof(NoteExpressionValueEvent) == 16 && alignof(NoteExpressionValueEvent) == 8);
static_assert(sizeof(NoteExpressionTextEvent) == 24 && alignof(NoteExpressionTextEvent) == 8);
static_assert(sizeof(ChordEvent) == 16 && alignof(ChordEvent) == 8);
static_assert(sizeof(ScaleEvent) == 16 && alignof(ScaleEvent) == 8);
static_assert(sizeof(Event) == 48 && alignof(Event) == 8);
// type ends at byte 20, and the union starts at 24 because some of its members need 8-byte
// alignment.
static_assert(offsetof(Event, noteOn) == 24);
#endif

}  // namespace fw::vst3
