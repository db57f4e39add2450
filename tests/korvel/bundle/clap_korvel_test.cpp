// Our CLAP host loads the built Korvel.clap (installed into a scratch folder
// by the install step) and plays it as hosts do: its descriptor, ports and
// parameters, the pitch of A4, how many notes each voice mode sounds, the
// arpeggiator on the host's tempo, state, block-size invariance offline,
// reactivation, careless calls and a process that allocates nothing.
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/host_params.hpp"
#include "framework/host_state.hpp"
#include "korvel-core/base/text.hpp"
#include "korvel/params.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tests/host/install.hpp"
#include "tests/host/running.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tests/support/plugin_pitch.hpp"
#include "tests/support/reference_file.hpp"
#include "tests/support/signal.hpp"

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

// One host event of a script, at an absolute sample time.
struct Cue {
  std::size_t at;
  enum Kind { on, off, param } kind;
  int key;  // note; for param the parameter's index
  double value = 1.0;
};

struct Running : ClapRunning {
  explicit Running(double rate = 48000.0, std::uint32_t max_frames = 4096)
      : ClapRunning(bundle().factory(), kId, rate, max_frames) {}

  // Parameter values taken before the next block.
  void set(std::string_view id, double value) {
    pending.add(EventList::param(0, host_id(id), value));
  }
  void offline() {
    ASSERT_TRUE(instance.ext<clap_plugin_render>(CLAP_EXT_RENDER)->set(p, CLAP_RENDER_OFFLINE));
  }
  // Renders `total` samples in blocks of `block` (a 0-sample block before
  // each when `zero_blocks`), with the cues at their times; both channels.
  std::array<std::vector<double>, 2> play(const std::vector<Cue>& cues, std::size_t total,
                                          std::uint32_t block = 512, bool zero_blocks = false,
                                          const clap_event_transport* transport = nullptr) {
    std::array<std::vector<double>, 2> out;
    std::size_t next = 0;
    for (std::size_t at = 0; at < total; at += block) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, total - at));
      if (zero_blocks) instance.process(0, nullptr, nullptr, transport);
      EventList& in = pending;
      for (; next < cues.size() && cues[next].at < at + n; ++next) {
        const Cue& c = cues[next];
        const auto t = static_cast<std::uint32_t>(c.at - at);
        if (c.kind == Cue::param)
          in.add(EventList::param(t, host_id(param_table()[c.key].id), c.value));
        else
          in.add(EventList::note(c.kind == Cue::on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, t, 0,
                                 c.key, c.value));
      }
      EXPECT_EQ(instance.process(n, &in, nullptr, transport), CLAP_PROCESS_CONTINUE);
      in.clear();
      for (std::size_t c = 0; c < 2; ++c)
        out[c].insert(out[c].end(), instance.audio[c].begin(), instance.audio[c].end());
    }
    return out;
  }

  EventList pending;
};

double rms(const std::vector<double>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += x[i] * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

double note_hz(int key) {
  return 440.0 * std::exp2((key - 69) / 12.0);
}

TEST(KorvelClap, DescriptorAndPortsAsHostsListThem) {
  const ClapBundle& b = bundle();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.entry()->clap_version.major, 1u);
  EXPECT_EQ(b.entry()->clap_version.minor, 2u);
  EXPECT_EQ(b.entry()->clap_version.revision, 2u);
  const clap_plugin_factory* f = b.factory();
  ASSERT_EQ(f->get_plugin_count(f), 1u);
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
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
  EXPECT_STREQ(port.port_type, "stereo");
  const auto* notes = instance.ext<clap_plugin_note_ports>(CLAP_EXT_NOTE_PORTS);
  EXPECT_EQ(notes->count(p, false), 0u);
  ASSERT_EQ(notes->count(p, true), 1u);
  clap_note_port_info note{};
  ASSERT_TRUE(notes->get(p, 0, true, &note));
  EXPECT_STREQ(note.name, "Note Input");
  EXPECT_EQ(note.supported_dialects, CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI);
  EXPECT_EQ(note.preferred_dialect, CLAP_NOTE_DIALECT_CLAP);
}

