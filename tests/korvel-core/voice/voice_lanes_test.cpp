// Voices rendered four at a time with their filters in lanes give the bits
// each renders alone, for every sound of the reference table in every lane
// position (groups of four consecutive sounds, economy), with mixed
// qualities, in groups of two and three, with cutoffs off the drive table
// and with forced VCA control sources; through a VoiceGroup over runs of
// several lengths, with voices leaving and entering a group between runs,
// with settings written within a run, and with held oscillator plans beside
// lanes whose inputs move.
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/voice.hpp"
#include "korvel-core/voice/voice_group.hpp"
#include "tests/support/reference_sounds.hpp"
#include "tests/support/sanitized.hpp"

namespace korvel {
namespace {

using test::ReferenceSound;

constexpr std::size_t kGroup = 4;

std::size_t sample_at(double seconds) {
  return saturating_cast<std::size_t>(std::round(seconds * test::kReferenceRate));
}

// How one lane of a group is set: its quality and the control blocks' own
// quality (0xFF: none).
struct LaneSetting {
  Quality quality = Quality::Economy;
  std::uint8_t quality_override = 0xFF;
};

// The input of lane `lane` at sample n; default inputs unless given.
using LaneInputs = std::function<VoiceInput(std::size_t lane, std::size_t n)>;

VoiceInput default_input(std::size_t, std::size_t) {
  return VoiceInput{};
}

void press_keys(Voice& v, const ReferenceSound& sound, std::size_t n) {
  for (const render::KeyPress& k : sound.keys) {
    if (sample_at(k.on) == n) v.key_event(k.note, true);
    if (sample_at(k.off) == n) v.key_event(k.note, false);
  }
}

Voice lane_voice(const ReferenceSound& sound, LaneSetting lane) {
  Voice v = voice_prototype(test::kReferenceRate);
  v.super_saw = sound.super_saw;
  v.settings = sound.settings;
  v.settings.quality = lane.quality;
  v.quality_override = lane.quality_override;
  return v;
}

// The lengths of a group's runs in render_lanes, in turn: a chunk, a
// single sample (as Voice::process_lanes) and lengths that cut the contours'
// control steps at other places.
constexpr std::array<std::size_t, 5> kRuns = {128, 1, 37, 128, 5};

// The sounds (one to four) rendered side by side in a VoiceGroup over runs
// of kRuns' lengths, as render_reference renders each.
std::vector<std::vector<double>> render_lanes(std::span<const ReferenceSound* const> sounds,
                                              std::size_t samples,
                                              std::span<const LaneSetting> lanes = {},
                                              const LaneInputs& input = default_input) {
  const std::size_t size = sounds.size();
  std::vector<Voice> voices;
  voices.reserve(size);
  std::vector<Voice*> pointers;
  for (std::size_t i = 0; i < size; ++i) {
    voices.push_back(lane_voice(*sounds[i], lanes.empty() ? LaneSetting{} : lanes[i]));
    pointers.push_back(&voices[i]);
  }
  std::vector<std::vector<double>> out(size, std::vector<double>(samples));
  std::vector<VoiceInput> inputs(size);
  std::vector<double> y(size);
  VoiceGroup group;
  std::size_t run = 0, run_end = 0;
  for (std::size_t n = 0; n < samples; ++n) {
    if (n == run_end) {
      group.begin(pointers);
      run_end += kRuns[run++ % kRuns.size()];
    }
    for (std::size_t i = 0; i < size; ++i) {
      press_keys(voices[i], *sounds[i], n);
      inputs[i] = input(i, n);
    }
    group.process(inputs, y);
    for (std::size_t i = 0; i < size; ++i) out[i][n] = y[i];
    if (n + 1 == run_end) group.end();
  }
  return out;
}

// One sound rendered by Voice::process, set as lane `index` of render_lanes.
std::vector<double> render_alone(const ReferenceSound& sound, std::size_t samples, LaneSetting lane,
                                 std::size_t index = 0, const LaneInputs& input = default_input) {
  Voice v = lane_voice(sound, lane);
  std::vector<double> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    press_keys(v, sound, n);
    out[n] = v.process(input(index, n));
  }
  return out;
}

// Equal bits, or both NaN: the sign and payload of a NaN follow the operand
// order the compiler chose, and the engine replaces a non-finite voice.
bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

std::size_t first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t n = 0; n < a.size(); ++n) {
    if (!same(a[n], b[n])) return n;
  }
  return a.size();
}

