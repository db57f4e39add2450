// The CLAP wrapper's editor: the gui extension (embedded windows only, of
// the platform's window system), and the host timers and descriptors that
// serve the editor on Linux.
#include <cmath>
#include <cstring>
#include <tuple>

#include "framework/clap/clap_tables.hpp"
#include "korvel-core/base/numeric.hpp"

namespace fw::clap {
namespace {

#if defined(_WIN32)
constexpr const char* kWindowApi = CLAP_WINDOW_API_WIN32;
#else
constexpr const char* kWindowApi = CLAP_WINDOW_API_X11;
#endif

}  // namespace

// The entries are positional and must stay in the order of clap_plugin_gui's function pointers.
// Several neighbours have the same signature, such as gui_show and gui_hide, so a swapped pair
// would still compile.
const clap_plugin_gui kGuiTable{thunk<&ClapPlugin::gui_is_api_supported>,
                                thunk<&ClapPlugin::gui_get_preferred_api>,
                                thunk<&ClapPlugin::gui_create>,
                                thunk<&ClapPlugin::gui_destroy>,
                                thunk<&ClapPlugin::gui_set_scale>,
                                thunk<&ClapPlugin::gui_get_size>,
                                thunk<&ClapPlugin::gui_can_resize>,
                                thunk<&ClapPlugin::gui_get_resize_hints>,
                                thunk<&ClapPlugin::gui_adjust_size>,
                                thunk<&ClapPlugin::gui_set_size>,
                                thunk<&ClapPlugin::gui_set_parent>,
                                thunk<&ClapPlugin::gui_set_transient>,
                                thunk<&ClapPlugin::gui_suggest_title>,
                                thunk<&ClapPlugin::gui_show>,
                                thunk<&ClapPlugin::gui_hide>};
const clap_plugin_timer_support kTimerTable{thunk<&ClapPlugin::on_timer>};
const clap_plugin_posix_fd_support kFdTable{thunk<&ClapPlugin::on_fd>};

std::optional<HostRunLoop::TimerId> ClapRunLoop::register_timer(std::uint32_t period_ms,
                                                                std::function<void()> callback) {
  // The host chooses the id, and on_timer later finds the callback by it. The callback is stored
  // only once the host has accepted, so a refused timer leaves no entry behind.
  const auto id = host_.register_timer(period_ms);
  if (id) timers_.emplace_back(*id, std::move(callback));
  return id;
}

// The host is told only about an id that is in the list, so an unknown id or a second call for the
// same one does nothing. The return straight after the erase is needed because the erase
// invalidates the iterator.
void ClapRunLoop::unregister_timer(TimerId id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first == id) {
      host_.unregister_timer(id);
      timers_.erase(it);
      return;
    }
  }
}

bool ClapRunLoop::register_fd(int fd, std::function<void()> on_readable) {
  // Errors are watched along with readable data, so a broken connection wakes the callback too
  // instead of going unnoticed.
  if (!host_.register_fd(fd, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR)) return false;
  fds_.emplace_back(fd, std::move(on_readable));
  return true;
}

// Follows the same rule as unregister_timer: a descriptor that is not in the list is never passed
// to the host.
void ClapRunLoop::unregister_fd(int fd) {
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    if (it->first == fd) {
      host_.unregister_fd(fd);
      fds_.erase(it);
      return;
    }
  }
}

// An id without an entry is ignored. After the callback the loop must return, since the callback
// may have added or removed timers and so invalidated the iteration.
void ClapRunLoop::on_timer(clap_id id) {
  for (const auto& [timer, callback] : timers_) {
    if (timer == id) {
      // A copy: the callback may unregister itself.
      const auto run = callback;
      run();
      return;
    }
  }
}

void ClapRunLoop::on_fd(int fd) {
  for (const auto& [registered, callback] : fds_) {
    if (registered == fd) {
      // Copied for the same reason as in on_timer: unregistering the descriptor from inside its
      // own callback would otherwise destroy the function while it runs.
      const auto run = callback;
      run();
      return;
    }
  }
}

// The host hears of each registration while the lists are still whole, then they are emptied. A
// second call finds nothing to do, which matters because destroy can reach this twice, once
// through gui_destroy.
void ClapRunLoop::unregister_all() {
  for (const auto& [id, callback] : timers_) host_.unregister_timer(id);
  for (const auto& [fd, callback] : fds_) host_.unregister_fd(fd);
  timers_.clear();
  fds_.clear();
}

// gui_create asks this same question, so what the host is told and what is accepted cannot drift
// apart.
bool ClapPlugin::gui_is_api_supported(const char* api, bool is_floating) {
  return ready() && api != nullptr && !is_floating && std::strcmp(api, kWindowApi) == 0;
}

bool ClapPlugin::gui_get_preferred_api(const char** api, bool* is_floating) {
  if (!ready() || api == nullptr || is_floating == nullptr) return false;
  *api = kWindowApi;
  *is_floating = false;
  return true;
}