TEST(KorvelClap, TwoHundredTwentyFiveParametersWithNamesRangesDefaultsAndTexts) {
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
    // The text of the default is its shortest form and reads back to it.
    char text[64];
    ASSERT_TRUE(params->value_to_text(p, info.id, row.default_value, text, sizeof text));
    EXPECT_EQ(text, shortest_text(row.default_value + 0.0f)) << row.id;
    double back = 0;
    ASSERT_TRUE(params->text_to_value(p, info.id, text, &back)) << row.id << " " << text;
    EXPECT_EQ(back, static_cast<double>(row.default_value)) << row.id << " " << text;
  }
  char text[64];
  ASSERT_TRUE(params->value_to_text(p, host_id("cutoff"), 0.2, text, sizeof text));
  EXPECT_STREQ(text, "0.2");
  // A typed text is parsed, clamped and snapped to the step.
  double typed = 0;
  ASSERT_TRUE(params->text_to_value(p, host_id("cutoff"), " 7.5", &typed));
  EXPECT_EQ(typed, 5.0);
  ASSERT_TRUE(params->text_to_value(p, host_id("tempo"), "133.33", &typed));
  EXPECT_EQ(typed, static_cast<double>(fw::range_snap_to_step({40, 240}, 0.1f, 133.33f)));
  EXPECT_FALSE(params->text_to_value(p, host_id("cutoff"), "loud", &typed));
  clap_param_info info{};
  EXPECT_FALSE(params->get_info(p, kParamCount, &info));
}

// A4 in POLY with detune 0 plays the voice's own tuning plus slot 0's drift.
// The drift (a fixed offset, a slow walk and a 30 Hz jitter of a few cents)
// is worked out from the engine seed; the two oscillators' offsets average
// in the measured pitch (they beat slowly, well within the window).
TEST(KorvelClap, A4PlaysTheVoicesTuningPlusSlotZerosDrift) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    const std::size_t from = static_cast<std::size_t>(0.08 * rate);
    const std::size_t to = static_cast<std::size_t>(0.3 * rate);
    const std::vector<double> plain = render_a4_without_drift(rate, to, true);
    const double tuning = cents_between(fundamental_hz(plain, from, to, rate, 440.0), 440.0);
    EXPECT_NEAR(tuning, -0.9, 0.5) << rate;  // the voice's own, a little flat at A4

    Running r(rate, 1024);
    r.offline();  // no deadline, so a loaded machine cannot leave the voice out of a block
    r.set("mode", 0);
    r.set("detune", 0);
    const auto out = r.play({{0, Cue::on, 69}}, to, 1024);
    const double played = cents_between(fundamental_hz(out[0], from, to, rate, 440.0), 440.0);
    const double drift = slot0_drift_cents(rate, from, to);
    EXPECT_NEAR(played, tuning + drift, 1.0) << rate << " Hz, drift " << drift;
  }
}

// With the drift forced off the engine plays exactly the voice's pitch.
TEST(KorvelClap, WithoutDriftTheEnginePlaysTheVoicesOwnPitch) {
  const double rate = 48000.0;
  const std::size_t from = 7200, to = 31200;
  const std::vector<double> engine = render_a4_without_drift(rate, to, true);
  const std::vector<double> voice = render_a4_without_drift(rate, to, false);
  EXPECT_NEAR(cents_between(fundamental_hz(engine, from, to, rate, 440.0),
                            fundamental_hz(voice, from, to, rate, 440.0)),
              0.0, 1.0);
}

// How many of the pressed keys sound: the keys lie within one octave, so no
// key's harmonics fall on another's fundamental (nor, for the whole-tone
// sets, its second harmonic on another's harmonics); a key counts when the
// stronger of its first two harmonics (ring modulation weakens the first)
// is within 14 dB of the strongest key's.
int sounding_keys(const std::vector<double>& x, std::size_t from, std::size_t size,
                  const std::vector<int>& keys, double rate) {
  std::vector<double> level;
  for (int k : keys)
    level.push_back(std::max(hann_tone_amplitude(x, from, size, note_hz(k), rate),
                             hann_tone_amplitude(x, from, size, 2 * note_hz(k), rate)));
  const double top = *std::max_element(level.begin(), level.end());
  return static_cast<int>(
      std::count_if(level.begin(), level.end(), [&](double a) { return a > top * 0.2; }));
}

