// Auditions the built-in bank through the whole synthesizer, offline at
// 48 kHz, each sound playing its category's phrase at the volume applying
// it sets: the output is finite, peaks between -30 and -0.5 dBFS, carries
// no DC above 1 % of full scale, falls silent (below -80 dBFS) within 10 s
// of the last release, keeps its loudness (RMS over the phrase) within
// +-6 dB of its category's median, and no two sounds are near-duplicates:
// their spectral envelopes (24 log-spaced bands x 12 time slices, level
// removed) differ by at least 1 dB on average.
//
// A sample of 32 sounds runs by default (at least five of each category,
// spread over the bank); KORVEL_BANK_AUDITION=all runs all 512 and prints
// every sound's figures.
// test-traits: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "korvel/sounds/bank.hpp"
#include "tools/support/audition.hpp"

namespace korvel::test {
namespace {

using audition::Figures;

constexpr double kMinPeakDb = -30.0;
constexpr double kMaxPeakDb = -0.5;
constexpr double kMaxDc = 0.01;
constexpr double kTailSeconds = 10.0;
constexpr double kLoudnessSpreadDb = 6.0;
constexpr double kDuplicateMarginDb = 1.0;

bool whole_bank() {
  const char* v = std::getenv("KORVEL_BANK_AUDITION");
  return v != nullptr && std::string(v) == "all";
}

// Positions auditioned: per category an even spread over its sounds in
// stored order (six of Bass and Lead, five of the others: 32), or all.
std::vector<std::size_t> chosen(const std::vector<Preset>& bank) {
  std::vector<std::size_t> out;
  if (whole_bank()) {
    for (std::size_t i = 0; i < bank.size(); ++i) out.push_back(i);
    return out;
  }
  const std::map<std::string, std::size_t> per = {{"Bass", 6}, {"Lead", 6}, {"Key", 5},
                                                  {"Pad", 5},  {"FX", 5},   {"Arp", 5}};
  for (const auto& [category, n] : per) {
    std::vector<std::size_t> in;
    for (std::size_t i = 0; i < bank.size(); ++i)
      if (bank[i].category == category) in.push_back(i);
    for (std::size_t k = 0; k < n && !in.empty(); ++k) out.push_back(in[k * in.size() / n]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Audited {
  std::size_t position;
  const Preset* sound;
  Figures figures;
  std::string error;
};

const std::vector<Audited>& audited() {
  static const std::vector<Audited> results = [] {
    const std::vector<Preset>& bank = builtin_bank().sounds();
    std::vector<Audited> out;
    for (std::size_t i : chosen(bank)) out.push_back({i, &bank[i], {}, {}});
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; (k = next++) < out.size();) {
        const auto render = audition::render_sound(*out[k].sound, &out[k].error);
        if (render) out[k].figures = audition::measure(*render);
      }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    return out;
  }();
  return results;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

TEST(BankAudition, LevelsDcAndSilenceOfEachSound) {
  for (const Audited& a : audited()) {
    SCOPED_TRACE(std::to_string(a.position) + " " + a.sound->name);
    ASSERT_EQ(a.error, "");
    const Figures& f = a.figures;
    EXPECT_TRUE(f.finite);
    EXPECT_GE(f.peak_db, kMinPeakDb);
    EXPECT_LE(f.peak_db, kMaxPeakDb);
    EXPECT_LE(f.dc, kMaxDc);
    ASSERT_TRUE(f.silent_after.has_value()) << "still sounding 10 s after the last release";
    EXPECT_LE(*f.silent_after, kTailSeconds);
    if (whole_bank())
      std::printf("%3zu %-26s %-4s peak %6.1f rms %6.1f dc %.5f silent %5.2f\n", a.position,
                  a.sound->name.c_str(), a.sound->category.c_str(), f.peak_db, f.rms_db, f.dc,
                  *f.silent_after);
  }
}

TEST(BankAudition, LoudnessNearItsCategorysMedian) {
  std::map<std::string, std::vector<double>> by_category;
  for (const Audited& a : audited()) by_category[a.sound->category].push_back(a.figures.rms_db);
  for (const auto& [category, levels] : by_category) {
    const double m = median(levels);
    if (whole_bank())
      std::printf("%-4s RMS median %.1f dBFS, from %.1f to %.1f\n", category.c_str(), m,
                  *std::min_element(levels.begin(), levels.end()),
                  *std::max_element(levels.begin(), levels.end()));
    for (const Audited& a : audited()) {
      if (a.sound->category == category) {
        EXPECT_NEAR(a.figures.rms_db, m, kLoudnessSpreadDb) << a.position << " " << a.sound->name;
      }
    }
  }
}

TEST(BankAudition, NoNearDuplicates) {
  const std::vector<Audited>& all = audited();
  double closest = 1e9;
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const double d =
          audition::envelope_distance(all[i].figures.envelope, all[j].figures.envelope);
      closest = std::min(closest, d);
      EXPECT_GE(d, kDuplicateMarginDb) << all[i].sound->name << " and " << all[j].sound->name;
    }
  if (whole_bank()) std::printf("closest pair: %.2f dB apart\n", closest);
}

}  // namespace
}  // namespace korvel::test
