/*
 * Turns named settings and timed key presses into voice samples, and those samples into a float
 * WAV stream. A table of fields ties each settings name to a range and a place in the record; the
 * setter, the name list and the usage text walk that same table, so they agree on names, order and
 * limits. The command line reader fills a job through the setter, the job sizes the buffer, and
 * the voice is then run one sample at a time. The voice belongs to the caller and keeps its state
 * between renders.
 */
#include "tools/support/voice_render.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "korvel-core/base/numeric.hpp"
#include "tools/support/command_line.hpp"

namespace korvel::render {

namespace {

// Decides which values pass and where they go: Pot takes fractions, the other three only whole
// numbers. QualityCode rows carry no member pointer, because the setter casts to the Quality enum
// and writes it directly.
enum class Kind { Pot, Code, Switch, QualityCode };

// Filled positionally by fields(), so reordering or inserting members shifts what the rows there
// mean.
struct Field {
  std::string name;
  Kind kind;
  double low = 0, high = 1;  // the range the field takes
  // Exactly one of these is used, by kind.
  double VoiceSettings::*pot = nullptr;
  bool VoiceSettings::*flag = nullptr;
  // For pots and switches, -1 sends the write to the settings themselves instead of an oscillator.
  // A Code row is written through its channel without that test, so it needs a real index.
  int channel = -1;  // oscillator fields: 0..2 with the member below
  double OscillatorChannel::*channel_pot = nullptr;
  std::uint8_t OscillatorChannel::*channel_code = nullptr;
  bool OscillatorChannel::*channel_flag = nullptr;
};

// Built anew, with allocations, on each call, which keeps it out of render_into. The row order is
// the order seen by settings_field_names() and usage_text().
std::vector<Field> fields() {
  std::vector<Field> f;
  const auto pot = [&f](const char* n, double VoiceSettings::*m) {
    f.push_back({n, Kind::Pot, 0, 1, m});
  };
  const auto flag = [&f](const char* n, bool VoiceSettings::*m) {
    f.push_back({n, Kind::Switch, 0, 1, nullptr, m});
  };
  pot("cutoff", &VoiceSettings::cutoff);
  pot("emphasis", &VoiceSettings::emphasis);
  pot("contour_amount", &VoiceSettings::contour_amount);
  pot("filter_attack", &VoiceSettings::filter_attack);
  pot("filter_decay", &VoiceSettings::filter_decay);
  pot("filter_sustain", &VoiceSettings::filter_sustain);
  pot("loudness_attack", &VoiceSettings::loudness_attack);
  pot("loudness_decay", &VoiceSettings::loudness_decay);
  pot("loudness_sustain", &VoiceSettings::loudness_sustain);
  pot("glide", &VoiceSettings::glide);
  pot("noise_level", &VoiceSettings::noise_level);
  pot("mod_mix", &VoiceSettings::mod_mix);
  // Pushed by hand, here and for master_tune, because the pot helper fixes the range at 0 to 1.
  f.push_back({"pitch_bend", Kind::Pot, -1, 1, &VoiceSettings::pitch_bend});
  pot("mod_depth", &VoiceSettings::mod_depth);
  pot("overload_drive", &VoiceSettings::overload_drive);
  f.push_back({"master_tune", Kind::Pot, -1, 1, &VoiceSettings::master_tune});
  for (int c = 0; c < 3; ++c) {
    // Names count from 1 and indexes from 0: "osc1.level" writes channels[0].
    const std::string osc = "osc" + std::to_string(c + 1) + ".";
    f.push_back({osc + "level", Kind::Pot, 0, 1, nullptr, nullptr, c, &OscillatorChannel::level});
    f.push_back({osc + "tune", Kind::Pot, 0, 1, nullptr, nullptr, c, &OscillatorChannel::tune});
    f.push_back({osc + "waveform", Kind::Code, 0, 6, nullptr, nullptr, c, nullptr,
                 &OscillatorChannel::waveform});
    f.push_back(
        {osc + "range", Kind::Code, 0, 5, nullptr, nullptr, c, nullptr, &OscillatorChannel::range});
    f.push_back({osc + "on", Kind::Switch, 0, 1, nullptr, nullptr, c, nullptr, nullptr,
                 &OscillatorChannel::on});
  }
  f.push_back({"quality", Kind::QualityCode, 0, 2});
  flag("osc3_keyboard", &VoiceSettings::osc3_keyboard);
  flag("filter_keyboard_1", &VoiceSettings::filter_keyboard_1);
  flag("filter_keyboard_2", &VoiceSettings::filter_keyboard_2);
  flag("glide_on", &VoiceSettings::glide_on);
  flag("release_on", &VoiceSettings::release_on);
  flag("noise_on", &VoiceSettings::noise_on);
  flag("noise_color", &VoiceSettings::noise_color);
  flag("osc_mod", &VoiceSettings::osc_mod);
  flag("filter_mod", &VoiceSettings::filter_mod);
  flag("overload_on", &VoiceSettings::overload_on);
  flag("a440_on", &VoiceSettings::a440_on);
  return f;
}

// Succeeds only when the whole text is one number: "0.5x" stops at the x and is refused.
// from_chars also reads "nan" and "inf", so callers must still check the range.
std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || text.empty()) return std::nullopt;
  return v;
}

