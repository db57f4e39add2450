#include "tests/standalone/jack_rig.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

void quiet(const char*) {}

jack_client_t* open_client(const std::string& server, const std::string& name) {
  jack_set_error_function(&quiet);
  jack_set_info_function(&quiet);
  jack_status_t status{};
  return jack_client_open(
      name.c_str(),
      static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName), &status,
      server.c_str());
}

}  // namespace

JackServer::JackServer(std::string name, std::uint32_t rate, std::uint32_t period)
    : name_(std::move(name)) {
  // In sync mode the server waits for every client to finish its period
  // (up to 5 s), so a loaded machine delays periods instead of skipping
  // clients in them.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "jackd", "--no-realtime", "--sync", "--timeout", "5000", "--name", name_, "-d", "dummy", "-r",
      std::to_string(rate), "-p", std::to_string(period)});
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!ok_ && process_->ok() && std::chrono::steady_clock::now() < until) {
    ok_ = takes_clients();
    if (!ok_) std::this_thread::sleep_for(50ms);
  }
}

JackServer::~JackServer() {
  // jackd ends on SIGTERM once its clients have gone or timed out (its 5 s
  // timeout), which a loaded machine stretches; only a server that ends by
  // itself leaves JACK's registry of servers (eight entries for all of a
  // user's servers, an entry of a killed one kept until its name comes
  // again, as these never do), so it is killed only well after that.
  process_->signal(SIGTERM);
  process_->wait(30s);
  // What the server and its clients leave in shared memory is named after
  // the server (a client of a server that went away cannot clean up).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("jack_", 0) == 0 && file.find("_" + name_ + "_") != std::string::npos)
      std::filesystem::remove(entry.path(), ec);
  }
}

bool JackServer::takes_clients() const {
  if (!process_->running()) return false;
  jack_client_t* c = open_client(name_, "korvel-test-ping");
  if (c == nullptr) return false;
  jack_client_close(c);
  return true;
}

JackProbe::JackProbe(const std::string& server, const std::string& client, bool midi_out,
                     int inputs, double seconds) {
  client_ = open_client(server, client);
  if (client_ == nullptr) return;
  rate_ = jack_get_sample_rate(client_);
  if (midi_out)
    midi_out_ =
        jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  for (int i = 0; i < inputs; ++i) {
    const std::string name = "in_" + std::to_string(i + 1);
    inputs_.push_back(
        jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    tracks_.emplace_back(static_cast<std::size_t>(seconds * rate_), 0.0f);
  }
  const bool ports = (!midi_out || midi_out_ != nullptr) &&
                     std::find(inputs_.begin(), inputs_.end(), nullptr) == inputs_.end();
  if (!ports || jack_set_process_callback(client_, &JackProbe::process, this) != 0 ||
      jack_activate(client_) != 0) {
    jack_client_close(client_);
    client_ = nullptr;
  }
}

JackProbe::~JackProbe() {
  if (client_ == nullptr) return;
  jack_deactivate(client_);
  jack_client_close(client_);
}

std::string JackProbe::port_name(const std::string& port) const {
  return std::string(jack_get_client_name(client_)) + ":" + port;
}

bool JackProbe::port_exists(const std::string& full_name) const {
  return jack_port_by_name(client_, full_name.c_str()) != nullptr;
}

bool JackProbe::connected(const std::string& from, const std::string& to) const {
  jack_port_t* port = jack_port_by_name(client_, from.c_str());
  return port != nullptr && jack_port_connected_to(port, to.c_str()) != 0;
}

bool JackProbe::connect(const std::string& from, const std::string& to) const {
  return jack_connect(client_, from.c_str(), to.c_str()) == 0;
}

std::optional<std::uint32_t> JackProbe::send(std::array<std::uint8_t, 3> message) {
  const std::uint32_t n = requested_.load(std::memory_order_relaxed);
  if (n - sent_.load(std::memory_order_acquire) >= kQueue) return std::nullopt;
  queue_[n % kQueue] = message;
  requested_.store(n + 1, std::memory_order_release);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (sent_.load(std::memory_order_acquire) <= n) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return sent_at_[n % kQueue];
}

std::optional<std::uint32_t> JackProbe::start_recording() {
  recording_asked_.store(true, std::memory_order_release);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (written_.load(std::memory_order_acquire) == 0) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return recording_start();
}

std::optional<std::uint32_t> JackProbe::recording_start() const {
  if (written_.load(std::memory_order_acquire) == 0) return std::nullopt;
  return start_.load(std::memory_order_relaxed);
}

std::vector<double> JackProbe::recorded(int input, std::uint32_t from, std::size_t count) const {
  std::vector<double> out(count, 0.0);
  const auto start = recording_start();
  if (!start || input < 0 || static_cast<std::size_t>(input) >= tracks_.size()) return out;
  const std::size_t written = written_.load(std::memory_order_acquire);
  const std::vector<float>& track = tracks_[static_cast<std::size_t>(input)];
  const std::uint32_t offset = from - *start;  // frame times wrap as unsigned numbers
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = std::size_t{offset} + i;
    if (offset <= 0x7FFFFFFFu && at < written) out[i] = track[at];
  }
  return out;
}

int JackProbe::process(std::uint32_t frames, void* self) {
  return static_cast<JackProbe*>(self)->run(frames);
}

int JackProbe::run(std::uint32_t frames) noexcept {
  const std::uint32_t now = jack_last_frame_time(client_);
  last_period_.store(now, std::memory_order_release);
  if (midi_out_ != nullptr) {
    void* buffer = jack_port_get_buffer(midi_out_, frames);
    jack_midi_clear_buffer(buffer);
    std::uint32_t sent = sent_.load(std::memory_order_relaxed);
    const std::uint32_t requested = requested_.load(std::memory_order_acquire);
    for (; sent != requested; ++sent) {
      jack_midi_event_write(buffer, 0, queue_[sent % kQueue].data(), 3);
      sent_at_[sent % kQueue] = now;
    }
    sent_.store(sent, std::memory_order_release);
  }
  if (tracks_.empty()) return 0;
  if (!started_) {
    if (!recording_asked_.load(std::memory_order_acquire)) return 0;
    start_.store(now, std::memory_order_relaxed);
    started_ = true;
  }
  // Each period goes where its frame time says, so a period this client
  // missed leaves a gap of zeros rather than shifting what follows.
  std::size_t written = written_.load(std::memory_order_relaxed);
  const std::size_t at = now - start_.load(std::memory_order_relaxed);
  if (at < tracks_[0].size()) {
    const std::size_t n = std::min<std::size_t>(frames, tracks_[0].size() - at);
    for (std::size_t c = 0; c < inputs_.size(); ++c) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(inputs_[c], frames));
      std::copy(in, in + n, tracks_[c].begin() + static_cast<std::ptrdiff_t>(at));
    }
    missed_.fetch_add(at > written ? 1 : 0, std::memory_order_relaxed);
    written_.store(at + n, std::memory_order_release);
  }
  return 0;
}

}  // namespace korvel::test
