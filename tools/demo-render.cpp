// Renders Korvel's demo phrase through the whole plug-in: loads a Korvel.clap
// bundle with our own CLAP host and plays it, at 48 kHz in 512-sample blocks
// on a running transport at 120 BPM, into a stereo 32-bit float WAV file: a
// held C minor seventh chord, then a two-octave up/down arpeggio in
// sixteenths over a bass line (C, A flat, B flat, C), with the chorus, the
// stereo delay and the reverb on, and their tail.
//
//   demo-render --bundle ~/.clap/Korvel.clap --out demo.wav
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host_params.hpp"
#include "tests/host/clap_test_host.hpp"
#include "tools/support/command_line.hpp"
#include "tools/support/voice_render.hpp"

namespace {

using namespace korvel::test;

constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 512;
constexpr double kBeatsPerSecond = 2.0;  // 120 BPM
constexpr double kSeconds = 15.0;

// One step of the phrase: a parameter set to a plain value, or a key.
struct Cue {
  double at;  // seconds
  enum Kind { param, press, release } kind;
  const char* id;  // parameter id
  int key;
  double value;
};

Cue set(double at, const char* id, double value) {
  return {at, Cue::param, id, 0, value};
}
void hold(std::vector<Cue>& cues, double on, double off, std::initializer_list<int> keys) {
  for (const int k : keys) {
    cues.push_back({on, Cue::press, nullptr, k, 0});
    cues.push_back({off, Cue::release, nullptr, k, 0});
  }
}

std::vector<Cue> phrase() {
  std::vector<Cue> cues = {
      set(0, "mode", 0),
      set(0, "waveform", 2),
      set(0, "cutoff", 1.0),
      set(0, "emphasis", 3),
      set(0, "attack", 1.5),
      set(0, "decay", 4.5),
      set(0, "sustain", 7),
      set(0, "detune", 18),
      set(0, "volume", 9),
      set(0, "fx_chorus_on", 1),
      set(0, "fx_delay_on", 1),
      set(0, "fx_delay_mix", 0.15),
      set(0, "fx_reverb_on", 1),
      set(0, "fx_reverb_mix", 0.22),
      // The bass line's sound, after the chord's release: short notes that
      // end with their keys.
      set(3.9, "attack", 0),
      set(3.9, "decay", 2.2),
      set(3.9, "sustain", 3),
      set(3.9, "release", 0),
      set(3.9, "cutoff", -0.4),
      set(3.9, "emphasis", 5.5),
      set(3.9, "arp_on", 1),
      set(3.9, "arp_mode", 2),
      set(3.9, "arp_octaves", 2),
      set(3.9, "arp_rate", 3),
      set(3.9, "arp_gate", 0.5),
  };
  hold(cues, 0.0, 2.5, {60, 63, 67, 70});
  hold(cues, 4.0, 6.0, {36, 43});
  hold(cues, 6.0, 8.0, {32, 39});
  hold(cues, 8.0, 10.0, {34, 41});
  hold(cues, 10.0, 12.0, {36, 43});
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.at < b.at; });
  return cues;
}

constexpr const char* kUsage =
    "usage: demo-render --bundle FILE.clap --out FILE.wav\n"
    "Renders the demo phrase through a Korvel.clap bundle.\n";

}  // namespace

int main(int argc, char** argv) {
  const korvel::tools::CommandLine line("demo-render", kUsage);
  std::string bundle_path, out_path;
  line.read(argc, argv,
            {{"--bundle", true, [&](std::string_view v) { bundle_path = v; }},
             {"--out", true, [&](std::string_view v) { out_path = v; }}});
  if (bundle_path.empty() || out_path.empty()) line.fail("--bundle and --out are needed");
  line.require_output_folder("--out", out_path);

  const ClapBundle bundle(bundle_path);
  if (!bundle.ok()) {
    std::fprintf(stderr, "demo-render: %s: %s\n", bundle_path.c_str(), bundle.error().c_str());
    return 1;
  }
  ClapTestHost host;
  ClapInstance instance(bundle.factory(), host, "vellanor.korvel.synth");
  const clap_plugin* p = instance.plugin;
  const auto* render = instance.ext<clap_plugin_render>(CLAP_EXT_RENDER);
  if (p == nullptr || !p->init(p) || render == nullptr || !render->set(p, CLAP_RENDER_OFFLINE) ||
      !p->activate(p, kRate, 1, kBlock) || !p->start_processing(p)) {
    std::fprintf(stderr, "demo-render: the plug-in did not start\n");
    return 1;
  }

  const std::vector<Cue> cues = phrase();
  const auto total = static_cast<std::size_t>(kSeconds * kRate);
  std::vector<double> interleaved;
  interleaved.reserve(2 * total);
  std::size_t next = 0;
  EventList in;
  for (std::size_t at = 0; at < total; at += kBlock) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, total - at));
    for (; next < cues.size() && std::lround(cues[next].at * kRate) < long(at + n); ++next) {
      const Cue& c = cues[next];
      const auto t =
          static_cast<std::uint32_t>(std::max<long>(std::lround(c.at * kRate) - long(at), 0));
      if (c.kind == Cue::param)
        in.add(EventList::param(t, fw::host_id_from_string(c.id), c.value));
      else
        in.add(EventList::note(c.kind == Cue::press ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, t,
                               0, c.key, c.kind == Cue::press ? 0.8 : 0.0));
    }
    clap_event_transport transport{};
    transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    transport.flags =
        CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING;
    transport.tempo = 60.0 * kBeatsPerSecond;
    transport.song_pos_beats = static_cast<std::int64_t>(
        std::llround(static_cast<double>(at) / kRate * kBeatsPerSecond * CLAP_BEATTIME_FACTOR));
    if (instance.process(n, &in, nullptr, &transport) != CLAP_PROCESS_CONTINUE) {
      std::fprintf(stderr, "demo-render: process failed\n");
      return 1;
    }
    in.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      interleaved.push_back(instance.audio[0][i]);
      interleaved.push_back(instance.audio[1][i]);
    }
  }
  p->stop_processing(p);
  p->deactivate(p);

  double peak = 0, energy = 0;
  for (const double s : interleaved) {
    peak = std::max(peak, std::fabs(s));
    energy += s * s;
  }
  std::ofstream file(out_path, std::ios::binary);
  if (!file || !korvel::render::write_wav(file, interleaved, 2, kRate)) {
    std::fprintf(stderr, "demo-render: cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("demo-render: %.1f s of stereo at %.0f Hz, peak %.1f dBFS, RMS %.1f dBFS\n", kSeconds,
              kRate, 20 * std::log10(std::max(peak, 1e-12)),
              10 * std::log10(std::max(energy / static_cast<double>(interleaved.size()), 1e-24)));
  return 0;
}
