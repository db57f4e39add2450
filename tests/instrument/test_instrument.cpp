/*
 * Plays up to sixteen sine voices and records in a shared log what the host did to the plugin.
 * process() walks the block's events, renders the frames before each one and then applies it, so a
 * change takes effect at its own frame; this needs events in time order. initialize() has to run
 * first for the pitch to match the host's sample rate. The plugin, its editor and the editor's
 * window hold the same parameter object, so an edit made through one is what the next rendered
 * span reads.
 */
#include "tests/instrument/test_instrument.hpp"

#include <cmath>
#include <numbers>
#include <string_view>

#include "framework/host_state.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace korvel::test {
namespace {

// Applies a sound on its first timer tick: every parameter to its default
// position, one gesture each.
class TestWindow final : public fw::EditorWindow {
 public:
  TestWindow(std::shared_ptr<SynthParams> params, std::shared_ptr<fw::ParamEditContext> context,
             std::shared_ptr<fw::HostRunLoop> run_loop)
      : params_(std::move(params)), context_(std::move(context)), run_loop_(std::move(run_loop)) {
    // The callback captures this, so the window must not move or die while the timer is
    // registered. Without a run loop no timer exists and the defaults are not applied.
    if (run_loop_) timer_ = run_loop_->register_timer(15, [this] { tick(); });
  }
  ~TestWindow() override {
    if (timer_) run_loop_->unregister_timer(*timer_);
  }

 private:
  void tick() {
    if (applied_) return;
    // Set before the loop, so a tick that arrives while the gestures are still being sent returns
    // at once. The timer itself keeps running until the destructor.
    applied_ = true;
    for (std::size_t i = 0; i < SynthParams::size(); ++i) {
      const fw::FloatParam& p = (*params_)[i];
      context_->begin_gesture(p);
      // The default is a plain value and the context takes a normalized one, hence the conversion.
      context_->set_normalized(p, p.preview_normalized(p.default_value()));
      context_->end_gesture(p);
    }
  }

  std::shared_ptr<SynthParams> params_;
  std::shared_ptr<fw::ParamEditContext> context_;
  std::shared_ptr<fw::HostRunLoop> run_loop_;
  std::optional<fw::HostRunLoop::TimerId> timer_;
  bool applied_ = false;
};

class TestEditor final : public fw::PluginEditor {
 public:
  explicit TestEditor(std::shared_ptr<SynthParams> params) : params_(std::move(params)) {}

  std::unique_ptr<fw::EditorWindow> open_window(
      fw::ParentWindow, std::shared_ptr<fw::ParamEditContext> context,
      std::shared_ptr<fw::HostRunLoop> run_loop) override {
    return std::make_unique<TestWindow>(params_, std::move(context), std::move(run_loop));
  }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {400, 300}; }
  bool set_scale_factor(float factor) override {
    // Written as a negated comparison so that NaN is refused along with zero and negatives;
    // infinity passes it and is caught by isfinite. A refused factor leaves the old scale in
    // place.
    if (!(factor > 0.0f) || !std::isfinite(factor)) return false;
    scale_ = factor;
    return true;
  }
  bool key_down(char16_t key, std::int16_t, std::int16_t) override { return key == u'k'; }
  bool key_up(char16_t key, std::int16_t, std::int16_t) override { return key == u'k'; }
  void on_param_value(std::size_t, float) override {}
  void on_param_modulation(std::size_t, float) override {}
  void on_param_values() override {}

 private:
  std::shared_ptr<SynthParams> params_;
  float scale_ = 1.0f;
};

constexpr fw::PluginFeature kFeatures[] = {
    fw::PluginFeature::instrument, fw::PluginFeature::synthesizer, fw::PluginFeature::stereo};
constexpr std::string_view kSubcategories[] = {"Instrument", "Synth"};

}  // namespace

TestInstrument::TestInstrument(std::shared_ptr<InstrumentLog> log)
    : log_(std::move(log)), params_(SynthParams::make_default()) {}

fw::HostParamSet TestInstrument::host_params() {
  return {params_, host_param_map(*params_)};
}

std::unique_ptr<fw::PluginEditor> TestInstrument::create_editor() {
  return std::make_unique<TestEditor>(params_);
}

bool TestInstrument::initialize(const fw::AudioLayout&, const fw::BufferConfig& config) {
  sample_rate_ = config.sample_rate;
  log_->initializes.fetch_add(1);
  log_->sample_rate.store(config.sample_rate);
  log_->max_block_size.store(config.max_block_size);
  return true;
}

void TestInstrument::reset() {
  log_->resets.fetch_add(1);
  // A fresh Voice also clears the phase, so nothing of the earlier notes carries over. Parameters
  // are left alone.
  for (Voice& v : voices_) v = Voice{};
  bend_ = 0.0f;
}

void TestInstrument::deactivate() {
  log_->deactivates.fetch_add(1);
}

int TestInstrument::sounding() const {
  int n = 0;
  for (const Voice& v : voices_) n += v.on;
  return n;
}

