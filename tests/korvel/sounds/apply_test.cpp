/*
 * Checks how a stored sound reaches the parameters through apply_preset, and how the parameters
 * are captured into a sound and compared with one. Each test gets a fresh default parameter set
 * and a recording context bound to that same set, so the logged begin, set and end calls can be
 * checked against the values that result. The log keeps growing across calls, so a test that
 * applies a second sound clears it before counting. Captures and comparisons read the unmodulated
 * values and leave the log alone.
 */
#include "korvel/sounds/apply.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/recording_context.hpp"
#include "tests/support/sound_files.hpp"

namespace korvel {
namespace {

using test::default_sound;

using test::RecordingContext;

class ApplyTest : public ::testing::Test {
 protected:
  std::shared_ptr<SynthParams> params = SynthParams::make_default();
  // Built from *params, so it must stay declared after it: members are initialised in the order of
  // declaration.
  RecordingContext context{*params};

  // Only for ids known to be in the table, as the optional is dereferenced unchecked.
  std::size_t index(std::string_view id) const { return *param_index(id); }
  float unmodulated(std::string_view id) const { return (*params)[index(id)].unmodulated_value(); }
};

// A sound whose values differ from the defaults wherever a step allows.
Preset moved_sound() {
  Preset p = default_sound("  Warm Keys  ", "Key");
  for (const ParamSpec& row : param_table()) {
    const float moved = row.default_value + row.step;
    // One step up, or one down where up would pass the maximum: the delay width starts at its
    // maximum of 1 with a step of 0.001, so it moves to 0.999.
    p.values[std::string(row.id)] = moved <= row.max ? moved : row.default_value - row.step;
  }
  return p;
}

TEST_F(ApplyTest, OneGesturePerParameterInIdOrderTheSameEveryTime) {
  const Preset sound = moved_sound();
  ASSERT_EQ(apply_preset(sound, *params, context), std::nullopt);
  // Three calls for each of the 225 parameters.
  ASSERT_EQ(context.calls.size(), 675u);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamSpec& row = param_table()[i];
    // The context is handed normalised values while the sound holds plain ones, so the expected
    // value is converted with the row's range.
    const float expected =
        fw::range_normalized_from_plain({row.min, row.max}, sound.values.at(std::string(row.id)));
    EXPECT_EQ(context.calls[3 * i],
              (RecordingContext::Call{RecordingContext::Kind::begin, i, 0.0f}));
    EXPECT_EQ(context.calls[3 * i + 1],
              (RecordingContext::Call{RecordingContext::Kind::set, i, expected}));
    EXPECT_EQ(context.calls[3 * i + 2],
              (RecordingContext::Call{RecordingContext::Kind::end, i, 0.0f}));
    // Not exact, because the value has gone from plain to normalised and back in float.
    EXPECT_NEAR((*params)[i].unmodulated_value(), sound.values.at(std::string(row.id)), 1e-4f)
        << row.id;
  }
  // The name as the sound holds it, surrounding spaces kept.
  EXPECT_EQ(params->preset_name()->get(), "  Warm Keys  ");

