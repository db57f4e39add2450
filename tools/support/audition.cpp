#include "tools/support/audition.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <span>

#include "korvel/engine/synth_plugin.hpp"
#include "korvel/sounds/apply.hpp"
#include "tools/support/biquad.hpp"
#include "tools/support/loudness.hpp"

namespace korvel::audition {
namespace {

constexpr std::uint32_t kBlock = 512;
// One silent block before the phrase: the plug-in takes the sound's voice
// mode in it, so the first notes are not released by the mode change.
constexpr std::size_t kLeadIn = kBlock;

// Sets the parameters as the framework's GUI context does, without a host.
class DirectContext final : public fw::ParamEditContext {
 public:
  void begin_gesture(const fw::FloatParam&) override {}
  void set_normalized(const fw::FloatParam& param, float normalized) override {
    const_cast<fw::FloatParam&>(param).set_normalized(normalized);
  }
  void end_gesture(const fw::FloatParam&) override {}
};

std::uint32_t one_processor() noexcept {
  return 1;
}

std::size_t at_sample(double seconds) {
  return kLeadIn + static_cast<std::size_t>(std::llround(seconds * kRate));
}

struct Cue {
  std::size_t at;
  bool on;
  int key;
};

std::vector<Cue> cues_of(const std::vector<PhraseNote>& phrase) {
  std::vector<Cue> cues;
  for (const PhraseNote& n : phrase) {
    cues.push_back({at_sample(n.on), true, n.key});
    cues.push_back({at_sample(n.off), false, n.key});
  }
  // Releases before presses at the same time, so a repeated key retriggers.
  std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) {
    return a.at != b.at ? a.at < b.at : (!a.on && b.on);
  });
  return cues;
}

constexpr std::size_t kFrame = 2048;
constexpr double kLowBand = 40.0;      // Hz, lower edge of the first band
constexpr double kHighBand = 16000.0;  // Hz, upper edge of the last band

// The band of an FFT bin, or kBands when outside the bands.
std::size_t band_of_bin(std::size_t bin) {
  const double hz = static_cast<double>(bin) * kRate / kFrame;
  if (hz < kLowBand || hz >= kHighBand) return kBands;
  return static_cast<std::size_t>(std::log(hz / kLowBand) / std::log(kHighBand / kLowBand) *
                                  kBands);
}

// The Hann window of an n-sample frame, computed once per frame size.
std::vector<double> hann(std::size_t n) {
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
  return w;
}

// A channel through a fourth-order Butterworth low- or high-pass.
std::vector<float> filtered(const std::vector<float>& channel, double hz, bool high) {
  Biquad s1 = pass_section(hz, kButterworthQ[0], high, kRate);
  Biquad s2 = pass_section(hz, kButterworthQ[1], high, kRate);
  std::vector<float> out(channel.size());
  for (std::size_t i = 0; i < channel.size(); ++i)
    out[i] = static_cast<float>(std::isfinite(channel[i]) ? s2.step(s1.step(channel[i])) : 0.0);
  return out;
}

double peak_db(const std::array<std::vector<float>, 2>& channels) {
  double peak = 0.0;
  for (const std::vector<float>& channel : channels)
    for (float x : channel) peak = std::max(peak, double{std::fabs(x)});
  return 20.0 * std::log10(std::max(peak, 1e-15));
}

// Shares of the energy of `audible` (the render above kAudibleHz) that lie
// below kLowRegisterHz, above kAirHz and above kUltrasonicHz: Hann-windowed
// frames of both channels, half overlapping.
void band_shares(const std::array<std::vector<float>, 2>& audible, Figures& f) {
  constexpr std::size_t kShareFrame = 4096;
  static const std::vector<double> window = hann(kShareFrame);
  std::vector<std::complex<double>> buffer(kShareFrame);
  double total = 0.0, low = 0.0, air = 0.0, ultrasonic = 0.0;
  for (const std::vector<float>& channel : audible)
    for (std::size_t start = 0; start + kShareFrame <= channel.size(); start += kShareFrame / 2) {
      for (std::size_t i = 0; i < kShareFrame; ++i) buffer[i] = channel[start + i] * window[i];
      fft(buffer);
      for (std::size_t bin = 1; bin <= kShareFrame / 2; ++bin) {
        const double hz = static_cast<double>(bin) * kRate / kShareFrame;
        const double e = std::norm(buffer[bin]);
        total += e;
        if (hz < kLowRegisterHz) low += e;
        if (hz > kAirHz) air += e;
        if (hz > kUltrasonicHz) ultrasonic += e;
      }
    }
  if (total <= 0.0) return;
  f.low_share = low / total;
  f.air_share = air / total;
  f.ultrasonic_share = ultrasonic / total;
}

}  // namespace

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // The twiddles of each pass follow the recurrence z *= w from 1, computed
  // once per pass and shared by its butterflies. The products are written
  // out (re re - im im, re im + im re): the same values as std::complex's,
  // without its check for infinities in every product.
  std::vector<double> twiddle_re(n / 2), twiddle_im(n / 2);
  double* const data = reinterpret_cast<double*>(a.data());
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const double w_re = std::cos(angle), w_im = std::sin(angle);
    const std::size_t half = len / 2;
    double z_re = 1.0, z_im = 0.0;
    for (std::size_t k = 0; k < half; ++k) {
      twiddle_re[k] = z_re;
      twiddle_im[k] = z_im;
      const double re = z_re * w_re - z_im * w_im;
      z_im = z_re * w_im + z_im * w_re;
      z_re = re;
    }
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < half; ++k) {
        double* const top = data + 2 * (i + k);
        double* const bottom = data + 2 * (i + k + half);
        const double v_re = bottom[0] * twiddle_re[k] - bottom[1] * twiddle_im[k];
        const double v_im = bottom[0] * twiddle_im[k] + bottom[1] * twiddle_re[k];
        const double u_re = top[0], u_im = top[1];
        top[0] = u_re + v_re;
        top[1] = u_im + v_im;
        bottom[0] = u_re - v_re;
        bottom[1] = u_im - v_im;
      }
    }
  }
}

