// Auditions the built-in bank through the whole synthesizer, offline at
// 48 kHz, each sound playing its category's phrase at the volume applying
// it sets, and holds it to the bank's rules (tools/support/bank_rules.hpp):
// per sound, the output is finite, peaks between -30 and -1 dBFS, falls
// silent within 10 s of the last release, keeps at most 5 % of its energy
// above 20 kHz, its part below 15 Hz peaks at least 20 dB under its part
// above 20 Hz, it carries at most 0.001 DC, and a Bass keeps half its
// energy below 250 Hz; over the sounds, each one's K-weighted loudness is
// within 2 LU of its category's median and each category's median within
// 2 LU of the bank's, and no two sounds are near-duplicates by spectral
// envelope.
//
// The release build auditions all 512 sounds, the sanitizer builds a fixed
// sample of 16 (every 32nd in stored order), the thread sanitizer's (ten
// times slower) the first sound of each category. The sounds are dealt round to
// slices that run as CTest entries of their own (BankSlice, one slice per
// GoogleTest shard of that suite); each slice keeps its figures in the
// build tree, and
// the entry of the whole-bank tests (BankWhole), run after them, reads
// them back, auditioning whatever is missing or stale itself.
// KORVEL_BANK_AUDITION=all auditions all 512 in any build and prints every
// sound's figures.
// test-traits: threads
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/sounds/bank.hpp"
#include "tools/support/audition.hpp"
#include "tools/support/bank_rules.hpp"

namespace korvel::test {
namespace {

using audition::Audited;
using audition::Figures;

// The RMS over the phrase, within this of its category's median too.
constexpr double kRmsSpreadDb = 6.0;

#ifdef KORVEL_BANK_AUDITION_SAMPLE
constexpr std::size_t kSampleStep = 32;
#else
constexpr std::size_t kSampleStep = 1;
#endif
#if defined(KORVEL_BANK_AUDITION_SAMPLE) && defined(__SANITIZE_THREAD__)
constexpr bool kFirstOfEachCategory = true;
#else
constexpr bool kFirstOfEachCategory = false;
#endif

bool whole_bank_asked() {
  const char* v = std::getenv("KORVEL_BANK_AUDITION");
  return v != nullptr && std::string(v) == "all";
}

const std::vector<Preset>& bank() {
  return builtin_bank().sounds();
}

// The positions auditioned, in stored order.
std::vector<std::size_t> chosen() {
  const std::size_t step = whole_bank_asked() ? 1 : kSampleStep;
  std::vector<std::size_t> out;
  if (kFirstOfEachCategory && step != 1) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < bank().size(); ++i) {
      if (seen.insert(bank()[i].category).second) out.push_back(i);
    }
    return out;
  }
  for (std::size_t i = 0; i < bank().size(); i += step) out.push_back(i);
  return out;
}

constexpr int kSlices = KORVEL_BANK_AUDITION_SLICES;

