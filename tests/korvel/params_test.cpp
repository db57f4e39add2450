// test-traits: threads
#include "korvel/params.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>

namespace korvel {
namespace {

// An id that is not in the table fails the test and yields kParamCount, one past the last row, so
// it can never equal a real position. The check is EXPECT because the ASSERT macros return without
// a value and cannot be used in a function that returns one.
std::size_t index_of(std::string_view id) {
  const auto i = param_index(id);
  EXPECT_TRUE(i.has_value()) << id;
  return i.value_or(kParamCount);
}

// Whether v lies on the grid of `step` within one float step of v.
bool on_grid(float v, float step) {
  // The whole number of steps nearest to v, worked out in double. For v = 2.5 and a step of 1, k
  // is 3, the nearest grid value is 3 and the gap of 0.5 is far over the tolerance, so v is off
  // the grid.
  const double k = std::round(static_cast<double>(v) / step);
  const double nearest = k * step;
  // The gap from |v| to the next larger float. A decimal step such as 0.001 has no exact float
  // form, so a correct table value can miss the computed multiple slightly.
  const double tolerance = std::nextafter(std::fabs(v), INFINITY) - std::fabs(v);
  return std::fabs(nearest - v) <= tolerance + 1e-12;
}

// Pins the row order as well as the ids: the other tests here and the sound tests address rows by
// literal number, so inserting or moving a row breaks them.
TEST(ParamTable, HasUniqueLowerCaseIdsInTheFixedPositions) {
  const auto& table = param_table();
  // Stops the test on a wrong count, since the loops below index the table up to kParamCount.
  ASSERT_EQ(table.size(), 225u);
  std::set<std::string_view> ids;
  for (const ParamSpec& row : table) {
    // insert() reports false in `second` when the set already holds the id.
    EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id " << row.id;
    for (char c : row.id)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.id;
    EXPECT_FALSE(row.name.empty()) << row.id;
  }
  // Literal positions, so that a shift in the table and in the named constants together is still
  // caught.
  const std::pair<std::string_view, std::size_t> positions[] = {
      {"mode", 0},
      {"cutoff", 6},
      {"mseg_enable", 28},
      {"mseg_start", 40},
      {"mseg_p0_x", 41},
      {"mseg_p0_on", 43},
      {"mseg_p15_on", 88},
      {"mseg_n0_in", 89},
      {"mseg_n17_depth", 160},
      {"fx_order", 161},
      {"fx_eq_on", 162},
      {"fx_reverb_mix", 219},
      {"fx_delay_width", 220},
      {"fx_delay_duck", 221},
      {"fx_delay_drive", 222},
      {"fx_delay_wow", 223},
      {"fx_delay_diffusion", 224},
  };
  for (const auto& [id, index] : positions) EXPECT_EQ(index_of(id), index) << id;
  // The envelope rows follow the point and node numbering with no gaps.
  for (int p = 0; p < 16; ++p) {
    const std::string id = "mseg_p" + std::to_string(p);
    // Three rows per point: with the points starting at 41, the last switch, p = 15, sits at 41 +
    // 45 + 2 = 88, right before the first node row at 89.
    EXPECT_EQ(index_of(id + "_x"), kParamMsegPoints + 3 * p);
    EXPECT_EQ(index_of(id + "_y"), kParamMsegPoints + 3 * p + 1);
    EXPECT_EQ(index_of(id + "_on"), kParamMsegPoints + 3 * p + 2);
  }
  for (int n = 0; n < 18; ++n) {
    const std::string id = "mseg_n" + std::to_string(n);
    // Four rows per node, of which the first and the last are checked: node 17 ends at 89 + 68 + 3
    // = 160, right before the effects at 161.
    EXPECT_EQ(index_of(id + "_in"), kParamMsegNodes + 4 * n);
    EXPECT_EQ(index_of(id + "_depth"), kParamMsegNodes + 4 * n + 3);
  }
  // 28..40 are the global envelope controls and 161..224 the effects.
  for (std::size_t i = kParamMsegFirst; i < kParamFxFirst; ++i)
    EXPECT_EQ(table[i].id.substr(0, 5), "mseg_") << i;
  for (std::size_t i = kParamFxFirst; i < kParamCount; ++i)
    EXPECT_EQ(table[i].id.substr(0, 3), "fx_") << i;
  EXPECT_EQ(kParamFxFirst + kParamFxCount, kParamCount);
}

TEST(ParamTable, RangesDefaultsAndStepsAreConsistent) {
  for (const ParamSpec& row : param_table()) {
    EXPECT_LT(row.min, row.max) << row.id;
    EXPECT_GT(row.step, 0.0f) << row.id;
    EXPECT_GE(row.default_value, row.min) << row.id;
    EXPECT_LE(row.default_value, row.max) << row.id;
    // Default and both ends must be whole multiples of the step, counted from zero and not from
    // the minimum.
    EXPECT_TRUE(on_grid(row.default_value, row.step)) << row.id;
    EXPECT_TRUE(on_grid(row.min, row.step)) << row.id;
    EXPECT_TRUE(on_grid(row.max, row.step)) << row.id;
    // Switches and selectors are whole-number ranges.
    if (row.step == 1.0f) {
      EXPECT_EQ(row.min, std::floor(row.min)) << row.id;
      EXPECT_EQ(row.max, std::floor(row.max)) << row.id;
    }
  }
}

TEST(ParamTable, SwitchesAndNotableDefaults) {
  const auto& table = param_table();
  // Of the switches among rows 0..40 only `release` and `arp_sync` start on.
  for (std::size_t i = 0; i <= 40; ++i) {
    const ParamSpec& row = table[i];
    // A switch is recognised by its range of 0 to 1 in steps of 1, so a selector with just two
    // choices is held to the same rule.
    if (row.min == 0 && row.max == 1 && row.step == 1) {
      const bool on = row.id == "release" || row.id == "arp_sync";
      EXPECT_EQ(row.default_value, on ? 1.0f : 0.0f) << row.id;
    }
  }
  const auto& release = table[index_of("release")];
  EXPECT_EQ(release.name, "Contour Decay");
  const auto& start = table[index_of("mseg_start")];
  EXPECT_EQ(start.name, "Envelope Linked Ends");
  EXPECT_EQ(start.step, 0.001f);
  EXPECT_EQ(start.default_value, 0.0f);
  EXPECT_EQ(table[index_of("mode")].default_value, table[index_of("mode")].max);
  EXPECT_EQ(table[index_of("fx_eq_high")].default_value, 22000.0f);
  EXPECT_EQ(table[index_of("fx_eq_low")].default_value, 20.0f);
  for (std::string_view id : {"arp_octaves", "mseg_target", "mseg_brush"})
    EXPECT_EQ(table[index_of(id)].default_value, table[index_of(id)].min) << id;
  // The five delay rows at the end of the table share one range and step; only the first, the
  // width, starts at full.
  for (std::size_t i = 220; i <= 224; ++i) {
    EXPECT_EQ(table[i].min, 0.0f);
    EXPECT_EQ(table[i].max, 1.0f);
    EXPECT_EQ(table[i].step, 0.001f);
    EXPECT_EQ(table[i].default_value, i == 220 ? 1.0f : 0.0f) << table[i].id;
  }
  // Envelope point defaults: six points on, ten off at (i + 1) / 18 with y 0.
  for (int p = 0; p < 16; ++p) {
    const std::size_t x = kParamMsegPoints + 3 * p;
    EXPECT_EQ(table[x + 2].default_value, p < 6 ? 1.0f : 0.0f);
    if (p >= 6) {
      // The table holds these rounded to four decimals, which is off by at most 0.00005: for p =
      // 6, 7 / 18 = 0.38889 is stored as 0.3889.
      EXPECT_NEAR(table[x].default_value, (p + 1) / 18.0, 0.00005) << p;
      EXPECT_EQ(table[x + 1].default_value, 0.0f);
    }
  }
  EXPECT_EQ(table[kParamMsegPoints].default_value, 0.12f);
  EXPECT_EQ(table[kParamMsegPoints + 1].default_value, 1.0f);
  EXPECT_EQ(table[index_of("mseg_p6_x")].default_value, 0.3889f);
}

// The effect rows' display names follow from their ids.
std::string effect_display_name(std::string_view id) {
  static const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"eq", "K EQ"},       {"infl", "Inflator"},      {"phaser", "Phaser"},
      {"chorus", "Chorus"}, {"delay", "Stereo Delay"}, {"reverb", "Reverb"},
  };
  // Needs an id of at least three characters; substr throws on a shorter one.
  std::string_view rest = id.substr(3);  // after "fx_"
  const auto module = rest.substr(0, rest.find('_'));
  std::string name;
  // A module word missing from the list leaves the name empty, so the comparison in the caller
  // fails rather than passing by chance.
  for (const auto& [word, prefix] : prefixes)
    if (word == module) name = prefix;
  rest.remove_prefix(module.size());
  // Each turn takes one underscore and the word after it. "fx_eq_bass_q" starts as "K EQ" with
  // "_bass_q" left, then becomes "K EQ Bass" and at last "K EQ Bass Q".
  while (!rest.empty()) {
    rest.remove_prefix(1);  // '_'
    const auto word = rest.substr(0, rest.find('_'));
    rest.remove_prefix(word.size());
    name += ' ';
    // The switch word is written in capitals, so "fx_eq_on" gives "K EQ ON" and not "K EQ On".
    if (word == "on") {
      name += "ON";
    } else {
      const char first = word[0];
      name += first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
      name += word.substr(1);
    }
  }
  return name;
}

