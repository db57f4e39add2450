/*
 * Checks three drawing functions, for the sound library, the save dialog and the about box, by
 * comparing text. Each test fills a fresh PanelState where one is needed, lets the function append
 * SVG to a string, and searches that string for exact fragments or counts them. No window is
 * opened and no state passes between tests. Many fragments span several attributes or neighbouring
 * elements, so reordering attributes in the drawing code fails these tests even when the picture
 * looks the same.
 */
#include "korvel/editor/overlays.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/text_find.hpp"

namespace korvel {
namespace {

using test::contains;
using test::count_of;

// The count is copies of s, not bytes: 24 copies of a two-byte character give 48 bytes. Zero
// copies give an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string library(const PanelState& state) {
  std::string out;
  sound_library_svg(out, state);
  return out;
}

// Names count from 1, so the entry at index 20 is "Sound 21" and a row's printed number must agree
// with its name.
PanelState with_entries(int n) {
  PanelState state;
  for (int i = 1; i <= n; ++i) {
    Preset p;
    p.name = "Sound " + std::to_string(i);
    state.library_view.push_back(p);
  }
  return state;
}

TEST(LibraryOverlay, SearchFieldWidthAlignmentAndClip) {
  const std::string e = "\xC3\xA9";  // one character of two bytes
  // The two-byte character shows that the limit counts characters: 24 of them (48 bytes) still
  // start at the left, and the 25th switches to right alignment.
  const struct {
    std::string search;
    const char* field;
    const char* text;
    bool clear_button;
  } cases[] = {
      {"", "width=\"300\"",
       "<text x=\"784\" y=\"204\" fill=\"#e0e4db\" font-size=\"11\" text-anchor=\"start\">SEARCH: "
       "_</text>",
       false},
      {repeat(e, 24), "width=\"256\"",
       "<text x=\"784\" y=\"204\" fill=\"#e0e4db\" font-size=\"11\" text-anchor=\"start\">SEARCH: ",
       true},
      {repeat(e, 25), "width=\"256\"",
       "<text x=\"1016\" y=\"204\" fill=\"#e0e4db\" font-size=\"11\" text-anchor=\"end\">SEARCH: ",
       true},
  };
  for (const auto& c : cases) {
    PanelState state;
    state.library_search = c.search;
    const std::string svg = library(state);
    EXPECT_TRUE(contains(svg, std::string("<rect x=\"772\" y=\"185\" ") + c.field)) << c.search;
    EXPECT_TRUE(contains(svg, c.text)) << c.search;
    EXPECT_TRUE(contains(svg, "SEARCH: " + c.search + "_</text>")) << c.search;
    EXPECT_EQ(contains(svg, "<rect x=\"1040\" y=\"185\" width=\"32\" height=\"30\""),
              c.clear_button);
    // The clip is 16 narrower than the field and starts 8 further right, leaving a margin of 8 on
    // both sides.
    const char* clip = c.search.empty() ? "width=\"284\"" : "width=\"240\"";
    EXPECT_TRUE(
        contains(svg, std::string("<rect x=\"780\" y=\"186\" ") + clip + " height=\"28\"/>"));
  }
  // Beyond 30 characters: an ellipsis and the last 30, right-aligned.
  PanelState state;
  // This makes 40 characters in 70 bytes; cutting by bytes would keep only 15 of the accented
  // ones.
  state.library_search = repeat("ab", 5) + repeat(e, 30);
  const std::string svg = library(state);
  EXPECT_TRUE(
      contains(svg, "text-anchor=\"end\">SEARCH: \xE2\x80\xA6" + repeat(e, 30) + "_</text>"));
}

TEST(LibraryOverlay, RowsFromTheScrollInTwoColumns) {
  PanelState state = with_entries(35);
  // The scroll counts entries: skipping 20 of 35 leaves the 15 rows expected below.
  state.library_scroll = 20;
  std::string svg = library(state);
  EXPECT_EQ(count_of(svg, " width=\"504\" height=\"30\""), 15u);
  EXPECT_TRUE(contains(svg, ">21   Sound 21</text>"));
  EXPECT_TRUE(contains(svg, ">35   Sound 35</text>"));
  EXPECT_FALSE(contains(svg, ">36   "));
  // Row 10 onwards (31 to 35) stands in the second column.
  EXPECT_TRUE(
      contains(svg,
               "<rect x=\"568\" y=\"234\" width=\"504\" height=\"30\" rx=\"4\" fill=\"#222628\" "
               "stroke=\"#3d4142\"/><text x=\"820\" y=\"253\" fill=\"#d8dad5\" font-size=\"11\" "
               "text-anchor=\"middle\">31   Sound 31</text>"));
  EXPECT_TRUE(
      contains(svg,
               ">35 SOUNDS  /  CLICK TO LOAD  /  DOUBLE-CLICK TO LOAD &amp; CLOSE  /  ESC TO "
               "CLOSE  /  SCROLL TO PAGE</text>"));
  // A scroll at or past the end draws no rows, while the footer still counts the whole list.
  state.library_scroll = 35;
  svg = library(state);
  EXPECT_EQ(count_of(svg, " width=\"504\" height=\"30\""), 0u);
  EXPECT_TRUE(contains(svg, ">35 SOUNDS  /"));
  state.library_scroll = 1000;
  EXPECT_EQ(count_of(library(state), " width=\"504\" height=\"30\""), 0u);
}

TEST(LibraryOverlay, NumbersSelectionAndTabs) {
  PanelState state = with_entries(120);
  EXPECT_TRUE(contains(library(state), ">07   Sound 7</text>"));
  // Entries 96 to 115 make a page of twenty; numbers pad to two digits and grow to three.
  state.library_scroll = 95;
  const std::string svg = library(state);
  EXPECT_TRUE(contains(svg, ">100   Sound 100</text>"));
  EXPECT_TRUE(contains(svg, ">115   Sound 115</text>"));

  // Both rows with the shown name are selected; the tab compares exactly.
  state = with_entries(3);
  state.library_view[2].name = "Sound 1";
  state.shown_name = "Sound 1";
  state.library_category = "User";
  const std::string s = library(state);
  // Including the text position x=300 restricts the count to first-column rows, since lit tabs
  // share the same height and colours.
  EXPECT_EQ(
      count_of(s, "height=\"30\" rx=\"4\" fill=\"#ed6c46\" stroke=\"#ed6c46\"/><text x=\"300\""),
      2u);
  EXPECT_TRUE(contains(
      s, "<rect x=\"648\" y=\"185\" width=\"88\" height=\"30\" rx=\"4\" fill=\"#ed6c46\""));
  EXPECT_TRUE(contains(s, ">USER</text>"));
  state.library_category = "user";
  EXPECT_EQ(count_of(library(state), "width=\"88\" height=\"30\" rx=\"4\" fill=\"#ed6c46\""), 0u);
}

TEST(SaveDialog, NameCategoryAndStatus) {
  PanelState state;
  state.save_name = "A & B";
  // Index 5 is the last valid category.
  state.save_category = 5;
  state.status_line = repeat("x", 70);
  std::string out;
  save_dialog_svg(out, state);
  EXPECT_TRUE(contains(out, ">A &amp; B_</text>"));
  EXPECT_TRUE(contains(out,
                       "<text x=\"440\" y=\"414\" fill=\"#d8dad5\" font-size=\"11\" "
                       "text-anchor=\"middle\">Arp</text>"));
  EXPECT_TRUE(contains(out, ">" + repeat("x", 60) + "</text>"));
  EXPECT_FALSE(contains(out, repeat("x", 61)));
  // The backdrop must come first, because SVG paints later elements over earlier ones.
  EXPECT_TRUE(
      out.starts_with("<rect width=\"1120\" height=\"760\" fill=\"#070b0c\" opacity=\".82\"/>"));
}

// GoogleTest runs suites whose names end in DeathTest before the others. The call runs in a child
// process, whose error output must match the given text.
TEST(SaveDialogDeathTest, CategoryBeyondTheSixStops) {
  PanelState state;
  state.save_category = 6;
  std::string out;
  EXPECT_DEATH(save_dialog_svg(out, state), "save category");
}

TEST(AboutBox, NamesTheVersion) {
  std::string out;
  about_box_svg(out);
  EXPECT_TRUE(contains(out, ">VERSION 0.2.2</text>"));
  EXPECT_TRUE(contains(
      out, "opacity=\".86\"/><rect x=\"300\" y=\"190\" width=\"520\" height=\"380\" rx=\"12\""));
}

}  // namespace
}  // namespace korvel
