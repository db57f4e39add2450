// The voice group: Voice::process_lanes' sample with the filters' lane
// state held by a VcfLaneGroup across samples.
#include "korvel-core/voice/voice_group.hpp"

#include "korvel-core/base/stop.hpp"

namespace korvel {

// Steps a fixed set of voices together, one sample per call. begin hands pointers to each voice's
// filter, VCA and oscillators to three lane groups, process takes the voices through those groups
// stage by stage, and end detaches them. A voice's place in begin's span is its index everywhere,
// so inputs and outputs must keep that order. Only pointers are held, so the voices must stay
// alive and unmoved until end.
void VoiceGroup::begin(std::span<Voice* const> voices) noexcept {
  if (voices.size() > kMaxVoices) stop("VoiceGroup::begin: at most four voices");
  // Must come before the new pointers are loaded: a voice in both runs needs its lane-held state
  // written back first.
  end();
  count_ = voices.size();
  std::array<Vcf*, kMaxVoices> filters;
  std::array<Vca*, kMaxVoices> vcas;
  std::array<VcoLaneVoice, kMaxVoices> oscillators;
  for (std::size_t i = 0; i < count_; ++i) {
    voices_[i] = voices[i];
    filters[i] = &voices[i]->audio.filter.vcf;
    vcas[i] = &voices[i]->audio.filter.vca;
    OscillatorSection& section = voices[i]->audio.oscillators;
    for (std::size_t s = 0; s < kVcoLaneSlots; ++s) {
      // Slots past the main oscillators continue into the super-saw cores: with three oscillators,
      // slot 4 takes core 1.
      oscillators[i][s] = s < section.oscillators.size()
                              ? &section.oscillators[s]
                              : &section.super_saw.cores[s - section.oscillators.size()];
    }
  }
  filters_.begin(std::span(filters.data(), count_));
  vcas_.begin(std::span(vcas.data(), count_));
  oscillators_.begin(std::span(oscillators.data(), count_));
}

void VoiceGroup::end() noexcept {
  filters_.end();
  vcas_.end();
  oscillators_.end();
  // From here process accepts only empty spans until the next begin.
  count_ = 0;
  voices_ = {};
}

void VoiceGroup::process(std::span<const VoiceInput> inputs, std::span<double> outputs) noexcept {
  const std::size_t n = count_;
  if (inputs.size() != n || outputs.size() != n) {
    stop("VoiceGroup::process: one input and output for each voice");
  }
  const std::span<Voice* const> voices(voices_.data(), n);
  std::array<Voice::FilterFeed, kMaxVoices> feeds;
  std::array<VcfLaneInput, kMaxVoices> filter_in;
  std::array<double, kMaxVoices> filter_out;
  Voice::tick_to_filter_lanes(voices, inputs, std::span(feeds.data(), n), &oscillators_);
  for (std::size_t i = 0; i < n; ++i) {
    filter_in[i] = {feeds[i].mix.current, feeds[i].mix.conductance, feeds[i].mix.cutoff_current};
  }
  filters_.tick(std::span(filter_in.data(), n), std::span(filter_out.data(), n));
  std::array<const VcaOperatingPoint*, kVcaLanes> controls;
  std::array<double, kVcaLanes> vca_out;
  for (std::size_t i = 0; i < n; ++i) {
    voices[i]->audio.filter.begin_finish(feeds[i].quality, feeds[i].a440_on);
    // Points into feeds, which outlives the VCA pass below.
    controls[i] = &feeds[i].control;
  }
  vcas_.process(std::span(filter_out.data(), n), std::span(controls.data(), n),
                std::span(vca_out.data(), n));
  for (std::size_t i = 0; i < n; ++i) {
    outputs[i] = vca_out[i] / 5;
    // The next sample's feedback into the external input reads this value.
    voices[i]->last_output = outputs[i];
  }
}

}  // namespace korvel
