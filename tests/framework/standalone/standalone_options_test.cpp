// The standalone host's command line: defaults, every option's forms, the
// back-end given as the parser's default, and refused values.
#include <gtest/gtest.h>

#include <functional>

#include "framework/standalone/options.hpp"

namespace fw::standalone {
namespace {

// The help starts with the first and third strings on one line and the second on the next; the
// last one is the command name in the usage line.
const ProgramInfo kProgram{"Korvel", "VELLANOR", "0.2.2", "korvel_standalone"};

// The arguments do not include the program's own name, so the first one is already an option. The
// fallback is the back-end used when none is named.
ParseResult parse(std::vector<std::string> args, Backend fallback = Backend::alsa) {
  return parse_options(args, kProgram, fallback);
}

TEST(StandaloneOptions, DefaultsWithoutArguments) {
  const ParseResult r = parse({});
  // Options are present only when parsing succeeded, so this stops the test before the dereference
  // below.
  ASSERT_TRUE(r.options);
  const Options& o = *r.options;
  EXPECT_EQ(o.backend, Backend::alsa);  // the caller's default
  // Unset text options are empty optionals, which keeps "not given" apart from an empty text.
  EXPECT_FALSE(o.audio_layout);
  EXPECT_EQ(o.sample_rate, 48000u);
  EXPECT_EQ(o.period_size, 512u);
  EXPECT_FALSE(o.input_device);
  EXPECT_FALSE(o.output_device);
  EXPECT_FALSE(o.midi_input);
  EXPECT_FALSE(o.midi_output);
  EXPECT_FALSE(o.connect_jack_inputs);
  EXPECT_FALSE(o.connect_jack_midi_input);
  EXPECT_FALSE(o.connect_jack_midi_output);
  EXPECT_EQ(o.dpi_scale, 1.0);
  EXPECT_EQ(o.tempo, 120.0);
  EXPECT_EQ(o.timesig_num, 4u);
  EXPECT_EQ(o.timesig_denom, 4u);
  // A second fallback shows that the default comes from the caller and is not fixed in the parser.
  EXPECT_EQ(parse({}, Backend::automatic).options->backend, Backend::automatic);
}

// Every way of naming the back-end gives exactly that back-end, and no
// second back-end option is ever added behind the user's.
TEST(StandaloneOptions, BackendForms) {
  // A value may follow as its own argument, after an equals sign, or directly after the short
  // name. In -b=dummy the equals sign is not part of the value. The last row puts another option
  // first, so the back-end has to be found at a later position.
  const std::vector<std::pair<std::vector<std::string>, Backend>> cases = {
      {{"--backend", "jack"}, Backend::jack},
      {{"--backend=jack"}, Backend::jack},
      {{"-b", "jack"}, Backend::jack},
      {{"-bjack"}, Backend::jack},
      {{"-b=dummy"}, Backend::dummy},
      {{"--backend", "auto"}, Backend::automatic},
      {{"-balsa"}, Backend::alsa},
      {{"-r", "44100", "-bdummy"}, Backend::dummy},
  };
  for (const auto& [args, backend] : cases) {
    const ParseResult r = parse(args);
    ASSERT_TRUE(r.options) << args[0] << ": " << r.err;
    EXPECT_EQ(r.options->backend, backend) << args[0];
  }
}

TEST(StandaloneOptions, EveryOptionTakesItsValue) {
  using Check = std::function<bool(const Options&)>;
  // Each row checks only the field its option sets. An empty value after --audio-layout= counts as
  // given: comparing the optional with "" is true only if it holds an empty string. Both ends of
  // the DPI range, 0.25 and 8, are accepted.
  const std::vector<std::pair<std::vector<std::string>, Check>> cases = {
      {{"-l", "stereo"}, [](const Options& o) { return o.audio_layout == "stereo"; }},
      {{"--audio-layout="}, [](const Options& o) { return o.audio_layout == ""; }},
      {{"--sample-rate", "44100"}, [](const Options& o) { return o.sample_rate == 44100; }},
      {{"-r96000"}, [](const Options& o) { return o.sample_rate == 96000; }},
      {{"--period-size=128"}, [](const Options& o) { return o.period_size == 128; }},
      {{"-p", "64"}, [](const Options& o) { return o.period_size == 64; }},
      {{"--input-device", "hw:1"}, [](const Options& o) { return o.input_device == "hw:1"; }},
      {{"--output-device", "null"}, [](const Options& o) { return o.output_device == "null"; }},
      {{"--midi-input", "Midi Through:0"},
       [](const Options& o) { return o.midi_input == "Midi Through:0"; }},
      {{"--midi-output=x"}, [](const Options& o) { return o.midi_output == "x"; }},
      {{"--connect-jack-inputs", "a:1,b:2"},
       [](const Options& o) { return o.connect_jack_inputs == "a:1,b:2"; }},
      {{"--connect-jack-midi-input", "kbd:out"},
       [](const Options& o) { return o.connect_jack_midi_input == "kbd:out"; }},
      {{"--connect-jack-midi-output", "synth:in"},
       [](const Options& o) { return o.connect_jack_midi_output == "synth:in"; }},
      {{"--dpi-scale", "1.5"}, [](const Options& o) { return o.dpi_scale == 1.5; }},
      {{"--dpi-scale=0.25"}, [](const Options& o) { return o.dpi_scale == 0.25; }},
      {{"--dpi-scale=8"}, [](const Options& o) { return o.dpi_scale == 8.0; }},
      {{"--tempo", "87.5"}, [](const Options& o) { return o.tempo == 87.5; }},
      {{"--timesig-num", "7"}, [](const Options& o) { return o.timesig_num == 7; }},
      {{"--timesig-denom", "8"}, [](const Options& o) { return o.timesig_denom == 8; }},
  };
  for (const auto& [args, check] : cases) {
    const ParseResult r = parse(args);
    // Without options there is nothing for the check to look at, so the parser's message is
    // printed and the test ends.
    ASSERT_TRUE(r.options) << args[0] << ": " << r.err;
    EXPECT_TRUE(check(*r.options)) << args[0];
  }
}

// Refused values end with status 2 and a message naming the option and the
// rule; nothing is printed on standard output.
TEST(StandaloneOptions, BadValuesAreUsageErrors) {
  // The expected texts are fragments, so the first row for an option usually spells out the rule
  // and later ones repeat just its beginning. A value that starts with a dash, as in -r -44100, is
  // taken as the option's value and fails the range rule; it is not read as another option. The
  // denominator has to be a power of two up to 64, so 3 and 128 are both refused. Short and long
  // names count as the same option when repeated, even with the value attached to the short one.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--backend", "wasapi"},
       "'--backend <BACKEND>': possible values are auto, jack, alsa, dummy"},
      {{"--backend="}, "invalid value '' for '--backend <BACKEND>'"},
      {{"-bjackd"}, "invalid value 'jackd'"},
      {{"--sample-rate", "48k"},
       "'--sample-rate <SAMPLE_RATE>': the sample rate must be a whole number from 1000 to 384000"},
      {{"-r", "0"}, "the sample rate must be"},
      {{"-r", "-44100"}, "the sample rate must be"},
      {{"--sample-rate=500000"}, "the sample rate must be"},
      {{"--period-size", "8"}, "the period size must be a whole number from 16 to 16384"},
      {{"-p", "256.5"}, "the period size must be"},
      {{"--dpi-scale", "0.2"}, "the DPI scale must be a number from 0.25 to 8"},
      {{"--dpi-scale", "9"}, "the DPI scale must be"},
      {{"--dpi-scale", "nan"}, "the DPI scale must be"},
      {{"--dpi-scale", "inf"}, "the DPI scale must be"},
      {{"--tempo", "0"}, "the tempo must be a number from 1 to 999"},
      {{"--tempo", "fast"}, "the tempo must be"},
      {{"--tempo", "1000"}, "the tempo must be"},
      {{"--timesig-num", "0"},
       "the time signature's numerator must be a whole number from 1 to 64"},
      {{"--timesig-num", "65"}, "numerator must be"},
      {{"--timesig-denom", "3"}, "denominator must be 1, 2, 4, 8, 16, 32 or 64"},
      {{"--timesig-denom", "0"}, "denominator must be"},
      {{"--timesig-denom", "128"}, "denominator must be"},
      {{"--tempo"}, "a value is required for '--tempo <TEMPO>' but none was supplied"},
      {{"-b", "jack", "--backend", "alsa"}, "'--backend <BACKEND>' cannot be used multiple times"},
      {{"-bjack", "--backend", "alsa"}, "cannot be used multiple times"},
      {{"--volume", "3"}, "unexpected argument '--volume' found"},
      {{"stray"}, "unexpected argument 'stray' found"},
  };
  for (const auto& [args, message] : cases) {
    const ParseResult r = parse(args);
    EXPECT_FALSE(r.options) << args[0];
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // The usage line follows every error, whichever option caused it.
    EXPECT_NE(r.err.find("Usage: korvel_standalone [OPTIONS]"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(StandaloneOptions, HelpAndVersion) {
  // Valid options before the help request do not matter: no options come back, and the status is 0
  // because asking for help is no error.
  const ParseResult help = parse({"-r", "44100", "--help"});
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.err.empty());
  const std::string& t = help.out;
  // Searching backwards from position 0 can match only at the start, so this tests that the help
  // begins with these two lines.
  EXPECT_EQ(t.rfind("Korvel 0.2.2\nVELLANOR\n", 0), 0u);
  // Each fragment is searched for on its own, so neither the order of the options nor the spacing
  // between their lines is fixed here.
  for (const char* s : {"-b, --backend <BACKEND>",
                        "[default: alsa]",
                        "-l, --audio-layout <AUDIO_LAYOUT>",
                        "-r, --sample-rate <SAMPLE_RATE>",
                        "[default: 48000]",
                        "-p, --period-size <PERIOD_SIZE>",
                        "[default: 512]",
                        "--input-device <INPUT_DEVICE>",
                        "--output-device <OUTPUT_DEVICE>",
                        "--midi-input <MIDI_INPUT>",
                        "--midi-output <MIDI_OUTPUT>",
                        "--connect-jack-inputs <CONNECT_JACK_INPUTS>",
                        "--connect-jack-midi-input <CONNECT_JACK_MIDI_INPUT>",
                        "--connect-jack-midi-output <CONNECT_JACK_MIDI_OUTPUT>",
                        "--dpi-scale <DPI_SCALE>",
                        "[default: 1.0]",
                        "--tempo <TEMPO>",
                        "[default: 120]",
                        "--timesig-num <TIMESIG_NUM>",
                        "--timesig-denom <TIMESIG_DENOM>",
                        "[default: 4]",
                        "- auto: Automatically pick the backend depending on what's available",
                        "- jack: Use JACK for audio and MIDI",
                        "- alsa: Use ALSA for audio and MIDI",
                        "- dummy: Does not playback or receive any audio or MIDI"})
    EXPECT_NE(t.find(s), std::string::npos) << s;
  // The default shown for the back-end follows the fallback passed in, so the help agrees with
  // what parsing would choose.
  EXPECT_NE(help_text(kProgram, Backend::automatic).find("[default: auto]"), std::string::npos);

  const ParseResult version = parse({"-V"});
  EXPECT_EQ(version.exit_status, 0);
  // The version text is compared whole: a single line with its newline and nothing else.
  EXPECT_EQ(version.out, "Korvel 0.2.2\n");
}

}  // namespace
}  // namespace fw::standalone
