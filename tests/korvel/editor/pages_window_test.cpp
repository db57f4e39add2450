// The pages through the editor window: the sound library's search, stepping,
// saving, export and load, and the envelope editor's presses and files, with
// a scripted file dialog.
#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/envelope/envelope_files.hpp"
#include "korvel/sounds/user_library.hpp"
#include "tests/korvel/editor/editor_harness.hpp"
#include "tests/support/sound_files.hpp"
#include "tests/support/text_find.hpp"

namespace korvel::test {
namespace {

using platform::FileDialogAnswer;
using platform::NamedKey;

std::string shown(Harness& h) {
  return h.params->preset_name()->get();
}

TEST(LibraryPage, SearchNarrowsAndTheClearButtonWidens) {
  Harness h;
  h.click(500, 60);  // open
  const std::size_t all_bass = h.w().view.library_view.size();
  EXPECT_EQ(all_bass, 42u);  // 40 test sounds, two from the bank
  h.type("deep");
  EXPECT_EQ(h.w().view.library_view.size(), 1u);
  EXPECT_EQ(h.w().view.library_view[0].name, "Deep Current");
  h.type("er");
  EXPECT_TRUE(h.w().view.library_view.empty());
  h.w().view.library_scroll = 7;
  h.click(1050, 200);  // the clear button
  EXPECT_TRUE(h.w().view.library_search.empty());
  EXPECT_EQ(h.w().view.library_scroll, 0u);
  EXPECT_EQ(h.w().view.library_view.size(), all_bass);
  h.click(1050, 200);  // with the search empty the press lands on the tabs' row: nothing
  EXPECT_EQ(h.w().view.library_category, "Bass");
  h.click(48 + 100 * 6 + 5, 200);  // USER: every entry after the bank's
  EXPECT_EQ(h.w().view.library_view.size(), h.library.size() - builtin_bank().sounds().size());
}

TEST(LibraryPage, SteppingWrapsAndStartsAfreshWhenTheSoundIsFilteredOut) {
  Harness h;
  h.click(500, 60);
  h.click(48 + 100 * 1 + 5, 200);  // Lead: Lead Ember, Silver Whistle
  ASSERT_EQ(h.w().view.library_view.size(), 2u);
  h.key(NamedKey::escape);  // the preset bar's arrows work with the library closed
  h.click(835, 60);         // next: nothing loaded, the first
  EXPECT_EQ(shown(h), "Lead Ember");
  h.click(835, 60);
  EXPECT_EQ(shown(h), "Silver Whistle");
  h.click(835, 60);  // from the last row on to the first
  EXPECT_EQ(shown(h), "Lead Ember");
  h.click(795, 60);  // and back from the first to the last
  EXPECT_EQ(shown(h), "Silver Whistle");
  EXPECT_EQ(h.w().view.status_line, h.w().view.library_view[1].description);
  EXPECT_EQ(h.w().view.shown_category, "Lead");

  // On another tab the loaded sound is not listed: previous takes the last
  // entry, next the first.
  h.click(500, 60);
  h.click(48 + 100 * 3 + 5, 200);  // Pad: Slow Tide, Northern Glow
  h.key(NamedKey::escape);
  h.click(795, 60);
  EXPECT_EQ(shown(h), "Northern Glow");
  h.click(500, 60);
  h.click(48 + 100 * 4 + 5, 200);  // FX: Rain Static, Laser Drop
  h.key(NamedKey::escape);
  h.click(835, 60);
  EXPECT_EQ(shown(h), "Rain Static");

  // A search that matches nothing: stepping applies nothing, the status stays.
  h.click(500, 60);
  h.type("zzz");
  h.key(NamedKey::escape);
  h.w().view.status_line = "kept";
  const auto calls = h.context->calls.size();
  h.click(835, 60);
  EXPECT_EQ(h.context->calls.size(), calls);
  EXPECT_EQ(h.w().view.status_line, "kept");
}

TEST(LibraryPage, SameNamesContinueFromTheFirst) {
  Harness h;
  h.library = test_library(3);
  h.library[2].name = h.library[0].name;  // Bass 00, Bass 01, Bass 00, then the bank
  h.click(500, 60);                       // opening the library reads it again
  h.key(NamedKey::escape);
  h.click(835, 60);
  EXPECT_EQ(shown(h), "Bass 00");
  h.click(835, 60);
  EXPECT_EQ(shown(h), "Bass 01");
  h.click(835, 60);
  h.click(835, 60);  // the second "Bass 00" is taken for the first: on to Bass 01
  EXPECT_EQ(shown(h), "Bass 01");
}

TEST(SaveDialog, SavesIntoTheUserLibraryOrKeepsTheDialogWithTheReason) {
  ScratchDir dir;
  ScopedEnv env("KORVEL_PRESETS", dir.path().string());
  Harness h;
  param_by_id(*h.params, "cutoff")->set_plain(2.5f);
  h.click(890, 60);   // SAVE opens the dialog
  h.click(400, 410);  // category: Lead
  h.type("  My Pad  ");
  h.key(NamedKey::enter);
  EXPECT_FALSE(h.w().view.save_open);
  EXPECT_EQ(h.w().view.status_line, "Sound saved to your Korvel preset library.");
  EXPECT_EQ(shown(h), "My Pad");  // trimmed
  ASSERT_TRUE(h.w().loaded_sound);
  EXPECT_EQ(h.w().loaded_sound->category, "Lead");
  auto file = load_preset_file(dir / "user-My Pad.korvel");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file.value().name, "My Pad");
  EXPECT_EQ(file.value().description, "User sound");
  EXPECT_FLOAT_EQ(file.value().values.at("cutoff"), 2.5f);

