// The whole plug-in behind its CLAP wrapper, in process, while a chord is
// held: every parameter driven by host automation to its minimum, its
// maximum, NaN and both infinities, one at a time and all at once. The
// output stays finite and within the effects chain's guard of +-32 (the
// gains allow about +18 dBFS with every effect at its maximum), every voice
// is free again once the chord is released, and the helper thread's
// rebuilding comes to an end.
// test-traits: threads
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "framework/clap/clap_factory.hpp"
#include "framework/clap/clap_plugin.hpp"
#include "framework/host_params.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/identity.hpp"
#include "tests/host/clap_test_host.hpp"

namespace korvel::test {
namespace {

constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 256;
constexpr double kGuard = 32.0;
constexpr int kChord[] = {48, 52, 55};

const fw::PluginDefinition& definition() {
  static const fw::PluginDefinition d{
      plugin_info(), [] { return std::unique_ptr<fw::Plugin>(new SynthPlugin()); }};
  return d;
}

clap_id host_id(std::string_view id) {
  return fw::host_id_from_string(id);
}

struct Rig {
  fw::clap::ClapFactory factory{definition()};
  ClapTestHost host;
  ClapInstance instance{factory.table(), host, "vellanor.korvel.synth"};
  const clap_plugin* p = instance.plugin;
  EventList in;
  double peak = 0;               // the largest output magnitude seen
  std::vector<double> baseline;  // the value each parameter returns to

  Rig() {
    EXPECT_TRUE(p->init(p));
    EXPECT_TRUE(p->activate(p, kRate, 1, kBlock));
    EXPECT_TRUE(p->start_processing(p));
    // No deadline: a loaded machine cannot leave a voice out of a block, so
    // the release below always runs its course within the bound.
    EXPECT_TRUE(instance.ext<clap_plugin_render>(CLAP_EXT_RENDER)->set(p, CLAP_RENDER_OFFLINE));
    for (const ParamSpec& row : param_table()) baseline.push_back(row.default_value);
    baseline[kParamMode] = 0;  // POLY, so that the chord takes three voices
    restore_all(0);
    for (int key : kChord) in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, key));
    run(8);
  }
  SynthPlugin& plugin() {
    return dynamic_cast<SynthPlugin&>(fw::clap::ClapPlugin::from(p)->instance()->plugin_unlocked());
  }
  void set(std::uint32_t time, std::size_t index, double value) {
    in.add(EventList::param(time, host_id(param_table()[index].id), value));
  }
  void restore_all(std::uint32_t time) {
    for (std::size_t i = 0; i < kParamCount; ++i) set(time, i, baseline[i]);
  }
  // Renders blocks with the queued events in the first; false (with a
  // failure) at the first sample that is not finite or beyond the guard.
  bool run(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      instance.process(kBlock, b == 0 ? &in : nullptr);
      for (const auto& channel : instance.audio) {
        for (const float s : channel) {
          if (!std::isfinite(s) || std::fabs(s) > kGuard) {
            ADD_FAILURE() << "sample " << s;
            return false;
          }
          peak = std::max(peak, double{std::fabs(s)});
        }
      }
    }
    in.clear();
    return true;
  }
  int busy_slots() {
    int n = 0;
    for (const auto& s : plugin().engine().slots()) n += s.active || s.gate;
    return n;
  }
  // Releases the chord and renders until every voice is free (at most 4 s);
  // then nothing more is asked of the helper thread for a second.
  void expect_settles() {
    for (int key : kChord) in.add(EventList::note(CLAP_EVENT_NOTE_OFF, 0, 0, key, 0.0));
    int blocks = 0;
    while (busy_slots() > 0 && blocks < 750) {
      ASSERT_TRUE(run(1));
      ++blocks;
    }
    EXPECT_EQ(busy_slots(), 0) << "voices still sounding after " << blocks << " blocks";
    ASSERT_TRUE(run(20));  // requests made while settling have reached the helper
    const std::uint64_t requests = plugin().helper_requests();
    ASSERT_TRUE(run(190));
    EXPECT_EQ(plugin().helper_requests(), requests);
  }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Robustness, EachParameterAtItsExtremesDuringAHeldChord) {
  Rig rig;
  ASSERT_TRUE(rig.run(20));
  ASSERT_GT(rig.peak, 0.01);  // the chord sounds
  for (std::size_t i = 0; i < kParamCount; ++i) {
    SCOPED_TRACE(param_table()[i].id);
    const ParamSpec& row = param_table()[i];
    rig.set(0, i, row.min);
    ASSERT_TRUE(rig.run(1));
    rig.set(0, i, row.max);
    ASSERT_TRUE(rig.run(1));
    // Refused by the framework: the maximum stays until the value returns.
    rig.set(0, i, kNaN);
    rig.set(64, i, kInf);
    rig.set(128, i, -kInf);
    rig.set(192, i, rig.baseline[i]);
    ASSERT_TRUE(rig.run(1));
  }
  rig.expect_settles();
  RecordProperty("peak", shortest_text(rig.peak));
}

TEST(Robustness, EveryParameterAtOnce) {
  Rig rig;
  ASSERT_TRUE(rig.run(20));
  ASSERT_GT(rig.peak, 0.01);  // the chord sounds
  enum End { minimum, maximum };
  const struct {
    const char* what;
    End end;
    double refused;  // NaN or an infinity, which leaves the maximum
    int blocks;
  } cases[] = {{"minimum", minimum, 0, 94},  // half a second
               {"maximum", maximum, 0, 94},
               {"NaN", maximum, kNaN, 4},
               {"+infinity", maximum, kInf, 4},
               {"-infinity", maximum, -kInf, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < kParamCount; ++i) {
      const ParamSpec& row = param_table()[i];
      rig.set(0, i, c.refused != 0 ? c.refused : c.end == minimum ? row.min : row.max);
    }
    ASSERT_TRUE(rig.run(c.blocks));
  }
  rig.restore_all(0);
  ASSERT_TRUE(rig.run(94));
  rig.expect_settles();
  RecordProperty("peak", shortest_text(rig.peak));
}

}  // namespace
}  // namespace korvel::test
