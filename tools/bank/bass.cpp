// Bass: low lines, played an octave or two under the middle. Mostly the
// monophonic voice (one circuit voice, last note wins) with the filter
// opened by its contour; subs, plucks, squelch, power fifths, ring metal,
// a detuned super saw, wobbles by the low-frequency oscillator and by the
// multi-stage envelope on the filter, and a pitch-dropping thump.
#include "tools/bank/recipe.hpp"

namespace korvel::bank {
namespace {

// Foundation, Hollow Octaves and Ring Foundry offer this, and their recipes call neither delay()
// nor order(). A design with its own effect order would lose it here, because the option sets the
// whole chain again.
Option slap_echo() {
  return {"slap echo", [](Patch& p, Rng&) {
            delay(p, 0.16, 0.2, 5);
            // The delay moves ahead of the phaser, chorus and reverb, so any of those that is on
            // treats the echoes together with the dry note. All six effects are listed, including
            // those that are off.
            order(p, {kEq, kInflator, kDelay, kPhaser, kChorus, kReverb});
          }};
}
// Adds the inflator and shortens the decay. The designs offering it do not use the inflator in
// their recipes; Funk Pulse and Drop Thump do, and leave this option out.
Option punchy() {
  return {"punchy", [](Patch& p, Rng&) {
            inflator(p, 0.6, 3.0);
            // The decay is scaled from its present value rather than set, so the recipe has to
            // have run first. Rubber Pluck goes from 2.6 to 2.08 and Growl Wobble from 5 to 4, so
            // each design keeps its own proportions.
            p.set("decay", p.get("decay") * 0.8);
          }};
}
// Rubber Pluck and Funk Pulse offer this. Reese Cable has a chorus in its recipe and does not.
Option chorused() {
  return {"chorus", [](Patch& p, Rng&) { chorus(p, 0.3, 0.35, 0.5, 2); }};
}
}  // namespace

// Rows are filled by position, as in the other design tables. Waveform codes are 0 triangle, 1
// shark wave, 2 saw, 3 square, 4 quarter-width pulse and 5 narrow pulse. Mode 1 is the super saw,
// 2 a pair an octave apart, 3 a pair a fifth apart and 4 ring modulation. An option's last string
// must appear exactly in the description, or there is nothing for its tag to replace.
std::vector<Design> bass_designs() {
  return {
      {"Foundation",
       "round sub for deep lines",
       "Round sub from a soft triangle and its octave, the filter barely moving",
       {"Deep", "Round", "Warm", "Soft", "Heavy", "Dark", "Smooth", "Velvet"},
       {"Floor", "Bedrock", "Cellar", "Undertow", "Keel", "Basin", "Footing", "Hull"},
       [](Patch& p) {
         // A triangle and its octave: no partial of one meets one of the
         // other, so the pair never beats.
         apply(p, {{"mode", 2},
                   {"octave", 2},
                   {"waveform", 0},
                   {"detune", 6},
                   {"cutoff", -0.6},
                   {"emphasis", 1},
                   {"contour", 2.5},
                   {"decay", 4.5},
                   {"sustain", 8},
                   {"release", 1}});
         // The low edge sits at 28, below the 35 used for Fifth Engine, to let the sub through.
         // The sub octave option lowers the octave setting from 2 to 1, which halves every
         // frequency in the pair.
         eq(p, -1.0, 3.0, 28, 22000);
       },
       {{"cutoff", 0.8}, {"contour", 2.4}, {"decay", 1.6}, {"detune", 6.4}},
       {glide(2.5),
        wave("shark wave", 1, "triangle"),
        darker(),
        drive(),
        slap_echo(),
        {"sub octave", [](Patch& p, Rng&) { p.set("octave", 1); }}}},
      {"Rubber Pluck",
       "snappy saw pluck for busy lines",
       "Saw bass plucked by the filter contour, short and elastic",
       {"Rubber", "Elastic", "Bouncy", "Springy", "Tight", "Quick", "Snappy", "Nimble"},
       {"Pluck", "Snap", "Bounce", "Flick", "Twang", "Hop", "Spring", "Pop"},
       [](Patch& p) {
         // The pluck comes from the filter: cutoff starts low at -1.8, a contour of 6.5 throws it
         // open, and the decay of 2.6 closes it again. Change one of the three and the others need
         // another look, since a higher cutoff leaves the contour less to open.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 9},
                   {"cutoff", -1.8},
                   {"emphasis", 4},
                   {"contour", 6.5},
                   {"decay", 2.6},
                   {"sustain", 2.5},
                   {"release", 1}});
       },
       {{"cutoff", 0.8}, {"emphasis", 2.4}, {"contour", 2.4}, {"decay", 0.96}},
       {wave("Square bass", 3, "Saw bass"), glide(1.5), chorused(), drive(), punchy(), brighter()}},
      {"Hollow Octaves",
       "square bass doubled an octave up",
       "Square pair an octave apart, hollow and woody",
       {"Hollow", "Wooden", "Boxy", "Dry", "Plain", "Square", "Stout", "Blunt"},
       {"Timber", "Crate", "Drum", "Barrel", "Chamber", "Vault", "Pipe", "Column"},
       [](Patch& p) {
         // Mode 2 adds the second square an octave up, so octave 1 places the lower of the two at
         // the bottom and the pair still reads as a bass.
         apply(p, {{"mode", 2},
                   {"octave", 1},
                   {"waveform", 3},
                   {"cutoff", -0.6},
                   {"emphasis", 2},
                   {"contour", 3},
                   {"decay", 3.5},
                   {"sustain", 6},
                   {"release", 1}});
       },
       {{"cutoff", 0.8}, {"contour", 2.4}, {"sustain", 2.4}},
       {wave("Narrow pulse pair", 5, "Square pair"),
        glide(2.0),
        darker(),
        slap_echo(),
        drive(),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.4, 0.2, 0.6, 600, 0.4); }}}},
      {"Acid Crawler",
       "squelchy resonant line with glide",
       "Resonant saw, deep filter sweep and glide, squelching",
       {"Acid", "Squelchy", "Wet", "Sour", "Toxic", "Bubbling", "Rubbery", "Gurgling"},
       {"Crawler", "Swamp", "Slime", "Juice", "Worm", "Eel", "Puddle", "Marsh"},
       [](Patch& p) {
         // This is the deepest sweep in the table, from cutoff -2.6 with a contour of 7.5, so
         // emphasis has little room. Its amount in the list below is 0.6 where Rubber Pluck has
         // 2.4, and the screaming option stops at 7.2, under the 7.4 noted here.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 0},
                   {"cutoff", -2.6},
                   {"emphasis", 6.6},  // past about 7.4 the sweep rings far above the bass
                   {"contour", 7.5},
                   {"decay", 2.3},
                   {"sustain", 1},
                   {"release", 1},
                   {"glide", 1.8},
                   {"overload", 3.5}});
         // The dry option undoes this line by setting fx_delay_on to 0, and it leaves the other
         // delay settings as they are.
         delay(p, 0.14, 0.3, 3, true);
       },
       {{"cutoff", 0.8}, {"emphasis", 0.6}, {"decay", 0.96}, {"glide", 1.28}},
       {wave("Resonant square", 3, "Resonant saw"),
        {"screaming", [](Patch& p, Rng&) { p.set("emphasis", 7.2); }},
        punchy(),
        {"dry", [](Patch& p, Rng&) { p.set("fx_delay_on", 0); }},
        drive()}},
      {"Fifth Engine",
       "power fifths for heavy riffs",
       "Two saws a fifth apart through the overload, a power-chord bass",
       {"Iron", "Loud", "Brutal", "Steel", "Grinding", "Thick", "Burly", "Molten"},
       {"Engine", "Piston", "Anvil", "Forge", "Turbine", "Boiler", "Furnace", "Rig"},
       [](Patch& p) {
         // Overdriving two notes a fifth apart also brings out their difference tone, an octave
         // under the root: 82 and 123 Hz give 41. That is where the weight of a power chord comes
         // from, so mode 3 and the overload of 6 belong together.
         apply(p, {{"mode", 3},
                   {"octave", 2},
                   {"waveform", 2},
                   {"cutoff", -0.8},
                   {"emphasis", 2.5},
                   {"contour", 4},
                   {"decay", 3.5},
                   {"sustain", 6},
                   {"release", 1},
                   {"overload", 6}});
         // The low edge at 35 still passes a 41 Hz difference tone, while the high edge at 12000
         // takes the fizz off the overload.
         eq(p, 1.5, 2.0, 35, 12000);
       },
       {{"cutoff", 0.96}, {"overload", 3.2}, {"contour", 2.4}},
       {wave("Two squares", 3, "Two saws"),
        darker(),
        glide(1.2),
        punchy(),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.35, 0.3, 0.7, 900, 0.5); }}}},
      {"Ring Foundry",
       "metallic ring-modulated bass",
       "Ring-modulated detuned oscillators, metal in the low end",
       {"Rusty", "Clanking", "Riveted", "Copper", "Bent", "Tinny", "Brassy", "Scrap"},
       {"Foundry", "Girder", "Chain", "Bolt", "Rail", "Gear", "Bell Cast", "Spanner"},
       [](Patch& p) {
         // Mode 4 multiplies the two oscillators, so the detune of 30 decides which clashing tones
         // appear. The description speaks only of oscillators and names no waveform, so the wave()
         // options have no phrase to replace.
         apply(p, {{"mode", 4},
                   {"octave", 2},
                   {"waveform", 3},
                   {"detune", 30},
                   {"cutoff", -0.4},
                   {"emphasis", 2},
                   {"contour", 3},
                   {"decay", 3},
                   {"sustain", 4},
                   {"release", 1}});
       },
       {{"detune", 24}, {"cutoff", 0.96}, {"decay", 1.28}},
       {wave("saw wave", 2), wave("triangle wave", 0), darker(), slap_echo(), drive()}},
      {"Reese Cable",
       "wide detuned bass that moves",
       "Super saw spread thin and slowly phased, a wide moving bass",
       {"Wide", "Twisted", "Shifting", "Restless", "Sliding", "Braided", "Smeared", "Wavering"},
       {"Cable", "Current", "Tremor", "Rope", "Wire", "Drift", "Swell", "Wake"},
       [](Patch& p) {
         // The super saw takes no waveform. A detune of 16 is narrower than the 24 of Trance Stack
         // Arp and the 30 of Dark Drone, and it is what the description means by spread thin.
         apply(p, {{"mode", 1},
                   {"octave", 2},
                   {"detune", 16},
                   {"cutoff", -1.2},
                   {"emphasis", 2},
                   {"contour", 2},
                   {"decay", 5},
                   {"sustain", 8},
                   {"release", 1}});
         // One option switches this phaser off and rewrites the description to match: "Super saw
         // spread thin, without the phaser, a wide moving bass". The chorus on the next line stays
         // on, so the sound keeps moving.
         phaser(p, 0.45, 0.12, 0.8, 500, 0.55);
         chorus(p, 0.25, 0.25, 0.5, 2);
         // The phaser and chorus come before the inflator, so when the drive works through the
         // inflator it acts on the sound already in motion. Placed after it, they would only
         // colour the finished result.
         order(p, {kEq, kPhaser, kChorus, kInflator, kDelay, kReverb});
       },
       {{"detune", 12.8}, {"cutoff", 0.96}, {"fx_phaser_rate", 0.128}},
       {drive(),
        darker(),
        {"spread thin, without the phaser", [](Patch& p, Rng&) { p.set("fx_phaser_on", 0); },
         "spread thin and slowly phased"},
        {"resonant", [](Patch& p, Rng&) { p.set("emphasis", 4); }}}},
      {"Funk Pulse",
       "staccato pulse for funk",
       "Quarter-width pulse, short and percussive",
       {"Funky", "Strutting", "Greasy", "Jumpy", "Tight", "Clipped", "Slick", "Popping"},
       {"Pulse", "Strut", "Groove", "Step", "Stomp", "Strum", "Knock", "Shuffle"},
       [](Patch& p) {
         // Release 0 and a decay of 2.2 keep the notes short, even when keys overlap a little.
         // Waveform 4 is the quarter-width pulse, and the thin pulse option replaces that phrase.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 4},
                   {"cutoff", -1.4},
                   {"emphasis", 3.5},
                   {"contour", 5.5},
                   {"decay", 2.2},
                   {"sustain", 3},
                   {"release", 0}});
         inflator(p, 0.4, 2.0);
       },
       {{"cutoff", 0.8}, {"emphasis", 1.92}, {"decay", 0.8}},
       {wave("Thin pulse", 5, "Quarter-width pulse"),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.5, 0.6, 0.5, 1200, 0.3); }},
        chorused(),
        brighter(),
        glide(1.0)}},
      {"Growl Wobble",
       "wobble by the oscillator LFO",
       "Overdriven saw, its filter swept by the LFO",
       {"Growling", "Snarling", "Hungry", "Feral", "Rabid", "Grumpy", "Wild", "Gnarly"},
       {"Wobble", "Beast", "Growl", "Maw", "Throat", "Howl", "Fang", "Grizzly"},
       [](Patch& p) {
         // Setting filter_mod to 1 sends the LFO to the filter. The contour is only 1 and the
         // sustain 9, so a held note stays loud and the wobble is heard rather than the note's own
         // sweep. The faster and slower options nudge the rate from where it stands, for example
         // from 5.5 to 6.7 or to 4.0.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"cutoff", -1.2},
                   {"emphasis", 5},
                   {"contour", 1},
                   {"decay", 5},
                   {"sustain", 9},
                   {"release", 1},
                   {"filter_mod", 1},
                   {"lfo_rate", 5.5},
                   {"mod_depth", 5},
                   {"overload", 7}});
         eq(p, 0.0, 2.0, 30, 14000);
       },
       {{"lfo_rate", 1.92}, {"mod_depth", 2.4}, {"cutoff", 0.8}},
       {wave("Overdriven square", 3, "Overdriven saw"),
        {"faster", [](Patch& p, Rng&) { p.nudge("lfo_rate", 1.2); }},
        {"slower", [](Patch& p, Rng&) { p.nudge("lfo_rate", -1.5); }},
        punchy()}},
      {"Stepped Wobble",
       "wobble drawn on the envelope",
       "The multi-stage envelope loops a rounded wobble over the filter",
       {"Stepped", "Looping", "Rolling", "Churning", "Pumping", "Lurching", "Swaying", "Choppy"},
       {"Wobble", "Tumble", "Roller", "Lurch", "Seesaw", "Rocker", "Paddle", "Wheel"},
       [](Patch& p) {
         // The LFO is left out here, because the looped envelope below supplies the movement.
         // Contour 1 and sustain 9 keep the note's own envelope out of its way.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"cutoff", -2.2},
                   {"emphasis", 5.5},
                   {"contour", 1},
                   {"decay", 5},
                   {"sustain", 9},
                   {"release", 1},
                   {"overload", 5}});
         // One loop lasts 0.5 seconds, with peaks of 1.0 at 0.125 and 0.8 at 0.375 and a dip to
         // 0.2 between them. That makes two swells in a loop, or four a second. Half speed sets
         // 1.0 for two a second, and the triplet feel sets 0.333 for about six.
         envelope(p, kFilter, 0.6, 0.5, kLoop, {{0.25, 1.0}, {0.5, 0.2}, {0.75, 0.8}}, 0.1);
         node(p, 1, 0, 1, 0.5, -0.5);
         node(p, 3, 0, 1, 0.5, -0.5);
       },
       {{"mseg_duration", 0.24}, {"mseg_amount", 0.24}, {"cutoff", 0.64}},
       {{"half speed", [](Patch& p, Rng&) { p.set("mseg_duration", 1.0); }},
        {"triplet feel", [](Patch& p, Rng&) { p.set("mseg_duration", 0.333); }},
        wave("square wave", 3),
        drive()}},
      {"Drop Thump",
       "booming bass with a falling pitch",
       "Triangle whose pitch drops into the note, booming",
       {"Booming", "Thudding", "Falling", "Heavy", "Sunken", "Dull", "Pounding", "Hulking"},
       {"Thump", "Boom", "Drop", "Impact", "Crater", "Thud", "Quake", "Landing"},
       [](Patch& p) {
         // Sustain 0 with a long decay of 5.5 lets the boom fade even while the key is down. The
         // held option raises sustain to 6, and the short one cuts the decay to 3.5.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 0},
                   {"cutoff", 0.4},
                   {"emphasis", 0},
                   {"contour", 0.5},
                   {"decay", 5.5},
                   {"sustain", 0},
                   {"release", 1}});
         // The pitch starts raised, since the first point is reached after 0.001 of 0.18 seconds.
         // It is down to a tenth of the lift at 0.6 of the way, 0.108 seconds, and ends at 0, on
         // the played note. The longer drop sets 0.45 seconds, which moves that point to 0.27.
         envelope(p, kPitch, 0.06, 0.18, kOnce, {{0.001, 1.0}, {0.6, 0.1}}, 0.0, -0.3);
         inflator(p, 0.5, 4.0);
         eq(p, -2.0, 3.0, 22, 9000);
         // The inflator comes first here, so the equalizer's edges at 22 and 9000 also trim the
         // harmonics the inflator adds.
         order(p, {kInflator, kEq, kPhaser, kChorus, kDelay, kReverb});
       },
       {{"decay", 1.6}, {"mseg_amount", 0.048}, {"mseg_duration", 0.128}},
       {{"longer drop", [](Patch& p, Rng&) { p.set("mseg_duration", 0.45); }},
        {"held", [](Patch& p, Rng&) { p.set("sustain", 6); }},
        drive(),
        wave("Shark wave", 1, "Triangle"),
        set_option("short", {{"decay", 3.5}}),
        set_option("deep drop", {{"mseg_amount", 0.15}})}},
  };
}

}  // namespace korvel::bank
