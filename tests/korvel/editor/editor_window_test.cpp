// The editor object and its window record without a display: the scale
// factor, opening without a parent, the frame callback (host keys, capture
// loss, key claim, focus hand-back, the redraw tick), the redraw with its
// text cache and the sound it shows, the surface, the modal key queue and
// file dialogs whose answers come late.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/editor/editor.hpp"
#include "korvel/editor/modal_keys.hpp"
#include "korvel/sounds/user_library.hpp"
#include "tests/korvel/editor/editor_harness.hpp"

namespace korvel::test {
namespace {

using platform::MouseButton;
using platform::NamedKey;

TEST(PanelEditor, ScaleFactorsAndWindowSizes) {
  // The smallest positive float would pass a bare test for greater than zero, yet its window would
  // have no pixels.
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float s;
    bool taken;
    std::uint32_t w, h;
  } cases[] = {{2.0f, true, 2240, 1520}, {1.25f, true, 1400, 950}, {1.0f, true, 1120, 760},
               {0.25f, true, 280, 190},  {8.0f, true, 8960, 6080}, {0.0f, false, 0, 0},
               {-1.0f, false, 0, 0},     {inf, false, 0, 0},       {std::nanf(""), false, 0, 0},
               {denormal, false, 0, 0},  {0.2f, false, 0, 0},      {8.5f, false, 0, 0},
               {40.0f, false, 0, 0}};
  for (const Case& c : cases) {
    PanelEditor editor(SynthParams::make_default(), EditorCells{});
    EXPECT_EQ(editor.set_scale_factor(c.s), c.taken) << c.s;
    if (c.taken) {
      EXPECT_EQ(editor.scale_factor(), c.s);
      EXPECT_EQ(editor_pixel_size(c.s), std::pair(c.w, c.h)) << c.s;
    } else {
      EXPECT_EQ(editor.scale_factor(), 1.0f) << c.s;
    }
  }
  EXPECT_EQ(PanelEditor(SynthParams::make_default(), EditorCells{}).size(), std::pair(1120u, 760u));
}

// The two refusals differ: a parent from another window system gives no guard at all, while a zero
// X11 parent gives a guard without a window, so the caller gets a valid object although nothing
// opened.
TEST(PanelEditor, NullParentOpensNothingAndForeignWindowsAreRefused) {
  EditorCells cells;
  PanelEditor editor(SynthParams::make_default(), cells);
  auto params = SynthParams::make_default();
  auto context = std::make_shared<RecordingContext>(*params);
  EXPECT_EQ(editor.open_window({fw::WindowApi::win32, 1234}, context, nullptr), nullptr);
  auto guard = editor.open_window({fw::WindowApi::x11, 0}, context, nullptr);
  ASSERT_NE(guard, nullptr);
  EXPECT_FALSE(guard->has_window());
  EXPECT_FALSE(editor.editor_open());
  EXPECT_TRUE(editor.set_scale_factor(2.0f));
  // Keys are declined with nothing open; a queued key would be dropped by
  // the guard.
  editor.key_queue()->set_view(ModalView::sound_library);
  EXPECT_TRUE(editor.key_down(u'a', 0, 0));
  cells.note_mask->store(5);
  // Destroying the guard ends the session: it empties the queue, sets the view to none, clears the
  // note bits so nothing sounds on, and forgets the taken key-down, so the key-up of a is
  // declined.
  guard.reset();
  EXPECT_EQ(editor.key_queue()->queued(), 0u);
  EXPECT_EQ(editor.key_queue()->view(), ModalView::none);
  EXPECT_FALSE(editor.key_up(u'a', 0, 0));
  EXPECT_EQ(cells.note_mask->load(), 0u);
}

// ------------------------------------------------------- modal key queue

TEST(ModalKeyQueue, WhichHostKeysAreTakenAndWhatTheyBecome) {
  namespace k = vst3_keys;
  using platform::Key;
  // Either the character or the code is enough for a named key: 0x1B is escape even with code 99.
  // Control or command alone makes a shortcut, which is declined. Control with alternate can be
  // AltGr, so the euro sign is taken, but a plain e with the same modifiers is not.
  struct Case {
    char16_t c;
    std::int16_t code, mods;
    std::optional<Key> queued;  // none: declined
  } cases[] = {
      {u'a', 0, 0, Key(std::string("a"))},
      {u'A', 0, k::kShift, Key(std::string("A"))},
      {u'c', 0, k::kControl, std::nullopt},
      {u'c', 0, k::kCommand, std::nullopt},
      {u'\u20AC', 0, k::kControl | k::kAlternate, Key(std::string("\xE2\x82\xAC"))},
      {u'e', 0, k::kControl | k::kAlternate, std::nullopt},
      {0, k::kEscape, 0, Key(NamedKey::escape)},
      {0x1B, 99, 0, Key(NamedKey::escape)},
      {0, k::kBack, 0, Key(NamedKey::backspace)},
      {0x08, 0, 0, Key(NamedKey::backspace)},
      {0, k::kReturn, 0, Key(NamedKey::enter)},
      {0, k::kEnter, 0, Key(NamedKey::enter)},
      {0x0D, 0, 0, Key(NamedKey::enter)},
      {0, k::kSpace, 0, Key(std::string(" "))},
      {0, k::kUp, 0, Key(NamedKey::arrow_up)},
      {0, k::kDown, 0, Key(NamedKey::arrow_down)},
      {0, k::kLeft, 0, Key(NamedKey::arrow_left)},
      {0, k::kRight, 0, Key(NamedKey::arrow_right)},
      {0, 40, 0, std::nullopt},      // an F-key: no character
      {0x09, 0, 0, std::nullopt},    // Tab
      {0x85, 0, 0, std::nullopt},    // a C1 control
      {0xD800, 0, 0, std::nullopt},  // a surrogate half
  };
  for (const Case& c : cases) {
    ModalKeyQueue q;
    EXPECT_FALSE(q.key_down(c.c, c.code, c.mods)) << "view none takes nothing";
    q.set_view(ModalView::sound_library);
    EXPECT_EQ(q.key_down(c.c, c.code, c.mods), c.queued.has_value()) << int(c.c) << " " << c.code;
    // The key-up has to be answered as its key-down was, or the host would see only half of a key
    // stroke.
    EXPECT_EQ(q.key_up(c.c, c.code), c.queued.has_value());
    auto got = q.pop_for_view(ModalView::sound_library);
    // Fatal on a mismatch, because c.queued is dereferenced below whenever a key came out.
    ASSERT_EQ(got.has_value(), c.queued.has_value());
    if (got) {
      EXPECT_EQ(got->key, *c.queued);
      EXPECT_TRUE(got->pressed);
      // Shift is the one modifier passed on, so the euro sign arrives without control and
      // alternate, as ordinary text.
      EXPECT_EQ(got->modifiers, (platform::Modifiers{(c.mods & k::kShift) != 0}));
    }
  }
}

TEST(ModalKeyQueue, CapacityViewsAndClearing) {
  ModalKeyQueue q;
  q.set_view(ModalView::save_dialog);
  // The 1025th key is still taken from the host but finds the queue full and is dropped, so the
  // count stays at 1024.
  for (int i = 0; i < 1025; ++i) EXPECT_TRUE(q.key_down(u'x', 0, 0));
  EXPECT_EQ(q.queued(), 1024u);
  // Keys for the save dialog are dropped once the library is what shows.
  EXPECT_FALSE(q.pop_for_view(ModalView::sound_library));
  // The failed pop emptied the whole queue and not just its front, so text typed for one overlay
  // cannot reach another.
  EXPECT_EQ(q.queued(), 0u);
  q.key_down(u'y', 0, 0);
  q.set_view(ModalView::none);
  EXPECT_TRUE(q.key_up(u'y', 0)) << "a key-up follows its taken key-down";
  EXPECT_FALSE(q.key_up(u'y', 0));
  q.set_view(ModalView::about_box);
  q.key_down(u'z', 0, 0);
  // Unlike a change of the view to none, clear also forgets taken key-downs, so the key-up of z is
  // declined.
  q.clear();
  EXPECT_EQ(q.view(), ModalView::none);
  EXPECT_FALSE(q.key_up(u'z', 0));
  EXPECT_FALSE(q.pop_for_view(ModalView::about_box));
}

TEST(EditorWindow, HostKeysReachTheOpenOverlayAtTheNextFrame) {
  Harness h;
  h.click(500, 60);  // the library bar
  ASSERT_TRUE(h.w().view.library_open);
  EXPECT_EQ(h.queue->view(), ModalView::sound_library);
  EXPECT_TRUE(h.queue->key_down(u'b', 0, 0));
  EXPECT_TRUE(h.queue->key_down(0, vst3_keys::kEscape, 0));  // closes the library
  EXPECT_TRUE(h.queue->key_down(u'c', 0, 0));                // falls away with it
  // The keys wait in the queue until this call works through them in order: b goes into the
  // search, escape closes the library, and c was queued for a view that no longer shows, so it is
  // dropped.
  h.w().on_frame();
  EXPECT_EQ(h.w().view.library_search, "b");
  EXPECT_FALSE(h.w().view.library_open);
  EXPECT_EQ(h.queue->queued(), 0u);
  EXPECT_EQ(h.queue->view(), ModalView::none);
}

// ------------------------------------------------------------ frame, focus

TEST(EditorWindow, ModalViewOrder) {
  // The flags are set one after another and none is taken back, so each check also shows that the
  // newest one outranks all those set before it.
  Harness h;
  auto& v = h.w().view;
  v.fx_header_drag = FxHeaderDrag{};
  EXPECT_EQ(h.w().modal_view(), ModalView::fx_header_drag);
  v.library_open = true;
  EXPECT_EQ(h.w().modal_view(), ModalView::sound_library);
  v.save_open = true;
  EXPECT_EQ(h.w().modal_view(), ModalView::save_dialog);
  v.about_open = true;
  EXPECT_EQ(h.w().modal_view(), ModalView::about_box);
}

// The focus goes back to the window that had it before, or to the parent if that window is gone by
// the time of the hand-back.
TEST(EditorWindow, FocusIsTakenOnceAndHandedBack) {
  struct Case {
    bool previous_exists;
    std::uint32_t expected;
  } cases[] = {{true, FakeShell::kOther}, {false, FakeShell::kParent}};
  for (const Case& c : cases) {
    Harness h;
    h.click(500, 700);  // an on-screen key arms the computer keyboard
    EXPECT_TRUE(h.w().focus_taken);
    EXPECT_EQ(h.w().previous_focus, FakeShell::kOther);
    EXPECT_EQ(h.shell.focused, FakeShell::kWindow);
    // The editor's own window has the focus by now; remembering that one would make the editor
    // hand the focus back to itself.
    h.click(500, 700);  // a second take remembers the first window still
    EXPECT_EQ(h.w().previous_focus, FakeShell::kOther);
    h.w().on_frame();
    EXPECT_TRUE(h.shell.claim) << "the armed keyboard claims keys";
    EXPECT_TRUE(h.shell.focus_calls.empty());
    if (!c.previous_exists) h.shell.windows.erase(FakeShell::kOther);
    h.click(600, 400);  // a press elsewhere disarms it
    EXPECT_FALSE(h.w().keyboard_armed);
    h.w().on_frame();
    EXPECT_FALSE(h.shell.claim);
    EXPECT_FALSE(h.w().focus_taken);
    ASSERT_EQ(h.shell.focus_calls.size(), 1u);
    EXPECT_EQ(h.shell.focus_calls[0], c.expected);
    // A further frame must not hand the focus over again, or it would pull it away from wherever
    // the user has gone since.
    h.w().on_frame();
    EXPECT_EQ(h.shell.focus_calls.size(), 1u);
  }
}

// The claim is settled in the frame callback and not in the event, so the shell's flag can lag
// behind the view until then.
TEST(EditorWindow, KeyClaimFollowsTheOverlays) {
  Harness h;
  h.w().on_frame();
  EXPECT_FALSE(h.shell.claim);
  h.click(500, 60);  // library opens
  h.w().on_frame();
  EXPECT_TRUE(h.shell.claim);
  h.key(NamedKey::escape);
  EXPECT_TRUE(h.shell.claim) << "until the next frame callback";
  h.w().on_frame();
  EXPECT_FALSE(h.shell.claim);
}

TEST(EditorWindow, LosingTheCaptureEndsTheDrag) {
  Harness h;
  h.press(453, 245);  // cutoff
  ASSERT_TRUE(h.w().knob_drag);
  h.w().on_frame();
  EXPECT_TRUE(h.w().knob_drag) << "capture still held";
  h.shell.capture = false;  // another client grabbed the pointer
  // With the capture gone the button's release may never arrive, so the frame callback has to
  // notice the loss and close the gesture itself.
  h.w().on_frame();
  EXPECT_FALSE(h.w().knob_drag);
  EXPECT_EQ(h.open_gestures("cutoff"), 0);
}

TEST(EditorWindow, FirstFrameRedrawsAtOnceThenEveryThirdFrame) {
  Harness h;
  h.w().on_frame();
  EXPECT_EQ(h.w().rasterisations, 1u);
  EXPECT_EQ(h.shell.presents, 1);
  // Nine frames 15 ms apart redraw at 45, 90 and 135 ms. Presents and rasterisations are counted
  // separately because a redraw still goes to the surface when the cached picture is reused.
  int redraws = 0;
  for (int i = 0; i < 9; ++i) {
    advance_ms(15);
    const int before = h.shell.presents;
    h.w().on_frame();
    redraws += h.shell.presents - before;
  }
  EXPECT_EQ(redraws, 3);
  EXPECT_EQ(h.w().rasterisations, 1u) << "an unchanged text is not parsed again";
  const int before = h.shell.presents;
  h.event(platform::WindowRender{});  // Expose redraws at once
  EXPECT_EQ(h.shell.presents, before + 1);
}

// The output meter is rounded to sixteenths: 0.03 is 0.48 of a step and gives 0, 0.0313 is just
// over half a step and gives 0.0625, and 1.7 is 27.2 steps and gives 27 / 16 = 1.6875. It may
// exceed 1 and lets NaN through, while the voice meter is held within 0 to 1 and turns NaN into 0.
TEST(EditorWindow, MetersAndKeyMaskAreQuantised) {
  struct Case {
    float output_peak, voice_peak, output_meter, voice_meter;
  } cases[] = {{0.03f, 2.0f, 0.0f, 1.0f},
               {0.0313f, -1.0f, 0.0625f, 0.0f},
               {1.7f, 0.5f, 1.6875f, 0.5f},
               {std::nanf(""), std::nanf(""), std::nanf(""), 0.0f}};
  for (const Case& c : cases) {
    Harness h;
    h.cells.output_peak->store(c.output_peak);
    h.cells.voice_peak->store(c.voice_peak);
    // The on-screen keyboard uses bits 0 to 23, so the top byte is masked off and 3 remains.
    h.cells.note_mask->store(0xFF000003u);
    h.w().render();
    if (std::isnan(c.output_meter)) {
      EXPECT_TRUE(std::isnan(h.w().view.output_meter));
    } else {
      EXPECT_EQ(h.w().view.output_meter, c.output_meter);
    }
    EXPECT_EQ(h.w().view.voice_meter, c.voice_meter);
    EXPECT_EQ(h.w().view.key_mask, 3u);
  }
}

TEST(EditorWindow, ShownSoundFollowsTheStoredName) {
  Harness h;
  const Preset& bass = h.library[3];
  // Opening finds the stored name in the library.
  h.params->preset_name()->set(bass.name);
  h.open();
  ASSERT_TRUE(h.w().loaded_sound);
  h.w().render();
  EXPECT_EQ(h.w().view.shown_category, "Bass");
  EXPECT_EQ(h.w().view.shown_name, bass.name);
  EXPECT_TRUE(h.w().view.modified) << "the default parameters differ from the sound";
  // The host restores a name no entry has: the sound is no longer loaded.
  h.params->preset_name()->set("Restored from a project");
  h.w().render();
  // With no sound loaded there is nothing to differ from, so modified turns false although no
  // parameter has changed since the check above.
  EXPECT_FALSE(h.w().loaded_sound);
  EXPECT_EQ(h.w().view.shown_category, "INIT");
  EXPECT_FALSE(h.w().view.modified);
  // A sound loaded from a file keeps its category and mark under its own name.
  Preset file_sound = h.library.back();
  file_sound.name = "From a file";
  file_sound.category = "Pad";
  h.w().apply_library_entry(file_sound);
  // No library entry has this name either, but it equals the loaded sound's own, so render must
  // keep the sound instead of dropping it as above.
  h.w().render();
  ASSERT_TRUE(h.w().loaded_sound);
  EXPECT_EQ(h.w().view.shown_category, "Pad");
  EXPECT_FALSE(h.w().view.modified);
  // A library name loads that entry.
  h.params->preset_name()->set(h.library[5].name);
  h.w().render();
  EXPECT_EQ(h.w().loaded_sound->name, h.library[5].name);
  EXPECT_EQ(h.w().view.shown_category, h.library[5].category);
}

TEST(EditorWindow, ResizeRasterisesAgainAndPresentFillsTheRest) {
  Harness h(1120, 760);
  h.w().render();
  EXPECT_EQ(h.w().rasterisations, 1u);
  h.event(platform::WindowResized{1400, 950, 1400, 950});
  EXPECT_EQ(h.shell.width, 1400u);
  h.w().render();
  EXPECT_EQ(h.w().rasterisations, 2u);
  EXPECT_EQ(h.w().pixels->width(), 1400u);
  // A buffer smaller than the surface: the rest in the background colour.
  auto small = graphics::Pixmap::create(10, 10);
  // The buffer lands in the top left corner. With rows of 1400 words, index 10 is the first pixel
  // to its right and 10 * 1400 the first one below it.
  h.w().present_pixels(10, 10, *small);
  EXPECT_EQ(h.shell.pixels[0], 0u);
  EXPECT_EQ(h.shell.pixels[10], kWindowBackground);
  EXPECT_EQ(h.shell.pixels[std::size_t{10} * 1400], kWindowBackground);
  // A surface smaller than the buffer: nothing presented.
  const int before = h.shell.presents;
  // 1500 x 1000 does not fit into 1400 x 950, and copying it would run past the surface.
  auto big = graphics::Pixmap::create(1500, 1000);
  h.w().present_pixels(1500, 1000, *big);
  EXPECT_EQ(h.shell.presents, before);
  // A resize to nothing keeps a 1 x 1 window.
  h.event(platform::WindowResized{0, 0, 0, 0});
  EXPECT_EQ(h.w().pixel_width, 1u);
  EXPECT_EQ(h.w().pixel_height, 1u);
  EXPECT_EQ(h.w().logical_width, 1.0);
}

TEST(EditorWindow, APresentedFrameShowsThePanelsColours) {
  Harness h(560, 380);
  h.w().render();
  ASSERT_EQ(h.shell.width, 560u);
  std::size_t background = 0;
  // Counts the words that still hold 0xDEADBEEF. Drawn pixels have a zero top byte, so no colour
  // of the panel can be mistaken for it.
  for (const std::uint32_t p : h.shell.pixels) background += (p == 0xDEADBEEF);
  EXPECT_EQ(background, 0u) << "every surface pixel was written";
  EXPECT_EQ(h.shell.pixels[0] >> 24, 0u) << "0RGB words";
}

// The third argument leaves the harness without a surface; the picture is still made and the
// keyboard still plays.
TEST(EditorWindow, WithoutASurfaceTheWindowStillWorks) {
  Harness h(1120, 760, false);
  h.w().on_frame();
  EXPECT_EQ(h.w().rasterisations, 1u);
  h.press(500, 700);
  EXPECT_EQ(h.cells.note_mask->load(), 1u << 3);
}

// ------------------------------------------------------------ file dialogs

TEST(EditorWindow, ExportTakesTheValuesAtTheClickAndALateAnswerIsDropped) {
  Harness h;
  h.params->preset_name()->set("My Sound");
  // The file must hold this -4.0. The parameter goes to 3.0 while the dialog is open, so the
  // export has to copy the values at the click and not read them when the answer comes.
  param_by_id(*h.params, "cutoff")->set_plain(-4.0f);
  h.click(900, 95);  // EXPORT
  ASSERT_EQ(h.dialogs->asked.size(), 1u);
  EXPECT_EQ(h.dialogs->asked[0].title, "Export Korvel sound");
  EXPECT_EQ(h.dialogs->asked[0].suggested_name, "My Sound.korvel");
  EXPECT_EQ(h.dialogs->asked[0].mode, platform::FileDialogRequest::Mode::save);
  // A second dialog while one is open is refused with a message.
  h.click(960, 60);  // LOAD
  EXPECT_EQ(h.dialogs->asked.size(), 1u);
  EXPECT_EQ(h.w().view.status_line, "A file dialog is already open.");
  param_by_id(*h.params, "cutoff")->set_plain(3.0f);  // after the click: not exported
  const std::string path = ::testing::TempDir() + "/export_test.korvel";
  h.dialogs->answer({platform::FileDialogAnswer::Kind::chosen, path});
  EXPECT_EQ(h.w().view.status_line, "Sound exported.");
  auto loaded = load_preset_file(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FLOAT_EQ(loaded.value().values.at("cutoff"), -4.0f);
  EXPECT_EQ(loaded.value().category, "Bass");

  h.click(960, 60);  // LOAD, answered after the window closed
  ASSERT_EQ(h.dialogs->asked.size(), 2u);
  // Closing the window abandons the pending request, so the answer that follows has no window left
  // to act on.
  h.window.reset();
  EXPECT_TRUE(h.dialogs->abandoned);
  h.dialogs->answer({platform::FileDialogAnswer::Kind::chosen, path});  // nothing happens
  EXPECT_EQ(h.params->preset_name()->get(), "My Sound");
}

TEST(EditorWindow, NoDialogOnTheDesktopSaysSo) {
  Harness h;
  h.dialogs->available = false;
  h.click(960, 60);
  EXPECT_EQ(h.w().view.status_line, "No file dialog is available on this desktop.");
  // A dialog that could not be shown after all says the same when it answers.
  h.dialogs->available = true;
  // Emptied first, because the first click left the same message there and it would hide a missing
  // one.
  h.w().view.status_line.clear();
  h.click(960, 60);
  h.dialogs->answer({platform::FileDialogAnswer::Kind::failed, ""});
  EXPECT_EQ(h.w().view.status_line, "No file dialog is available on this desktop.");
  // A failed answer carries an empty path, which must not be treated as a file to load.
  EXPECT_EQ(h.params->preset_name()->get(), std::string(kInitPresetName));
}

}  // namespace
}  // namespace korvel::test
