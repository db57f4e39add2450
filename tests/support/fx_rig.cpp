/*
 * Builds effect settings from a freshly made default parameter set, and sets the six effect
 * switches in a copy.
 */
#include "tests/support/fx_rig.hpp"

namespace korvel::test {

FxSettings default_fx_settings() {
  return fx_settings_from_params(*SynthParams::make_default());
}

FxSettings all_fx_on(FxSettings s) {
  for (std::size_t on : {kFxEqOn, kFxInflOn, kFxPhaserOn, kFxChorusOn, kFxDelayOn, kFxReverbOn})
    s[on] = 1.0;
  return s;
}

}  // namespace korvel::test