// A process that runs one shard of the slices renders on one thread (the
// shards run side by side); one that runs them all spreads each slice.
unsigned threads_per_slice() {
  const char* v = std::getenv("GTEST_TOTAL_SHARDS");
  return v != nullptr && std::string(v) != "1"
             ? 1u
             : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// Where a slice keeps its figures, with what identifies the bank and the
// build that measured them on the first line.
std::filesystem::path figures_file(int slice) {
  return std::filesystem::path(KORVEL_BINARY_DIR) / "tests" / "bank_audition" /
         ("slice_" + std::to_string(slice) + "_of_" + std::to_string(kSlices) + ".txt");
}

std::string build_key() {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the bank's text
  for (unsigned char c : embedded_bank_text()) h = (h ^ c) * 0x100000001B3ull;
  struct stat self {};
  stat("/proc/self/exe", &self);
  return std::to_string(h) + " " + std::to_string(self.st_size) + " " +
         std::to_string(self.st_mtim.tv_sec) + "." + std::to_string(self.st_mtim.tv_nsec);
}

// The figures the whole-bank tests need, as text that reads back exactly
// in any locale.
void append_number(std::string& line, double v) {
  char text[32];
  line += ' ';
  line.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

void save(int slice, const std::vector<Audited>& sounds) {
  std::filesystem::create_directories(figures_file(slice).parent_path());
  std::string text = build_key() + "\n";
  for (const Audited& a : sounds) {
    text += std::to_string(a.position);
    append_number(text, a.figures.loudness);
    append_number(text, a.figures.rms_db);
    for (float e : a.figures.envelope) append_number(text, e);
    text += '\n';
  }
  const std::filesystem::path path = figures_file(slice);
  const std::filesystem::path part = path.string() + ".part";
  std::ofstream(part, std::ios::binary) << text;
  std::filesystem::rename(part, path);
}

// The slice's figures by position, when the file is there and is this
// bank's and this build's.
std::map<std::size_t, Figures> load(int slice) {
  std::map<std::size_t, Figures> out;
  std::ifstream in(figures_file(slice), std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != build_key()) return out;
  while (std::getline(in, line)) {
    const char* p = line.data();
    const char* end = p + line.size();
    std::size_t position = 0;
    auto r = std::from_chars(p, end, position);
    Figures f;
    const auto next = [&](auto& v) {
      while (r.ptr < end && *r.ptr == ' ') ++r.ptr;
      r = std::from_chars(r.ptr, end, v);
      return r.ec == std::errc();
    };
    bool ok = r.ec == std::errc() && next(f.loudness) && next(f.rms_db);
    for (float& e : f.envelope) ok = ok && next(e);
    if (!ok) return {};
    out[position] = f;
  }
  return out;
}

std::vector<Audited> audition_all(const std::vector<std::size_t>& positions, unsigned threads) {
  std::vector<Audited> out;
  for (std::size_t i : positions) out.push_back({i, &bank()[i], {}});
  std::vector<std::string> errors(out.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next++) < out.size();) {
      const auto render = audition::render_sound(*out[k].sound, &errors[k]);
      if (render) out[k].figures = audition::measure(*render);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(threads, 1u); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  for (std::size_t k = 0; k < out.size(); ++k)
    EXPECT_EQ(errors[k], "") << out[k].position << " " << out[k].sound->name;
  return out;
}

// A rule every sound keeps: a figure of it and the limit on one side.
struct SoundRule {
  const char* what;
  const char* category;  // the category it holds for, or every one
  std::function<double(const Figures&)> figure;
  double limit;
  bool at_most;
};

const SoundRule kSoundRules[] = {
    {"finite output", nullptr, [](const Figures& f) { return f.finite ? 1.0 : 0.0; }, 1.0, false},
    {"peak, dBFS", nullptr, [](const Figures& f) { return f.peak_db; }, audition::kPeakCeilingDb,
     true},
    {"peak, dBFS", nullptr, [](const Figures& f) { return f.peak_db; }, audition::kPeakFloorDb,
     false},
    {"seconds to silence after the last release", nullptr,
     [](const Figures& f) {
       return f.silent_after ? *f.silent_after : std::numeric_limits<double>::infinity();
     },
     audition::kMaxSilentAfter, true},
    {"share of the energy above 20 kHz", nullptr,
     [](const Figures& f) { return f.ultrasonic_share; }, audition::kMaxUltrasonicShare, true},
    {"sub-audible peak over the audible peak, dB", nullptr,
     [](const Figures& f) { return f.sub_audible_peak_db - f.audible_peak_db; },
     -audition::kSubAudibleMarginDb, true},
    {"DC", nullptr, [](const Figures& f) { return f.dc; }, audition::kMaxDc, true},
    {"share of the energy below 250 Hz", audition::kLowCategory,
     [](const Figures& f) { return f.low_share; }, audition::kMinLowShare, false},
};

void check_sound(const Audited& a) {
  SCOPED_TRACE(std::to_string(a.position) + " " + a.sound->name);
  for (const SoundRule& rule : kSoundRules) {
    if (rule.category != nullptr && a.sound->category != rule.category) continue;
    const double v = rule.figure(a.figures);
    if (rule.at_most)
      EXPECT_LE(v, rule.limit) << rule.what;
    else
      EXPECT_GE(v, rule.limit) << rule.what;
  }
  if (whole_bank_asked()) {
    const Figures& f = a.figures;
    std::printf(
        "%3zu %-26s %-4s peak %6.1f lufs %6.1f sub %6.1f audible %6.1f dc %.5f low %5.1f "
        "ultra %5.1f\n",
        a.position, a.sound->name.c_str(), a.sound->category.c_str(), f.peak_db, f.loudness,
        f.sub_audible_peak_db, f.audible_peak_db, f.dc, 100.0 * f.low_share,
        100.0 * f.ultrasonic_share);
  }
}

class BankSlice : public ::testing::TestWithParam<int> {};

TEST_P(BankSlice, EverySoundKeepsTheRules) {
  const int slice = GetParam();
  std::vector<std::size_t> mine;
  const std::vector<std::size_t> all = chosen();
  for (std::size_t k = static_cast<std::size_t>(slice); k < all.size();
       k += static_cast<std::size_t>(kSlices))
    mine.push_back(all[k]);
  const std::vector<Audited> sounds = audition_all(mine, threads_per_slice());
  for (const Audited& a : sounds) check_sound(a);
  save(slice, sounds);
}

INSTANTIATE_TEST_SUITE_P(Slices, BankSlice, ::testing::Range(0, kSlices));

// Every chosen sound's figures: from the slices' files, auditioning those
// that are missing.
const std::vector<Audited>& whole() {
  static const std::vector<Audited> sounds = [] {
    std::map<std::size_t, Figures> kept;
    for (int s = 0; s < kSlices; ++s) kept.merge(load(s));
    std::vector<Audited> out;
    std::vector<std::size_t> missing;
    for (std::size_t i : chosen()) {
      const auto found = kept.find(i);
      if (found != kept.end())
        out.push_back({i, &bank()[i], found->second});
      else
        missing.push_back(i);
    }
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (const Audited& a : audition_all(missing, threads)) out.push_back(a);
    std::sort(out.begin(), out.end(),
              [](const Audited& a, const Audited& b) { return a.position < b.position; });
    return out;
  }();
  return sounds;
}

TEST(BankWhole, LoudnessNearTheCategoryAndTheBankMedians) {
  const std::map<std::string, double> medians = audition::loudness_medians(whole());
  ASSERT_EQ(medians.size(), 7u) << "six categories and the bank";
  for (const auto& [category, m] : medians) {
    if (whole_bank_asked())
      std::printf("%-4s loudness median %.1f LUFS\n", category.empty() ? "all" : category.c_str(),
                  m);
    if (!category.empty()) {
      EXPECT_NEAR(m, medians.at(""), audition::kLoudnessWindowLu) << category;
    }
  }
  std::map<std::string, std::vector<double>> rms;
  for (const Audited& a : whole()) rms[a.sound->category].push_back(a.figures.rms_db);
  for (const Audited& a : whole()) {
    SCOPED_TRACE(std::to_string(a.position) + " " + a.sound->name);
    EXPECT_NEAR(a.figures.loudness, medians.at(a.sound->category), audition::kLoudnessWindowLu);
    EXPECT_NEAR(a.figures.rms_db, audition::median(rms[a.sound->category]), kRmsSpreadDb);
  }
}

TEST(BankWhole, NoNearDuplicates) {
  const std::vector<Audited>& all = whole();
  ASSERT_EQ(all.size(), chosen().size());
  double closest = 1e9;
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const double d =
          audition::envelope_distance(all[i].figures.envelope, all[j].figures.envelope);
      closest = std::min(closest, d);
      EXPECT_GT(d, audition::kNearDuplicateDb)
          << all[i].sound->name << " and " << all[j].sound->name;
    }
  if (whole_bank_asked()) std::printf("closest pair: %.3f dB apart\n", closest);
}

}  // namespace
}  // namespace korvel::test
