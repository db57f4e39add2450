// The VST3 wrapper's controller side in process: parameter infos, value
// texts, the MIDI mapping, and the editor's view with its gestures, size
// and keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "tests/support/vst3_recorder.hpp"

namespace fw::test {
namespace {

// Rows below kParamCount are the synth's own parameters in table order and the rest are the MIDI
// ones, so a row's index alone decides which flags are expected. The ids are gathered on the way
// for the check after the loop.
TEST(Vst3Parameters, EveryInfoIsWhatHostsAcceptWithTheMidiOnesHiddenLast) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  IEditController* c = h.plugin.controller;
  const auto params = korvel::SynthParams::make_default();
  ASSERT_EQ(c->getParameterCount(), static_cast<int32>(korvel::kParamCount + kMidiParamCount));
  std::vector<ParamID> ids;
  for (int32 i = 0; i < c->getParameterCount(); ++i) {
    ParameterInfo info;
    ASSERT_EQ(c->getParameterInfo(i, &info), kResultOk);
    const bool hidden = static_cast<std::size_t>(i) >= korvel::kParamCount;
    // VST3 leaves the upper half of the 32-bit id range to the host, so a plug-in's ids must have
    // the top bit clear.
    EXPECT_LT(info.id, 0x80000000u) << i;
    EXPECT_NE(info.title[0], u'\0') << i;
    EXPECT_GE(info.stepCount, 0) << i;
    EXPECT_GE(info.defaultNormalizedValue, 0.0) << i;
    EXPECT_LE(info.defaultNormalizedValue, 1.0) << i;
    EXPECT_EQ(info.unitId, 0) << i;
    EXPECT_EQ(info.flags, hidden ? kIsHidden : kCanAutomate) << i;
    if (!hidden) {
      const FloatParam& p = (*params)[static_cast<std::size_t>(i)];
      EXPECT_EQ(info.id, h.id_of(korvel::param_table()[i].id));
      EXPECT_EQ(info.defaultNormalizedValue, c->getParamNormalized(info.id)) << i;
      // Whole-numbered selectors are stepped, one step per value.
      if (info.stepCount > 0) {
        // stepCount counts the steps between values, not the values: a range of 0 to 3 has four
        // values and a stepCount of 3.
        EXPECT_EQ(info.stepCount, static_cast<int32>(p.range().max - p.range().min)) << i;
      }
    }
    ids.push_back(info.id);
  }
  // adjacent_find only sees equal neighbours, so the ids must be sorted before it can prove that
  // none occurs twice, be it among synth or MIDI parameters.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  ParameterInfo info;
  EXPECT_EQ(c->getParameterInfo(-1, &info), kInvalidArgument);
  EXPECT_EQ(c->getParameterInfo(c->getParameterCount(), &info), kInvalidArgument);
  EXPECT_EQ(c->getParameterInfo(0, nullptr), kInvalidArgument);
}

TEST(Vst3Parameters, MidiMappingCoversBendWheelAndChannelModeOnEveryChannel) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  const std::map<int16, ParamID> mapped = {{kCtrlPitchBend, midi_param_id(MidiParam::pitch_bend)},
                                           {1, midi_param_id(MidiParam::mod_wheel)},
                                           {120, midi_param_id(MidiParam::all_sound_off)},
                                           {121, midi_param_id(MidiParam::reset_controllers)},
                                           {123, midi_param_id(MidiParam::all_notes_off)}};
  // The loops step just outside what is mapped: bus 1, channels -1 and 16, and controllers beyond
  // 127, where VST3 numbers pitch bend. Those misses must return kResultFalse, not an error.
  for (int32 bus = 0; bus < 2; ++bus)
    for (int16 channel = -1; channel <= 16; ++channel)
      for (int16 cc = 0; cc < 132; ++cc) {
        ParamID id = 0;
        const tresult r = h.plugin.midi->getMidiControllerAssignment(bus, channel, cc, &id);
        const auto it = mapped.find(cc);
        const bool expect = bus == 0 && channel >= 0 && channel < 16 && it != mapped.end();
        ASSERT_EQ(r, expect ? kResultTrue : kResultFalse) << bus << " " << channel << " " << cc;
        if (expect) {
          EXPECT_EQ(id, it->second);
        }
      }
  // Bus, channel and controller are a mapped combination here, so the null result pointer is the
  // only reason left to refuse.
  EXPECT_EQ(h.plugin.midi->getMidiControllerAssignment(0, 0, 1, nullptr), kInvalidArgument);
}