void TestInstrument::handle(const fw::NoteEvent& e) {
  using K = fw::NoteEventKind;
  switch (e.kind) {
    case K::note_on:
      // A note-on with value 0 counts as a note-off and falls through to the release below.
      if (e.value > 0.0f) {
        for (Voice& v : voices_) {
          if (!v.on) {
            // The phase starts at 0, where the sine is 0, so a voice begins without a jump.
            // Striking a held key again takes a second voice.
            v = {true, e.channel, e.number, e.value, 0.0};
            return;
          }
        }
        // With all voices taken the new note is dropped; no sounding voice is stolen.
        return;
      }
      [[fallthrough]];
    case K::note_off:
    case K::choke:
      // The loop does not stop at the first match, so one note-off ends every voice on that
      // channel and key, at once and without a release tail.
      for (Voice& v : voices_)
        if (v.on && v.channel == e.channel && v.key == e.number) v.on = false;
      return;
    case K::pitch_bend:
      // Maps 0..1 to -1..1: 0.5 gives 0, the centre. The bend is shared by all voices, whatever
      // the event's channel.
      bend_ = 2.0f * e.value - 1.0f;
      return;
    case K::control_change:
      // In MIDI, 123 is All Notes Off and 120 is All Sound Off. Both silence the voices of every
      // channel here.
      if (e.number == 123 || e.number == 120)
        for (Voice& v : voices_) v.on = false;
      return;
  }
}

void TestInstrument::render(const fw::AudioOutput& out, std::uint32_t from, std::uint32_t to) {
  if (out.channel_count < 2 || from >= to) return;
  // Read once per span, so the gain is constant between two events: a volume of 5 gives 0.5.
  const float gain = (*params_)[*param_index("volume")].value() / 10.0f;
  for (Voice& v : voices_) {
    if (!v.on) continue;
    // Key 69 without bend gives 440 Hz and key 81 gives 880 Hz. Full upward bend adds 2/12 of an
    // octave, taking key 69 to about 493.9 Hz.
    const double hz = 440.0 * std::exp2((v.key - 69 + 2.0 * bend_) / 12.0);
    const double step = hz / sample_rate_;
    for (std::uint32_t i = from; i < to; ++i) {
      const float s =
          gain * v.velocity * static_cast<float>(std::sin(2.0 * std::numbers::pi * v.phase));
      // Added rather than assigned, so voices sum with each other and with what the buffer already
      // holds.
      out.channels[0][i] += s;
      out.channels[1][i] += s;
      v.phase += step;
      // Keeps the phase within one cycle, so a long note does not lose precision as the number
      // grows.
      v.phase -= std::floor(v.phase);
    }
  }
}

fw::ProcessStatus TestInstrument::process(const fw::AudioOutput& output,
                                          const fw::ProcessContext& context) noexcept {
  log_->blocks.fetch_add(1, std::memory_order_relaxed);
  log_->last_mode.store(static_cast<int>(context.mode), std::memory_order_relaxed);
#if defined(__x86_64__)
  // Bit 0x8000 is flush-to-zero and 0x0040 is denormals-are-zero; both must be set. The log flag
  // is only ever lowered here, so a single block without them stays visible.
  if ((_mm_getcsr() & 0x8040) != 0x8040) log_->flush_to_zero_in_process.store(false);
#endif
  std::uint32_t at = 0;
  for (const fw::NoteEvent& e : context.events) {
    // An event past the block's end is applied after the last frame. With 512 frames and events at
    // 100 and 300, the spans are 0-100, 100-300 and 300-512.
    const std::uint32_t t = std::min(e.time, output.frames);
    render(output, at, t);
    at = t;
    handle(e);
  }
  render(output, at, output.frames);
  return fw::ProcessStatus::keep_alive;
}

void TestInstrument::migrate_host_state(fw::HostState& state) {
  // Only states without a version are renamed; a versioned one passes unchanged.
  if (!state.version.empty()) return;
  const auto level = state.params.find("level");
  if (level == state.params.end()) return;
  // Replaces any "volume" already present. The value is read through the iterator before erase
  // invalidates it.
  state.params["volume"] = level->second;
  state.params.erase(level);
}

std::map<std::string, std::string> TestInstrument::serialize_fields() const {
  return serialize_persisted_fields(*params_);
}

void TestInstrument::deserialize_fields(const std::map<std::string, std::string>& fields) {
  deserialize_persisted_fields(*params_, fields);
}

const fw::PluginInfo& test_instrument_info() {
  static const fw::PluginInfo info = [] {
    fw::PluginInfo i;
    i.name = "Test Instrument";
    i.vendor = "VELLANOR";
    i.version = "0.2.2";
    i.description = "Sine voices on the synthesizer's parameters";
    i.clap_id = "vellanor.testinstrument.synth";
    i.url = "";
    i.features = kFeatures;
    // Must hold at least 16 characters, because the loop below reads exactly that many.
    const std::string_view cid = "KorvelTestSynth0";
    for (std::size_t k = 0; k < 16; ++k) i.vst3_class_id[k] = static_cast<std::uint8_t>(cid[k]);
    i.vst3_subcategories = kSubcategories;
    return i;
  }();
  return info;
}

}  // namespace korvel::test
