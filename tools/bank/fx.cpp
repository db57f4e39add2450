// FX: sounds for effect and texture rather than tune: zaps and risers on
// the envelope's pitch target, wind from filtered noise, sirens from the
// LFO on the oscillators, the ladder filter pinging on its own, ring-mod
// clangs, alarms, a drone, glitches on the volume target, space echoes and
// bubbles.
#include "tools/bank/recipe.hpp"

namespace korvel::bank {
namespace {

Option space() {
  return {"space", [](Patch& p, Rng&) { reverb(p, 0.35, 0.9, 4.0, 0.05); }};
}
// The designs that offer this have a reverb in their recipe but no delay, so the echo adds to the
// sound without overriding one already there.
Option bounce() {
  return {"bouncing echo", [](Patch& p, Rng&) { delay(p, 0.25, 0.55, 5, true); }};
}

}  // namespace

// Rows are filled by position, and each recipe sets the voice before any envelope or effect.
// Movement comes from one of two places: the looped or single-pass envelope, aimed at pitch or
// volume, or the LFO, sent to the oscillators by osc_mod and to the filter by filter_mod. Sounds
// meant to last have a sustain of 10, while single strikes have 0.
std::vector<Design> fx_designs() {
  return {
      {"Laser Zap",
       "falling laser shot",
       "Resonant saw whose pitch falls several octaves in a flash",
       {"Laser", "Photon", "Plasma", "Blaster", "Ray", "Pulse Gun", "Phaser Beam", "Ion"},
       {"Zap", "Shot", "Bolt", "Burst", "Blast", "Streak", "Strike", "Zing"},
       [](Patch& p) {
         // Sustain 0 lets the note die by itself, so the shot ends even if the key stays down.
         apply(p, {{"mode", 6},
                   {"octave", 3},
                   {"waveform", 2},
                   {"cutoff", 0.5},
                   {"emphasis", 6},
                   {"contour", 3},
                   {"decay", 4.2},
                   {"sustain", 0},
                   {"release", 1}});
         // The pitch jumps to the top within 0.001 of 0.35 seconds and falls back to the played
         // note by the end. The option "rises" makes the amount negative, so the same shape starts
         // below the note and climbs to it. "Over a second" stretches the fall to 1.2 seconds.
         envelope(p, kPitch, 0.5, 0.35, kOnce, {{0.001, 1.0}}, 0.0, -0.6);
         delay(p, 0.32, 0.55, 5, true);
       },
       {{"mseg_duration", 0.24}, {"mseg_amount", 0.24}, {"emphasis", 2.4}},
       {set_option("rises", {{"mseg_amount", -0.4}}, "falls"),
        wave("Resonant square", 3, "Resonant saw"), space(),
        set_option("over a second", {{"mseg_duration", 1.2}}, "in a flash")}},
      {"Slow Riser",
       "build-up riser",
       "Saw and noise rising two octaves over three seconds",
       {"Rising", "Building", "Climbing", "Mounting", "Surging", "Swelling", "Tense", "Lifting"},
       {"Riser", "Build", "Uplift", "Ramp", "Launch", "Takeoff", "Ascent", "Countdown"},
       [](Patch& p) {
         // Noise at 4 is mixed with the saw. Sustain 10 matters here, because the pitch takes
         // three seconds to climb and a fading note would be gone before the top.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"detune", 20},
                   {"noise", 4},
                   {"cutoff", 0},
                   {"emphasis", 3},
                   {"contour", 2},
                   {"attack", 3},
                   {"decay", 6},
                   {"sustain", 10},
                   {"release", 1}});
         // The top is reached at 0.98 of 3 seconds, about 2.94, and kHold keeps the pitch there
         // for as long as the note lasts. The falling option turns the amount from 0.5 to -0.5,
         // which mirrors the movement.
         envelope(p, kPitch, 0.5, 3.0, kHold, {{0.98, 1.0}}, 0.0, 0.4);
         reverb(p, 0.3, 0.8, 3.0);
       },
       {{"noise", 3.2}, {"detune", 16}, {"mseg_duration", 1.28}},
       {set_option("falling", {{"mseg_amount", -0.5}}, "rising"),
        bounce(),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.5, 0.8, 0.8, 1000, 0.6); }}}},
      {"Wind Tunnel",
       "wind from resonant noise",
       "Noise in a resonant filter swept by the LFO, howling",
       {"Howling", "Cold", "Desert", "Arctic", "Storm", "Moaning", "Rushing", "Bleak"},
       {"Wind", "Gale", "Tunnel", "Blizzard", "Squall", "Draught", "Sirocco", "Cyclone"},
       [](Patch& p) {
         // Noise at 10 with a high emphasis of 8 makes the filter whistle at its cutoff, so the
         // pitch of the howl is the cutoff's, and the LFO moves it slowly through filter_mod. The
         // pink option swaps the capitalized word "Noise" that opens the description.
         apply(p, {{"mode", 6},
                   {"octave", 0},
                   {"waveform", 0},
                   {"noise", 10},
                   {"cutoff", -1.4},
                   {"emphasis", 8},
                   {"contour", 1},
                   {"attack", 3},
                   {"decay", 6},
                   {"sustain", 10},
                   {"release", 1},
                   {"filter_mod", 1},
                   {"lfo_rate", 1},
                   {"mod_depth", 6}});
         reverb(p, 0.3, 0.8, 3.5);
       },
       {{"lfo_rate", 0.96}, {"mod_depth", 3.2}, {"emphasis", 1.6}},
       {set_option("Pink noise", {{"noise_color", 1}}, "Noise"),
        space(),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.5, 0.2, 0.9, 900, 0.7); }}}},
      {"Siren Call",
       "siren from the LFO",
       "Square wave swung by the LFO on the oscillators",
       {"Wailing", "Alarming", "Urgent", "Distant", "Night", "Police", "Blaring", "Warning"},
       {"Siren", "Alert", "Klaxon", "Patrol", "Call", "Signal", "Beacon", "Horn"},
       [](Patch& p) {
         // With osc_mod at 1 the LFO bends the pitch, unlike the designs that set filter_mod and
         // move the filter. The slow wail and fast warble options both write lfo_rate, 2 and 6
         // against 3.5 here, so a sound can hold only one of them.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 3},
                   {"cutoff", 0.8},
                   {"emphasis", 1},
                   {"contour", 1},
                   {"decay", 5},
                   {"sustain", 10},
                   {"release", 1},
                   {"osc_mod", 1},
                   {"lfo_rate", 3.5},
                   {"mod_depth", 7}});
         reverb(p, 0.25, 0.7, 2.5);
       },
       {{"lfo_rate", 1.6}, {"mod_depth", 2.4}},
       {wave("Saw wave", 2, "Square wave"), bounce(), set_option("slow wail", {{"lfo_rate", 2}}),
        set_option("fast warble", {{"lfo_rate", 6}}), set_option("high siren", {{"octave", 3}})}},
      {"Resonant Ping",
       "the filter struck into ringing",
       "The ladder filter at full emphasis, struck to ring",
       {"Sonar", "Pinging", "Radar", "Deep Sea", "Echoing", "Submarine", "Probing", "Metallic"},
       {"Ping", "Sonar", "Blip", "Ping Pong", "Droplet", "Signal", "Echo", "Pulse"},
       [](Patch& p) {
         // Near full emphasis a ladder filter rings by itself, so the filter is the voice here and
         // the triangle mostly strikes it. Cutoff and contour set the pitch of the ring, which is
         // why their amounts below are small, 0.4 and 0.6, and the ring stays within hearing.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 0},
                   {"cutoff", -0.4},
                   {"emphasis", 10},
                   {"contour", 2.2},  // the ring starts well under 20 kHz
                   {"decay", 2.2},
                   {"sustain", 0},
                   {"release", 1}});
         delay(p, 0.3, 0.5, 2, true);
         reverb(p, 0.25, 0.8, 3.0);
         // The reverb comes before the delay, so each echo repeats the ping along with its tail.
         order(p, {kEq, kInflator, kChorus, kPhaser, kReverb, kDelay});
       },
       {{"cutoff", 0.4}, {"decay", 0.8}, {"contour", 0.6}},
       {set_option("lower", {{"octave", 1}}), space(), set_option("long ring", {{"decay", 4}})}},
      {"Clang Metal",
       "ring-mod metal clang",
       "Widely detuned squares ring-modulated into a metallic clang",
       {"Clanging", "Iron", "Scrap", "Factory", "Hammered", "Rusted", "Industrial", "Jangling"},
       {"Clang", "Anvil", "Sheet Metal", "Pipe", "Girder", "Cymbal", "Gong", "Hammer"},
       [](Patch& p) {
         // A detune of 70 is the widest in these tables. Ring modulation turns that gap into sum
         // and difference tones that fit no scale, which the ear takes for metal.
         apply(p, {{"mode", 4},
                   {"octave", 3},
                   {"waveform", 3},
                   {"detune", 70},
                   {"cutoff", 1},
                   {"emphasis", 2},
                   {"contour", 3},
                   {"decay", 4},
                   {"sustain", 0},
                   {"release", 1}});
         reverb(p, 0.35, 0.6, 2.5);
         // The low edge at 200 keeps the low difference tones out of the clang, much as the 160 in
         // Bell Cascade does for the bells.
         eq(p, 2.0, 0.0, 200, 16000);
       },
       {{"detune", 32}, {"decay", 1.6}, {"cutoff", 0.96}},
       {wave("Widely detuned saws", 2, "Widely detuned squares"), bounce(),
        set_option("low clang", {{"octave", 2}})}},
      {"Alarm Steps",
       "stepping alarm",
       "Pitch stepping up and down on a looped envelope, an alarm",
       {"Beeping", "Stepping", "Robot", "Frantic", "Digital", "Nervous", "Busy", "Chirping"},
       {"Alarm", "Beeper", "Robot", "Signal", "Chirp", "Klaxon", "Droid", "Warning"},
       [](Patch& p) {
         // Sustain 10 keeps the level up, so the steps are heard as changes of pitch and not as
         // separate fading notes.
         apply(p, {{"mode", 6},
                   {"octave", 3},
                   {"waveform", 3},
                   {"cutoff", 1},
                   {"emphasis", 1},
                   {"contour", 1},
                   {"decay", 5},
                   {"sustain", 10},
                   {"release", 1}});
         // The points come in pairs 0.001 apart, which makes a square step out of sloped segments.
         // In a loop of 0.5 seconds the pitch stays up for about 0.25 and down for about 0.25, and
         // each edge takes half a millisecond. The fast option shortens the loop to 0.15 seconds,
         // about 0.075 a step.
         envelope(p, kPitch, 0.1, 0.5, kLoop, {{0.001, 1}, {0.5, 1}, {0.501, 0}, {0.999, 0}}, 0.0);
         delay(p, 0.15, 0.3, 3);
       },
       {{"mseg_duration", 0.32}, {"mseg_amount", 0.064}},
       {set_option("fast", {{"mseg_duration", 0.15}}), wave("thin pulse", 5), space(),
        set_option("slow", {{"mseg_duration", 0.9}}), set_option("lower", {{"octave", 2}}),
        set_option("wide steps", {{"mseg_amount", 0.25}})}},
      {"Dark Drone",
       "low evolving drone",
       "Low super saw, a resonant filter drifting on the LFO",
       {"Dark", "Ominous", "Menacing", "Ancient", "Buried", "Cosmic", "Endless", "Looming"},
       {"Drone", "Monolith", "Void", "Catacomb", "Engine Room", "Black Hole", "Hum", "Crypt"},
       [](Patch& p) {
         // No waveform is set, as mode 1 is the super saw. The LFO runs at 0.8 with a depth of
         // 2.5, so the filter drifts rather than wobbles, and attack 3 with sustain 10 lets the
         // sound swell in and stay.
         apply(p, {{"mode", 1},
                   {"octave", 1},
                   {"detune", 30},
                   {"cutoff", -1.8},
                   {"emphasis", 6},
                   {"contour", 1},
                   {"attack", 3},
                   {"decay", 6.5},
                   {"sustain", 10},
                   {"release", 1},
                   {"filter_mod", 1},
                   {"lfo_rate", 0.8},
                   {"mod_depth", 2.5}});
         // Zero gains and edges at 20 and 22000 leave the tone nearly as it was; the equalizer is
         // on for the output gain below.
         eq(p, 0.0, 0.0, 20, 22000);
         p.set("fx_eq_output", 4);  // lifted to the bank's loudness
         reverb(p, 0.35, 0.9, 5.0, 0.05);
       },
       {{"detune", 24}, {"cutoff", 0.8}, {"lfo_rate", 0.8}},
       {drive(),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.5, 0.05, 1.0, 400, 0.6); }},
        set_option("lower still", {{"octave", 0}})}},
      {"Glitch Stutter",
       "stuttering glitches",
       "Saw chopped into uneven steps by the envelope's volume",
       {"Glitchy", "Broken", "Stuttering", "Corrupt", "Buggy", "Jittery", "Scrambled", "Bitten"},
       {"Stutter", "Glitch", "Fault", "Error", "Skip", "Dropout", "Crackle", "Bug"},
       [](Patch& p) {
         // A steady saw with sustain 10 gives the volume envelope something constant to cut up.
         // With a fading note the later chops would vanish.
         apply(p, {{"mode", 6},
                   {"octave", 2},
                   {"waveform", 2},
                   {"cutoff", 0.5},
                   {"emphasis", 3},
                   {"contour", 2},
                   {"decay", 5},
                   {"sustain", 10},
                   {"release", 1}});
         // The points at 0.3 and 0.6 of 0.25 seconds split the loop into parts of 75, 75 and 100
         // milliseconds, which is why the stutter sounds uneven. At the slower setting of 0.6
         // seconds they become 180, 180 and 240.
         envelope(p, kVolume, 1.0, 0.25, kLoop, {{0.3, 0.7}, {0.6, 0.3}}, 0.5);
         // These three calls shape the envelope laid out just above, so they have to follow it.
         node(p, 0, 7, 1.0);
         node(p, 1, 8, 1.0);
         node(p, 2, 5, 1.0);
         delay(p, 0.2, 0.4, 5, true);
       },
       {{"mseg_duration", 0.16}, {"cutoff", 0.96}},
       {wave("Square", 3, "Saw"),
        set_option("slower", {{"mseg_duration", 0.6}}),
        {"phased", [](Patch& p, Rng&) { phaser(p, 0.5, 2.0, 0.8, 1500, 0.5); }}}},
      {"Space Echoes",
       "short blips in long echoes",
       "Square blips thrown into a wobbling diffuse echo",
       {"Space", "Orbital", "Lunar", "Stellar", "Galactic", "Alien", "Satellite", "Astral"},
       {"Echoes", "Transmission", "Beacon", "Relay", "Telemetry", "Probe", "Station", "Capsule"},
       [](Patch& p) {
         // Decay 2 and sustain 0 keep the blip short, which leaves room for the echoes to be
         // heard.
         apply(p, {{"mode", 6},
                   {"octave", 3},
                   {"waveform", 3},
                   {"cutoff", 0.5},
                   {"emphasis", 2},
                   {"contour", 3},
                   {"decay", 2},
                   {"sustain", 0},
                   {"release", 1}});
         delay(p, 0.45, 0.55, 2, true);
         // This comes after delay(), so its wow, diffusion and high limit have the last word over
         // anything that call sets. The tape drive option adds to the same group of settings.
         apply(p, {{"fx_delay_wow", 0.6}, {"fx_delay_diffusion", 0.5}, {"fx_delay_high", 5000}});
         reverb(p, 0.3, 0.8, 3.0);
         // With the delay before the reverb, each repeat goes through the hall and the echoes blur
         // together as they fade.
         order(p, {kEq, kInflator, kPhaser, kChorus, kDelay, kReverb});
       },
       {{"fx_delay_feedback", 0.06}, {"fx_delay_wow", 0.48}},
       {wave("Triangle blips", 0, "Square blips"),
        set_option("tape drive", {{"fx_delay_drive", 0.5}}),
        set_option("quarter echoes", {{"fx_delay_div_l", 1}})}},
      {"Bubble Burst",
       "bubbling filter",
       "Fast LFO on a resonant filter over a high triangle, bubbling",
       {"Bubbling", "Fizzy", "Boiling", "Gurgling", "Liquid", "Popping", "Sparkling", "Frothy"},
       {"Bubbles", "Fizz", "Brew", "Cauldron", "Soda", "Foam", "Spring", "Geyser"},
       [](Patch& p) {
         // The bubbling is the LFO sweeping a resonant filter at a rate of 8, so emphasis and
         // depth have to stay high for it to be heard. The slower option sets 5.5 and replaces the
         // words "Fast LFO" at the start of the description.
         apply(p, {{"mode", 6},
                   {"octave", 3},
                   {"waveform", 0},
                   {"cutoff", 0},
                   {"emphasis", 7},
                   {"contour", 2},
                   {"decay", 3},
                   {"sustain", 4},
                   {"release", 1},
                   {"filter_mod", 1},
                   {"lfo_rate", 8},
                   {"mod_depth", 6}});
         reverb(p, 0.25, 0.6, 2.0);
       },
       {{"lfo_rate", 1.6}, {"mod_depth", 3.2}, {"emphasis", 1.6}},
       {wave("a high square", 3, "a high triangle"), bounce(),
        set_option("Slower LFO", {{"lfo_rate", 5.5}}, "Fast LFO")}},
  };
}

}  // namespace korvel::bank