TEST(ParamTable, DisplayNames) {
  const auto& table = param_table();
  EXPECT_EQ(table[kParamFxFirst].name, "FX Order");
  // Starts one row late because "fx_order" belongs to no module, so its name cannot be derived and
  // is checked by itself above.
  for (std::size_t i = kParamFxFirst + 1; i < kParamCount; ++i)
    EXPECT_EQ(table[i].name, effect_display_name(table[i].id)) << table[i].id;
  EXPECT_EQ(table[index_of("fx_eq_bass_q")].name, "K EQ Bass Q");
  // Points count from 0 in the id but from 1 in the name, while nodes count from 0 in both.
  EXPECT_EQ(table[index_of("mseg_p0_x")].name, "Envelope Point 1 x");
  EXPECT_EQ(table[index_of("mseg_p15_on")].name, "Envelope Point 16 on");
  EXPECT_EQ(table[index_of("mseg_n0_in")].name, "Envelope Node 0 in");
  EXPECT_EQ(table[index_of("mseg_n17_depth")].name, "Envelope Node 17 depth");
  EXPECT_EQ(table[index_of("mode")].name, "Voice Mode");
  EXPECT_EQ(table[index_of("arp_latch")].name, "Arp Hold");
  EXPECT_EQ(table[index_of("mseg_enable")].name, "Multi Stage");
}