  // The same name again: refused, the dialog stays with name and category.
  h.click(890, 60);
  h.click(400, 410);
  h.click(400, 410);
  h.type("My Pad");
  h.click(700, 410);  // the dialog's SAVE
  EXPECT_TRUE(h.w().view.save_open);
  EXPECT_EQ(h.w().view.status_line, kPresetExists);
  EXPECT_EQ(h.w().view.save_name, "My Pad");
  EXPECT_EQ(h.w().view.save_category, 3u);  // kept from the last opening, then two steps
  // A name of spaces only breaks the naming rule.
  h.w().view.save_name = "   ";
  h.key(NamedKey::enter);
  EXPECT_TRUE(h.w().view.save_open);
  EXPECT_EQ(h.w().view.status_line,
            "Use a preset name of 1\xE2\x80\x93"
            "64 visible characters");
  EXPECT_EQ(shown(h), "My Pad");
  // Saving writes no parameter.
  for (const auto& call : h.context->calls) EXPECT_NE(call.kind, RecordingContext::Kind::set);
}

TEST(SoundFiles, ExportSuggestsACleanNameAndLoadAppliesOrRefuses) {
  ScratchDir dir;
  Harness h;
  h.params->preset_name()->set("A/B: C");
  h.click(900, 95);  // EXPORT
  ASSERT_EQ(h.dialogs->asked.size(), 1u);
  EXPECT_EQ(h.dialogs->asked[0].suggested_name, "A_B_ C.korvel");
  EXPECT_EQ(h.dialogs->asked[0].filter_name, "Korvel sound");
  EXPECT_EQ(h.dialogs->asked[0].extension, "korvel");
  h.dialogs->answer({FileDialogAnswer::Kind::chosen, (dir / "typed").string()});
  EXPECT_EQ(h.w().view.status_line, "Sound exported.");
  auto exported = load_preset_file(dir / "typed.korvel");  // the extension appended
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported.value().name, "A/B: C");
  EXPECT_EQ(exported.value().category, "Bass");  // shown category INIT

  h.w().view.status_line = "kept";
  h.click(900, 95);
  h.dialogs->answer({FileDialogAnswer::Kind::cancelled, ""});
  EXPECT_EQ(h.w().view.status_line, "kept");

  // Load: the file's sound is applied and its category shown.
  Preset pad = default_sound("Loaded Pad", "Pad");
  pad.values["cutoff"] = -3.0f;
  ASSERT_FALSE(save_preset_file(dir / "pad.korvel", pad));
  h.click(960, 60);
  ASSERT_EQ(h.dialogs->asked.back().title, "Load Korvel sound");
  h.dialogs->answer({FileDialogAnswer::Kind::chosen, (dir / "pad.korvel").string()});
  EXPECT_EQ(shown(h), "Loaded Pad");
  EXPECT_EQ(h.w().view.shown_category, "Pad");
  EXPECT_FLOAT_EQ(h.plain("cutoff"), -3.0f);

  // A sound that breaks a rule: its message, no parameter changes.
  write_bytes(dir / "bad.korvel",
              read_bytes(dir / "pad.korvel")
                  .replace(read_bytes(dir / "pad.korvel").find("\"Pad\""), 5, "\"Wobble\""));
  const auto calls = h.context->calls.size();
  h.click(960, 60);
  h.dialogs->answer({FileDialogAnswer::Kind::chosen, (dir / "bad.korvel").string()});
  EXPECT_EQ(h.w().view.status_line, "Unknown preset category");
  EXPECT_EQ(h.context->calls.size(), calls);
  EXPECT_EQ(shown(h), "Loaded Pad");
}

