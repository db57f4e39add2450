// The voice as a value and its bookkeeping: the key list's assignments, the
// prototype cache, copies that render like fresh builds, the allocation-free
// audio path, codes from outside their ranges, non-finite samples, the
// control-rate interpolation and the quality override; the render tool's
// command line and WAV files.
// test-traits: threads
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "korvel-core/voice/voice.hpp"
#include "tests/support/alloc_counter.hpp"
#include "tools/support/command_line.hpp"
#include "tools/support/voice_render.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;

struct Assigned {
  bool key_down;
  std::int64_t lowest, highest;
  std::int32_t offset;
  bool gate;
};

TEST(KeyList, AssignsTheHeldKeysWithTheirOutOfRangeOffset) {
  struct Case {
    std::vector<std::uint32_t> notes;
    Assigned expected;
  };
  const Case cases[] = {
      {{60}, {true, 19, 19, 0, true}},
      {{60, 72, 65}, {true, 19, 31, 0, true}},  // lowest and highest contact
      {{41}, {true, 0, 0, 0, true}},
      {{84}, {true, 43, 43, 0, true}},
      {{40}, {true, 0, 0, -1, true}},      // below the keyboard: key 0 and an offset
      {{40, 60}, {true, 0, 0, -1, true}},  // a chord reaching below collapses to key 0
      {{0}, {true, 0, 0, -41, true}},
      {{90}, {true, 43, 43, 6, true}},      // above: key 43 and an offset
      {{60, 90}, {true, 19, 19, 0, true}},  // keys above 43 yield to keys on the keyboard
      {{127}, {true, 43, 43, 43, true}},
      {{128, 200, 4294967295u}, {false, 0, 0, 0, false}},  // beyond MIDI: ignored
  };
  for (const Case& c : cases) {
    KeyList keys(kFs);
    for (const std::uint32_t n : c.notes) keys.note(n, true);
    const KeyAssignment a = keys.assign();
    const Assigned got{a.key_down, a.lowest, a.highest, a.offset, a.gate};
    EXPECT_EQ(got.key_down, c.expected.key_down) << c.notes[0];
    EXPECT_EQ(got.lowest, c.expected.lowest) << c.notes[0];
    EXPECT_EQ(got.highest, c.expected.highest) << c.notes[0];
    EXPECT_EQ(got.offset, c.expected.offset) << c.notes[0];
    EXPECT_EQ(got.gate, c.expected.gate) << c.notes[0];
  }
}

TEST(KeyList, AReleasedKeySoundsTwoMillisecondsWithoutTheGate) {
  KeyList keys(kFs);
  keys.note(90, true);
  keys.assign();
  keys.note(90, false);
  // round(48000 x 0.002) = 96 assignments keep the key; the gate drops at once.
  for (int n = 0; n < 96; ++n) {
    const KeyAssignment a = keys.assign();
    ASSERT_TRUE(a.key_down) << n;
    ASSERT_FALSE(a.gate);
    ASSERT_EQ(a.offset, 6);
  }
  const KeyAssignment after = keys.assign();
  EXPECT_FALSE(after.key_down);
  EXPECT_EQ(after.offset, 6);  // the last offset stays for the glide of the next note

  // Pressed again while releasing: held once, not releasing any more.
  keys.note(60, true);
  keys.note(60, false);
  keys.note(60, true);
  keys.note(60, true);   // a second note-on changes nothing
  keys.note(61, false);  // nor does the note-off of a key not held
  EXPECT_EQ(keys.held_count, 1u);
  EXPECT_EQ(keys.releasing_count, 0u);
}