TEST(Vst3Parameters, ValueTextsReadBackToTheSameValue) {
  Host h;
  ASSERT_EQ(h.plugin.component->initialize(&h.app), kResultOk);
  IEditController* c = h.plugin.controller;
  for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
    const ParamID id = h.id_of(korvel::param_table()[i].id);
    for (const double v : {0.0, 0.37, 1.0}) {
      String128 text;
      ASSERT_EQ(c->getParamStringByValue(id, v, text), kResultOk);
      // -1 lies outside the normalised range, so a conversion that reports success without writing
      // its result fails the comparison below.
      double back = -1.0;
      ASSERT_EQ(c->getParamValueByString(id, text, &back), kResultOk) << i;
      // Both sides snap to the step, so the text stands for the value.
      EXPECT_EQ(back, c->plainParamToNormalized(id, c->normalizedParamToPlain(id, v))) << i;
    }
  }
  const ParamID id = h.id_of("cutoff");
  String128 text;
  double value = 0.0;
  EXPECT_EQ(c->getParamStringByValue(id, std::numeric_limits<double>::quiet_NaN(), text),
            kInvalidArgument);
  EXPECT_EQ(c->getParamStringByValue(0x12345u, 0.5, text), kInvalidArgument);
  EXPECT_EQ(c->getParamStringByValue(id, 0.5, nullptr), kInvalidArgument);
  for (const char16_t* bad : {u"abc", u"", u"1\u00e9"}) {
    std::u16string s(bad);
    EXPECT_EQ(c->getParamValueByString(id, s.data(), &value), kResultFalse);
  }
  // A 14-bit bend runs from 0 to 16383 with its centre at 8192, slightly above the middle: 0.5
  // would give 8191.5. The text counts from the centre, hence "0".
  ASSERT_EQ(c->getParamStringByValue(midi_param_id(MidiParam::pitch_bend), 8192.0 / 16383.0, text),
            kResultOk);
  EXPECT_EQ(std::u16string(text), u"0");
  // The text of the parameter's own value is its shortest form: the default
  // cutoff 0.2, not the 32-bit snap 0.19999999 of its normalised position.
  ASSERT_EQ(c->getParamStringByValue(id, c->getParamNormalized(id), text), kResultOk);
  EXPECT_EQ(std::u16string(text), u"0.2");
  EXPECT_EQ(c->normalizedParamToPlain(id, c->getParamNormalized(id)), 0.2f);
  // Conversions stay finite and in range for any double.
  for (const double x : {std::numeric_limits<double>::quiet_NaN(), -1e300, 1e300}) {
    const double n = c->plainParamToNormalized(id, x);
    // NaN fails both comparisons, so this also catches a NaN that passes through the conversion.
    EXPECT_TRUE(n >= 0.0 && n <= 1.0) << x;
    EXPECT_TRUE(std::isfinite(c->normalizedParamToPlain(id, x))) << x;
  }
}

// A started host with an editor view that is not yet attached, so that tests can set the scale or
// refuse the run loop first. The view's reference is dropped in this destructor, which runs before
// the Host base is torn down.
struct ViewHost : Host {
  IPlugView* view = nullptr;
  void* parent = reinterpret_cast<void*>(0x5A5A);

