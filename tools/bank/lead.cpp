// Lead: solo lines in the middle and upper register, nearly all on the
// monophonic voice with glide where it helps; saw and square leads, a
// screaming resonant one, the super saw, the fifth, octave and ring modes,
// the shark wave, the ladder filter singing on its own, a breathy flute
// and a scoop drawn on the envelope's pitch target.
#include "tools/bank/recipe.hpp"

namespace korvel::bank {
namespace {

// The three values belong together: osc_mod sends the LFO to the pitch, and the other two say how
// fast and how far it moves. Setting all of them lets the option work on designs that leave the
// LFO alone. Whistle Square and Breath Flute have vibrato in their base, so they offer an option
// that clears osc_mod instead of this one.
Option vibrato() {
  return set_option("vibrato", {{"osc_mod", 1}, {"lfo_rate", 5.5}, {"mod_depth", 1.0}});
}
// The 2 is the dotted note value, the same as in the base of Solo Saw Classic. Designs with a
// delay of their own do not list this option; keep to that when adding one.
Option echo() {
  return {"dotted echo", [](Patch& p, Rng&) { delay(p, 0.22, 0.4, 2, true); }};
}
// Solo Saw Classic already has a lighter reverb, so there this sets the same effect a second time,
// with 0.2, 0.75 and 3.0 in place of 0.12, 0.6 and 2.2. It has to run after the base for the
// larger figures to hold.
Option hall() {
  return {"hall", [](Patch& p, Rng&) { reverb(p, 0.2, 0.75, 3.0, 0.03); }};
}

}  // namespace

// Entries are laid out as in key_designs(), with the same tie between an option's closing phrase
// and the sentence. Read against the sentences, mode 6 is the mono voice, 1 the super saw, 2 the
// octave pair, 3 the fifth and 4 the ring pair, so a change of mode usually calls for new wording
// too.
std::vector<Design> lead_designs() {
  return {
      {"Solo Saw Classic",
       "the mono saw lead",
       "Mono saw lead with a little glide and a dotted echo",
       {"Singing", "Bold", "Golden", "Classic", "Proud", "Bright", "Clear", "Soaring"},
       {"Solo", "Line", "Voice", "Tenor", "Melody", "Phrase", "Call", "Story"},
       [](Patch& p) {
         // Glide 1.2 slides the pitch from one note to the next. The option without glide sets
         // that one value to 0, yet its phrase mentions the dotted echo again, because the words
         // it replaces name both and the echo stays.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 8},
                   {"cutoff", 0.4},
                   {"emphasis", 3},
                   {"contour", 4},
                   {"decay", 5},
                   {"sustain", 7},
                   {"release", 1},
                   {"glide", 1.2}});
         // The sentence promises a dotted echo, and the 2 delivers it; another note value here
         // would make the sentence wrong.
         delay(p, 0.18, 0.35, 2);
         reverb(p, 0.12, 0.6, 2.2);
       },
       {{"cutoff", 0.96}, {"emphasis", 2.4}, {"glide", 1.28}, {"detune", 8}},
       {vibrato(), drive(), darker(), wave("Mono square lead", 3, "Mono saw lead"), hall(),
        set_option("with a dotted echo and no glide", {{"glide", 0}},
                   "with a little glide and a dotted echo")}},
      {"Whistle Square",
       "pure high square with vibrato",
       "Square wave high up with a gentle vibrato, whistling",
       {"Whistling", "Pure", "Airy", "Piping", "Clean", "Gentle", "Sweet", "Tender"},
       {"Whistle", "Piper", "Fife", "Ocarina", "Reed", "Songbird", "Lark", "Finch"},
       [](Patch& p) {
         // The option without vibrato clears osc_mod alone: rate 5.5 and depth 1.2 remain in the
         // patch but no longer reach the pitch. Attack 1.2 rounds the onset, so a note seems blown
         // and not struck.
         apply(p, {{"mode", 6},
                   {"octave", 3},
                   {"waveform", 3},
                   {"detune", 4},
                   {"cutoff", 0.8},
                   {"emphasis", 1},
                   {"contour", 1.5},
                   {"attack", 1.2},
                   {"decay", 6},
                   {"sustain", 9},
                   {"release", 1},
                   {"osc_mod", 1},
                   {"lfo_rate", 5.5},
                   {"mod_depth", 1.2}});
         reverb(p, 0.18, 0.6, 2.5);
       },
       {{"cutoff", 0.96}, {"lfo_rate", 1.28}, {"mod_depth", 0.8}},
       {wave("Triangle wave", 0, "Square wave"), wave("Thin pulse", 5, "Square wave"), echo(),
        glide(1.5), set_option("without vibrato", {{"osc_mod", 0}}, "with a gentle vibrato")}},
      {"Scream Machine",
       "screaming resonant lead",
       "Overdriven saw into a resonant filter that screams on the attack",
       {"Screaming", "Howling", "Shrieking", "Raging", "Burning", "Searing", "Furious", "Wailing"},
       {"Machine", "Banshee", "Siren", "Hawk", "Torch", "Flare", "Blade", "Comet"},
       [](Patch& p) {
         // The filter starts low, at -0.8, and the contour throws its resonant peak upwards at the
         // attack before it settles towards sustain 6; that sweep is the scream. Cutoff and
         // contour add up, so raising either one lifts the top of the sweep. Overload 6 drives the
         // saw ahead of the filter and gives the peak more harmonics to pick out.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 10},
                   {"cutoff", -0.8},
                   {"emphasis", 8},
                   {"contour", 4},  // the scream stays under 20 kHz
                   {"decay", 4},
                   {"sustain", 6},
                   {"release", 1},
                   {"glide", 1},
                   {"overload", 6}});
         delay(p, 0.15, 0.3, 3);
       },
       {{"emphasis", 1.28}, {"cutoff", 0.8}, {"overload", 3.2}},
       {vibrato(), wave("Overdriven shark wave", 1, "Overdriven saw"), hall(), glide(2.2),
        set_option("lower", {{"octave", 1}})}},
      {"Anthem Stack",
       "wide super saw lead",
       "Super saw spread over eight voices with ping-pong echo and hall",
       {"Anthem", "Epic", "Huge", "Lofty", "Festival", "Euphoric", "Towering", "Radiant"},
       {"Stack", "Wall", "Chorus", "Crowd", "Banner", "Skyline", "Horizon", "Beacon"},
       [](Patch& p) {
         // The width comes from detune 28, which the tight spread option cuts to 12. Sustain 9
         // keeps the stack almost at full height while a note is held, so the decay of 5 hardly
         // shows.
         apply(p, {{"mode", 1},
                   {"octave", 2},
                   {"detune", 28},
                   {"cutoff", 1.2},
                   {"emphasis", 1},
                   {"contour", 2},
                   {"decay", 5},
                   {"sustain", 9},
                   {"release", 1}});
         delay(p, 0.2, 0.35, 3, true);
         reverb(p, 0.22, 0.8, 3.0);
         // The delay feeds the reverb, so the repeats ring in the hall as well. The other way
         // round, the delay would repeat the tail along with the notes, as it does in Ring Bell
         // Lead. The chorus option works ahead of both.
         order(p, {kEq, kChorus, kPhaser, kInflator, kDelay, kReverb});
       },
       {{"detune", 16}, {"cutoff", 0.96}},
       {darker(),
        drive(),
        set_option("tight spread", {{"detune", 12}}),
        {"chorus", [](Patch& p, Rng&) { chorus(p, 0.3, 0.4, 0.5); }},
        set_option("octave up", {{"octave", 3}})}},
      {"Fifth Leader",
       "parallel fifths lead",
       "Two saws a fifth apart with glide, an old-fashioned fanfare line",
       {"Parallel", "Stately", "Noble", "Royal", "Brassy", "Marching", "Regal", "Heraldic"},
       {"Fifths", "Fanfare", "Herald", "Trumpet", "Crest", "Pennant", "Proclaim", "Salute"},
       [](Patch& p) {
         // One key sounds two notes: 440 Hz is paired with about 660 Hz. The mode supplies that
         // interval, so no detune is given. Whatever is played comes out in parallel fifths, which
         // makes this a voice for single lines.
         apply(p, {{"mode", 3},
                   {"octave", 2},
                   {"waveform", 2},
                   {"cutoff", -0.2},
                   {"emphasis", 2.5},
                   {"contour", 4},
                   {"decay", 4.5},
                   {"sustain", 7},
                   {"release", 1},
                   {"glide", 2}});
         reverb(p, 0.15, 0.6, 2.0);
       },
       {{"cutoff", 0.96}, {"glide", 1.6}, {"contour", 2.4}},
       {wave("Two squares", 3, "Two saws"), drive(), echo(), vibrato()}},
      {"Octave Brass Lead",
       "brassy pulse doubled an octave up",
       "Pulse pair an octave apart with a slow brassy swell",
       {"Brassy", "Blaring", "Bright", "Swelling", "Golden", "Regal", "Blazing", "Warm"},
       {"Horn", "Bugle", "Cornet", "Fanfare", "Blast", "Brass", "Tuba Top", "Call"},
       [](Patch& p) {
         // The second pulse runs at twice the pitch, 880 Hz against 440 Hz, so its harmonics fall
         // in line with the lower one's series and the two fuse into one brighter tone. Attack 1.5
         // slows the filter's rise through a contour of 5, which is heard as the swell.
         apply(p, {{"mode", 2},
                   {"octave", 2},
                   {"waveform", 4},
                   {"cutoff", -0.6},
                   {"emphasis", 2},
                   {"contour", 5},
                   {"attack", 1.5},
                   {"decay", 4},
                   {"sustain", 7},
                   {"release", 1}});
         chorus(p, 0.2, 0.3, 0.4, 0);
         reverb(p, 0.14, 0.55, 2.0);
       },
       {{"cutoff", 0.8}, {"attack", 0.8}, {"contour", 1.92}},
       {wave("Saw pair", 2, "Pulse pair"), glide(1.4), drive(), vibrato()}},
      {"Ring Bell Lead",
       "bell-like ring modulation",
       "Two triangles ring-modulated into a bell-like inharmonic lead",
       {"Ringing", "Chiming", "Tolling", "Silver", "Crystal", "Glassy", "Gleaming", "Icy"},
       {"Bell", "Chime", "Carillon", "Gong", "Tinkle", "Spire", "Tower", "Peal"},
       [](Patch& p) {
         // The sum and difference tones depend on the detune of 40, so changing it alters the
         // timbre and not just the width. Low notes push the difference far down: inputs at 100
         // and 103 Hz give 203 and 3 Hz. Squares and saws bring more harmonics than triangles, and
         // each pair of them makes its own products, so those two options sound much denser.
         apply(p, {{"mode", 4},
                   {"octave", 2},
                   {"waveform", 0},
                   {"detune", 40},
                   {"cutoff", 1.5},
                   {"emphasis", 1},
                   {"contour", 2},
                   {"decay", 5},
                   {"sustain", 5},
                   {"release", 1}});
         eq(p, 0.0, 0.0, 160, 22000);  // the ring's difference tones stay out of the bass
         delay(p, 0.2, 0.4, 2, true);
         reverb(p, 0.18, 0.7, 2.5);
         // With the EQ first, the low difference tones are cut before they can build up in the
         // reverb or the delay. The delay is last, so its repeats carry the bell's tail with them.
         order(p, {kEq, kInflator, kPhaser, kChorus, kReverb, kDelay});
       },
       {{"detune", 32}, {"cutoff", 0.96}, {"decay", 1.6}},
       {wave("Two squares", 3, "Two triangles"), wave("Two saws", 2, "Two triangles"), glide(1.5),
        darker()}},
      {"Shark Bite",
       "aggressive shark-wave lead",
       "The shark wave driven hard and inflated, biting and forward",
       {"Biting", "Jagged", "Ragged", "Sharp", "Fierce", "Gritty", "Snapping", "Toothy"},
       {"Shark", "Fin", "Jaw", "Bite", "Razor", "Barracuda", "Marlin", "Saw Edge"},
       [](Patch& p) {
         // The sound is driven twice. Overload 5 acts ahead of the filter, so the cutoff still
         // shapes the harmonics it adds; the inflator below works on the finished voice, where the
         // filter can no longer soften the result.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 1},
                   {"detune", 12},
                   {"cutoff", 0.3},
                   {"emphasis", 4},
                   {"contour", 4.5},
                   {"decay", 4},
                   {"sustain", 7},
                   {"release", 1},
                   {"overload", 5},
                   {"glide", 0.8}});
         inflator(p, 0.6, 3.0);
         eq(p, 2.0, 0.0, 120, 16000);
         // The inflator goes before the EQ, the reverse of the other chains in this table. The EQ
         // can then trim what the inflator adds to the band from 120 to 16000. With the EQ in
         // front, new harmonics above that band would pass untouched.
         order(p, {kInflator, kEq, kChorus, kPhaser, kDelay, kReverb});
       },
       {{"cutoff", 0.96}, {"emphasis", 2.4}, {"overload", 3.2}},
       {echo(), vibrato(), darker(), hall()}},
      {"Singing Filter",
       "the ladder filter near self-oscillation",
       "The ladder filter singing near self-oscillation",
       {"Singing", "Crying", "Keening", "Eerie", "Haunted", "Ghostly", "Humming", "Lonely"},
       {"Filter", "Theremin", "Apparition", "Wraith", "Phantom", "Ether", "Moan", "Lament"},
       [](Patch& p) {
         // Emphasis 9.4 sits just under the 10 that the option calls full resonance. A triangle
         // has weak harmonics, and detune 0 adds no beating, so the filter's own tone stays in
         // front. That tone follows the cutoff, so attack 1 and contour 2.5 bend it at the start
         // of a note. The sentence names no waveform, which is why wave() has no closing phrase
         // here.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 0},
                   {"detune", 0},
                   {"cutoff", -1.2},
                   {"emphasis", 9.4},
                   {"contour", 2.5},
                   {"attack", 1},
                   {"decay", 5},
                   {"sustain", 8},
                   {"release", 1},
                   {"glide", 1.5}});
         reverb(p, 0.22, 0.7, 3.0);
       },
       {{"cutoff", 0.8}, {"emphasis", 0.64}, {"glide", 1.6}},
       {vibrato(), echo(), set_option("full resonance", {{"emphasis", 10}}),
        wave("square wave", 3)}},
      {"Breath Flute",
       "breathy flute with noise",
       "Triangle with a breath of white noise, slow onset and vibrato",
       {"Breathy", "Woody", "Hushed", "Misty", "Airy", "Dusky", "Quiet", "Rustic"},
       {"Flute", "Panpipe", "Recorder", "Whisper", "Shakuhachi Air", "Breeze", "Sigh", "Zephyr"},
       [](Patch& p) {
         // The noise passes through the same filter as the triangle, so the cutoff sets how bright
         // the breath is too. Attack 2 is the slowest in this table. The options for pink noise
         // and for no vibrato replace separate parts of the sentence, so neither phrase disturbs
         // the other.
         apply(p, {{"mode", 6},
                   {"octave", 3},
                   {"waveform", 0},
                   {"detune", 3},
                   {"noise", 2.5},
                   {"cutoff", -0.4},
                   {"emphasis", 1},
                   {"contour", 2},
                   {"attack", 2},
                   {"decay", 5},
                   {"sustain", 8},
                   {"release", 1},
                   {"osc_mod", 1},
                   {"lfo_rate", 5},
                   {"mod_depth", 0.8}});
         reverb(p, 0.25, 0.7, 2.8);
       },
       {{"noise", 1.92}, {"cutoff", 0.8}, {"attack", 0.8}},
       {set_option("a breath of pink noise", {{"noise_color", 1}}, "a breath of white noise"),
        echo(), glide(1.2),
        set_option("slow onset, no vibrato", {{"osc_mod", 0}}, "slow onset and vibrato"),
        set_option("low flute", {{"octave", 2}}), wave("Reedy square", 3, "Triangle")}},
      {"Scoop Lead",
       "notes that scoop up into pitch",
       "Saw lead, each note scooping up from below",
       {"Scooping", "Bending", "Sliding", "Swooping", "Leaning", "Yearning", "Rising", "Curling"},
       {"Scoop", "Bend", "Swoop", "Curl", "Lilt", "Slur", "Lean", "Arc"},
       [](Patch& p) {
         // No glide is set, because the pitch movement belongs to the envelope below. A slide from
         // the previous note would mix with the scoop, which should start the same distance under
         // each note.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 7},
                   {"cutoff", 0.2},
                   {"emphasis", 3},
                   {"contour", 3.5},
                   {"decay", 5},
                   {"sustain", 7},
                   {"release", 1}});
         // The level is scaled by the amount. At 0.001 it reaches 1.0, the full -0.04 below the
         // note; by 0.7 of the pass, about 0.154 of the 0.22, it is down to 0.05, leaving -0.002.
         // kOnce plays the scoop a single time, where kLoop would repeat it under a held note. The
         // sign gives the direction, so the last option turns the scoop round with a plain 0.04.
         envelope(p, kPitch, -0.04, 0.22, kOnce, {{0.001, 1.0}, {0.7, 0.05}}, 0.0, 0.4);
         delay(p, 0.16, 0.3, 3);
       },
       {{"cutoff", 0.96}, {"mseg_amount", 0.024}, {"mseg_duration", 0.128}},
       {wave("Square lead", 3, "Saw lead"), vibrato(), drive(), hall(),
        set_option("long scoop", {{"mseg_duration", 0.5}}),
        set_option("scooping down from above", {{"mseg_amount", 0.04}}, "scooping up from below")}},
  };
}

}  // namespace korvel::bank
