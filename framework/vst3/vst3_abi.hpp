// Our declarations of the VST3 binary interface, part one: primitive types,
// result codes, 16-byte ids in each platform's byte order, constants and
// the structs that cross the boundary (sizes and offsets asserted at the
// end). The interfaces are in vst3_interfaces.hpp. Only framework/ and the
// test hosts include these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(_WIN32)
// On 32-bit Windows the callee pops the arguments under this convention, so an interface method
// declared without it would unbalance the stack. 64-bit Windows ignores it.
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
inline constexpr tresult kResultFalse = 1;
// The failure codes have the top bit set, so the cast makes them negative here. Elsewhere most of
// them are small positive numbers, so portable code compares with the named codes and does not
// test the sign.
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
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
// The one negative code on this side; kResultFalse is positive on both, so it would pass a test
// for "not negative".
inline constexpr tresult kNoInterface = -1;
#endif

using Uid = std::array<std::uint8_t, 16>;

// The 16 bytes of an id declared as four 32-bit words: the words big-endian
// one after another, or, in COM order, a GUID in x86 memory (Data1 = l1,
// Data2 = l2 >> 16, Data3 = l2 & 0xFFFF, the last 8 bytes big-endian).
constexpr Uid uid_from_words(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4,
                             bool com_order = kComByteOrder) {
  Uid u{};
  const std::uint32_t words[4] = {l1, l2, l3, l4};
  // Shifts of 24, 16, 8 and 0 take each word from its top byte down, whatever the machine's own
  // byte order: 0x01234567 becomes 01 23 45 67.
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) u[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (24 - 8 * b));
  if (com_order) {
    // Reverses the first four bytes and swaps the next two pairs: 01 23 45 67 89 AB CD EF becomes
    // 67 45 23 01 AB 89 EF CD. The right-hand side is built in full before the assignment, so no
    // byte is overwritten before it is read.
    u = {u[3], u[2], u[1],  u[0],  u[5],  u[4],  u[7],  u[6],
         u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]};
  }
  return u;
}

// An id given as its 16 bytes in text order (the order a host prints it in)
// laid out for memory.
constexpr Uid uid_from_text_order(const std::array<std::uint8_t, 16>& text,
                                  bool com_order = kComByteOrder) {
  // Each byte is widened to 32 unsigned bits before the shift by 24, since a byte of 0x80 or more
  // would otherwise reach the sign bit of an int. Without COM order the result equals the input.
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
  // The null test has to come first, as memcmp may not be given a null pointer. A pointer that is
  // not null must have 16 readable bytes; the id is not a terminated string.
  return id != nullptr && std::memcmp(id, u.data(), u.size()) == 0;
}

// ---------------------------------------------------------------------------
// Constants

inline constexpr int32 kManyInstances = 0x7FFFFFFF;
inline constexpr int32 kFactoryUnicode = 16;  // PFactoryInfo flags
// Hosts match this category as text, so the spelling and spaces are part of the interface.
inline constexpr char kAudioModuleClass[] = "Audio Module Class";

// The struct fields that carry these values are plain int32, so a host can send numbers outside
// the enums; code that reads them needs a branch for the rest.
enum MediaType : int32 { kAudio = 0, kEvent = 1 };
enum BusDirection : int32 { kInput = 0, kOutput = 1 };
enum BusType : int32 { kMain = 0, kAux = 1 };
inline constexpr uint32 kBusDefaultActive = 1;
enum SampleSize : int32 { kSample32 = 0, kSample64 = 1 };
enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
inline constexpr uint32 kNoTail = 0;
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFFu;

// An arrangement has one bit per speaker, so the count of set bits is the channel count: 0x80000
// is bit 19 alone, 0x3 is bits 0 and 1.
inline constexpr SpeakerArrangement kSpeakerMono = 0x80000;
inline constexpr SpeakerArrangement kSpeakerStereo = 0x3;

// ParameterInfo flags.
inline constexpr int32 kCanAutomate = 1 << 0;
inline constexpr int32 kIsReadOnly = 1 << 1;
inline constexpr int32 kIsHidden = 1 << 4;

// MIDI controller numbers beyond 0..127.
inline constexpr int16 kCtrlAfterTouch = 128;
// Both numbers lie above the 7-bit controller range, so a table indexed by controller number needs
// 130 entries to hold them.
inline constexpr int16 kCtrlPitchBend = 129;

// Event types.
inline constexpr uint16 kNoteOnEvent = 0;
// The value in Event::type picks the union member to read: noteOn for 0, noteOff for 1.
inline constexpr uint16 kNoteOffEvent = 1;

// ProcessContext state bits.
inline constexpr uint32 kPlaying = 1 << 1;
// Valid bits vouch for single ProcessContext fields: projectTimeMusic and tempo mean something
// only while their bit is set in state.
inline constexpr uint32 kProjectTimeMusicValid = 1 << 9;
inline constexpr uint32 kTempoValid = 1 << 10;

// IProcessContextRequirements flags.
inline constexpr uint32 kNeedProjectTimeMusic = 1 << 2;
// These requirement bits are numbered apart from the state bits above. Bit 10 is kTempoValid in a
// context but kNeedTransportState here, so the two sets must not be mixed.
inline constexpr uint32 kNeedTempo = 1 << 6;
inline constexpr uint32 kNeedTransportState = 1 << 10;

// IComponentHandler::restartComponent flags.
inline constexpr int32 kParamValuesChanged = 1 << 2;

// IBStream seek modes.
inline constexpr int32 kIBSeekSet = 0;
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;

inline constexpr char kPlatformTypeX11EmbedWindowID[] = "X11EmbedWindowID";
inline constexpr char kPlatformTypeHWND[] = "HWND";
inline constexpr char kViewTypeEditor[] = "editor";

