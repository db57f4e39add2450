// Arp: the arpeggiator on, following the host's tempo when it has one and
// the sound's own tempo otherwise, over every direction, the divisions from
// eighths to thirty-seconds and triplets, one to three octaves; plucks,
// bleeps, acid, super saw, bells, bass, a filter sweep drawn on the
// envelope, fifths, mallets and glitches.
#include "tools/bank/recipe.hpp"

namespace korvel::bank {
namespace {

// Every design that offers this option has a recipe with no delay() call of its own, so the option
// adds an echo and has none to override. Keep that pairing when adding a design: one with a
// built-in delay would have its own settings overridden by these.
Option echoes() {
  return {"echoes", [](Patch& p, Rng&) { delay(p, 0.22, 0.4, 2, true); }};
}
// The same reverb figures are built into Trance Stack Arp, which does not offer this option. Pluck
// Runner and Sweeping Run do, since their recipes set a delay but no reverb.
Option hall() {
  return {"hall", [](Patch& p, Rng&) { reverb(p, 0.22, 0.7, 2.5); }};
}
// The direction codes are 0 for up, 1 for down, 2 for up and down, and 3 for random order. The
// replaces phrase is the part of the description that the tag stands in for: with "running down"
// for "running up", the text becomes "Saw plucks running down in sixteenths over two octaves".
// Leave it null when the description names no direction, as Trance Stack Arp does.
Option direction(const char* tag, int d, const char* replaces = nullptr) {
  return set_option(tag, {{"arp_mode", static_cast<double>(d)}}, replaces);
}
// Here n is the number of octaves the pattern spans, 1 to 3 in this table. Bass Pulse Arp puts
// "the chord over two octaves" in place of "the chord", which reads "stepping up the chord over
// two octaves in sixteenths".
Option octaves(const char* tag, int n, const char* replaces = nullptr) {
  return set_option(tag, {{"arp_octaves", static_cast<double>(n)}}, replaces);
}

}  // namespace

// Each row is filled by position: name, short line, full description, two word lists, recipe,
// parameter amounts, options. Every recipe here sets the voice with apply(), then calls arp() with
// direction, division, octaves, gate and tempo. The division codes are 1 eighths, 2 eighth
// triplets, 3 sixteenths, 4 sixteenth triplets and 5 thirty-seconds. An option's replaces phrase
// has to stay word for word, capitals included, in the description above it, so edit the two
// together.
std::vector<Design> arp_designs() {
  return {
      {"Pluck Runner",
       "plucked sixteenths upward",
       "Saw plucks running up in sixteenths over two octaves, with echo",
       {"Running", "Racing", "Busy", "Nimble", "Bright", "Hurried", "Skipping", "Dashing"},
       {"Runner", "Steps", "Ladder", "Stairs", "Trail", "Path", "Relay", "Sprint"},
       [](Patch& p) {
         // Sustain 0 lets each note die away within its step, which makes it a pluck. Waveform 2
         // is the saw and 3 the square, so the wave() option below changes both the sound and the
         // opening words.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 8},
                   {"cutoff", -1},
                   {"emphasis", 3},
                   {"contour", 5},
                   {"decay", 2.5},
                   {"sustain", 0},
                   {"release", 1}});
         // Direction 0, division 3, two octaves, gate 0.5, tempo 124. At that tempo a sixteenth
         // lasts 60 / 124 / 4, about 0.121 seconds.
         arp(p, 0, 3, 2, 0.5, 124);
         delay(p, 0.18, 0.35, 2);
       },
       {{"cutoff", 0.8}, {"tempo", 19.2}, {"decay", 0.8}},
       {direction("running down", 1, "running up"),
        direction("running up and down", 2, "running up"),
        octaves("over three octaves", 3, "over two octaves"), hall(),
        wave("Square plucks", 3, "Saw plucks")}},
      {"Square Bleeps",
       "high square bleeps",
       "High square bleeps going up and down two octaves",
       {"Bleeping", "Chirpy", "Computer", "Pixel", "Retro", "Game", "Tiny", "Eight Bit"},
       {"Bleeps", "Blips", "Chips", "Pixels", "Beeps", "Bytes", "Sprites", "Tones"},
       [](Patch& p) {
         // The random-order tag ends in "over" because the phrase it replaces stands directly
         // before "two octaves". The result is "High square bleeps in random order over two
         // octaves".
         apply(p, {{"mode", 6},
                   {"octave", 3},
                   {"waveform", 3},
                   {"cutoff", 1},
                   {"emphasis", 1},
                   {"contour", 1},
                   {"decay", 2},
                   {"sustain", 3},
                   {"release", 0}});
         // Sixteenths at 128 last about 0.117 seconds, and the thirty-seconds option halves that
         // to 0.059. The description names no division, so that option needs no phrase to replace.
         arp(p, 2, 3, 2, 0.4, 128);
       },
       {{"tempo", 19.2}, {"arp_gate", 0.24}},
       {wave("High thin pulse bleeps", 5, "High square bleeps"), echoes(),
        set_option("thirty-seconds", {{"arp_rate", 5}}),
        direction("in random order over", 3, "going up and down")}},
      {"Acid Sequence",
       "resonant random acid line",
       "Squelchy resonant saw, random order, glide between steps",
       {"Acid", "Squelchy", "Rubber", "Wet", "Dizzy", "Rattling", "Wired", "Fizzing"},
       {"Sequence", "Loop", "Pattern", "Cycle", "Run", "Circuit", "Motor", "Spiral"},
       [](Patch& p) {
         // The tag "resonant square" is in lower case because "resonant saw" comes after
         // "Squelchy" in the description. The glide is part of the description too, so the option
         // that sets it to 0 also swaps "glide between steps" for "no glide".
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"cutoff", -2.3},
                   {"emphasis", 7.5},
                   {"contour", 4.5},  // the squelch stays under 20 kHz
                   {"decay", 2},
                   {"sustain", 0.5},
                   {"release", 1},
                   {"glide", 1.5},
                   {"overload", 4}});
         // With zero gains and edges at 20 and 22000 the equalizer hardly colours the sound. It is
         // here for the output gain set on the next line.
         eq(p, 0.0, 0.0, 20, 22000);
         p.set("fx_eq_output", 4);  // lifted to the bank's loudness
         // The gate of 0.7 is the longest in this table. It leaves the least silence between
         // steps, which suits a line that glides from one note to the next.
         arp(p, 3, 3, 2, 0.7, 130);
         delay(p, 0.15, 0.3, 3, true);
       },
       {{"cutoff", 0.8}, {"emphasis", 1.28}, {"tempo", 16}},
       {wave("resonant square", 3, "resonant saw"),
        direction("stepping upward", 0, "random order"),
        set_option("no glide", {{"glide", 0}}, "glide between steps"),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.4, 0.3, 0.7, 800, 0.5); }}}},
      {"Trance Stack Arp",
       "super saw trance arpeggio",
       "Super saw sixteenths over three octaves, echo and hall",
       {"Trance", "Uplifting", "Euphoric", "Shining", "Starry", "Soaring", "Glowing", "Radiant"},
       {"Stack", "Cascade", "Waterfall", "Fountain", "Spiral", "Lights", "Stars", "Rays"},
       [](Patch& p) {
         // No waveform is set, since mode 1 is the super saw, and for the same reason no wave()
         // option is offered. Echo and hall are already in the recipe and in the description.
         apply(p, {{"mode", 1},
                   {"octave", 2},
                   {"detune", 24},
                   {"cutoff", -0.5},
                   {"emphasis", 2},
                   {"contour", 4},
                   {"decay", 2.5},
                   {"sustain", 1},
                   {"release", 1}});
         // Sixteenths at 138 last about 0.109 seconds. The direction option replaces no words
         // because the description does not say which way the notes run.
         arp(p, 0, 3, 3, 0.45, 138);
         delay(p, 0.2, 0.4, 2, true);
         reverb(p, 0.22, 0.7, 2.5);
       },
       {{"cutoff", 0.8}, {"detune", 12.8}, {"tempo", 9.6}},
       {direction("up and down", 2), octaves("over one octave", 1, "over three octaves"), drive()}},
      {"Bell Cascade",
       "falling ring-mod bells",
       "Ring-modulated bells falling down two octaves into a hall",
       {"Falling", "Tumbling", "Glistening", "Frosty", "Chiming", "Cascading", "Dripping",
        "Crystal"},
       {"Cascade", "Rain", "Bells", "Droplets", "Icefall", "Chimes", "Sleet", "Shower"},
       [](Patch& p) {
         // Mode 5 is ring modulation, so detune does more than thicken the sound: it shifts the
         // sum and difference tones that give the bell its pitch and colour.
         apply(p, {{"mode", 5},
                   {"octave", 3},
                   {"waveform", 0},
                   {"detune", 45},
                   {"cutoff", 1},
                   {"emphasis", 0},
                   {"contour", 2},
                   {"decay", 4},
                   {"sustain", 0},
                   {"release", 1}});
         // Ring modulation gives the sum and the difference of its inputs. Tones at 1000 and 1030
         // Hz, for example, give 2030 and 30 Hz, and the low edge at 160 holds back the 30.
         eq(p, 0.0, 0.0, 160, 22000);  // the ring's difference tones stay out of the bass
         arp(p, 1, 3, 2, 0.3, 110);
         reverb(p, 0.3, 0.8, 3.0);
         // The list names all six effects, used or not. With the reverb ahead of the delay, the
         // repeats added by the echoes option carry the hall with them.
         order(p, {kEq, kInflator, kReverb, kPhaser, kChorus, kDelay});
       },
       {{"detune", 24}, {"tempo", 16}},
       {direction("climbing two octaves", 0, "falling down two octaves"), echoes(),
        set_option("eighth-note triplets", {{"arp_rate", 2}})}},
      {"Bass Pulse Arp",
       "pulsing bass arpeggio",
       "Pulse bass stepping up the chord in sixteenths, tight and low",
       {"Pulsing", "Driving", "Steady", "Throbbing", "Motoring", "Chugging", "Rolling", "Gliding"},
       {"Bassline", "Pulse", "Motor", "Engine", "Treadmill", "Conveyor", "Locomotive", "Gallop"},
       [](Patch& p) {
         // Waveform 4 is the pulse. Octave 1 is the lowest in this table, and the pattern spans
         // one octave, so the line stays in the bass unless the two-octave option is taken.
         apply(p, {{"mode", 6},
                   {"octave", 1},
                   {"waveform", 4},
                   {"cutoff", -0.8},
                   {"emphasis", 3},
                   {"contour", 5},
                   {"decay", 2},
                   {"sustain", 1},
                   {"release", 0}});
         // Sixteenths at 122 last about 0.123 seconds, and the option "in eighths" doubles that to
         // 0.246.
         arp(p, 0, 3, 1, 0.6, 122);
         inflator(p, 0.4, 2.0);
       },
       {{"cutoff", 0.8}, {"tempo", 12.8}, {"arp_gate", 0.24}},
       {wave("Saw bass", 2, "Pulse bass"),
        set_option("in eighths", {{"arp_rate", 1}}, "in sixteenths"),
        octaves("the chord over two octaves", 2, "the chord"), drive()}},
      {"Triplet Drops",
       "sixteenth triplets up and down",
       "Resonant triangle in sixteenth triplets, up and down",
       {"Rolling", "Lilting", "Skipping", "Swinging", "Bouncing", "Tumbling", "Spinning",
        "Whirling"},
       {"Triplets", "Drops", "Ripples", "Rolls", "Wheels", "Spindle", "Carousel", "Jig"},
       [](Patch& p) {
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 0},
                   {"cutoff", -0.5},
                   {"emphasis", 5},
                   {"contour", 3},
                   {"decay", 2.2},
                   {"sustain", 0},
                   {"release", 1}});
         // A flat equalizer again, present for the output gain that follows.
         eq(p, 0.0, 0.0, 20, 22000);
         p.set("fx_eq_output", 5);  // lifted to the bank's loudness
         // Division 4 puts six notes in a beat, so at tempo 100 a step lasts 60 / 100 / 6 = 0.1
         // seconds. The eighth-triplet option puts three in a beat, 0.2 seconds each.
         arp(p, 2, 4, 2, 0.5, 100);
         reverb(p, 0.18, 0.5, 1.8);
       },
       {{"tempo", 16}, {"emphasis", 1.6}, {"cutoff", 0.8}},
       {echoes(), wave("Resonant square", 3, "Resonant triangle"),
        set_option("eighth triplets", {{"arp_rate", 2}}, "sixteenth triplets")}},
      {"Sweeping Run",
       "arpeggio under a filter sweep",
       "Saw arpeggio under a slow filter sweep looped on the envelope",
       {"Sweeping", "Swelling", "Breathing", "Tidal", "Waving", "Rolling", "Surging", "Heaving"},
       {"Run", "Sweep", "Tide", "Swell", "Wave", "Surf", "Current", "Undertow"},
       [](Patch& p) {
         // The contour is only 2, against 5 in Pluck Runner, so the looped envelope set below does
         // most of the moving of the filter rather than each note's own contour.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 10},
                   {"cutoff", -2},
                   {"emphasis", 5},
                   {"contour", 2},
                   {"decay", 2.5},
                   {"sustain", 2},
                   {"release", 1}});
         arp(p, 0, 3, 3, 0.5, 126);
         // One loop lasts 4 seconds: the level climbs to 1.0 at half way, 2 seconds in, and falls
         // back to 0 by the end. It runs across many arpeggio steps, since a sixteenth at 126 is
         // about 0.119 seconds. The quicker option sets the duration to 2, which puts the peak at
         // 1 second.
         envelope(p, kFilter, 0.6, 4.0, kLoop, {{0.5, 1.0}}, 0.0);
         node(p, 0, 0, 1, 0.0, 0.4);
         node(p, 1, 0, 1, -0.4, 0.4);
         delay(p, 0.16, 0.35, 3);
       },
       {{"tempo", 12.8}, {"mseg_duration", 1.6}},
       {direction("downward", 1),
        set_option("a quicker filter sweep", {{"mseg_duration", 2}}, "a slow filter sweep"),
        hall()}},
      {"Fifth Climber",
       "fifths climbing in triplets",
       "Saws a fifth apart climbing in eighth-note triplets",
       {"Climbing", "Heroic", "Marching", "Striding", "Ascending", "Bold", "Brave", "Valiant"},
       {"Climber", "Stairway", "March", "Ascent", "Quest", "Pilgrim", "Rampart", "Tower"},
       [](Patch& p) {
         // Mode 3 sounds a second oscillator a fifth above the first, so one held key already
         // gives two pitches: 110 Hz comes with about 165.
         apply(p, {{"mode", 3},
                   {"octave", 2},
                   {"waveform", 2},
                   {"cutoff", -0.6},
                   {"emphasis", 2},
                   {"contour", 4},
                   {"decay", 3},
                   {"sustain", 3},
                   {"release", 1}});
         // Division 2 puts three notes in a beat, about 0.179 seconds each at tempo 112. The
         // sixteenths option brings that down to about 0.134.
         arp(p, 0, 2, 2, 0.5, 112);
         reverb(p, 0.18, 0.6, 2.0);
       },
       {{"tempo", 16}, {"cutoff", 0.8}},
       {set_option("climbing in sixteenths", {{"arp_rate", 3}}, "climbing in eighth-note triplets"),
        wave("Squares", 3, "Saws"), echoes()}},
      {"Soft Mallet Arp",
       "gentle mallet arpeggio",
       "Soft resonant mallets up and down the chord, gentle and slow",
       {"Gentle", "Sleepy", "Lullaby", "Calm", "Soft", "Patient", "Quiet", "Tender"},
       {"Mallets", "Lullaby", "Cradle", "Nursery", "Music Box", "Pebbles", "Dewdrops", "Ripples"},
       [](Patch& p) {
         // A triangle has weak overtones, so the emphasis of 6 gives the mallet much of its
         // character, while sustain 0 lets each stroke fade.
         apply(p, {{"mode", 0},
                   {"octave", 3},
                   {"waveform", 0},
                   {"cutoff", -0.6},
                   {"emphasis", 6},
                   {"contour", 3},
                   {"decay", 2},
                   {"sustain", 0},
                   {"release", 1}});
         eq(p, 0.0, 0.0, 20, 22000);
         p.set("fx_eq_output", 10);  // the soft mallets need the gain to sit with the others
         // The slowest tempo in this table: a sixteenth lasts about 0.156 seconds and the eighths
         // option doubles it. The random-order tag includes "the chord" because the phrase it
         // replaces does as well.
         arp(p, 2, 3, 2, 0.35, 96);
         reverb(p, 0.25, 0.7, 2.5);
       },
       {{"tempo", 16}, {"emphasis", 1.6}},
       {set_option("eighths", {{"arp_rate", 1}}), echoes(),
        direction("over the chord in random order", 3, "up and down the chord")}},
      {"Glitch 32nds",
       "fast random glitch arpeggio",
       "Thirty-second notes in random order over three octaves, phased",
       {"Glitchy", "Frantic", "Scattered", "Nervous", "Buzzing", "Manic", "Flickering", "Twitchy"},
       {"Swarm", "Scatter", "Static", "Sparks", "Flurry", "Hive", "Circuitry", "Data"},
       [](Patch& p) {
         // Decay 1 is the shortest in this table and goes with release 0. Steps are so close
         // together here that longer tails would blur them.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 3},
                   {"cutoff", 0.5},
                   {"emphasis", 2},
                   {"contour", 2},
                   {"decay", 1},
                   {"sustain", 0},
                   {"release", 0}});
         eq(p, 0.0, 0.0, 20, 22000);
         p.set("fx_eq_output", 4);  // lifted to the bank's loudness
         // Thirty-seconds at 120 last 60 / 120 / 8 = 0.0625 seconds. The sixteenth-triplet option
         // slows them to about 0.083.
         arp(p, 3, 5, 3, 0.4, 120);
         phaser(p, 0.5, 1.5, 0.8, 1200, 0.5);
       },
       {{"tempo", 16}, {"cutoff", 0.8}},
       {wave("saw wave", 2), echoes(),
        set_option("Sixteenth triplets", {{"arp_rate", 4}}, "Thirty-second notes")}},
  };
}

}  // namespace korvel::bank
