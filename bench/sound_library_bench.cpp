// The sound library as the editor uses it: a reload (the 512-sound bank and
// 1000 user sound files) and a filter keystroke over the reloaded list.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    ::setenv("KORVEL_PRESETS", folder.c_str(), 1);
    for (int i = 0; i < kUserSounds; ++i) {
      korvel::Preset sound = bank.sounds()[static_cast<std::size_t>(i % kBankSounds)];
      sound.name = "User Sound " + std::to_string(i);
      sound.description = "Saved from the editor, number " + std::to_string(i) + ".";
      if (korvel::save_preset_file(folder / ("user-" + sound.name + ".korvel"), sound))
        std::abort();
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
