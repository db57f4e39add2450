/*
 * Plays rendered audio through an ALSA PCM, takes MIDI from an ALSA sequencer port, and lists the
 * devices and ports to choose from. Opening settles the format and sizes the buffers; starting
 * then runs two threads. The reader thread turns sequencer events into MIDI messages and pushes
 * them into a ring; the PCM thread empties the ring before each block, has the callback render it,
 * interleaves the channels and writes them. Each thread has its own atomic stop flag, and both are
 * joined before the handles they use are closed.
 */
#include "platform/alsa_device.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/threads.hpp"

namespace korvel::platform {
namespace {

// The PCM thread runs at the voice workers' real-time priority where the
// system allows it, so that the workers it waits for never preempt it.
constexpr int kPcmThreadPriority = 70;

std::string alsa_error(int code) {
  return snd_strerror(code);
}

// The library prints its own diagnostics on standard error; our messages
// carry the reason already.
void quiet(const char*, int, const char*, int, const char*, ...) {}
void silence_library() {
  static const bool once = (snd_lib_error_set_handler(&quiet), true);
  (void)once;
}

// The sequencer port "Korvel" and its reader thread.
class SeqInput {
 public:
  ~SeqInput() {
    // The reader thread uses seq_, so it is joined before the handle is closed.
    stop();
    if (seq_ != nullptr) snd_seq_close(seq_);
  }

  bool open(const AlsaConfig& config, std::string& error) {
    // Non-blocking mode makes snd_seq_event_input return an error once the queue is empty, which
    // is what ends the inner loop of run().
    int r = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK);
    if (r < 0) {
      seq_ = nullptr;
      error = "the ALSA sequencer could not be opened: " + alsa_error(r);
      return false;
    }
    snd_seq_set_client_name(seq_, config.port_name.c_str());
    port_ = snd_seq_create_simple_port(
        seq_, config.port_name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port_ < 0) {
      error = "the ALSA sequencer port could not be created: " + alsa_error(port_);
      return false;
    }
    if (config.midi_input) {
      snd_seq_addr_t from{};
      r = snd_seq_parse_address(seq_, &from, config.midi_input->c_str());
      if (r >= 0) r = snd_seq_connect_from(seq_, port_, from.client, from.port);
      if (r < 0) {
        error =
            "the MIDI input " + *config.midi_input + " could not be connected: " + alsa_error(r);
        return false;
      }
    }
    return true;
  }

  void start(MidiRing& ring) {
    stop_.store(false);
    thread_ = std::thread([this, &ring] { run(ring); });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(MidiRing& ring) {
    const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(std::max(n, 0)));
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    while (!stop_.load(std::memory_order_relaxed)) {
      // The 50 ms timeout bounds how long stop() waits for an idle reader, as setting the flag
      // does not wake the poll.
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      snd_seq_event_t* e = nullptr;
      while (snd_seq_event_input(seq_, &e) >= 0 && e != nullptr) {
        MidiMessage m;
        const std::uint8_t ch = e->data.note.channel & 15;
        switch (e->type) {
          case SND_SEQ_EVENT_NOTEON:
            m = {0,
                 {static_cast<std::uint8_t>(0x90 | ch), e->data.note.note, e->data.note.velocity}};
            break;
          case SND_SEQ_EVENT_NOTEOFF:
            m = {0,
                 {static_cast<std::uint8_t>(0x80 | ch), e->data.note.note, e->data.note.velocity}};
            break;
          case SND_SEQ_EVENT_CONTROLLER:
            m = {0,
                 {static_cast<std::uint8_t>(0xB0 | (e->data.control.channel & 15)),
                  static_cast<std::uint8_t>(e->data.control.param & 127),
                  static_cast<std::uint8_t>(e->data.control.value & 127)}};
            break;
          case SND_SEQ_EVENT_PITCHBEND: {
            // ALSA centres the bend on 0, MIDI on 8192 in two 7-bit halves, low half first: 0
            // becomes 8192, sent as 0 and 64, and -8192 becomes 0 and 0.
            const int v = std::clamp(e->data.control.value + 8192, 0, 16383);
            m = {0,
                 {static_cast<std::uint8_t>(0xE0 | (e->data.control.channel & 15)),
                  static_cast<std::uint8_t>(v & 127), static_cast<std::uint8_t>(v >> 7)}};
            break;
          }
          default:
            // This continues the event loop, past the push, so events of other types are dropped.
            continue;
        }
        ring.push(m);
      }
    }
  }

