// Instructions per sample of Voice::process over a held note, counted by
// callgrind with the voice's build left out: the counter runs only around the
// rendering loop (client requests). Also the effects chain with all six
// effects on, per stereo sample; four voices one after another and in lanes,
// per voice sample; and eight SUPERSAW voices in the engine on one thread
// with the effects chain after it, per output sample; one held POLY note of
// the default sound through the whole plug-in behind its CLAP wrapper,
// effects off, counting only inside its process calls, per output sample;
// and that note's voice alone, without drift.
// Run without arguments
// it starts itself under valgrind and prints one line per case; under
// valgrind it renders the cases and dumps one profile each.
//
//   build/release/tools/voice-instr [--samples N] [--keep DIR]
//
// --keep DIR leaves the callgrind profiles in DIR for callgrind_annotate.
#include <spawn.h>
#include <sys/wait.h>
#include <valgrind/callgrind.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/clap/clap_factory.hpp"
#include "framework/host_params.hpp"
#include "korvel-core/voice/voice.hpp"
#include "korvel-core/voice/voice_group.hpp"
#include "korvel/engine/synth_plugin.hpp"
#include "korvel/engine/voice_engine.hpp"
#include "korvel/fx/chain.hpp"
#include "korvel/identity.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tools/support/command_line.hpp"
#include "tools/support/voice_render.hpp"

extern char** environ;

