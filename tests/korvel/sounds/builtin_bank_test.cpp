// The built-in bank the programs embed, read from the embedded bytes with
// the shipping reader: its layout, counts and stored order, the names and
// descriptions, every sound valid, and every value on its step grid, so
// that a sound applied and compared at once shows unmodified. And the
// generator's effects order, which must name the order the chain decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "korvel/sounds/apply.hpp"
#include "korvel/sounds/bank.hpp"
#include "tests/support/recording_context.hpp"
#include "tools/bank/recipe.hpp"

namespace korvel::test {
namespace {

const std::vector<Preset>& bank() {
  static const std::vector<Preset> sounds = [] {
    auto read = deserialize_preset_list(embedded_bank_text());
    EXPECT_TRUE(read) << read.error();
    return read ? std::move(read).value() : std::vector<Preset>{};
  }();
  return sounds;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

TEST(BuiltinBank, OneArrayFollowedByOneLineFeed) {
  const std::string_view text = embedded_bank_text();
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.substr(text.size() - 2), "]\n");
  ASSERT_EQ(bank().size(), 512u);
  EXPECT_EQ(builtin_bank().count(), 512u);  // the listing's reader agrees
}

TEST(BuiltinBank, CountsAndStoredOrder) {
  ASSERT_EQ(bank().size(), 512u);
  const char* categories[] = {"Bass", "Lead", "Key", "Pad", "FX", "Arp"};
  const std::size_t passes[3][6] = {
      {20, 20, 20, 20, 20, 20}, {6, 6, 6, 8, 6, 8}, {60, 60, 59, 57, 59, 57}};
  std::size_t at = 0;
  for (const auto& pass : passes)
    for (int c = 0; c < 6; ++c)
      for (std::size_t k = 0; k < pass[c]; ++k, ++at)
        ASSERT_EQ(bank()[at].category, categories[c]) << "position " << at;
  EXPECT_EQ(at, 512u);
  std::map<std::string, int> counts;
  for (const Preset& s : bank()) ++counts[s.category];
  EXPECT_EQ(counts,
            (std::map<std::string, int>{
                {"Arp", 85}, {"Bass", 86}, {"FX", 85}, {"Key", 85}, {"Lead", 86}, {"Pad", 85}}));
  EXPECT_EQ(bank()[0].name, "Foundation");
  EXPECT_EQ(bank()[0].category, "Bass");
}

TEST(BuiltinBank, NamesAndDescriptions) {
  std::set<std::string> seen;
  for (const Preset& s : bank()) {
    SCOPED_TRACE(s.name);
    EXPECT_GE(s.name.size(), 7u);
    EXPECT_LE(s.name.size(), 26u);
    EXPECT_TRUE(
        std::all_of(s.name.begin(), s.name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));
    EXPECT_NE(s.name.front(), ' ');
    EXPECT_NE(s.name.back(), ' ');
    EXPECT_NE(s.name, kInitPresetName);
    EXPECT_TRUE(seen.insert(lower(s.name)).second) << "a second sound of this name";
    EXPECT_FALSE(s.description.empty());
    EXPECT_LE(s.description.size(), 100u);
  }
}

TEST(BuiltinBank, EverySoundValidWithEveryValueOnItsGrid) {
  auto params = SynthParams::make_default();
  RecordingContext context(*params);
  for (const Preset& s : bank()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.format, kPresetFormat);
    ASSERT_EQ(s.values.size(), kParamCount);
    EXPECT_EQ(validate_preset(s), std::nullopt);
    for (const ParamSpec& row : param_table()) {
      const auto v = s.values.find(row.id);
      ASSERT_NE(v, s.values.end()) << row.id;
      EXPECT_EQ(fw::range_snap_to_step({row.min, row.max}, row.step, v->second), v->second)
          << row.id << " = " << v->second;
    }
    // Applied and compared at once, the sound shows unmodified, and every
    // parameter holds the sound's value to within its grid's rounding.
    context.calls.clear();
    ASSERT_EQ(apply_preset(s, *params, context), std::nullopt);
    EXPECT_FALSE(preset_differs_from_params(s, *params));
    EXPECT_EQ(params->preset_name()->get(), s.name);
  }
}

TEST(BankGenerator, EffectsOrderIsTheOneTheChainDecodes) {
  FxOrder order = {FxKind::kEq,     FxKind::kInflator, FxKind::kPhaser,
                   FxKind::kChorus, FxKind::kDelay,    FxKind::kReverb};
  std::set<int> codes;
  do {
    const int code = bank::fx_order(order);
    EXPECT_EQ(decode_fx_order(static_cast<std::uint64_t>(code)), order) << code;
    codes.insert(code);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(codes.size(), 720u);
  EXPECT_EQ(*codes.rbegin(), 719);
}

}  // namespace
}  // namespace korvel::test
