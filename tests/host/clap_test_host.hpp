// A CLAP host of our own for tests and benchmarks, on the framework's CLAP
// declarations: loads a bundle with dlopen (or takes a factory in process),
// offers the host extensions the wrapper uses and records what the plug-in
// asks of them, and builds event lists, streams and audio buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/clap/clap_abi.hpp"

namespace korvel::test {

using namespace fw::clap;

// An opened bundle: its entry, initialised, and its plug-in factory.
class ClapBundle {
 public:
  explicit ClapBundle(const std::string& path);
  ~ClapBundle();
  ClapBundle(const ClapBundle&) = delete;
  ClapBundle& operator=(const ClapBundle&) = delete;

  bool ok() const { return factory_ != nullptr; }
  const std::string& error() const { return error_; }
  const clap_plugin_entry* entry() const { return entry_; }
  const clap_plugin_factory* factory() const { return factory_; }

 private:
  void* handle_ = nullptr;
  const clap_plugin_entry* entry_ = nullptr;
  const clap_plugin_factory* factory_ = nullptr;
  std::string error_;
};

// Events in one list, as the host hands them over (time order is the
// caller's business).
class EventList {
 public:
  EventList();
  template <class Event>
  void add(const Event& event) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + (sizeof(Event) + 7) / 8 * 8);  // keeps every event 8-byte aligned
    std::memcpy(bytes_.data() + at, &event, sizeof(Event));
    offsets_.push_back(at);
  }
  void clear();
  std::size_t size() const { return offsets_.size(); }
  const clap_input_events* input() const { return &input_; }

  static clap_event_note note(std::uint16_t type, std::uint32_t time, int channel, int key,
                              double velocity = 1.0, int note_id = -1, int port = 0);
  static clap_event_midi midi(std::uint32_t time, std::uint8_t status, std::uint8_t d1,
                              std::uint8_t d2);
  static clap_event_param_value param(std::uint32_t time, clap_id id, double value);
  static clap_event_param_mod modulation(std::uint32_t time, clap_id id, double amount);

 private:
  std::vector<unsigned char> bytes_;
  std::vector<std::size_t> offsets_;
  clap_input_events input_{};
};

// What the plug-in pushed, copied; refuses pushes beyond `capacity`.
class OutputList {
 public:
  explicit OutputList(std::size_t capacity = 1u << 20);
  void clear() { events_.clear(); }
  const clap_output_events* output() const { return &output_; }
  struct Event {
    std::uint16_t type;
    std::uint32_t time;
    clap_id param_id;
    double value;
  };
  const std::vector<Event>& events() const { return events_; }
  std::size_t capacity = 0;

 private:
  std::vector<Event> events_;
  clap_output_events output_{};
};

class MemoryOStream {
 public:
  explicit MemoryOStream(std::size_t max_per_call = 1u << 30);
  const clap_ostream* stream() const { return &stream_; }
  std::string bytes;
  std::size_t max_per_call;
  bool fail = false;

 private:
  clap_ostream stream_{};
};

class MemoryIStream {
 public:
  explicit MemoryIStream(std::string data, std::size_t max_per_call = 1u << 30);
  const clap_istream* stream() const { return &stream_; }
  std::string data;
  std::size_t pos = 0;
  std::size_t max_per_call;
  bool endless = false;  // a broken host stream that never ends

 private:
  clap_istream stream_{};
};

class ClapTestHost {
 public:
  ClapTestHost();
  const clap_host* host() const { return &host_; }

  // The thread-check extension calls this thread the main thread;
  // `pretend_not_main` makes every thread another one.
  std::thread::id main_thread = std::this_thread::get_id();
  bool pretend_not_main = false;
  bool offer_extensions = true;

  int rescans = 0;
  std::uint32_t last_rescan_flags = 0;
  int flush_requests = 0;
  int callback_requests = 0;
  std::vector<std::string> log;
  std::vector<clap_id> timers;  // registered, in order
  clap_id next_timer = 1;
  bool offer_fd_support = true;
  bool offer_timer_support = true;
  struct Fd {
    int fd;
    std::uint32_t flags;
  };
  std::vector<Fd> fds;  // registered, in order

 private:
  static ClapTestHost& self(const clap_host* host);
  clap_host host_{};
  clap_host_params params_{};
  clap_host_log log_{};
  clap_host_thread_check thread_check_{};
  clap_host_timer_support timer_{};
  clap_host_posix_fd_support fd_{};
  clap_host_state state_{};
};

// One plug-in instance with typed access to its extensions.
class ClapInstance {
 public:
  ClapInstance(const clap_plugin_factory* factory, const ClapTestHost& host, const char* id);
  ~ClapInstance();  // destroys the plug-in when it still exists
  ClapInstance(const ClapInstance&) = delete;
  ClapInstance& operator=(const ClapInstance&) = delete;

  const clap_plugin* plugin = nullptr;
  template <class T>
  const T* ext(const char* id) const {
    return static_cast<const T*>(plugin->get_extension(plugin, id));
  }
  void destroy();

  // Output buffers: `channels` float channels of `frames` samples each,
  // filled with a marker value before every process call.
  std::int32_t process(std::uint32_t frames, const EventList* in = nullptr,
                       OutputList* out = nullptr, const clap_event_transport* transport = nullptr,
                       std::uint32_t channels = 2);
  std::vector<std::vector<float>> audio;
  static constexpr float kMarker = 12345.0f;
  double rms(std::uint32_t channel, std::uint32_t from, std::uint32_t to) const;
  bool silent(std::uint32_t from, std::uint32_t to) const;

  double param_value(clap_id id) const;

 private:
  std::vector<float*> pointers_;
  std::int64_t steady_time_ = 0;
};

}  // namespace korvel::test
