/*
 * Turns hand-written designs into finished sounds: a base function fills a patch by parameter id,
 * jitter and options alter it, and the description and name are put together to match. Every write
 * goes through an id lookup, so a misspelt parameter ends the run instead of being lost. The
 * section helpers only store values, and a later write to the same parameter wins; this is why a
 * variation applies its base first, then jitter, then options. Random choices come from generators
 * seeded per variation, so the order of draws is part of the result.
 */
#include "tools/bank/recipe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace korvel::bank {
namespace {

// Ends the process, so callers need no error path; being noreturn, it also lets them carry on as
// if the check had passed.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "bank-generate: %s\n", message.c_str());
  std::exit(1);
}

std::size_t index_of(std::string_view id) {
  const auto index = param_index(id);
  if (!index) fail("no parameter " + std::string(id));
  return *index;
}

// Folds ASCII letters only and ignores the locale, so name comparison gives the same answer on
// every machine.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool taken_already(const std::vector<std::string>& taken, const std::string& name) {
  const std::string l = lower(name);
  return std::any_of(taken.begin(), taken.end(),
                     [&](const std::string& t) { return lower(t) == l; });
}

// Counts bytes, both limits included: "Sung Hum" has 8 and fits.
bool name_fits(const std::string& name) {
  return name.size() >= 7 && name.size() <= 26;
}

// Both word lists must hold at least one entry, because pick divides by their size.
std::string variation_name(const Design& d, Rng& rng, const std::vector<std::string>& taken) {
  const auto na = static_cast<int>(d.adjectives.size()), nn = static_cast<int>(d.nouns.size());
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string name = std::string(d.adjectives[rng.pick(na)]) + " " + d.nouns[rng.pick(nn)];
    if (name_fits(name) && !taken_already(taken, name)) return name;
  }
  // Random tries can keep missing the last free pair, so every pair is then tried in list order.
  // The run fails only when no usable name is left.
  for (int a = 0; a < na; ++a)
    for (int n = 0; n < nn; ++n) {
      const std::string name = std::string(d.adjectives[a]) + " " + d.nouns[n];
      if (name_fits(name) && !taken_already(taken, name)) return name;
    }
  fail(std::string("design ") + d.name + " has run out of names");
}

// The design's description with the options' changes: each one that
// replaces a phrase takes its place, the others follow as tags.
std::string describe(const Design& d, const std::vector<const Option*>& options) {
  std::string text = d.description;
  std::vector<const char*> tags;
  std::vector<const Option*> replaced;
  for (const Option* o : options) {
    if (o->replaces == nullptr) {
      tags.push_back(o->tag);
      continue;
    }
    // A later option that replaces the same phrase (a second waveform)
    // wins, as its values do.
    std::string_view phrase = o->replaces;
    // The phrase may already be gone from the text. If one option turned "Saw" into "Square" and
    // the next also replaces "Saw", the search must look for "Square" instead.
    for (const Option* earlier : replaced)
      if (phrase == earlier->replaces) phrase = earlier->tag;
    // Case-sensitive, and only the first occurrence is replaced. A missing phrase stops the run,
    // which catches a description edited without its options.
    const std::size_t at = text.find(phrase);
    if (at == std::string::npos)
      fail(std::string("option ") + o->tag + " replaces what " + d.name +
           " does not say: " + o->replaces);
    text.replace(at, phrase.size(), o->tag);
    replaced.push_back(o);
  }
  // The first tag follows a semicolon and later ones a comma, as in "chorus and hall; darker,
  // octave up."
  for (std::size_t i = 0; i < tags.size(); ++i)
    text += (i == 0 ? "; " : ", ") + std::string(tags[i]);
  text += ".";
  if (text.size() > 100) fail("description over 100 characters: " + text);
  return text;
}

}  // namespace

// The state steps by an odd constant, wrapping modulo 2^64, and the mixing works on a copy. Any
// seed will do, zero included.
std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Dropping 11 bits leaves 53, as many as a double holds exactly; scaling by 2^-53 gives a fraction
// from 0 to just under 1.
double Rng::uniform(double lo, double hi) {
  return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53;
}

// The count must be above zero, as it is the divisor.
int Rng::pick(int count) {
  return static_cast<int>(next() % static_cast<std::uint64_t>(count));
}

bool Rng::chance(double p) {
  return uniform(0.0, 1.0) < p;
}

Patch::Patch() {
  for (std::size_t i = 0; i < kParamCount; ++i) values_[i] = param_table()[i].default_value;
}

// Stores the value as given, without a range check; only nudge clamps.
Patch& Patch::set(std::string_view id, double value) {
  values_[index_of(id)] = value;
  return *this;
}

double Patch::get(std::string_view id) const {
  return values_[index_of(id)];
}