  snd_seq_t* seq_ = nullptr;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class AlsaDevice final : public AudioDevice {
 public:
  ~AlsaDevice() override {
    // Both threads are joined before the members go: ring_ is declared after seq_ and so is
    // destroyed before it, while a running reader would still push into it.
    stop();
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
  }

  bool open(const AlsaConfig& config, const WarningSink& warn, std::string& error) {
    silence_library();
    int r = snd_pcm_open(&pcm_, config.device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (r < 0) {
      // Cleared so that the destructor does not close a handle that was never opened. Later
      // failures leave pcm_ set, and the destructor closes it.
      pcm_ = nullptr;
      error = "the ALSA device " + config.device + " could not be opened: " + alsa_error(r);
      return false;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    const auto fail = [&](const char* what, int code) {
      error = std::string("the ALSA device ") + config.device + " refused " + what + ": " +
              alsa_error(code);
      return false;
    };
    if ((r = snd_pcm_hw_params_any(pcm_, hw)) < 0) return fail("its configuration", r);
    if ((r = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      return fail("interleaved access", r);
    float_samples_ = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_FLOAT_LE) >= 0;
    if (!float_samples_ && (r = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) < 0)
      return fail("32-bit float and 16-bit samples", r);
    if ((r = snd_pcm_hw_params_set_channels(pcm_, hw, config.channels)) < 0)
      return fail("the channel count", r);
    // The near calls below may change what they are given, so the granted rate and period, not the
    // requested ones, set rate_ and period_ and size the buffers.
    unsigned rate = config.sample_rate;
    if ((r = snd_pcm_hw_params_set_rate_near(pcm_, hw, &rate, nullptr)) < 0)
      return fail("the sample rate", r);
    snd_pcm_uframes_t period = config.period;
    if ((r = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr)) < 0)
      return fail("the period size", r);
    snd_pcm_uframes_t buffer = period * 3;
    if ((r = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)) < 0)
      return fail("the buffer size", r);
    if ((r = snd_pcm_hw_params(pcm_, hw)) < 0) return fail("the parameters", r);
    rate_ = rate;
    period_ = static_cast<std::uint32_t>(std::max<snd_pcm_uframes_t>(period, 1));
    channels_ = config.channels;
    planar_.assign(channels_, std::vector<float>(period_));
    // The callback gets these same pointers for each block, so the vectors in planar_ must not be
    // resized after this.
    for (auto& p : planar_) pointers_.push_back(p.data());
    interleaved_f_.resize(std::size_t{period_} * channels_);
    interleaved_s_.resize(std::size_t{period_} * channels_);

    std::string seq_error;
    seq_ = std::make_unique<SeqInput>();
    if (!seq_->open(config, seq_error)) {
      seq_.reset();
      // Missing MIDI makes the opening fail only when the configuration names an input; otherwise
      // the device plays without it and seq_ stays null, which start() and stop() check.
      if (config.midi_input) {
        error = seq_error;
        return false;
      }
      if (warn) warn("MIDI input is off: " + seq_error);
    }
    return true;
  }

  double sample_rate() const override { return rate_; }
  std::uint32_t max_frames() const override { return period_; }
  bool alive() const override { return alive_.load(std::memory_order_acquire); }

  // Changes nothing while an earlier thread has not been joined. The prepare call makes a PCM that
  // run() dropped ready for writing again. The callback is held by reference and must stay alive
  // until stop() returns.
  bool start(AudioCallback& callback, std::string& error) override {
    if (thread_.joinable()) return true;
    const int r = snd_pcm_prepare(pcm_);
    if (r < 0) {
      error = "the ALSA device could not be prepared: " + alsa_error(r);
      return false;
    }
    stop_.store(false);
    if (seq_) seq_->start(ring_);
    thread_ = std::thread([this, &callback] { run(callback); });
    return true;
  }
  // May be called twice or before start(), since only a joinable thread is joined; the destructor
  // relies on this.
  void stop() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (seq_) seq_->stop();
  }

 private:
  void run(AudioCallback& callback) {
    pthread_setname_np(pthread_self(), "korvel-alsa");
    ::platform::raise_to_realtime(kPcmThreadPriority);
    // Allocated ahead of the loop, so that collecting messages allocates nothing per block. Its
    // size caps the messages one block takes; the rest wait in the ring.
    std::vector<MidiMessage> midi(MidiRing::kCapacity);
    // Devices that take samples faster than real time (the null device) are
    // held to its pace, a few periods ahead at most.
    using Clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_ / rate_));
    auto due = Clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      std::size_t count = 0;
      while (count < midi.size() && ring_.pop(midi[count])) ++count;
      for (auto& p : planar_) std::fill(p.begin(), p.end(), 0.0f);
      callback.render(pointers_.data(), channels_, period_, {midi.data(), count});
      for (std::uint32_t i = 0; i < period_; ++i)
        for (std::uint32_t c = 0; c < channels_; ++c) {
          const float v = planar_[c][i];
          interleaved_f_[std::size_t{i} * channels_ + c] = v;
          // Clipping comes before the scaling because a larger value would not fit 16 bits: 1.5
          // becomes 1.0 and then 32767, and -1.0 gives -32767. The float copy above is not
          // clipped.
          const float clipped = std::fmax(-1.0f, std::fmin(1.0f, v));
          interleaved_s_[std::size_t{i} * channels_ + c] =
              static_cast<std::int16_t>(std::lrint(clipped * 32767.0f));
        }
      snd_pcm_uframes_t done = 0;
      while (done < period_ && !stop_.load(std::memory_order_relaxed)) {
        const void* from = float_samples_
                               ? static_cast<const void*>(interleaved_f_.data() + done * channels_)
                               : static_cast<const void*>(interleaved_s_.data() + done * channels_);
        // A write may take fewer frames than offered, so `done` counts frames and the offsets
        // above multiply it by channels_. After an underrun or a suspend that snd_pcm_recover
        // repairs, the loop offers the same remaining frames again.
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, from, period_ - done);
        if (n >= 0) {
          done += static_cast<snd_pcm_uframes_t>(n);
        } else if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
          alive_.store(false, std::memory_order_release);  // the device is gone
          return;
        }
      }
      due += period;
      const auto now = Clock::now();
      // A late block moves the schedule to now, so lost time is not made up in a burst. With 512
      // frames at 48000 Hz a period is 10.7 ms: a device that takes blocks at once gets three
      // without a wait, then the fourth puts `due` about 42.7 ms after the start, more than three
      // periods ahead, and the thread sleeps until 32 ms before it.
      if (due < now) due = now;
      if (due > now + 3 * period) std::this_thread::sleep_until(due - 3 * period);
    }
    // Discards queued frames instead of draining them, so stopping does not wait for the buffer to
    // play out.
    snd_pcm_drop(pcm_);
  }

  snd_pcm_t* pcm_ = nullptr;
  bool float_samples_ = true;
  double rate_ = 48000.0;
  std::uint32_t period_ = 512;
  std::uint32_t channels_ = 2;
  std::vector<std::vector<float>> planar_;
  std::vector<float*> pointers_;
  std::vector<float> interleaved_f_;
  std::vector<std::int16_t> interleaved_s_;
  std::unique_ptr<SeqInput> seq_;
  MidiRing ring_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> alive_{true};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioDevice> open_alsa_device(const AlsaConfig& config, const WarningSink& warn,
                                              std::string& error) {
  auto device = std::make_unique<AlsaDevice>();
  // On failure the unfinished device is destroyed here, which closes what it had opened; `error`
  // holds the reason.
  if (!device->open(config, warn, error)) return nullptr;
  return device;
}

