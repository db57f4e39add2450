// Auditions sounds of a bank through the whole synthesizer (offline,
// 48 kHz) and prints their figures and a summary of the bank's loudness;
// checks them against the bank's rules; writes sonograms, WAV files and the
// contact sheet of one sound per 20. Run with --help for the options.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel/params.hpp"
#include "korvel/sounds/bank.hpp"
#include "korvel/sounds/files.hpp"
#include "tools/support/audition.hpp"
#include "tools/support/bank_rules.hpp"
#include "tools/support/command_line.hpp"
#include "tools/support/sonogram.hpp"
#include "tools/support/voice_render.hpp"

namespace {

using namespace korvel;
using namespace korvel::audition;

// Longest bank file read, in bytes (the built-in bank has about 3 MB).
constexpr std::uintmax_t kBankFileMaxBytes = 64 << 20;

constexpr const char* kUsage =
    "usage: bank-audition [--bank FILE] [--sound NAME|INDEX]... [--set ID=VALUE]...\n"
    "                     [--category NAME] [--png FILE] [--wav FILE] [--jobs N]\n"
    "                     [--sheet FILE] [--every N] [--check]\n"
    "  --bank FILE      the bank (default: the built-in bank this tool embeds)\n"
    "  --sound S        a sound by name or position (default: every sound)\n"
    "  --set ID=VALUE   changes a parameter of the chosen sounds first\n"
    "  --category NAME  plays the chosen sounds with this category's phrase\n"
    "  --png FILE       the first chosen sound's sonogram\n"
    "  --wav FILE       the first chosen sound's render (mono sum, float WAV)\n"
    "  --jobs N         sounds rendered at once (default 4)\n"
    "  --sheet FILE     a contact sheet of one sound per --every (20) of the chosen\n"
    "  --check          lists the chosen sounds that break the bank's rules and\n"
    "                   exits with 1 when there are any\n"
    "Prints one line per sound: position, name, category, peak dBFS, RMS dBFS,\n"
    "loudness LUFS (K-weighted, gated, over the phrase), peaks below 15 Hz and\n"
    "above 20 Hz (dBFS), DC, per cent of the energy below 250 Hz, above 16 kHz\n"
    "and above 20 kHz, seconds to silence after the last release ('-' when\n"
    "still sounding 10 s after it), the nearest other sound by spectral\n"
    "envelope and its distance in dB; then the spread of the loudness, each\n"
    "category's median and the counts of sounds over the limits.\n";

// Slot i belongs to chosen[i] and is written by the one worker that drew i, so the slots need no
// lock.
struct Result {
  std::optional<Render> render;
  Figures figures;
  std::string error;
};

}  // namespace

