// Key: chords under the hands, on the polyphonic modes (four voices, eight
// in the super saw): plucks, an organ, a tine piano with tremolo drawn on
// the envelope's volume target, clav, ring bells, brass stabs, a bright
// harpsichord, super-saw stabs, mallets, gated chords and soft squares.
#include "tools/bank/recipe.hpp"

namespace korvel::bank {
namespace {

// The random source is left unnamed, so this option adds the same small reverb each time it is
// picked. The organ, the clav and the gated chords offer it, and none of them sets a reverb of its
// own; check for that before offering it elsewhere.
Option room() {
  return {"room", [](Patch& p, Rng&) { reverb(p, 0.18, 0.35, 1.4, 0.01); }};
}
// Offered to designs whose base lambda leaves the chorus alone, so there are no earlier chorus
// settings for it to disturb.
Option ensemble() {
  return {"ensemble", [](Patch& p, Rng&) { chorus(p, 0.4, 0.6, 0.7, 2); }};
}
// The 3 is the note value that the name calls an eighth, and true makes the repeats ping-pong.
// Change the number and the name has to change with it.
Option eighth_echo() {
  return {"eighth echo", [](Patch& p, Rng&) { delay(p, 0.18, 0.3, 3, true); }};
}

}  // namespace

// An entry holds a name, a short tag, a sentence, two word lists, the base lambda, numbers keyed
// by parameter, and the options. The base lambda gets no random source, so a design starts from
// the same settings each time. Where wave() or set_option() has a closing phrase, that phrase
// stands word for word in the design's sentence: with "Square chords" for "Saw chords" the first
// one reads "Square chords plucked by the filter with a small room". Edit a sentence and its
// options together, or the match is lost.
std::vector<Design> key_designs() {
  return {
      {"Felt Pluck Keys",
       "soft plucked chords",
       "Saw chords plucked by the filter with a small room",
       {"Felt", "Soft", "Muted", "Tender", "Woolly", "Cosy", "Quiet", "Mellow"},
       {"Keys", "Hammers", "Plucks", "Strings", "Dampers", "Touch", "Upright", "Parlour"},
       [](Patch& p) {
         // Sustain 0 lets the envelope fall all the way while the keys are still held, so decay
         // 3.6 sets the length of the pluck. The low cutoff leaves it to the contour of 6 to open
         // the filter at the strike and let it close again.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 9},
                   {"cutoff", -1.4},
                   {"emphasis", 2},
                   {"contour", 6},
                   {"decay", 3.6},
                   {"sustain", 0},
                   {"release", 1}});
         reverb(p, 0.2, 0.4, 1.6, 0.01);
       },
       {{"cutoff", 0.8}, {"contour", 2.4}, {"decay", 1.28}},
       {wave("Square chords", 3, "Saw chords"), ensemble(), eighth_echo(), brighter(), darker()}},
      {"Drawbar Organ",
       "sustained organ chords",
       "Square organ, chorus and phaser turning like a rotor",
       {"Gospel", "Chapel", "Smoky", "Sunday", "Tonewheel", "Humming", "Barroom", "Churchy"},
       {"Organ", "Drawbars", "Console", "Manual", "Stops", "Pipes", "Harmonium", "Choir Loft"},
       [](Patch& p) {
         // An organ holds its level while the key is down: attack 0 and release 0 switch the chord
         // on and off, and sustain 10 leaves the decay nothing to fall to. Contour 0 keeps the
         // envelope off the filter, so the movement has to come from the effects below.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 3},
                   {"detune", 5},
                   {"cutoff", 1.6},
                   {"emphasis", 0},
                   {"contour", 0},
                   {"attack", 0},
                   {"decay", 2},
                   {"sustain", 10},
                   {"release", 0}});
         // Chorus and phaser make the rotor between them. The slow rotor option therefore sets
         // both rates, 0.25 and 0.2; slowing one alone would leave the other turning at its old
         // speed.
         chorus(p, 0.45, 0.9, 0.5, 2);
         phaser(p, 0.3, 0.7, 0.4, 1500, 0.2);
         // The list names the whole chain, all six effects once, including those this base does
         // not set up, because an option may still need their place. With the reverb last, the
         // room option surrounds the finished rotor sound.
         order(p, {kEq, kInflator, kChorus, kPhaser, kDelay, kReverb});
       },
       {{"cutoff", 0.96}, {"fx_chorus_rate", 0.64}},
       {wave("Thin pulse organ", 5, "Square organ"), wave("Triangle organ", 0, "Square organ"),
        room(), drive(),
        set_option("slow rotor", {{"fx_chorus_rate", 0.25}, {"fx_phaser_rate", 0.2}})}},
      {"Tine Piano",
       "electric piano with tremolo",
       "Triangle tines with chorus and an envelope tremolo",
       {"Tine", "Dreamy", "Seventies", "Mellow", "Glowing", "Velvet", "Smooth", "Lazy"},
       {"Piano", "Tines", "Keys", "Reeds", "Lounge", "Suitcase", "Stage", "Ballad"},
       [](Patch& p) {
         // Sustain 1.5 is low but not zero: a held chord dies down through the long decay to a
         // faint level, which still leaves the tremolo something to move.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 0},
                   {"detune", 5},
                   {"cutoff", 0},
                   {"emphasis", 1},
                   {"contour", 4},
                   {"decay", 5.5},
                   {"sustain", 1.5},
                   {"release", 1}});
         // The 0.35 and 0.2 are what the options reach as mseg_amount and mseg_duration: the
         // depth, and the length of one pass, which kLoop repeats. The deep tremolo raises the
         // depth to 0.6. The option without tremolo clears mseg_enable, so it has to act after
         // this call.
         envelope(p, kVolume, 0.35, 0.2, kLoop, {}, 0.0);
         node(p, 0, 1, 1.0);
         // This chorus stays when the tremolo is switched off. That is why the option's phrase,
         // "with chorus, no tremolo", names it again: the words it replaces mention both.
         chorus(p, 0.35, 0.5, 0.5, 2);
         reverb(p, 0.14, 0.4, 1.5);
       },
       {{"cutoff", 0.8}, {"decay", 1.28}, {"mseg_duration", 0.096}},
       {set_option("with chorus, no tremolo", {{"mseg_enable", 0}},
                   "with chorus and an envelope tremolo"),
        set_option("deep tremolo", {{"mseg_amount", 0.6}}), eighth_echo(), drive(),
        wave("Shark wave tines", 1, "Triangle tines"),
        set_option("bright tines", {{"cutoff", 1.2}})}},
      {"Clav Funk",
       "percussive clavinet chords",
       "Thin pulse with a resonant snap and a phaser",
       {"Funky", "Wah", "Twangy", "Chicken", "Plucky", "Snappy", "Nasal", "Clucky"},
       {"Clav", "Strum", "Riff", "Chop", "Lick", "Scratch", "Comping", "Jab"},
       [](Patch& p) {
         // Emphasis 5 makes a peak at the cutoff and contour 5.5 sweeps it down through the thin
         // pulse, which is the snap. Sustain 1 lets the chord fall nearly away and release 0 ends
         // it with the key. The auto-wah option adds a second mover to the same filter, the LFO.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 5},
                   {"detune", 4},
                   {"cutoff", -1},
                   {"emphasis", 5},
                   {"contour", 5.5},
                   {"decay", 2.5},
                   {"sustain", 1},
                   {"release", 0}});
         phaser(p, 0.4, 0.5, 0.6, 1200, 0.4);
         // Short and thin, the snap is little louder than the VCA's slow
         // step at each key; the low cut keeps that thump far under it.
         eq(p, 0.0, 0.0, 40, 22000);
       },
       {{"cutoff", 0.8}, {"emphasis", 2.4}, {"decay", 0.8}},
       {wave("Quarter pulse", 4, "Thin pulse"), room(), drive(),
        set_option("auto-wah", {{"filter_mod", 1}, {"lfo_rate", 4.5}, {"mod_depth", 3}})}},
      {"Ring Bells",
       "inharmonic bell chords",
       "Ring-modulated triangles that ring out like small bells",
       {"Tiny", "Sparkling", "Frosty", "Silver", "Distant", "Jingling", "Starlit", "Twinkling"},
       {"Bells", "Chimes", "Glockens", "Carols", "Tinsel", "Music Box", "Charms", "Sleigh"},
       [](Patch& p) {
         // Ring modulation yields the sum and the difference of its inputs: tones at 400 and 412
         // Hz give 812 and 12 Hz. So detune shapes the clang of the bell here, not a gentle
         // beating. Bring it near 0 and the sum settles on a plain octave, and the inharmonic
         // colour goes.
         apply(p, {{"mode", 5},
                   {"octave", 3},
                   {"waveform", 0},
                   {"detune", 50},
                   {"cutoff", 1.5},
                   {"emphasis", 0},
                   {"contour", 2},
                   {"decay", 6},
                   {"sustain", 0},
                   {"release", 1}});
         // The low bells option drops the octave from 3 to 2 but keeps this cut at 160, so more of
         // the sound then falls below it.
         eq(p, 0.0, 0.0, 160, 22000);  // the ring's difference tones stay out of the bass
         reverb(p, 0.3, 0.7, 2.8);
         // The delay stands after the reverb, so the eighth echo option repeats each bell together
         // with its tail.
         order(p, {kEq, kChorus, kInflator, kPhaser, kReverb, kDelay});
       },
       {{"detune", 32}, {"decay", 1.6}, {"cutoff", 0.8}},
       {wave("Ring-modulated squares", 3, "Ring-modulated triangles"), eighth_echo(),
        set_option("low bells", {{"octave", 2}}), ensemble()}},
      {"Brass Stabs",
       "punchy brass section stabs",
       "Saw chords with a quick brassy swell of the filter",
       {"Punchy", "Brassy", "Big Band", "Swinging", "Hot", "Shouting", "Bold", "Loud"},
       {"Stabs", "Section", "Hits", "Blasts", "Horns", "Brass", "Shots", "Punches"},
       [](Patch& p) {
         // Attack 0.8 opens the filter over a moment instead of at once, and that is the swell;
         // contour 5.5 sets how far it opens, and sustain 6 keeps part of it while the chord is
         // held. The slow option changes the attack alone, to 2.5, about three times the setting.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 10},
                   {"cutoff", -0.8},
                   {"emphasis", 1.5},
                   {"contour", 5.5},
                   {"attack", 0.8},
                   {"decay", 4},
                   {"sustain", 6},
                   {"release", 1}});
         reverb(p, 0.14, 0.5, 1.8);
       },
       {{"cutoff", 0.8}, {"attack", 0.64}, {"contour", 1.92}},
       {ensemble(), drive(), wave("Quarter pulse chords", 4, "Saw chords"), darker(),
        set_option("slow brassy swell", {{"attack", 2.5}}, "quick brassy swell")}},
      {"Bright Harpsi",
       "bright plucked harpsichord",
       "Quarter pulse plucked bright and short, tilted up by the EQ",
       {"Baroque", "Courtly", "Bright", "Crisp", "Glittering", "Ornate", "Gilded", "Dancing"},
       {"Harpsi", "Virginal", "Spinet", "Quill", "Minuet", "Gavotte", "Courtyard", "Salon"},
       [](Patch& p) {
         // With sustain 0 a held note dies by itself, and with release 0 a key let go stops it at
         // once. The lute stop option lowers the cutoff from 1 to -0.4 but raises the contour from
         // 3 to 5, so the strike still opens the filter and the note then closes to a duller tone.
         apply(p, {{"mode", 0},
                   {"octave", 3},
                   {"waveform", 4},
                   {"detune", 6},
                   {"cutoff", 1},
                   {"emphasis", 1},
                   {"contour", 3},
                   {"decay", 3.2},
                   {"sustain", 0},
                   {"release", 0}});
         eq(p, 3.0, -2.0, 90, 18000);
         reverb(p, 0.16, 0.4, 1.6, 0.01);
         // The EQ comes first, so the reverb receives the tone already tilted and cut. The chorus
         // sits behind the reverb, so the ensemble option sways the tail as well as the strings.
         order(p, {kEq, kReverb, kInflator, kPhaser, kChorus, kDelay});
       },
       {{"cutoff", 0.8}, {"decay", 0.96}},
       {wave("Thin pulse", 5, "Quarter pulse"), ensemble(),
        set_option("lute stop", {{"cutoff", -0.4}, {"contour", 5}})}},
      {"Saw Stack Stab",
       "super saw chord stabs",
       "Super saw chords cut short by the filter, with echo",
       {"Stacked", "Rave", "Neon", "Club", "Electric", "Laser", "Warehouse", "Strobe"},
       {"Stab", "Chord Hit", "Blast", "Shot", "Flash", "Jolt", "Spark", "Zing"},
       [](Patch& p) {
         // No waveform is given and no wave() option offered, unlike the other key designs; the
         // colour comes from the super saw mode and its detune. Sustain 2 is what cuts the stab
         // short, and the option "held by the filter" changes just that, to 6.
         apply(p, {{"mode", 1},
                   {"octave", 2},
                   {"detune", 22},
                   {"cutoff", -0.6},
                   {"emphasis", 2},
                   {"contour", 5},
                   {"decay", 3},
                   {"sustain", 2},
                   {"release", 1}});
         // The base already has the eighth-note ping-pong, with the same 3 and true as
         // eighth_echo(), so that option is not in this design's list.
         delay(p, 0.2, 0.35, 3, true);
         reverb(p, 0.15, 0.6, 2.0);
       },
       {{"detune", 16}, {"cutoff", 0.96}, {"decay", 0.96}},
       {drive(),
        set_option("held by the filter", {{"sustain", 6}}, "cut short by the filter"),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.35, 0.3, 0.7, 800, 0.5); }}}},
      {"Wood Mallet",
       "resonant mallet hits",
       "Triangle struck through a resonant filter, like a wooden mallet",
       {"Wooden", "Hollow", "Tropical", "Island", "Knocking", "Dry", "Teak", "Bamboo"},
       {"Mallet", "Marimba", "Kalimba", "Xylo", "Log Drum", "Balafon", "Block", "Slats"},
       [](Patch& p) {
         // Detune 0 avoids the slow beating that detuned oscillators bring, which would blur so
         // short a note. The knock comes from the filter: emphasis 5.2 rings at the cutoff while
         // the envelope, with sustain 0, dies away in a short decay.
         apply(p, {{"mode", 0},
                   {"octave", 3},
                   {"waveform", 0},
                   {"detune", 0},
                   {"cutoff", -0.6},
                   {"emphasis", 5.2},
                   {"contour", 4},
                   {"decay", 2.2},
                   {"sustain", 0},
                   {"release", 1}});
         reverb(p, 0.14, 0.35, 1.2, 0.01);
       },
       // More emphasis sharpens the strike until its peak keeps the
       // sound under the bank's loudness.
       {{"emphasis", 0.4}, {"decay", 0.8}, {"cutoff", 0.8}},
       {set_option("low mallets", {{"octave", 2}}), eighth_echo(), wave("Square", 3, "Triangle")}},
      {"Gated Chords",
       "rhythmic gated chords",
       "Saw chords chopped into sixteenths by the envelope",
       {"Gated", "Chopped", "Stuttering", "Pulsing", "Trancey", "Sliced", "Choppy", "Ticking"},
       {"Chords", "Gate", "Slices", "Pulse", "Ladder", "Shutter", "Blinds", "Strobe"},
       [](Patch& p) {
         // Sustain 8 keeps the chord strong underneath the gate. If it died away like a pluck, the
         // later slices would fade and the rhythm with them.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 12},
                   {"cutoff", 0},
                   {"emphasis", 2},
                   {"contour", 2},
                   {"decay", 4},
                   {"sustain", 8},
                   {"release", 1}});
         // Points are a position within the pass and a level. The gate opens at 0.01, holds to 0.2
         // and is shut by 0.26; adding 0.5 gives the second gate at 0.51, 0.7 and 0.76. The point
         // at 0.5 holds the gap closed, or the level would creep up from 0.26 onwards. Two gates
         // share one pass, so doubling the duration from 0.5 to 1.0 turns sixteenths into eighths.
         // The short ramps avoid the clicks of instant jumps.
         envelope(p, kVolume, 1.0, 0.5, kLoop,
                  {{0.01, 1}, {0.2, 1}, {0.26, 0}, {0.5, 0}, {0.51, 1}, {0.7, 1}, {0.76, 0}}, 0.0);
         delay(p, 0.15, 0.3, 5);
       },
       {{"cutoff", 0.8}, {"mseg_duration", 0.16}},
       {set_option("chopped into eighths", {{"mseg_duration", 1.0}}, "chopped into sixteenths"),
        wave("Square chords", 3, "Saw chords"), ensemble(), room()}},
      {"Velvet Square Keys",
       "soft square chords",
       "Square chords with a soft onset and chorus, round and warm",
       {"Velvet", "Satin", "Plush", "Dusky", "Amber", "Honeyed", "Rosy", "Candle"},
       {"Squares", "Keys", "Chords", "Blocks", "Pillows", "Cushion", "Drift", "Glow"},
       [](Patch& p) {
         // Attack 0.5 takes the edge off the onset, and sustain 5 lets a held chord settle at a
         // middle level instead of dying. The filter wobble option uses the LFO as the clav's
         // auto-wah does, but at half the depth, 1.5 against 3, so the chords stay soft.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 3},
                   {"detune", 10},
                   {"cutoff", -1},
                   {"emphasis", 1},
                   {"contour", 3},
                   {"attack", 0.5},
                   {"decay", 4},
                   {"sustain", 5},
                   {"release", 1}});
         chorus(p, 0.35, 0.4, 0.6, 2);
         reverb(p, 0.16, 0.5, 2.0);
       },
       {{"cutoff", 0.8}, {"decay", 1.28}, {"sustain", 2.4}},
       {wave("Triangle chords", 0, "Square chords"), eighth_echo(), brighter(),
        set_option("filter wobble", {{"filter_mod", 1}, {"lfo_rate", 3.5}, {"mod_depth", 1.5}})}},
  };
}

}  // namespace korvel::bank
