/*
 * Runs the plugin as a JACK client whose library is loaded at run time. open() loads the entry
 * points, activates the client and registers its ports; start() publishes the callback and makes
 * the requested connections. JACK's own thread enters through process() into run(), which clears
 * the outputs, copies the period's MIDI and renders. The main thread and that thread share state
 * through atomics: one publishes the ports, one holds the callback and one records a server
 * shutdown.
 */
#include "platform/jack_device.hpp"

#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>

namespace korvel::platform {
namespace {

// The client library's entry points, looked up once per device. The library
// stays loaded for the rest of the process once loaded: it keeps static
// state of its own beyond its clients.
struct JackApi {
  void* library = nullptr;
// The function list is expanded twice with different meanings of this macro: here each entry
// declares a pointer member with the header's type, and in load() it looks up the symbol of the
// same name. A new entry point needs only one more line in the list.
#define KORVEL_JACK_FN(name) decltype(&::name) name = nullptr;
// clang-format off
#define KORVEL_JACK_FNS \
  KORVEL_JACK_FN(jack_client_open) \
  KORVEL_JACK_FN(jack_client_close) \
  KORVEL_JACK_FN(jack_get_sample_rate) \
  KORVEL_JACK_FN(jack_get_buffer_size) \
  KORVEL_JACK_FN(jack_port_register) \
  KORVEL_JACK_FN(jack_port_get_buffer) \
  KORVEL_JACK_FN(jack_port_name) \
  KORVEL_JACK_FN(jack_set_process_callback) \
  KORVEL_JACK_FN(jack_on_shutdown) \
  KORVEL_JACK_FN(jack_activate) \
  KORVEL_JACK_FN(jack_deactivate) \
  KORVEL_JACK_FN(jack_connect) \
  KORVEL_JACK_FN(jack_get_ports) \
  KORVEL_JACK_FN(jack_free) \
  KORVEL_JACK_FN(jack_midi_get_event_count) \
  KORVEL_JACK_FN(jack_midi_event_get) \
  KORVEL_JACK_FN(jack_set_error_function) \
  KORVEL_JACK_FN(jack_set_info_function)
  // clang-format on
  KORVEL_JACK_FNS
#undef KORVEL_JACK_FN

  bool load(std::string& error) {
    // Loading by name turns an absent library into an error message instead of a program that
    // cannot start. RTLD_NOW resolves its symbols here rather than later on the audio thread.
    library = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      // dlerror() may return null, which must not reach the string concatenation.
      const char* why = dlerror();
      error = std::string("the JACK library libjack.so.0 could not be loaded") +
              (why != nullptr ? std::string(": ") + why : std::string());
      return false;
    }
#define KORVEL_JACK_FN(name)                                      \
  name = reinterpret_cast<decltype(name)>(dlsym(library, #name)); \
  if (name == nullptr) {                                          \
    error = "the JACK library has no " #name;                     \
    return false;                                                 \
  }
    KORVEL_JACK_FNS
#undef KORVEL_JACK_FN
    return true;
  }
};

constexpr std::size_t kMaxMidi = 512;  // MIDI messages taken per period

class JackDevice final : public AudioDevice {
 public:
  // Also cleans up after an open() that failed halfway. If loading failed, client_ is null and the
  // function pointers may be too, so the check must come before the call.
  ~JackDevice() override {
    stop();
    if (client_ != nullptr) api_.jack_client_close(client_);
  }

