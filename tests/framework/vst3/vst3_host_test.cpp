// Our VST3 host loads the test instrument's built bundle (installed into a
// scratch folder by the install step) and drives it the way hosts do, and
// the way careless hosts do.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "framework/host_params.hpp"
#include "korvel/params.hpp"
#include "tests/host/install.hpp"
#include "tests/host/running.hpp"
#include "tests/host/vst3_test_host.hpp"

namespace korvel::test::vst3host {
namespace {

constexpr std::string_view kClassId = "KorvelTestSynth0";

ParamID host_id(std::string_view id) {
  return fw::host_id_from_string(id);
}

// Installs the built bundle into a scratch folder once, through the build's
// install step; each test opens the installed copy itself.
const std::string& bundle_path() {
  static const std::string path = install_test_bundle("TestInstrument.vst3", "vst3");
  return path;
}

std::array<std::uint8_t, 16> class_id() {
  std::array<std::uint8_t, 16> cid{};
  for (std::size_t i = 0; i < 16; ++i) cid[i] = static_cast<std::uint8_t>(kClassId[i]);
  return cid;
}

struct Running : Vst3Running {
  explicit Running(double rate = 48000.0, int32 max_block = 1024)
      : Vst3Running(bundle_path(), class_id(), rate, max_block) {}
};

std::u16string utf16(const char16_t* s) {
  return s;
}

TEST(Vst3Bundle, ExportsTheEntryPointsOnlyAndListsOneInstrumentClass) {
  Vst3Bundle b(bundle_path());
  ASSERT_TRUE(b.ok()) << b.error();
  auto symbols = exported_symbols(b.library());
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<std::string>{"GetPluginFactory", "ModuleEntry", "ModuleExit"}));

  IPluginFactory* f = b.factory();
  PFactoryInfo factory{};
  ASSERT_EQ(f->getFactoryInfo(&factory), kResultOk);
  EXPECT_STREQ(factory.vendor, "VELLANOR");
  EXPECT_STREQ(factory.url, "");
  EXPECT_STREQ(factory.email, "");
  EXPECT_EQ(factory.flags, kFactoryUnicode);
  ASSERT_EQ(f->countClasses(), 1);

  // On Linux the class id is its 16 bytes in text order.
  const auto cid = class_id();
  PClassInfo info{};
  ASSERT_EQ(f->getClassInfo(0, &info), kResultOk);
  EXPECT_TRUE(std::equal(cid.begin(), cid.end(), info.cid));
  EXPECT_EQ(info.cardinality, kManyInstances);
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_STREQ(info.name, "Test Instrument");

  void* obj = nullptr;
  ASSERT_EQ(f->queryInterface(reinterpret_cast<const char*>(IPluginFactory3::iid.data()), &obj),
            kResultOk);
  auto* f3 = static_cast<IPluginFactory3*>(obj);
  EXPECT_EQ(static_cast<IPluginFactory*>(f3), f);
  PClassInfo2 info2{};
  ASSERT_EQ(f3->getClassInfo2(0, &info2), kResultOk);
  EXPECT_EQ(std::memcmp(&info2, &info, sizeof info), 0);  // the common head
  EXPECT_EQ(info2.classFlags, 0u);
  EXPECT_STREQ(info2.subCategories, "Instrument|Synth");
  EXPECT_STREQ(info2.vendor, "VELLANOR");
  EXPECT_STREQ(info2.version, "0.2.2");
  EXPECT_STREQ(info2.sdkVersion, "VST 3.6.14");
  PClassInfoW wide{};
  ASSERT_EQ(f3->getClassInfoUnicode(0, &wide), kResultOk);
  EXPECT_TRUE(std::equal(cid.begin(), cid.end(), wide.cid));
  EXPECT_EQ(wide.cardinality, kManyInstances);
  EXPECT_STREQ(wide.category, "Audio Module Class");
  EXPECT_EQ(utf16(wide.name), u"Test Instrument");
  EXPECT_EQ(wide.classFlags, 0u);
  EXPECT_STREQ(wide.subCategories, "Instrument|Synth");
  EXPECT_EQ(utf16(wide.vendor), u"VELLANOR");
  EXPECT_EQ(utf16(wide.version), u"0.2.2");
  EXPECT_EQ(utf16(wide.sdkVersion), u"VST 3.6.14");