const std::vector<PhraseNote>& phrase_for(std::string_view category) {
  static const std::map<std::string, std::vector<PhraseNote>, std::less<>> phrases = {
      // Low notes with an octave jump, detached, then a long low note.
      {"Bass", {{36, 0.0, 0.35}, {48, 0.5, 0.8}, {43, 1.0, 1.35}, {39, 1.5, 1.85}, {31, 2.0, 3.0}}},
      // A line in the middle register, the notes overlapping (legato for
      // the monophonic modes and glide), and a held top note.
      {"Lead", {{60, 0.0, 0.62}, {67, 0.6, 1.22}, {65, 1.2, 1.82}, {72, 1.8, 3.2}}},
      // Two chords.
      {"Key",
       {{60, 0.0, 1.2},
        {64, 0.0, 1.2},
        {67, 0.0, 1.2},
        {57, 1.5, 2.8},
        {60, 1.5, 2.8},
        {64, 1.5, 2.8}}},
      // One long four-note chord.
      {"Pad", {{48, 0.0, 4.5}, {55, 0.0, 4.5}, {60, 0.0, 4.5}, {64, 0.0, 4.5}}},
      // One key held, then a second one an octave above.
      {"FX", {{60, 0.0, 1.4}, {72, 1.5, 3.0}}},
      // A held chord for the arpeggiator.
      {"Arp", {{57, 0.0, 4.0}, {60, 0.0, 4.0}, {64, 0.0, 4.0}}},
  };
  const auto found = phrases.find(category);
  return found != phrases.end() ? found->second : phrases.at("FX");
}

double phrase_end(const std::vector<PhraseNote>& phrase) {
  double end = 0.0;
  for (const PhraseNote& n : phrase) end = std::max(end, n.off);
  return end;
}

std::optional<Render> render_sound(const Preset& sound, std::string* error) {
  SynthPluginEnvironment env;
  env.processors = &one_processor;  // no worker pool: one thread, same result every run
  env.start_helper = false;
  SynthPlugin plugin(env);
  DirectContext context;
  if (auto failed = apply_preset(sound, *plugin.params(), context)) {
    if (error) *error = *failed;
    return std::nullopt;
  }
  plugin.initialize({}, {static_cast<float>(kRate), kBlock, fw::ProcessMode::offline});
  plugin.reset();

  const std::vector<PhraseNote>& phrase = phrase_for(sound.category);
  const std::vector<Cue> cues = cues_of(phrase);
  Render out;
  out.phrase_end = phrase_end(phrase);
  const std::size_t release = at_sample(out.phrase_end);
  const std::size_t limit = release + static_cast<std::size_t>((kTailLimit + kSilentRun) * kRate);
  const auto silent_run = static_cast<std::size_t>(kSilentRun * kRate);

  std::array<std::vector<float>, 2> block;
  for (auto& b : block) b.assign(kBlock, 0.0f);
  std::vector<fw::NoteEvent> events;
  fw::Transport transport{};  // stopped, no tempo: the sound's own tempo applies
  std::size_t next = 0, quiet = 0;
  for (std::size_t at = 0; at < limit; at += kBlock) {
    events.clear();
    for (; next < cues.size() && cues[next].at < at + kBlock; ++next) {
      const Cue& c = cues[next];
      events.push_back({static_cast<std::uint32_t>(c.at - at),
                        c.on ? fw::NoteEventKind::note_on : fw::NoteEventKind::note_off, 0,
                        static_cast<std::uint8_t>(c.key), c.on ? 0.8f : 0.0f});
    }
    for (auto& b : block) std::fill(b.begin(), b.end(), 0.0f);
    float* pointers[2] = {block[0].data(), block[1].data()};
    const fw::AudioOutput output{pointers, 2, kBlock};
    plugin.process(output, {events, &transport, fw::ProcessMode::offline});
    for (std::size_t i = 0; i < kBlock; ++i) {
      if (at + i < kLeadIn) continue;
      const bool loud = !(std::fabs(block[0][i]) < kSilence && std::fabs(block[1][i]) < kSilence);
      quiet = (at + i >= release && !loud) ? quiet + 1 : 0;
      for (int c = 0; c < 2; ++c) out.channels[c].push_back(block[c][i]);
    }
    if (quiet >= silent_run) break;
  }
  plugin.deactivate();
  return out;
}

