/*
 * Checks the layer that presents a plugin's FloatParam objects to a host: string ids become hashed
 * numbers, host values are checked, clamped and snapped before they are stored, and values are
 * turned into text and back. Each layer is built from an owner pointer plus a list of entries, and
 * an entry's place in that list is the index the other calls take. Some tests use the real synth
 * parameters, to cover the whole set, and others the small Owned set, whose round ranges let the
 * expected numbers be worked out by hand.
 */
#include "framework/host_params.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "korvel-core/base/text.hpp"
#include "korvel/params.hpp"

namespace fw {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The set is passed along as the owner because the map's entries point at parameters inside it.
HostParamLayer korvel_layer(const std::shared_ptr<korvel::SynthParams>& set) {
  return HostParamLayer({set, korvel::host_param_map(*set)});
}

// Clearing the top bit turns 0x811c9dc5 into 0x011c9dc5 and 0xe40c292c into 0x640c292c, so each id
// stays below 0x80000000.
TEST(HostId, IsFnv1aWithTheTopBitCleared) {
  // FNV-1a 32 reference values ("" is the offset basis 0x811c9dc5, "a" is
  // 0xe40c292c), the others from an independent implementation.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"", 0x011c9dc5},
      {"a", 0x640c292c},
      {"mode", 0x6c6ee012},
      {"cutoff", 0x6b62f120},
      {"fx_delay_diffusion", 0x616fd877},
      {"mseg_p15_on", 0x28ae37d0},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(host_id_from_string(id), expected) << id;
  static_assert(host_id_from_string("mode") == 0x6c6ee012, "usable at compile time");
}

TEST(HostParamLayer, KorvelIdsAreDistinctAndEveryLookupFindsItsEntry) {
  const auto set = korvel::SynthParams::make_default();
  const HostParamLayer layer = korvel_layer(set);
  ASSERT_EQ(layer.size(), korvel::kParamCount);
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < layer.size(); ++i) {
    const std::uint32_t id = layer.host_id(i);
    EXPECT_LT(id, kReservedHostIdFirst);
    ids.insert(id);
    EXPECT_EQ(layer.index_of_host_id(id), i);
    EXPECT_EQ(layer.index_of(&(*set)[i]), i);
    EXPECT_EQ(layer.index_of_id(layer.entry(i).id), i);
    EXPECT_EQ(&layer.param(i), &(*set)[i]);
  }
  // Two ids with the same hash would collapse into one set element and make this count too small.
  EXPECT_EQ(ids.size(), korvel::kParamCount);
  // The top bit is set in this number, so no hashed id can equal it.
  EXPECT_FALSE(layer.index_of_host_id(0xFFFFFFFFu));
  EXPECT_FALSE(layer.index_of_id("cutof"));
  const FloatParam stranger("Other", {0, 1}, 0, 0.1f);
  EXPECT_FALSE(layer.index_of(&stranger));
}

TEST(HostParamLayer, KeepsTheParameterSetAlive) {
  auto set = korvel::SynthParams::make_default();
  const std::weak_ptr<korvel::SynthParams> watch = set;
  HostParamLayer layer = korvel_layer(set);
  // This drops the test's own reference; from here the layer's owner pointer is what keeps the
  // parameters valid for the write below.
  set.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(layer.set_plain(0, 2.0));
}

// Every default set back as a plain value (a restored state) keeps its bits,
// and its text is the shortest that reads back to it.
TEST(HostParamLayer, KorvelDefaultsKeepTheirBitsAndTexts) {
  const auto set = korvel::SynthParams::make_default();
  const HostParamLayer layer = korvel_layer(set);
  for (std::size_t i = 0; i < layer.size(); ++i) {
    FloatParam& p = layer.param(i);
    const float d = p.default_value();
    ASSERT_TRUE(layer.set_plain(i, d));
    // Comparing bits rather than values also tells 0.0 from -0.0, which compare equal as floats.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(p.unmodulated_value()), std::bit_cast<std::uint32_t>(d))
        << layer.entry(i).id;
    const auto text = layer.value_text(i, d);
    ASSERT_TRUE(text);
    // Adding 0.0f turns a default of -0.0 into +0.0, so the expected text is "0" and not "-0".
    EXPECT_EQ(korvel::shortest_text(d + 0.0f), *text) << layer.entry(i).id;
    EXPECT_EQ(layer.value_from_text(i, *text), static_cast<double>(d)) << layer.entry(i).id;
  }
  const std::size_t cutoff = *layer.index_of_id("cutoff");
  EXPECT_EQ(layer.value_text(cutoff, 0.2), "0.2");
  EXPECT_EQ(layer.value_from_text(cutoff, "0.2"), static_cast<double>(0.2f));
  // Snapping arithmetic ends on the float just below 0.2f here, so the expected value is that
  // neighbour and not 0.2f itself.
  EXPECT_EQ(layer.value_from_text(cutoff, " 0.2049"), static_cast<double>(0.19999999f));
  EXPECT_EQ(layer.value_text(*layer.index_of_id("fx_chorus_mix"), 0.35), "0.35");
  // The host's question about the parameter's own normalised position gets
  // the parameter's own value; other positions the snapped plain value.
  EXPECT_EQ(layer.plain_of_normalized(cutoff, layer.param(cutoff).unmodulated_normalized_value()),
            0.2f);
  // -5 + 0.75 * 10 = 2.5. A position that is not a number falls back to the lower end of the
  // range, as the next line shows.
  EXPECT_EQ(layer.plain_of_normalized(cutoff, 0.75), 2.5f);
  EXPECT_EQ(layer.plain_of_normalized(cutoff, kNaN), -5.0f);
}

