// Our VST3 host loads the built Korvel.vst3 (installed into a scratch folder
// by the install step) and plays it as hosts do.
// test-traits: threads
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "framework/host_params.hpp"
#include "framework/host_state.hpp"
#include "korvel/params.hpp"
#include "tests/host/install.hpp"
#include "tests/host/korvel_vst3_bundle.hpp"
#include "tests/host/running.hpp"
#include "tests/host/vst3_test_host.hpp"
#include "tests/support/plugin_pitch.hpp"
#include "tests/support/signal.hpp"

namespace korvel::test::vst3host {
namespace {

// Goes through the framework's own conversion, so the tests carry no numeric ids;
// ParametersBusesAndANote checks that the controller reports the same numbers.
ParamID host_id(std::string_view id) {
  return fw::host_id_from_string(id);
}

// Adds Korvel's bundle path and class id to Vst3Running, so that a test can render as soon as it
// has built one. The maximum block and play's default block are both 1024; a caller that lowers
// one should pass play a block that still fits.
struct Running : Vst3Running {
  explicit Running(double rate = 48000.0, int32 max_block = 1024)
      : Vst3Running(bundle_path(), class_id(), rate, max_block) {}
  // Renders `total` samples in blocks of `block`; the left channel.
  std::vector<double> play(std::size_t total, int32 block = 1024) {
    std::vector<double> left;
    // The last block takes what is left: 13230 samples in blocks of 1024 make 12 full runs (12288)
    // and one of 942.
    for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(block)) {
      const auto n = static_cast<int32>(std::min<std::size_t>(block, total - at));
      EXPECT_EQ(run(n), kResultOk);
      // Copied out before the next run, which writes its output into the same channels.
      left.insert(left.end(), blocks.channels[0].begin(), blocks.channels[0].begin() + n);
    }
    return left;
  }
  // Takes a normalised value and only queues it; the change reaches the plug-in with the next
  // block that runs.
  void set(std::string_view id, double normalized) {
    blocks.changes.add(host_id(id), 0, normalized);
  }
  // Asks the controller to convert, so that a test can name a plain value such as mode 5 without
  // knowing the parameter's range.
  double normalized(std::string_view id, float plain) {
    const ParamID pid = host_id(id);
    return plugin.controller->plainParamToNormalized(pid, plain);
  }
};

// Makes a string out of the pointer, so that EXPECT_EQ compares the characters and not two
// addresses; reads up to the terminating zero.
std::u16string utf16(const char16_t* s) {
  return s;
}

TEST(KorvelVst3, FactoryAndClassInfoAsHostsListThem) {
  Vst3Bundle b(bundle_path());
  ASSERT_TRUE(b.ok()) << b.error();
  auto symbols = exported_symbols(b.library());
  // Sorted because the order of exports carries no meaning. The comparison is with the whole list,
  // so an additional export fails as surely as a missing one.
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
  const auto cid = class_id();
  PClassInfo info{};
  ASSERT_EQ(f->getClassInfo(0, &info), kResultOk);
  // The class id is raw bytes without a terminator, so it is compared byte by byte and not as a
  // string.
  EXPECT_TRUE(std::equal(cid.begin(), cid.end(), info.cid));
  EXPECT_EQ(info.cardinality, kManyInstances);
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_STREQ(info.name, "Korvel");
  // With one class, index 0 is the last valid one and 1 is the first that must be refused.
  EXPECT_EQ(f->getClassInfo(1, &info), kInvalidArgument);

  void* obj = nullptr;
  ASSERT_EQ(f->queryInterface(reinterpret_cast<const char*>(IPluginFactory3::iid.data()), &obj),
            kResultOk);
  auto* f3 = static_cast<IPluginFactory3*>(obj);
  PClassInfo2 info2{};
  ASSERT_EQ(f3->getClassInfo2(0, &info2), kResultOk);
  EXPECT_STREQ(info2.subCategories, "Instrument|Synth");
  EXPECT_STREQ(info2.vendor, "VELLANOR");
  EXPECT_STREQ(info2.version, "0.2.2");
  EXPECT_STREQ(info2.sdkVersion, "VST 3.6.14");
  PClassInfoW wide{};
  ASSERT_EQ(f3->getClassInfoUnicode(0, &wide), kResultOk);
  EXPECT_TRUE(std::equal(cid.begin(), cid.end(), wide.cid));
  EXPECT_EQ(utf16(wide.name), u"Korvel");
  EXPECT_EQ(utf16(wide.vendor), u"VELLANOR");
  EXPECT_EQ(utf16(wide.version), u"0.2.2");
  EXPECT_STREQ(wide.subCategories, "Instrument|Synth");
  // queryInterface handed out a reference of its own, which has to be given back here.
  f3->release();
}

TEST(KorvelVst3, ParametersBusesAndANote) {
  Running r;
  IComponent* c = r.plugin.component;
  EXPECT_EQ(c->getBusCount(kAudio, kInput), 0);
  EXPECT_EQ(c->getBusCount(kAudio, kOutput), 1);
  EXPECT_EQ(c->getBusCount(kEvent, kInput), 1);
  // The 225 parameters, then the hidden ones that carry MIDI controllers.
  const int32 count = r.plugin.controller->getParameterCount();
  ASSERT_GE(count, static_cast<int32>(kParamCount));
  const auto& table = param_table();
  for (int32 i = 0; i < count; ++i) {
    ParameterInfo info{};
    ASSERT_EQ(r.plugin.controller->getParameterInfo(i, &info), kResultOk);
    // Below kParamCount the host's index is also the row in param_table, so reordering either side
    // alone breaks the id check. From there on, everything must be hidden.
    if (i < static_cast<int32>(kParamCount)) {
      EXPECT_EQ(info.id, host_id(table[static_cast<std::size_t>(i)].id));
      EXPECT_FALSE(info.flags & kIsHidden);
    } else {
      EXPECT_TRUE(info.flags & kIsHidden);
    }
  }
}

// A4 in POLY with detune 0: the voice's tuning plus slot 0's drift, within
// a cent, as through CLAP.
TEST(KorvelVst3, A4PlaysTheVoicesTuningPlusSlotZerosDrift) {
  const double rate = 44100.0;
  // At 44100 Hz this is the stretch from 80 ms to 300 ms: it skips the start of the note and
  // leaves 9702 samples, about 97 periods of 440 Hz, to measure.
  const std::size_t from = 3528, to = 13230;
  const double tuning = cents_between(
      fundamental_hz(render_a4_without_drift(rate, to, true), from, to, rate, 440.0), 440.0);
  Running r(rate, 1024);
  // These changes and the note are all queued before the first block, so the note starts with them
  // in place.
  r.set("mode", 0.0);
  r.set("detune", 0.0);
  r.blocks.events.note_on(0, 69, 1.0f);
  const std::vector<double> out = r.play(to);
  // A NaN or infinity would make the pitch measurement meaningless, so the test stops here first.
  for (double s : out) ASSERT_TRUE(std::isfinite(s));
  EXPECT_NEAR(cents_between(fundamental_hz(out, from, to, rate, 440.0), 440.0),
              tuning + slot0_drift_cents(rate, from, to), 1.0);
}

// A value set on the edit controller is in the very next state, with no
// block since; that state loads into a fresh instance with every value's
// bits, the defaults among them, and saves again to the same text.
TEST(KorvelVst3, AStateLoadsIntoAFreshInstanceBitForBit) {
  Running a;
  a.set("cutoff", 0.63);
  a.set("mode", a.normalized("mode", 5));
  a.set("fx_reverb_on", 1.0);
  // Runs the queued changes into the plug-in. The volume and mode set after this have no block to
  // carry them, and mode goes from 5 to 1 to show that the later value is the one saved.
  ASSERT_EQ(a.run(16), kResultOk);
  IEditController* ca = a.plugin.controller;
  ASSERT_EQ(ca->setParamNormalized(host_id("volume"), 0.8), kResultOk);
  // The value comes back at float precision, hence the comparison with 0.8f and not 0.8.
  EXPECT_EQ(ca->getParamNormalized(host_id("volume")), 0.8f);
  ASSERT_EQ(ca->setParamNormalized(host_id("mode"), a.normalized("mode", 1)), kResultOk);
  const std::string saved = a.state();
  const auto state = fw::read_host_state(saved);
  ASSERT_TRUE(state) << state.error();
  // The state holds plain values: normalised 0.8 of volume is saved as 8.
  EXPECT_EQ(std::get<float>(state.value().params.at("volume")), 8.0f);
  EXPECT_EQ(std::get<float>(state.value().params.at("mode")), 1.0f);

  Running b;
  MemoryStream stream(saved);
  ASSERT_EQ(b.plugin.component->setState(&stream), kResultOk);
  EXPECT_EQ(b.state(), saved);
  for (const ParamSpec& row : param_table()) {
    const ParamID id = host_id(row.id);
    // Comparing bits is stricter than comparing doubles: 0.0 and -0.0 would count as different.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ca->getParamNormalized(id)),
              std::bit_cast<std::uint64_t>(b.plugin.controller->getParamNormalized(id)))
        << row.id;
  }
}