  bool open(const JackConfig& config, const WarningSink& warn, std::string& error) {
    if (!api_.load(error)) return false;
    // The library's own messages would repeat ours on standard error.
    api_.jack_set_error_function(&JackDevice::quiet);
    api_.jack_set_info_function(&JackDevice::quiet);
    jack_status_t status{};
    client_ = api_.jack_client_open(config.client_name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) {
      // The status is a set of bits, so the server failure is tested with a mask; other failures
      // show the whole value in hexadecimal.
      error = (status & JackServerFailed) != 0
                  ? "the JACK server is not running"
                  : "could not open a JACK client (status 0x" + hex(status) + ")";
      return false;
    }
    rate_ = api_.jack_get_sample_rate(client_);
    frames_ = api_.jack_get_buffer_size(client_);
    config_ = config;
    warn_ = warn;
    // The client is active before its ports exist, so a port can be
    // connected the moment anyone sees it (an inactive client's ports refuse
    // connections). Until the ports are published the process callback
    // touches nothing; until start() it renders silence. start() makes the
    // connections the command line asked for.
    api_.jack_set_process_callback(client_, &JackDevice::process, this);
    api_.jack_on_shutdown(client_, &JackDevice::shutdown, this);
    if (api_.jack_activate(client_) != 0) {
      error = "could not activate the JACK client";
      return false;
    }
    // Set before the ports are registered, so that a failure below still deactivates the client on
    // destruction.
    active_ = true;
    std::uint32_t channels = 0;
    // The array bounds the count: a request for 10 channels registers out_1 to out_8.
    for (std::uint32_t c = 0; c < config.output_channels && c < outputs_.size(); ++c) {
      const std::string name = "out_" + std::to_string(c + 1);
      outputs_[c] = api_.jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsOutput, 0);
      if (outputs_[c] == nullptr) {
        error = "could not register the JACK port " + name;
        return false;
      }
      ++channels;
    }
    midi_in_ =
        api_.jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (midi_in_ == nullptr) {
      error = "could not register the JACK port midi_in";
      return false;
    }
    channels_ = channels;
    // The release store comes after channels_ and the port pointers are written; the acquire load
    // in run() therefore sees them complete.
    ports_ready_.store(true, std::memory_order_release);
    return true;
  }

  double sample_rate() const override { return rate_; }
  std::uint32_t max_frames() const override { return frames_; }
  bool alive() const override { return alive_.load(std::memory_order_acquire); }

  bool start(AudioCallback& callback, std::string& error) override {
    // The client is normally active since open(), so rendering can begin with the next period,
    // before the connections below are made.
    callback_.store(&callback, std::memory_order_release);
    // Reached when start() follows a stop(); a failed activation withdraws the callback again.
    if (!active_) {
      if (api_.jack_activate(client_) != 0) {
        callback_.store(nullptr, std::memory_order_release);
        error = "could not activate the JACK client";
        return false;
      }
      active_ = true;
    }
    if (!connected_) connect_ports();
    connected_ = true;
    return true;
  }
  void stop() override {
    if (!active_) return;
    // Deactivation comes before the callback is withdrawn, so JACK has stopped calling run() by
    // the time the caller may destroy its object. After a server shutdown there is nothing left to
    // deactivate.
    if (alive()) api_.jack_deactivate(client_);
    active_ = false;
    callback_.store(nullptr, std::memory_order_release);
  }

 private:
  static std::string hex(unsigned v) {
    const char* digits = "0123456789abcdef";
    std::string s;
    // Digits are put in front, lowest first: 0x21 gives "1", then "21". The do-while makes zero
    // come out as "0" rather than an empty string.
    do {
      s.insert(s.begin(), digits[v & 15]);
      v >>= 4;
    } while (v != 0);
    return s;
  }

  // A connection someone else made already (the ports take connections
  // from the moment they appear) is no failure.
  void connect(const char* from, const char* to) {
    const int status = api_.jack_connect(client_, from, to);
    // A failed connection only warns, so start() still succeeds and the user can connect the port
    // by hand.
    if (status != 0 && status != EEXIST && warn_)
      warn_(std::string("Could not connect the JACK port ") + from + " to " + to);
  }

