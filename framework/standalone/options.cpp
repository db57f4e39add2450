/*
 * Turns the argument list into Options, or into text to print and an exit status. One table,
 * specs(), drives both the parser and the help text: each entry pairs an option's names with a
 * setter that checks the value and stores it. parse_options finds the entry, settles where its
 * value comes from, refuses repeats and calls the setter, whose returned text becomes part of a
 * usage error. The first mistake ends parsing, so options are handed out only when every argument
 * was accepted.
 */
#include "framework/standalone/options.hpp"

#include <charconv>
#include <cmath>
#include <functional>

namespace fw::standalone {
namespace {

struct BackendChoice {
  Backend backend;
  std::string_view name;
  std::string_view help;
};
// Feeds the name lookup in both directions and the help's list of values. The refusal text of the
// "backend" option spells the names out by hand, so a new entry must be added there too.
constexpr BackendChoice kBackends[] = {
    {Backend::automatic, "auto", "Automatically pick the backend depending on what's available"},
    {Backend::jack, "jack", "Use JACK for audio and MIDI"},
    {Backend::alsa, "alsa", "Use ALSA for audio and MIDI"},
    {Backend::dummy, "dummy", "Does not playback or receive any audio or MIDI"},
};

// Reads the value into the options; an error text when it is refused.
using Setter = std::function<std::optional<std::string>(Options&, std::string_view)>;

// A new entry in specs() is enough for an option to be parsed and to appear in the help; --help
// and --version are handled outside the table.
struct OptionSpec {
  std::string_view long_name;  // without the dashes
  char short_name;             // 0: none
  std::string_view value_name;
  std::string_view help;
  Setter set;
};

// Takes plain digits only. from_chars skips no spaces and reads no sign for an unsigned type, and
// it reports overflow, so " 5", "-1" and "4294967296" are refused; "48000x" fails because reading
// stops before the end.
std::optional<std::uint32_t> whole_number(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> decimal(std::string_view text) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also reads "inf" and "nan". NaN has to be stopped here, as it would pass the range
  // test in decimal_into, where both comparisons with it are false.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) {
  return "'" + std::string(s) + "'";
}

// Takes any text, the empty one included. An absent option and an empty value stay distinct this
// way, which the host needs: empty asks for a listing, absent does not.
Setter text_into(std::optional<std::string> Options::*field) {
  return [field](Options& o, std::string_view v) -> std::optional<std::string> {
    o.*field = std::string(v);
    return std::nullopt;
  };
}

// Both bounds are allowed values. The setter keeps `what` as a view, so the text behind it must
// live as long as the table; string literals do.
Setter whole_into(std::uint32_t Options::*field, std::uint32_t lo, std::uint32_t hi,
                  std::string_view what) {
  return [=](Options& o, std::string_view v) -> std::optional<std::string> {
    const auto n = whole_number(v);
    if (!n || *n < lo || *n > hi)
      return std::string(what) + " must be a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi);
    o.*field = *n;
    return std::nullopt;
  };
}

// to_chars without a precision gives the shortest text that reads back as the same number, so the
// messages show "0.25" and "999" without trailing zeros.
std::string number_text(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

Setter decimal_into(double Options::*field, double lo, double hi, std::string_view what) {
  return [=](Options& o, std::string_view v) -> std::optional<std::string> {
    const auto x = decimal(v);
    if (!x || *x < lo || *x > hi)
      return std::string(what) + " must be a number from " + number_text(lo) + " to " +
             number_text(hi);
    o.*field = *x;
    return std::nullopt;
  };
}

// Built once, at the first call, and not changed afterwards. The parser relies on that: it
// remembers the options it has seen by the address of their entry.
const std::vector<OptionSpec>& specs() {
  static const std::vector<OptionSpec> table = {
      {"backend", 'b', "BACKEND", "The audio backend to use",
       [](Options& o, std::string_view v) -> std::optional<std::string> {
         const auto b = backend_from_name(v);
         if (!b) return "possible values are auto, jack, alsa, dummy";
         o.backend = *b;
         return std::nullopt;
       }},
      {"audio-layout", 'l', "AUDIO_LAYOUT",
       "The audio layout to use; leave empty to list the available layouts",
       text_into(&Options::audio_layout)},
      {"sample-rate", 'r', "SAMPLE_RATE",
       "The audio backend's sample rate (ignored with JACK) [default: 48000]",
       whole_into(&Options::sample_rate, kMinSampleRate, kMaxSampleRate, "the sample rate")},
      {"period-size", 'p', "PERIOD_SIZE",
       "The audio backend's period size (ignored with JACK) [default: 512]",
       whole_into(&Options::period_size, kMinPeriod, kMaxPeriod, "the period size")},
      {"input-device", 0, "INPUT_DEVICE",
       "The audio input device; none is connected when absent; leave empty to list the devices",
       text_into(&Options::input_device)},
      {"output-device", 0, "OUTPUT_DEVICE",
       "The audio output device; leave empty to list the devices",
       text_into(&Options::output_device)},
      {"midi-input", 0, "MIDI_INPUT", "The MIDI input device; leave empty to list the devices",
       text_into(&Options::midi_input)},
      {"midi-output", 0, "MIDI_OUTPUT", "The MIDI output device; leave empty to list the devices",
       text_into(&Options::midi_output)},
      {"connect-jack-inputs", 0, "CONNECT_JACK_INPUTS",
       "JACK port name, or a comma-separated list of port names connected in order (JACK only)",
       text_into(&Options::connect_jack_inputs)},
      {"connect-jack-midi-input", 0, "CONNECT_JACK_MIDI_INPUT",
       "The JACK MIDI output port connected to the plugin's MIDI input (JACK only)",
       text_into(&Options::connect_jack_midi_input)},
      {"connect-jack-midi-output", 0, "CONNECT_JACK_MIDI_OUTPUT",
       "The JACK MIDI input port connected to the plugin's MIDI output (JACK only)",
       text_into(&Options::connect_jack_midi_output)},
      {"dpi-scale", 0, "DPI_SCALE", "The editor's scale factor [default: 1.0]",
       decimal_into(&Options::dpi_scale, kMinDpiScale, kMaxDpiScale, "the DPI scale")},
      {"tempo", 0, "TEMPO", "The transport's tempo [default: 120]",
       decimal_into(&Options::tempo, kMinTempo, kMaxTempo, "the tempo")},
      {"timesig-num", 0, "TIMESIG_NUM", "The time signature's numerator [default: 4]",
       whole_into(&Options::timesig_num, 1, kMaxTimesigNum, "the time signature's numerator")},
      {"timesig-denom", 0, "TIMESIG_DENOM", "The time signature's denominator [default: 4]",
       [](Options& o, std::string_view v) -> std::optional<std::string> {
         const auto n = whole_number(v);
         // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and
         // is refused. Zero needs its own test, because 0 & (0 - 1) is 0 as well.
         if (!n || *n == 0 || *n > kMaxTimesigDenom || (*n & (*n - 1)) != 0)
           return "the time signature's denominator must be 1, 2, 4, 8, 16, 32 or 64";
         o.timesig_denom = *n;
         return std::nullopt;
       }},
  };
  return table;
}

std::string option_label(const OptionSpec& s) {
  return "--" + std::string(s.long_name) + " <" + std::string(s.value_name) + ">";
}

// Leaves `options` empty, which tells the caller to print `err` and exit with status 2.
ParseResult usage_error(const ProgramInfo& program, const std::string& message) {
  ParseResult r;
  r.exit_status = 2;
  r.err = "error: " + message + "\n\nUsage: " + std::string(program.command) +
          " [OPTIONS]\n\nFor more information, try '--help'.\n";
  return r;
}

}  // namespace

// The match is exact, so "JACK" or an empty name gives none.
std::optional<Backend> backend_from_name(std::string_view name) {
  for (const BackendChoice& c : kBackends)
    if (c.name == name) return c.backend;
  return std::nullopt;
}

std::string_view backend_name(Backend backend) {
  for (const BackendChoice& c : kBackends)
    if (c.backend == backend) return c.name;
  return "auto";
}

std::string help_text(const ProgramInfo& program, Backend default_backend) {
  std::string t;
  t += std::string(program.name) + " " + std::string(program.version) + "\n";
  t += std::string(program.author) + "\n\n";
  t += "Usage: " + std::string(program.command) + " [OPTIONS]\n\nOptions:\n";
  for (const OptionSpec& s : specs()) {
    t += "  ";
    // Four spaces stand in for "-b, ", so the long names line up in one column.
    t += s.short_name != 0 ? std::string("-") + s.short_name + ", " : std::string("    ");
    t += option_label(s) + "\n          " + std::string(s.help);
    // The default comes from the caller and not from the table, so it can't be part of the fixed
    // help text. The other options carry theirs in that text, which must be kept in step with the
    // initial values in Options.
    if (s.long_name == "backend") {
      t += " [default: " + std::string(backend_name(default_backend)) + "]\n\n";
      t += "          Possible values:\n";
      for (const BackendChoice& c : kBackends)
        t += "          - " + std::string(c.name) + ": " + std::string(c.help) + "\n";
    }
    t += "\n";
  }
  t += "  -h, --help\n          Print help\n  -V, --version\n          Print version\n";
  return t;
}

ParseResult parse_options(std::span<const std::string> args, const ProgramInfo& program,
                          Backend default_backend) {
  Options options;
  options.backend = default_backend;
  std::vector<const OptionSpec*> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Answers at once, whatever follows, but a mistake in an earlier argument has already
    // returned. After an option that still waits for its value, "--help" is taken as that value.
    if (arg == "-h" || arg == "--help") {
      ParseResult r;
      r.out = help_text(program, default_backend);
      return r;
    }
    if (arg == "-V" || arg == "--version") {
      ParseResult r;
      r.out = std::string(program.name) + " " + std::string(program.version) + "\n";
      return r;
    }
    const OptionSpec* spec = nullptr;
    std::optional<std::string_view> value;
    const std::string_view a = arg;
    // A bare "--" is too short for this branch and is kept out of the next one, so it ends as an
    // unexpected argument.
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      const std::string_view body = a.substr(2);
      const std::size_t eq = body.find('=');
      // Without '=', eq is npos and substr takes the whole body as the name.
      const std::string_view name = body.substr(0, eq);
      for (const OptionSpec& s : specs())
        if (s.long_name == name) spec = &s;
      // "--output-device=" gives a value that is present but empty, so the next argument is not
      // consumed.
      if (eq != std::string_view::npos) value = body.substr(eq + 1);
    } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      for (const OptionSpec& s : specs())
        if (s.short_name == a[1]) spec = &s;
      // Skips the dash and letter, and the '=' when there is one: both "-bjack" and "-b=jack" give
      // "jack", and "-b=" gives an empty value.
      if (a.size() > 2) value = a.substr(a[2] == '=' ? 3 : 2);
    }
    if (spec == nullptr) {
      if (!a.empty() && a[0] == '-' && a != "-")
        return usage_error(program, "unexpected argument " + quoted(a) + " found");
      return usage_error(program, "unexpected argument " + quoted(a) + " found (options only)");
    }
    if (!value) {
      if (i + 1 >= args.size())
        return usage_error(program, "a value is required for " + quoted(option_label(*spec)) +
                                        " but none was supplied");
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // Entries are compared by address, so "-b" and "--backend" count as the same option. The test
    // runs before the setter, so a repeat is reported as such even when its value is bad too.
    for (const OptionSpec* s : seen)
      if (s == spec)
        return usage_error(program, "the argument " + quoted(option_label(*spec)) +
                                        " cannot be used multiple times");
    seen.push_back(spec);
    if (auto error = spec->set(options, *value))
      return usage_error(program, "invalid value " + quoted(*value) + " for " +
                                      quoted(option_label(*spec)) + ": " + *error);
  }
  ParseResult r;
  // The only place where `options` is filled; each earlier return leaves it empty.
  r.options = std::move(options);
  return r;
}

}  // namespace fw::standalone