TEST(VoiceLanes, MixedQualitiesAndOverridesInOneGroupKeepTheirBits) {
  // Voices of other qualities, and one whose control blocks run at another
  // quality, beside economy voices: each group member as rendered alone,
  // the oscillators shared between lanes of one fast-math flag only.
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.1);
  const std::array<std::array<LaneSetting, kGroup>, 2> cases = {{
      {{{Quality::Economy}, {Quality::Precise}, {Quality::Standard}, {Quality::Economy, 1}}},
      {{{Quality::Precise}, {Quality::Economy}, {Quality::Economy}, {Quality::Standard, 0}}},
  }};
  // Under the thread sanitizer, which finds nothing more in the second,
  // the first case only.
  const std::size_t played = test::kThreadSanitized ? 1 : cases.size();
  for (std::size_t c = 0; c < played; ++c) {
    std::array<const ReferenceSound*, kGroup> group;
    for (std::size_t i = 0; i < kGroup; ++i) group[i] = &table[(3 * c + i) % table.size()];
    const auto lanes = render_lanes(group, samples, cases[c]);
    for (std::size_t i = 0; i < kGroup; ++i) {
      const std::vector<double> alone = render_alone(*group[i], samples, cases[c][i]);
      EXPECT_EQ(first_difference(lanes[i], alone), samples)
          << group[i]->name << " in lane " << i << " of case " << c;
    }
  }
}

TEST(VoiceLanes, EverySoundKeepsItsBitsInEveryLane) {
  const std::span<const ReferenceSound> table = test::reference_sounds();
  // Under the thread sanitizer the first group only: the voices render on
  // this thread alone, and every group's lanes run the same code.
  const std::size_t groups = test::kThreadSanitized ? 1 : table.size();
  const std::size_t used = std::min(table.size(), groups + kGroup - 1);
  std::vector<std::vector<double>> alone;
  for (std::size_t k = 0; k < used; ++k) {
    alone.push_back(test::render_reference(table[k], Quality::Economy));
  }
  for (std::size_t g = 0; g < groups; ++g) {
    std::array<const ReferenceSound*, kGroup> group;
    for (std::size_t i = 0; i < kGroup; ++i) group[i] = &table[(g + i) % table.size()];
    const auto lanes = render_lanes(group, alone[g].size());
    for (std::size_t i = 0; i < kGroup; ++i) {
      const std::vector<double>& expected = alone[(g + i) % table.size()];
      std::size_t first_difference = expected.size();
      for (std::size_t n = 0; n < expected.size() && first_difference == expected.size(); ++n) {
        if (std::bit_cast<std::uint64_t>(lanes[i][n]) !=
            std::bit_cast<std::uint64_t>(expected[n])) {
          first_difference = n;
        }
      }
      EXPECT_EQ(first_difference, expected.size())
          << group[i]->name << " in lane " << i << " of group " << g;
    }
  }
}

TEST(VoiceLanes, GroupsOfTwoAndThreeWithCutoffsOffTheTableKeepTheirBits) {
  // Groups of two and three (one with a standard voice): a lane whose
  // filter CV drives the cutoff node above the drive table, one below it
  // whose CV turns NaN part way (a NaN node, whose tail current the ladder
  // reads as none), and one swept across the whole table.
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.05);
  const LaneInputs input = [](std::size_t lane, std::size_t n) {
    VoiceInput in;
    if (lane == 0) in.filter_cv = 80.0;
    if (lane == 1) in.filter_cv = n < 1200 ? -80.0 : std::numeric_limits<double>::quiet_NaN();
    if (lane == 2) in.filter_offset = 30 * std::sin(0.005 * static_cast<double>(n));
    return in;
  };
  const std::vector<std::vector<LaneSetting>> groups = {
      {{Quality::Economy}, {Quality::Economy}},
      {{Quality::Economy}, {Quality::Standard}, {Quality::Economy}},
      {{Quality::Economy}, {Quality::Economy}, {Quality::Economy}},
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<const ReferenceSound*> sounds;
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      sounds.push_back(&table[(2 * g + i) % table.size()]);
    }
    const auto lanes = render_lanes(sounds, samples, groups[g], input);
    for (std::size_t i = 0; i < sounds.size(); ++i) {
      const std::vector<double> alone = render_alone(*sounds[i], samples, groups[g][i], i, input);
      EXPECT_EQ(first_difference(lanes[i], alone), samples)
          << sounds[i]->name << " in lane " << i << " of group " << g;
    }
  }
}