  void connect_ports() {
    // Our outputs to the physical playback ports, in order.
    if (const char** ports = api_.jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                                 JackPortIsPhysical | JackPortIsInput)) {
      // Stops at the shorter list: two outputs and four playback ports make two connections, while
      // a single playback port leaves out_2 unconnected. The port list ends with a null pointer.
      for (std::uint32_t c = 0; c < channels_ && ports[c] != nullptr; ++c)
        connect(api_.jack_port_name(outputs_[c]), ports[c]);
      // The list belongs to the caller and has to be released with the library's own function.
      api_.jack_free(ports);
    }
    // Source first, destination second: here our port is the receiving end.
    if (!config_.connect_midi_input.empty())
      connect(config_.connect_midi_input.c_str(), api_.jack_port_name(midi_in_));
    if ((!config_.connect_inputs.empty() || !config_.connect_midi_output.empty()) && warn_)
      warn_("The plugin has no audio inputs and no MIDI output: nothing to connect them to");
  }

  static void quiet(const char*) {}
  static int process(jack_nframes_t frames, void* self) {
    return static_cast<JackDevice*>(self)->run(frames);
  }
  static void shutdown(void* self) {
    // Only sets the flag; alive() then reports false and stop() skips the call to the vanished
    // server.
    static_cast<JackDevice*>(self)->alive_.store(false, std::memory_order_release);
  }

  int run(jack_nframes_t frames) noexcept {
    // Zero tells JACK to keep calling; a non-zero result would remove the client.
    if (!ports_ready_.load(std::memory_order_acquire)) return 0;
    std::array<float*, 8> out{};
    for (std::uint32_t c = 0; c < channels_; ++c) {
      // Port buffers are valid for the current cycle only, so they are fetched anew each period.
      out[c] = static_cast<float*>(api_.jack_port_get_buffer(outputs_[c], frames));
      // JACK does not clear output buffers; without this, a period with no callback would play
      // leftover data, and render() would not get the zeroed samples it is promised.
      std::fill(out[c], out[c] + frames, 0.0f);
    }
    std::size_t count = 0;
    if (void* buffer = api_.jack_port_get_buffer(midi_in_, frames)) {
      const std::uint32_t n = api_.jack_midi_get_event_count(buffer);
      for (std::uint32_t i = 0; i < n && count < kMaxMidi; ++i) {
        jack_midi_event_t e;
        // Longer messages such as system exclusive do not fit MidiMessage. Skipping comes before
        // count advances, so a skipped event takes no slot.
        if (api_.jack_midi_event_get(&e, buffer, i) != 0 || e.size == 0 || e.size > 3) continue;
        MidiMessage& m = midi_[count++];
        // JACK also counts event times in frames from the start of the period, so no conversion is
        // needed.
        m.time = e.time;
        m.data[0] = e.buffer[0];
        // Missing data bytes become zero, since the slot may hold an older message: C0 05 is
        // stored as C0 05 00.
        m.data[1] = e.size > 1 ? e.buffer[1] : 0;
        m.data[2] = e.size > 2 ? e.buffer[2] : 0;
      }
    }
    // Null before start(), in which case the cleared buffers go out as silence.
    if (AudioCallback* cb = callback_.load(std::memory_order_acquire))
      cb->render(out.data(), channels_, frames, {midi_.data(), count});
    return 0;
  }

  JackApi api_;
  jack_client_t* client_ = nullptr;
  std::array<jack_port_t*, 8> outputs_{};
  jack_port_t* midi_in_ = nullptr;
  std::uint32_t channels_ = 0;
  double rate_ = 48000.0;
  std::uint32_t frames_ = 0;
  JackConfig config_;
  WarningSink warn_;
  bool active_ = false;
  bool connected_ = false;                // the connections asked for were made
  std::atomic<bool> ports_ready_{false};  // the ports above are registered
  std::atomic<bool> alive_{true};
  std::atomic<AudioCallback*> callback_{nullptr};
  // A member rather than a local container, so the audio thread fills it without allocating.
  std::array<MidiMessage, kMaxMidi> midi_{};
};

}  // namespace

std::unique_ptr<AudioDevice> open_jack_device(const JackConfig& config, const WarningSink& warn,
                                              std::string& error) {
  auto device = std::make_unique<JackDevice>();
  // On failure the half-open device is destroyed here, which closes its client; error holds the
  // reason.
  if (!device->open(config, warn, error)) return nullptr;
  return device;
}

}  // namespace korvel::platform