TEST(KeyList, AKeptAssignmentEqualsAFreshOneEverySample) {
  // Between note events the list hands back its last assignment until a
  // releasing key ends. Over phrases of presses, releases, re-presses during
  // the release, chords across both ends of the keyboard and ignored notes,
  // every sample's assignment equals the one a list that forgot its last
  // assignment works out afresh.
  struct Event {
    int sample;
    std::uint32_t note;
    bool on;
  };
  const std::vector<Event> phrases[] = {
      {{0, 60, true}, {50, 60, false}, {120, 62, true}, {200, 62, false}},
      {{0, 60, true}, {10, 72, true}, {40, 60, false}, {60, 60, true}, {100, 72, false}},
      {{0, 40, true}, {5, 90, true}, {30, 40, false}, {31, 90, false}, {90, 41, true}},
      {{0, 84, true}, {1, 84, false}, {2, 84, true}, {3, 200, true}, {150, 84, false}},
      {{0, 30, true},
       {0, 31, true},
       {0, 32, true},
       {20, 31, false},
       {70, 30, false},
       {71, 32, false}},
  };
  for (std::size_t p = 0; p < std::size(phrases); ++p) {
    KeyList keys(kFs);
    KeyList fresh(kFs);
    std::size_t next = 0;
    const std::vector<Event>& events = phrases[p];
    for (int n = 0; n < 400; ++n) {
      for (; next < events.size() && events[next].sample == n; ++next) {
        keys.note(events[next].note, events[next].on);
        fresh.note(events[next].note, events[next].on);
      }
      fresh.stable_until = 0;
      const KeyAssignment a = keys.assign();
      const KeyAssignment b = fresh.assign();
      ASSERT_EQ(a, b) << "phrase " << p << " sample " << n;
      ASSERT_EQ(keys.releasing_count, fresh.releasing_count) << "phrase " << p << " sample " << n;
    }
  }
}

TEST(KeyList, HoldsEveryNoteAtOnceAndCopiesWithoutAllocating) {
  KeyList keys(kFs);
  for (std::uint32_t n = 0; n < 128; ++n) keys.note(n, true);
  EXPECT_EQ(keys.held_count, 128u);
  const test::AllocationCounter counter;
  KeyList copy = keys;
  for (std::uint32_t n = 0; n < 128; ++n) copy.note(n, false);  // all into the releasing list
  for (std::uint32_t n = 0; n < 128; ++n) copy.note(n, true);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(copy.held_count, 128u);
  EXPECT_EQ(copy.releasing_count, 0u);
  EXPECT_EQ(keys.held_count, 128u);
}

// A short phrase: two notes, the second over the end of the first.
render::RenderJob phrase(Quality quality) {
  render::RenderJob job;
  job.sample_rate = kFs;
  job.seconds = 0.4;
  job.settings.quality = quality;
  job.keys = {{57, 0.01, 0.2}, {64, 0.15, 0.3}};
  return job;
}

