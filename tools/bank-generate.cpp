// Writes the built-in bank from the recipes in tools/bank/: 512 sounds in
// the stored order, every value snapped to its parameter's step grid, each
// sound validated, and (unless --no-level) each sound's volume set so that
// its category's phrase, as bank-audition plays it, reaches the bank's
// K-weighted loudness with its peaks under the ceiling; then it lists what
// still breaks the bank's rules. The run is reproducible: the variations
// are seeded and the renders deterministic.
//
//   build/release/tools/bank-generate [--out FILE] [--jobs N] [--no-level]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/param.hpp"
#include "korvel/params.hpp"
#include "korvel/sounds/presets.hpp"
#include "tools/bank/recipe.hpp"
#include "tools/support/audition.hpp"
#include "tools/support/bank_rules.hpp"
#include "tools/support/command_line.hpp"

namespace {

using namespace korvel;

// Loudness every sound is set to (integrated over its category's phrase)
// unless its peak would then pass kPeakAim, which keeps the volume's step
// grid clear of the bank's peak ceiling.
constexpr double kTargetLoudness = -18.0;                     // LUFS
constexpr double kPeakAim = audition::kPeakCeilingDb - 0.05;  // dBFS

struct Category {
  const char* name;
  std::size_t count;
  std::vector<bank::Design> (*designs)();
  std::size_t passes[3];  // sounds in each of the three passes of the stored order
};

const Category kCategories[] = {
    {"Bass", 86, &bank::bass_designs, {20, 6, 60}}, {"Lead", 86, &bank::lead_designs, {20, 6, 60}},
    {"Key", 85, &bank::key_designs, {20, 6, 59}},   {"Pad", 85, &bank::pad_designs, {20, 8, 57}},
    {"FX", 85, &bank::fx_designs, {20, 6, 59}},     {"Arp", 85, &bank::arp_designs, {20, 8, 57}},
};

// A value on the parameter's step grid, through the shipping snap.
float snap(std::string_view id, float value) {
  const ParamSpec& row = param_table()[*param_index(id)];
  return fw::range_snap_to_step({row.min, row.max}, row.step, value);
}

Preset snapped(const bank::Generated& g) {
  Preset p;
  p.name = g.name;
  p.category = g.category;
  p.description = g.description;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamSpec& row = param_table()[i];
    p.values[std::string(row.id)] = fw::range_snap_to_step({row.min, row.max}, row.step,
                                                           static_cast<float>(g.patch.values()[i]));
  }
  return p;
}

// Sets the volume of each sound of `which` from a render at the volume its
// recipe left, and puts its figures at the new volume into `figures`.
void level(std::vector<Preset>& sounds, const std::vector<std::size_t>& which,
           std::vector<audition::Figures>& figures, int jobs) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t w; (w = next++) < which.size();) {
      const std::size_t i = which[w];
      Preset& s = sounds[i];
      std::string error;
      const auto render = audition::render_sound(s, &error);
      if (!render) {
        std::fprintf(stderr, "bank-generate: %s: %s\n", s.name.c_str(), error.c_str());
        std::exit(1);
      }
      audition::Figures& f = figures[i];
      f = audition::measure(*render);
      double boost_db = std::min(kTargetLoudness - f.loudness, kPeakAim - f.peak_db);
      const double old_gain = audition::volume_gain(s.values["volume"]);
      double gain = old_gain * std::pow(10.0, boost_db / 20.0);
      if (gain > 1.0) {
        // Too quiet even at full volume: the EQ's output stage (flat when
        // the sound does not use the EQ) makes up the rest, and the sound is
        // heard again, since what follows the EQ need not be linear.
        if (s.values["fx_eq_on"] < 0.5) {
          for (const char* id : {"fx_eq_tilt", "fx_eq_bass", "fx_eq_output", "fx_eq_saturation"})
            s.values[id] = 0.0f;
          s.values["fx_eq_low"] = 20.0f;
          s.values["fx_eq_high"] = 22000.0f;
          s.values["fx_eq_mix"] = 1.0f;
          s.values["fx_eq_on"] = 1.0f;
        }
        const float lift =
            std::min(param_table()[*param_index("fx_eq_output")].max - s.values["fx_eq_output"],
                     static_cast<float>(std::ceil(20.0 * std::log10(gain))));
        s.values["fx_eq_output"] = snap("fx_eq_output", s.values["fx_eq_output"] + lift);
        const auto again = audition::render_sound(s, &error);
        if (!again) {
          std::fprintf(stderr, "bank-generate: %s: %s\n", s.name.c_str(), error.c_str());
          std::exit(1);
        }
        f = audition::measure(*again);
        boost_db = std::min(kTargetLoudness - f.loudness, kPeakAim - f.peak_db);
        gain = old_gain * std::pow(10.0, boost_db / 20.0);
      }
      s.values["volume"] = audition::volume_for_gain(std::min(gain, 1.0));
      // The nearest step may lie above the gain asked for: one step down
      // then, when that would pass the peak aim.
      while (s.values["volume"] > 0.0f &&
             f.peak_db + 20.0 * std::log10(audition::volume_gain(s.values["volume"]) / old_gain) >
                 kPeakAim + 0.04)
        s.values["volume"] = snap("volume", s.values["volume"] - 0.01f);
      // The master gain comes after everything else: the levels scale with it.
      const double change_db =
          20.0 * std::log10(audition::volume_gain(s.values["volume"]) / old_gain);
      f.rms_db += change_db;
      f.loudness += change_db;
      f.peak_db += change_db;
      f.audible_peak_db += change_db;
      f.sub_audible_peak_db += change_db;
      f.dc *= std::pow(10.0, change_db / 20.0);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

// Sounds closer than this by spectral envelope are drawn again: the bank's
// rule with a margin, so that a build whose arithmetic rounds differently
// finds the same.
constexpr double kApartDb = audition::kNearDuplicateDb + 0.15;

// Of each pair of sounds closer than kApartDb, the later variation (a
// design's base is never redrawn).
std::vector<std::size_t> too_close(const std::vector<bank::Generated>& origin,
                                   const std::vector<audition::Figures>& figures) {
  std::set<std::size_t> redo;
  for (std::size_t i = 0; i < figures.size(); ++i)
    for (std::size_t j = i + 1; j < figures.size(); ++j) {
      if (audition::envelope_distance(figures[i].envelope, figures[j].envelope) >= kApartDb)
        continue;
      if (origin[j].variation)
        redo.insert(j);
      else if (origin[i].variation)
        redo.insert(i);
    }
  return {redo.begin(), redo.end()};
}

// What the bank's rules find (bank_rules.hpp), and each category's
// loudness.
void report(const std::vector<Preset>& sounds, const std::vector<audition::Figures>& figures) {
  std::vector<audition::Audited> audited;
  for (std::size_t i = 0; i < sounds.size(); ++i) audited.push_back({i, &sounds[i], figures[i]});
  for (const auto& [category, m] : audition::loudness_medians(audited))
    std::printf("%-4s loudness median %.1f LUFS\n", category.empty() ? "all" : category.c_str(), m);
  const std::vector<std::string> broken = audition::offences(audited);
  for (const std::string& line : broken) std::printf("offence: %s\n", line.c_str());
  std::printf("%zu offences\n", broken.size());
}

}  // namespace

