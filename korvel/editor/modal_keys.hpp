// Keys that a host view forwards (VST3 key-down and key-up) while the editor's
// window shows an overlay that needs them. The window publishes which overlay
// is up; a key is taken only while one is, tagged with it, queued, and handed
// to the window's key handling by its next frame callback. A key queued for
// an overlay that has closed meanwhile is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/window_events.hpp"

namespace korvel {

// What the window shows that wants keys. The order of the tests that pick one
// is the window's (an about box wins over everything).
enum class ModalView : std::uint32_t {
  none = 0,
  about_box = 1,
  sound_library = 2,
  save_dialog = 3,
  fx_header_drag = 4,
};

// VST3 key modifier bits and the virtual key codes translated here.
namespace vst3_keys {
inline constexpr std::int16_t kShift = 1, kAlternate = 2, kCommand = 4, kControl = 8;
inline constexpr std::int16_t kBack = 1, kReturn = 4, kEscape = 6, kSpace = 7, kLeft = 11, kUp = 12,
                              kRight = 13, kDown = 14, kEnter = 19;
}  // namespace vst3_keys

struct ModalKeyEvent {
  ModalView view = ModalView::none;  // never none once queued
  platform::KeyEvent key;            // pressed, Shift at most
};

class ModalKeyQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // A host key-down: true when taken (also when the full queue drops it). [main]
  bool key_down(char16_t character, std::int16_t key_code, std::int16_t modifiers);
  // A host key-up: true exactly when its key-down was taken and not cleared. [main]
  bool key_up(char16_t character, std::int16_t key_code);
  // The next queued key for `view`; keys for other views are dropped. [main]
  std::optional<platform::KeyEvent> pop_for_view(ModalView view);
  // View none, nothing queued, no key held. [main]
  void clear();
  void set_view(ModalView view) { view_.store(static_cast<std::uint32_t>(view)); }
  ModalView view() const { return static_cast<ModalView>(view_.load()); }
  std::size_t queued() const;

 private:
  mutable std::mutex lock_;
  std::deque<ModalKeyEvent> events_;
  std::unordered_set<std::uint32_t> held_;  // character << 16 | key code
  std::atomic<std::uint32_t> view_{0};
};

// The window-shell key a VST3 key stands for, or none when it is declined
// (control characters, surrogate halves, keys without a character). [any]
std::optional<platform::Key> translate_vst3_key(char16_t character, std::int16_t key_code);

}  // namespace korvel