bool bit_identical(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

TEST(VoicePrototype, CopiesRenderBitIdenticallyToAFreshBuild) {
  Voice fresh(kFs, prototype_voice_settings());
  Voice cached = voice_prototype(kFs);
  Voice again = voice_prototype(kFs);
  EXPECT_EQ(cached.sample_rate(), kFs);
  for (const Quality q : {Quality::Economy, Quality::Precise}) {
    Voice a = fresh, b = cached, c = again;
    const std::vector<double> reference = render::render(a, phrase(q));
    EXPECT_TRUE(bit_identical(render::render(b, phrase(q)), reference));
    EXPECT_TRUE(bit_identical(render::render(c, phrase(q)), reference));
  }
}

TEST(VoicePrototype, ASecondRequestIsOnlyACopy) {
  const Voice first = voice_prototype(kFs);
  std::size_t copying = 0;
  {
    const test::AllocationCounter counter;
    const Voice copy = first;
    copying = counter.count();
  }
  const test::AllocationCounter counter;
  const Voice second = voice_prototype(kFs);
  // A build would solve circuits and tune oscillators, allocating far more.
  EXPECT_EQ(counter.count(), copying);
  EXPECT_EQ(second.sample_rate(), kFs);
}

TEST(VoicePrototype, CopyingOntoAVoiceOfTheSameRateAllocatesNothing) {
  // Spares are refreshed by copying a prototype onto a voice that already
  // holds the rate's storage: every buffer is reused.
  Voice spare = voice_prototype(kFs);
  Voice played = voice_prototype(kFs);
  played.super_saw = 0.4;
  played.key_event(60, true);
  for (int n = 0; n < 2000; ++n) played.process(VoiceInput{});
  const test::AllocationCounter counter;
  spare = played;
  played = spare;
  EXPECT_EQ(counter.count(), 0u);
}

TEST(Voice, RendersSwapsAndTakesKeysWithoutAllocating) {
  Voice a = voice_prototype(kFs);
  Voice b = voice_prototype(kFs);
  b.super_saw = 0.6;  // the super-saw cores too
  b.settings.noise_on = true;
  const render::RenderJob jobs[] = {phrase(Quality::Economy), phrase(Quality::Standard),
                                    phrase(Quality::Precise)};
  std::vector<double> out(render::sample_count(jobs[0]));
  const test::AllocationCounter counter;
  for (const render::RenderJob& job : jobs) {
    render::render_into(a, job, out);
    render::render_into(b, job, out);
    std::swap(a, b);  // as the engine exchanges a voice with its spare
  }
  for (std::uint32_t n = 0; n < 128; ++n) a.key_event(n, true);
  for (std::uint32_t n = 0; n < 128; ++n) a.key_event(n, false);
  for (int n = 0; n < 200; ++n) a.process(VoiceInput{});
  EXPECT_EQ(counter.count(), 0u);
}

TEST(Voice, LimitsCodesFromOutsideTheirRanges) {
  const Voice proto = voice_prototype(kFs);
  struct Case {
    std::uint8_t waveform, range, quality;           // given
    std::uint8_t as_waveform, as_range, as_quality;  // read as
  };
  const Case cases[] = {{7, 3, 2, 6, 3, 2},
                        {255, 3, 2, 6, 3, 2},
                        {3, 6, 2, 3, 5, 2},
                        {3, 200, 2, 3, 5, 2},
                        {3, 3, 7, 3, 3, 2}};
  for (const Case& c : cases) {
    render::RenderJob given = phrase(Quality::Economy);
    render::RenderJob read_as = given;
    for (int i = 0; i < 3; ++i) {
      given.settings.channels[i].on = read_as.settings.channels[i].on = true;
      given.settings.channels[i].waveform = c.waveform;
      given.settings.channels[i].range = c.range;
      read_as.settings.channels[i].waveform = c.as_waveform;
      read_as.settings.channels[i].range = c.as_range;
    }
    given.settings.quality = static_cast<Quality>(c.quality);
    read_as.settings.quality = static_cast<Quality>(c.as_quality);
    Voice a = proto, b = proto;
    EXPECT_TRUE(bit_identical(render::render(a, given), render::render(b, read_as)))
        << int(c.waveform) << " " << int(c.range) << " " << int(c.quality);
  }
}

TEST(Voice, ReturnsANonFiniteSampleAsItIs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf}) {
    Voice v = voice_prototype(kFs);
    v.settings.overload_on = true;  // the external input reaches the mixer
    v.settings.quality = Quality::Economy;
    v.key_event(60, true);
    VoiceInput in;
    for (int n = 0; n < 100; ++n) v.process(in);
    in.external_input = bad;
    bool non_finite = false;
    for (int n = 0; n < 100; ++n) non_finite = non_finite || !std::isfinite(v.process(in));
    EXPECT_TRUE(non_finite) << bad;
  }
}

TEST(Voice, FeedsItsOutputBackIntoTheExternalInput) {
  // With the behavioural preamplifier driven by the feedback alone, the
  // output differs from the same voice without feedback.
  Voice a = voice_prototype(kFs);
  a.settings.overload_on = true;
  a.settings.overload_drive = 1;
  a.preamp_kind = PreampKind::Behavioural;
  Voice b = a;
  b.feedback = 0.5;
  a.key_event(57, true);
  b.key_event(57, true);
  double difference = 0;
  for (int n = 0; n < 4800; ++n) {
    difference = std::fmax(difference, std::fabs(a.process({}) - b.process({})));
  }
  EXPECT_GT(difference, 1e-3);
  EXPECT_EQ(b.last_output, b.last_output);  // kept for the next sample
}