int main(int argc, char** argv) {
  const korvel::tools::CommandLine line(
      "bank-generate",
      "usage: bank-generate [--out FILE] [--jobs N] [--no-level]\n"
      "Generates the built-in bank (default korvel/sounds/builtin_bank.json), N sounds\n"
      "rendered at once (default 4); --no-level leaves each sound's volume as designed.\n");
  std::string out_path = "korvel/sounds/builtin_bank.json";
  int jobs = 4;
  bool leveling = true;
  line.read(
      argc, argv,
      {{"--out", true, [&](std::string_view v) { out_path = v; }},
       {"--jobs", true,
        [&](std::string_view v) { jobs = static_cast<int>(line.whole("--jobs", v, 1, 256)); }},
       {"--no-level", false, [&](std::string_view) { leveling = false; }}});
  line.require_output_folder("--out", out_path);
  std::vector<std::vector<bank::Design>> designs;
  std::vector<std::vector<bank::Generated>> by_category;
  std::vector<std::string> taken;
  std::uint64_t seed = 0x4B6F7276656C0000ull;
  for (const Category& c : kCategories) {
    designs.push_back(c.designs());
    by_category.push_back(bank::generate_category(c.name, designs.back(), c.count, seed++, taken));
  }
  std::vector<bank::Generated> origin;  // in stored order
  std::vector<std::size_t> category_of;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t c = 0; c < std::size(kCategories); ++c) {
      std::size_t from = 0;
      for (int q = 0; q < pass; ++q) from += kCategories[c].passes[q];
      for (std::size_t k = 0; k < kCategories[c].passes[pass]; ++k) {
        origin.push_back(by_category[c][from + k]);
        category_of.push_back(c);
      }
    }
  }
  std::vector<Preset> stored;
  for (const bank::Generated& g : origin) stored.push_back(snapped(g));
  if (leveling) {
    std::vector<audition::Figures> figures(stored.size());
    std::vector<std::size_t> all(stored.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    level(stored, all, figures, jobs);
    // Variations that came out too close to another sound are drawn again
    // from the next seed, keeping their names, a few rounds at most.
    for (int round = 1; round <= 8; ++round) {
      const std::vector<std::size_t> redo = too_close(origin, figures);
      if (redo.empty()) break;
      for (std::size_t i : redo) {
        bank::Generated& g = origin[i];
        std::set<std::vector<int>> fresh;
        bank::Generated again = bank::vary(g.category, designs[category_of[i]], g.design,
                                           g.seed + 0x9E3779B97F4A7C15ull, fresh);
        again.name = g.name;
        g = std::move(again);
        stored[i] = snapped(g);
      }
      level(stored, redo, figures, jobs);
      std::printf("round %d: %zu sounds drawn again\n", round, redo.size());
    }
    report(stored, figures);
  }
  std::string text = "[";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (auto failed = validate_preset(stored[i])) {
      std::fprintf(stderr, "bank-generate: %s: %s\n", stored[i].name.c_str(), failed->c_str());
      return 1;
    }
    const auto record = serialize_preset(stored[i]);
    if (!record) {
      std::fprintf(stderr, "bank-generate: %s cannot be written\n", stored[i].name.c_str());
      return 1;
    }
    text += i == 0 ? "\n  " : ",\n  ";
    for (char ch : *record) {
      text += ch;
      if (ch == '\n') text += "  ";
    }
  }
  text += "\n]\n";
  std::ofstream out(out_path, std::ios::binary);
  out << text;
  if (!out.flush()) {
    std::fprintf(stderr, "bank-generate: cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("%zu sounds, %zu bytes, written to %s\n", stored.size(), text.size(),
              out_path.c_str());
  return 0;
}
