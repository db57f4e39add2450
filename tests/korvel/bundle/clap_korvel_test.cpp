// Our CLAP host loads the built Korvel.clap (installed into a scratch folder
// by the install step) and plays it as hosts do: its descriptor, its ports
// and parameters, notes, state and careless calls.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "framework/host_params.hpp"
#include "korvel/params.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tests/host/install.hpp"

namespace korvel::test {
namespace {

constexpr const char* kId = "vellanor.korvel.synth";

clap_id host_id(std::string_view id) {
  return fw::host_id_from_string(id);
}

const ClapBundle& bundle() {
  static const ClapBundle* opened = [] {
    const std::string path = install_test_bundle("Korvel.clap", "clap");
    EXPECT_FALSE(path.empty());
    return new ClapBundle(path);
  }();
  return *opened;
}

struct Running {
  ClapTestHost host;
  ClapInstance instance{bundle().factory(), host, kId};
  const clap_plugin* p = instance.plugin;

  explicit Running(double rate = 48000.0, std::uint32_t max_frames = 512) {
    EXPECT_TRUE(p->init(p));
    EXPECT_TRUE(p->activate(p, rate, 1, max_frames));
    EXPECT_TRUE(p->start_processing(p));
  }
  const clap_plugin_params* params() const {
    return instance.ext<clap_plugin_params>(CLAP_EXT_PARAMS);
  }
  void set(std::string_view id, double value) {
    EventList in;
    in.add(EventList::param(0, host_id(id), value));
    instance.process(0, &in);
  }
  // Renders `blocks` blocks of `frames`, appending the left channel.
  std::vector<float> render(std::size_t blocks, std::uint32_t frames, const EventList* first) {
    std::vector<float> left;
    for (std::size_t b = 0; b < blocks; ++b) {
      EXPECT_EQ(instance.process(frames, b == 0 ? first : nullptr), CLAP_PROCESS_CONTINUE);
      left.insert(left.end(), instance.audio[0].begin(), instance.audio[0].end());
    }
    return left;
  }
};

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{x[i]} * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

TEST(KorvelClap, DescriptorAndPortsAsHostsListThem) {
  const ClapBundle& b = bundle();
  ASSERT_TRUE(b.ok()) << b.error();
  const clap_plugin_factory* f = b.factory();
  ASSERT_EQ(f->get_plugin_count(f), 1u);
  const clap_plugin_descriptor* d = f->get_plugin_descriptor(f, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 2u);
  EXPECT_STREQ(d->id, kId);
  EXPECT_STREQ(d->name, "Korvel");
  EXPECT_STREQ(d->vendor, "VELLANOR");
  EXPECT_STREQ(d->url, "");
  EXPECT_EQ(d->manual_url, nullptr);
  EXPECT_EQ(d->support_url, nullptr);
  EXPECT_STREQ(d->version, "0.2.2");
  EXPECT_STREQ(d->description, "Compact analogue circuit synth with arpeggiator");
  std::vector<std::string> features;
  for (const char* const* it = d->features; *it != nullptr; ++it) features.emplace_back(*it);
  EXPECT_EQ(features, (std::vector<std::string>{"instrument", "synthesizer", "stereo"}));

  ClapTestHost host;
  ClapInstance instance(f, host, kId);
  const clap_plugin* p = instance.plugin;
  ASSERT_TRUE(p->init(p));
  const auto* audio = instance.ext<clap_plugin_audio_ports>(CLAP_EXT_AUDIO_PORTS);
  EXPECT_EQ(audio->count(p, true), 0u);
  ASSERT_EQ(audio->count(p, false), 1u);
  clap_audio_port_info port{};
  ASSERT_TRUE(audio->get(p, 0, false, &port));
  EXPECT_EQ(port.channel_count, 2u);
  EXPECT_EQ(port.flags, CLAP_AUDIO_PORT_IS_MAIN);
  const auto* notes = instance.ext<clap_plugin_note_ports>(CLAP_EXT_NOTE_PORTS);
  EXPECT_EQ(notes->count(p, false), 0u);
  ASSERT_EQ(notes->count(p, true), 1u);
  clap_note_port_info note{};
  ASSERT_TRUE(notes->get(p, 0, true, &note));
  EXPECT_STREQ(note.name, "Note Input");
  EXPECT_EQ(note.supported_dialects, CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI);
  EXPECT_EQ(note.preferred_dialect, CLAP_NOTE_DIALECT_CLAP);
}

TEST(KorvelClap, TwoHundredTwentyFiveParametersWithTheirRanges) {
  ClapTestHost host;
  ClapInstance instance(bundle().factory(), host, kId);
  const clap_plugin* p = instance.plugin;
  ASSERT_TRUE(p->init(p));
  const auto* params = instance.ext<clap_plugin_params>(CLAP_EXT_PARAMS);
  ASSERT_EQ(params->count(p), kParamCount);
  const auto& table = param_table();
  for (std::uint32_t i = 0; i < kParamCount; ++i) {
    clap_param_info info{};
    ASSERT_TRUE(params->get_info(p, i, &info));
    const ParamSpec& row = table[i];
    EXPECT_EQ(info.id, host_id(row.id)) << row.id;
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.min_value, row.min) << row.id;
    EXPECT_EQ(info.max_value, row.max) << row.id;
    EXPECT_EQ(info.default_value, row.default_value) << row.id;
    EXPECT_TRUE(info.flags & CLAP_PARAM_IS_AUTOMATABLE);
    EXPECT_EQ(instance.param_value(info.id), row.default_value) << row.id;
    char text[64];
    EXPECT_TRUE(params->value_to_text(p, info.id, row.default_value, text, sizeof text));
    double back = 0;
    EXPECT_TRUE(params->text_to_value(p, info.id, text, &back)) << row.id << " " << text;
  }
}

TEST(KorvelClap, ANoteSoundsAndReleases) {
  Running r;
  EventList in;
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 60));
  const std::vector<float> held = r.render(40, 512, &in);  // about 0.43 s
  for (float s : held) ASSERT_TRUE(std::isfinite(s));
  EXPECT_GT(rms(held, held.size() / 2, held.size()), 1e-3);
  EXPECT_EQ(r.instance.audio[0], r.instance.audio[1]);  // the mix is centred
  in.clear();
  in.add(EventList::note(CLAP_EVENT_NOTE_OFF, 0, 0, 60));
  const std::vector<float> released = r.render(400, 512, &in);  // 4.3 s
  EXPECT_LT(rms(released, released.size() - 4800, released.size()), 1e-5);
}

}  // namespace
}  // namespace korvel::test