  ViewHost() {
    start();
    view = plugin.controller->createView("editor");
    // gtest's ASSERT macros return from the function and can't be used in a constructor, so a
    // missing view is only recorded here and the destructor checks for null.
    EXPECT_NE(view, nullptr);
  }
  ~ViewHost() {
    if (view) view->release();
  }
  tresult attach() {
    // The frame has to be set first, because on Linux a view gets the host's run loop, and with it
    // its timers, through the frame.
    view->setFrame(&frame);
    return view->attached(parent, kPlatformTypeX11EmbedWindowID);
  }
};

TEST(Vst3Editor, ASoundAppliedInTheEditorReachesTheHostInOrder) {
  ViewHost h;
  ASSERT_EQ(h.attach(), kResultOk);
  EXPECT_EQ(h.log.parent.handle, 0x5A5Au);
  ASSERT_EQ(h.loop.timers.size(), 1u);
  EXPECT_EQ(h.loop.timers[0].second, 15u);
  h.loop.fire_timers();
  const auto params = korvel::SynthParams::make_default();
  ASSERT_EQ(h.handler.calls.size(), 3 * korvel::kParamCount);
  for (std::size_t i = 0; i < korvel::kParamCount; ++i) {
    const ParamID id = h.id_of(korvel::param_table()[i].id);
    FloatParam p = (*params)[i];
    // The values cycle through 0, 0.25, 0.5, 0.75 and 1. Row 7 gets 7 % 5 = 2, so 0.5, and its
    // begin, perform and end are calls 21, 22 and 23. Reading the value back from a copy of the
    // parameter applies the same rounding as the parameter itself.
    p.set_normalized(static_cast<float>(i % 5) / 4.0f);
    const double value = p.unmodulated_normalized_value();
    ASSERT_EQ(h.handler.calls[3 * i], (HandlerCall{HandlerCall::begin, id, 0})) << i;
    ASSERT_EQ(h.handler.calls[3 * i + 1], (HandlerCall{HandlerCall::perform, id, value})) << i;
    ASSERT_EQ(h.handler.calls[3 * i + 2], (HandlerCall{HandlerCall::end, id, 0})) << i;
    EXPECT_EQ(h.plugin.controller->getParamNormalized(id), value) << i;
  }
  // A drag left open when the window closes is ended for the host.
  h.handler.calls.clear();
  h.loop.fire_timers();
  EXPECT_EQ(h.view->removed(), kResultOk);
  const ParamID first = h.id_of(korvel::param_table()[0].id);
  const std::vector<HandlerCall> expected = {{HandlerCall::begin, first, 0},
                                             {HandlerCall::perform, first, 0.5},
                                             {HandlerCall::end, first, 0}};
  // Comparing the whole list also rules out extra calls, such as a second end for the same drag.
  EXPECT_EQ(h.handler.calls, expected);
  EXPECT_TRUE(h.loop.timers.empty());
  // The view object is still alive at this point, so removed() itself must have given back the run
  // loop.
  EXPECT_EQ(h.loop.refs, 0u);
}

