/*
 * Decodes a number into an order of the six effect kinds and copies the live effects parameters
 * into a plain array of doubles.
 */
#include "korvel/fx/settings.hpp"

namespace korvel {

FxOrder decode_fx_order(std::uint64_t code) {
  std::array<FxKind, kFxKindCount> left = {FxKind::kEq,     FxKind::kInflator, FxKind::kPhaser,
                                           FxKind::kChorus, FxKind::kDelay,    FxKind::kReverb};
  std::size_t remaining = kFxKindCount;
  const std::uint64_t first = code / 120 < 5 ? code / 120 : 5;
  // Digits for the place values 5!, 4!, 3!, 2! and 1!: code 121 gives 1, 0, 0, 0, 1, hence
  // Inflator, Eq, Phaser, Chorus, Reverb, Delay.
  const std::uint64_t digits[kFxKindCount - 1] = {first, (code % 120) / 24, (code % 24) / 6,
                                                  (code % 6) / 2, code % 2};
  FxOrder order{};
  for (std::size_t slot = 0; slot + 1 < kFxKindCount; ++slot) {
    const std::size_t position = static_cast<std::size_t>(digits[slot]);
    order[slot] = left[position];
    // Closing the gap keeps the untaken kinds in their original order, which the next digit counts
    // in.
    for (std::size_t i = position; i + 1 < remaining; ++i) left[i] = left[i + 1];
    --remaining;
  }
  order[kFxKindCount - 1] = left[0];
  return order;
}

FxSettings fx_settings_from_params(const SynthParams& params) {
  FxSettings settings{};
  for (std::size_t i = 0; i < kFxSettingCount; ++i)
    settings[i] = static_cast<double>(params[kParamFxFirst + i].value());
  return settings;
}

}  // namespace korvel