TEST(KorvelClap, EachVoiceModeSoundsItsNumberOfNotes) {
  const std::vector<int> six = {60, 62, 64, 66, 68, 70};
  const std::vector<int> eight = {60, 61, 62, 63, 64, 65, 66, 67};
  const struct {
    const char* name;
    float mode;
    const std::vector<int>& keys;
    int sounding;
    float glide;
  } cases[] = {
      {"POLY", 0, six, 4, 0},    {"SUPERSAW", 1, eight, 8, 0}, {"OCTAVE", 2, six, 1, 0},
      {"FIFTH", 3, six, 1, 0},   {"RING", 4, six, 1, 0},       {"RING POLY", 5, six, 4, 0},
      {"MONO", 6, six, 1, 2.0f},
  };
  const double rate = 48000.0;
  for (const auto& c : cases) {
    Running r(rate, 1024);
    r.offline();  // no deadline: every pressed key's voice is in every block
    r.set("mode", c.mode);
    r.set("glide", c.glide);
    std::vector<Cue> cues;
    for (int k : c.keys) cues.push_back({0, Cue::on, k});
    const auto out = r.play(cues, 19200, 1024);
    EXPECT_EQ(sounding_keys(out[0], 7200, 12000, c.keys, rate), c.sounding) << c.name;
  }
}

// Upward crossings of a level by the signal's envelope (samples).
std::vector<std::size_t> onsets(const std::vector<double>& x, double level) {
  std::vector<std::size_t> at;
  double env = 0;
  bool above = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    env = std::max(std::fabs(x[i]), env * 0.995);  // about 4 ms of hold at 48 kHz
    if (!above && env > level) at.push_back(i);
    above = env > level * 0.5 ? (above || env > level) : false;
  }
  return at;
}

TEST(KorvelClap, TheArpeggiatorStepsOnTheHostsTempo) {
  Running r(48000.0, 512);
  r.offline();  // no deadline, so no step's voice is left out on a loaded machine
  r.set("arp_on", 1);
  r.set("arp_sync", 1);
  r.set("arp_rate", 3);  // 1/16: a quarter beat, 4800 samples at 150 BPM
  r.set("arp_gate", 0.3);
  r.set("release", 0);
  r.set("tempo", 90);  // not used while the host gives its tempo
  clap_event_transport t{};
  t.header = {sizeof t, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  t.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_IS_PLAYING;
  t.tempo = 150.0;
  const auto out =
      r.play({{100, Cue::on, 60}, {100, Cue::on, 67}}, 4 * 4800 + 2000, 512, false, &t);
  double peak = 0;
  for (double s : out[0]) peak = std::max(peak, std::fabs(s));
  ASSERT_GT(peak, 1e-3);
  const std::vector<std::size_t> at = onsets(out[0], 0.25 * peak);
  ASSERT_EQ(at.size(), 5u);
  // The first note rises with the engine's 10 ms start ramp.
  EXPECT_NEAR(static_cast<double>(at[0]), 100.0 + 240.0, 480.0);
  for (std::size_t k = 1; k < at.size(); ++k)
    EXPECT_NEAR(static_cast<double>(at[k]), 100.0 + 4800.0 * static_cast<double>(k), 96.0) << k;
}

// A sound away from the defaults.
std::vector<Cue> a_sound() {
  const auto ix = [](std::string_view id) { return static_cast<int>(*param_index(id)); };
  return {{0, Cue::param, ix("mode"), 0},
          {0, Cue::param, ix("cutoff"), 1.3},
          {0, Cue::param, ix("emphasis"), 6.1},
          {0, Cue::param, ix("waveform"), 4},
          {0, Cue::param, ix("fx_chorus_on"), 1},
          {0, Cue::param, ix("fx_reverb_on"), 1},
          {0, Cue::param, ix("fx_delay_on"), 1},
          {0, Cue::param, ix("volume"), 8.3},
          {0, Cue::param, ix("fx_delay_mod_depth"), 2.2}};
}

// Instance a gets the sound from the host (a flush while inactive, as a host
// sets up a track) and saves it at once; instance b loads that state while
// active. Every parameter comes back with its bits, the defaults among them
// (their 32-bit snaps are often a float off), and both render the same.
TEST(KorvelClap, AStateLoadsBitForBitAndRendersTheSame) {
  Running a;
  a.p->stop_processing(a.p);
  a.p->deactivate(a.p);
  EventList sound;
  for (const Cue& c : a_sound())
    sound.add(EventList::param(0, host_id(param_table()[c.key].id), c.value));
  a.params()->flush(a.p, sound.input(), nullptr);
  a.offline();
  ASSERT_TRUE(a.p->activate(a.p, 48000.0, 1, 4096));
  ASSERT_TRUE(a.p->start_processing(a.p));
  MemoryOStream saved;
  ASSERT_TRUE(a.instance.ext<clap_plugin_state>(CLAP_EXT_STATE)->save(a.p, saved.stream()));

  Running b;
  b.offline();
  MemoryIStream stream(saved.bytes);
  ASSERT_TRUE(b.instance.ext<clap_plugin_state>(CLAP_EXT_STATE)->load(b.p, stream.stream()));
  for (const ParamSpec& row : param_table()) {
    double va = 0, vb = 0;
    ASSERT_TRUE(a.params()->get_value(a.p, host_id(row.id), &va));
    ASSERT_TRUE(b.params()->get_value(b.p, host_id(row.id), &vb));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(va), std::bit_cast<std::uint64_t>(vb)) << row.id;
  }
  const std::vector<Cue> notes = {{0, Cue::on, 57}, {300, Cue::on, 64}, {9000, Cue::off, 57}};
  const auto ra = a.play(notes, 14400);
  const auto rb = b.play(notes, 14400);
  EXPECT_EQ(ra, rb);
  EXPECT_GT(rms(ra[0], 0, 14400), 0.01);
}