  const auto first = context.calls;
  context.calls.clear();
  ASSERT_EQ(apply_preset(sound, *params, context), std::nullopt);
  EXPECT_EQ(context.calls, first);  // nothing changed, still 675 calls
}

TEST_F(ApplyTest, ASoundOf27ValuesSetsTheOther198ToTheirDefaults) {
  // Moves the parameters off their defaults first; otherwise the values absent from the short
  // sound would be right even if apply_preset skipped them.
  ASSERT_EQ(apply_preset(moved_sound(), *params, context), std::nullopt);
  Preset short_sound = default_sound("Old Lead", "Lead");
  for (std::size_t i = 27; i < kParamCount; ++i)
    short_sound.values.erase(std::string(param_table()[i].id));
  // cutoff is row 6 and still present, so this replaces a value and the count stays 27.
  short_sound.values["cutoff"] = 1.5f;
  ASSERT_EQ(short_sound.values.size(), 27u);

  context.calls.clear();
  ASSERT_EQ(apply_preset(short_sound, *params, context), std::nullopt);
  EXPECT_EQ(context.calls.size(), 675u);
  for (std::size_t i = 27; i < kParamCount; ++i) {
    // The default as the parameter's step snap gives it.
    const Parameter& p = (*params)[i];
    EXPECT_EQ(p.unmodulated_value(), p.preview_plain(p.preview_normalized(p.default_value())))
        << param_table()[i].id;
  }
  EXPECT_FLOAT_EQ(unmodulated("cutoff"), 1.5f);
}

TEST_F(ApplyTest, ALegacySoundIsAppliedConverted) {
  Preset legacy = default_sound("Echo Pad", "Pad");
  legacy.format = kLegacyPresetFormat;
  // Drops the last five delay rows, leaving 220 values; the call count below shows that these rows
  // are still set.
  for (std::size_t i = 220; i < kParamCount; ++i)
    legacy.values.erase(std::string(param_table()[i].id));
  legacy.values["fx_delay_mod_depth"] = 3.0f;
  legacy.values["mseg_target"] = 4.0f;
  legacy.values["mseg_amount"] = -0.5f;
  ASSERT_EQ(apply_preset(legacy, *params, context), std::nullopt);
  EXPECT_EQ(context.calls.size(), 675u);
  // The conversion at work: a depth of 3 becomes 6, target 4 becomes 3 and an amount of -0.5
  // becomes 0.5.
  EXPECT_FLOAT_EQ(unmodulated("fx_delay_mod_depth"), 6.0f);
  EXPECT_FLOAT_EQ(unmodulated("mseg_target"), 3.0f);
  EXPECT_FLOAT_EQ(unmodulated("mseg_amount"), 0.5f);
}

TEST_F(ApplyTest, AFailureChangesNothing) {
  Preset bad_category = moved_sound();
  // Category names are matched with their case: "Bass" is one, "bass" is not.
  bad_category.category = "bass";
  Preset bad_target = moved_sound();
  bad_target.format = kLegacyPresetFormat;
  bad_target.values["mseg_target"] = 2.5f;
  Preset bad_value = moved_sound();
  bad_value.values["cutoff"] = 5.5f;
  const std::pair<Preset, std::string> cases[] = {
      {bad_category, "Unknown preset category"},
      {bad_target, "Invalid legacy envelope target"},
      {bad_value, "Invalid value for cutoff"},
  };
  // All cases share one parameter set and one log, neither reset in between, so a change made by
  // any of them would show.
  for (const auto& [sound, message] : cases) {
    EXPECT_EQ(apply_preset(sound, *params, context), message);
    EXPECT_TRUE(context.calls.empty()) << message;
    EXPECT_EQ(params->preset_name()->get(), kInitPresetName);
    for (std::size_t i = 0; i < kParamCount; ++i) {
      EXPECT_EQ((*params)[i].unmodulated_value(), param_table()[i].default_value);
    }
  }
}

TEST_F(ApplyTest, CaptureThenCompareWithinTheTolerance) {
  ASSERT_EQ(apply_preset(moved_sound(), *params, context), std::nullopt);
  const Preset captured = preset_from_params(*params, "Mine", "Pad");
  EXPECT_EQ(captured.format, kPresetFormat);
  EXPECT_EQ(captured.description, "User sound");
  ASSERT_EQ(captured.values.size(), kParamCount);
  EXPECT_EQ(validate_preset(captured), std::nullopt);
  EXPECT_FALSE(preset_differs_from_params(captured, *params));

  Parameter& cutoff = (*params)[index("cutoff")];
  const float start = cutoff.unmodulated_value();
  // The two moves bracket the tolerance: 0.01 still counts as unchanged and 0.02 does not.
  cutoff.set_plain(start + 0.01f);
  EXPECT_FALSE(preset_differs_from_params(captured, *params));
  cutoff.set_plain(start + 0.02f);
  EXPECT_TRUE(preset_differs_from_params(captured, *params));
}

TEST_F(ApplyTest, HostModulationIsNeitherCapturedNorAChange) {
  Parameter& cutoff = (*params)[index("cutoff")];
  cutoff.set_plain(1.0f);
  cutoff.set_modulation_offset(0.3f);
  // Guards the premise: if the offset did not move value(), the checks below would prove nothing.
  ASSERT_NE(cutoff.value(), cutoff.unmodulated_value());
  const Preset captured = preset_from_params(*params, "Mine", "Pad");
  EXPECT_EQ(captured.values.at("cutoff"), 1.0f);
  EXPECT_FALSE(preset_differs_from_params(captured, *params));
  const auto pairs = collect_preset_values(*params);
  ASSERT_EQ(pairs.size(), kParamCount);
  EXPECT_EQ(pairs.front().first, "mode");
  EXPECT_EQ(pairs[index("cutoff")], (std::pair<std::string, float>{"cutoff", 1.0f}));
}

TEST_F(ApplyTest, CompareUsesDefaultsForAbsentValuesAndConvertsLegacySounds) {
  Preset short_sound = default_sound("Old Lead", "Lead");
  for (std::size_t i = 27; i < kParamCount; ++i)
    short_sound.values.erase(std::string(param_table()[i].id));
  // The parameters are still at their defaults, which stand in for the 198 values the sound lacks.
  EXPECT_FALSE(preset_differs_from_params(short_sound, *params));
  (*params)[index("fx_reverb_mix")].set_plain(0.9f);
  EXPECT_TRUE(preset_differs_from_params(short_sound, *params));

  Preset bad_target = default_sound();
  bad_target.format = kLegacyPresetFormat;
  bad_target.values["mseg_target"] = 6.0f;
  // The shared set already differs in fx_reverb_mix, so only a fresh one shows that the sound
  // which cannot be converted is itself what counts as a difference.
  const auto fresh = SynthParams::make_default();
  EXPECT_TRUE(preset_differs_from_params(bad_target, *fresh));
}

}  // namespace
}  // namespace korvel
