/*
 * Appends the sound library, the save dialog and the about box as SVG text to the caller's string.
 * The functions only read the panel state and keep nothing between calls. SVG paints in document
 * order, so each one writes its background first and its texts and buttons after it. Positions are
 * literals in the units of a 1120 x 760 panel, and changing one here moves only the drawing.
 */
#include "korvel/editor/overlays.hpp"

#include <algorithm>

#include "korvel-core/base/stop.hpp"
#include "korvel/editor/controls.hpp"
#include "korvel/editor/svg_text.hpp"
#include "korvel/identity.hpp"

namespace korvel {
namespace {

void choice_button(std::string& out, double x, double y, double w, double h, bool lit,
                   std::string_view label) {
  if (lit)
    svg_lit_button(out, x, y, w, h, label);
  else
    svg_plain_button(out, x, y, w, h, label);
}

void search_field(std::string& out, std::string_view search) {
  // The narrower field makes room for the clear button: 772 + 256 ends at 1028, before the button
  // at 1040. The empty field ends at 1072, where the button would end.
  const double w = search.empty() ? 300 : 256;
  append_svg(
      out,
      "<rect x=\"772\" y=\"185\" width=\"{}\" height=\"30\" rx=\"4\" fill=\"{}\" stroke=\"{}\"/>",
      w, colour::kButtonFill, colour::kButtonStroke);
  // The length is in characters, not bytes, so that shortening does not cut a multi-byte character
  // in two.
  const std::size_t length = utf8_length(search);
  std::string shown = "SEARCH: ";
  if (length > 30) {
    shown += "\xE2\x80\xA6";  // U+2026, then the last 30 characters
    shown += utf8_suffix(search, 30);
  } else {
    shown += search;
  }
  shown += '_';
  // The clip keeps text 8 units inside the field's left and right edges, since the width in pixels
  // of a given number of characters varies.
  append_svg(out,
             "<defs><clipPath id=\"search-clip\"><rect x=\"780\" y=\"186\" width=\"{}\" "
             "height=\"28\"/></clipPath></defs><g clip-path=\"url(#search-clip)\">",
             w - 16);
  // A long text is right-aligned so that its end, and the cursor, stay visible.
  if (length < 25)
    svg_text_element(out, 784, 204, 11, "#e0e4db", shown, "start");
  else
    svg_text_element(out, 772 + w - 12, 204, 11, "#e0e4db", shown, "end");
  out += "</g>";
  // Comes after the clipped group is closed; inside it the button would be cut away.
  if (!search.empty()) svg_plain_button(out, 1040, 185, 32, 30, "\xC3\x97");  // U+00D7
}

}  // namespace

void sound_library_svg(std::string& out, const PanelState& state) {
  out +=
      "<rect x=\"28\" y=\"132\" width=\"1064\" height=\"542\" rx=\"8\" fill=\"#1b2123\" "
      "stroke=\"#596265\"/>";
  svg_text_element(out, 49, 167, 16, "#e2e5de", "SOUND LIBRARY");
  svg_text_element(out, 1067, 165, 11, colour::kAccent, "CLOSE \xC3\x97", "end");
  svg_text_element(out, 1067, 178, 7, "#9aabae", "ESC / ENTER TO CLOSE", "end");
  for (std::size_t i = 0; i < std::size(kLibraryTabs); ++i)
    choice_button(out, 48 + 100.0 * static_cast<double>(i), 185, 88, 30,
                  state.library_category == kLibraryTabs[i], ascii_upper(kLibraryTabs[i]));
  search_field(out, state.library_search);

  const std::vector<Preset>& view = state.library_view;
  const std::uint64_t first = state.library_scroll;
  // The scroll position is compared with the size before the unsigned subtraction, which would
  // wrap if the list had become shorter. With scroll 20 and 5 entries no row is drawn.
  for (std::uint64_t i = 0; i < kLibraryRowsShown && first < view.size() && i < view.size() - first;
       ++i) {
    const Preset& entry = view[first + i];
    const double column = static_cast<double>(i / 10), line = static_cast<double>(i % 10);
    std::string label;
    // Counted from the start of the whole view, so numbers run on across pages; those below 10 get
    // a leading zero.
    const std::uint64_t number = first + i + 1;
    if (number < 10) label += '0';
    append_number(label, number);
    label += "   ";
    label += entry.name;
    // Matched by name, so entries that share the shown name are lit together.
    choice_button(out, 48 + 520 * column, 234 + 36 * line, 504, 30, entry.name == state.shown_name,
                  label);
  }
  std::string footer;
  append_number(footer, static_cast<std::uint64_t>(view.size()));
  footer +=
      " SOUNDS  /  CLICK TO LOAD  /  DOUBLE-CLICK TO LOAD & CLOSE  /  ESC TO CLOSE  /  SCROLL TO "
      "PAGE";
  svg_text_element(out, 50, 637, 10, colour::kHint, footer);
}

void save_dialog_svg(std::string& out, const PanelState& state) {
  // Checked before anything is drawn, because the value indexes kPresetCategories below.
  if (state.save_category >= kPresetCategories.size()) stop("save category 0 to 5");
  // The translucent rectangle covers the whole panel and dims what was drawn before it.
  out +=
      "<rect width=\"1120\" height=\"760\" fill=\"#070b0c\" opacity=\".82\"/>"
      "<rect x=\"310\" y=\"245\" width=\"500\" height=\"260\" rx=\"9\" fill=\"#22292b\" "
      "stroke=\"#566265\"/>";
  svg_text_element(out, 340, 285, 18, "#e0e4db", "SAVE YOUR SOUND");
  svg_text_element(out, 340, 318, 10, "#9aabae", "NAME  /  TYPE TO EDIT");
  svg_plain_button(out, 340, 332, 440, 40, state.save_name + "_");
  svg_plain_button(out, 340, 393, 200, 34, kPresetCategories[state.save_category]);
  svg_plain_button(out, 562, 393, 100, 34, "CANCEL");
  svg_lit_button(out, 680, 393, 100, 34, "SAVE");
  svg_text_element(out, 340, 466, 10, colour::kAccent, utf8_prefix(state.status_line, 60));
}

void about_box_svg(std::string& out) {
  append_svg(out,
             "<rect width=\"1120\" height=\"760\" fill=\"#070b0c\" opacity=\".86\"/>"
             "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"12\" fill=\"#22292b\" "
             "stroke=\"#566265\"/>",
             300, 190, 520, 380);
  // The middle-anchored texts share the box's centre, 300 + 520 / 2 = 560, and the button is
  // centred there too: 475 + 170 / 2. Moving the box means changing these as well.
  svg_text_element(out, 560, 237, 11, colour::kAccent, "ABOUT", "middle");
  svg_text_element(out, 560, 300, 42, colour::kLight, "Korvel", "middle");
  svg_text_element(out, 560, 337, 17, colour::kAccent, "VELLANOR", "middle");
  svg_text_element(out, 560, 375, 11, "#afb8b8", std::string("VERSION ") + std::string(kVersion),
                   "middle");
  svg_text_element(out, 560, 416, 12, colour::kLabel, "Analog circuit synthesizer", "middle");
  svg_lit_button(out, 475, 495, 170, 38, "CLOSE");
  svg_text_element(out, 560, 552, 8, "#9aabae", "ESC / ENTER TO CLOSE", "middle");
}

}  // namespace korvel
