/*
 * Pins the numbering of the six-effect orders, 0 to 719, and checks the two conversions against
 * each other. The fixed pairs are needed because a round trip alone would also pass for any other
 * one-to-one numbering. The last test carries each code through one parameter set into the effects
 * chain.
 */
#include "korvel/editor/fx_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "korvel/fx/chain.hpp"

namespace korvel {
namespace {

using K = FxKind;

TEST(FxOrder, CodesOfNamedOrders) {
  const struct {
    FxOrder order;
    // Each slot counts the later effects that precede it in the default order, weighted 120, 24,
    // 6, 2, 1, 0; 153 has counts 1, 1, 1, 1, 1, 0, giving 120 + 24 + 6 + 2 + 1.
    std::uint64_t code;
  } cases[] = {
      {{K::kEq, K::kInflator, K::kPhaser, K::kChorus, K::kDelay, K::kReverb}, 0},
      {{K::kReverb, K::kDelay, K::kChorus, K::kPhaser, K::kInflator, K::kEq}, 719},
      {{K::kReverb, K::kEq, K::kInflator, K::kPhaser, K::kChorus, K::kDelay}, 600},
      {{K::kInflator, K::kPhaser, K::kChorus, K::kDelay, K::kReverb, K::kEq}, 153},
      {{K::kEq, K::kInflator, K::kPhaser, K::kChorus, K::kReverb, K::kDelay}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fx_order_index(c.order), c.code);
    EXPECT_EQ(fx_order_permutation(c.code), c.order);
  }
}

TEST(FxOrder, EveryCodeIsOneOrderAndBack) {
  std::set<FxOrder> seen;
  for (std::uint64_t code = 0; code < 720; ++code) {
    const FxOrder order = fx_order_permutation(code);
    FxOrder sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
              (FxOrder{K::kEq, K::kInflator, K::kPhaser, K::kChorus, K::kDelay, K::kReverb}));
    // Six effects have 6! = 720 orders, so 720 codes without a repeat also leave none out.
    EXPECT_TRUE(seen.insert(order).second) << code;
    EXPECT_EQ(fx_order_index(order), code);
  }
}

TEST(FxOrder, PlainValuesTruncate) {
  EXPECT_EQ(fx_order_from_plain(153.9f), 153u);
  // Converting -3 or NaN directly to an unsigned integer is undefined in C++, so both must be
  // caught before the cast.
  EXPECT_EQ(fx_order_from_plain(-3.0f), 0u);
  EXPECT_EQ(fx_order_from_plain(std::nanf("")), 0u);
}

TEST(FxOrder, EveryCodeSurvivesTheEditorsWriteAndTheAudioSidesRead) {
  // The editor sends code / 719 as a normalised value; the parameter snaps it
  // to its step of 1; the effects chain takes its snapshot and puts the order
  // it decodes in force.
  const auto params = SynthParams::make_default();
  Parameter& order = (*params)[kParamFxFirst];
  FxChain chain;
  chain.prepare(48000.0, *params);
  for (std::uint64_t code = 0; code < 720; ++code) {
    ASSERT_TRUE(order.set_normalized(fx_order_normalized(*params, code)));
    EXPECT_EQ(current_fx_order(*params), code);
    chain.update_params(*params, std::nullopt);
    chain.reset();
    ASSERT_EQ(chain.order(), fx_order_permutation(code)) << code;
  }
}

}  // namespace
}  // namespace korvel