  // Class indices other than 0 and missing records are refused.
  EXPECT_EQ(f->getClassInfo(1, &info), kInvalidArgument);
  EXPECT_EQ(f3->getClassInfo2(-1, &info2), kInvalidArgument);
  EXPECT_EQ(f3->getClassInfoUnicode(1, &wide), kInvalidArgument);
  EXPECT_EQ(f->getClassInfo(0, nullptr), kInvalidArgument);
  // An unknown class or interface gives nothing.
  const char wrong[16] = "NotOurClassId!!";
  obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->createInstance(wrong, reinterpret_cast<const char*>(IComponent::iid.data()), &obj),
            kNoInterface);
  EXPECT_EQ(obj, nullptr);
  obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->createInstance(reinterpret_cast<const char*>(cid.data()),
                              reinterpret_cast<const char*>(IPlugView::iid.data()), &obj),
            kNoInterface);
  EXPECT_EQ(obj, nullptr);
  f3->release();
}

TEST(Vst3Bundle, NestedModuleEntriesKeepTheHostContextUntilTheLastExit) {
  HostApplication context;
  {
    Vst3Bundle b(bundle_path());
    ASSERT_TRUE(b.ok()) << b.error();
    void* obj = nullptr;
    ASSERT_EQ(b.factory()->queryInterface(
                  reinterpret_cast<const char*>(IPluginFactory3::iid.data()), &obj),
              kResultOk);
    auto* f3 = static_cast<IPluginFactory3*>(obj);
    EXPECT_EQ(f3->setHostContext(&context), kResultOk);
    EXPECT_EQ(context.refs, 1u);
    EXPECT_TRUE(b.module_entry(b.handle()));  // a second, nested entry
    EXPECT_TRUE(b.module_exit());
    EXPECT_EQ(context.refs, 1u);
    EXPECT_TRUE(b.module_exit());  // the last one
    EXPECT_EQ(context.refs, 0u);
    EXPECT_FALSE(b.module_exit());  // unmatched
    f3->release();
    EXPECT_TRUE(b.module_entry(b.handle()));  // for the bundle's own exit
  }
  EXPECT_EQ(context.refs, 0u);
}

TEST(Vst3Bundle, BusesAndQueriesAsHostsListThem) {
  Running r;
  IComponent* c = r.plugin.component;
  IAudioProcessor* p = r.plugin.processor;
  EXPECT_EQ(c->getBusCount(kAudio, kInput), 0);
  EXPECT_EQ(c->getBusCount(kAudio, kOutput), 1);
  EXPECT_EQ(c->getBusCount(kEvent, kInput), 1);
  EXPECT_EQ(c->getBusCount(kEvent, kOutput), 0);
  BusInfo out{}, again{}, notes{};
  ASSERT_EQ(c->getBusInfo(kAudio, kOutput, 0, &out), kResultOk);
  EXPECT_EQ(out.channelCount, 2);
  EXPECT_EQ(utf16(out.name), u"Output");
  EXPECT_EQ(out.busType, kMain);
  EXPECT_EQ(out.flags, kBusDefaultActive);
  ASSERT_EQ(c->getBusInfo(kAudio, kOutput, 0, &again), kResultOk);
  EXPECT_EQ(std::memcmp(&out, &again, sizeof out), 0);  // byte for byte, every time
  ASSERT_EQ(c->getBusInfo(kEvent, kInput, 0, &notes), kResultOk);
  EXPECT_EQ(notes.channelCount, 16);
  EXPECT_EQ(utf16(notes.name), u"Note Input");
  EXPECT_EQ(c->getBusInfo(kAudio, kOutput, 1, &out), kInvalidArgument);
  EXPECT_EQ(c->getBusInfo(kAudio, kInput, 0, &out), kInvalidArgument);
  EXPECT_EQ(c->activateBus(kEvent, kInput, 0, true), kResultOk);
  EXPECT_EQ(c->activateBus(kAudio, kOutput, 0, false), kResultOk);
  EXPECT_EQ(c->activateBus(kAudio, kInput, 0, true), kInvalidArgument);
  char cid[16];
  EXPECT_EQ(c->getControllerClassId(cid), kNotImplemented);  // one object is both

  SpeakerArrangement arr = 0;
  ASSERT_EQ(p->getBusArrangement(kOutput, 0, &arr), kResultOk);
  EXPECT_EQ(arr, kSpeakerStereo);
  SpeakerArrangement stereo = kSpeakerStereo, mono = kSpeakerMono;
  EXPECT_EQ(p->setBusArrangements(nullptr, 0, &stereo, 1), kResultTrue);
  EXPECT_EQ(p->setBusArrangements(nullptr, 0, &mono, 1), kResultFalse);
  EXPECT_EQ(p->setBusArrangements(&stereo, 1, &stereo, 1), kResultFalse);
  ASSERT_EQ(p->getBusArrangement(kOutput, 0, &arr), kResultOk);
  EXPECT_EQ(arr, kSpeakerStereo);  // still stereo
  EXPECT_EQ(p->getLatencySamples(), 0u);
  EXPECT_EQ(p->getTailSamples(), kInfiniteTail);
  EXPECT_EQ(r.plugin.requirements->getProcessContextRequirements(),
            kNeedTempo | kNeedProjectTimeMusic | kNeedTransportState);
  // Every interface gives one identity.
  void* unknown = nullptr;
  ASSERT_EQ(r.plugin.controller->queryInterface(reinterpret_cast<const char*>(FUnknown::iid.data()),
                                                &unknown),
            kResultOk);
  EXPECT_EQ(unknown, static_cast<void*>(c));
  static_cast<FUnknown*>(unknown)->release();
}