// "a number from 0 to 1", "a whole number from 0 to 6", ...
std::string range_text(const Field& f) {
  // The cast drops any fraction, so limits in the table have to be whole to print truthfully; -1
  // gives "-1" rather than "-1.000000".
  const auto whole = [](double x) { return std::to_string(static_cast<int>(x)); };
  return std::string(f.kind == Kind::Pot ? "a number" : "a whole number") + " from " +
         whole(f.low) + " to " + whole(f.high);
}

// Shifts put the low byte first whatever the host's byte order, as RIFF needs: 18 goes out as the
// bytes 18, 0, 0, 0.
void put_u32(std::ostream& o, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  o.write(reinterpret_cast<const char*>(b), 4);
}

void put_u16(std::ostream& o, std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  o.write(reinterpret_cast<const char*>(b), 2);
}

}  // namespace

std::vector<std::string> settings_field_names() {
  std::vector<std::string> names;
  for (const Field& f : fields()) names.push_back(f.name);
  return names;
}

// Checks the value before writing, so a refused call leaves the settings as they were.
std::optional<std::string> set_settings_field(VoiceSettings& s, std::string_view name,
                                              double value) {
  for (const Field& f : fields()) {
    if (f.name != name) continue;
    if (f.kind == Kind::Pot) {
      // Written as a negated "inside" test because NaN fails both comparisons and is thus refused;
      // testing for "outside" would let it through.
      if (!(value >= f.low && value <= f.high))
        return std::string(name) + " takes " + range_text(f);
      if (f.channel >= 0) {
        s.channels[f.channel].*f.channel_pot = value;
      } else {
        s.*f.pot = value;
      }
      return std::nullopt;
    }
    if (!(value >= f.low && value <= f.high && value == std::floor(value))) {
      return std::string(name) + " takes " + range_text(f);
    }
    // The check above leaves a whole number from 0 to 6 at most, so the conversion is exact;
    // converting a double outside the byte's range would be undefined.
    const auto byte = static_cast<std::uint8_t>(value);
    if (f.kind == Kind::QualityCode) {
      s.quality = static_cast<Quality>(byte);
    } else if (f.kind == Kind::Code) {
      s.channels[f.channel].*f.channel_code = byte;
    } else if (f.channel >= 0) {
      s.channels[f.channel].*f.channel_flag = byte != 0;
    } else {
      s.*f.flag = byte != 0;
    }
    return std::nullopt;
  }
  return "no settings field " + std::string(name);
}

std::size_t sample_count(const RenderJob& job) {
  return saturating_cast<std::size_t>(std::round(job.seconds * job.sample_rate));
}

