// Our declarations of the CLAP 1.2.2 binary interface: the entry, the
// factory, the plug-in and host tables, processing, events, and the
// extensions the wrapper speaks. Layouts are checked at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw::clap {

extern "C" {

using clap_id = std::uint32_t;
// No valid object carries this id; it stands for "none" where an id field has nothing to name,
// such as in_place_pair in clap_audio_port_info.
inline constexpr clap_id CLAP_INVALID_ID = 0xFFFFFFFFu;
// Sizes of the char arrays embedded in the info structs, terminating NUL included, so a name holds
// at most 255 bytes of text. They are part of the layout: changing one moves each field after the
// array.
inline constexpr std::size_t CLAP_NAME_SIZE = 256;
inline constexpr std::size_t CLAP_PATH_SIZE = 1024;

struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};
// clap_entry and the plug-in descriptor both carry this version, so it may change only together
// with the layouts and constants below.
inline constexpr clap_version kClapVersion{1, 2, 2};

// The host finds this table through the exported symbol clap_entry. It calls init first, then
// get_factory, and deinit last; get_factory returns an untyped pointer whose real type follows
// from the id passed in.
struct clap_plugin_entry {
  clap_version clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

// The host keeps reading these strings through the pointers, so their storage must outlive the
// plug-in's use. The features array has no count and ends at a null pointer.
struct clap_plugin_descriptor {
  clap_version clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;
};

// The host hands the plug-in a pointer to this table, and the plug-in passes the same pointer back
// as the first argument of each call. host_data belongs to the host.
struct clap_host {
  clap_version clap_version;
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  // Returns null for an extension the host lacks. The result is untyped, so the caller must cast
  // it to the table that belongs to the id, for example clap_host_params for CLAP_EXT_PARAMS.
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  void (*request_callback)(const clap_host* host);
};

// Declared ahead because clap_plugin::process takes a pointer to it, while its definition needs
// the event types further down.
struct clap_process;

// One instance as the host sees it; plugin_data is the plug-in's own pointer, by which the
// callbacks find their object. The order of calls is init, activate, start_processing, process for
// each block, stop_processing, deactivate, destroy.
struct clap_plugin {
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  // The two frame counts bound frames_count in the process calls that follow until deactivate, so
  // buffers can be allocated here rather than on the audio thread.
  bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                   std::uint32_t max_frames_count);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  // Returns one of the CLAP_PROCESS_ codes below.
  std::int32_t (*process)(const clap_plugin* plugin, const clap_process* process);
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

inline constexpr char CLAP_PLUGIN_FACTORY_ID[] = "clap.plugin-factory";

// The table is passed back as the argument of its own functions, which is how an implementation
// with no globals finds its state. create_plugin returns null on failure.
struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory,
                                                         std::uint32_t index);
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

// Processing.
inline constexpr std::int32_t CLAP_PROCESS_ERROR = 0;
// The nonzero codes all mean that the block was processed. They differ in what the host may do
// next: keep calling, keep calling until the output is quiet, play out the tail, or pause until
// new events or audio arrive.
inline constexpr std::int32_t CLAP_PROCESS_CONTINUE = 1;
inline constexpr std::int32_t CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2;
inline constexpr std::int32_t CLAP_PROCESS_TAIL = 3;
inline constexpr std::int32_t CLAP_PROCESS_SLEEP = 4;