TEST(Vst3Bundle, NotesAutomationAndBlocksOfSeveralSizes) {
  Running r(48000.0, 1024);
  r.blocks.events.note_on(5, 69, 1.0f);
  ASSERT_EQ(r.run(64), kResultOk);
  EXPECT_TRUE(r.silent(0, 5));
  // One sine at velocity 1 and volume 7: 0.7 / sqrt(2) RMS, within the
  // error of measuring over a part of a cycle.
  EXPECT_NEAR(r.rms(5, 64), 0.7 / std::sqrt(2.0), 0.05);
  EXPECT_EQ(r.blocks.channels[0], r.blocks.channels[1]);
  // Blocks beyond the maximum block size are rendered in pieces.
  for (const int32 frames : {1, 17, 512, 0, 100, 3000}) {
    ASSERT_EQ(r.run(frames), kResultOk) << frames;
    if (frames > 0) {
      EXPECT_NEAR(r.rms(0, static_cast<std::size_t>(frames)), 0.7 / std::sqrt(2.0),
                  frames < 100 ? 0.5 : 0.05)
          << frames;
    }
  }
  // Automation applies before the block: volume 0 silences all of it.
  r.blocks.changes.add(host_id("volume"), 30, 0.0);
  ASSERT_EQ(r.run(128), kResultOk);
  EXPECT_TRUE(r.silent(0, 128));
  EXPECT_EQ(r.blocks.bus.silenceFlags, 0b11u);
  r.blocks.changes.add(host_id("volume"), 0, 1.0);
  r.blocks.events.note_off(64, 69);
  ASSERT_EQ(r.run(128), kResultOk);
  EXPECT_NEAR(r.rms(0, 64), 1.0 / std::sqrt(2.0), 0.05);
  EXPECT_TRUE(r.silent(64, 128));
  // A bend to the MIDI centre leaves the pitch exactly as it was.
  // The bend's parameter is found as hosts find it, through the mapping.
  Running plain, bent;
  ParamID bend = 0;
  ASSERT_EQ(bent.plugin.midi->getMidiControllerAssignment(0, 3, kCtrlPitchBend, &bend),
            kResultTrue);
  bent.blocks.changes.add(bend, 0, 8192.0 / 16383.0);
  for (Running* x : {&plain, &bent}) {
    x->blocks.events.note_on(0, 69, 1.0f);
    ASSERT_EQ(x->run(256), kResultOk);
  }
  EXPECT_EQ(plain.blocks.channels[0], bent.blocks.channels[0]);
}

// The frequency of the tone in channel 0, from the first and last upward
// zero crossings.
double frequency(const std::vector<float>& s, std::size_t n, double rate) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
      if (count++ == 0) first = i;
      last = i;
    }
  return count > 1 ? (count - 1) * rate / static_cast<double>(last - first) : 0.0;
}

