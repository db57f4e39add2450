/*
 * Turns key presses and releases into engine note events, passed straight on or played as a timed
 * pattern. note_input records held keys in channel_masks and the keys the pattern plays in active;
 * with the pattern on, the two part only where latch keeps released keys. Per block, update_params
 * comes first; then each chunk runs step, is cut at samples_until_due and ends with advance. At
 * most one pattern note sounds at a time, remembered in sounding_note, and whatever stops the
 * countdowns must also release it, because its gate end would no longer arrive.
 */
#include "korvel/engine/arpeggiator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/base/stop.hpp"

namespace korvel {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The parameters the arpeggiator reads, looked up once per process.
struct ArpIndices {
  std::size_t on, mode, rate, octaves, gate, latch, sync, tempo;
};

// The dereference relies on stop not returning for an unknown id.
std::size_t index_of(std::string_view id) {
  const auto i = param_index(id);
  if (!i) stop("arpeggiator: no parameter " + std::string(id));
  return *i;
}

const ArpIndices& arp_indices() {
  static const ArpIndices kIndices = {
      index_of("arp_on"),   index_of("arp_mode"),  index_of("arp_rate"), index_of("arp_octaves"),
      index_of("arp_gate"), index_of("arp_latch"), index_of("arp_sync"), index_of("tempo"),
  };
  return kIndices;
}

// An index parameter: rounded half away from zero, saturating (negative and
// NaN give 0).
std::uint64_t index_value(float value) {
  return saturating_cast<std::uint64_t>(std::round(value));
}

// Exactly 0.5 and NaN both read as off.
bool switch_value(float value) {
  return value > 0.5f;
}

// Zero would map to itself forever; a nonzero state never reaches zero, because each shift-and-xor
// is reversible.
std::uint32_t xorshift32(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace

Arpeggiator::Arpeggiator() noexcept : samples_to_gate_end(kInfinity) {
  arp_indices();  // the lookups happen here, not on the audio thread
}

bool Arpeggiator::any_active() const noexcept {
  return std::any_of(active.begin(), active.end(), [](bool a) { return a; });
}

bool Arpeggiator::any_held() const noexcept {
  return std::any_of(channel_masks.begin(), channel_masks.end(),
                     [](std::uint16_t m) { return m != 0; });
}

// Clears the record with the release, so a second call sends nothing. The gate countdown is left
// to the caller.
void Arpeggiator::release_sounding(EngineEventSink engine) noexcept {
  if (sounding_note) engine(note_event(*sounding_note, false));
  sounding_note.reset();
}

// Zero makes a step due at once, so the next key pressed need not wait out an old step.
void Arpeggiator::stop_countdowns() noexcept {
  samples_to_next_step = 0;
  samples_to_gate_end = kInfinity;
}

void Arpeggiator::note_input(std::uint8_t channel, std::uint8_t note, bool key_on,
                             EngineEventSink engine) noexcept {
  if (note >= 128) return;
  const auto bit = static_cast<std::uint16_t>(1u << std::min<std::uint8_t>(channel, 15));
  const std::uint16_t old = channel_masks[note];
  // Taken before the mask changes, and from the masks, because latched keys stay active with no
  // key held.
  const bool none_held = !any_held();

  if (key_on) {
    channel_masks[note] = static_cast<std::uint16_t>(old | bit);
    if (!on) {
      if (old == 0) engine(note_event(note, true));
      return;
    }
    // The first key of a new chord restarts the pattern. A note still sounding is released by step
    // just before it plays the next one.
    if (none_held) {
      if (latch) active.fill(false);  // a new chord replaces the latched one
      step_counter = 0;
      samples_to_next_step = 0;
    }
    active[note] = true;
    return;
  }

  const auto now = static_cast<std::uint16_t>(old & ~bit);
  channel_masks[note] = now;
  if (!on) {
    // A note held on channels 0 and 1 has mask 3. Releasing channel 0 leaves 2 and sends nothing;
    // releasing channel 1 gives 0 and sends the note off. A release without a press has old at 0
    // and is dropped.
    if (old != 0 && now == 0) engine(note_event(note, false));
    return;
  }
  if (!latch) active[note] = now != 0;
  if (!any_active()) {
    release_sounding(engine);
    stop_countdowns();
  }
}

void Arpeggiator::step(EngineEventSink engine) noexcept {
  if (!on) return;
  // The gate end is handled before the step, and set to infinity so it fires once. NaN counts as
  // due here too.
  if (!(samples_to_gate_end > 0)) {
    release_sounding(engine);
    samples_to_gate_end = kInfinity;
  }
  if (samples_to_next_step > 0) return;  // NaN counts as due

  // The notes of the active keys over the octaves, ascending, each pitch once.
  std::array<bool, 128> pitch{};
  // Keys 60 and 72 over two octaves give 60, 72 and 84: the shared 72 appears once. Pitches above
  // 127 are left out.
  for (std::uint32_t j = 0; j < octaves; ++j) {
    for (std::size_t k = 0; k < 128; ++k) {
      if (active[k] && k + 12 * j <= 127) pitch[k + 12 * j] = true;
    }
  }
  std::array<std::uint8_t, 128> notes;
  std::uint64_t u = 0;
  for (std::size_t n = 0; n < 128; ++n) {
    if (pitch[n]) notes[u++] = static_cast<std::uint8_t>(n);
  }
  if (u == 0) return;

  // The gate may still be open when the next step falls due, so the old note goes off before the
  // new one goes on.
  release_sounding(engine);
  const std::uint64_t s = step_counter;
  std::uint64_t index = 0;
  switch (direction) {
    case kDown:
      index = u - 1 - s % u;
      break;
    case kUpDown:
      // Four notes have period 6 and play 0, 1, 2, 3, 2, 1, so neither end repeats. A single note
      // would give period 0 and a division by zero; it keeps index 0.
      if (u > 1) {
        const std::uint64_t period = 2 * u - 2;
        const std::uint64_t r = s % period;
        index = r < u ? r : period - r;
      }
      break;
    case kRandom:
      rng_state = xorshift32(rng_state);
      index = rng_state % u;
      break;
    default:
      index = s % u;
      break;
  }
  const std::uint8_t note = notes[index];
  engine(note_event(note, true));
  sounding_note = note;
  step_counter += 1;
  // With 5512.5 samples per step, the chunk ends after 5513, leaving -0.5, and the next countdown
  // starts at 5512. The average tempo stays exact.
  samples_to_next_step += step_length;  // an overshoot below 0 carries over
  samples_to_gate_end = step_length * gate;
}

void Arpeggiator::update_params(const SynthParams& params, double sample_rate_hz,
                                std::optional<double> host_tempo_bpm,
                                EngineEventSink engine) noexcept {
  const ArpIndices& ix = arp_indices();
  auto value = [&](std::size_t i) { return params[i].value(); };

  const bool new_latch = switch_value(value(ix.latch));
  // Must run before latch is overwritten, since it needs the old value.
  if (!new_latch && latch) {
    // Hold switched off: latched keys no longer held drop out.
    for (std::size_t k = 0; k < 128; ++k) active[k] = channel_masks[k] != 0;
  }
  const bool new_on = switch_value(value(ix.on));
  latch = new_latch;
  direction = static_cast<std::uint32_t>(std::min<std::uint64_t>(index_value(value(ix.mode)), 3));
  const std::uint64_t oct = index_value(value(ix.octaves));
  octaves = oct == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(oct, 3));

  double tempo = value(ix.tempo);
  if (switch_value(value(ix.sync)) && host_tempo_bpm && std::isfinite(*host_tempo_bpm) &&
      *host_tempo_bpm > 0) {
    tempo = *host_tempo_bpm;
  }
  const double beats = kArpRateBeats[std::min<std::uint64_t>(index_value(value(ix.rate)), 5)];
  // At 48000 Hz, 120 beats per minute and a quarter beat, this gives 24000 * 0.25 = 6000 samples.
  const double step = 60.0 * sample_rate_hz / tempo * beats;
  // A step that is not finite (a vanishingly small host tempo) keeps the
  // previous length. The remaining part of the current step keeps its
  // proportion; a rescale that is not finite starts the step afresh.
  if (std::isfinite(step)) {
    // Uses the old step_length, so it must precede the assignment below. Going from 6000 to 3000
    // with 2000 samples left leaves 1000. The gate countdown is not rescaled: a sounding note
    // keeps its length.
    const double rescaled = step / step_length * samples_to_next_step;
    step_length = std::fmax(step, 1.0);
    samples_to_next_step = std::isfinite(rescaled) ? rescaled : step_length;
  }
  // Leaves 14 ms of silence before the next step: at 48000 Hz and 6000 samples the limit is 1 -
  // 672 / 6000 = 0.888. Very short steps still allow a gate of 0.1.
  gate = std::fmin(static_cast<double>(value(ix.gate)),
                   std::fmax(1.0 - 0.014 * sample_rate_hz / step_length, 0.1));

  // Both directions start from silence with only the held keys, so latched ones drop out.
  // Switching off sounds the held keys directly; switching on leaves them for step to play.
  if (new_on != on) {
    engine(plain_event(EngineEventKind::all_notes_off));
    sounding_note.reset();  // the engine released it already
    step_counter = 0;
    stop_countdowns();
    on = new_on;
    for (std::size_t k = 0; k < 128; ++k) {
      active[k] = channel_masks[k] != 0;
      if (!on && active[k]) engine(note_event(static_cast<std::uint8_t>(k), true));
    }
  }
  // Reached when latch goes off with no key held. Without the release the note would hang, as
  // advance stops counting.
  if (on && !any_active()) {
    release_sounding(engine);
    stop_countdowns();
  }
}

// Clears the masks too, so a key still down must be pressed again; its later release finds no bit
// and passes nothing on.
void Arpeggiator::reset(EngineEventSink engine) noexcept {
  active.fill(false);
  channel_masks.fill(0);
  release_sounding(engine);
  samples_to_gate_end = kInfinity;
  step_counter = 0;
  samples_to_next_step = 0;
}

bool Arpeggiator::counting() const noexcept {
  return on && any_active();
}

// Infinity minus any count stays infinity, so a gate with no pending release remains so.
void Arpeggiator::advance(std::size_t samples) noexcept {
  if (!counting()) return;
  const auto n = static_cast<double>(samples);
  samples_to_next_step -= n;
  samples_to_gate_end -= n;
}

std::optional<std::uint64_t> Arpeggiator::samples_until_due() const noexcept {
  if (!counting()) return std::nullopt;
  const double nearer = std::fmin(samples_to_next_step, samples_to_gate_end);
  if (nearer == kInfinity) return std::nullopt;
  return saturating_cast<std::uint64_t>(std::fmax(1.0, std::ceil(nearer)));
}

}  // namespace korvel