bool ClapPlugin::gui_create(const char* api, bool is_floating) {
  // The editor's frame timer comes from the host: without timers, no editor.
  if (!on_main("gui create called off the main thread") || !ready() ||
      instance_->editor() == nullptr || gui_created_ || !gui_is_api_supported(api, is_floating) ||
      !host_.has_timer_support())
    return false;
  // No window is opened yet: that waits for gui_set_parent, which knows the parent. The flag
  // unlocks the other gui calls and makes a second create fail until gui_destroy.
  gui_created_ = true;
  return true;
}

void ClapPlugin::gui_destroy() {
  if (!on_main("gui destroy called off the main thread") || !ready() || !gui_created_) return;
  // The window goes first, while its timers and descriptors are still registered and it can remove
  // them itself. Then gestures still open are ended, so that the host is not left with a begin
  // without its end, and last the remaining registrations are swept up.
  window_.reset();
  edit_->end_all_gestures();
  run_loop_->unregister_all();
  gui_created_ = false;
}

bool ClapPlugin::gui_set_scale(double scale) {
  // The finite check is needed for NaN, which would pass both comparisons because each of them is
  // false for it. The accepted range is above 0 up to and including 64.
  if (!ready() || !gui_created_ || !std::isfinite(scale) || scale <= 0.0 || scale > 64.0)
    return false;
  const auto factor = static_cast<float>(scale);
  // The editor decides first. gui_scale_ changes only when it agrees, so the sizes told to the
  // host match the scale the editor works with.
  if (!instance_->editor()->set_scale_factor(factor)) return false;
  gui_scale_ = factor;
  return true;
}

// Turns the editor's logical size into the pixels that the host deals in. A logical width of 801
// at scale 1.5 gives 1201.5, which rounds to 1202.
std::pair<std::uint32_t, std::uint32_t> ClapPlugin::gui_pixel_size() const {
  const auto [w, h] = instance_->editor()->size();
  const auto scaled = [this](std::uint32_t logical) {
    // The product is taken in double, since a float cannot hold every 32-bit integer exactly. The
    // saturating cast limits a result that is too large for the type.
    return korvel::saturating_cast<std::uint32_t>(std::round(logical * double{gui_scale_}));
  };
  return {scaled(w), scaled(h)};
}

bool ClapPlugin::gui_get_size(std::uint32_t* width, std::uint32_t* height) {
  if (!ready() || !gui_created_ || width == nullptr || height == nullptr) return false;
  std::tie(*width, *height) = gui_pixel_size();
  return true;
}

// The editor has one size per scale factor. The hints are refused for the same reason, and
// gui_set_size accepts nothing but the current size.
bool ClapPlugin::gui_can_resize() {
  return false;
}

bool ClapPlugin::gui_get_resize_hints(clap_gui_resize_hints*) {
  return false;
}

bool ClapPlugin::gui_adjust_size(std::uint32_t* width, std::uint32_t* height) {
  return gui_get_size(width, height);  // the one size there is
}

bool ClapPlugin::gui_set_size(std::uint32_t width, std::uint32_t height) {
  if (!ready() || !gui_created_) return false;
  // Nothing is resized here. With a current size of 1200 by 900, a request for exactly that
  // succeeds and one for 1200 by 901 fails.
  return gui_pixel_size() == std::pair{width, height};
}

// Refused while a window is already open, so a host cannot move the editor to another parent
// without a gui_destroy and a new gui_create.
bool ClapPlugin::gui_set_parent(const clap_window* window) {
  if (!on_main("gui set_parent called off the main thread") || !ready() || !gui_created_ ||
      window_ || window == nullptr || window->api == nullptr ||
      std::strcmp(window->api, kWindowApi) != 0)
    return false;
#if defined(_WIN32)
  const ParentWindow parent{WindowApi::win32, reinterpret_cast<std::uintptr_t>(window->win32)};
#else
  const ParentWindow parent{WindowApi::x11, static_cast<std::uintptr_t>(window->x11)};
#endif
  // The window receives the shared edit context and run loop: its edits leave through the first,
  // and its timers and descriptors are registered through the second.
  window_ = instance_->editor()->open_window(parent, edit_, run_loop_);
  // True only once the editor's window exists inside the parent.
  if (window_ && !window_->has_window()) window_.reset();
  return window_ != nullptr;
}

// Transient windows and titles concern floating windows, which gui_create turns down, so both
// calls have no effect.
bool ClapPlugin::gui_set_transient(const clap_window*) {
  return false;
}

void ClapPlugin::gui_suggest_title(const char*) {}

// Fails until gui_set_parent has opened a window, as does gui_hide.
bool ClapPlugin::gui_show() {
  return ready() && gui_created_ && window_ && window_->set_visible(true);
}

bool ClapPlugin::gui_hide() {
  return ready() && gui_created_ && window_ && window_->set_visible(false);
}

void ClapPlugin::on_timer(clap_id id) {
  // The thread is checked first because the run loop's lists have no lock and belong to the main
  // thread.
  if (on_main("timer called off the main thread") && ready()) run_loop_->on_timer(id);
}

// The event flags are dropped, so the callback has to find out for itself whether there is data or
// an error.
void ClapPlugin::on_fd(int fd, std::uint32_t) {
  if (on_main("descriptor callback off the main thread") && ready()) run_loop_->on_fd(fd);
}

}  // namespace fw::clap