// The job's rate only turns times into sample indexes here and is not handed to the voice, which
// must already be set up for it. Each key is tested at each sample, so the cost grows with samples
// times keys.
void render_into(Voice& voice, const RenderJob& job, std::span<double> out) {
  voice.settings = job.settings;
  // Rounds to the nearest sample: at 48000 Hz, 0.00001 s is 0.48 and lands on sample 0. An index
  // at or past the end of the buffer never matches, so a key released after the end stays held.
  const auto at = [&job](double seconds) {
    return saturating_cast<std::size_t>(std::round(seconds * job.sample_rate));
  };
  const VoiceInput input;
  for (std::size_t n = 0; n < out.size(); ++n) {
    // A key's own press comes before its release, so one that is pressed and
    // released on the same sample does not stay held.
    for (const KeyPress& k : job.keys) {
      // Events go in before process() runs, so a press at sample n already affects out[n]. Keys
      // sharing a sample are handled in list order.
      if (at(k.on) == n) voice.key_event(k.note, true);
      if (at(k.off) == n) voice.key_event(k.note, false);
    }
    out[n] = voice.process(input);
  }
}

std::vector<double> render(Voice& voice, const RenderJob& job) {
  std::vector<double> out(sample_count(job));
  render_into(voice, job, out);
  return out;
}

bool write_wav(const std::string& path, std::span<const double> samples, double sample_rate) {
  std::ofstream o(path, std::ios::binary);
  // A file that failed to open returns false before anything is written.
  return o && write_wav(o, samples, sample_rate);
}

bool write_wav(std::ostream& o, std::span<const double> samples, double sample_rate) {
  return write_wav(o, samples, 1, sample_rate);
}

// Sizes come from the span, so the header is written once and the stream need not seek. `channels`
// must not be zero, as it divides the frame count, and the span should hold whole frames.
bool write_wav(std::ostream& o, std::span<const double> interleaved, std::uint16_t channels,
               double sample_rate) {
  // Four bytes per sample in a 32-bit field. The command line's limits stay within it: 600 s at
  // 768000 Hz is 460,800,000 samples, or 1,843,200,000 bytes.
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 4);
  const auto rate = static_cast<std::uint32_t>(std::lround(sample_rate));
  o.write("RIFF", 4);
  // Counts what follows this field: "WAVE", then the fmt, fact and data chunks, each with an
  // 8-byte header. For 100 mono samples that is 4 + 26 + 12 + 408 = 450.
  put_u32(o, 4 + (8 + 18) + (8 + 4) + (8 + data_bytes));
  o.write("WAVE", 4);
  o.write("fmt ", 4);
  // The six format fields take 16 bytes and the extension size 2 more; this must match the bytes
  // written before "fact".
  put_u32(o, 18);
  put_u16(o, 3);  // IEEE float
  put_u16(o, channels);
  put_u32(o, rate);
  // Bytes per second: 48000 Hz mono gives 192000.
  put_u32(o, rate * 4 * channels);
  put_u16(o, static_cast<std::uint16_t>(4 * channels));  // bytes per frame
  put_u16(o, 32);                                        // bits per sample
  put_u16(o, 0);                                         // no extension
  o.write("fact", 4);
  put_u32(o, 4);
  // Frames, not samples: 960 interleaved samples in 2 channels are 480.
  put_u32(o, static_cast<std::uint32_t>(interleaved.size() / channels));  // frames
  o.write("data", 4);
  put_u32(o, data_bytes);
  for (const double x : interleaved) {
    const float f = static_cast<float>(x);
    std::uint32_t bits;
    // Copies the float's bit pattern, so put_u32 can fix its byte order. Values are narrowed but
    // not clipped, so peaks beyond 1 survive.
    std::memcpy(&bits, &f, 4);
    put_u32(o, bits);
  }
  // Pushes buffered bytes out first, so a late write error shows in the state returned.
  o.flush();
  return static_cast<bool>(o);
}