TEST(KorvelVst3, ReactivationAndCarelessCalls) {
  Vst3Bundle b(bundle_path());
  HostApplication app;
  Blocks blocks;
  {
    // The inner scope destroys the instance while app is still alive, so that the reference count
    // at the end covers its release too.
    Instance i;
    ASSERT_TRUE(i.create(b.factory(), class_id().data()));
    EXPECT_EQ(blocks.run(i.processor, 64), kNotInitialized);
    EXPECT_EQ(i.component->initialize(&app), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kNotInitialized);  // no set-up yet
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    EXPECT_EQ(i.processor->setupProcessing(&setup), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kResultFalse);
    blocks.events.note_on(0, 60, 1.0f);
    // Offset 9999 lies past the end even of the 2000-sample block below, which itself exceeds the
    // 512 declared at set-up; the call must still succeed with finite output.
    blocks.events.note_on(9999, 62, 1.0f);                // beyond the block
    EXPECT_EQ(blocks.run(i.processor, 2000), kResultOk);  // beyond the maximum, no setProcessing
    for (const auto& ch : blocks.channels)
      for (float s : ch) ASSERT_TRUE(std::isfinite(s));
    // A new rate while active is refused by the host's rules; after
    // deactivation it is taken.
    EXPECT_EQ(i.component->setActive(false), kResultOk);
    ProcessSetup fast{kRealtime, kSample32, 256, 96000.0};
    EXPECT_EQ(i.processor->setupProcessing(&fast), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kResultOk);
    EXPECT_EQ(i.processor->setProcessing(true), kResultOk);
    // The process context states the rate as well, so it has to follow the new set-up.
    blocks.context.sampleRate = 96000.0;
    blocks.events.note_on(0, 69, 1.0f);
    // 20 blocks of 256 are 5120 samples, about 53 ms at 96 kHz; the energy is then taken from what
    // the channels hold after the last one.
    for (int k = 0; k < 20; ++k) EXPECT_EQ(blocks.run(i.processor, 256), kResultOk);
    double energy = 0;
    for (float s : blocks.channels[0]) energy += double{s} * s;
    EXPECT_GT(energy, 0.0);
    EXPECT_EQ(i.component->terminate(), kResultOk);  // while active
    // After terminate the processor answers as it did before initialize.
    EXPECT_EQ(blocks.run(i.processor, 64), kNotInitialized);
  }
  {
    Instance i;  // released while active and processing, never terminated
    ASSERT_TRUE(i.create(b.factory(), class_id().data()));
    EXPECT_EQ(i.component->initialize(&app), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    EXPECT_EQ(i.processor->setupProcessing(&setup), kResultOk);
    EXPECT_EQ(i.component->setActive(true), kResultOk);
    EXPECT_EQ(i.processor->setProcessing(true), kResultOk);
    blocks.events.note_on(0, 60, 1.0f);
    EXPECT_EQ(blocks.run(i.processor, 64), kResultOk);
  }
  // Both instances must have given back their references to the host, including the one that was
  // never terminated.
  EXPECT_EQ(app.refs, 0u);
}

}  // namespace
}  // namespace korvel::test::vst3host