// ---------------------------------------------------------------------------
// Structs

struct PFactoryInfo {
  // The text arrays have a fixed size that includes the terminator, so vendor holds at most 63
  // characters.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};

struct PClassInfo {
  std::uint8_t cid[16];
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};

// Repeats the fields of PClassInfo at the same offsets and then extends them, so its first 116
// bytes have the same layout.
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

// Only name, vendor, version and sdkVersion are UTF-16; category and subCategories stay 8-bit, so
// a copy from PClassInfo2 must convert some fields and not others.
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

// The three integers end at byte 12 and sampleRate needs 8-byte alignment, so four bytes of
// padding put it at 16.
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  double sampleRate;
};

struct AudioBusBuffers {
  int32 numChannels;
  // One bit per channel, bit 0 for the first; a set bit tells the reader that the channel is
  // silent.
  uint64 silenceFlags;
  // Nothing in this struct says which pointer is in use: that is symbolicSampleSize in the
  // ProcessData around it. Reading the wrong member would treat floats as doubles and run past the
  // buffer.
  union {
    float** channelBuffers32;
    double** channelBuffers64;
  };
};

class IParameterChanges;
class IEventList;
struct ProcessContext;

// numInputs and numOutputs count buses, not channels, and give the lengths of the inputs and
// outputs arrays. Each bus has its own channel count.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  // May be null when the host supplies no transport information, so test it before reading state.
  ProcessContext* processContext;
};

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

struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // The number of steps between states, one less than the states themselves: 0 is continuous, 1 is
  // a two-state switch.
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

// Not a prefix of NoteOnEvent: velocity comes before noteId and tuning is last, while a note-on
// has tuning before velocity. Reading one through the other would mix up the fields.
struct NoteOffEvent {
  int16 channel;
  int16 pitch;
  float velocity;
  int32 noteId;
  float tuning;
};

struct DataEvent {
  uint32 size;
  uint32 type;
  // Copying the event copies this pointer and not the bytes, so the copy depends on the sender's
  // buffer.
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

struct ScaleEvent {
  int16 root;
  int16 mask;
  uint16 textLen;
  const char16* text;
};

struct LegacyMIDICCOutEvent {
  uint8 controlNumber;
  int8 channel;
  // int8 is plain char here, whose sign depends on the platform, so convert explicitly before
  // comparing or widening.
  int8 value;
  int8 value2;
};

struct Event {
  int32 busIndex;
  int32 sampleOffset;
  double ppqPosition;
  uint16 flags;
  uint16 type;
  // The members with pointers or doubles shape the layout even where only notes are read. The
  // fields before the union end at byte 20, and their 8-byte alignment moves it to 24; without
  // them a note would start at 20 and host events would be misread.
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

struct Chord {
  uint8 keyNote;
  uint8 rootNote;
  int16 chordMask;
};

// Hosts fill this in by offset, so fields that go unread must still keep their place and type. The
// last one ends at byte 108, and the 8-byte alignment rounds the size up to 112.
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

// Holds edges, not a size: width is right minus left, height is bottom minus top.
struct ViewRect {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;
};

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
// Layout checks: 64-bit Linux and Windows share every layout; 32-bit Windows
// differs where a pointer is involved.

static_assert(sizeof(Uid) == 16 && alignof(Uid) == 1);
// The sizes are sums that can be checked by hand: 64 + 256 + 128 bytes of text and 4 of flags make
// 452. If one of these checks fails, the declaration no longer fits the interface, so the number
// is not the thing to adjust.
static_assert(sizeof(PFactoryInfo) == 452 && alignof(PFactoryInfo) == 4);
static_assert(sizeof(PClassInfo) == 116 && alignof(PClassInfo) == 4);
static_assert(sizeof(PClassInfo2) == 440 && alignof(PClassInfo2) == 4);
static_assert(sizeof(PClassInfoW) == 696 && alignof(PClassInfoW) == 4);
static_assert(offsetof(PClassInfoW, sdkVersion) == 568);
static_assert(sizeof(ProcessSetup) == 24 && alignof(ProcessSetup) == 8);
static_assert(sizeof(BusInfo) == 276 && alignof(BusInfo) == 4);
static_assert(offsetof(BusInfo, busType) == 268);
static_assert(sizeof(RoutingInfo) == 12 && alignof(RoutingInfo) == 4);
static_assert(sizeof(ParameterInfo) == 792 && alignof(ParameterInfo) == 8);
// A String128 takes 256 bytes, so the id and three strings end at 772, and stepCount fills the gap
// to 776 without padding.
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
static_assert(sizeof(AudioBusBuffers) == 24 && alignof(AudioBusBuffers) == 8);
static_assert(offsetof(AudioBusBuffers, channelBuffers32) == 16);
// Five integers take 20 bytes, padding brings that to 24, and seven 8-byte pointers make 80.
static_assert(sizeof(ProcessData) == 80 && alignof(ProcessData) == 8);
static_assert(offsetof(ProcessData, inputs) == 24);
static_assert(offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(DataEvent) == 16 && alignof(DataEvent) == 8);
static_assert(sizeof(NoteExpressionValueEvent) == 16 && alignof(NoteExpressionValueEvent) == 8);
static_assert(sizeof(NoteExpressionTextEvent) == 24 && alignof(NoteExpressionTextEvent) == 8);
static_assert(sizeof(ChordEvent) == 16 && alignof(ChordEvent) == 8);
static_assert(sizeof(ScaleEvent) == 16 && alignof(ScaleEvent) == 8);
// The union starts at 24 and its largest member, NoteExpressionTextEvent, adds another 24.
static_assert(sizeof(Event) == 48 && alignof(Event) == 8);
static_assert(offsetof(Event, noteOn) == 24);
#endif

}  // namespace fw::vst3