TEST(VoiceLanes, GroupsOfTwoAndThreeKeepTheirBits) {
  // Voice::process_lanes with fewer voices than lanes (the filter lanes
  // repeat lane 0 in the others), economy alone and beside a standard
  // voice, against each voice rendered alone.
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.1);
  const std::vector<std::vector<LaneSetting>> groups = {
      {{Quality::Economy}, {Quality::Economy}},
      {{Quality::Economy}, {Quality::Economy}, {Quality::Economy}},
      {{Quality::Economy}, {Quality::Standard}, {Quality::Economy}},
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<const ReferenceSound*> sounds;
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      sounds.push_back(&table[(2 * g + i + 1) % table.size()]);
    }
    const auto out = render_lanes(sounds, samples, groups[g]);
    for (std::size_t i = 0; i < sounds.size(); ++i) {
      EXPECT_EQ(first_difference(out[i], render_alone(*sounds[i], samples, groups[g][i])), samples)
          << sounds[i]->name << " in lane " << i << " of group " << g;
    }
  }
}

TEST(VoiceLanes, VoicesLeavingAndEnteringAGroupKeepTheirBits) {
  // Between runs the group changes: voices step alone (the scalar voice)
  // while the others go on in lanes, come back in other lane positions, and
  // a group of one; a lane's held state goes back to its voice and is
  // loaded again. Each voice as rendered alone.
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.12);
  struct Run {
    std::size_t end;                    // the run's last sample + 1
    std::vector<std::size_t> in_lanes;  // the group, in lane order
  };
  const std::vector<Run> runs = {
      {500, {0, 1, 2, 3}}, {900, {0, 2}},     {1400, {3, 2, 1, 0}},    {1401, {1}},
      {2000, {1, 2, 3}},   {2300, {2, 0, 3}}, {samples, {0, 1, 2, 3}},
  };
  for (std::size_t g = 0; g < 2; ++g) {
    std::array<const ReferenceSound*, kGroup> sounds;
    std::vector<Voice> voices;
    for (std::size_t i = 0; i < kGroup; ++i) {
      sounds[i] = &table[(5 * g + 2 * i) % table.size()];
      voices.push_back(lane_voice(*sounds[i], LaneSetting{}));
    }
    std::vector<std::vector<double>> out(kGroup, std::vector<double>(samples));
    VoiceGroup group;
    std::size_t n = 0;
    for (const Run& run : runs) {
      std::vector<Voice*> members;
      for (const std::size_t i : run.in_lanes) members.push_back(&voices[i]);
      group.begin(members);
      std::vector<VoiceInput> inputs(members.size());
      std::vector<double> y(members.size());
      for (; n < run.end; ++n) {
        for (std::size_t i = 0; i < kGroup; ++i) press_keys(voices[i], *sounds[i], n);
        group.process(inputs, y);
        for (std::size_t k = 0; k < members.size(); ++k) out[run.in_lanes[k]][n] = y[k];
        for (std::size_t i = 0; i < kGroup; ++i) {
          if (std::find(run.in_lanes.begin(), run.in_lanes.end(), i) == run.in_lanes.end()) {
            out[i][n] = voices[i].process(VoiceInput{});
          }
        }
      }
      group.end();
    }
    for (std::size_t i = 0; i < kGroup; ++i) {
      EXPECT_EQ(first_difference(out[i], render_alone(*sounds[i], samples, LaneSetting{})), samples)
          << sounds[i]->name << " (voice " << i << " of set " << g << ")";
    }
  }
}

// Each voice's first sample (`samples` if none) where four voices in a
// VoiceGroup over 128-sample runs, `turn` writing each between samples,
// differ from the same voices rendered alone with the same writes (or with
// `alone_turn`'s where given): the voices set by `voice(i)`, voice i
// holding key `key(i)`.
using Turn = std::function<void(Voice&, std::size_t lane, std::size_t n)>;
std::array<std::size_t, kGroup> first_differences_with_writes(
    const std::function<Voice(std::size_t)>& voice,
    const std::function<std::uint32_t(std::size_t)>& key, std::size_t samples, const Turn& turn,
    const Turn& alone_turn = nullptr) {
  std::vector<Voice> voices, alone;
  std::vector<Voice*> pointers;
  for (std::size_t i = 0; i < kGroup; ++i) voices.push_back(voice(i));
  alone = voices;
  for (Voice& v : voices) pointers.push_back(&v);
  for (std::size_t i = 0; i < kGroup; ++i) {
    voices[i].key_event(key(i), true);
    alone[i].key_event(key(i), true);
  }
  VoiceGroup group;
  std::vector<VoiceInput> inputs(kGroup);
  std::vector<double> y(kGroup);
  std::array<std::size_t, kGroup> first;
  first.fill(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    if (n % 128 == 0) group.begin(pointers);
    for (std::size_t i = 0; i < kGroup; ++i) turn(voices[i], i, n);
    group.process(inputs, y);
    for (std::size_t i = 0; i < kGroup; ++i) {
      (alone_turn ? alone_turn : turn)(alone[i], i, n);
      const double expected = alone[i].process(VoiceInput{});
      if (first[i] == samples && !same(y[i], expected)) first[i] = n;
    }
  }
  group.end();
  return first;
}

