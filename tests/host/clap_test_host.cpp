/*
 * Plays the host's side of the CLAP plug-in interface, so that tests can load a plug-in library,
 * drive it and inspect what it did. A bundle opens the library and yields the factory, an instance
 * creates a plug-in from that factory and a host, and each process call hands it events and fresh
 * output buffers. The C callbacks find their C++ object through a context pointer set in its
 * constructor, so these objects must stay at the address where they were built. Requests from the
 * plug-in are recorded or counted, not acted on. Instances must be gone before their bundle, whose
 * destructor unloads the code they run.
 */
#include "tests/host/clap_test_host.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace korvel::test {

// Goes through load, symbol, init and factory in that order and stops at the first failure,
// leaving the reason in error_ instead of throwing.
ClapBundle::ClapBundle(const std::string& path) {
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test, and
  // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = dlerror();
    return;
  }
  entry_ = static_cast<const clap_plugin_entry*>(dlsym(handle_, "clap_entry"));
  if (entry_ == nullptr) {
    error_ = "no clap_entry";
    return;
  }
  if (entry_->clap_version.major < 1 || !entry_->init(path.c_str())) {
    error_ = "init failed";
    // Clearing the entry keeps the destructor from calling deinit after an init that did not
    // succeed; the library itself is still closed.
    entry_ = nullptr;
    return;
  }
  factory_ = static_cast<const clap_plugin_factory*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory_ == nullptr) error_ = "no plug-in factory";
}

ClapBundle::~ClapBundle() {
  // deinit is code inside the library, so it must run before dlclose.
  if (entry_ != nullptr) entry_->deinit();
  if (handle_ != nullptr) dlclose(handle_);
}

EventList::EventList() {
  input_.ctx = this;
  input_.size = [](const clap_input_events* list) -> std::uint32_t {
    return static_cast<std::uint32_t>(static_cast<const EventList*>(list->ctx)->offsets_.size());
  };
  input_.get = [](const clap_input_events* list, std::uint32_t i) -> const clap_event_header* {
    const auto* self = static_cast<const EventList*>(list->ctx);
    if (i >= self->offsets_.size()) return nullptr;
    // Events of different sizes share one byte buffer and are found by offset, since stored
    // pointers would dangle when the buffer grows. The pointer returned here holds only until the
    // list changes.
    return reinterpret_cast<const clap_event_header*>(self->bytes_.data() + self->offsets_[i]);
  };
}

void EventList::clear() {
  bytes_.clear();
  offsets_.clear();
}

// Only builds the event; adding it to a list is a separate step.
clap_event_note EventList::note(std::uint16_t type, std::uint32_t time, int channel, int key,
                                double velocity, int note_id, int port) {
  clap_event_note e{};
  // The fields are size, time, space, type and flags. The size must be that of the whole event,
  // because a reader relies on it to know which struct follows the header.
  e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
  e.note_id = note_id;
  e.port_index = static_cast<std::int16_t>(port);
  e.channel = static_cast<std::int16_t>(channel);
  e.key = static_cast<std::int16_t>(key);
  e.velocity = velocity;
  return e;
}

clap_event_midi EventList::midi(std::uint32_t time, std::uint8_t status, std::uint8_t d1,
                                std::uint8_t d2) {
  clap_event_midi e{};
  e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
  e.port_index = 0;
  e.data[0] = status;
  e.data[1] = d1;
  e.data[2] = d2;
  return e;
}

namespace {

// Value and modulation events share one layout.
template <class Event>
Event param_event(std::uint16_t type, std::uint32_t time, clap_id id, double value) {
  Event e{};
  e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
  e.param_id = id;
  // In CLAP, -1 is the wildcard for note, port, channel and key, so the event addresses the
  // parameter as a whole and not a single voice.
  e.note_id = -1;
  e.port_index = -1;
  e.channel = -1;
  e.key = -1;
  // The choice must be made at compile time: each struct has only one of the two members, so a
  // plain if would not compile.
  if constexpr (std::is_same_v<Event, clap_event_param_mod>)
    e.amount = value;
  else
    e.value = value;
  return e;
}

}  // namespace

clap_event_param_value EventList::param(std::uint32_t time, clap_id id, double value) {
  return param_event<clap_event_param_value>(CLAP_EVENT_PARAM_VALUE, time, id, value);
}

clap_event_param_mod EventList::modulation(std::uint32_t time, clap_id id, double amount) {
  return param_event<clap_event_param_mod>(CLAP_EVENT_PARAM_MOD, time, id, amount);
}

