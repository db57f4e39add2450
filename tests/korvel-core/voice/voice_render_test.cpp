// Voices at five sample rates playing one key, and long renders through
// every pot's extreme looking for non-finite samples.
// test-traits: threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel-core/voice/voice.hpp"
#include "tests/support/sanitized.hpp"
#include "tests/support/signal.hpp"
#include "tools/support/voice_render.hpp"

namespace korvel {
namespace {

using render::RenderJob;
using test::db;
using test::kSanitized;

double cents(double f, double reference) {
  return 1200 * std::log2(f / reference);
}

TEST(VoiceRates, EveryRatePlaysAKeyAtOnePitchAndLevel) {
  // Each rate's prototype is tuned at its own rate: the same key gives the
  // same pitch within 2 cents and the same level within 0.5 dB (the
  // oscillators' and the filter's oversampling differ only far above the
  // note).
  struct Played {
    double hz, level;
  };
  const auto play = [](double fs) {
    Voice v = voice_prototype(fs);
    RenderJob job;
    job.sample_rate = fs;
    job.seconds = 0.8;
    job.settings.quality = Quality::Economy;
    job.keys = {{57, 0, 1e9}};
    const std::vector<double> x = render::render(v, job);
    const auto from = static_cast<std::size_t>(0.3 * fs);
    return Played{test::fundamental_hz(x, from, x.size(), fs, 220),
                  db(test::rms(x, from, x.size()))};
  };
  const Played reference = play(48000);
  EXPECT_NEAR(cents(reference.hz, 220), 0, 2);
  // Under the thread sanitizer the lowest and the highest rate: each rate
  // builds its tables on the same two threads.
  const std::vector<double> rates = test::kThreadSanitized
                                        ? std::vector<double>{8000.0, 192000.0}
                                        : std::vector<double>{8000.0, 44100.0, 96000.0, 192000.0};
  for (const double fs : rates) {
    const Played p = play(fs);
    EXPECT_NEAR(cents(p.hz, reference.hz), 0, 2) << fs;
    EXPECT_NEAR(p.level, reference.level, 0.5) << fs;
  }
}

// The settings of one segment of the long render: every switch on, every
// oscillator audible with waveform and range cycling, and one pot (or none)
// at an extreme.
std::vector<VoiceSettings> extreme_settings(Quality quality) {
  VoiceSettings busy = prototype_voice_settings();
  busy.quality = quality;
  busy.glide_on = busy.noise_on = busy.osc_mod = busy.filter_mod = busy.overload_on = true;
  busy.a440_on = busy.filter_keyboard_2 = true;
  for (OscillatorChannel& c : busy.channels) c.on = true;
  std::vector<VoiceSettings> table{busy};
  for (const std::string& name : render::settings_field_names()) {
    const bool bipolar = name == "pitch_bend" || name == "master_tune";
    VoiceSettings probe = busy;
    // Only the pots take a fraction; codes and switches refuse it.
    if (render::set_settings_field(probe, name, 0.5)) continue;
    for (const double end : {bipolar ? -1.0 : 0.0, 1.0}) {
      VoiceSettings s = busy;
      render::set_settings_field(s, name, end);
      table.push_back(s);
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      table[i].channels[c].waveform = static_cast<std::uint8_t>((i + c) % 7);
      table[i].channels[c].range = static_cast<std::uint8_t>((i + 2 * c) % 6);
    }
    table[i].noise_color = i % 2 == 1;
  }
  return table;
}

// Renders the table's segments back to back on one voice, a note per
// segment (the keyboard's ends and beyond in turn) and the super saw, ring
// and the behavioural preamplifier with feedback on some; the first
// non-finite sample's segment, or -1.
int first_non_finite_segment(Quality quality, double seconds) {
  const std::vector<VoiceSettings> table = extreme_settings(quality);
  const double fs = 48000;
  Voice v = voice_prototype(fs);
  const auto segment = static_cast<std::size_t>(seconds * fs / static_cast<double>(table.size()));
  const std::uint32_t notes[] = {0, 127, 41, 84, 60, 36, 96};
  VoiceInput input;
  for (std::size_t i = 0; i < table.size(); ++i) {
    v.settings = table[i];
    v.super_saw = i % 3 == 0 ? std::optional<double>(static_cast<double>(i % 5) / 4) : std::nullopt;
    v.ring = i % 4 == 1;
    v.preamp_kind = i % 2 == 0 ? PreampKind::Behavioural : PreampKind::Circuit;
    v.feedback = i % 5 == 2 ? 1.0 : 0.0;
    const std::uint32_t note = notes[i % 7];
    v.key_event(note, true);
    for (std::size_t n = 0; n < segment; ++n) {
      if (n == segment * 3 / 4) v.key_event(note, false);
      input.filter_offset = i % 6 == 3 ? 10 * std::sin(static_cast<double>(n) * 1e-3) : 0;
      if (!std::isfinite(v.process(input))) return static_cast<int>(i);
    }
  }
  return -1;
}

// A minute in economy (what the engine sends) and 6 s precise; under the
// sanitizers a tenth of each, which still plays every segment. Two tests, so
// that their shards run side by side.
constexpr double kLongRenderScale = kSanitized ? 0.1 : 1.0;

TEST(VoiceLongRender, NoNonFiniteSampleThroughEveryPotsExtremesInEconomy) {
  EXPECT_EQ(first_non_finite_segment(Quality::Economy, 60 * kLongRenderScale), -1);
}

TEST(VoiceLongRender, NoNonFiniteSampleThroughEveryPotsExtremesPrecise) {
  EXPECT_EQ(first_non_finite_segment(Quality::Precise, 6 * kLongRenderScale), -1);
}

}  // namespace
}  // namespace korvel