// A state of the first versions loads through the plug-in's filter: the
// legacy envelope target becomes target 3 with the amount's magnitude, the
// delay depth is doubled for the missing width, absent envelope and effects
// parameters take their defaults, and other absent ones keep their values.
TEST(KorvelClap, ALegacyStateMigrates) {
  Running r;
  r.set("detune", 33.0);
  r.set("mseg_p3_x", 0.9);
  r.play({}, 64);
  MemoryIStream legacy(R"({"version": "0.1.2", "params": {
      "mseg_target": {"f32": 4}, "mseg_amount": {"f32": -0.6},
      "fx_delay_mod_depth": {"f32": 3}, "cutoff": {"f32": -1.5}},
    "fields": {"preset_name": "\"Old Bass\""}})");
  ASSERT_TRUE(r.instance.ext<clap_plugin_state>(CLAP_EXT_STATE)->load(r.p, legacy.stream()));
  const auto value = [&](std::string_view id) { return r.instance.param_value(host_id(id)); };
  EXPECT_EQ(value("mseg_target"), 3.0);
  EXPECT_EQ(value("mseg_amount"), 0.6f);
  EXPECT_EQ(value("fx_delay_mod_depth"), 6.0);
  EXPECT_EQ(value("fx_delay_width"), param_table()[*param_index("fx_delay_width")].default_value);
  EXPECT_EQ(value("mseg_p3_x"), param_table()[*param_index("mseg_p3_x")].default_value);
  EXPECT_EQ(value("cutoff"), -1.5);
  EXPECT_EQ(value("detune"), 33.0);
  MemoryOStream saved;
  ASSERT_TRUE(r.instance.ext<clap_plugin_state>(CLAP_EXT_STATE)->save(r.p, saved.stream()));
  EXPECT_NE(saved.bytes.find(R"("preset_name": "\"Old Bass\"")"), std::string::npos);
  EXPECT_NE(saved.bytes.find(R"("version": "0.2.2")"), std::string::npos);
}

