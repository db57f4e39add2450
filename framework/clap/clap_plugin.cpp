/*
 * Implements the plug-in object that the host drives, from creation to destroy. Thunks lead each C
 * callback to a method here; init builds the instance, the edit context and the run loop, and the
 * other methods refuse or do little until then. In process, host events become note events and
 * parameter changes, a block renders them, and the editor's edits go back out. The set of held
 * notes and the processing flag are shared between these calls, so activation and reset must keep
 * them in step with the instance.
 */
#include "framework/clap/clap_plugin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/clap/clap_tables.hpp"
#include "korvel-core/base/numeric.hpp"

namespace fw::clap {
namespace {

// The event behind a header, when the header is of that size at least.
template <class Event>
const Event* as(const clap_event_header* header) {
  // Events are sized by the sender, so a short one yields null instead of a read past its end. A
  // longer one is accepted, and its extra bytes are ignored.
  return header->size >= sizeof(Event) ? reinterpret_cast<const Event*>(header) : nullptr;
}

Transport transport_from(const clap_event_transport* t) {
  Transport out;
  // A null transport means that the host has no timeline to offer, so the defaults of Transport
  // stand.
  if (t == nullptr) return out;
  out.playing = (t->flags & CLAP_TRANSPORT_IS_PLAYING) != 0;
  // Fields are taken only when their flag is set, as the host may leave the others unfilled. The
  // finite check keeps a NaN or infinite tempo out of the plug-in.
  if ((t->flags & CLAP_TRANSPORT_HAS_TEMPO) && std::isfinite(t->tempo)) out.tempo = t->tempo;
  // Song positions are fixed-point integers. Dividing by the factor as a double keeps the
  // fraction: a position of two and a half times the factor becomes 2.5 beats.
  if (t->flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE)
    out.position_beats = static_cast<double>(t->song_pos_beats) / CLAP_BEATTIME_FACTOR;
  if (t->flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE)
    out.position_seconds = static_cast<double>(t->song_pos_seconds) / CLAP_SECTIME_FACTOR;
  return out;
}

// The parameter is an int, so the wildcard -1 arrives as it is and counts as invalid. The same
// holds for keys.
bool valid_channel(int channel) {
  return channel >= 0 && channel < 16;
}
bool valid_key(int key) {
  return key >= 0 && key < 128;
}

}  // namespace

ClapPlugin::ClapPlugin(const PluginDefinition& definition, const clap_plugin_descriptor* descriptor,
                       const clap_host* host)
    : definition_(definition), host_(host) {
  plugin_.desc = descriptor;
  // The way back from the C struct to this object. The host only ever holds a pointer to plugin_,
  // and from() reads this field.
  plugin_.plugin_data = this;
  plugin_.init = thunk<&ClapPlugin::init>;
  plugin_.destroy = thunk<&ClapPlugin::destroy>;
  plugin_.activate = thunk<&ClapPlugin::activate>;
  plugin_.deactivate = thunk<&ClapPlugin::deactivate>;
  plugin_.start_processing = thunk<&ClapPlugin::start_processing>;
  plugin_.stop_processing = thunk<&ClapPlugin::stop_processing>;
  plugin_.reset = thunk<&ClapPlugin::reset>;
  plugin_.process = thunk<&ClapPlugin::process>;
  plugin_.get_extension = thunk<&ClapPlugin::get_extension>;
  plugin_.on_main_thread = thunk<&ClapPlugin::on_main_thread>;
}

ClapPlugin::~ClapPlugin() {
  tag_ = 0;
}

// The caller gets the embedded struct, not the wrapper. Ownership goes to the host with it, and
// destroy ends it with a delete.
const clap_plugin* ClapPlugin::create(const PluginDefinition& definition,
                                      const clap_plugin_descriptor* descriptor,
                                      const clap_host* host) {
  if (!HostProxy::usable(host)) return nullptr;
  auto* wrapper = new ClapPlugin(definition, descriptor, host);
  return &wrapper->plugin_;
}

ClapPlugin* ClapPlugin::from(const clap_plugin* plugin) {
  if (plugin == nullptr || plugin->plugin_data == nullptr) return nullptr;
  auto* self = static_cast<ClapPlugin*>(plugin->plugin_data);
  // The address check turns down a copied struct: its plugin_data still leads here, but it is not
  // this object's own plugin_.
  if (self->tag_ != kTag || &self->plugin_ != plugin) return nullptr;
  return self;
}

bool ClapPlugin::on_main(const char* what) const {
  if (host_.is_main_thread()) return true;
  host_.log(CLAP_LOG_HOST_MISBEHAVING, what);
  return false;
}

bool ClapPlugin::init() {
  // A second init fails because ready() is already true. Otherwise it would replace an instance
  // that may be in use.
  if (!on_main("init called off the main thread") || ready()) return false;
  host_.query_extensions();
  instance_ = std::make_unique<PluginInstance>(definition_);
  edit_ =
      std::make_shared<QueuedEditContext>(instance_->params(), [this] { host_.request_flush(); });
  run_loop_ = std::make_shared<ClapRunLoop>(host_);
  // Set last and with release order, so a thread that acquires the flag as true also sees the
  // objects built above.
  initialized_.store(true, std::memory_order_release);
  return true;
}

void ClapPlugin::destroy() {
  if (!on_main("destroy called off the main thread")) return;
  if (ready()) {
    // Must come before the instance goes, because the window belongs to the instance's editor. It
    // returns early if no GUI was created, hence the separate sweep of the run loop after it.
    gui_destroy();
    run_loop_->unregister_all();
    processing_.store(false);
    instance_->deactivate();  // a host that destroys an active instance
  }
  // Also reached when init never ran, since create has already allocated the wrapper. Nothing may
  // touch a member after this.
  delete this;
}

bool ClapPlugin::activate(double sample_rate, std::uint32_t, std::uint32_t max_frames) {
  if (!on_main("activate called off the main thread") || !ready()) return false;
  if (instance_->is_active()) {
    host_.log(CLAP_LOG_HOST_MISBEHAVING, "activate called while active");
    return false;
  }
  // Checked before the float conversion, which a huge rate would overflow.
  if (!valid_sample_rate(sample_rate)) return false;
  // Notes held in an earlier run are over, and a later wildcard note-off must not find them.
  held_.clear();
  processing_.store(false);
  // The smallest block size is ignored. The largest one is passed on together with the process
  // mode that the instance has at this moment.
  return instance_->activate(
      {static_cast<float>(sample_rate), max_frames, instance_->process_mode()});
}

void ClapPlugin::deactivate() {
  if (!on_main("deactivate called off the main thread") || !ready()) return;
  // Cleared before the instance stops, so that the next start counts as a fresh one and asks for a
  // reset.
  processing_.store(false);
  instance_->deactivate();
}

bool ClapPlugin::start_processing() {
  if (!ready() || !instance_->is_active()) return false;
  // The exchange returns the old state, so only the step from stopped to running asks for a reset.
  // A repeated call leaves the sounding voices alone.
  if (!processing_.exchange(true)) instance_->request_reset();
  return true;
}

void ClapPlugin::stop_processing() {
  if (ready()) processing_.store(false);
}

void ClapPlugin::reset() {
  if (!ready() || !instance_->is_active()) return;
  // The note list goes together with the voices that the reset ends, or wildcard events would
  // release notes that no longer sound.
  held_.clear();
  instance_->request_reset();
}

std::int32_t ClapPlugin::process(const clap_process* p) {
  if (p == nullptr) return CLAP_PROCESS_ERROR;
  // The output: the first port's 32-bit main channels go to the plug-in;
  // every other channel, 64-bit buffers and other ports are zeroed.
  float* const* main = nullptr;
  std::uint32_t main_count = 0;
  // Buffers are prepared before any early return that follows, so the extra channels and ports
  // hold silence even when the plug-in cannot run.
  if (p->audio_outputs != nullptr) {
    for (std::uint32_t port = 0; port < p->audio_outputs_count; ++port) {
      clap_audio_buffer& b = p->audio_outputs[port];
      // Says that no channel is known to be constant. A mask left over from the host could make it
      // read one sample for the whole block.
      b.constant_mask = 0;
      if (port == 0 && b.data32 != nullptr) {
        main = b.data32;
        // With 4 host channels and 2 plug-in channels, 2 are rendered and 2 zeroed. With 1 host
        // channel, 1 is rendered and none is left to zero, so the subtraction below cannot wrap.
        main_count = std::min(b.channel_count, definition_.info.output_channels);
        zero_channels(b.data32 + main_count, b.channel_count - main_count, p->frames_count);
      } else if (b.data32 != nullptr) {
        zero_channels(b.data32, b.channel_count, p->frames_count);
      } else {
        zero_channels(b.data64, b.channel_count, p->frames_count);
      }
    }
  }
  if (!ready()) {
    zero_channels(main, main_count, p->frames_count);
    return CLAP_PROCESS_ERROR;
  }
  // Covers a host that processes without calling start_processing: the first block then does the
  // same switch and asks for the same reset.
  if (instance_->is_active() && !processing_.exchange(true)) instance_->request_reset();
  const Transport transport = transport_from(p->transport);
  PluginInstance::Block block(*instance_, main, main_count, p->frames_count, transport);
  // A busy instance is a passing state, so the host is asked to go on. Otherwise the block could
  // not run and the host gets an error.
  if (!block.running()) return block.busy() ? CLAP_PROCESS_CONTINUE : CLAP_PROCESS_ERROR;
  const clap_input_events* in = p->in_events;
  if (in != nullptr && in->size != nullptr && in->get != nullptr) {
    const std::uint32_t n = in->size(in);
    // Events are added in the order of the host's list, and all of them before finish is called.
    for (std::uint32_t i = 0; i < n; ++i) translate_event(in->get(in, i), block);
  }
  push_gestures(p->out_events);
  switch (block.finish()) {
    case ProcessStatus::keep_alive:
      return CLAP_PROCESS_CONTINUE;
    // Lets the host stop calling once the output has gone quiet, whereas keep_alive asks for
    // further calls regardless.
    case ProcessStatus::normal:
      return CLAP_PROCESS_CONTINUE_IF_NOT_QUIET;
    case ProcessStatus::error:
      break;
  }
  return CLAP_PROCESS_ERROR;
}

// Turns one host event into note events for the block or into a parameter change. Events that are
// too short or from another event space are dropped, because type numbers have a meaning only
// within their space.
void ClapPlugin::translate_event(const clap_event_header* h, PluginInstance::Block& block) {
  if (h == nullptr || h->size < sizeof(clap_event_header) ||
      h->space_id != CLAP_CORE_EVENT_SPACE_ID)
    return;
  switch (h->type) {
    case CLAP_EVENT_NOTE_ON: {
      const auto* e = as<clap_event_note>(h);
      // A note-on has to name its port, channel and key exactly, since a wildcard would not say
      // which note to start.
      if (e == nullptr || (e->port_index != 0) || !valid_channel(e->channel) || !valid_key(e->key))
        return;
      const auto channel = static_cast<std::uint8_t>(e->channel);
      const auto key = static_cast<std::uint8_t>(e->key);
      // The id is remembered with the note because a later release may name the note by its id
      // alone.
      held_.note_on(channel, key, e->note_id);
      block.add({h->time, NoteEventKind::note_on, channel, key,
                 static_cast<float>(korvel::clamp01(e->velocity))});
      return;
    }
    case CLAP_EVENT_NOTE_OFF:
    case CLAP_EVENT_NOTE_CHOKE: {
      const auto* e = as<clap_event_note>(h);
      // Unlike a note-on, a release may leave the port open with -1, which includes port 0.
      if (e == nullptr || (e->port_index != 0 && e->port_index != -1)) return;
      const NoteEventKind kind =
          h->type == CLAP_EVENT_NOTE_OFF ? NoteEventKind::note_off : NoteEventKind::choke;
      const float velocity = static_cast<float>(korvel::clamp01(e->velocity));
      // With both channel and key given, the note id is not compared. The event is passed on even
      // if the note is not in the held list.
      if (valid_channel(e->channel) && valid_key(e->key)) {
        const auto channel = static_cast<std::uint8_t>(e->channel);
        const auto key = static_cast<std::uint8_t>(e->key);
        held_.note_off(channel, key);
        block.add({h->time, kind, channel, key, velocity});
        return;
      }
      // Wildcards (-1): one event per matching held note.
      if ((e->channel != -1 && !valid_channel(e->channel)) || (e->key != -1 && !valid_key(e->key)))
        return;
      // For example, channel -1 with key 60 and no note id, while key 60 is held on channels 0 and
      // 3, gives two events, both with the time and velocity of the original.
      held_.release_matching(e->channel, e->key, e->note_id,
                             [&](std::uint8_t channel, std::uint8_t key) {
                               block.add({h->time, kind, channel, key, velocity});
                             });
      return;
    }
    case CLAP_EVENT_MIDI: {
      const auto* e = as<clap_event_midi>(h);
      if (e == nullptr || e->port_index != 0) return;
      const auto event = decode_midi1(h->time, e->data);
      if (!event) return;
      // MIDI notes enter the same list, so CLAP wildcards reach them too. MIDI has no note ids, so
      // -1 is stored.
      if (event->kind == NoteEventKind::note_on) held_.note_on(event->channel, event->number, -1);
      if (event->kind == NoteEventKind::note_off) held_.note_off(event->channel, event->number);
      block.add(*event);
      return;
    }
    case CLAP_EVENT_PARAM_VALUE:
    case CLAP_EVENT_PARAM_MOD:
      // The event's time is not used: the change takes effect as the list is read, before the
      // block finishes.
      apply_param_event(h);
      return;
    default:
      return;  // expressions, transport updates, sysex, MIDI 2, gestures
  }
}

// Returns pointers to constant tables that outlive the instance. The first five are offered even
// before init, and their methods check ready() where they need the instance.
const void* ClapPlugin::get_extension(const char* id) {
  if (id == nullptr) return nullptr;
  const auto is = [id](const char* name) { return std::strcmp(id, name) == 0; };
  if (is(CLAP_EXT_AUDIO_PORTS)) return &kAudioPortsTable;
  if (is(CLAP_EXT_NOTE_PORTS)) return &kNotePortsTable;
  if (is(CLAP_EXT_PARAMS)) return &kParamsTable;
  if (is(CLAP_EXT_STATE)) return &kStateTable;
  if (is(CLAP_EXT_RENDER)) return &kRenderTable;
  // The editor exists from init on; without one there is no GUI to offer.
  if (ready() && instance_->editor() != nullptr) {
    if (is(CLAP_EXT_GUI)) return &kGuiTable;
    if (is(CLAP_EXT_TIMER_SUPPORT)) return &kTimerTable;
    if (is(CLAP_EXT_POSIX_FD_SUPPORT)) return &kFdTable;
  }
  return nullptr;
}

void ClapPlugin::on_main_thread() {
  if (!on_main("on_main_thread called off the main thread") || !ready()) return;
  // Editor changes that did not fit the queue: let the host read the values.
  if (edit_->take_overflow()) host_.rescan_params(CLAP_PARAM_RESCAN_VALUES);
}

}  // namespace fw::clap