TEST(EnvelopePage, DoubleClickAddsAPointThroughTheWindowAndTheCountLineFollows) {
  Harness h;
  h.click(300, 700);  // MULTI-STAGE ENV.
  ASSERT_TRUE(h.w().view.envelope_open);
  h.w().redraw_tick();
  EXPECT_TRUE(contains(h.w().svg_cache, ">6 / 16 POINTS"));
  h.click(560, 300);
  advance_ms(100);
  h.click(560, 300);
  EXPECT_EQ(h.plain("mseg_p6_on"), 1.0f);
  EXPECT_EQ(h.all_open_gestures(), 0);  // seven one-shot gestures
  advance_ms(100);
  h.click(560, 300);  // a third quick click does not remove it again
  EXPECT_EQ(h.plain("mseg_p6_on"), 1.0f);
  advance_ms(1000);
  h.w().redraw_tick();
  EXPECT_TRUE(contains(h.w().svg_cache, ">7 / 16 POINTS   \xC2\xB7   NODE 7"));

  // Dragging the new point holds its two gestures open until the release.
  h.press(560, 300);
  h.move(600, 330);
  EXPECT_EQ(h.open_gestures("mseg_p6_x"), 1);
  EXPECT_EQ(h.open_gestures("mseg_p6_y"), 1);
  h.release();
  EXPECT_EQ(h.all_open_gestures(), 0);
  EXPECT_NEAR(h.plain("mseg_p6_x"), (600.0 - 56) / 1008, 1e-4);

  h.key(NamedKey::escape);
  EXPECT_FALSE(h.w().view.envelope_open);
}

TEST(EnvelopePage, EnvelopeFilesThroughTheDialog) {
  ScratchDir dir;
  Harness h;
  h.click(300, 700);
  param_by_id(*h.params, "mseg_p2_y")->set_plain(0.125f);
  h.click(840, 160);  // SAVE
  ASSERT_EQ(h.dialogs->asked.size(), 1u);
  EXPECT_EQ(h.dialogs->asked[0].title, "Save Korvel envelope");
  EXPECT_EQ(h.dialogs->asked[0].suggested_name, "Envelope.korvelenv");
  EXPECT_EQ(h.dialogs->asked[0].extension, "korvelenv");
  const auto path = (dir / "shape.korvelenv").string();
  h.dialogs->answer({FileDialogAnswer::Kind::chosen, path});
  EXPECT_EQ(h.w().view.status_line, "Envelope saved.");

  param_by_id(*h.params, "mseg_p2_y")->set_plain(0.9f);
  h.click(920, 160);  // LOAD
  EXPECT_EQ(h.dialogs->asked.back().title, "Load Korvel envelope");
  h.dialogs->answer({FileDialogAnswer::Kind::chosen, path});
  EXPECT_EQ(h.w().view.status_line, "Envelope loaded.");
  EXPECT_FLOAT_EQ(h.plain("mseg_p2_y"), 0.125f);

  h.click(920, 160);
  h.dialogs->answer({FileDialogAnswer::Kind::chosen, (dir / "missing.korvelenv").string()});
  EXPECT_TRUE(h.w().view.status_line.find("os error") != std::string::npos)
      << h.w().view.status_line;
}

// Handing the focus back unfocuses the window, which ends drags and
// releases keys: it waits until no button is held, so a knob pressed right
// after the computer keyboard was disarmed keeps turning.
TEST(WindowFocus, HandBackWaitsForTheButtonsToBeReleased) {
  Harness h;
  h.click(500, 700);  // the on-screen keyboard arms the computer keyboard
  h.w().on_frame();
  ASSERT_EQ(h.shell.focused, FakeShell::kWindow);
  const float before = h.normalized("cutoff");
  h.press(453, 245);  // CUTOFF, held: the computer keyboard is disarmed
  h.w().on_frame();
  EXPECT_EQ(h.shell.focused, FakeShell::kWindow);
  EXPECT_TRUE(h.shell.focus_calls.empty());
  h.move(453, 225);
  EXPECT_GT(h.normalized("cutoff"), before);
  h.release();
  h.w().on_frame();
  EXPECT_EQ(h.shell.focus_calls, (std::vector<std::uint32_t>{FakeShell::kOther}));
}

}  // namespace
}  // namespace korvel::test
