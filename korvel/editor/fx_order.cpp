/*
 * Converts between an effects order and its code by counting permutations; the kind list and
 * weights have to mirror decode_fx_order, or a code would stand for two different orders.
 */
#include "korvel/editor/fx_order.hpp"

#include "korvel-core/base/numeric.hpp"

namespace korvel {

FxOrder fx_order_permutation(std::uint64_t code) {
  return decode_fx_order(code);
}

std::uint64_t fx_order_index(const FxOrder& order) {
  std::array<FxKind, kFxKindCount> left = {FxKind::kEq,     FxKind::kInflator, FxKind::kPhaser,
                                           FxKind::kChorus, FxKind::kDelay,    FxKind::kReverb};
  std::size_t remaining = kFxKindCount;
  // Each digit counts the unused kinds listed before the chosen one: the reversed list gives 600 +
  // 96 + 18 + 4 + 1 = 719.
  constexpr std::uint64_t kWeights[4] = {120, 24, 6, 2};
  std::uint64_t code = 0;
  for (std::size_t slot = 0; slot < 4; ++slot) {
    std::size_t position = 0;
    for (std::size_t i = 0; i < remaining; ++i)
      if (left[i] == order[slot]) {
        position = i;
        break;
      }
    code += kWeights[slot] * position;
    // Closing the gap keeps the unused kinds in list order for the next digit.
    for (std::size_t i = position; i + 1 < remaining; ++i) left[i] = left[i + 1];
    --remaining;
  }
  // Two kinds are left; the fifth slot's digit says whether it took the second.
  if (order[4] == left[1]) code += 1;
  return code;
}

std::uint64_t fx_order_from_plain(float plain) {
  return saturating_cast<std::uint64_t>(plain);
}

std::uint64_t current_fx_order(const SynthParams& params) {
  return fx_order_from_plain(params[kParamFxFirst].value());
}

float fx_order_normalized(const SynthParams& params, std::uint64_t code) {
  return fw::range_normalized_from_plain(params[kParamFxFirst].range(), static_cast<float>(code));
}

}  // namespace korvel
