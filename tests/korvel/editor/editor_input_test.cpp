// Pointer and key input of the editor's window, headless: the presses in the
// panel's order, knob drags with their gestures, the wheel, resets, box
// stepping, the library's rows and double clicks, the text fields, and the
// computer keyboard's note letters.
#include <gtest/gtest.h>

#include "tests/korvel/editor/editor_harness.hpp"

namespace korvel::test {
namespace {

using platform::Modifiers;
using platform::MouseButton;
using platform::NamedKey;
using Kind = RecordingContext::Kind;

constexpr Modifiers kShift{true, false, false, false};
constexpr Modifiers kControl{false, true, false, false};
constexpr Modifiers kAlt{false, false, true, false};

// Panic must win over both overlays, so it is tried with a plain panel, with the about box and
// with the save dialog. The two flags are written straight into the view, without the clicks that
// normally open them.
TEST(EditorPress, PanicTakesLeftPressesOnlyWhateverIsOpen) {
  struct Case {
    double x, y;
    MouseButton button;
    bool about, save;
    bool panic;
  } cases[] = {{1010, 687, MouseButton::left, false, false, true},
               {1092, 730, MouseButton::left, false, false, true},
               {1010, 687, MouseButton::left, true, false, true},
               {1092, 730, MouseButton::left, false, true, true},
               {1050, 700, MouseButton::right, false, false, false}};
  for (const Case& c : cases) {
    Harness h;
    h.w().view.about_open = c.about;
    h.w().view.save_open = c.save;
    h.press(500, 700);  // a held on-screen key (ignored while an overlay is up)
    // Marks a letter as held without a key event; panic has to clear this record as well as the
    // shared note mask.
    h.w().computer_keys = 1;
    h.press(c.x, c.y, c.button);
    EXPECT_EQ(h.cells.panic_request->load(), c.panic) << c.x << "," << c.y;
    if (c.panic) {
      EXPECT_EQ(h.cells.note_mask->load(), 0u);
      EXPECT_EQ(h.w().computer_keys, 0u);
      EXPECT_EQ(h.w().view.status_line, "PANIC \xE2\x80\x94 all notes cleared.");
    }
  }
}

// (500, 300) and (820, 570) lie inside the box and leave it open, (299, 300) is outside on the
// left, and (645, 533) hits its close button. The cutoff stays put in each case, because a click
// that closes the box must not also reach the panel.
TEST(EditorPress, AboutBoxClosesOnCloseAndOutside) {
  struct Case {
    double x, y;
    bool stays_open;
  } cases[] = {{500, 300, true}, {299, 300, false}, {645, 533, false}, {820, 570, true}};
  for (const Case& c : cases) {
    Harness h;
    h.click(100, 50);  // the logo
    ASSERT_TRUE(h.w().view.about_open);
    // The key queue learns of the overlay within the click itself, with no frame callback in
    // between, so the next host key is already meant for it.
    EXPECT_EQ(h.queue->view(), ModalView::about_box);
    const float cutoff = h.normalized("cutoff");
    h.click(c.x, c.y);
    EXPECT_EQ(h.w().view.about_open, c.stays_open) << c.x << "," << c.y;
    EXPECT_EQ(h.normalized("cutoff"), cutoff);
  }
}

TEST(EditorPress, SaveDialogIsModal) {
  Harness h;
  h.press(500, 700);
  h.click(890, 60);  // SAVE
  ASSERT_TRUE(h.w().view.save_open);
  // The key pressed at (500, 700) got no release of its own before SAVE was clicked, so its note
  // would otherwise sound on behind the dialog.
  EXPECT_EQ(h.cells.note_mask->load(), 0u);
  EXPECT_EQ(h.w().view.status_line, "Choose a name; click category to change it.");
  for (int i = 0; i < 3; ++i) h.click(400, 400);
  EXPECT_EQ(h.w().view.save_category, 3u);  // Bass -> Lead, Key, Pad
  const auto calls = h.context->calls.size();
  h.click(453, 245);  // the cutoff knob behind the dialog
  EXPECT_EQ(h.context->calls.size(), calls);
  h.click(600, 410);  // CANCEL
  EXPECT_FALSE(h.w().view.save_open);
  h.click(890, 60);
  EXPECT_EQ(h.w().view.save_category, 3u) << "kept from the last opening";
}

TEST(EditorPress, TabsAndTheOnScreenKeyboard) {
  Harness h;
  h.click(280, 85);
  EXPECT_TRUE(h.w().view.fx_page);
  EXPECT_EQ(h.w().view.status_line, "FX / SCROLL TO VIEW / DRAG HEADERS TO CHANGE ORDER");
  // The right button works on the tabs as well, unlike on the panic button or a knob.
  h.click(280, 50, MouseButton::right);
  EXPECT_FALSE(h.w().view.fx_page);
  EXPECT_EQ(h.w().view.status_line, "Synth controls.");

  // The keys start at x 420 and are 24 wide, and the bit is (x - 420) / 24 rounded down: 443.9
  // gives 0, 444 gives 1, and 995.9 gives 23. The press at 500 used in other tests is therefore
  // bit 3.
  struct Key {
    double x;
    std::uint32_t bit;
  } keys[] = {{995.9, 23}, {420, 0}, {443.9, 0}, {444, 1}};
  for (const Key& k : keys) {
    h.press(k.x, 700);
    EXPECT_EQ(h.cells.note_mask->load(), 1u << k.bit) << k.x;
    EXPECT_TRUE(h.w().keyboard_armed);
    h.release();
    EXPECT_EQ(h.cells.note_mask->load(), 0u);
  }
  // Computer keys held meanwhile stay when the mouse lets go.
  h.press(500, 700);
  h.key(std::string("a"));
  EXPECT_EQ(h.cells.note_mask->load(), (1u << 3) | 1u);
  // Letting go with a different button from the one that pressed still releases the mouse's key.
  // Bit 0 stays because the letter a holds it.
  h.release(MouseButton::right);
  EXPECT_EQ(h.cells.note_mask->load(), 1u);
}

// One pixel upwards is worth 0.005 of the normalized range, so 100 pixels add 0.5; with shift it
// is a tenth of that, so 10 pixels add 0.005. The 1000 pixel drag would add 5 but stops at the
// top, a move of 0.75 from 0.25.
TEST(EditorDrag, KnobDragsMoveTheParameterInsideOneGesture) {
  struct Case {
    Modifiers mods;
    double dy;
    float moved;
  } cases[] = {{{}, 100, 0.5f}, {kShift, 10, 0.005f}, {{}, -40, -0.2f}, {{}, 1000, 0.75f}};
  for (const Case& c : cases) {
    Harness h;
    param_by_id(*h.params, "cutoff")->set_normalized(0.25f);
    h.press(453, 245);
    h.move(453, 245 - c.dy, c.mods);
    EXPECT_NEAR(h.normalized("cutoff"), 0.25f + c.moved, 1e-5) << c.dy;
    // The gesture stays open while the button is down. Begin has to come before the value changes
    // and end after them, so that a host can treat the drag as one edit.
    EXPECT_EQ(h.open_gestures("cutoff"), 1);
    EXPECT_NE(h.w().view.status_line.find("CUTOFF: "), std::string::npos);
    EXPECT_NE(h.w().view.status_line.find("   /   SHIFT fine  \xE2\x80\xA2  CTRL-click reset"),
              std::string::npos);
    h.release();
    EXPECT_EQ(h.open_gestures("cutoff"), 0);
    EXPECT_EQ(h.context->calls.front().kind, Kind::begin);
    EXPECT_EQ(h.context->calls.back().kind, Kind::end);
  }
}

// A lost release must not leave the host with a gesture that never ends. The second press closes
// the cutoff's gesture and opens one for emphasis, and destroying the window closes that one.
TEST(EditorDrag, APressDuringADragEndsItAndClosingEndsTheLast) {
  Harness h;
  h.press(453, 245);  // cutoff, its release lost
  h.press(607, 245);  // emphasis
  EXPECT_EQ(h.open_gestures("cutoff"), 0);
  EXPECT_EQ(h.open_gestures("emphasis"), 1);
  h.move(607, 200);
  EXPECT_EQ(h.context->calls.back().index, h.index("emphasis"));
  h.window.reset();  // the window closes mid-drag
  EXPECT_EQ(h.all_open_gestures(), 0);
}

// Without the focus, the releases of the button and the letter may never arrive here, so
// everything is let go at once: the gesture, the note bits, the held letters and the armed
// keyboard.
TEST(EditorDrag, FocusLossEndsTheDragAndReleasesTheKeys) {
  Harness h;
  h.press(500, 700);
  h.key(std::string("k"));
  h.press(453, 245);
  h.event(platform::WindowUnfocused{});
  EXPECT_EQ(h.all_open_gestures(), 0);
  EXPECT_FALSE(h.w().knob_drag);
  EXPECT_EQ(h.cells.note_mask->load(), 0u);
  EXPECT_EQ(h.w().computer_keys, 0u);
  EXPECT_FALSE(h.w().keyboard_armed);
}

// One wheel unit turns a knob by 0.02, or by 0.002 with shift. With the flag set the amount is in
// the second field, where 120 moves 0.06, so 40 there count as one unit. Boxes ignore the size of
// the delta.
TEST(EditorWheel, KnobsTurnAndBoxesStepBySign) {
  struct Case {
    platform::WheelScrolled wheel;
    float moved;
  } cases[] = {{{1.0, 0, false, {}}, 0.02f},
               {{1.0, 0, false, kShift}, 0.002f},
               {{0, 120.0, true, {}}, 0.06f},
               {{-2.0, 0, false, {}}, -0.04f}};
  for (const Case& c : cases) {
    Harness h;
    param_by_id(*h.params, "cutoff")->set_normalized(0.5f);
    // The wheel event carries no position, so the pointer has to be over the control beforehand.
    h.move(453, 245);
    h.event(c.wheel);
    EXPECT_NEAR(h.normalized("cutoff"), 0.5f + c.moved, 1e-5);
    EXPECT_EQ(h.all_open_gestures(), 0);
  }
  Harness h;
  h.move(420, 545);  // the ARP switch
  // 5.0 and 0.1 are one step each: the first takes the switch from 0 to 1, the second from 1 round
  // to 0.
  h.event(platform::WheelScrolled{5.0, 0, false, {}});
  EXPECT_EQ(h.plain("arp_on"), 1.0f);
  h.event(platform::WheelScrolled{0.1, 0, false, {}});
  EXPECT_EQ(h.plain("arp_on"), 0.0f) << "wraps to the minimum";
  h.move(10, 10);  // over nothing
  const auto calls = h.context->calls.size();
  h.event(platform::WheelScrolled{1.0, 0, false, {}});
  EXPECT_EQ(h.context->calls.size(), calls);
}

TEST(EditorReset, ModifierClicksResetAndBoxesWrap) {
  for (const Modifiers m : {kControl, kAlt}) {
    Harness h;
    param_by_id(*h.params, "cutoff")->set_plain(4.0f);
    h.click(453, 245, MouseButton::left, m);
    EXPECT_FLOAT_EQ(h.plain("cutoff"), 0.2f);
    // Three calls with begin first and end last leave room for a single value change; a click that
    // also started a drag would record more.
    ASSERT_EQ(h.context->calls.size(), 3u);
    EXPECT_EQ(h.context->calls[0].kind, Kind::begin);
    EXPECT_EQ(h.context->calls[2].kind, Kind::end);
  }
  Harness h;
  param_by_id(*h.params, "octave")->set_plain(5.0f);
  // A left click steps up and a right click steps down, and both wrap: 5 goes to 0 and back to 5.
  h.click(250, 270);  // RANGE up from its maximum
  EXPECT_EQ(h.plain("octave"), 0.0f);
  h.click(250, 270, MouseButton::right);
  EXPECT_EQ(h.plain("octave"), 5.0f);
  h.click(453, 245, MouseButton::right);  // a right press on a knob does nothing
  EXPECT_FALSE(h.w().knob_drag);
  // WAVEFORM in SUPERSAW only explains itself.
  param_by_id(*h.params, "mode")->set_plain(1.0f);
  const auto calls = h.context->calls.size();
  h.click(100, 270, MouseButton::left, kControl);
  EXPECT_EQ(h.context->calls.size(), calls);
  EXPECT_EQ(h.w().view.status_line, "SuperSaw always uses seven Korvel saw oscillators.");
}

TEST(EditorLibrary, RowsDoubleClicksAndTheWheel) {
  Harness h;
  h.click(500, 60);
  ASSERT_TRUE(h.w().view.library_open);
  const std::size_t n = h.w().view.library_view.size();
  ASSERT_EQ(n, 42u);  // 40 test sounds and the bank's two Bass sounds
  // The library shows 20 rows in two columns of ten, filled column by column. With the scroll at
  // 20, the third row of the second column is entry 20 + 10 + 2 = 32. Rows are 36 high and start
  // at y 234.
  h.w().view.library_scroll = 20;
  const double x = 600, y = 234 + 2 * 36 + 10;  // second column, third row
  h.click(x, y, MouseButton::right);
  EXPECT_EQ(h.params->preset_name()->get(), std::string(kInitPresetName));
  h.click(x, y);
  EXPECT_EQ(h.params->preset_name()->get(), h.w().view.library_view[32].name);
  EXPECT_EQ(h.w().view.status_line, h.w().view.library_view[32].description);
  EXPECT_TRUE(h.w().view.library_open);
  // 400 ms still makes a double click, while the 501 ms further down do not. The first click has
  // already applied the sound.
  advance_ms(400);
  h.click(x, y);
  EXPECT_FALSE(h.w().view.library_open) << "a double click closes the library";
  // Too slow is two single clicks.
  h.click(500, 60);
  h.click(100, 250);
  advance_ms(501);
  h.click(100, 250);
  EXPECT_TRUE(h.w().view.library_open);
  // The wheel scrolls by 20 rows whatever the delta.
  h.w().view.library_scroll = 0;
  h.event(platform::WheelScrolled{-0.1, 0, false, {}});
  EXPECT_EQ(h.w().view.library_scroll, 20u);
  // The scroll stops at 42 - 20 = 22, where the last page is still full, so this step moves by
  // only 2 and the step back up lands on 2.
  h.event(platform::WheelScrolled{-3.0, 0, false, {}});
  EXPECT_EQ(h.w().view.library_scroll, 22u);
  h.event(platform::WheelScrolled{1.0, 0, false, {}});
  EXPECT_EQ(h.w().view.library_scroll, 2u);
  // Category tabs and the close button.
  h.click(48 + 150, 200);
  EXPECT_EQ(h.w().view.library_category, "Lead");
  h.click(1000, 150);
  EXPECT_FALSE(h.w().view.library_open);
}

// The returned flag says whether the key was taken. Keys without a bit are declined on press and
// release alike, which leaves them to the system. Shift makes no difference to a note letter, as
// the row with A shows.
TEST(EditorKeys, NoteLettersOfTheComputerKeyboard) {
  Harness h;
  struct Case {
    platform::Key key;
    Modifiers mods;
    std::optional<std::uint32_t> bit;
  } cases[] = {{std::string("a"), {}, 0u},       {std::string("k"), {}, 12u},
               {std::string("w"), {}, 1u},       {std::string("A"), kShift, 0u},
               {std::string("z"), {}, {}},       {std::string("1"), {}, {}},
               {std::string(" "), {}, {}},       {NamedKey::escape, {}, {}},
               {std::string("\xC3\xA4"), {}, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(h.key(c.key, true, c.mods), c.bit.has_value());
    EXPECT_EQ(h.cells.note_mask->load(), c.bit ? 1u << *c.bit : 0u);
    EXPECT_EQ(h.key(c.key, false, c.mods), c.bit.has_value());
    EXPECT_EQ(h.cells.note_mask->load(), 0u);
  }
  // The system's auto-repeat changes nothing: not even a released letter.
  EXPECT_TRUE(h.key(std::string("s"), true, {}, true));
  EXPECT_EQ(h.cells.note_mask->load(), 0u);
  h.key(std::string("s"));
  // One release has to clear the bit even when repeats came between it and the press.
  h.key(std::string("s"), true, {}, true);
  h.key(std::string("s"), false);
  EXPECT_EQ(h.cells.note_mask->load(), 0u);
}

TEST(EditorKeys, LibrarySearchField) {
  Harness h;
  h.click(500, 60);
  // A scroll kept from the long list could point past the end of the filtered one, so typing has
  // to bring it back to 0.
  h.w().view.library_scroll = 5;
  h.type("bass 3");
  EXPECT_EQ(h.w().view.library_search, "bass 3");
  EXPECT_EQ(h.w().view.library_scroll, 0u);
  EXPECT_EQ(h.w().view.library_view.size(), 10u);  // Bass 30 .. Bass 39
  h.key(NamedKey::backspace);
  h.key(NamedKey::backspace);
  EXPECT_EQ(h.w().view.library_search, "bass");
  EXPECT_GE(h.w().view.library_view.size(), 40u);
  EXPECT_TRUE(h.key(std::string("a"), true, kControl));
  // Control alone makes the letter a shortcut: the key is taken, but nothing is typed.
  EXPECT_EQ(h.w().view.library_search, "bass");
  // Control with Alt (AltGr) types its character.
  EXPECT_TRUE(h.key(std::string("\xE2\x82\xAC"), true, {false, true, true, false}));
  EXPECT_EQ(h.w().view.library_search, "bass\xE2\x82\xAC");
  EXPECT_TRUE(h.key(std::string("x"), false)) << "released keys are taken";
  // The 129th character is dropped, the view refreshed all the same.
  h.w().view.library_search = std::string(128, 'q');
  h.w().view.library_scroll = 3;
  h.key(std::string("r"));
  EXPECT_EQ(h.w().view.library_search.size(), 128u);
  EXPECT_EQ(h.w().view.library_scroll, 0u);
  EXPECT_TRUE(h.w().view.library_view.empty());
  // This empties only the search text while the view still has no rows, so the arrow key has to
  // work from the full list again.
  h.w().view.library_search.clear();
  h.key(NamedKey::arrow_down);  // applies the first sound (nothing loaded yet)
  EXPECT_EQ(h.params->preset_name()->get(), "Bass 00");
  h.key(NamedKey::arrow_down);
  EXPECT_EQ(h.params->preset_name()->get(), "Bass 01");
  h.key(NamedKey::arrow_up);
  h.key(NamedKey::arrow_up);
  EXPECT_EQ(h.params->preset_name()->get(), h.w().view.library_view.back().name) << "wraps";
  h.key(NamedKey::enter);
  EXPECT_FALSE(h.w().view.library_open);
}

// Of the 70 typed characters the first 64 are kept and the rest dropped, so a single backspace
// already shortens the name to 63.
TEST(EditorKeys, SaveDialogNameField) {
  Harness h;
  h.click(890, 60);
  h.type(std::string(70, 'n'));
  EXPECT_EQ(h.w().view.save_name, std::string(64, 'n'));
  h.key(NamedKey::backspace);
  EXPECT_EQ(h.w().view.save_name.size(), 63u);
  // The arrows would apply another sound over the unsaved edits: nothing.
  const auto calls = h.context->calls.size();
  EXPECT_TRUE(h.key(NamedKey::arrow_down));
  EXPECT_TRUE(h.key(NamedKey::arrow_up));
  EXPECT_EQ(h.context->calls.size(), calls);
  EXPECT_EQ(h.params->preset_name()->get(), std::string(kInitPresetName));
  h.key(NamedKey::escape);
  EXPECT_FALSE(h.w().view.save_open);
}

// The about box takes each key tried here, but only a pressed enter closes it; the release of
// enter is taken without effect.
TEST(EditorKeys, OverlaysAndDragsTakeTheirKeys) {
  Harness h;
  h.w().view.about_open = true;
  EXPECT_TRUE(h.key(std::string("q")));
  EXPECT_TRUE(h.key(NamedKey::enter, false));
  EXPECT_TRUE(h.w().view.about_open);
  EXPECT_TRUE(h.key(NamedKey::enter));
  EXPECT_FALSE(h.w().view.about_open);

  h.w().view.fx_header_drag = FxHeaderDrag{};
  EXPECT_TRUE(h.key(std::string("a")));
  EXPECT_EQ(h.cells.note_mask->load(), 0u) << "swallowed by the drag";
  EXPECT_TRUE(h.key(NamedKey::escape));
  EXPECT_FALSE(h.w().view.fx_header_drag);

  // The open envelope view does not swallow keys as the overlays do: z is declined, while escape
  // is taken and closes it.
  h.w().view.envelope_open = true;
  EXPECT_FALSE(h.key(std::string("z")));
  EXPECT_TRUE(h.key(NamedKey::escape));
  EXPECT_FALSE(h.w().view.envelope_open);
  EXPECT_FALSE(h.key(NamedKey::escape)) << "nothing open: left to the system";
}

}  // namespace
}  // namespace korvel::test
