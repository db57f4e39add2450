// Our VST3 host loads the built Korvel.vst3 (installed into a scratch folder
// by the install step) and plays it as hosts do.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "framework/host_params.hpp"
#include "korvel/params.hpp"
#include "tests/host/install.hpp"
#include "tests/host/vst3_test_host.hpp"

namespace korvel::test::vst3host {
namespace {

ParamID host_id(std::string_view id) {
  return fw::host_id_from_string(id);
}

const std::string& bundle_path() {
  static const std::string path = install_test_bundle("Korvel.vst3", "vst3");
  return path;
}

// "KorvelAudioSynth": on Linux the class id is its 16 bytes in text order.
std::array<std::uint8_t, 16> class_id() {
  constexpr std::string_view text = "KorvelAudioSynth";
  std::array<std::uint8_t, 16> cid{};
  for (std::size_t i = 0; i < 16; ++i) cid[i] = static_cast<std::uint8_t>(text[i]);
  return cid;
}

struct Running {
  Vst3Bundle bundle{bundle_path()};
  HostApplication app;
  RecordingHandler handler;
  Instance plugin;
  Blocks blocks;

  explicit Running(double rate = 48000.0, int32 max_block = 1024) {
    EXPECT_TRUE(bundle.ok()) << bundle.error();
    EXPECT_TRUE(plugin.create(bundle.factory(), class_id().data()));
    EXPECT_EQ(plugin.component->initialize(&app), kResultOk);
    EXPECT_EQ(plugin.controller->setComponentHandler(&handler), kResultOk);
    blocks.context.sampleRate = rate;
    activate(rate, max_block);
  }
  void activate(double rate, int32 max_block) {
    ProcessSetup setup{kRealtime, kSample32, max_block, rate};
    EXPECT_EQ(plugin.processor->setupProcessing(&setup), kResultOk);
    EXPECT_EQ(plugin.component->setActive(true), kResultOk);
    EXPECT_EQ(plugin.processor->setProcessing(true), kResultOk);
  }
  void deactivate() {
    EXPECT_EQ(plugin.processor->setProcessing(false), kResultOk);
    EXPECT_EQ(plugin.component->setActive(false), kResultOk);
  }
  ~Running() {
    deactivate();
    EXPECT_EQ(plugin.controller->setComponentHandler(nullptr), kResultOk);
    EXPECT_EQ(plugin.component->terminate(), kResultOk);
    plugin.reset();
    EXPECT_EQ(app.refs, 0u);
    EXPECT_EQ(handler.refs, 0u);
  }
  tresult run(int32 frames) { return blocks.run(plugin.processor, frames); }
  double rms(std::size_t from, std::size_t to) const {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
      sum += double{blocks.channels[0][i]} * blocks.channels[0][i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
  }
};

std::u16string utf16(const char16_t* s) {
  return s;
}

TEST(KorvelVst3, FactoryAndClassInfoAsHostsListThem) {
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
  const auto cid = class_id();
  PClassInfo info{};
  ASSERT_EQ(f->getClassInfo(0, &info), kResultOk);
  EXPECT_TRUE(std::equal(cid.begin(), cid.end(), info.cid));
  EXPECT_EQ(info.cardinality, kManyInstances);
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_STREQ(info.name, "Korvel");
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
    if (i < static_cast<int32>(kParamCount)) {
      EXPECT_EQ(info.id, host_id(table[static_cast<std::size_t>(i)].id));
      EXPECT_FALSE(info.flags & kIsHidden);
    } else {
      EXPECT_TRUE(info.flags & kIsHidden);
    }
  }
  r.blocks.events.note_on(0, 60, 1.0f);
  ASSERT_EQ(r.run(1024), kResultOk);
  for (int k = 0; k < 20; ++k) ASSERT_EQ(r.run(1024), kResultOk);
  for (const auto& ch : r.blocks.channels)
    for (float s : ch) ASSERT_TRUE(std::isfinite(s));
  EXPECT_GT(r.rms(0, 1024), 1e-3);
}

}  // namespace
}  // namespace korvel::test::vst3host