// Must stay the first member of each event, since lists pass events as pointers to this header. A
// reader checks space_id and type before casting to the full struct; size counts the whole event,
// header included, so a note event has size 40. time is a frame offset within the block.
struct clap_event_header {
  std::uint32_t size;
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;
inline constexpr std::uint32_t CLAP_EVENT_IS_LIVE = 1u << 0;
inline constexpr std::uint32_t CLAP_EVENT_DONT_RECORD = 1u << 1;

// These numbers have meaning only together with CLAP_CORE_EVENT_SPACE_ID; another space may use
// the same number for a different event.
inline constexpr std::uint16_t CLAP_EVENT_NOTE_ON = 0;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_OFF = 1;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_CHOKE = 2;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_END = 3;
inline constexpr std::uint16_t CLAP_EVENT_NOTE_EXPRESSION = 4;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_VALUE = 5;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_MOD = 6;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_GESTURE_BEGIN = 7;
inline constexpr std::uint16_t CLAP_EVENT_PARAM_GESTURE_END = 8;
inline constexpr std::uint16_t CLAP_EVENT_TRANSPORT = 9;
inline constexpr std::uint16_t CLAP_EVENT_MIDI = 10;
inline constexpr std::uint16_t CLAP_EVENT_MIDI_SYSEX = 11;
inline constexpr std::uint16_t CLAP_EVENT_MIDI2 = 12;

// Serves the on, off, choke and end types alike. A value of -1 in note_id, port_index, channel or
// key is a wildcard, so a note-off with key -1 is not limited to one key. velocity runs from 0 to
// 1 rather than 0 to 127.
struct clap_event_note {
  clap_event_header header;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
};

// Addresses notes by the same four fields as clap_event_note, with the same wildcards;
// expression_id selects what value changes.
struct clap_event_note_expression {
  clap_event_header header;
  std::int32_t expression_id;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// cookie is the pointer the plug-in gave in clap_param_info, returned to save a lookup. It may be
// null, and then param_id has to be looked up. value is in the parameter's own range from
// min_value to max_value, not normalised.
struct clap_event_param_value {
  clap_event_header header;
  clap_id param_id;
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// Same layout as clap_event_param_value, but amount is an offset on top of the current value and
// does not replace it. Reading one as the other would compile and run, so the type must be checked
// first.
struct clap_event_param_mod {
  clap_event_header header;
  clap_id param_id;
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double amount;
};

// Sent by the plug-in around the value events of one user edit, so that the host can tell a drag
// from separate changes.
struct clap_event_param_gesture {
  clap_event_header header;
  clap_id param_id;
};

inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_TEMPO = 1u << 0;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2;
inline constexpr std::uint32_t CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_PLAYING = 1u << 4;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_RECORDING = 1u << 5;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6;
inline constexpr std::uint32_t CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7;
// Positions in beats and seconds are fixed point with 31 fraction bits: 1.5 beats is stored as
// 3221225472, and dividing by the factor as a double gives 1.5 back.
inline constexpr std::int64_t CLAP_BEATTIME_FACTOR = std::int64_t{1} << 31;
inline constexpr std::int64_t CLAP_SECTIME_FACTOR = std::int64_t{1} << 31;

// flags tells which fields hold data: tempo only with CLAP_TRANSPORT_HAS_TEMPO, the beat fields
// only with HAS_BEATS_TIMELINE, tsig_num and tsig_denom only with HAS_TIME_SIGNATURE. Fields
// ending in _beats or _seconds, and bar_start, use the fixed-point factors above.
struct clap_event_transport {
  clap_event_header header;
  std::uint32_t flags;
  std::int64_t song_pos_beats;
  std::int64_t song_pos_seconds;
  double tempo;
  // Tempo change per frame, which holds until the next transport event.
  double tempo_inc;
  std::int64_t loop_start_beats;
  std::int64_t loop_end_beats;
  std::int64_t loop_start_seconds;
  std::int64_t loop_end_seconds;
  std::int64_t bar_start;
  std::int32_t bar_number;
  std::uint16_t tsig_num;
  std::uint16_t tsig_denom;
};

struct clap_event_midi {
  clap_event_header header;
  std::uint16_t port_index;
  std::uint8_t data[3];
};

// buffer points outside the event, so copying the struct does not copy the message. On input the
// bytes are valid only during the call that delivers them; keep a copy for later use.
struct clap_event_midi_sysex {
  clap_event_header header;
  std::uint16_t port_index;
  const std::uint8_t* buffer;
  std::uint32_t size;
};

struct clap_event_midi2 {
  clap_event_header header;
  std::uint16_t port_index;
  std::uint32_t data[4];
};

// A list owned by the host, read by index from 0 to size() - 1 and ordered by header.time. The
// pointers from get stay the host's and must not be kept after the call.
struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events* list);
  const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

// try_push copies the event, so it may live on the caller's stack. It returns false when the list
// cannot take it, and events must be pushed in order of time.
struct clap_output_events {
  void* ctx;
  bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// One of data32 and data64 is in use, each an array of channel_count channel pointers. Bit n of
// constant_mask says that channel n holds one value throughout: 3 marks both channels of a stereo
// buffer. It is a hint, and the samples must still be written.
struct clap_audio_buffer {
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  std::uint64_t constant_mask;
};

// steady_time is -1 when the host has no running frame counter, and transport is null when it has
// no timeline. The buffer arrays have one entry per port, as counted by audio_inputs_count and
// audio_outputs_count.
struct clap_process {
  std::int64_t steady_time;
  std::uint32_t frames_count;
  const clap_event_transport* transport;
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

// audio-ports
inline constexpr char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
inline constexpr char CLAP_PORT_STEREO[] = "stereo";
inline constexpr std::uint32_t CLAP_AUDIO_PORT_IS_MAIN = 1;

// port_type is compared as text, not by address. in_place_pair names the port on the other side
// that may share its buffer, or is CLAP_INVALID_ID when there is none.
struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  clap_id in_place_pair;
};

// Inputs and outputs are numbered separately, each from 0, with is_input choosing the side. get
// fills the caller's struct and returns false if it cannot.
struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input,
              clap_audio_port_info* info);
};

// note-ports
inline constexpr char CLAP_EXT_NOTE_PORTS[] = "clap.note-ports";
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_CLAP = 1u << 0;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI = 1u << 1;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI_MPE = 1u << 2;
inline constexpr std::uint32_t CLAP_NOTE_DIALECT_MIDI2 = 1u << 3;

// supported_dialects is a mask, while preferred_dialect is a single bit out of it: a port taking
// CLAP and MIDI has mask 3 and might prefer 1.
struct clap_note_port_info {
  clap_id id;
  std::uint32_t supported_dialects;
  std::uint32_t preferred_dialect;
  char name[CLAP_NAME_SIZE];
};

struct clap_plugin_note_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input,
              clap_note_port_info* info);
};