TEST(Vst3Editor, ViewRefusesWhatItCannotShow) {
  ViewHost h;
  IPlugView* v = h.view;
  EXPECT_EQ(v->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  EXPECT_EQ(v->isPlatformTypeSupported(kPlatformTypeHWND), kResultFalse);
  EXPECT_EQ(v->isPlatformTypeSupported(nullptr), kResultFalse);
  // A missing parent is an invalid argument, while a window type of another platform is merely
  // unsupported; the two calls differ in their result for that reason.
  EXPECT_EQ(v->attached(nullptr, kPlatformTypeX11EmbedWindowID), kInvalidArgument);
  EXPECT_EQ(v->attached(h.parent, kPlatformTypeHWND), kResultFalse);
  EXPECT_EQ(v->removed(), kResultFalse);  // nothing attached
  EXPECT_EQ(h.plugin.controller->createView("other"), nullptr);
  ASSERT_EQ(h.attach(), kResultOk);
  EXPECT_EQ(h.attach(), kResultFalse);
  IPlugView* second = h.plugin.controller->createView("editor");
  ASSERT_NE(second, nullptr);
  // A controller may hand out several views, but while the first one's window is open a second
  // cannot attach.
  EXPECT_EQ(second->attached(h.parent, kPlatformTypeX11EmbedWindowID), kResultFalse);
  second->release();
  // Terminating the controller closes the window.
  EXPECT_EQ(h.plugin.component->terminate(), kResultOk);
  EXPECT_TRUE(h.loop.timers.empty());
  // The window went with terminate(), so nothing is left to remove, yet the view must still answer
  // calls until its last reference is released.
  EXPECT_EQ(v->removed(), kResultFalse);
}

TEST(Vst3Editor, SizeFollowsTheScaleFactorAndKeysReachTheEditor) {
  ViewHost h;
  IPlugViewContentScaleSupport* scale = nullptr;
  // A successful query adds a reference, which scale->release() returns further down.
  ASSERT_EQ(h.view->queryInterface(
                reinterpret_cast<const char*>(IPlugViewContentScaleSupport::iid.data()),
                reinterpret_cast<void**>(&scale)),
            kResultOk);
  // Before the window exists the size already answers the new scale.
  EXPECT_EQ(scale->setContentScaleFactor(1.5f), kResultOk);
  ViewRect r{};
  ASSERT_EQ(h.view->getSize(&r), kResultOk);
  EXPECT_EQ(r.right - r.left, 600);
  EXPECT_EQ(r.bottom - r.top, 450);
  ASSERT_EQ(h.attach(), kResultOk);
  EXPECT_EQ(scale->setContentScaleFactor(2.0f), kResultOk);
  // Exactly one request: the change to 1.5 came before the window existed and asked nothing of the
  // frame, the change to 2.0 did.
  ASSERT_EQ(h.frame.resizes.size(), 1u);
  EXPECT_EQ(h.frame.resizes[0].right, 800);
  EXPECT_EQ(h.frame.resizes[0].bottom, 600);
  EXPECT_EQ(scale->setContentScaleFactor(std::numeric_limits<float>::quiet_NaN()),
            kInvalidArgument);
  EXPECT_EQ(scale->setContentScaleFactor(0.0f), kInvalidArgument);
  // The right and bottom edges are recomputed from the left and top ones: 10 + 800 = 810 and 20 +
  // 600 = 620. This also shows that the two refused factors left 2.0 in force.
  ViewRect asked{10, 20, 99, 99};
  EXPECT_EQ(h.view->checkSizeConstraint(&asked), kResultOk);
  EXPECT_EQ(asked.right, 810);
  EXPECT_EQ(asked.bottom, 620);
  EXPECT_EQ(h.view->canResize(), kResultFalse);
  scale->release();
  EXPECT_EQ(h.view->onKeyDown(u'k', 0, 0), kResultOk);
  EXPECT_EQ(h.view->onKeyUp(u'k', 0, 0), kResultOk);
  // A key the editor does not take is reported as unhandled, which leaves the host free to use it,
  // for instance as a shortcut.
  EXPECT_EQ(h.view->onKeyDown(u'a', 0, 0), kResultFalse);
  EXPECT_EQ(h.view->onKeyUp(u'a', 0, 0), kResultFalse);
}

TEST(Vst3Editor, AHostWithoutARunLoopStillGetsTheEditor) {
  ViewHost h;
  // This must be set before attach(), which is when the view registers its timer.
  h.loop.refuse = true;
  EXPECT_EQ(h.attach(), kResultOk);
  EXPECT_TRUE(h.loop.timers.empty());
  // Success here shows that a window really was attached, since removed() returns kResultFalse
  // when there is none.
  EXPECT_EQ(h.view->removed(), kResultOk);
}

}  // namespace
}  // namespace fw::test