TEST(VoiceLanes, SettingsWrittenWithinARunKeepTheirBits) {
  // The owner turns each voice's emphasis and cutoff between samples in the
  // middle of a group's runs, so the filters make their settings terms anew
  // while the group holds a copy: each voice as rendered alone with the same
  // writes.
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.08);
  const auto turn = [](Voice& v, std::size_t lane, std::size_t n) {
    if (n % 50 != 0) return;
    const double x = static_cast<double>((n / 50 + 3 * lane) % 9) / 8;
    v.settings.emphasis = x;
    v.settings.cutoff = 1 - 0.5 * x;
  };
  const std::array<std::size_t, kGroup> first = first_differences_with_writes(
      [&table](std::size_t i) {
        return lane_voice(table[(3 * i + 1) % table.size()], LaneSetting{});
      },
      [](std::size_t i) { return 45 + 5 * static_cast<std::uint32_t>(i); }, samples, turn);
  for (std::size_t i = 0; i < kGroup; ++i) EXPECT_EQ(first[i], samples) << "lane " << i;
}

TEST(VoiceLanes, OscillatorSettingsWrittenWithinARunKeepTheirBits) {
  // Writes between samples that change how the oscillators step while the
  // group holds their state: waveforms (the triangle wanted or not),
  // mixer switches, the quality (the oversampling swapped), the super saw,
  // the modulation bus into the oscillators and the master tune. Each voice
  // as rendered alone with the same writes.
  using Write = void (*)(Voice&, std::size_t lane, std::size_t n);
  const std::pair<const char*, Write> turns[] = {
      {"waveforms",
       [](Voice& v, std::size_t lane, std::size_t n) {
         if (n % 37 != 0) return;
         for (std::size_t c = 0; c < 3; ++c) {
           v.settings.channels[c].waveform = static_cast<std::uint8_t>((n / 37 + c + lane) % 7);
         }
       }},
      {"mixer switches",
       [](Voice& v, std::size_t lane, std::size_t n) {
         if (n % 61 != 0) return;
         for (std::size_t c = 0; c < 3; ++c) {
           v.settings.channels[c].on = (n / 61 + c + lane) % 3 != 0;
         }
       }},
      {"qualities",
       [](Voice& v, std::size_t lane, std::size_t n) {
         if (n % 150 != 0) return;
         constexpr Quality kCycle[] = {Quality::Economy, Quality::Standard, Quality::Economy,
                                       Quality::Precise};
         v.settings.quality = kCycle[(n / 150 + lane) % 4];
       }},
      {"super saw",
       [](Voice& v, std::size_t lane, std::size_t n) {
         if (n % 173 == 0) v.super_saw = (n / 173 + lane) % 2 == 0 ? 0.0 : 0.6;
       }},
      {"modulation and tune",
       [](Voice& v, std::size_t lane, std::size_t n) {
         if (n % 211 == 0) v.settings.osc_mod = (n / 211 + lane) % 2 == 0;
         v.settings.master_tune = 0.3 * std::sin(0.01 * static_cast<double>(n + 97 * lane));
       }},
  };
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.05);
  for (const auto& [what, turn] : turns) {
    const std::array<std::size_t, kGroup> first = first_differences_with_writes(
        [&table](std::size_t i) {
          return lane_voice(table[(2 * i + 3) % table.size()], LaneSetting{});
        },
        [](std::size_t i) { return 41 + 7 * static_cast<std::uint32_t>(i); }, samples, turn);
    for (std::size_t i = 0; i < kGroup; ++i) EXPECT_EQ(first[i], samples) << what << ", lane " << i;
  }
}

