/*
 * Wraps the host's function tables so that the rest of the wrapper can call them without checks of
 * its own. query_extensions fills the table pointers once, and the other methods test the table
 * and the function before each call. Until then the pointers are null, so extension calls do
 * nothing or report a refusal.
 */
#include "framework/clap/clap_host.hpp"

namespace fw::clap {

bool HostProxy::usable(const clap_host* host) {
  return host != nullptr && host->clap_version.major >= 1;
}

template <class T>
const T* HostProxy::extension(const char* id) const {
  if (host_ == nullptr || host_->get_extension == nullptr) return nullptr;
  return static_cast<const T*>(host_->get_extension(host_, id));
}

void HostProxy::query_extensions() {
  params_ = extension<clap_host_params>(CLAP_EXT_PARAMS);
  state_ = extension<clap_host_state>(CLAP_EXT_STATE);
  log_ = extension<clap_host_log>(CLAP_EXT_LOG);
  thread_check_ = extension<clap_host_thread_check>(CLAP_EXT_THREAD_CHECK);
  timer_ = extension<clap_host_timer_support>(CLAP_EXT_TIMER_SUPPORT);
  fd_ = extension<clap_host_posix_fd_support>(CLAP_EXT_POSIX_FD_SUPPORT);
}

bool HostProxy::is_main_thread() const {
  // Without the extension the answer must be true: ClapPlugin::on_main refuses work on false, so
  // such a host could not even run init.
  if (thread_check_ == nullptr || thread_check_->is_main_thread == nullptr) return true;
  return thread_check_->is_main_thread(host_);
}

void HostProxy::log(std::int32_t severity, const char* message) const {
  if (log_ != nullptr && log_->log != nullptr) log_->log(host_, severity, message);
}

void HostProxy::request_callback() const {
  // This function sits in the host struct itself, not in an extension, so it does not depend on
  // query_extensions.
  if (host_ != nullptr && host_->request_callback != nullptr) host_->request_callback(host_);
}

void HostProxy::request_flush() const {
  if (params_ != nullptr && params_->request_flush != nullptr) params_->request_flush(host_);
}

void HostProxy::rescan_params(std::uint32_t flags) const {
  if (params_ != nullptr && params_->rescan != nullptr) params_->rescan(host_, flags);
}

void HostProxy::mark_dirty() const {
  if (state_ != nullptr && state_->mark_dirty != nullptr) state_->mark_dirty(host_);
}

bool HostProxy::has_timer_support() const {
  // Both functions are required, so that a timer is never registered that could not be removed
  // again.
  return timer_ != nullptr && timer_->register_timer != nullptr &&
         timer_->unregister_timer != nullptr;
}

std::optional<clap_id> HostProxy::register_timer(std::uint32_t period_ms) const {
  if (!has_timer_support()) return std::nullopt;
  clap_id id = CLAP_INVALID_ID;
  // The id starts out invalid, so a host that reports success without writing an id counts as a
  // refusal.
  if (!timer_->register_timer(host_, period_ms, &id) || id == CLAP_INVALID_ID) return std::nullopt;
  return id;
}

void HostProxy::unregister_timer(clap_id id) const {
  if (has_timer_support()) timer_->unregister_timer(host_, id);
}

bool HostProxy::register_fd(int fd, std::uint32_t flags) const {
  // The same pairing as for timers: no registration without a way to undo it.
  if (fd_ == nullptr || fd_->register_fd == nullptr || fd_->unregister_fd == nullptr) return false;
  return fd_->register_fd(host_, fd, flags);
}

void HostProxy::unregister_fd(int fd) const {
  if (fd_ != nullptr && fd_->unregister_fd != nullptr) fd_->unregister_fd(host_, fd);
}

}  // namespace fw::clap