// params
inline constexpr char CLAP_EXT_PARAMS[] = "clap.params";
// Bits 0, 5 and 10, so the values are 1, 32 and 1024. The positions are fixed by CLAP; do not
// renumber them to close the gaps.
inline constexpr std::uint32_t CLAP_PARAM_IS_STEPPED = 1u << 0;
inline constexpr std::uint32_t CLAP_PARAM_IS_AUTOMATABLE = 1u << 5;
inline constexpr std::uint32_t CLAP_PARAM_IS_MODULATABLE = 1u << 10;
inline constexpr std::uint32_t CLAP_PARAM_RESCAN_VALUES = 1u << 0;
inline constexpr std::uint32_t CLAP_PARAM_RESCAN_TEXT = 1u << 1;
inline constexpr std::uint32_t CLAP_PARAM_RESCAN_INFO = 1u << 2;
// Covers changes to the parameter list itself and may be sent only while the plug-in is
// deactivated.
inline constexpr std::uint32_t CLAP_PARAM_RESCAN_ALL = 1u << 3;

// id is what hosts store in automation and projects, so it must stay the same between sessions;
// the index passed to get_info need not. min_value, max_value and default_value are plain values.
struct clap_param_info {
  clap_id id;
  std::uint32_t flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
};

struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* info);
  bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
  // out_buffer_capacity includes the terminating NUL, so longer text has to be cut to fit.
  bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  // Carries parameter events when no process call does, and never runs at the same time as
  // process.
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in,
                const clap_output_events* out);
};

struct clap_host_params {
  void (*rescan)(const clap_host* host, std::uint32_t flags);
  void (*clear)(const clap_host* host, clap_id param_id, std::uint32_t flags);
  // Asks for a later flush or process call, by which the plug-in can send changes made while no
  // audio runs.
  void (*request_flush)(const clap_host* host);
};

// state
inline constexpr char CLAP_EXT_STATE[] = "clap.state";

// read may deliver fewer bytes than asked, so callers loop until they have enough. It returns 0 at
// the end of the data and -1 on an error.
struct clap_istream {
  void* ctx;
  std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};

// As with read, a short count is no failure: go on from the first unwritten byte. -1 is an error.
struct clap_ostream {
  void* ctx;
  std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

// Tells the host that the state changed and needs saving; a parameter change implies this by
// itself.
struct clap_host_state {
  void (*mark_dirty)(const clap_host* host);
};

// render
inline constexpr char CLAP_EXT_RENDER[] = "clap.render";
inline constexpr std::int32_t CLAP_RENDER_REALTIME = 0;
inline constexpr std::int32_t CLAP_RENDER_OFFLINE = 1;

// set takes one of the two modes above and returns false if the mode could not be applied.
struct clap_plugin_render {
  bool (*has_hard_realtime_requirement)(const clap_plugin* plugin);
  bool (*set)(const clap_plugin* plugin, std::int32_t mode);
};

// gui
inline constexpr char CLAP_EXT_GUI[] = "clap.gui";
inline constexpr char CLAP_WINDOW_API_X11[] = "x11";
inline constexpr char CLAP_WINDOW_API_WIN32[] = "win32";

// api says which union member to read, and it is compared as text. On Windows unsigned long has 4
// bytes, but the pointers keep the union at 8 on both platforms.
struct clap_window {
  const char* api;
  union {
    void* cocoa;
    unsigned long x11;
    void* win32;
    void* ptr;
  };
};

// The aspect ratio counts only when preserve_aspect_ratio is set, and is given as two integers,
// such as 16 and 9.
struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

// create comes before the sizing, parenting and show calls, and destroy ends them. An embedded
// window gets set_parent; a floating one gets set_transient and suggest_title instead.
struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  // width and height are read and written: the proposed size goes in, and the nearest size the
  // plug-in can take comes out, ready for set_size.
  bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

// A true result from request_resize means the request was accepted, not that the window already
// has the new size. closed with was_destroyed set is followed by the host calling destroy.
struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  void (*closed)(const clap_host* host, bool was_destroyed);
};