TEST(Vst3Bundle, ReactivatesAtANewRate) {
  Running r(44100.0, 512);
  r.blocks.events.note_on(0, 69, 1.0f);
  ASSERT_EQ(r.run(4096), kResultOk);
  // A4 at 440 Hz; zero crossings on the sample grid are good to a sample
  // over the ~40 cycles, about 0.1 %.
  EXPECT_NEAR(frequency(r.blocks.channels[0], 4096, 44100.0), 440.0, 1.0);
  r.deactivate();
  r.activate(96000.0, 256);
  r.blocks.context.sampleRate = 96000.0;
  r.blocks.events.note_on(0, 69, 1.0f);
  ASSERT_EQ(r.run(8192), kResultOk);
  EXPECT_NEAR(frequency(r.blocks.channels[0], 8192, 96000.0), 440.0, 1.0);
}

TEST(Vst3Bundle, StateRestoresEveryParameterBitForBit) {
  Running a;
  const auto& table = param_table();
  // Distinct values: row i at i/224 of its range, through automation.
  for (std::size_t i = 0; i < kParamCount; ++i)
    a.blocks.changes.add(host_id(table[i].id), 0, i / 224.0);
  ASSERT_EQ(a.run(16), kResultOk);
  MemoryStream saved;
  ASSERT_EQ(a.plugin.component->getState(&saved), kResultOk);
  EXPECT_NE(saved.data.find("\"version\": \"0.2.2\""), std::string::npos);
  MemoryStream controller;
  EXPECT_EQ(a.plugin.controller->getControllerState(&controller), kResultOk);
  EXPECT_TRUE(controller.data.empty());

  Running b(96000.0, 256);  // restored into an active instance
  const std::string before = b.state();
  MemoryStream stream(saved.data);
  stream.chunk = 5;  // a host handing out five bytes per read
  ASSERT_EQ(b.plugin.component->setState(&stream), kResultOk);
  stream.pos = 0;
  EXPECT_EQ(b.plugin.controller->setComponentState(&stream), kResultOk);
  EXPECT_EQ(b.plugin.controller->setControllerState(&controller), kResultOk);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamID id = host_id(table[i].id);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.plugin.controller->getParamNormalized(id)),
              std::bit_cast<std::uint64_t>(b.plugin.controller->getParamNormalized(id)))
        << table[i].id;
  }
  // The saved text holds each plain value's shortest form: the same text
  // again means the same float bits.
  EXPECT_EQ(b.state(), saved.data);
  EXPECT_NE(before, saved.data);
  EXPECT_EQ(b.run(64), kResultOk);
}

TEST(Vst3Bundle, BadStatesAreRefusedAndChangeNothing) {
  Running r;
  r.blocks.changes.add(host_id("cutoff"), 0, 0.75);
  ASSERT_EQ(r.run(16), kResultOk);
  const std::string good = r.state();
  const struct {
    const char* what;
    std::string bytes;
    bool fail_reads;
  } cases[] = {
      {"empty", "", false},
      {"not JSON", "VST3 state", false},
      {"cut short", good.substr(0, good.size() / 2), false},
      {"trailing bytes", good + "}", false},
      {"a parameter that is not a number", R"({"params": {"cutoff": {"f32": "x"}}})", false},
      {"larger than a state may be", good + std::string(fw::kMaxHostStateBytes, ' '), false},
      {"a failing stream", good, true},
  };
  for (const auto& c : cases) {
    MemoryStream s(c.bytes);
    s.fail_reads = c.fail_reads;
    EXPECT_EQ(r.plugin.component->setState(&s), kResultFalse) << c.what;
    EXPECT_EQ(r.state(), good) << c.what;
  }
  EXPECT_EQ(r.plugin.component->setState(nullptr), kInvalidArgument);
  // A state without some parameters keeps their values.
  MemoryStream partial(R"({"version": "0.2.2", "params": {"volume": {"f32": 5.0}}})");
  ASSERT_EQ(r.plugin.component->setState(&partial), kResultOk);
  EXPECT_DOUBLE_EQ(r.plugin.controller->getParamNormalized(host_id("volume")), 0.5);
  EXPECT_DOUBLE_EQ(r.plugin.controller->getParamNormalized(host_id("cutoff")), 0.75);
  // A number beyond the float range keeps the current value; the rest loads.
  MemoryStream huge(
      R"({"version": "0.2.2", "params": {"cutoff": {"f32": -1e39}, "volume": {"f32": 2.0}}})");
  ASSERT_EQ(r.plugin.component->setState(&huge), kResultOk);
  EXPECT_EQ(r.plugin.controller->getParamNormalized(host_id("volume")), 0.2f);
  EXPECT_DOUBLE_EQ(r.plugin.controller->getParamNormalized(host_id("cutoff")), 0.75);
}

