// Auditions sounds of a bank through the whole synthesizer (offline,
// 48 kHz) and prints their figures; writes sonograms, WAV files and the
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
    "                     [--sheet FILE] [--every N]\n"
    "  --bank FILE      the bank (default: the built-in bank this tool embeds)\n"
    "  --sound S        a sound by name or position (default: every sound)\n"
    "  --set ID=VALUE   changes a parameter of the chosen sounds first\n"
    "  --category NAME  plays the chosen sounds with this category's phrase\n"
    "  --png FILE       the first chosen sound's sonogram\n"
    "  --wav FILE       the first chosen sound's render (mono sum, float WAV)\n"
    "  --jobs N         sounds rendered at once (default 4)\n"
    "  --sheet FILE     a contact sheet of one sound per --every (20) of the chosen\n"
    "Prints one line per sound: position, name, category, peak dBFS, RMS dBFS,\n"
    "DC, seconds to silence after the last release ('-' when still sounding\n"
    "10 s after it), the nearest other sound by spectral envelope and its\n"
    "distance in dB.\n";

struct Result {
  std::optional<Render> render;
  Figures figures;
  std::string error;
};

}  // namespace

int main(int argc, char** argv) {
  const tools::CommandLine line("bank-audition", kUsage);
  std::string bank_path, png, wav, sheet, category;
  std::vector<std::string> picks;
  std::vector<std::pair<std::string, float>> sets;
  int jobs = 4, every = 20;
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
          every = static_cast<int>(line.whole("--every", v, 1, 1 << 20));
        }},
       {"--set", true, [&](std::string_view s) {
          const auto eq = s.find('=');
          if (eq == std::string_view::npos || !param_index(s.substr(0, eq))) {
            line.fail("--set takes ID=VALUE with a parameter id, not \"" + std::string(s) + "\"");
          }
          sets.emplace_back(std::string(s.substr(0, eq)),
                            static_cast<float>(line.number("--set", s.substr(eq + 1))));
        }}});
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
  std::vector<Preset>* bank = &read.value();
  std::vector<std::size_t> chosen;
  for (const std::string& p : picks) {
    std::size_t found = bank->size();
    for (std::size_t k = 0; k < bank->size(); ++k)
      if ((*bank)[k].name == p) found = k;
    if (found == bank->size() && !p.empty() &&
        std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      found = std::stoul(p);
    if (found >= bank->size()) {
      std::fprintf(stderr, "bank-audition: no sound %s\n", p.c_str());
      return 2;
    }
    chosen.push_back(found);
  }
  if (chosen.empty())
    for (std::size_t k = 0; k < bank->size(); ++k) chosen.push_back(k);
  if (!sheet.empty()) {
    std::vector<std::size_t> sampled;
    for (std::size_t k = 0; k < chosen.size(); k += static_cast<std::size_t>(every))
      sampled.push_back(chosen[k]);
    chosen = sampled;
  }
  for (std::size_t k : chosen) {
    Preset& s = (*bank)[k];
    for (const auto& [id, v] : sets) s.values[id] = v;
    if (!category.empty()) s.category = category;
  }

  std::vector<Result> results(chosen.size());
  std::atomic<std::size_t> next{0};
  const bool keep = !png.empty() || !wav.empty() || !sheet.empty();
  auto work = [&] {
    for (std::size_t i; (i = next++) < chosen.size();) {
      Result& r = results[i];
      r.render = render_sound((*bank)[chosen[i]], &r.error);
      if (!r.render) continue;
      r.figures = measure(*r.render);
      if (!keep) r.render.reset();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < std::min<int>(jobs, static_cast<int>(chosen.size())); ++t)
    threads.emplace_back(work);
  for (auto& t : threads) t.join();

  int failures = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Preset& s = (*bank)[chosen[i]];
    const Result& r = results[i];
    if (!r.error.empty()) {
      std::printf("%3zu %-26s %-4s invalid: %s\n", chosen[i], s.name.c_str(), s.category.c_str(),
                  r.error.c_str());
      ++failures;
      continue;
    }
    const Figures& f = r.figures;
    double nearest = 1e9;
    std::size_t twin = i;
    for (std::size_t j = 0; j < chosen.size(); ++j) {
      if (j == i || !results[j].error.empty()) continue;
      const double d = envelope_distance(f.envelope, results[j].figures.envelope);
      if (d < nearest) nearest = d, twin = j;
    }
    char silent[16] = "-";
    if (f.silent_after) std::snprintf(silent, sizeof silent, "%.2f", *f.silent_after);
    std::printf("%3zu %-26s %-4s peak %6.1f rms %6.1f dc %.4f silent %5s%s near %3zu %5.2f\n",
                chosen[i], s.name.c_str(), s.category.c_str(), f.peak_db, f.rms_db, f.dc, silent,
                f.finite ? "" : " NONFINITE", twin < chosen.size() ? chosen[twin] : 0, nearest);
  }
  if (!png.empty() && results[0].render && !write_png(png, sonogram(*results[0].render))) {
    std::fprintf(stderr, "bank-audition: cannot write %s\n", png.c_str());
    return 1;
  }
  if (!wav.empty() && results[0].render) {
    const Render& r = *results[0].render;
    std::vector<double> mono(r.channels[0].size());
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
      if (!results[i].render) continue;
      const Preset& s = (*bank)[chosen[i]];
      tiles.push_back({std::to_string(chosen[i]) + "  " + s.name + "  (" + s.category + ")",
                       sonogram(*results[i].render, 8.0)});
    }
    auto picture = contact_sheet(tiles, 4);
    if (!picture || !write_png(sheet, *picture)) {
      std::fprintf(stderr, "bank-audition: cannot write %s\n", sheet.c_str());
      return 1;
    }
  }
  return failures == 0 ? 0 : 1;
}
