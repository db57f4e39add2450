// A JACK server of the test's own (jackd with its dummy driver under a
// private server name, so no other server is touched) and small clients of
// the test's own on it: one that sends MIDI messages from its port
// "midi_out", one that records its audio inputs "in_1", "in_2", ... from the
// moment the test asks. Both count time in the server's frames.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

struct _jack_client;
struct _jack_port;

namespace korvel::test {

class JackServer {
 public:
  // Starts `jackd --no-realtime --name <name> -d dummy` at `rate` Hz with
  // periods of `period` frames and waits until it takes clients. ok() is
  // false when jackd is missing or did not come up within 10 s.
  JackServer(std::string name, std::uint32_t rate, std::uint32_t period);
  ~JackServer();  // stops the server and removes what it left in /dev/shm
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Whether the server process still runs and takes a new client.
  bool takes_clients() const;
  // What the server printed so far.
  std::string log() const { return process_->out() + process_->err(); }

 private:
  std::string name_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
};

class JackProbe {
 public:
  // A client `client` of the server `server` with a MIDI output when
  // `midi_out`, and `inputs` audio inputs recorded for at most `seconds`
  // from start_recording() on.
  JackProbe(const std::string& server, const std::string& client, bool midi_out, int inputs,
            double seconds);
  ~JackProbe();
  JackProbe(const JackProbe&) = delete;
  JackProbe& operator=(const JackProbe&) = delete;

  bool ok() const { return client_ != nullptr; }
  double sample_rate() const { return rate_; }
  // The full name of one of this client's ports ("client:in_1").
  std::string port_name(const std::string& port) const;
  // Whether a port of any client exists, and whether two are connected.
  bool port_exists(const std::string& full_name) const;
  bool connected(const std::string& from, const std::string& to) const;
  bool connect(const std::string& from, const std::string& to) const;

  // Sends one MIDI message at the start of the next period; the server's
  // frame time of that period's first frame, once it went out (none when the
  // server ran no period for 10 s).
  std::optional<std::uint32_t> send(std::array<std::uint8_t, 3> message);
  // The frame time of the last period this client ran (the server's clock
  // as its periods advance, however slowly a loaded machine runs them).
  std::uint32_t last_period() const { return last_period_.load(std::memory_order_acquire); }

  // Starts the recording at the next period this client runs and waits for
  // it: that period's frame time (none when the server ran no period for
  // 10 s). Nothing before it is kept, so what went before (a program's
  // start, however long a loaded machine makes it) takes none of its length.
  std::optional<std::uint32_t> start_recording();
  // The recording: the frame time of its first frame, and `count` samples
  // of input `input` (0-based) from frame time `from` on (zeros where
  // nothing was recorded).
  std::optional<std::uint32_t> recording_start() const;
  std::vector<double> recorded(int input, std::uint32_t from, std::size_t count) const;
  // Runs of periods the recording missed (the server skipped this client).
  std::uint32_t missed() const { return missed_.load(std::memory_order_relaxed); }

 private:
  static int process(std::uint32_t frames, void* self);
  int run(std::uint32_t frames) noexcept;

  _jack_client* client_ = nullptr;
  double rate_ = 0.0;
  _jack_port* midi_out_ = nullptr;
  std::vector<_jack_port*> inputs_;
  // MIDI messages to send: the test's thread fills slots and raises
  // `requested_`; the process callback sends them, notes their period's
  // frame time and raises `sent_`.
  static constexpr std::size_t kQueue = 16;
  std::array<std::array<std::uint8_t, 3>, kQueue> queue_{};
  std::array<std::uint32_t, kQueue> sent_at_{};
  std::atomic<std::uint32_t> requested_{0}, sent_{0};
  // The recording, filled by the process callback up to `written_`.
  std::vector<std::vector<float>> tracks_;
  std::atomic<std::size_t> written_{0};
  std::atomic<std::uint32_t> start_{0};
  std::atomic<bool> recording_asked_{false};
  bool started_ = false;  // process callback only
  std::atomic<std::uint32_t> missed_{0};
  std::atomic<std::uint32_t> last_period_{0};
};

}  // namespace korvel::test