// With a maximum of 10, a value of 9.5 nudged by 1 ends at 10. The conversions to double give
// clamp three arguments of one type.
Patch& Patch::nudge(std::string_view id, double delta) {
  const std::size_t i = index_of(id);
  const ParamSpec& row = param_table()[i];
  values_[i] = std::clamp(values_[i] + delta, double{row.min}, double{row.max});
  return *this;
}

void apply(Patch& p, Settings settings) {
  for (const auto& [id, value] : settings) p.set(id, value);
}

// Numbers the 720 permutations from 0 to 719 in factorial base. Each slot contributes its kind's
// position among those still left, times the arrangements of the slots after it. Kinds 0 to 5 in
// rising order give 0; swapping the first two gives 120; falling order gives 600 + 96 + 18 + 4 + 1
// = 719. The sixth slot adds nothing, as one kind remains.
int fx_order(const std::array<Fx, 6>& kinds) {
  std::vector<int> left = {0, 1, 2, 3, 4, 5};
  const int weights[5] = {120, 24, 6, 2, 1};
  int e = 0;
  for (int slot = 0; slot < 5; ++slot) {
    const auto at = std::find(left.begin(), left.end(), static_cast<int>(kinds[slot]));
    if (at == left.end()) fail("an effects order names a kind twice");
    e += static_cast<int>(at - left.begin()) * weights[slot];
    // Erasing keeps the rest in rising order, which the positions of the next slots depend on.
    left.erase(at);
  }
  return e;
}

void order(Patch& p, const std::array<Fx, 6>& kinds) {
  p.set("fx_order", fx_order(kinds));
}

void eq(Patch& p, double tilt_db, double bass_db, double low_cut_hz, double high_cut_hz) {
  apply(p, {{"fx_eq_on", 1},
            {"fx_eq_tilt", tilt_db},
            {"fx_eq_bass", bass_db},
            {"fx_eq_low", low_cut_hz},
            {"fx_eq_high", high_cut_hz}});
}

void inflator(Patch& p, double amount, double input_db, double mix) {
  apply(p, {{"fx_infl_on", 1},
            {"fx_infl_amount", amount},
            {"fx_infl_input", input_db},
            {"fx_infl_mix", mix}});
}

void phaser(Patch& p, double mix, double rate_hz, double depth, double freq_hz, double feedback) {
  apply(p, {{"fx_phaser_on", 1},
            {"fx_phaser_mix", mix},
            {"fx_phaser_rate", rate_hz},
            {"fx_phaser_depth", depth},
            {"fx_phaser_freq", freq_hz},
            {"fx_phaser_feedback", feedback}});
}

void chorus(Patch& p, double mix, double rate_hz, double depth, int mode) {
  apply(p, {{"fx_chorus_on", 1},
            {"fx_chorus_mix", mix},
            {"fx_chorus_rate", rate_hz},
            {"fx_chorus_depth", depth},
            {"fx_chorus_mode", static_cast<double>(mode)}});
}

// Only the left division is written, with link switched on beside it.
void delay(Patch& p, double mix, double feedback, int division, bool ping) {
  apply(p, {{"fx_delay_on", 1},
            {"fx_delay_mix", mix},
            {"fx_delay_feedback", feedback},
            {"fx_delay_sync", 1},
            {"fx_delay_link", 1},
            {"fx_delay_div_l", static_cast<double>(division)},
            {"fx_delay_ping", ping ? 1.0 : 0.0}});
}

void reverb(Patch& p, double mix, double size, double decay_s, double predelay_s) {
  apply(p, {{"fx_reverb_on", 1},
            {"fx_reverb_mix", mix},
            {"fx_reverb_size", size},
            {"fx_reverb_decay", decay_s},
            {"fx_reverb_predelay", predelay_s}});
}

void envelope(Patch& p, Target target, double amount, double duration_s, Playback playback,
              std::initializer_list<Point> points, double ends, double curve) {
  if (points.size() > 16) fail("an envelope of more than 16 points");
  apply(p, {{"mseg_enable", 1},
            {"mseg_target", static_cast<double>(target)},
            {"mseg_amount", amount},
            {"mseg_duration", duration_s},
            {"mseg_mode", static_cast<double>(playback)},
            {"mseg_start", ends},
            {"mseg_curve", curve}});
  int i = 0;
  for (const Point& pt : points) {
    const std::string id = "mseg_p" + std::to_string(i++);
    p.set(id + "_x", pt.x).set(id + "_y", pt.y).set(id + "_on", 1);
  }
  // Switches off the slots after the last given point, so points from an earlier envelope on the
  // same patch cannot linger. Their coordinates stay but are marked off.
  for (; i < 16; ++i) p.set("mseg_p" + std::to_string(i) + "_on", 0);
}

void node(Patch& p, int index, int wave, double depth, double in, double out) {
  const std::string id = "mseg_n" + std::to_string(index);
  p.set(id + "_wave", wave).set(id + "_depth", depth).set(id + "_in", in).set(id + "_out", out);
}