// Works in stages: options, bank, choice of sounds, changes to them, parallel rendering, then
// printing and files on the main thread. A sound that can't be rendered is reported and counted
// without stopping the others, while a bank that can't be read or a file that can't be written
// ends the run with 1.
int main(int argc, char** argv) {
  const tools::CommandLine line("bank-audition", kUsage);
  std::string bank_path, png, wav, sheet, category;
  std::vector<std::string> picks;
  std::vector<std::pair<std::string, float>> sets;
  int jobs = 4, every = 20;
  bool check = false;
  // Makes an option handler that stores its value in the given string. The handler keeps a
  // reference, so the string must outlive line.read.
  auto into = [](std::string& field) { return [&field](std::string_view v) { field = v; }; };
  line.read(
      argc, argv,
      {{"--bank", true, into(bank_path)},
       {"--sound", true, [&](std::string_view v) { picks.emplace_back(v); }},
       {"--category", true, into(category)},
       {"--png", true, into(png)},
       {"--wav", true, into(wav)},
       {"--sheet", true, into(sheet)},
       {"--jobs", true,
        [&](std::string_view v) { jobs = static_cast<int>(line.whole("--jobs", v, 1, 256)); }},
       {"--every", true,
        [&](std::string_view v) {
          // The lower bound of 1 matters: a step of 0 would keep the sampling loop for the sheet
          // from ever ending.
          every = static_cast<int>(line.whole("--every", v, 1, 1 << 20));
        }},
       {"--set", true, [&](std::string_view s) {
          // Splits at the first '=', and the id must be a known parameter. Sets are applied in the
          // order given, so the last one for an id wins.
          const auto eq = s.find('=');
          if (eq == std::string_view::npos || !param_index(s.substr(0, eq))) {
            line.fail("--set takes ID=VALUE with a parameter id, not \"" + std::string(s) + "\"");
          }
          sets.emplace_back(std::string(s.substr(0, eq)),
                            static_cast<float>(line.number("--set", s.substr(eq + 1))));
        }}});
  // Checked before the bank is read, so a mistyped folder does not cost a whole run of renders.
  for (const std::string* out : {&png, &wav, &sheet}) {
    if (!out->empty()) line.require_output_folder("--png, --wav and --sheet", *out);
  }
  std::string text;
  if (bank_path.empty()) {
    text = embedded_bank_text();
  } else {
    auto read_bank = read_text_file(bank_path, kBankFileMaxBytes, "the bank file is too large");
    if (!read_bank) {
      std::fprintf(stderr, "bank-audition: %s: %s\n", bank_path.c_str(), read_bank.error().c_str());
      return tools::kFailure;
    }
    text = std::move(read_bank.value());
  }
  auto read = deserialize_preset_list(text);
  if (!read) {
    std::fprintf(stderr, "bank-audition: %s: %s\n", bank_path.c_str(), read.error().c_str());
    return 1;
  }
  // Points into `read`, which must stay alive to the end: the changes below are made in place, and
  // the audited entries keep pointers to these sounds.
  std::vector<Preset>* bank = &read.value();
  std::vector<std::size_t> chosen;
  for (const std::string& p : picks) {
    // The bank's size stands for "not found". A name goes before a position, so a sound named "12"
    // is preferred to the one at position 12; among equal names the last one wins.
    std::size_t found = bank->size();
    for (std::size_t k = 0; k < bank->size(); ++k)
      if ((*bank)[k].name == p) found = k;
    if (found == bank->size() && !p.empty() &&
        std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      found = std::stoul(p);
    // Catches both an unknown name and a position past the end.
    if (found >= bank->size()) {
      std::fprintf(stderr, "bank-audition: no sound %s\n", p.c_str());
      return 2;
    }
    chosen.push_back(found);
  }
  if (chosen.empty())
    for (std::size_t k = 0; k < bank->size(); ++k) chosen.push_back(k);
  if (!sheet.empty()) {
    // Takes the first chosen sound and then one per step: with 512 sounds and a step of 20,
    // positions 0, 20 and so on to 500, which is 26 sounds. The sample replaces the choice, so the
    // printed figures and --check cover only these sounds too.
    std::vector<std::size_t> sampled;
    for (std::size_t k = 0; k < chosen.size(); k += static_cast<std::size_t>(every))
      sampled.push_back(chosen[k]);
    chosen = sampled;
  }
  // Must be finished before the workers start, as they read the bank without a lock. A replaced
  // category also counts in the printed lines, the medians and the rules.
  for (std::size_t k : chosen) {
    Preset& s = (*bank)[k];
    for (const auto& [id, v] : sets) s.values[id] = v;
    if (!category.empty()) s.category = category;
  }

  std::vector<Result> results(chosen.size());
  std::atomic<std::size_t> next{0};
  // Without an output file the figures are enough, so each worker drops its audio at once instead
  // of holding every render in memory.
  const bool keep = !png.empty() || !wav.empty() || !sheet.empty();
  auto work = [&] {
    // The atomic increment hands each index to exactly one worker. A worker stops at its first
    // index past the end, so slow sounds don't hold up the others.
    for (std::size_t i; (i = next++) < chosen.size();) {
      Result& r = results[i];
      r.render = render_sound((*bank)[chosen[i]], &r.error);
      if (!r.render) continue;
      r.figures = measure(*r.render);
      if (!keep) r.render.reset();
    }
  };
  std::vector<std::thread> threads;
  // Never starts more threads than there are sounds.
  for (int t = 0; t < std::min<int>(jobs, static_cast<int>(chosen.size())); ++t)
    threads.emplace_back(work);
  // The results may be read only after every worker has ended.
  for (auto& t : threads) t.join();

  // Counts the sounds that failed, plus one if --check finds offences.
  int failures = 0;
  // Holds only the sounds that rendered, so an index here need not match one in chosen or results;
  // `position` keeps the place in the bank.
  std::vector<Audited> audited;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Preset& s = (*bank)[chosen[i]];
    const Result& r = results[i];
    if (!r.error.empty()) {
      std::printf("%3zu %-26s %-4s invalid: %s\n", chosen[i], s.name.c_str(), s.category.c_str(),
                  r.error.c_str());
      ++failures;
      continue;
    }
    audited.push_back({chosen[i], &s, r.figures});
  }
  for (std::size_t i = 0; i < audited.size(); ++i) {
    const Audited& a = audited[i];
    const Figures& f = a.figures;
    // Compares with every other audited sound, not the whole bank. On a tie the earlier one stays,
    // and a sound audited alone names itself with the starting distance.
    double nearest = 1e9;
    std::size_t twin = a.position;
    for (std::size_t j = 0; j < audited.size(); ++j) {
      if (j == i) continue;
      const double d = envelope_distance(f.envelope, audited[j].figures.envelope);
      if (d < nearest) nearest = d, twin = audited[j].position;
    }
    char silent[16] = "-";
    if (f.silent_after) std::snprintf(silent, sizeof silent, "%.2f", *f.silent_after);
    std::printf(
        "%3zu %-26s %-4s peak %6.1f rms %6.1f lufs %6.1f sub %6.1f audible %6.1f dc %.4f "
        "low %5.1f air %5.1f ultra %5.1f silent %5s%s near %3zu %5.2f\n",
        a.position, a.sound->name.c_str(), a.sound->category.c_str(), f.peak_db, f.rms_db,
        f.loudness, f.sub_audible_peak_db, f.audible_peak_db, f.dc, 100.0 * f.low_share,
        100.0 * f.air_share, 100.0 * f.ultrasonic_share, silent, f.finite ? "" : " NONFINITE", twin,
        nearest);
  }
  // A spread and a closest pair need at least two sounds.
  if (audited.size() > 1) {
    std::vector<double> levels;
    for (const Audited& a : audited) levels.push_back(a.figures.loudness);
    std::sort(levels.begin(), levels.end());
    // Picks the nearest rank without interpolating: of 512 levels, 0.05 gives 25.55 and so index
    // 26, and 0.95 gives 485.45 and so index 485.
    const auto at = [&](double q) {
      return levels[static_cast<std::size_t>(
          std::lround(q * static_cast<double>(levels.size() - 1)))];
    };
    std::printf("loudness %.1f to %.1f LUFS (%.1f LU), 5-95 %% %.1f to %.1f (%.1f LU)\n",
                levels.front(), levels.back(), levels.back() - levels.front(), at(0.05), at(0.95),
                at(0.95) - at(0.05));
    // An empty category stands for all the sounds together. The name hides the --category option's
    // variable inside this loop.
    for (const auto& [category, m] : loudness_medians(audited)) {
      double lo = 1e9, hi = -1e9;
      for (const Audited& a : audited)
        if (category.empty() || a.sound->category == category)
          lo = std::min(lo, a.figures.loudness), hi = std::max(hi, a.figures.loudness);
      std::printf("%-4s median %.1f LUFS (%.1f to %.1f)\n",
                  category.empty() ? "all" : category.c_str(), m, lo, hi);
    }
    int air = 0, ultrasonic = 0, thin_bass = 0, bass = 0, sub = 0, dc = 0, pairs = 0;
    double closest = 1e9;
    std::size_t first = 0, second = 0;
    for (std::size_t i = 0; i < audited.size(); ++i) {
      const Figures& f = audited[i].figures;
      // Each comparison adds 1 when it holds and 0 otherwise.
      air += f.air_share > 0.1;
      ultrasonic += f.ultrasonic_share > kMaxUltrasonicShare;
      sub += f.sub_audible_peak_db > f.audible_peak_db - kSubAudibleMarginDb;
      dc += f.dc > kMaxDc;
      // The share of low energy is judged only in this category, so `bass` is the total that
      // `thin_bass` is printed against.
      if (audited[i].sound->category == kLowCategory) {
        ++bass;
        thin_bass += f.low_share < kMinLowShare;
      }
      // Starting after i counts each pair once: 512 sounds make 130816 pairs.
      for (std::size_t j = i + 1; j < audited.size(); ++j) {
        const double d = envelope_distance(f.envelope, audited[j].figures.envelope);
        pairs += d <= kNearDuplicateDb;
        if (d < closest) closest = d, first = i, second = j;
      }
    }
    std::printf(
        "%d sounds with over 10 %% of their energy above 16 kHz, %d over %.0f %% above "
        "20 kHz\n",
        air, ultrasonic, 100.0 * kMaxUltrasonicShare);
    std::printf("%d of %d %s sounds with under %.0f %% of their energy below 250 Hz\n", thin_bass,
                bass, kLowCategory, 100.0 * kMinLowShare);
    std::printf(
        "%d sounds whose sub-audible peak is within %.0f dB of the audible one, %d with "
        "DC over %.3f\n",
        sub, kSubAudibleMarginDb, dc, kMaxDc);
    std::printf("%d pairs within %.3f dB; closest: %s and %s, %.3f dB\n", pairs, kNearDuplicateDb,
                audited[first].sound->name.c_str(), audited[second].sound->name.c_str(), closest);
  }
  if (check) {
    const std::vector<std::string> broken = offences(audited);
    for (const std::string& line : broken) std::printf("offence: %s\n", line.c_str());
    std::printf("%zu offences\n", broken.size());
    // Adds one however many offences there are, since only zero or not matters for the exit
    // status.
    if (!broken.empty()) failures += 1;
  }
  // Slot 0 is the first chosen sound. If it failed to render, no picture is written and the
  // failure has already been counted.
  if (!png.empty() && results[0].render && !write_png(png, sonogram(*results[0].render))) {
    std::fprintf(stderr, "bank-audition: cannot write %s\n", png.c_str());
    return 1;
  }
  if (!wav.empty() && results[0].render) {
    const Render& r = *results[0].render;
    std::vector<double> mono(r.channels[0].size());
    // Averages the two channels, so 0.8 and 0.4 give 0.6, and the result can't exceed the louder
    // channel. Opposite signals cancel out.
    for (std::size_t k = 0; k < mono.size(); ++k)
      mono[k] = 0.5 * (double{r.channels[0][k]} + r.channels[1][k]);
    if (!render::write_wav(wav, mono, kRate)) {
      std::fprintf(stderr, "bank-audition: cannot write %s\n", wav.c_str());
      return 1;
    }
  }
  if (!sheet.empty()) {
    std::vector<Tile> tiles;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      // A sound that failed gets no tile, and the next one moves up into its place.
      if (!results[i].render) continue;
      const Preset& s = (*bank)[chosen[i]];
      tiles.push_back({std::to_string(chosen[i]) + "  " + s.name + "  (" + s.category + ")",
                       sonogram(*results[i].render, 8.0)});
    }
    auto picture = contact_sheet(tiles, 4);
    // A sheet that could not be composed is reported like one that could not be written.
    if (!picture || !write_png(sheet, *picture)) {
      std::fprintf(stderr, "bank-audition: cannot write %s\n", sheet.c_str());
      return 1;
    }
  }
  // Reduced to 0 or 1 because an exit status keeps only eight bits: 256 failures returned as a
  // count would look like success.
  return failures == 0 ? 0 : 1;
}