TEST(Voice, EconomyContoursStepEveryEighthSampleAndAreInterpolated) {
  Voice v = voice_prototype(kFs);
  v.settings.quality = Quality::Economy;
  v.settings.loudness_attack = 0.3;  // a slow rise: every step is visible
  v.key_event(57, true);
  std::vector<double> contour;
  for (int n = 0; n < 800; ++n) {
    v.process({});
    contour.push_back(v.loudness_contour_out);
  }
  // After the switch to economy (the first sample) the steps come every 8
  // samples; in between the value moves by equal increments.
  for (std::size_t g = 8; g + 8 < contour.size(); g += 8) {
    const double step = contour[g + 1] - contour[g];
    for (std::size_t i = g + 1; i < g + 7; ++i) {
      ASSERT_NEAR(contour[i + 1] - contour[i], step, 1e-12 + 1e-9 * std::fabs(step)) << i;
    }
  }
  EXPECT_GT(contour.back(), contour[8] + 0.1);
}

TEST(Voice, QualityOverrideRunsKeyboardAndContoursInEconomyOnly) {
  Voice v = voice_prototype(kFs);
  v.settings.quality = Quality::Precise;
  v.quality_override = 2;
  v.key_event(57, true);
  for (int n = 0; n < 100; ++n) v.process({});
  EXPECT_EQ(v.modulation.control_rate, 8u);
  EXPECT_EQ(v.keyboard.control_ratio, 8u);
  EXPECT_EQ(v.audio.oscillators.oscillators[0].factor, 4u);
  EXPECT_EQ(v.audio.filter.vcf.oversampling, 4u);
  EXPECT_FALSE(v.audio.filter.vcf.economy);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// The tool's command line from its words, as the tool reads it.
render::RenderCommand read_render_command(std::vector<std::string> words) {
  words.insert(words.begin(), "voice-render");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return render::read_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(VoiceRenderCommandLine, ReadsTheOptionsAndRefusesWhatItCannotUse) {
  const render::RenderCommand c = read_render_command(
      {"--rate", "44100", "--seconds", "2.5", "--quality", "0", "--set", "osc2.waveform=5", "--set",
       "cutoff=0.25", "--set", "noise_on=1", "--key", "60@0.1:1.5", "--out", "x.wav"});
  EXPECT_EQ(c.job.sample_rate, 44100);
  EXPECT_EQ(c.job.seconds, 2.5);
  EXPECT_EQ(c.job.settings.quality, Quality::Precise);
  EXPECT_EQ(c.job.settings.channels[1].waveform, 5);
  EXPECT_EQ(c.job.settings.cutoff, 0.25);
  EXPECT_TRUE(c.job.settings.noise_on);
  ASSERT_EQ(c.job.keys.size(), 1u);
  EXPECT_EQ(c.job.keys[0].note, 60u);
  EXPECT_EQ(c.job.keys[0].on, 0.1);
  EXPECT_EQ(c.job.keys[0].off, 1.5);
  EXPECT_EQ(c.out, "x.wav");

  // Each refusal with the start of its one line, found before any work.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--set", "resonance=1", "--out", "x.wav"}, "no settings field resonance"},
      {{"--set", "noise_on=0.5", "--out", "x.wav"}, "noise_on takes a whole number from 0 to 1"},
      {{"--set", "cutoff", "--out", "x.wav"}, "--set takes FIELD=NUMBER"},
      {{"--set", "cutoff=nan", "--out", "x.wav"}, "cutoff takes a number from 0 to 1"},
      {{"--set", "cutoff=inf", "--out", "x.wav"}, "cutoff takes a number from 0 to 1"},
      {{"--set", "cutoff=1.5", "--out", "x.wav"}, "cutoff takes a number from 0 to 1"},
      {{"--set", "pitch_bend=-1.01", "--out", "x.wav"}, "pitch_bend takes a number from -1 to 1"},
      {{"--set", "osc1.waveform=7", "--out", "x.wav"},
       "osc1.waveform takes a whole number from 0 to 6"},
      {{"--set", "osc2.range=6", "--out", "x.wav"}, "osc2.range takes a whole number from 0 to 5"},
      {{"--key", "60@1", "--out", "x.wav"}, "--key takes NOTE@ON:OFF"},
      {{"--key", "128@0:1", "--out", "x.wav"}, "--key takes NOTE@ON:OFF"},
      {{"--key", "60@2:1", "--out", "x.wav"}, "--key takes NOTE@ON:OFF"},  // off before on
      {{"--rate", "-1", "--out", "x.wav"}, "--rate takes a rate from 8000 to 768000 Hz"},
      {{"--rate", "1", "--out", "x.wav"}, "--rate takes a rate from 8000 to 768000 Hz"},
      {{"--rate", "1e9", "--out", "x.wav"}, "--rate takes a rate from 8000 to 768000 Hz"},
      {{"--seconds", "1e5", "--out", "x.wav"},
       "--seconds takes a length above 0 and at most 600 s"},
      {{"--seconds", "nan", "--out", "x.wav"},
       "--seconds takes a length above 0 and at most 600 s"},
      {{"--quality", "3", "--out", "x.wav"}, "quality takes a whole number from 0 to 2"},
      {{"--rate", "48000"}, "--out FILE.wav is required"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--out", "x.wav", "--bogus"}, "unknown option --bogus"},
  };
  for (const auto& [args, message] : refused) {
    EXPECT_EXIT(read_render_command(args), testing::ExitedWithCode(tools::kUsageError),
                "^voice-render: " + message)
        << args[0];
  }
  EXPECT_EQ(read_render_command({"--set", "pitch_bend=-1", "--set", "cutoff=1", "--out", "x.wav"})
                .job.settings.pitch_bend,
            -1);
  // --help: the usage on standard output alone (led here into what the death
  // test reads, standard error going nowhere), and status 0.
  EXPECT_EXIT(
      {
        const int read_back = dup(STDERR_FILENO);
        dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
        dup2(read_back, STDOUT_FILENO);
        read_render_command({"--help"});
      },
      testing::ExitedWithCode(tools::kSuccess), "^usage: voice-render ");
  // Every field the help lists can be set by its name.
  for (const std::string& name : render::settings_field_names()) {
    VoiceSettings s;
    EXPECT_FALSE(render::set_settings_field(s, name, 1)) << name;
    EXPECT_NE(render::usage_text().find("  " + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(render::settings_field_names().size(), 16u + 15u + 1u + 11u);
}

TEST(VoiceRender, PlaysEachKeyFromItsPressToItsRelease) {
  // The keys a render leaves held: a press and release on one sample (and
  // one released before the end) leave nothing; one held past the end stays.
  const auto held_after = [](std::vector<render::KeyPress> keys) {
    Voice v = voice_prototype(kFs);
    render::RenderJob job;
    job.sample_rate = kFs;
    job.seconds = 0.02;
    job.keys = std::move(keys);
    render::render(v, job);
    return v.keys.held_count;
  };
  EXPECT_EQ(held_after({{60, 0.01, 0.01}}), 0u);
  EXPECT_EQ(held_after({{60, 0.0, 0.005}, {64, 0.01, 0.01}}), 0u);
  EXPECT_EQ(held_after({{60, 0.005, 1.0}}), 1u);
}

TEST(VoiceRenderWav, WritesMonoFloatSamples) {
  const std::string path = testing::TempDir() + "voice_render.wav";
  const std::vector<double> samples{0.5, -0.25, 1e-3};
  ASSERT_TRUE(render::write_wav(path, samples, 48000));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char b[128];
  const std::size_t n = std::fread(b, 1, sizeof b, f);
  std::fclose(f);
  ASSERT_EQ(n, 58u + 12u);  // RIFF, fmt (18), fact and data headers, 3 floats
  const auto u16 = [&](std::size_t i) { return b[i] | b[i + 1] << 8; };
  const auto u32 = [&](std::size_t i) {
    return std::uint32_t(u16(i)) | std::uint32_t(u16(i + 2)) << 16;
  };
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "RIFF");
  EXPECT_EQ(u32(4), 62u);
  EXPECT_EQ(u16(20), 3);  // IEEE float
  EXPECT_EQ(u16(22), 1);  // mono
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u16(34), 32);
  EXPECT_EQ(u32(46), 3u);  // frames
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 50), 4), "data");
  EXPECT_EQ(u32(54), 12u);
  float first;
  std::memcpy(&first, b + 58, 4);
  EXPECT_EQ(first, 0.5f);
}

}  // namespace
}  // namespace korvel
