/*
 * Translates a host's VST3 keys to the window shell's and keeps them until the window pops them. A
 * press is taken only if an overlay is set, its modifiers allow it and translation yields a key.
 * Taking it also records it in held_, which later decides whether the matching release is claimed.
 * The queue and held_ share lock_, while the view is an atomic read without it.
 */
#include "korvel/editor/modal_keys.hpp"

namespace korvel {
namespace {

// The cast to 16 bits keeps a negative code from sign-extending over the character: code -1 fills
// only the low half as FFFF.
std::uint32_t held_key(char16_t character, std::int16_t key_code) {
  return std::uint32_t{character} << 16 | static_cast<std::uint16_t>(key_code);
}

}  // namespace

std::optional<platform::Key> translate_vst3_key(char16_t character, std::int16_t key_code) {
  using platform::NamedKey;
  namespace k = vst3_keys;
  // The key code is tried first; the character counts only when the code is not listed.
  switch (key_code) {
    case k::kBack:
      return NamedKey::backspace;
    case k::kReturn:
    case k::kEnter:
      return NamedKey::enter;
    case k::kEscape:
      return NamedKey::escape;
    case k::kSpace:
      return std::string(" ");
    case k::kLeft:
      return NamedKey::arrow_left;
    case k::kUp:
      return NamedKey::arrow_up;
    case k::kRight:
      return NamedKey::arrow_right;
    case k::kDown:
      return NamedKey::arrow_down;
    default:
      break;
  }
  const char32_t c = character;
  if (c == 0x08) return NamedKey::backspace;
  if (c == 0x0A || c == 0x0D) return NamedKey::enter;
  if (c == 0x1B) return NamedKey::escape;
  // Character 0, a key without text, falls under the first test. A lone surrogate half has no
  // valid UTF-8 form.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return platform::utf8_of(c);
}

bool ModalKeyQueue::key_down(char16_t character, std::int16_t key_code, std::int16_t modifiers) {
  namespace k = vst3_keys;
  // The view is read once, so the event is tagged with the same overlay that was tested.
  const auto view = static_cast<ModalView>(view_.load());
  if (view == ModalView::none) return false;
  const bool alt = (modifiers & k::kAlternate) != 0, control = (modifiers & k::kControl) != 0;
  if (alt && control) {
    // AltGr on Windows layouts: only the characters it composes are text.
    if (character < 0x80) return false;
  } else if (control || (modifiers & k::kCommand) != 0) {
    return false;
  }
  auto key = translate_vst3_key(character, key_code);
  if (!key) return false;
  platform::KeyEvent event;
  event.key = std::move(*key);
  event.modifiers.shift = (modifiers & k::kShift) != 0;
  std::lock_guard guard(lock_);
  // With the queue full the event is dropped, yet the key is still marked held and taken, so its
  // release is claimed as well.
  if (events_.size() < kCapacity) events_.push_back({view, std::move(event)});
  held_.insert(held_key(character, key_code));
  return true;
}

bool ModalKeyQueue::key_up(char16_t character, std::int16_t key_code) {
  std::lock_guard guard(lock_);
  // Does not look at the view, so a release is still claimed after the overlay has closed, unless
  // clear came between.
  return held_.erase(held_key(character, key_code)) != 0;
}

std::optional<platform::KeyEvent> ModalKeyQueue::pop_for_view(ModalView view) {
  std::lock_guard guard(lock_);
  while (!events_.empty()) {
    ModalKeyEvent front = std::move(events_.front());
    events_.pop_front();
    // Asking with none matches nothing and so empties the queue.
    if (view != ModalView::none && front.view == view) return std::move(front.key);
  }
  return std::nullopt;
}

void ModalKeyQueue::clear() {
  // The view goes first, so a key_down that starts after this line declines at once.
  view_.store(0);
  std::lock_guard guard(lock_);
  events_.clear();
  held_.clear();
}

std::size_t ModalKeyQueue::queued() const {
  std::lock_guard guard(lock_);
  return events_.size();
}

}  // namespace korvel
