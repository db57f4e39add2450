/*
 * Builds a CLAP descriptor from the plug-in's identity and compares its texts and version numbers
 * with literals, so a change of identity has to be repeated here. Damaged copies of the same
 * identity must then end the process with a message that names the reason.
 */
#include "framework/clap/clap_factory.hpp"

#include <gtest/gtest.h>

#include "korvel/identity.hpp"

namespace fw::clap {
namespace {

TEST(ClapDescriptor, KorvelsIdentity) {
  const ClapDescriptor descriptor(korvel::plugin_info());
  const clap_plugin_descriptor* d = descriptor.get();
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 2u);
  EXPECT_STREQ(d->id, "vellanor.korvel.synth");
  EXPECT_STREQ(d->name, "Korvel");
  EXPECT_STREQ(d->vendor, "VELLANOR");
  EXPECT_STREQ(d->url, "");
  EXPECT_EQ(d->manual_url, nullptr);
  EXPECT_EQ(d->support_url, nullptr);
  EXPECT_STREQ(d->version, "0.2.2");
  EXPECT_STREQ(d->description, "Compact analogue circuit synth with arpeggiator");
  ASSERT_NE(d->features, nullptr);
  EXPECT_STREQ(d->features[0], "instrument");
  EXPECT_STREQ(d->features[1], "synthesizer");
  EXPECT_STREQ(d->features[2], "stereo");
  // CLAP gives no count of features; the null after the last one ends the list.
  EXPECT_EQ(d->features[3], nullptr);
  const auto& info = korvel::plugin_info();
  EXPECT_EQ(std::string(info.vst3_class_id.begin(), info.vst3_class_id.end()), "KorvelAudioSynth");
  ASSERT_EQ(info.vst3_subcategories.size(), 2u);
  EXPECT_EQ(info.vst3_subcategories[0], "Instrument");
  EXPECT_EQ(info.vst3_subcategories[1], "Synth");
}

TEST(ClapDescriptorDeathTest, RefusesTextsWithNulBytes) {
  PluginInfo info = korvel::plugin_info();
  // The explicit length 7 keeps the zero byte and the three letters after it.
  info.name = std::string_view("Kor\0vel", 7);
  EXPECT_DEATH(ClapDescriptor{info}, "NUL byte");
  info = korvel::plugin_info();
  info.clap_id = "";
  EXPECT_DEATH(ClapDescriptor{info}, "without an id");
}

}  // namespace
}  // namespace fw::clap
