/*
 * Runs one plug-in as a program of its own. run_standalone turns the arguments into options, opens
 * a back-end, activates the instance and starts the device, whose callback then enters
 * Renderer::render while the calling thread stays in the run loop. The instance is shared by both
 * sides: the renderer feeds it blocks, and the editor changes its parameters through
 * DirectEditContext. Errors before the loop return early with a result that carries the exit
 * status. Shutdown goes from the outside in: windows first, then the device, then the instance.
 */
#include "framework/standalone/host.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "framework/instance.hpp"
#include "framework/standalone/log.hpp"
#include "framework/standalone/run_loop.hpp"
#include "platform/alsa_device.hpp"
#include "platform/dummy_device.hpp"
#include "platform/jack_device.hpp"
#include "platform/stop_signals.hpp"
#include "platform/x11_toplevel.hpp"

namespace fw::standalone {
namespace {

namespace pf = korvel::platform;

// Used twice: in the log when the fallback happens and as the editor's notice.
constexpr std::string_view kFallbackNotice =
    "Falling back to the dummy audio backend, audio and MIDI will not work";

std::string base_name(const std::string& path) {
  // "/usr/bin/synth" gives "synth"; a path without a slash comes back whole.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void print(std::FILE* to, const std::string& text) {
  // Written by length and not as a format, so a '%' in a device name or an argument prints as it
  // is. The flush makes the text appear before the run goes on.
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Checks a value that must name one of `names`: an empty value lists them
// on standard output (exit 0), an unknown one names the mistake and lists
// them on standard error (exit 2). None when the value is fine.
std::optional<RunResult> check_choice(const std::optional<std::string>& value,
                                      std::string_view what,
                                      const std::vector<std::string>& names) {
  if (!value) return std::nullopt;
  // An empty value never counts as a match, even if one of the names is empty, so it always
  // reaches the listing below.
  for (const std::string& n : names)
    if (n == *value && !value->empty()) return std::nullopt;
  std::string list = "Available " + std::string(what) + "s:\n";
  if (names.empty()) list += "  (none)\n";
  for (const std::string& n : names) list += "  " + n + "\n";
  if (value->empty()) {
    print(stdout, list);
    return RunResult{RunResult::Kind::exited, 0};
  }
  print(stderr, "error: unknown " + std::string(what) + " '" + *value + "'\n\n" + list);
  return RunResult{RunResult::Kind::exited, 2};
}

std::string layout_name(std::uint32_t channels) {
  if (channels == 1) return "mono";
  if (channels == 2) return "stereo";
  return std::to_string(channels) + " channels";
}

std::vector<std::string> split_commas(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t i = 0;
  // The bound includes the text's end, where find gives npos and the last piece is taken; i then
  // becomes size + 1 and the loop ends. Empty pieces are skipped: "a,,b" gives "a" and "b", and an
  // empty text gives nothing.
  while (i <= text->size()) {
    std::size_t j = text->find(',', i);
    if (j == std::string::npos) j = text->size();
    if (j > i) out.push_back(text->substr(i, j - i));
    i = j + 1;
  }
  return out;
}

struct OpenedBackend {
  std::unique_ptr<pf::AudioDevice> device;
  std::string_view name;  // "JACK", "ALSA", "dummy"
  // True only when the automatic choice ended at the dummy device. A dummy asked for by name
  // leaves it false, so the editor shows no notice.
  bool fell_back = false;
};

// A back-end asked for by name is the only one tried, and its failure gives none, which ends the
// run. The automatic choice tries JACK, then ALSA, then takes the dummy device, so that the
// plug-in's window can still be used without sound.
std::optional<OpenedBackend> open_backend(const Options& o, const PluginInfo& info) {
  const pf::WarningSink warn = [](std::string_view text) { log_warn(text); };
  const auto jack = [&](std::string& error) {
    pf::JackConfig c;
    c.client_name = std::string(info.name);
    c.output_channels = info.output_channels;
    c.connect_inputs = split_commas(o.connect_jack_inputs);
    c.connect_midi_input = o.connect_jack_midi_input.value_or("");
    c.connect_midi_output = o.connect_jack_midi_output.value_or("");
    return pf::open_jack_device(c, warn, error);
  };
  const auto alsa = [&](std::string& error) {
    pf::AlsaConfig c;
    c.device = o.output_device.value_or("default");
    c.sample_rate = o.sample_rate;
    c.period = o.period_size;
    c.channels = info.output_channels;
    c.midi_input = o.midi_input;
    c.port_name = std::string(info.name);
    return pf::open_alsa_device(c, warn, error);
  };
  const auto dummy = [&] {
    return pf::open_dummy_device(o.sample_rate, o.period_size, info.output_channels);
  };
  std::string error;
  switch (o.backend) {
    case Backend::jack:
      if (auto d = jack(error)) return OpenedBackend{std::move(d), "JACK"};
      log_error("Could not initialize the JACK backend: " + error);
      return std::nullopt;
    case Backend::alsa:
      if (auto d = alsa(error)) return OpenedBackend{std::move(d), "ALSA"};
      log_error("Could not initialize the ALSA backend: " + error);
      return std::nullopt;
    case Backend::dummy:
      return OpenedBackend{dummy(), "dummy"};
    case Backend::automatic:
      break;
  }
  if (auto d = jack(error)) {
    log_info("Using the JACK backend");
    return OpenedBackend{std::move(d), "JACK"};
  }
  // A string of its own, because `error` still holds JACK's reason and the message below reports
  // both.
  std::string alsa_error;
  if (auto d = alsa(alsa_error)) {
    log_info("Using the ALSA backend");
    return OpenedBackend{std::move(d), "ALSA"};
  }
  log_error(
      "Could not initialize either the JACK or the ALSA backends, falling back to the dummy audio "
      "backend: JACK: " +
      error + "; ALSA: " + alsa_error);
  log_error(kFallbackNotice);
  return OpenedBackend{dummy(), "dummy", true};
}

// The audio thread's side: MIDI decoded into note events, the block rendered
// through the instance, and the transport running at the chosen tempo.
class Renderer final : public pf::AudioCallback {
 public:
  Renderer(PluginInstance& instance, double tempo, double sample_rate)
      : instance_(instance), tempo_(tempo), rate_(sample_rate) {
    // The transport plays from the first block on and its tempo never changes; only the three
    // positions move.
    transport_.playing = true;
    transport_.tempo = tempo;
    transport_.sample_rate = static_cast<float>(sample_rate);
  }

  void render(float* const* channels, std::uint32_t channel_count, std::uint32_t frames,
              std::span<const pf::MidiMessage> midi) noexcept override {
    // The positions describe the block's first sample, so they are set before rendering and
    // position_ advances after it. At 48000 Hz and tempo 120, position 96000 gives 2 seconds and 2
    // * 120 / 60 = 4 beats.
    transport_.position_samples = position_;
    transport_.position_seconds = static_cast<double>(position_) / rate_;
    transport_.position_beats = *transport_.position_seconds * tempo_ / 60.0;
    {
      PluginInstance::Block block(instance_, channels, channel_count, frames, transport_);
      for (const pf::MidiMessage& m : midi)
        if (const auto event = decode_midi1(std::min(m.time, frames - 1), m.data))
          block.add(*event);
      block.finish();
    }
    position_ += frames;
  }

 private:
  PluginInstance& instance_;
  double tempo_;
  double rate_;
  Transport transport_;
  // 64 bits, as a signed 32-bit count would overflow after about 12.4 hours at 48000 Hz.
  std::int64_t position_ = 0;
};

// The editor's changes go straight to the parameters, which the audio thread
// reads at its next block.
class DirectEditContext final : public ParamEditContext {
 public:
  explicit DirectEditContext(const HostParamLayer& params) : params_(params) {}
  // Gestures matter to a host that records automation; here there is nothing to tell.
  void begin_gesture(const FloatParam&) override {}
  void set_normalized(const FloatParam& param, float normalized) override {
    // A parameter that the layer doesn't know has no index, and its edit is dropped.
    if (const auto index = params_.index_of(&param)) params_.set_normalized(*index, normalized);
  }
  void end_gesture(const FloatParam&) override {}

 private:
  // Held by reference, so the layer must outlive the editor window that uses this context.
  const HostParamLayer& params_;
};

}  // namespace

RunResult run_standalone(const PluginDefinition& definition, std::span<const std::string> args,
                         Backend default_backend) {
  // Before any thread starts, so that every thread leaves the stop signals
  // to the run loop.
  pf::StopSignals stop_signals;

  const PluginInfo& info = definition.info;
  const std::string command = args.empty() ? std::string(info.name) : base_name(args[0]);
  const ProgramInfo program{info.name, info.vendor, info.version, command};
  // The program path is cut off first, since the parser would refuse it as an unexpected argument.
  // With no arguments at all there is nothing to cut, and subspan(1) would be out of range.
  const ParseResult parsed =
      parse_options(args.empty() ? args : args.subspan(1), program, default_backend);
  if (!parsed.options) {
    print(stdout, parsed.out);
    print(stderr, parsed.err);
    return {RunResult::Kind::exited, parsed.exit_status};
  }
  const Options& o = *parsed.options;

  // There is one layout to choose from, named after the output channel count: for 2 channels only
  // "stereo" passes.
  if (auto r = check_choice(o.audio_layout, "audio layout", {layout_name(info.output_channels)}))
    return *r;
  // Device names are looked up only when ALSA may be opened; with JACK or dummy they are passed
  // over without a message. Under the automatic choice an unknown name ends the run even if JACK
  // would have been used.
  if (o.backend == Backend::alsa || o.backend == Backend::automatic) {
    if (auto r = check_choice(o.input_device, "input device", pf::alsa_pcm_devices(false)))
      return *r;
    if (auto r = check_choice(o.output_device, "output device", pf::alsa_pcm_devices(true)))
      return *r;
    if (auto r = check_choice(o.midi_input, "MIDI input", pf::alsa_midi_ports(true))) return *r;
    if (auto r = check_choice(o.midi_output, "MIDI output", pf::alsa_midi_ports(false))) return *r;
    if (o.input_device || o.midi_output)
      log_warn(
          "The plugin has no audio inputs and no MIDI output: the input device and the MIDI "
          "output are not used");
  }

  std::optional<OpenedBackend> backend = open_backend(o, info);
  if (!backend) return {RunResult::Kind::failed, 1};
  pf::AudioDevice& device = *backend->device;

  PluginInstance instance(definition);
  BufferConfig config;
  // The device's own rate and frame limit, not the requested ones, because JACK ignores those
  // options.
  config.sample_rate = static_cast<float>(device.sample_rate());
  config.max_block_size = device.max_frames();
  config.mode = ProcessMode::realtime;
  // Activation comes before device.start, since render may be called from then on and needs an
  // active instance.
  if (!instance.activate(config)) {
    log_error("The plugin failed to initialize");
    return {RunResult::Kind::failed, 1};
  }
  instance.request_reset();
  Renderer renderer(instance, o.tempo, device.sample_rate());
  std::string error;
  if (!device.start(renderer, error)) {
    log_error("Could not initialize the " + std::string(backend->name) + " backend: " + error);
    log_error("The plugin failed to initialize");
    return {RunResult::Kind::failed, 1};
  }

  // The top-level window with the editor inside, when a display exists.
  auto run_loop = std::make_shared<RunLoop>();
  std::unique_ptr<pf::X11TopLevel> top;
  std::unique_ptr<EditorWindow> editor_window;
  PluginEditor* editor = instance.editor();
  if (pf::x11_display_reachable()) {
    // The size of the window when the plug-in has no editor to ask.
    std::pair<std::uint32_t, std::uint32_t> size{1120, 760};
    if (editor != nullptr) {
      editor->set_scale_factor(static_cast<float>(o.dpi_scale));
      size = editor->size();
    }
    pf::X11TopLevel::Config window;
    window.title = std::string(info.name);
    // Rounded to the nearest pixel: at scale 1.5, 1120 by 760 becomes 1680 by 1140.
    window.pixel_width = static_cast<std::uint32_t>(std::lround(size.first * o.dpi_scale));
    window.pixel_height = static_cast<std::uint32_t>(std::lround(size.second * o.dpi_scale));
    top = pf::X11TopLevel::create(window, error);
    // A missing window is not fatal: the audio goes on, and the run then ends by a stop signal or
    // a dead device.
    if (!top) log_warn("The window could not be opened: " + error);
  } else {
    log_info("No display: running without a window until SIGTERM or SIGINT");
  }
  if (top && editor != nullptr) {
    // The editor shows a notice from the window's first frame on.
    if (backend->fell_back) editor->show_host_notice(kFallbackNotice);
    editor_window =
        editor->open_window({WindowApi::x11, top->id()},
                            std::make_shared<DirectEditContext>(instance.params()), run_loop);
    if (!editor_window) log_warn("The editor's window could not be opened");
  }

  bool broke = false;
  for (;;) {
    // The -1 keeps the window's place when there is none, so ready[0] belongs to the stop signals
    // in either case.
    const auto ready = run_loop->run_once({stop_signals.fd(), top ? top->fd() : -1});
    if (ready[0] && stop_signals.take() != 0) break;
    if (top && !top->dispatch()) break;
    // Looked at once per pass, so a stopped device is noticed only after run_once has returned.
    if (!device.alive()) {
      log_error("The " + std::string(backend->name) + " backend stopped");
      broke = true;
      break;
    }
  }
  // The order matters: the editor's window lies inside the top-level one and goes first, and the
  // device stops before the instance is deactivated, so that no block is rendered through an
  // inactive instance.
  editor_window.reset();
  top.reset();
  device.stop();
  instance.deactivate();
  if (broke) {
    log_error("The plugin failed to initialize");
    return {RunResult::Kind::failed, 1};
  }
  return {RunResult::Kind::succeeded, 0};
}

}  // namespace fw::standalone