RenderCommand read_command_line(int argc, char** argv) {
  const tools::CommandLine line("voice-render", usage_text());
  RenderCommand c;
  // Replaces the prototype's quality before any option is read, so --quality or --set quality=N
  // still wins.
  c.job.settings.quality = Quality::Economy;
  bool have_out = false;
  // The value as a number, or the option's own refusal.
  const auto number = [&line](std::string_view text, std::string_view refusal) {
    const std::optional<double> x = parse_number(text);
    if (!x) line.fail(refusal);
    return *x;
  };
  // Shared by --quality and --set, so both get the setter's range check and error text.
  const auto set_field = [&](std::string_view name, double value) {
    if (auto e = set_settings_field(c.job.settings, name, value)) line.fail(*e);
  };
  line.read(
      argc, argv,
      {{"--rate", true,
        [&](std::string_view v) {
          constexpr std::string_view refusal = "--rate takes a rate from 8000 to 768000 Hz";
          const double x = number(v, refusal);
          if (!(x >= kMinRenderRate && x <= kMaxRenderRate)) line.fail(refusal);
          c.job.sample_rate = x;
        }},
       {"--seconds", true,
        [&](std::string_view v) {
          constexpr std::string_view refusal = "--seconds takes a length above 0 and at most 600 s";
          const double x = number(v, refusal);
          // Zero is refused, yet a tiny length can still round to no samples and give an empty
          // buffer.
          if (!(x > 0 && x <= kMaxRenderSeconds)) line.fail(refusal);
          c.job.seconds = x;
        }},
       {"--quality", true,
        [&](std::string_view v) { set_field("quality", number(v, "--quality takes 0, 1 or 2")); }},
       {"--set", true,
        [&](std::string_view v) {
          constexpr std::string_view refusal = "--set takes FIELD=NUMBER";
          // Splits at the first '='; a second one ends up in the number and is refused there.
          const std::size_t eq = v.find('=');
          if (eq == std::string_view::npos) line.fail(refusal);
          set_field(v.substr(0, eq), number(v.substr(eq + 1), refusal));
        }},
       {"--key", true,
        [&](std::string_view v) {
          const std::size_t at = v.find('@');
          // Looks for the colon only after the '@'. In "60@0:0.5" they sit at 2 and 4, giving
          // "60", "0" and "0.5".
          const std::size_t colon = v.find(':', at == std::string_view::npos ? 0 : at);
          if (at == std::string_view::npos || colon == std::string_view::npos) {
            line.fail("--key takes NOTE@ON:OFF");
          }
          constexpr std::string_view refusal =
              "--key takes NOTE@ON:OFF with a note 0..127 and 0 <= ON <= OFF";
          const double note = number(v.substr(0, at), refusal);
          const double on = number(v.substr(at + 1, colon - at - 1), refusal);
          const double off = number(v.substr(colon + 1), refusal);
          // ON equal to OFF is allowed. The note must be whole and in range before the cast below.
          if (!(note >= 0 && note <= 127) || note != std::floor(note) || !(on >= 0) ||
              !(off >= on)) {
            line.fail(refusal);
          }
          c.job.keys.push_back({static_cast<std::uint32_t>(note), on, off});
        }},
       {"--out", true, [&](std::string_view v) {
          c.out = std::string(v);
          have_out = true;
        }}});
  // Checked only after the whole line is read, since --out may stand anywhere in it.
  if (!have_out) line.fail("--out FILE.wav is required");
  return c;
}

std::string usage_text() {
  std::string t =
      "usage: voice-render --rate HZ --seconds S --quality 0|1|2 [--set FIELD=VALUE]...\n"
      "                    [--key NOTE@ON:OFF]... --out FILE.wav\n"
      "Renders one voice to a mono 32-bit float WAV file. The settings start from the\n"
      "prototype voice's (rate 48000 Hz, 1 s, quality 2 unless given); NOTE is a MIDI note\n"
      "0..127, ON and OFF are seconds from the start.\n"
      "  --rate     8000 to 768000 Hz (the engine runs voices at 8000 Hz or more)\n"
      "  --seconds  above 0, at most 600\n"
      "  --quality  0 precise, 1 standard, 2 economy (what the engine always uses)\n"
      "fields for --set, with the values they take:\n";
  for (const Field& f : fields()) {
    // Pads names to a 20-character column: "cutoff" gets 14 spaces. The size test keeps the
    // unsigned subtraction from wrapping, and longer names get one space.
    t += "  " + f.name + std::string(f.name.size() < 20 ? 20 - f.name.size() : 1, ' ') +
         range_text(f) + "\n";
  }
  return t;
}

}  // namespace korvel::render