// States that this version saved, kept as files (KORVEL_WRITE_VOICE_REFERENCE
// writes them): the defaults, and a named sound with every parameter 37 % of
// the way through its range. Every value in them loads with its bits and the
// name comes back, so that projects saved today open unchanged in later
// builds.
TEST(KorvelClap, StatesSavedByThisVersionLoadValueForValue) {
  Running r;  // loads the sound, then the defaults over it
  const auto* state = r.instance.ext<clap_plugin_state>(CLAP_EXT_STATE);
  for (const bool sound : {true, false}) {
    const auto path =
        reference_path(sound ? "host_state_0_2_2_sound.json" : "host_state_0_2_2_defaults.json");
    SCOPED_TRACE(path.filename().string());
    if (writing_references()) {
      Running w;
      if (sound) {
        // The name first: a state without parameters sets the envelope and
        // effects ones to their defaults.
        MemoryIStream name(R"({"version": "0.2.2", "params": {},
          "fields": {"preset_name": "\"Saved \u00e9 \\\"7\\\"\""}})");
        ASSERT_TRUE(w.instance.ext<clap_plugin_state>(CLAP_EXT_STATE)->load(w.p, name.stream()));
        EventList values;
        for (const ParamSpec& row : param_table())
          values.add(EventList::param(0, host_id(row.id), row.min + 0.37 * (row.max - row.min)));
        w.params()->flush(w.p, values.input(), nullptr);
      }
      MemoryOStream out;
      ASSERT_TRUE(w.instance.ext<clap_plugin_state>(CLAP_EXT_STATE)->save(w.p, out.stream()));
      std::ofstream(path, std::ios::binary) << out.bytes;
    }
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto stored = fw::read_host_state(text);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored.value().params.size(), std::size_t{225});

    MemoryIStream in(text);
    ASSERT_TRUE(state->load(r.p, in.stream()));
    std::size_t defaults = 0;
    for (const auto& [id, value] : stored.value().params) {
      const float expected = std::get<float>(value);
      double loaded = 0;
      ASSERT_TRUE(r.params()->get_value(r.p, host_id(id), &loaded)) << id;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(loaded),
                std::bit_cast<std::uint64_t>(double{expected}))
          << id;
      defaults += expected == param_table()[*param_index(id)].default_value;
    }
    if (sound) {
      EXPECT_LT(defaults, std::size_t{60});  // the file holds a sound
    } else {
      EXPECT_EQ(defaults, std::size_t{225});
    }
    MemoryOStream saved;
    ASSERT_TRUE(state->save(r.p, saved.stream()));
    EXPECT_EQ(fw::read_host_state(saved.bytes).value().fields, stored.value().fields);
  }
}

// Offline, the block size changes nothing: events land on their samples,
// chunks restart at block starts, and the notes never need a released slot
// before a block end frees it.
TEST(KorvelClap, OfflineTheBlockSizeChangesNothing) {
  const auto ix = [](std::string_view id) { return static_cast<int>(*param_index(id)); };
  std::vector<Cue> script = {{0, Cue::param, ix("mode"), 0},
                             {0, Cue::param, ix("fx_phaser_on"), 1},
                             {37, Cue::on, 60},
                             {1500, Cue::on, 67},
                             {4100, Cue::off, 60},
                             {5999, Cue::on, 64},
                             {7000, Cue::off, 67}};
  const std::size_t total = 9000;
  std::array<std::vector<double>, 2> reference;
  {
    Running r;
    r.offline();
    reference = r.play(script, total, 4096 * 4);
  }
  for (const std::uint32_t block : {1u, 17u, 128u, 1000u, 4096u}) {
    Running r;
    r.offline();
    EXPECT_EQ(r.play(script, total, block, block == 17), reference) << block;
  }
}

TEST(KorvelClap, ReactivatesAtANewRate) {
  Running r(44100.0, 256);
  r.play({{0, Cue::on, 69}}, 2048, 256);
  r.p->stop_processing(r.p);
  r.p->deactivate(r.p);
  ASSERT_TRUE(r.p->activate(r.p, 96000.0, 32, 2048));
  ASSERT_TRUE(r.p->start_processing(r.p));
  const auto silent = r.play({}, 4096, 2048);
  EXPECT_LT(*std::max_element(silent[0].begin(), silent[0].end()),
            1e-4);  // reset: the note is gone
  r.set("mode", 0);
  r.set("detune", 0);
  const auto out = r.play({{0, Cue::on, 69}}, 48000, 2048);
  EXPECT_NEAR(cents_between(fundamental_hz(out[0], 14400, 48000, 96000.0, 440.0), 440.0), 0, 8);
}