// The last constructor argument is the step: 0.5 over 0..10, 0.01 over -1..1 and 1 over 0..6.
struct Owned {
  FloatParam a{"A", {0, 10}, 5, 0.5f};
  FloatParam b{"B", {-1, 1}, 0, 0.01f};
  FloatParam stepped{"S", {0, 6}, 6, 1};
};

HostParamLayer owned_layer(const std::shared_ptr<Owned>& o) {
  return HostParamLayer({o, {{"a", &o->a, ""}, {"b", &o->b, ""}, {"s", &o->stepped, ""}}});
}

TEST(HostParamLayer, HostValuesAreRefusedWhenNotFiniteElseClampedAndSnapped) {
  const auto o = std::make_shared<Owned>();
  const HostParamLayer layer = owned_layer(o);
  struct Case {
    double plain;
    bool accepted;
    float expected;  // value of `a` afterwards
  } cases[] = {
      {3.2, true, 3.0f},   {3.3, true, 3.5f},   {1e300, true, 10.0f}, {-1e300, true, 0.0f},
      {kNaN, false, 0.0f}, {kInf, false, 0.0f}, {-kInf, false, 0.0f},
  };
  // The cases share one parameter, so their order counts. 3.2 is 6.4 steps and snaps to 6 (3.0),
  // 3.3 is 6.6 steps and snaps to 7 (3.5). After -1e300 has left 0.0, the refused values must
  // leave it there.
  for (const Case& c : cases) {
    EXPECT_EQ(layer.set_plain(0, c.plain), c.accepted) << c.plain;
    EXPECT_EQ(o->a.unmodulated_value(), c.expected) << c.plain;
  }
  // -1 + 0.75 * 2 = 0.5. A position of 7.0 is clamped to 1 and gives the upper end.
  EXPECT_TRUE(layer.set_normalized(1, 0.75));
  EXPECT_FLOAT_EQ(o->b.value(), 0.5f);
  EXPECT_TRUE(layer.set_normalized(1, 7.0));
  EXPECT_EQ(o->b.value(), 1.0f);
  EXPECT_FALSE(layer.set_normalized(1, kNaN));
  EXPECT_EQ(o->b.value(), 1.0f);
}

TEST(HostParamLayer, ModulationIsAPlainAmountAndLeavesTheStoredValue) {
  const auto o = std::make_shared<Owned>();
  const HostParamLayer layer = owned_layer(o);
  ASSERT_TRUE(layer.set_plain(0, 4.0));
  EXPECT_TRUE(layer.set_modulation(0, 2.0));  // 0.2 of the range 0..10
  EXPECT_EQ(o->a.value(), 6.0f);
  EXPECT_EQ(o->a.unmodulated_value(), 4.0f);
  EXPECT_TRUE(layer.set_modulation(0, 1e300));
  EXPECT_EQ(o->a.value(), 10.0f);
  // A refused modulation leaves the earlier one in force, so the value stays at the clamped 10.
  EXPECT_FALSE(layer.set_modulation(0, kNaN));
  EXPECT_EQ(o->a.value(), 10.0f);
}

TEST(HostParamLayer, ValueTextsRoundTrip) {
  const auto o = std::make_shared<Owned>();
  const HostParamLayer layer = owned_layer(o);
  EXPECT_EQ(layer.value_text(0, 3.3), "3.5");
  EXPECT_EQ(layer.value_text(1, 0.123456), "0.12");
  // -0.001 snaps to zero, and the text must not keep the minus sign.
  EXPECT_EQ(layer.value_text(1, -0.001), "0");
  EXPECT_EQ(layer.value_text(2, 99), "6");
  EXPECT_FALSE(layer.value_text(0, kNaN));
  // Text that parses is treated like a host value: 7.2 snaps to 7.0, -4 and 1e3 are clamped to 0
  // and 10. Trailing units, a second sign, non-finite words and numbers too large for a double
  // give no value.
  const std::pair<std::string_view, std::optional<double>> parsed[] = {
      {"3.5", 3.5},
      {"  7.2 ", 7.0},
      {"+2", 2.0},
      {"-4", 0.0},
      {"1e3", 10.0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"3.5 Hz", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [text, expected] : parsed)
    EXPECT_EQ(layer.value_from_text(0, text), expected) << text;
  for (const double v : {0.0, 0.5, 9.5, 10.0}) {
    const auto text = layer.value_text(0, v);
    ASSERT_TRUE(text);
    EXPECT_EQ(layer.value_from_text(0, *text), v);
  }
}

// Whole-number bounds are not enough: the first parameter runs from 0 to 10 but moves in steps of
// 0.5.
TEST(HostParamLayer, SteppedMeansWholeNumbersWithStepOne) {
  const auto o = std::make_shared<Owned>();
  const HostParamLayer layer = owned_layer(o);
  EXPECT_FALSE(layer.is_stepped(0));
  EXPECT_FALSE(layer.is_stepped(1));
  EXPECT_TRUE(layer.is_stepped(2));
}

// Both mistakes stop the process while the layer is being constructed. EXPECT_DEATH runs each
// statement in a child process and matches the text it writes to stderr.
TEST(HostParamLayerDeathTest, StopsOnDuplicateIdsAndMissingParameters) {
  const auto o = std::make_shared<Owned>();
  EXPECT_DEATH(HostParamLayer({o, {{"a", &o->a, ""}, {"a", &o->b, ""}}}), "share a host id");
  EXPECT_DEATH(HostParamLayer({o, {{"a", nullptr, ""}}}), "has no parameter");
}

}  // namespace
}  // namespace fw
