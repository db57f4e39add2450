// One key event: the overlays' keys and text fields, Escape for the FX header
// drag and the envelope editor, the envelope editor's own keys, and the
// computer keyboard's note letters.
#include <array>

#include "korvel/editor/window_handler.hpp"
#include "korvel/sounds/unicode.hpp"

namespace korvel {
namespace {

using platform::KeyEvent;
using platform::NamedKey;

// Both limits count Unicode scalar values, not bytes, so accented text may be as long as plain
// ASCII.
constexpr std::size_t kSearchLimit = 128;
constexpr std::size_t kSaveNameLimit = 64;

// The letters that play notes, with their semitones above key 48.
constexpr std::array<std::pair<char, std::uint32_t>, 13> kComputerKeySemitones = {{{'a', 0},
                                                                                   {'w', 1},
                                                                                   {'s', 2},
                                                                                   {'e', 3},
                                                                                   {'d', 4},
                                                                                   {'f', 5},
                                                                                   {'t', 6},
                                                                                   {'g', 7},
                                                                                   {'y', 8},
                                                                                   {'h', 9},
                                                                                   {'u', 10},
                                                                                   {'j', 11},
                                                                                   {'k', 12}}};

// Characters counted as Unicode scalar values (UTF-8 lead bytes).
std::size_t scalar_count(const std::string& s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9 and counts once.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Removes bytes from the end until one that is not a continuation byte has gone: 61 C3 A9 loses A9
// and C3 and leaves "a". An empty string stays empty.
void pop_scalar(std::string& s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) return;
  }
}

// A key that holds text gives a null pointer here and so matches no named key.
bool is_named(const KeyEvent& e, NamedKey k) {
  const NamedKey* named = std::get_if<NamedKey>(&e.key);
  return named != nullptr && *named == k;
}

}  // namespace

// Returns true when the key was used up. The order of the stages is the priority: header drag,
// overlays and their fields, envelope editor, note letters. Moving the notes forward would make
// typing into a search or name field play sounds.
bool EditorWindowHandler::handle_key(const KeyEvent& key) {
  if (view.fx_header_drag) {
    // During a header drag each key is swallowed, but only a press of Escape acts.
    if (key.pressed && is_named(key, NamedKey::escape)) end_drag();
    return true;
  }
  const TextFieldAnswer answer = text_field_key(key);
  switch (answer) {
    case TextFieldAnswer::taken:
      publish_view();
      return true;
    case TextFieldAnswer::search_changed: {
      last_row_click.reset();
      refresh_library_view();
      publish_view();
      return true;
    }
    case TextFieldAnswer::save:
      save_to_library();
      publish_view();
      return true;
    case TextFieldAnswer::step_next:
    case TextFieldAnswer::step_previous:
      // In the save dialog the arrows would apply another sound over the
      // user's unsaved edits.
      if (!view.save_open) step_preset(answer == TextFieldAnswer::step_next ? 1 : -1);
      publish_view();
      return true;
    case TextFieldAnswer::not_for_fields:
      break;
  }
  if (view.envelope_open && key.pressed) {
    if (is_named(key, NamedKey::escape)) {
      // Gestures are ended while the envelope editor is still marked open, before the flag that
      // lets it receive keys is cleared.
      end_all_gestures();
      view.envelope_open = false;
      return true;
    }
    // An empty result means the key is not one of the envelope editor's, and it goes on to the
    // note letters, which stay playable with the editor open.
    if (auto edits = envelope_key(key)) {
      apply_envelope_edit(*edits, true);
      return true;
    }
  }
  const std::string* text = std::get_if<std::string>(&key.key);
  // Named keys that no stage above has taken are declined.
  if (text == nullptr) return false;
  // Lower-casing lets a letter play the same note with Shift or Caps Lock on.
  const std::string lower = unicode_lower(*text);
  for (const auto& [letter, semitone] : kComputerKeySemitones) {
    // The size test rejects empty and multi-byte text before the first byte is compared.
    if (lower.size() != 1 || lower[0] != letter) continue;
    // The system's auto-repeat of a held letter changes nothing.
    if (key.repeat) return true;
    if (key.pressed) {
      // Each held letter owns one bit: "a" and "d" together give 1 | 16 = 17, and releasing "a"
      // clears only its bit and leaves 16, so the rest of a chord keeps sounding.
      computer_keys |= 1u << semitone;
    } else {
      computer_keys &= ~(1u << semitone);
    }
    update_note_mask();
    return true;
  }
  return false;
}

// Edits the text fields and overlay flags itself, but leaves refreshing, saving, stepping and
// publishing to handle_key through the answer. The about box is tested first and hides the other
// overlays from the keyboard.
EditorWindowHandler::TextFieldAnswer EditorWindowHandler::text_field_key(const KeyEvent& key) {
  if (view.about_open) {
    if (key.pressed && (is_named(key, NamedKey::enter) || is_named(key, NamedKey::escape)))
      view.about_open = false;
    return TextFieldAnswer::taken;
  }
  if (!view.save_open && !view.library_open) return TextFieldAnswer::not_for_fields;
  // Releases are taken too, so while an overlay is open they do not reach the note letters.
  if (!key.pressed) return TextFieldAnswer::taken;
  // When both overlays are open the save dialog has the keyboard.
  const bool save = view.save_open;
  if (const std::string* text = std::get_if<std::string>(&key.key)) {
    // Control with Alt is AltGr on some layouts: its characters are text.
    const bool altgr = key.modifiers.control && key.modifiers.alt;
    // A shortcut is answered as taken although it types nothing, which also keeps its letter from
    // playing a note.
    if ((key.modifiers.control || key.modifiers.meta) && !altgr) return TextFieldAnswer::taken;
    if (save) {
      if (scalar_count(view.save_name) < kSaveNameLimit) view.save_name += *text;
      return TextFieldAnswer::taken;
    }
    if (scalar_count(view.library_search) < kSearchLimit) view.library_search += *text;
    // The changed search gives a different list, so it is shown from its top again.
    view.library_scroll = 0;
    return TextFieldAnswer::search_changed;
  }
  // The text alternative has returned above, so std::get finds a named key here.
  switch (std::get<NamedKey>(key.key)) {
    case NamedKey::enter:
      if (save) return TextFieldAnswer::save;
      // Enter applies nothing in the library: stepping with the arrows has already applied each
      // sound it reached.
      view.library_open = false;
      return TextFieldAnswer::taken;
    case NamedKey::arrow_down:
      return TextFieldAnswer::step_next;
    case NamedKey::arrow_up:
      return TextFieldAnswer::step_previous;
    case NamedKey::backspace:
      if (save) {
        pop_scalar(view.save_name);
        return TextFieldAnswer::taken;
      }
      pop_scalar(view.library_search);
      view.library_scroll = 0;
      return TextFieldAnswer::search_changed;
    case NamedKey::escape:
      // Both flags are cleared, so one Escape closes the save dialog together with a library open
      // behind it.
      view.library_open = false;
      view.save_open = false;
      return TextFieldAnswer::taken;
    default:
      return TextFieldAnswer::taken;
  }
}

}  // namespace korvel