OutputList::OutputList(std::size_t cap) : capacity(cap) {
  // Space is reserved up front so that pushes during processing need not allocate, but at most
  // 4096 entries, so a huge cap does not claim huge memory.
  events_.reserve(std::min<std::size_t>(cap, 4096));
  output_.ctx = this;
  output_.try_push = [](const clap_output_events* list, const clap_event_header* h) -> bool {
    auto* self = static_cast<OutputList*>(list->ctx);
    // A full list refuses the event and keeps what it has, which lets a small cap show how a
    // plug-in copes with a failed push.
    if (self->events_.size() >= self->capacity) return false;
    Event e{h->type, h->time, CLAP_INVALID_ID, 0.0};
    // Type and size are both checked before the cast. Any other event is still recorded, with the
    // invalid id and value 0.
    if (h->type == CLAP_EVENT_PARAM_VALUE && h->size == sizeof(clap_event_param_value)) {
      const auto* v = reinterpret_cast<const clap_event_param_value*>(h);
      e.param_id = v->param_id;
      e.value = v->value;
    } else if ((h->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                h->type == CLAP_EVENT_PARAM_GESTURE_END) &&
               h->size == sizeof(clap_event_param_gesture)) {
      e.param_id = reinterpret_cast<const clap_event_param_gesture*>(h)->param_id;
    }
    self->events_.push_back(e);
    return true;
  };
}

MemoryOStream::MemoryOStream(std::size_t max) : max_per_call(max) {
  stream_.ctx = this;
  stream_.write = [](const clap_ostream* s, const void* buffer,
                     std::uint64_t size) -> std::int64_t {
    auto* self = static_cast<MemoryOStream*>(s->ctx);
    if (self->fail) return -1;
    // Takes at most max_per_call bytes, so the writer has to loop: with a limit of 4, 10 bytes
    // need calls that take 4, 4 and 2.
    const std::size_t n = std::min<std::uint64_t>(size, self->max_per_call);
    self->bytes.append(static_cast<const char*>(buffer), n);
    return static_cast<std::int64_t>(n);
  };
}

MemoryIStream::MemoryIStream(std::string d, std::size_t max)
    : data(std::move(d)), max_per_call(max) {
  stream_.ctx = this;
  stream_.read = [](const clap_istream* s, void* buffer, std::uint64_t size) -> std::int64_t {
    auto* self = static_cast<MemoryIStream*>(s->ctx);
    // An endless stream fills every request with spaces and never reports an end, whatever the
    // data or the per-call limit, so a reader must stop by a bound of its own.
    if (self->endless) {
      std::memset(buffer, ' ', size);
      return static_cast<std::int64_t>(size);
    }
    // pos never passes the size of the data, so the subtraction cannot wrap. Once everything is
    // read n is 0, which CLAP defines as end of stream.
    const std::size_t n =
        std::min<std::uint64_t>({size, self->max_per_call, self->data.size() - self->pos});
    std::memcpy(buffer, self->data.data() + self->pos, n);
    self->pos += n;
    return static_cast<std::int64_t>(n);
  };
}

ClapTestHost& ClapTestHost::self(const clap_host* host) {
  return *static_cast<ClapTestHost*>(host->host_data);
}

ClapTestHost::ClapTestHost() {
  host_.clap_version = kClapVersion;
  host_.host_data = this;
  host_.name = "Korvel test host";
  host_.vendor = "VELLANOR";
  host_.url = "";
  host_.version = "1";
  host_.get_extension = [](const clap_host* h, const char* id) -> const void* {
    ClapTestHost& s = self(h);
    // The offer switches are read at each query, so a test can withhold extensions and change its
    // mind between queries.
    if (!s.offer_extensions || id == nullptr) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &s.params_;
    if (!std::strcmp(id, CLAP_EXT_LOG)) return &s.log_;
    if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &s.thread_check_;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) && s.offer_timer_support) return &s.timer_;
    if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) && s.offer_fd_support) return &s.fd_;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &s.state_;
    return nullptr;
  };
  host_.request_restart = [](const clap_host*) {};
  host_.request_process = [](const clap_host*) {};
  // The request is only counted; a test that wants the callback must call the plug-in's
  // main-thread function itself.
  host_.request_callback = [](const clap_host* h) { ++self(h).callback_requests; };
  params_.rescan = [](const clap_host* h, std::uint32_t flags) {
    ++self(h).rescans;
    self(h).last_rescan_flags = flags;
  };
  params_.clear = [](const clap_host*, clap_id, std::uint32_t) {};
  params_.request_flush = [](const clap_host* h) { ++self(h).flush_requests; };
  log_.log = [](const clap_host* h, std::int32_t, const char* msg) {
    self(h).log.emplace_back(msg);
  };
  thread_check_.is_main_thread = [](const clap_host* h) {
    // pretend_not_main forces a "no" even on the real main thread, to exercise the plug-in's
    // answer to a call from the wrong thread.
    return !self(h).pretend_not_main && std::this_thread::get_id() == self(h).main_thread;
  };
  // Says yes on every thread, so a test can process from its one thread.
  thread_check_.is_audio_thread = [](const clap_host*) { return true; };
  timer_.register_timer = [](const clap_host* h, std::uint32_t, clap_id* id) {
    *id = self(h).next_timer++;
    self(h).timers.push_back(*id);
    return true;
  };
  timer_.unregister_timer = [](const clap_host* h, clap_id id) {
    auto& t = self(h).timers;
    const auto it = std::find(t.begin(), t.end(), id);
    if (it == t.end()) return false;
    t.erase(it);
    return true;
  };
  fd_.register_fd = [](const clap_host* h, int fd, std::uint32_t flags) {
    auto& f = self(h).fds;
    // A descriptor is registered at most once; changing its flags goes through modify_fd, which in
    // turn refuses an unknown one.
    if (std::any_of(f.begin(), f.end(), [fd](const Fd& e) { return e.fd == fd; })) return false;
    f.push_back({fd, flags});
    return true;
  };
  fd_.modify_fd = [](const clap_host* h, int fd, std::uint32_t flags) {
    for (Fd& e : self(h).fds) {
      if (e.fd == fd) {
        e.flags = flags;
        return true;
      }
    }
    return false;
  };
  fd_.unregister_fd = [](const clap_host* h, int fd) {
    auto& f = self(h).fds;
    const auto it = std::find_if(f.begin(), f.end(), [fd](const Fd& e) { return e.fd == fd; });
    if (it == f.end()) return false;
    f.erase(it);
    return true;
  };
  state_.mark_dirty = [](const clap_host*) {};
}