TEST(SynthParams, FreshSetHoldsTheDefaults) {
  const auto set = SynthParams::make_default();
  const auto& table = param_table();
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const Parameter& p = (*set)[i];
    EXPECT_EQ(p.name(), table[i].name);
    EXPECT_EQ(p.value(), table[i].default_value);
    // With no modulation offset set, the modulated and unmodulated values must agree.
    EXPECT_EQ(p.unmodulated_value(), table[i].default_value);
    EXPECT_EQ(p.range().min, table[i].min);
    EXPECT_EQ(p.range().max, table[i].max);
    EXPECT_EQ(p.step(), table[i].step);
  }
  // Normalised values come out of float arithmetic, so these allow a few units in the last place
  // where the checks above are exact.
  EXPECT_FLOAT_EQ((*set)[index_of("cutoff")].normalized_value(), 0.52f);
  EXPECT_FLOAT_EQ((*set)[index_of("tempo")].normalized_value(), 0.4f);
  EXPECT_FLOAT_EQ((*set)[index_of("fx_eq_pivot")].normalized_value(), 800.0f / 9900.0f);
  // The three escaped bytes are a long dash in UTF-8.
  EXPECT_EQ(set->preset_name()->get(), "Init \xE2\x80\x94 Korvel");
}

TEST(SynthParams, WorkedValuesOfTheRangeOperations) {
  const auto set = SynthParams::make_default();
  EXPECT_EQ(param_by_id(*set, "tempo")->preview_plain(0.5f), 140.0f);
  // 12.3 and not 12.345: the preview already snaps to the step, and set_normalized below must land
  // on the same value.
  EXPECT_FLOAT_EQ(param_by_id(*set, "detune")->preview_plain(0.12345f), 12.3f);
  Parameter& detune = *param_by_id(*set, "detune");
  detune.set_normalized(0.12345f);
  EXPECT_FLOAT_EQ(detune.value(), 12.3f);
}

TEST(SynthParams, LookupIsExact) {
  auto set = SynthParams::make_default();
  // Compares addresses: the lookup must return the parameter inside this set, not a copy.
  EXPECT_EQ(param_by_id(*set, "mode"), &(*set)[0]);
  EXPECT_EQ(param_by_id(*set, "cutoff"), &(*set)[6]);
  EXPECT_EQ(param_by_id(*set, "mseg_n17_depth"), &(*set)[160]);
  EXPECT_EQ(param_by_id(*set, "fx_delay_diffusion"), &(*set)[224]);
  // Near misses: wrong case, a cut-off id, a trailing space, the persisted field that is not a
  // parameter, and point 16 when the last is 15.
  for (std::string_view miss : {"", "Cutoff", "cutof", "cutoff ", "preset_name", "mseg_p16_x"})
    EXPECT_EQ(param_by_id(*set, miss), nullptr) << miss;
}

