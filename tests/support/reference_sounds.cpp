/*
 * Builds one table of named sounds, each a variation of the prototype settings, and renders an
 * entry with a fresh voice. The table is made once and handed out as spans, the shorter of which
 * is its beginning.
 */
#include "tests/support/reference_sounds.hpp"

#include <string>

namespace korvel::test {
namespace {

std::vector<ReferenceSound> make_sounds() {
  const VoiceSettings base = prototype_voice_settings();
  const std::vector<render::KeyPress> note = {{60, 0.0, 0.15}};
  std::vector<ReferenceSound> sounds;
  sounds.push_back({"default", base, note, std::nullopt});
  sounds.push_back({"super_saw", base, note, 0.5});
  VoiceSettings s = base;
  s.emphasis = 0.7;
  sounds.push_back({"emphasis_0.7", s, note, std::nullopt});
  s.emphasis = 1.0;
  sounds.push_back({"emphasis_1.0", s, note, std::nullopt});
  // Starts again from the base, so that the emphasis set above does not leak into the later
  // sounds.
  s = base;
  s.noise_on = true;
  s.noise_level = 0.8;
  sounds.push_back({"noise", s, note, std::nullopt});
  s = base;
  s.glide_on = true;
  s.glide = 0.5;
  // Two keys an octave apart, so that the glide has a pitch to start from.
  sounds.push_back({"glide", s, {{48, 0.0, 0.06}, {60, 0.06, 0.15}}, std::nullopt});
  static const char* const kWaveNames[] = {"wave_0", "wave_1", "wave_2", "wave_3",
                                           "wave_4", "wave_5", "wave_6"};
  for (std::uint8_t w = 0; w < 7; ++w) {
    s = base;
    for (OscillatorChannel& c : s.channels) c.waveform = w;
    sounds.push_back({kWaveNames[w], s, note, std::nullopt});
  }
  return sounds;
}

}  // namespace

std::span<const ReferenceSound> reference_sounds() {
  // Built on the first call and kept until the program ends, so the returned spans stay valid.
  static const std::vector<ReferenceSound> sounds = make_sounds();
  return sounds;
}

std::span<const ReferenceSound> bit_identical_sounds() {
  // Picks by position: the first two entries have to stay first, and new sounds belong after them.
  return reference_sounds().subspan(0, 2);  // default and super saw
}

std::vector<double> render_reference(const ReferenceSound& sound, Quality quality) {
  Voice v = voice_prototype(kReferenceRate);
  v.super_saw = sound.super_saw;
  render::RenderJob job;
  job.sample_rate = kReferenceRate;
  job.seconds = quality == Quality::Economy ? kReferenceSeconds : kBitIdenticalSeconds;
  job.settings = sound.settings;
  // Must follow the copy of the settings, which would overwrite the quality.
  job.settings.quality = quality;
  job.keys = sound.keys;
  return render::render(v, job);
}

}  // namespace korvel::test
