// Pad: slow chords that fill the space, on the polyphonic modes and the
// eight-voice super saw, with long contours (release following decay),
// chorus, phaser and big reverbs; a filter sweep and a slow random motion
// drawn on the envelope's filter target, a trance gate on its volume
// target, noise breath, a resonant vowel and a low drone.
#include "tools/bank/recipe.hpp"

namespace korvel::bank {
namespace {

// Writes the five reverb values outright, so a base's own hall is replaced rather than deepened.
// It draws nothing from the Rng, and with no replaced phrase its tag is added at the end of the
// description.
Option big_hall() {
  return {"big hall", [](Patch& p, Rng&) { reverb(p, 0.35, 0.9, 5.0, 0.04); }};
}
// Division 8 is the dotted quarter and the last argument turns ping-pong on. The effects order is
// left alone, so the echo runs wherever the base has placed the delay.
Option wide_echo() {
  return {"wide echo", [](Patch& p, Rng&) { delay(p, 0.18, 0.45, 8, true); }};
}
// Adds to whatever attack the base and its jitter have reached. For Warm Strings, 5 with a jitter
// of 1.28 gives 3.72 to 6.28, and this moves it to between 4.22 and 7.48, before the clamp to the
// parameter's range.
Option slower() {
  return shift_option("slower", "attack", 0.5, 1.2);
}

}  // namespace

// Positions matter here. A design's place in the list enters the seed of its variations, and
// options are picked by index, so inserting or reordering either one changes the sounds generated
// from the same seed. A phrase that an option replaces must stand in the description letter for
// letter, capitals included, or the generator stops; the finished text with its tags may not pass
// 100 characters.
std::vector<Design> pad_designs() {
  return {
      {"Warm Strings",
       "string ensemble pad",
       "Detuned saws swell in like a string section, chorus and hall",
       {"Warm", "Lush", "Silken", "Golden", "Sweeping", "Amber", "Autumn", "Gentle"},
       {"Strings", "Ensemble", "Section", "Orchestra", "Quartet", "Bows", "Cellos", "Violas"},
       [](Patch& p) {
         // Parameters not listed keep their table defaults. The jitter below moves the cutoff from
         // -0.6 to between -1.4 and 0.2, and the darker option then takes off another 0.5 to 1.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 18},
                   {"cutoff", -0.6},
                   {"emphasis", 1},
                   {"contour", 2},
                   {"attack", 5},
                   {"decay", 7},
                   {"sustain", 8},
                   {"release", 1}});
         chorus(p, 0.5, 0.45, 0.7, 2);
         reverb(p, 0.3, 0.75, 3.5, 0.03);
         // All six kinds have to be listed, even those this base leaves alone, because the order
         // is stored as one permutation number. Delay stands before reverb for the wide echo
         // option, whose repeats then run into the hall.
         order(p, {kEq, kChorus, kPhaser, kInflator, kDelay, kReverb});
       },
       {{"cutoff", 0.8}, {"attack", 1.28}, {"detune", 9.6}},
       {slower(), wide_echo(), darker(), wave("Detuned squares", 3, "Detuned saws"),
        set_option("octave up", {{"octave", 3}})}},
      {"Choir of Saws",
       "huge super saw pad",
       "Eight super saw voices spread wide and washed in a large hall",
       {"Vast", "Heavenly", "Glowing", "Celestial", "Soaring", "Cathedral", "Boundless",
        "Luminous"},
       {"Choir", "Chorale", "Anthem", "Hymn", "Host", "Voices", "Psalm", "Canticle"},
       [](Patch& p) {
         // No waveform is given, since this mode is the super saw, and so no option here swaps the
         // wave. The wide detune leaves room for its jitter of 24: 16 to 64 before the clamp.
         apply(p, {{"mode", 1},
                   {"octave", 2},
                   {"detune", 40},
                   {"cutoff", -0.3},
                   {"emphasis", 1},
                   {"contour", 1},
                   {"attack", 5.5},
                   {"decay", 7},
                   {"sustain", 9},
                   {"release", 1}});
         // The base already has a large hall, so the options offer echo and phasing instead of the
         // big hall.
         reverb(p, 0.35, 0.85, 4.0, 0.04);
       },
       {{"detune", 24}, {"cutoff", 0.8}, {"attack", 1.28}},
       {wide_echo(),
        darker(),
        slower(),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.4, 0.1, 0.8, 700, 0.5); }}}},
      {"Glass Halo",
       "glassy ring-modulated shimmer",
       "Ring-modulated triangles high up, glassy, with ping-pong echo",
       {"Glass", "Frozen", "Crystal", "Pale", "Frosted", "Hollow", "Clear", "Polar"},
       {"Halo", "Prism", "Lantern", "Aurora", "Icicle", "Mirage", "Lens", "Window"},
       [](Patch& p) {
         // Octave 3 is what the description calls "high up"; the "lower down" option sets octave 2
         // and takes that phrase's place, so value and text must change together.
         apply(p, {{"mode", 5},
                   {"octave", 3},
                   {"waveform", 0},
                   {"detune", 30},
                   {"cutoff", 0.5},
                   {"emphasis", 1},
                   {"contour", 1},
                   {"attack", 4.5},
                   {"decay", 7},
                   {"sustain", 7},
                   {"release", 1}});
         // Tilt and bass are both at 0 dB, which leaves the two cut frequencies to do the work.
         eq(p, 0.0, 0.0, 160, 22000);  // the ring's difference tones stay out of the bass
         delay(p, 0.2, 0.45, 2, true);
         reverb(p, 0.3, 0.8, 3.5);
         // The delay feeds the reverb, so the ping-pong repeats are washed by the hall as well.
         // Neither the base nor its options switch the chorus on; it is listed to complete the
         // permutation.
         order(p, {kEq, kInflator, kPhaser, kDelay, kChorus, kReverb});
       },
       {{"detune", 24}, {"cutoff", 0.8}},
       {big_hall(), wave("Ring-modulated squares", 3, "Ring-modulated triangles"),
        set_option("lower down", {{"octave", 2}}, "high up")}},
      {"Rising Sweep",
       "filter sweep over the chord",
       "Resonant saws, the filter opening over four seconds",
       {"Rising", "Opening", "Blooming", "Waking", "Dawning", "Unfolding", "Climbing", "Growing"},
       {"Sweep", "Bloom", "Sunrise", "Dawn", "Flower", "Tide", "Ascent", "Reveal"},
       [](Patch& p) {
         // The cutoff starts far down to leave the envelope room to open it, and contour 0 leaves
         // that movement to the envelope alone. The cutoff has no jitter, so the sweep's starting
         // point changes only with the "deeper sweep" option.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 14},
                   {"cutoff", -2.6},
                   {"emphasis", 4.5},
                   {"contour", 0},
                   {"attack", 3.5},
                   {"decay", 7},
                   {"sustain", 9},
                   {"release", 1}});
         // One point is enough: the level starts at 0 and reaches 1 at 0.95 of the duration, 3.8
         // of the 4 seconds. Jitter moves the duration to between 3.6 and 4.4 seconds, still true
         // to "four seconds" in the text; the two-second option overwrites the jittered value and
         // changes the phrase with it.
         envelope(p, kFilter, 0.7, 4.0, kHold, {{0.95, 1.0}}, 0.0, 0.3);
         reverb(p, 0.28, 0.7, 3.0);
       },
       {{"emphasis", 1.92}, {"mseg_duration", 0.4}},
       {set_option("the filter opening over two seconds", {{"mseg_duration", 2.0}},
                   "the filter opening over four seconds"),
        wide_echo(), set_option("deeper sweep", {{"mseg_amount", 0.95}, {"cutoff", -3.2}}),
        set_option("resonant", {{"emphasis", 7}}), wave("Resonant squares", 3, "Resonant saws")}},
      {"Phase Drift Pad",
       "slowly phased squares",
       "Square pad with a slow deep phaser and a soft hall",
       {"Drifting", "Floating", "Wandering", "Hazy", "Dreaming", "Slow", "Swirling", "Vapour"},
       {"Drift", "Cloud", "Haze", "Current", "Daydream", "Nebula", "Mist", "Fog"},
       [](Patch& p) {
         // Waveform 3 is the square named in the description; the "Saw pad" option sets 2 and
         // rewrites the words "Square pad".
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 3},
                   {"detune", 15},
                   {"cutoff", -0.8},
                   {"emphasis", 1},
                   {"contour", 1.5},
                   {"attack", 5},
                   {"decay", 7},
                   {"sustain", 8},
                   {"release", 1}});
         // At 0.15 Hz one phaser cycle takes about 6.7 seconds. The jitter of 0.128 gives 0.022 to
         // 0.278 Hz, or roughly 45 down to 3.6 seconds a cycle, before the clamp; feedback ranges
         // from 0.23 to 0.87 in the same way.
         phaser(p, 0.6, 0.15, 0.9, 700, 0.55);
         reverb(p, 0.25, 0.7, 3.0);
         // The phaser comes before delay and reverb, so the echoes of the wide echo option repeat
         // the phased sound and are not phased again.
         order(p, {kEq, kInflator, kChorus, kPhaser, kDelay, kReverb});
       },
       {{"fx_phaser_rate", 0.128}, {"cutoff", 0.8}, {"fx_phaser_feedback", 0.32}},
       {wave("Saw pad", 2, "Square pad"), big_hall(), wide_echo()}},
      {"Breathing Air",
       "noise breath under a triangle pad",
       "Pink noise and triangles, a resonant filter on the LFO",
       {"Breathing", "Whispering", "Windy", "Sighing", "Drowsy", "Airy", "Rustling", "Hushing"},
       {"Air", "Breath", "Wind", "Lungs", "Exhale", "Gust", "Draft", "Bellows"},
       [](Patch& p) {
         // The filter needs filter_mod, a rate and a depth together before the LFO moves it. The
         // jitter keeps the idea intact: noise stays between 1.6 and 6.4 and depth between 1.4 and
         // 4.6, so neither reaches zero. Noise colour 1 is the pink of the description, and 0 the
         // white of the first option.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 0},
                   {"detune", 8},
                   {"noise", 4},
                   {"noise_color", 1},
                   {"cutoff", -1},
                   {"emphasis", 4},
                   {"contour", 1},
                   {"attack", 5},
                   {"decay", 7},
                   {"sustain", 8},
                   {"release", 1},
                   {"filter_mod", 1},
                   {"lfo_rate", 1.5},
                   {"mod_depth", 3}});
         reverb(p, 0.3, 0.8, 3.5);
       },
       {{"noise", 2.4}, {"lfo_rate", 0.96}, {"mod_depth", 1.6}},
       {set_option("White noise", {{"noise_color", 0}}, "Pink noise"), big_hall(),
        wave("and saws", 2, "and triangles")}},
      {"Trance Gate Pad",
       "super saw chopped by the envelope",
       "Super saw chords gated in sixteenths by the envelope",
       {"Pumping", "Gated", "Strobing", "Trance", "Throbbing", "Racing", "Pulsing", "Flickering"},
       {"Gate", "Pulse", "Strobe", "Chopper", "Heartbeat", "Flicker", "Shutter", "Motor"},
       [](Patch& p) {
         // The shortest attack and the highest sustain of the pads: the contour holds the chord
         // nearly flat so that the gate below shapes the volume.
         apply(p, {{"mode", 1},
                   {"octave", 2},
                   {"detune", 25},
                   {"cutoff", 0},
                   {"emphasis", 1.5},
                   {"contour", 1},
                   {"attack", 1},
                   {"decay", 6},
                   {"sustain", 10},
                   {"release", 1}});
         // Four pulses fill one pass of 0.5 seconds, each 0.125 seconds long, a sixteenth at 120
         // beats per minute. A pulse rises within 0.01, sags to 0.7 and closes at the quarter
         // mark. The fourth has no closing point of its own: the final argument, the level at the
         // ends, brings it to 0 where the loop starts again. A duration of 1.0 stretches the same
         // shape to eighths.
         envelope(p, kVolume, 0.9, 0.5, kLoop,
                  {{0.01, 1},
                   {0.18, 0.7},
                   {0.25, 0},
                   {0.26, 1},
                   {0.43, 0.7},
                   {0.5, 0},
                   {0.51, 1},
                   {0.68, 0.7},
                   {0.75, 0},
                   {0.76, 1},
                   {0.93, 0.7}},
                  0.0);
         // Division 3 is an eighth, the length of two gate pulses at 120 beats per minute, so the
         // repeats fall in step with the gate there.
         delay(p, 0.15, 0.3, 3, true);
         reverb(p, 0.2, 0.7, 2.5);
       },
       {{"detune", 16}, {"cutoff", 0.8}},
       {set_option("gated in eighths", {{"mseg_duration", 1.0}}, "gated in sixteenths"),
        set_option("softer gate", {{"mseg_amount", 0.5}}), darker()}},
      {"Deep Drone Pad",
       "dark low pad with resonance",
       "Low saws under a resonant closed filter, slow and dark",
       {"Deep", "Dark", "Sunken", "Abyssal", "Murky", "Brooding", "Shadow", "Midnight"},
       {"Drone", "Abyss", "Trench", "Cavern", "Depths", "Hollow", "Grotto", "Chasm"},
       [](Patch& p) {
         // Emphasis 6 with jitter 1.6 gives 4.4 to 7.6, and the cutoff stays between -2.4 and
         // -0.8, so variations remain both resonant and closed. The base sets no LFO values, which
         // is why the filter drift option brings target, rate and depth itself.
         apply(p, {{"mode", 0},
                   {"octave", 1},
                   {"waveform", 2},
                   {"detune", 14},
                   {"cutoff", -1.6},
                   {"emphasis", 6},
                   {"contour", 1.5},
                   {"attack", 6},
                   {"decay", 7.5},
                   {"sustain", 8},
                   {"release", 1}});
         reverb(p, 0.3, 0.9, 4.0, 0.05);
         // Calling this after the reverb does not place it after the reverb: these helpers only
         // write parameters, and fx_order alone decides the chain.
         eq(p, -2.0, 2.0, 30, 12000);
       },
       {{"cutoff", 0.8}, {"emphasis", 1.6}},
       {set_option("filter drift", {{"filter_mod", 1}, {"lfo_rate", 0.8}, {"mod_depth", 2}}),
        drive(), wave("Low squares", 3, "Low saws")}},
      {"Shimmer Veil",
       "airy high shimmer",
       "High triangles in a very long hall and ping-pong echo",
       {"Shimmering", "Airy", "Gossamer", "Ethereal", "Sparkling", "Weightless", "Silken", "Misty"},
       {"Veil", "Gauze", "Curtain", "Lace", "Feather", "Canopy", "Shroud", "Cloudlet"},
       [](Patch& p) {
         // Octave 3 stands behind the word "High"; the "Mid-range" option lowers it to 2 and
         // replaces that word.
         apply(p, {{"mode", 0},
                   {"octave", 3},
                   {"waveform", 0},
                   {"detune", 10},
                   {"cutoff", 0.5},
                   {"emphasis", 1},
                   {"contour", 1},
                   {"attack", 5},
                   {"decay", 7},
                   {"sustain", 8},
                   {"release", 1}});
         delay(p, 0.25, 0.5, 2, true);
         reverb(p, 0.4, 0.9, 5.0, 0.05);
         // The only pad with the delay after the reverb: the ping-pong repeats carry the hall's
         // tail with them, where the other orders send dry echoes into the hall. The chorus option
         // sits ahead of both.
         order(p, {kEq, kPhaser, kChorus, kInflator, kReverb, kDelay});
       },
       {{"cutoff", 0.8}, {"fx_reverb_decay", 1.6}},
       {wave("squares in", 3, "triangles in"),
        set_option("Mid-range", {{"octave", 2}}, "High"),
        {"chorus", [](Patch& p, Rng&) { chorus(p, 0.4, 0.3, 0.6); }}}},
      {"Evolving Motion",
       "slow random filter motion",
       "Slow random steps looped over the filter by the envelope",
       {"Evolving", "Shifting", "Restless", "Morphing", "Changing", "Turning", "Wavering",
        "Living"},
       {"Motion", "Tides", "Seasons", "Weather", "Orbit", "Cycle", "Migration", "Flux"},
       [](Patch& p) {
         // The moderate emphasis makes the filter's movement audible, and the small contour keeps
         // the note's own sweep from covering the random one.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 12},
                   {"cutoff", -1.6},
                   {"emphasis", 3.5},
                   {"contour", 0.5},
                   {"attack", 4.5},
                   {"decay", 7},
                   {"sustain", 8},
                   {"release", 1}});
         // The loop starts and ends at 0.2, so it joins without a jump, and passes 0.6 halfway,
         // after 1.75 seconds. Jitter gives 1.9 to 5.1 seconds, so the "Quicker random steps"
         // option at 1.5 is shorter than any jittered base.
         envelope(p, kFilter, 0.5, 3.5, kLoop, {{0.5, 0.6}}, 0.2);
         // Node 0 belongs to the start and node 1 to point 0, the two nodes this one-point
         // envelope uses. Wave 8 on the first is the random one that gives the motion its steps.
         // The envelope helper does not write node values, so they have to be set here.
         node(p, 0, 8, 0.6);
         node(p, 1, 1, 0.4);
         chorus(p, 0.35, 0.3, 0.6);
         reverb(p, 0.28, 0.75, 3.2);
       },
       {{"mseg_duration", 1.6}, {"cutoff", 0.8}},
       {set_option("Quicker random steps", {{"mseg_duration", 1.5}}, "Slow random steps"),
        wave("square wave", 3), big_hall()}},
      {"Vowel Pad",
       "resonant vowel-like pad",
       "Resonant filter swept slowly by the LFO, like a sung vowel",
       {"Vocal", "Singing", "Mouthed", "Humming", "Chanting", "Murmuring", "Crooning", "Sung"},
       {"Vowels", "Choir", "Aah", "Ooh", "Mantra", "Chant", "Hum", "Voices"},
       [](Patch& p) {
         // High emphasis makes the resonance sing, and the LFO moves it: the rate ranges from 0.2
         // to 1.8 and the cutoff from -1.54 to -0.26. The "held still" option only sets filter_mod
         // to 0, leaving rate and depth in place, and replaces the whole closing phrase so that
         // the text no longer mentions the LFO.
         apply(p, {{"mode", 0},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 10},
                   {"cutoff", -0.9},
                   {"emphasis", 6.5},
                   {"contour", 1},
                   {"attack", 4.5},
                   {"decay", 7},
                   {"sustain", 8},
                   {"release", 1},
                   {"filter_mod", 1},
                   {"lfo_rate", 1},
                   {"mod_depth", 2.5}});
         chorus(p, 0.3, 0.3, 0.5);
         reverb(p, 0.26, 0.7, 3.0);
       },
       {{"emphasis", 1.6}, {"lfo_rate", 0.8}, {"cutoff", 0.64}},
       {wave("shark wave", 1), wide_echo(),
        set_option("held still, like a sung vowel", {{"filter_mod", 0}},
                   "swept slowly by the LFO, like a sung vowel")}},
  };
}

}  // namespace korvel::bank
