// The bank's recipes: a sound under construction (`Patch`, every parameter
// at its default until a recipe sets it), helpers that set whole sections
// (effects with their order, the multi-stage envelope), and the `Design`
// record: a hand-chosen base sound with a named intent, the knobs it may
// vary, the alternatives its variations choose from, and the words its
// names are made of. Each category's designs live in a file of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/fx/settings.hpp"
#include "korvel/params.hpp"

namespace korvel::bank {

// splitmix64: the same numbers on every platform and library, so a run of
// the generator is reproducible.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform(double lo, double hi);  // [lo, hi)
  int pick(int count);                   // 0 .. count - 1
  bool chance(double p);

 private:
  std::uint64_t state_;
};

// The effect kinds as the chain numbers them (kEq .. kReverb).
using Fx = FxKind;
using enum FxKind;

// One sound's plain values by parameter position, unsnapped; the generator
// snaps them to their step grids when it writes the bank.
class Patch {
 public:
  Patch();
  Patch& set(std::string_view id, double value);
  double get(std::string_view id) const;
  // Adds `delta` and keeps the result inside the parameter's range.
  Patch& nudge(std::string_view id, double delta);
  const std::array<double, kParamCount>& values() const { return values_; }

 private:
  std::array<double, kParamCount> values_;
};

using Settings = std::initializer_list<std::pair<const char*, double>>;
void apply(Patch& p, Settings settings);

// The effects order value that runs the six kinds in this order.
int fx_order(const std::array<Fx, 6>& kinds);
void order(Patch& p, const std::array<Fx, 6>& kinds);

// Effects, each switched on with the values given (the rest as they are).
void eq(Patch& p, double tilt_db, double bass_db, double low_cut_hz, double high_cut_hz);
void inflator(Patch& p, double amount, double input_db = 0.0, double mix = 1.0);
void phaser(Patch& p, double mix, double rate_hz, double depth, double freq_hz, double feedback);
void chorus(Patch& p, double mix, double rate_hz, double depth, int mode = 2);
// Delay synchronised to the tempo: division indices (0 half, 1 quarter,
// 2 dotted eighth, 3 eighth, 5 sixteenth, 8 dotted quarter, ...).
void delay(Patch& p, double mix, double feedback, int division, bool ping = false);
void reverb(Patch& p, double mix, double size, double decay_s, double predelay_s = 0.02);

// The multi-stage envelope on a target (1 filter, 2 pitch, 3 volume) with
// its points in order (x, y), the rest switched off.
struct Point {
  double x, y;
};
enum Playback : int { kOnce = 0, kLoop = 1, kHold = 2 };
enum Target : int { kFilter = 1, kPitch = 2, kVolume = 3 };
void envelope(Patch& p, Target target, double amount, double duration_s, Playback playback,
              std::initializer_list<Point> points, double ends = 0.0, double curve = 0.0);
// A node's wave (0 linear .. 8 random) and depth; node 0 is the start's,
// node k + 1 point k's.
void node(Patch& p, int index, int wave, double depth = 1.0, double in = 0.0, double out = 0.0);
// The arpeggiator on: direction (0 up, 1 down, 2 up/down, 3 random),
// division index (0 quarter .. 5 thirty-second), octaves, gate, tempo.
void arp(Patch& p, int direction, int division, int octaves, double gate, double tempo);

// A named change that variations of a design choose from. `tag` joins the
// description ("glide", "darker", "with delay"); an option that makes a
// phrase of the design's description untrue names it in `replaces`, and
// its tag stands in that phrase's place ("Saw" replaced by "Square").
struct Option {
  const char* tag;
  std::function<void(Patch&, Rng&)> apply;
  const char* replaces = nullptr;
};

// Options that set values, or move one knob by a random amount in lo..hi.
Option set_option(const char* tag, std::vector<std::pair<const char*, double>> values,
                  const char* replaces = nullptr);
Option shift_option(const char* tag, const char* id, double lo, double hi);

// Options every category uses.
Option glide(double amount);
Option wave(const char* tag, int waveform, const char* replaces = nullptr);
Option darker();    // cutoff down by 0.5 to 1
Option brighter();  // cutoff up by 0.5 to 1
Option drive();     // overload 3 to 6

// A knob that variations move by up to +-spread around the base.
struct Jitter {
  const char* id;
  double spread;
};

struct Design {
  const char* name;         // the base sound's name
  const char* intent;       // what the design is for, in a few words
  const char* description;  // the sounds' description, before the tags
  std::vector<const char*> adjectives;
  std::vector<const char*> nouns;
  std::function<void(Patch&)> base;
  std::vector<Jitter> jitter;
  std::vector<Option> options;
};

// Each category's designs, in the order their sounds are first listed.
std::vector<Design> bass_designs();
std::vector<Design> lead_designs();
std::vector<Design> key_designs();
std::vector<Design> pad_designs();
std::vector<Design> fx_designs();
std::vector<Design> arp_designs();

// One generated sound before it is snapped and written.
struct Generated {
  std::string name;
  std::string category;
  std::string description;
  Patch patch;
  std::size_t design = 0;  // its design's index in the category
  bool variation = false;  // false for the design's base sound
  std::uint64_t seed = 0;  // what the variation was drawn from
};

// `count` sounds of a category: every design's base first (in design
// order), then variations taken from the designs in turn; names unique
// ignoring case within `taken` (which gains them).
std::vector<Generated> generate_category(const std::string& category,
                                         const std::vector<Design>& designs, std::size_t count,
                                         std::uint64_t seed, std::vector<std::string>& taken);

// A variation of design `index` drawn from `seed` (the base, its jitter and
// one or two of its options, a combination not in `used` when it can, which
// gains it), without a name.
Generated vary(const std::string& category, const std::vector<Design>& designs, std::size_t index,
               std::uint64_t seed, std::set<std::vector<int>>& used);

}  // namespace korvel::bank
