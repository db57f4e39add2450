// An instance of a bundle's plug-in as the test hosts run it: created,
// initialised, activated and processing, and its orderly shutdown. Shared by
// the framework's tests of the test instrument and the synthesizer's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "tests/host/clap_test_host.hpp"
#include "tests/host/vst3_test_host.hpp"

namespace korvel::test {

// Brings one plug-in instance to the processing state in a constructor, so that a test can run
// blocks at once: ClapRunning for CLAP, Vst3Running for VST3. In both, the host objects are
// declared ahead of the instance and therefore outlive it. Vst3Running's destructor walks the
// steps back and checks that the plug-in dropped its host references, while ClapRunning leaves
// teardown to ClapInstance. Steps are checked with EXPECT, so a failed one is reported and the
// next still runs.
struct ClapRunning {
  ClapTestHost host;
  ClapInstance instance;
  const clap_plugin* p;

  ClapRunning(const clap_plugin_factory* factory, const char* id, double rate = 48000.0,
              std::uint32_t max_frames = 512)
      : instance(factory, host, id), p(instance.plugin) {
    EXPECT_TRUE(p->init(p));
    EXPECT_TRUE(p->activate(p, rate, 1, max_frames));
    EXPECT_TRUE(p->start_processing(p));
  }
  const clap_plugin_params* params() const {
    return instance.ext<clap_plugin_params>(CLAP_EXT_PARAMS);
  }
};

namespace vst3host {

struct Vst3Running {
  Vst3Bundle bundle;
  HostApplication app;
  RecordingHandler handler;
  Instance plugin;
  Blocks blocks;

  Vst3Running(const std::string& path, const std::array<std::uint8_t, 16>& cid,
              double rate = 48000.0, int32 max_block = 1024)
      : bundle(path) {
    EXPECT_TRUE(bundle.ok()) << bundle.error();
    EXPECT_TRUE(plugin.create(bundle.factory(), cid.data()));
    EXPECT_EQ(plugin.component->initialize(&app), kResultOk);
    EXPECT_EQ(plugin.controller->setComponentHandler(&handler), kResultOk);
    // Blocks::run advances the musical position with this rate: 24000 frames at 48000 Hz and tempo
    // 120 add 1.0. A later activate() with another rate leaves it unchanged.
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
  ~Vst3Running() {
    deactivate();
    EXPECT_EQ(plugin.controller->setComponentHandler(nullptr), kResultOk);
    EXPECT_EQ(plugin.component->terminate(), kResultOk);
    // Must precede the two counts below: the member's own destructor runs only after this body,
    // when the checks would already have seen references still held.
    plugin.reset();
    EXPECT_EQ(app.refs, 0u);
    EXPECT_EQ(handler.refs, 0u);
  }
  tresult run(int32 frames) { return blocks.run(plugin.processor, frames); }
  // Reads channel 0 only; samples 0.5 and -0.5 give sqrt(0.5 / 2) = 0.5, and an empty range gives
  // 0.
  double rms(std::size_t from, std::size_t to) const {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
      sum += double{blocks.channels[0][i]} * blocks.channels[0][i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
  }
  // Samples the plug-in left unwritten still hold kStale and so count as sound.
  bool silent(std::size_t from, std::size_t to) const {
    for (const auto& c : blocks.channels)
      for (std::size_t i = from; i < to; ++i)
        if (c[i] != 0.0f) return false;
    return true;
  }
  std::string state() {
    MemoryStream s;
    EXPECT_EQ(plugin.component->getState(&s), kResultOk);
    return s.data;
  }
};

}  // namespace vst3host
}  // namespace korvel::test