void arp(Patch& p, int direction, int division, int octaves, double gate, double tempo) {
  apply(p, {{"arp_on", 1},
            {"arp_mode", static_cast<double>(direction)},
            {"arp_rate", static_cast<double>(division)},
            {"arp_octaves", static_cast<double>(octaves)},
            {"arp_gate", gate},
            {"arp_latch", 0},
            {"arp_sync", 1},
            {"tempo", tempo}});
}

// The values move into the closure, which outlives this call. Tags and ids remain plain pointers,
// so they must be string literals or live as long.
Option set_option(const char* tag, std::vector<std::pair<const char*, double>> values,
                  const char* replaces) {
  return {tag,
          [values = std::move(values)](Patch& p, Rng&) {
            for (const auto& [id, v] : values) p.set(id, v);
          },
          replaces};
}

// The amount is drawn each time the option is applied, not when it is built, so every variation
// gets its own.
Option shift_option(const char* tag, const char* id, double lo, double hi) {
  return {tag, [id, lo, hi](Patch& p, Rng& r) { p.nudge(id, r.uniform(lo, hi)); }};
}

Option glide(double amount) {
  return set_option("glide", {{"glide", amount}});
}
Option wave(const char* tag, int waveform, const char* replaces) {
  return set_option(tag, {{"waveform", static_cast<double>(waveform)}}, replaces);
}
Option darker() {
  return shift_option("darker", "cutoff", -1.0, -0.5);
}
Option brighter() {
  return shift_option("brighter", "cutoff", 0.5, 1.0);
}
Option drive() {
  return {"overdriven", [](Patch& p, Rng& r) { p.set("overload", r.uniform(3.0, 6.0)); }};
}

// Draws run in a fixed order: jitter, choice of options, then the options' own amounts. Adding a
// jitter entry therefore shifts every later draw for the same seed. The name is left empty for the
// caller.
Generated vary(const std::string& category, const std::vector<Design>& designs, std::size_t index,
               std::uint64_t seed, std::set<std::vector<int>>& used) {
  const Design& d = designs[index];
  Rng rng(seed);
  Generated g{"", category, "", Patch(), index, true, seed};
  d.base(g.patch);
  for (const Jitter& j : d.jitter) g.patch.nudge(j.id, rng.uniform(-j.spread, j.spread));
  // Two options where the design has them, a single one now and then.
  std::vector<int> chosen;
  const int n = static_cast<int>(d.options.size());
  for (int attempt = 0; n > 0 && attempt < 64; ++attempt) {
    std::vector<int> c = {rng.pick(n)};
    // With five options a single one comes up 40 percent of the time: 0.25 from the chance, plus
    // 0.75 times the 1 in 5 that the second pick repeats the first.
    if (n > 1 && !rng.chance(0.25)) {
      int second = rng.pick(n);
      if (second != c[0]) c.push_back(second);
    }
    // Sorting makes {3, 1} and {1, 3} the same entry in the used set, and also fixes the order in
    // which options are applied and described.
    std::sort(c.begin(), c.end());
    chosen = c;
    // After 64 tries the last combination is kept even if used. Five options allow only 5 + 10 =
    // 15 combinations, so later variations may share one and differ by jitter and name.
    if (!used.contains(c)) break;
  }
  used.insert(chosen);
  std::vector<const Option*> options;
  for (int o : chosen) {
    // Options run after the jitter: one that sets a value overrides it, one that shifts a value
    // adds to it.
    d.options[o].apply(g.patch, rng);
    options.push_back(&d.options[o]);
  }
  g.description = describe(d, options);
  return g;
}

std::vector<Generated> generate_category(const std::string& category,
                                         const std::vector<Design>& designs, std::size_t count,
                                         std::uint64_t seed, std::vector<std::string>& taken) {
  std::vector<Generated> out;
  for (std::size_t di = 0; di < designs.size() && out.size() < count; ++di) {
    const Design& d = designs[di];
    const std::string name = d.name;
    // A base name is fixed by its design, so a clash stops the run instead of choosing another.
    if (!name_fits(name) || taken_already(taken, name)) fail("base name not usable: " + name);
    Generated g{name, category, describe(d, {}), Patch(), di, false, 0};
    d.base(g.patch);
    taken.push_back(name);
    out.push_back(std::move(g));
  }
  // Variations: the designs in turn.
  std::vector<std::set<std::vector<int>>> used(designs.size());
  // Needs at least one design if any sounds are still wanted, since the turn is a remainder by
  // their number. With 11 designs, k = 12 goes back to design 1.
  for (std::size_t k = 0; out.size() < count; ++k) {
    const std::size_t di = k % designs.size();
    const std::uint64_t s = seed ^ (0x100000001B3ull * (di + 1)) ^ (k << 20);
    Generated g = vary(category, designs, di, s, used[di]);
    // Names draw from a generator of their own, so retries caused by taken names leave the sound
    // unchanged.
    Rng names(s ^ 0x6E616D6573ull);
    g.name = variation_name(designs[di], names, taken);
    taken.push_back(g.name);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace korvel::bank