// timer-support and posix-fd-support
inline constexpr char CLAP_EXT_TIMER_SUPPORT[] = "clap.timer-support";
inline constexpr char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";
// Combined as a mask when registering a descriptor, and passed to on_fd to say which conditions
// hold.
inline constexpr std::uint32_t CLAP_POSIX_FD_READ = 1u << 0;
inline constexpr std::uint32_t CLAP_POSIX_FD_WRITE = 1u << 1;
inline constexpr std::uint32_t CLAP_POSIX_FD_ERROR = 1u << 2;

struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin* plugin, clap_id timer_id);
};

// register_timer writes the new id through timer_id; on_timer later receives that id, and
// unregister_timer needs it.
struct clap_host_timer_support {
  bool (*register_timer)(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host* host, clap_id timer_id);
};

struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin* plugin, int fd, std::uint32_t flags);
};

// Registration does not hand over the descriptor: the plug-in still closes it, after
// unregister_fd.
struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*modify_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*unregister_fd)(const clap_host* host, int fd);
};

// thread-check and log (host side only)
inline constexpr char CLAP_EXT_THREAD_CHECK[] = "clap.thread-check";
inline constexpr char CLAP_EXT_LOG[] = "clap.log";
inline constexpr std::int32_t CLAP_LOG_DEBUG = 0;
inline constexpr std::int32_t CLAP_LOG_INFO = 1;
inline constexpr std::int32_t CLAP_LOG_WARNING = 2;
inline constexpr std::int32_t CLAP_LOG_ERROR = 3;
inline constexpr std::int32_t CLAP_LOG_FATAL = 4;
inline constexpr std::int32_t CLAP_LOG_HOST_MISBEHAVING = 5;

// Each function answers for the thread that calls it.
struct clap_host_thread_check {
  bool (*is_main_thread)(const clap_host* host);
  bool (*is_audio_thread)(const clap_host* host);
};

struct clap_host_log {
  void (*log)(const clap_host* host, std::int32_t severity, const char* msg);
};

}  // extern "C"