TEST(SynthParams, ListAndHostMapFollowTheIndexOrder) {
  auto set = SynthParams::make_default();
  const auto list = param_list(*set);
  const auto map = host_param_map(*set);
  ASSERT_EQ(list.size(), 225u);
  ASSERT_EQ(map.size(), 225u);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    EXPECT_EQ(list[i].first, param_table()[i].id);
    EXPECT_EQ(list[i].second, &(*set)[i]);
    EXPECT_EQ(map[i].id, list[i].first);
    EXPECT_EQ(map[i].param, param_by_id(*set, map[i].id));
    EXPECT_TRUE(map[i].group.empty());
  }
  EXPECT_EQ(list.front().first, "mode");
  EXPECT_EQ(list.back().first, "fx_delay_diffusion");
}

TEST(PresetName, SavesAndRestoresAsAJsonString) {
  auto set = SynthParams::make_default();
  const auto saved = serialize_persisted_fields(*set);
  ASSERT_EQ(saved.size(), 1u);
  // The stored text includes the JSON quotes, so it is longer than the name itself.
  EXPECT_EQ(saved.at("preset_name"), "\"Init \xE2\x80\x94 Korvel\"");

  // A quote and a tab need escaping in JSON and the last letter takes two UTF-8 bytes; all must
  // survive the round trip into another set.
  set->preset_name()->set("Bass \"7\"\tcaf\xc3\xa9");
  const auto again = serialize_persisted_fields(*set);
  auto other = SynthParams::make_default();
  deserialize_persisted_fields(*other, again);
  EXPECT_EQ(other->preset_name()->get(), "Bass \"7\"\tcaf\xc3\xa9");

  deserialize_persisted_fields(*other, {{"preset_name", "  \"Lead \\u00e9\"\r\n"}, {"other", "1"}});
  EXPECT_EQ(other->preset_name()->get(), "Lead \xc3\xa9");
}

TEST(PresetName, BadRestoredInputLeavesTheNameUnchanged) {
  auto set = SynthParams::make_default();
  set->preset_name()->set("Kept");
  // A parser that recursed once per bracket could run out of stack on 100000 of them; this input
  // must be turned down like the rest.
  const std::string deep = std::string(100000, '[') + "\"x\"" + std::string(100000, ']');
  const std::string bad[] = {
      "Pad",      "42",          "null", "{\"a\":1}", "\"a\" x", "\"a\"\"b\"", "\"unterminated",
      "\"\xff\"", "\"\\ud800\"", deep,   "[\"x\"]",   "",
  };
  // One set serves all the cases, so a name let through by one would also show in those after it.
  for (const std::string& value : bad) {
    deserialize_persisted_fields(*set, {{"preset_name", value}});
    EXPECT_EQ(set->preset_name()->get(), "Kept") << value.substr(0, 20);
  }
  // With no field, or a key that differs only in case, there is nothing to restore and the name
  // stays.
  deserialize_persisted_fields(*set, {});
  deserialize_persisted_fields(*set, {{"Preset_name", "\"No\""}});
  EXPECT_EQ(set->preset_name()->get(), "Kept");
}

TEST(PresetName, InvalidUtf8NameIsNotSaved) {
  auto set = SynthParams::make_default();
  // 0xc3 opens a two-byte UTF-8 sequence that never gets its second byte. The name is the one
  // persisted field, so leaving it out empties the whole map.
  set->preset_name()->set("bad \xc3");
  EXPECT_TRUE(serialize_persisted_fields(*set).empty());
}

TEST(SynthParams, ValuesAreReadWhileAnotherThreadWrites) {
  auto set = SynthParams::make_default();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Sweeps the normalised value from 0 to 0.999 over and over, twenty times in all.
    for (int k = 0; k < 20000; ++k) (*set)[3].set_normalized((k % 1000) / 1000.0f);
    done = true;
  });
  float seen_max = 0;
  // The writer may finish before the first turn, leaving seen_max at 0, so only an upper bound can
  // be checked after the join.
  while (!done) {
    const float v = (*set)[3].value();
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 100.0f);
    seen_max = std::fmax(seen_max, v);
    set->preset_name()->get();
  }
  writer.join();
  EXPECT_LE(seen_max, 100.0f);
}

}  // namespace
}  // namespace korvel