namespace {

using korvel::Quality;
using korvel::Voice;
using korvel::VoiceInput;

constexpr double kRate = 48000;
constexpr std::uint32_t kMiddleC = 60;

struct Sound {
  const char* name;
  bool super_saw;
  bool noise;
  bool open_filter;  // cutoff and emphasis at the top, no contour
};
constexpr Sound kSounds[] = {
    {"economy-default", false, false, false},
    {"economy-supersaw", true, false, false},
    {"economy-noise", false, true, false},
    {"economy-open-emphasis", false, false, true},
};

// The sound set up as the render helper does, the key held 0.5 s in.
Voice held_voice(const Sound& sound) {
  Voice v = korvel::voice_prototype(kRate);
  korvel::render::RenderJob job;
  job.sample_rate = kRate;
  job.seconds = 0.5;
  job.settings.quality = Quality::Economy;
  job.settings.noise_on = sound.noise;
  if (sound.noise) job.settings.noise_level = 0.8;
  if (sound.open_filter) {
    job.settings.cutoff = 1;
    job.settings.emphasis = 1;
    job.settings.contour_amount = 0;
    job.settings.loudness_sustain = 1;
  }
  job.keys = {{kMiddleC, 0, 1e9}};
  if (sound.super_saw) v.super_saw = 0.5;
  korvel::render::render(v, job);
  return v;
}

// Four default voices a fifth and an octave apart, held: rendered one after
// another and side by side in lanes (a Voice::Group over 128-sample runs, as
// the engine renders its chunks). Their figures are per voice sample.
constexpr std::uint32_t kChord[] = {48, 55, 60, 64};
constexpr const char* kFourAloneCase = "economy-x4-alone";
constexpr const char* kFourLanesCase = "economy-x4-lanes";
constexpr int kChordVoices = 4;
constexpr long kRun = 128;  // samples per group run

std::vector<Voice> held_chord() {
  std::vector<Voice> voices;
  for (const std::uint32_t note : kChord) {
    Voice v = korvel::voice_prototype(kRate);
    korvel::render::RenderJob job;
    job.sample_rate = kRate;
    job.seconds = 0.5;
    job.settings.quality = Quality::Economy;
    job.keys = {{note, 0, 1e9}};
    korvel::render::render(v, job);
    voices.push_back(v);
  }
  return voices;
}

void count_chord(long samples, bool lanes) {
  std::vector<Voice> voices = held_chord();
  std::vector<Voice*> pointers;
  for (Voice& v : voices) pointers.push_back(&v);
  const std::vector<VoiceInput> inputs(voices.size());
  std::vector<double> out(voices.size());
  double sink = 0;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  korvel::VoiceGroup group;
  for (long n = 0; n < samples; ++n) {
    if (lanes) {
      if (n % kRun == 0) group.begin(pointers);
      group.process(inputs, out);
      if (n % kRun == kRun - 1 || n + 1 == samples) group.end();
      sink += out[0] + out[1] + out[2] + out[3];
    } else {
      for (Voice& v : voices) sink += v.process(inputs[0]);
    }
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  const char* name = lanes ? kFourLanesCase : kFourAloneCase;
  CALLGRIND_DUMP_STATS_AT(name);
  std::printf("%s rendered (sum %.17g)\n", name, sink);
}

constexpr const char* kFxCase = "fx-all-six";

// The chain as the fx benchmark sets it: all six on, the EQ's cuts in the
// path, fed white noise.
void count_fx_chain(long samples) {
  auto params = korvel::SynthParams::make_default();
  korvel::FxSettings s = korvel::fx_settings_from_params(*params);
  for (std::size_t k : {korvel::kFxEqOn, korvel::kFxInflOn, korvel::kFxPhaserOn,
                        korvel::kFxChorusOn, korvel::kFxDelayOn, korvel::kFxReverbOn}) {
    s[k] = 1.0;
  }
  s[korvel::kFxEqLow] = 40.0;
  s[korvel::kFxEqHigh] = 16000.0;
  s[korvel::kFxEqTilt] = 2.0;
  korvel::FxChain chain;
  chain.prepare(kRate, s, 120.0);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
  };
  // Half a second to fill the lines, then the counted run in 128-sample
  // blocks, a snapshot each.
  double sink = 0;
  for (long n = 0; n < 24000; ++n) sink += chain.process({next(), next()}).left;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  for (long n = 0; n < samples; ++n) {
    if (n % 128 == 0) chain.update(s, 120.0, std::nullopt);
    sink += chain.process({next(), next()}).left;
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(kFxCase);
  std::printf("%s rendered (sum %.17g)\n", kFxCase, sink);
}

// Eight SUPERSAW voices held in the voice engine on one thread, the default
// sound in 128-sample blocks, and the effects chain with all six on after
// it: instructions per output sample.
constexpr const char* kEngineCase = "engine-supersaw8-fx";

// The engine's voices with the default sound in `mode` (0 POLY, 1
// SUPERSAW) and the plug-in's seed, `keys` pressed.
void press_default_sound(korvel::VoiceEngine& engine, float mode,
                         std::initializer_list<std::uint32_t> keys) {
  auto params = korvel::SynthParams::make_default();
  (*params)[korvel::kParamMode].set_plain(mode);
  engine.apply_settings(korvel::engine_settings_from_params(*params));
  engine.prepare_voices(kRate, korvel::kSynthEngineSeed);
  for (const std::uint32_t key : keys)
    engine.handle_event(korvel::note_event(static_cast<std::uint8_t>(key), true));
}

void count_engine(long samples) {
  korvel::VoiceEngine engine;
  press_default_sound(engine, 1, {48, 51, 54, 57, 60, 63, 66, 69});
  auto params = korvel::SynthParams::make_default();
  korvel::FxSettings s = korvel::fx_settings_from_params(*params);
  for (std::size_t k : {korvel::kFxEqOn, korvel::kFxInflOn, korvel::kFxPhaserOn,
                        korvel::kFxChorusOn, korvel::kFxDelayOn, korvel::kFxReverbOn}) {
    s[k] = 1.0;
  }
  korvel::FxChain chain;
  chain.prepare(kRate, s, 120.0);
  constexpr std::size_t kBlock = 128;
  std::vector<float> left(kBlock), right(kBlock);
  double sink = 0;
  const auto block = [&] {
    engine.render_block({}, left, right);
    engine.peak_level(kBlock);
    chain.update(s, 120.0, std::nullopt);
    for (std::size_t i = 0; i < kBlock; ++i) sink += chain.process({left[i], right[i]}).left;
  };
  for (int b = 0; b < 375; ++b) block();  // 1 s in
  const long blocks = (samples + static_cast<long>(kBlock) - 1) / static_cast<long>(kBlock);
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  for (long b = 0; b < blocks; ++b) block();
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(kEngineCase);
  std::printf("%s rendered (sum %.17g, %ld samples)\n", kEngineCase, sink,
              blocks * static_cast<long>(kBlock));
}

// One held POLY note of the default sound (effects off) through the whole
// plug-in behind its CLAP wrapper on one thread, rendered offline in
// 128-sample blocks: only the instructions inside the plug-in's process
// calls are collected (the host's buffer set-up around them is not).
using namespace fw::clap;

constexpr const char* kPluginCase = "plugin-poly1-fx-off";
constexpr std::uint32_t kPluginBlock = 128;

std::uint32_t one_processor() noexcept {
  return 1;
}

// A copy of the plug-in's CLAP table whose process collects callgrind's
// counts only while the real one runs; plugin_data points at the real table.
std::int32_t collected_process(const clap_plugin* self, const clap_process* process) {
  const auto* real = static_cast<const clap_plugin*>(self->plugin_data);
  CALLGRIND_TOGGLE_COLLECT;
  const std::int32_t status = real->process(real, process);
  CALLGRIND_TOGGLE_COLLECT;
  return status;
}

void count_plugin(long samples) {
  const fw::PluginDefinition definition{
      korvel::plugin_info(), [] {
        korvel::SynthPluginEnvironment env;
        env.processors = &one_processor;
        return std::unique_ptr<fw::Plugin>(new korvel::SynthPlugin(env));
      }};
  fw::clap::ClapFactory factory(definition);
  korvel::test::ClapTestHost host;
  korvel::test::ClapInstance instance(factory.table(), host, "vellanor.korvel.synth");
  const clap_plugin* p = instance.plugin;
  const auto* render = static_cast<const clap_plugin_render*>(p->get_extension(p, CLAP_EXT_RENDER));
  if (!p->init(p) || !render->set(p, CLAP_RENDER_OFFLINE) ||
      !p->activate(p, kRate, 1, kPluginBlock) || !p->start_processing(p)) {
    std::fprintf(stderr, "voice-instr: the plug-in did not activate\n");
    std::exit(1);
  }
  korvel::test::EventList in;
  in.add(korvel::test::EventList::param(0, fw::host_id_from_string("mode"), 0.0));  // POLY
  in.add(korvel::test::EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, static_cast<int>(kMiddleC)));
  instance.process(kPluginBlock, &in);
  for (int b = 0; b < 375; ++b) instance.process(kPluginBlock);  // 1 s in

  clap_plugin counted = *p;
  counted.plugin_data = const_cast<clap_plugin*>(p);
  counted.process = &collected_process;
  instance.plugin = &counted;
  const long block = static_cast<long>(kPluginBlock);
  const long blocks = (samples + block - 1) / block;
  double sink = 0;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_TOGGLE_COLLECT;  // off between process calls
  for (long b = 0; b < blocks; ++b) {
    instance.process(kPluginBlock);
    sink += instance.audio[0][0];
  }
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(kPluginCase);
  instance.plugin = p;
  p->stop_processing(p);
  p->deactivate(p);
  std::printf("%s rendered (sum %.17g, %ld samples)\n", kPluginCase, sink, blocks * block);
}

// The voice of that plug-in case alone: one held POLY note of the default
// sound, taken from the voice engine 1 s in and rendered on its own, without
// the engine's drift, so that the plug-in case's figure has the same sound's
// voice to be held against.
constexpr const char* kPluginSoundCase = "economy-plugin-sound";

void count_plugin_sound_voice(long samples) {
  korvel::VoiceEngine engine;
  press_default_sound(engine, 0, {kMiddleC});
  std::vector<float> left(kPluginBlock), right(kPluginBlock);
  for (int b = 0; b < 375; ++b) engine.render_block({}, left, right);
  std::optional<Voice> held;
  for (auto& slot : engine.slots())
    if (slot.active)
      if (auto ev = slot.voice->try_lock()) held = *ev->voice;
  if (!held) {
    std::fprintf(stderr, "voice-instr: no voice held in the engine\n");
    std::exit(1);
  }
  const VoiceInput input;
  double sink = 0;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  for (long n = 0; n < samples; ++n) sink += held->process(input);
  CALLGRIND_STOP_INSTRUMENTATION;
  CALLGRIND_DUMP_STATS_AT(kPluginSoundCase);
  std::printf("%s rendered (sum %.17g)\n", kPluginSoundCase, sink);
}

// Under valgrind: one profile per case, named after it.
int count_under_valgrind(long samples) {
  for (const Sound& sound : kSounds) {
    Voice v = held_voice(sound);
    VoiceInput input;
    double sink = 0;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    for (long n = 0; n < samples; ++n) sink += v.process(input);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT(sound.name);
    std::printf("%s rendered (sum %.17g)\n", sound.name, sink);
  }
  count_chord(samples, false);
  count_chord(samples, true);
  count_fx_chain(samples);
  count_engine(samples);
  count_plugin(samples);
  count_plugin_sound_voice(samples);
  return 0;
}

// The instruction total ("summary:" or "totals:" line) of one profile.
std::optional<double> profile_total(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::optional<double> total;
  while (std::getline(in, line)) {
    for (std::string_view key : {"summary: ", "totals: "}) {
      if (line.rfind(key, 0) == 0) {
        double v = 0;
        const char* b = line.data() + key.size();
        if (std::from_chars(b, line.data() + line.size(), v).ec == std::errc{}) total = v;
      }
    }
  }
  return total;
}

std::optional<std::string> profile_name(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("desc: Trigger: Client Request: ", 0) == 0) {
      return line.substr(std::string_view("desc: Trigger: Client Request: ").size());
    }
  }
  return std::nullopt;
}