TEST(Vst3Bundle, CarelessHostsGetRefusalsNotCrashes) {
  Vst3Bundle b(bundle_path());
  HostApplication app;
  Blocks blocks;
  {
    Instance i;
    ASSERT_TRUE(i.create(b.factory(), class_id().data()));
    EXPECT_EQ(blocks.run(i.processor, 64), kNotInitialized);  // process before anything
    EXPECT_EQ(i.component->initialize(&app), kResultOk);
    EXPECT_EQ(i.component->initialize(&app), kResultFalse);
    EXPECT_EQ(i.component->setActive(true), kNotInitialized);  // no set-up yet
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    EXPECT_EQ(i.processor->setupProcessing(&setup), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kResultFalse);
    EXPECT_EQ(blocks.run(i.processor, 64), kResultOk);  // no setProcessing: still fine
    EXPECT_EQ(i.component->terminate(), kResultOk);     // while active
    EXPECT_EQ(blocks.run(i.processor, 64), kNotInitialized);
    EXPECT_EQ(app.refs, 0u);
  }
  {
    Instance i;  // released while active, never terminated
    ASSERT_TRUE(i.create(b.factory(), class_id().data()));
    EXPECT_EQ(i.component->initialize(&app), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    EXPECT_EQ(i.processor->setupProcessing(&setup), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kResultOk);
    EXPECT_EQ(i.processor->setProcessing(true), kResultOk);
    blocks.events.note_on(0, 60, 1.0f);
    EXPECT_EQ(blocks.run(i.processor, 64), kResultOk);
  }
  EXPECT_EQ(app.refs, 0u);
}

TEST(Vst3Bundle, TheEditorsSoundApplicationReachesTheHostInOrder) {
  Running r;
  RunLoop loop;
  PlugFrame frame(&loop);
  IPlugView* view = r.plugin.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->setFrame(&frame), kResultOk);
  ViewRect size{};
  ASSERT_EQ(view->getSize(&size), kResultOk);
  EXPECT_EQ(size.right, 400);
  EXPECT_EQ(size.bottom, 300);
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(0x42), "X11EmbedWindowID"), kResultOk);
  ASSERT_EQ(loop.timers.size(), 1u);
  loop.fire_timers();  // the test editor applies a sound: every parameter to its default
  const auto& table = param_table();
  ASSERT_EQ(r.handler.calls.size(), 3 * kParamCount);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamID id = host_id(table[i].id);
    ParameterInfo info;
    ASSERT_EQ(r.plugin.controller->getParameterInfo(static_cast<int32>(i), &info), kResultOk);
    ASSERT_EQ(r.handler.calls[3 * i], (HandlerCall{HandlerCall::begin, id, 0})) << i;
    ASSERT_EQ(r.handler.calls[3 * i + 1].kind, HandlerCall::perform) << i;
    ASSERT_EQ(r.handler.calls[3 * i + 1].id, id) << i;
    EXPECT_FLOAT_EQ(r.handler.calls[3 * i + 1].value, info.defaultNormalizedValue) << i;
    ASSERT_EQ(r.handler.calls[3 * i + 2], (HandlerCall{HandlerCall::end, id, 0})) << i;
  }
  // Keys reach the editor: it takes 'k' only.
  EXPECT_EQ(view->onKeyDown(u'k', 0, 0), kResultOk);
  EXPECT_EQ(view->onKeyDown(u'x', 0, 0), kResultFalse);
  EXPECT_EQ(view->removed(), kResultOk);
  EXPECT_EQ(view->setFrame(nullptr), kResultOk);
  view->release();
  EXPECT_EQ(loop.refs, 0u);
  EXPECT_EQ(frame.refs, 0u);
}

}  // namespace
}  // namespace korvel::test::vst3host