TEST(KorvelClap, CarelessHostsGetRefusalsNotCrashes) {
  ClapTestHost host;
  ClapInstance instance(bundle().factory(), host, kId);
  const clap_plugin* p = instance.plugin;
  EXPECT_EQ(p->process(p, nullptr), CLAP_PROCESS_ERROR);
  EXPECT_FALSE(p->activate(p, 48000, 1, 512));  // before init
  ASSERT_TRUE(p->init(p));
  EXPECT_FALSE(p->start_processing(p));
  EXPECT_EQ(instance.process(32), CLAP_PROCESS_ERROR);
  p->deactivate(p);
  p->reset(p);
  for (const double rate : {0.0, -1.0, std::nan(""), double{INFINITY}})
    EXPECT_FALSE(p->activate(p, rate, 1, 512)) << rate;
  ASSERT_TRUE(p->activate(p, 48000, 1, 512));
  EXPECT_FALSE(p->activate(p, 48000, 1, 512));
  EventList in;
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 200));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 16, 60));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 0, 60, std::nan("")));
  in.add(EventList::param(0, host_id("cutoff"), std::nan("")));
  in.add(EventList::param(0, host_id("volume"), INFINITY));
  in.add(EventList::param(0, 0xDEAD, 1.0));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 99999, 0, 64));      // beyond the block
  EXPECT_EQ(instance.process(2000, &in), CLAP_PROCESS_CONTINUE);  // beyond the maximum
  for (const auto& c : instance.audio)
    for (float s : c) ASSERT_TRUE(std::isfinite(s));
  // Output shapes: extra channels and a mono buffer are zeroed.
  EXPECT_EQ(instance.process(64, nullptr, nullptr, nullptr, 6), CLAP_PROCESS_CONTINUE);
  for (std::uint32_t c = 2; c < 6; ++c)
    for (float s : instance.audio[c]) ASSERT_EQ(s, 0.0f);
  instance.process(64, nullptr, nullptr, nullptr, 1);
  EXPECT_TRUE(instance.silent(0, 64));
  instance.process(64, nullptr, nullptr, nullptr, 0);
  p->stop_processing(p);
  p->deactivate(p);
  p->deactivate(p);
  ASSERT_TRUE(p->activate(p, 48000, 1, 512));
  instance.destroy();  // while active
}

// A note off or a choke with key, channel and note id -1 releases every held
// note as the three addressed ones would, with the arpeggiator off and on.
TEST(KorvelClap, AWildcardNoteOffOrChokeReleasesEveryHeldNote) {
  for (const std::uint16_t release : {CLAP_EVENT_NOTE_OFF, CLAP_EVENT_NOTE_CHOKE})
    for (const double arp : {0.0, 1.0}) {
      std::array<std::vector<double>, 2> out[2], held[2];
      for (const bool wildcard : {false, true}) {
        Running r;
        r.offline();  // no deadline, so the worker pool cannot leave a voice out
        r.set("arp_on", arp);
        r.set("mode", 0);
        r.set("release", 0);  // the contours end at the key's release
        EventList& in = r.pending;
        in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 3, 60));
        in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 5, 64, 1.0, 17));
        in.add(EventList::note(CLAP_EVENT_NOTE_ON, 0, 5, 67));
        held[wildcard] = r.play({}, 2048);
        if (wildcard) {
          in.add(EventList::note(release, 0, -1, -1, 0.0, -1));
        } else {
          in.add(EventList::note(release, 0, 3, 60));
          in.add(EventList::note(release, 0, 5, 64));
          in.add(EventList::note(release, 0, 5, 67));
        }
        out[wildcard] = r.play({}, 4800);
      }
      SCOPED_TRACE(testing::Message() << "event " << release << ", arpeggiator " << arp);
      EXPECT_EQ(out[0], out[1]);
      // Released: 75 to 100 ms later the level is far below the held one.
      EXPECT_EQ(held[0], held[1]);
      EXPECT_LT(rms(out[1][0], 3600, 4800), 0.15 * rms(held[1][0], 1024, 2048));
    }
}

TEST(KorvelClap, ProcessAllocatesNothing) {
  Running r(48000.0, 512);
  r.set("mode", 0);
  r.set("fx_reverb_on", 1);
  r.set("fx_delay_on", 1);
  r.play({{0, Cue::on, 60}, {0, Cue::on, 64}}, 4096);  // warm up
  // The host's side allocates its lists and buffers first.
  EventList& in = r.pending;
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 10, 0, 67));
  in.add(EventList::param(100, host_id("cutoff"), 2.5));
  in.add(EventList::note(CLAP_EVENT_NOTE_OFF, 200, 0, 60));
  in.add(EventList::param(300, host_id("mode"), 1));
  in.add(EventList::note(CLAP_EVENT_NOTE_ON, 400, 0, 72));
  r.instance.process(512);
  AllocationCounter counter;
  for (int b = 0; b < 8; ++b) r.instance.process(512, b == 0 ? &in : nullptr);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
  // The counter sees the bundle's allocations: creating an instance makes some.
  AllocationCounter creating;
  { ClapInstance other(bundle().factory(), r.host, kId); }
  EXPECT_GT(creating.count(), 0u);
}

}  // namespace
}  // namespace korvel::test
