// The sound library as the editor uses it: a reload (the 512-sound bank and
// 1000 user sound files) and a filter keystroke over the reloaded list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bank_text.hpp"
#include "korvel/sounds/library_listing.hpp"
#include "korvel/sounds/user_library.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::bench::kBankSounds;

constexpr int kUserSounds = 1000;

// The bank and a user library folder of 1000 sounds, made once.
struct LibraryFixture {
  korvel::BuiltinBank bank{korvel::bench::make_bank_text()};
  fs::path folder;

  LibraryFixture() {
    std::string pattern = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    folder = pattern;
    ::setenv("KORVEL_PRESETS", folder.c_str(), 1);
    for (int i = 0; i < kUserSounds; ++i) {
      korvel::Preset sound = bank.sounds()[static_cast<std::size_t>(i % kBankSounds)];
      sound.name = "User Sound " + std::to_string(i);
      sound.description = "Saved from the editor, number " + std::to_string(i) + ".";
      // The generated grid points can pass the range's snapped ends by a rounding.
      for (const korvel::ParamSpec& row : korvel::param_table()) {
        float& value = sound.values.at(std::string(row.id));
        const fw::FloatRange range{row.min, row.max};
        const float bottom = fw::range_snap_to_step(range, row.step, row.min);
        const float top = fw::range_snap_to_step(range, row.step, row.max);
        value = std::fmin(std::fmax(value, bottom), top);
      }
      if (const auto error = korvel::save_preset_file(folder / (sound.name + ".korvel"), sound)) {
        std::fprintf(stderr, "cannot save %s: %s\n", sound.name.c_str(), error->c_str());
        std::abort();
      }
    }
  }
  ~LibraryFixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

LibraryFixture& fixture() {
  static LibraryFixture made;
  return made;
}

void BM_ReloadLibrary(benchmark::State& state) {
  LibraryFixture& f = fixture();
  std::vector<korvel::Preset> entries;
  std::string status;
  for (auto _ : state) {
    korvel::reload_sound_library(entries, status, f.bank);
    if (entries.size() != kBankSounds + kUserSounds) std::abort();
  }
  state.counters["sounds"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_ReloadLibrary)->Unit(benchmark::kMillisecond);

// One keystroke in the search field: the whole list filtered afresh for a
// category tab and the text typed so far.
void BM_FilterKeystroke(benchmark::State& state) {
  LibraryFixture& f = fixture();
  std::vector<korvel::Preset> entries;
  std::string status;
  korvel::reload_sound_library(entries, status, f.bank);
  const char* category = state.range(0) == 0 ? "User" : "Pad";
  for (auto _ : state) {
    auto shown = korvel::filtered_library_entries(entries, category, "sound 1", f.bank);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_FilterKeystroke)->Arg(0)->Arg(1)->ArgName("pad_tab")->Unit(benchmark::kMillisecond);

}  // namespace
