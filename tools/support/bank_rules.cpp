/*
 * Turns a bank's measured figures into one line of text per broken limit. The medians are taken
 * first, over the whole list, since each sound is then judged against its category's median and
 * each category against the bank's. Category lines come first, then those of the sounds in list
 * order, then those of pairs that are too alike.
 */
#include "tools/support/bank_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace korvel::audition {
namespace {

// `value` with `digits` decimals, the same in every locale.
std::string fixed(double value, int digits) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  return std::string(text, end.ptr);
}

std::string who(const Audited& a) {
  return std::to_string(a.position) + " " + a.sound->name + " (" + a.sound->category + ")";
}

}  // namespace

// Works on its own copy, since sorting reorders the values. An even count averages the middle two:
// -20, -18, -17 and -12 give -17.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::map<std::string, double> loudness_medians(const std::vector<Audited>& sounds) {
  std::map<std::string, std::vector<double>> levels;
  for (const Audited& a : sounds) {
    levels[a.sound->category].push_back(a.figures.loudness);
    levels[""].push_back(a.figures.loudness);
  }
  std::map<std::string, double> out;
  for (const auto& [category, v] : levels) out[category] = median(v);
  return out;
}

std::vector<std::string> offences(const std::vector<Audited>& sounds) {
  std::vector<std::string> out;
  const std::map<std::string, double> medians = loudness_medians(sounds);
  for (const auto& [category, m] : medians)
    if (!category.empty() && std::fabs(m - medians.at("")) > kLoudnessWindowLu)
      out.push_back(category + ": median loudness " + fixed(m, 1) + " LUFS, the bank's " +
                    fixed(medians.at(""), 1));
  for (const Audited& a : sounds) {
    const Figures& f = a.figures;
    const auto broken = [&](const std::string& what) { out.push_back(who(a) + ": " + what); };
    if (!f.finite) broken("output not finite");
    if (f.peak_db > kPeakCeilingDb || f.peak_db < kPeakFloorDb)
      broken("peak " + fixed(f.peak_db, 2) + " dBFS");
    // No value means the sound never fell silent, so that is tested before the value is read.
    if (!f.silent_after || *f.silent_after > kMaxSilentAfter) broken("not silent after release");
    // The entry exists, because the medians were built from these same sounds.
    const double m = medians.at(a.sound->category);
    if (std::fabs(f.loudness - m) > kLoudnessWindowLu)
      broken("loudness " + fixed(f.loudness, 1) + " LUFS, the category's median " + fixed(m, 1));
    if (f.ultrasonic_share > kMaxUltrasonicShare)
      broken(fixed(100.0 * f.ultrasonic_share, 1) + " % of the energy above 20 kHz");
    // With an audible peak of -6 dBFS the limit is -26, so a sub-audible peak of -25 is reported.
    if (f.sub_audible_peak_db > f.audible_peak_db - kSubAudibleMarginDb)
      broken("sub-audible peak " + fixed(f.sub_audible_peak_db, 1) + " dBFS, audible " +
             fixed(f.audible_peak_db, 1));
    if (f.dc > kMaxDc) broken("DC " + fixed(f.dc, 4));
    if (a.sound->category == kLowCategory && f.low_share < kMinLowShare)
      broken(fixed(100.0 * f.low_share, 1) + " % of the energy below 250 Hz");
  }
  // Starting j after i compares each pair once and no sound with itself: 4 sounds take 6
  // comparisons.
  for (std::size_t i = 0; i < sounds.size(); ++i)
    for (std::size_t j = i + 1; j < sounds.size(); ++j) {
      const double d = envelope_distance(sounds[i].figures.envelope, sounds[j].figures.envelope);
      if (d <= kNearDuplicateDb)
        out.push_back(who(sounds[i]) + " and " + who(sounds[j]) + ": spectral envelopes " +
                      fixed(d, 2) + " dB apart");
    }
  return out;
}

}  // namespace korvel::audition