std::vector<std::string> alsa_pcm_devices(bool playback) {
  silence_library();
  std::vector<std::string> names{"default"};
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
  for (void** h = hints; *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");
    // ALSA gives no IOID for a device that works in both directions, so null fits either list.
    const bool fits = io == nullptr || std::string(io) == (playback ? "Output" : "Input");
    if (name != nullptr && fits && std::find(names.begin(), names.end(), name) == names.end())
      names.emplace_back(name);
    std::free(name);
    std::free(io);
  }
  snd_device_name_free_hint(hints);
  return names;
}

std::vector<std::string> alsa_midi_ports(bool readable) {
  silence_library();
  std::vector<std::string> names;
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return names;
  snd_seq_client_info_t* client = nullptr;
  snd_seq_port_info_t* port = nullptr;
  snd_seq_client_info_alloca(&client);
  snd_seq_port_info_alloca(&port);
  const unsigned want = readable ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                 : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  // The query moves on to the next higher id, so -1 starts the walk at the first client; the port
  // walk below starts the same way.
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(seq, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    if (id == SND_SEQ_CLIENT_SYSTEM) continue;
    snd_seq_port_info_set_client(port, id);
    snd_seq_port_info_set_port(port, -1);
    // A port must have both capabilities in `want`, the direct access and the right to subscribe.
    // Names take the client:port form that snd_seq_parse_address reads, such as "Keys:0".
    while (snd_seq_query_next_port(seq, port) >= 0)
      if ((snd_seq_port_info_get_capability(port) & want) == want)
        names.push_back(std::string(snd_seq_client_info_get_name(client)) + ":" +
                        std::to_string(snd_seq_port_info_get_port(port)));
  }
  snd_seq_close(seq);
  return names;
}

}  // namespace korvel::platform