int run_valgrind(const char* self, long samples, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string out = "--callgrind-out-file=" + (dir / "voice-instr.out").string();
  const std::string count = std::to_string(samples);
  std::vector<std::string> args = {"valgrind",
                                   "--tool=callgrind",
                                   "--instr-atstart=no",
                                   "--dump-instr=no",
                                   out,
                                   self,
                                   "--child",
                                   "--samples",
                                   count};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "valgrind", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "voice-instr: cannot start valgrind\n");
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "voice-instr: valgrind run failed\n");
    return 1;
  }
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = profile_name(entry.path());
    const auto total = profile_total(entry.path());
    if (!name || !total) continue;
    const bool chord = name->find("-x4-") != std::string::npos;
    // The engine and plug-in cases render whole blocks.
    const bool blocks = *name == kEngineCase || *name == kPluginCase;
    const long rendered = blocks ? (samples + 127) / 128 * 128 : samples;
    std::printf("%-20s %10.0f instructions per %s\n", name->c_str(),
                *total / static_cast<double>(rendered) / (chord ? kChordVoices : 1),
                chord ? "voice sample" : "sample");
    ++found;
  }
  return found == static_cast<int>(std::size(kSounds)) + 6 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const korvel::tools::CommandLine line(
      "voice-instr",
      "usage: voice-instr [--samples N] [--keep DIR]\n"
      "Counts the instructions per sample of the voice, the lanes, the effects and\n"
      "the engine under callgrind over N samples (default 24000); --keep leaves the\n"
      "profiles in DIR, an existing folder, for callgrind_annotate.\n");
  long samples = 24000;
  bool child = false;
  std::optional<std::filesystem::path> keep;
  line.read(argc, argv,
            {{"--child", false, [&](std::string_view) { child = true; }},
             {"--samples", true,
              [&](std::string_view v) { samples = line.whole("--samples", v, 1, 1L << 40); }},
             {"--keep", true, [&](std::string_view v) { keep = std::filesystem::path(v); }}});
  if (keep) {
    std::error_code error;
    if (!std::filesystem::is_directory(*keep, error))
      line.fail("--keep: no folder " + keep->string());
  }
  if (child || RUNNING_ON_VALGRIND) return count_under_valgrind(samples);
  const std::filesystem::path dir =
      keep ? *keep
           : std::filesystem::temp_directory_path() / ("voice-instr." + std::to_string(getpid()));
  const int rc = run_valgrind(argv[0], samples, dir);
  if (!keep) std::filesystem::remove_all(dir);
  return rc;
}