// Layouts on x86-64, Linux and Windows alike (the X11 window id aside).
#define FW_CLAP_LAYOUT(type, size, align) \
  static_assert(sizeof(type) == (size) && alignof(type) == (align), #type)
// Each line stops the build if a field is added, dropped or resized so that the size or alignment
// changes. A swap of equal-sized fields passes here; the offset checks below catch some of those.
FW_CLAP_LAYOUT(clap_version, 12, 4);
FW_CLAP_LAYOUT(clap_plugin_entry, 40, 8);
FW_CLAP_LAYOUT(clap_plugin_factory, 24, 8);
FW_CLAP_LAYOUT(clap_plugin_descriptor, 88, 8);
FW_CLAP_LAYOUT(clap_plugin, 96, 8);
FW_CLAP_LAYOUT(clap_host, 88, 8);
FW_CLAP_LAYOUT(clap_process, 64, 8);
FW_CLAP_LAYOUT(clap_audio_buffer, 32, 8);
FW_CLAP_LAYOUT(clap_event_header, 16, 4);
FW_CLAP_LAYOUT(clap_event_note, 40, 8);
FW_CLAP_LAYOUT(clap_event_note_expression, 40, 8);
FW_CLAP_LAYOUT(clap_event_param_value, 56, 8);
FW_CLAP_LAYOUT(clap_event_param_mod, 56, 8);
FW_CLAP_LAYOUT(clap_event_param_gesture, 20, 4);
FW_CLAP_LAYOUT(clap_event_transport, 104, 8);
// The three data bytes end at 21, and the header's alignment of 4 rounds the size up to 24.
FW_CLAP_LAYOUT(clap_event_midi, 24, 4);
FW_CLAP_LAYOUT(clap_event_midi_sysex, 40, 8);
FW_CLAP_LAYOUT(clap_event_midi2, 36, 4);
FW_CLAP_LAYOUT(clap_input_events, 24, 8);
FW_CLAP_LAYOUT(clap_output_events, 16, 8);
FW_CLAP_LAYOUT(clap_istream, 16, 8);
FW_CLAP_LAYOUT(clap_ostream, 16, 8);
FW_CLAP_LAYOUT(clap_audio_port_info, 288, 8);
// Three 4-byte fields and 256 name bytes; with no pointer or double inside, the alignment stays 4.
FW_CLAP_LAYOUT(clap_note_port_info, 268, 4);
FW_CLAP_LAYOUT(clap_param_info, 1320, 8);
FW_CLAP_LAYOUT(clap_window, 16, 8);
FW_CLAP_LAYOUT(clap_gui_resize_hints, 12, 4);
FW_CLAP_LAYOUT(clap_plugin_audio_ports, 16, 8);
FW_CLAP_LAYOUT(clap_plugin_note_ports, 16, 8);
FW_CLAP_LAYOUT(clap_plugin_state, 16, 8);
FW_CLAP_LAYOUT(clap_plugin_render, 16, 8);
FW_CLAP_LAYOUT(clap_host_timer_support, 16, 8);
FW_CLAP_LAYOUT(clap_host_thread_check, 16, 8);
FW_CLAP_LAYOUT(clap_plugin_params, 48, 8);
FW_CLAP_LAYOUT(clap_host_params, 24, 8);
FW_CLAP_LAYOUT(clap_host_posix_fd_support, 24, 8);
// Fifteen function pointers of 8 bytes each.
FW_CLAP_LAYOUT(clap_plugin_gui, 120, 8);
FW_CLAP_LAYOUT(clap_host_gui, 40, 8);
FW_CLAP_LAYOUT(clap_host_state, 8, 8);
FW_CLAP_LAYOUT(clap_plugin_timer_support, 8, 8);
FW_CLAP_LAYOUT(clap_plugin_posix_fd_support, 8, 8);
FW_CLAP_LAYOUT(clap_host_log, 8, 8);
#undef FW_CLAP_LAYOUT

// Twelve version bytes and 4 of padding put the first pointer at 16.
static_assert(offsetof(clap_plugin_entry, init) == 16);
static_assert(offsetof(clap_plugin_descriptor, id) == 16);
static_assert(offsetof(clap_plugin_descriptor, features) == 80);
static_assert(offsetof(clap_host, get_extension) == 56);
static_assert(offsetof(clap_plugin, process) == 72);
static_assert(offsetof(clap_process, transport) == 16);
static_assert(offsetof(clap_process, audio_outputs_count) == 44);
static_assert(offsetof(clap_process, in_events) == 48);
static_assert(offsetof(clap_audio_buffer, constant_mask) == 24);
static_assert(offsetof(clap_event_note, key) == 24);
// key ends at 26, and the double needs a multiple of 8, so 6 bytes of padding follow it.
static_assert(offsetof(clap_event_note, velocity) == 32);
static_assert(offsetof(clap_event_note_expression, value) == 32);
// param_id ends at 20, so 4 bytes of padding come before the pointer.
static_assert(offsetof(clap_event_param_value, cookie) == 24);
static_assert(offsetof(clap_event_param_value, key) == 40);
static_assert(offsetof(clap_event_param_value, value) == 48);
static_assert(offsetof(clap_event_transport, song_pos_beats) == 24);
static_assert(offsetof(clap_event_transport, bar_number) == 96);
static_assert(offsetof(clap_event_transport, tsig_denom) == 102);
// The bytes follow the 2-byte port_index directly, while the 4-byte words of clap_event_midi2
// start at 20.
static_assert(offsetof(clap_event_midi, data) == 18);
static_assert(offsetof(clap_event_midi_sysex, buffer) == 24);
static_assert(offsetof(clap_event_midi2, data) == 20);
static_assert(offsetof(clap_audio_port_info, flags) == 260);
static_assert(offsetof(clap_audio_port_info, port_type) == 272);
static_assert(offsetof(clap_audio_port_info, in_place_pair) == 280);
static_assert(offsetof(clap_note_port_info, name) == 12);
static_assert(offsetof(clap_param_info, name) == 16);
static_assert(offsetof(clap_param_info, module) == 272);
// The name fills 16 to 271 and the module path 272 to 1295, which is already a multiple of 8.
static_assert(offsetof(clap_param_info, min_value) == 1296);
static_assert(offsetof(clap_gui_resize_hints, aspect_ratio_width) == 4);

}  // namespace fw::clap