TEST(VoiceLanes, HeldOscillatorPlansFollowTheirOwnLanesInputs) {
  // A lane's oscillator plan is held while its inputs keep their bits (from
  // about sample 300 on, when the keyboard voltage has settled). Each lane
  // moves other inputs at other times beside a lane that holds them: pitch
  // offsets moved every sample for a stretch (with the super saw's cores),
  // then held, then back to 0 at a run's start; tune, master tune and
  // waveform written at runs' starts and the bend within a run; the
  // detune moved at a run's start, the modulation bus on for a stretch, then
  // an offset. Each voice as rendered alone with the same writes and its
  // plan built anew every sample.
  using Write = void (*)(Voice&, std::size_t n);
  const Write writes[kGroup] = {
      [](Voice&, std::size_t) {},
      [](Voice& v, std::size_t n) {
        if (n >= 600 && n < 900) {
          v.pitch_offset_1 = 3 * std::sin(0.05 * static_cast<double>(n));
          v.pitch_offset_2 = -2 * std::sin(0.03 * static_cast<double>(n));
        }
        if (n == 1024) v.pitch_offset_1 = v.pitch_offset_2 = 0;
      },
      [](Voice& v, std::size_t n) {
        if (n >= 512 && n % 128 == 0) {
          v.settings.channels[1].tune = 0.4 + 0.05 * static_cast<double>(n / 128 % 4);
          v.settings.master_tune = 0.01 * static_cast<double>(n / 128 % 3);
          v.settings.channels[0].waveform = static_cast<std::uint8_t>(n / 128 % 7);
        }
        if (n == 700) v.settings.pitch_bend = 0.25;
      },
      [](Voice& v, std::size_t n) {
        v.settings.mod_depth = 0.6;
        v.settings.osc_mod = n >= 800 && n < 920;
        if (n == 768) v.super_saw = 0.8;
        if (n == 1000) v.pitch_offset_1 = 2;
      },
  };
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.03);
  const std::array<std::size_t, kGroup> first = first_differences_with_writes(
      [&table](std::size_t i) {
        Voice v = lane_voice(table[(2 * i + 3) % table.size()], LaneSetting{});
        for (OscillatorChannel& c : v.settings.channels) c.on = true;
        v.settings.osc_mod = v.settings.filter_mod = v.settings.glide_on = false;
        if (i != 2) v.super_saw = 0.3;
        return v;
      },
      [](std::size_t i) { return 43 + 5 * static_cast<std::uint32_t>(i); }, samples,
      [&writes](Voice& v, std::size_t lane, std::size_t n) { writes[lane](v, n); },
      [&writes](Voice& v, std::size_t lane, std::size_t n) {
        writes[lane](v, n);
        v.audio.oscillators.held_plan.valid = false;
      });
  for (std::size_t i = 0; i < kGroup; ++i) EXPECT_EQ(first[i], samples) << "lane " << i;
}

TEST(VoiceLanes, ForcedControlSourcesKeepTheirBits) {
  // Lanes whose VCA control source is forced (the table's second grid, then
  // a source beyond it and NaN) beside lanes on the default source, in groups
  // of four, three and two: each voice as rendered alone with its inputs.
  const std::span<const ReferenceSound> table = test::reference_sounds();
  const std::size_t samples = sample_at(0.05);
  const auto source = [](std::size_t lane, std::size_t n) -> std::optional<double> {
    if (lane % 2 == 0) return std::nullopt;
    if (n == 700) return std::numeric_limits<double>::quiet_NaN();
    return n < 1200 ? 2 + 6 * static_cast<double>(n) / 1200 : 12.5;
  };
  for (const std::size_t size : {kGroup, std::size_t{3}, std::size_t{2}}) {
    std::vector<Voice> voices;
    for (std::size_t i = 0; i < size; ++i) {
      voices.push_back(voice_prototype(test::kReferenceRate));
      voices.back().settings = table[(2 * i + 1) % table.size()].settings;
      voices.back().settings.quality = Quality::Economy;
    }
    std::vector<Voice> alone = voices;
    std::array<Voice*, kGroup> pointers{};
    for (std::size_t i = 0; i < size; ++i) {
      pointers[i] = &voices[i];
      voices[i].key_event(48 + 7 * static_cast<std::uint32_t>(i), true);
      alone[i].key_event(48 + 7 * static_cast<std::uint32_t>(i), true);
    }
    std::size_t first = samples;
    for (std::size_t n = 0; n < samples && first == samples; ++n) {
      std::array<VoiceInput, kGroup> inputs{};
      for (std::size_t i = 0; i < size; ++i) inputs[i].vca_source = source(i, n);
      std::array<double, kGroup> y{};
      Voice::process_lanes(std::span(pointers.data(), size), std::span(inputs.data(), size),
                           std::span(y.data(), size));
      for (std::size_t i = 0; i < size; ++i) {
        const double expected = alone[i].process(inputs[i]);
        if (std::bit_cast<std::uint64_t>(y[i]) != std::bit_cast<std::uint64_t>(expected)) {
          first = n;
          ADD_FAILURE() << "lane " << i << " of a group of " << size << " at sample " << n;
        }
      }
    }
    EXPECT_EQ(first, samples) << "group of " << size;
  }
}

}  // namespace
}  // namespace korvel
