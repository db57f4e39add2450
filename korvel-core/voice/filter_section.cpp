// The voice's filter section: the emphasis pot and the filter's quality
// before the ladder's tick, the A-440 tone and the VCA's audio side after it.
#include "korvel-core/voice/filter_section.hpp"
#include "korvel-core/base/numeric.hpp"

namespace korvel {

void FilterSection::prepare(const VoiceSettings& s) noexcept {
  const FastMathScope fast(s.quality != Quality::Precise);
  vcf.params.emphasis_resistance = emphasis.get(s.emphasis, [](double x) {
    return pot_taper(1 - clamp01(x)) * 50000;  // reverse audio taper
  });
  vcf.apply_quality(s.quality);
}

double FilterSection::finish(Quality quality, bool a440_on, double y,
                             const VcaOperatingPoint& control) noexcept {
  const FastMathScope fast(quality != Quality::Precise);
  begin_finish(quality, a440_on);
  return vca.process(y, control) / 5;
}

void FilterSection::begin_finish(Quality quality, bool a440_on) noexcept {
  const FastMathScope fast(quality != Quality::Precise);
  vca.a440_input = a440.tick(a440_on);
  vca.fast = quality != Quality::Precise;
  vca.economy = quality == Quality::Economy;
}

}  // namespace korvel