Figures measure(const Render& render) {
  Figures f;
  const std::size_t n = render.channels[0].size();
  const auto phrase = std::min(n, static_cast<std::size_t>(render.phrase_end * kRate));
  const auto release = static_cast<std::size_t>(render.phrase_end * kRate);
  double peak = 0.0, energy = 0.0;
  std::size_t last_loud = release;
  bool any_loud_after = false;
  for (int c = 0; c < 2; ++c) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = render.channels[c][i];
      if (!std::isfinite(x)) {
        f.finite = false;
        continue;
      }
      peak = std::max(peak, std::fabs(x));
      sum += x;
      if (i < phrase) energy += x * x;
      if (i >= release && std::fabs(x) >= kSilence) {
        last_loud = std::max(last_loud, i + 1);
        any_loud_after = true;
      }
    }
    f.dc = std::max(f.dc, n > 0 ? std::fabs(sum / static_cast<double>(n)) : 0.0);
  }
  f.peak_db = 20.0 * std::log10(std::max(peak, 1e-15));
  f.rms_db = 10.0 * std::log10(std::max(energy / std::max<double>(2.0 * phrase, 1.0), 1e-30));
  const double after = static_cast<double>(last_loud - release) / kRate;
  const bool ran_out =
      any_loud_after && n - last_loud < static_cast<std::size_t>(kSilentRun * kRate);
  if (!ran_out) f.silent_after = after;
  f.loudness = integrated_loudness(std::span(render.channels[0]).first(phrase),
                                   std::span(render.channels[1]).first(phrase), kRate);
  std::array<std::vector<float>, 2> part;
  for (int c = 0; c < 2; ++c) part[c] = filtered(render.channels[c], kSubAudibleHz, false);
  f.sub_audible_peak_db = peak_db(part);
  for (int c = 0; c < 2; ++c) part[c] = filtered(render.channels[c], kAudibleHz, true);
  f.audible_peak_db = peak_db(part);
  band_shares(part, f);

  // Spectral envelope over the phrase and half a second of its release:
  // the mono sum's power in log-spaced bands, per time slice, in dB
  // relative to the render's mean band power (so the volume drops out),
  // floored 60 dB below.
  const std::size_t span = std::min(n, release + static_cast<std::size_t>(0.5 * kRate));
  std::array<double, kBands * kSlices> power{};
  std::array<int, kSlices> frames{};
  static const std::vector<double> window = hann(kFrame);
  static const std::vector<std::size_t> bands = [] {
    std::vector<std::size_t> b(kFrame / 2);
    for (std::size_t bin = 1; bin < kFrame / 2; ++bin) b[bin] = band_of_bin(bin);
    return b;
  }();
  std::vector<std::complex<double>> buffer(kFrame);
  for (std::size_t start = 0; start + kFrame <= span; start += kFrame / 2) {
    const std::size_t slice = std::min(kSlices - 1, (start + kFrame / 2) * kSlices / span);
    for (std::size_t i = 0; i < kFrame; ++i) {
      const double w = window[i];
      const double x =
          0.5 * (double{render.channels[0][start + i]} + render.channels[1][start + i]);
      buffer[i] = std::isfinite(x) ? x * w : 0.0;
    }
    fft(buffer);
    for (std::size_t bin = 1; bin < kFrame / 2; ++bin) {
      const std::size_t band = bands[bin];
      if (band < kBands) power[slice * kBands + band] += std::norm(buffer[bin]);
    }
    ++frames[slice];
  }
  double mean = 0.0;
  for (std::size_t s = 0; s < kSlices; ++s)
    for (std::size_t b = 0; b < kBands; ++b) {
      double& p = power[s * kBands + b];
      p = 10.0 * std::log10(p / std::max(frames[s], 1) + 1e-20);
      mean += p;
    }
  mean /= static_cast<double>(power.size());
  double top = -1e9;
  for (double p : power) top = std::max(top, p);
  for (std::size_t i = 0; i < power.size(); ++i)
    f.envelope[i] = static_cast<float>(std::max(power[i], top - 60.0) - mean);
  return f;
}

double envelope_distance(const SpectralEnvelope& a, const SpectralEnvelope& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(double{a[i]} - b[i]);
  return sum / static_cast<double>(a.size());
}

double volume_gain(float volume) {
  return master_gain(volume);
}

float volume_for_gain(double gain) {
  const ParamSpec& row = param_table()[*param_index("volume")];
  const auto steps = static_cast<int>(std::lround((row.max - row.min) / row.step));
  float best = row.min;
  double best_error = 1e300;
  for (int step = 0; step <= steps; ++step) {
    const float v = fw::range_snap_to_step({row.min, row.max}, row.step,
                                           row.min + static_cast<float>(step) * row.step);
    const double error = std::fabs(std::log(std::max(volume_gain(v), 1e-12) / gain));
    if (error < best_error) {
      best_error = error;
      best = v;
    }
  }
  return best;
}

}  // namespace korvel::audition