ClapInstance::ClapInstance(const clap_plugin_factory* factory, const ClapTestHost& host,
                           const char* id) {
  // Only creates the plug-in; init and activation are left to the test. A null result is kept, and
  // destroy() accepts it.
  plugin = factory->create_plugin(factory, host.host(), id);
}

ClapInstance::~ClapInstance() {
  destroy();
}

void ClapInstance::destroy() {
  if (plugin != nullptr) plugin->destroy(plugin);
  // Reset so that the destructor, or a second call, does not destroy the plug-in twice.
  plugin = nullptr;
}

std::int32_t ClapInstance::process(std::uint32_t frames, const EventList* in, OutputList* out,
                                   const clap_event_transport* transport, std::uint32_t channels) {
  // Buffers of an unchanged shape are reused, so that a run of calls
  // allocates nothing on the host's side.
  if (audio.size() != channels || (channels > 0 && audio[0].size() != frames)) {
    audio.assign(channels, std::vector<float>(frames));
    // Reshaping may move the sample storage, so the channel pointers are gathered again.
    pointers_.clear();
    for (auto& c : audio) pointers_.push_back(c.data());
  }
  // Every sample starts as the marker, so that one the plug-in leaves unwritten can be told from
  // output.
  for (auto& c : audio) std::fill(c.begin(), c.end(), kMarker);
  clap_audio_buffer buffer{};
  buffer.data32 = pointers_.data();
  buffer.channel_count = channels;
  // All bits start set, so a plug-in that never writes the mask is caught after the call.
  buffer.constant_mask = ~std::uint64_t{0};
  static const EventList empty;
  static OutputList sink;
  // The shared sink is emptied each time; otherwise it would fill up over many calls and begin to
  // refuse events.
  sink.clear();
  clap_process p{};
  p.steady_time = steady_time_;
  p.frames_count = frames;
  p.transport = transport;
  p.audio_outputs = &buffer;
  p.audio_outputs_count = 1;
  p.in_events = (in != nullptr ? in : &empty)->input();
  p.out_events = (out != nullptr ? out : &sink)->output();
  // Advanced after p took the old value, so each block starts where the last one ended: blocks of
  // 64 frames differ by 64.
  steady_time_ += frames;
  const std::int32_t status = plugin->process(plugin, &p);
  // Any bit still set gives -1, which is none of CLAP's own status values, so a test can tell it
  // from the plug-in's answer.
  if (buffer.constant_mask != 0) return -1;  // a stale mask is a fault of its own
  return status;
}

double ClapInstance::rms(std::uint32_t channel, std::uint32_t from, std::uint32_t to) const {
  double sum = 0.0;
  for (std::uint32_t i = from; i < to; ++i) sum += double{audio[channel][i]} * audio[channel][i];
  // The range excludes to, and an empty one gives 0 instead of dividing by zero. Samples 0.5 and
  // -0.5 give 0.5.
  return to > from ? std::sqrt(sum / (to - from)) : 0.0;
}

bool ClapInstance::silent(std::uint32_t from, std::uint32_t to) const {
  // Compares with exact zero, without a tolerance, over all channels; an empty range counts as
  // silent.
  for (const auto& c : audio)
    for (std::uint32_t i = from; i < to; ++i)
      if (c[i] != 0.0f) return false;
  return true;
}

double ClapInstance::param_value(clap_id id) const {
  const auto* params = ext<clap_plugin_params>(CLAP_EXT_PARAMS);
  // Starting from NaN makes an id the plug-in does not fill in fail any equality check, instead of
  // reading as a plausible 0. The plug-in must offer the params extension.
  double v = std::nan("");
  params->get_value(plugin, id, &v);
  return v;
}

}  // namespace korvel::test
