// Every call from the CLAP wrapper into the host goes through HostProxy: the
// host's extension tables are looked up once in init, and every table and
// function pointer is checked before it is called, so a host that leaves
// something out gets a refusal or nothing, never a crash.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/clap/clap_abi.hpp"

namespace fw::clap {

class HostProxy {
 public:
  // Stores the pointer only: no host call may happen in create_plugin.
  explicit HostProxy(const clap_host* host) : host_(host) {}

  // A host we can talk to: present, of a CLAP 1.x version. [any]
  static bool usable(const clap_host* host);
  // Looks the extensions up; from plugin.init on. [main]
  void query_extensions();

  // True when the host cannot tell. [any]
  bool is_main_thread() const;

  void log(std::int32_t severity, const char* message) const;  // [any]
  void request_callback() const;                               // [any]
  void request_flush() const;                                  // [any] but never [audio]
  void rescan_params(std::uint32_t flags) const;               // [main]
  void mark_dirty() const;                                     // [main]

  // [main]
  bool has_timer_support() const;
  std::optional<clap_id> register_timer(std::uint32_t period_ms) const;
  void unregister_timer(clap_id id) const;
  bool register_fd(int fd, std::uint32_t flags) const;
  void unregister_fd(int fd) const;

 private:
  template <class T>
  const T* extension(const char* id) const;

  const clap_host* host_;
  const clap_host_params* params_ = nullptr;
  const clap_host_state* state_ = nullptr;
  const clap_host_log* log_ = nullptr;
  const clap_host_thread_check* thread_check_ = nullptr;
  const clap_host_timer_support* timer_ = nullptr;
  const clap_host_posix_fd_support* fd_ = nullptr;
};

}  // namespace fw::clap
