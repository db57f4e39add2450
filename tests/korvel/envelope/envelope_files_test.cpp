/*
 * Checks the envelope preset file format from end to end: which controls it holds, how values
 * survive saving, loading and applying, and which message each kind of bad input gives. The cases
 * start from presets drawn by a seeded generator, complete and on the step grid, which a test then
 * damages or nudges as it needs. Parsing and validation are tested apart, because text can parse
 * into a preset that validation would still refuse. Files go into a scratch directory, and a
 * recording context lists the parameter gestures that applying a preset makes.
 */
#include "korvel/envelope/envelope_files.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "tests/support/recording_context.hpp"
#include "tests/support/sound_files.hpp"

namespace korvel {
namespace {

using test::read_bytes;
using test::ScratchDir;
using test::write_bytes;
namespace fs = std::filesystem;

// The lookup result is dereferenced unchecked, so the id must be in the parameter table.
const ParamSpec& spec(std::string_view id) {
  return param_table()[*param_index(id)];
}

// Every envelope control at a random point of its step grid.
EnvelopePreset random_envelope(unsigned seed) {
  // Taking raw generator output modulo the step count gives the same preset for a seed with any
  // standard library; the distributions don't promise that. Values are drawn in table order, so
  // reordering the table changes which control gets which value.
  std::mt19937 random(seed);
  EnvelopePreset preset;
  for (const ParamSpec& row : param_table()) {
    if (!is_envelope_file_control(row.id)) continue;
    // Rounding down keeps the last grid point within the range: 0 to 1 in steps of 0.3 gives 3, so
    // the draw below picks an index from 0 to 3 and the value is at most 0.9.
    const auto steps = static_cast<std::uint32_t>(std::floor((row.max - row.min) / row.step));
    preset.values.emplace(row.id, row.min + static_cast<float>(random() % (steps + 1)) * row.step);
  }
  return preset;
}

TEST(EnvelopeFiles, TheControlsAreTheEnvelopesBut4) {
  std::size_t count = 0;
  // Adds 1 for each accepted id. A control added to the table under an accepted name breaks the
  // count until the constant follows.
  for (const ParamSpec& row : param_table()) count += is_envelope_file_control(row.id);
  EXPECT_EQ(count, kEnvelopeFileControls);
  for (const char* id :
       {"mseg_enable", "mseg_gridx", "mseg_brush", "mseg_start", "mseg_p15_on", "mseg_n17_depth"}) {
    EXPECT_TRUE(is_envelope_file_control(id)) << id;
  }
  // Four real envelope parameters stay out of the file; the others show that a bare or misplaced
  // prefix is not enough.
  for (const char* id : {"mseg_attack", "mseg_decay", "mseg_amount", "mseg_target", "mseg", "",
                         "cutoff", "xmseg_enable"}) {
    EXPECT_FALSE(is_envelope_file_control(id)) << id;
  }
}

TEST(EnvelopeFiles, FileToFileKeepsEveryBit) {
  ScratchDir scratch;
  const EnvelopePreset written = random_envelope(6112);
  // Validated first, so that a failure of the save below points to the writing and not to the
  // preset.
  ASSERT_EQ(validate_envelope_preset(written), std::nullopt);
  ASSERT_EQ(save_envelope_file(written, scratch / "a.korvelenv"), std::nullopt);
  const std::string text = read_bytes(scratch / "a.korvelenv");
  // The layout: format first, values in the ids' byte order, no final line feed.
  EXPECT_TRUE(text.starts_with("{\n  \"format\": 1,\n  \"values\": {\n    \"mseg_brush\": "));
  EXPECT_TRUE(text.ends_with("\n  }\n}"));
  // Byte order, not numeric order: '0' sorts before '_', so n10 precedes n1, and '1' sorts before
  // '9', so p15 precedes p9.
  EXPECT_LT(text.find("\"mseg_n10_depth\""), text.find("\"mseg_n1_depth\""));
  EXPECT_GT(text.find("\"mseg_p9_y\""), text.find("\"mseg_p15_x\""));

  const auto loaded = load_envelope_file(scratch / "a.korvelenv");
  ASSERT_TRUE(loaded) << loaded.error();
  // With the size equal, finding every written id below also proves that no extra one was loaded.
  ASSERT_EQ(loaded.value().values.size(), kEnvelopeFileControls);
  for (const auto& [id, value] : written.values) {
    // Compares bit patterns because float equality would let -0.0 pass for 0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(loaded.value().values.at(id)),
              std::bit_cast<std::uint32_t>(value))
        << id;
  }
  ASSERT_EQ(save_envelope_file(loaded.value(), scratch / "b.korvelenv"), std::nullopt);
  EXPECT_EQ(read_bytes(scratch / "b.korvelenv"), text);
}

TEST(EnvelopeFiles, LoadApplySaveGivesTheStepSnapOfEachValue) {
  ScratchDir scratch;
  // Values off the grid by less than the tolerance.
  EnvelopePreset file = random_envelope(7);
  for (auto& [id, value] : file.values) {
    const ParamSpec& row = spec(id);
    // At the smallest step admitted here, 0.001, half a step is 0.0005, so a nudge of 0.00015
    // leaves the original grid point nearest. Finer steps and values close to the maximum stay as
    // drawn.
    if (row.step >= 0.001f && value + 0.00015f <= row.max) value += 0.00015f;
  }
  ASSERT_EQ(save_envelope_file(file, scratch / "in.korvelenv"), std::nullopt);
  const auto loaded = load_envelope_file(scratch / "in.korvelenv");
  ASSERT_TRUE(loaded) << loaded.error();

  auto params = SynthParams::make_default();
  (*params)[*param_index("mseg_amount")].set_plain(-0.5f);
  test::RecordingContext context(*params);
  ASSERT_EQ(apply_envelope_preset(loaded.value(), *params, context), std::nullopt);
  // One gesture per control in the ids' byte order, nothing else touched.
  ASSERT_EQ(context.calls.size(), 3 * kEnvelopeFileControls);
  // The iterator moves once per three recorded calls, so each begin and end pair is matched with
  // the next id of the sorted map.
  auto id = loaded.value().values.begin();
  for (std::size_t i = 0; i < context.calls.size(); i += 3, ++id) {
    EXPECT_EQ(context.calls[i].index, *param_index(id->first));
    EXPECT_EQ(context.calls[i].kind, test::RecordingContext::Kind::begin);
    EXPECT_EQ(context.calls[i + 2].kind, test::RecordingContext::Kind::end);
  }
  // The amount is not a file control; the value set before applying must still be there.
  EXPECT_EQ((*params)[*param_index("mseg_amount")].value(), -0.5f);

  EnvelopePreset saved;
  for (auto& [key, value] : collect_envelope_values(param_list(*params)))
    saved.values.emplace(key, value);
  ASSERT_EQ(save_envelope_file(saved, scratch / "out.korvelenv"), std::nullopt);
  const auto back = load_envelope_file(scratch / "out.korvelenv");
  ASSERT_TRUE(back);
  for (const auto& [key, value] : file.values) {
    const ParamSpec& row = spec(key);
    const fw::FloatRange range{row.min, row.max};
    // The comparison is exact, so the expected value also passes through the normalized form
    // before the snap; snapping the plain value directly could differ in the last bits.
    const float snapped = fw::range_snap_to_step(
        range, row.step,
        fw::range_plain_from_normalized(range, fw::range_normalized_from_plain(range, value)));
    EXPECT_EQ(back.value().values.at(key), snapped) << key;
  }
  // The grid, snap and brush settings travel with the file.
  for (const char* key : {"mseg_gridx", "mseg_gridy", "mseg_snap", "mseg_brush"}) {
    EXPECT_EQ(saved.values.at(key), back.value().values.at(key));
  }
}

TEST(EnvelopeFiles, SavingStoresTheModulatedValue) {
  auto params = SynthParams::make_default();
  Parameter& curve = (*params)[*param_index("mseg_curve")];
  curve.set_modulation_offset(0.25f);
  // Without a difference between the two values, the check below could not tell which one was
  // collected.
  ASSERT_NE(curve.value(), curve.unmodulated_value());
  for (const auto& [id, value] : collect_envelope_values(param_list(*params))) {
    if (id == "mseg_curve") {
      EXPECT_EQ(value, curve.value());
    }
  }
}

TEST(EnvelopeFiles, EachValidationMessage) {
  const EnvelopePreset good = random_envelope(1);
  // Each case changes its own copy of the good preset, so the cases can't affect one another.
  auto with = [&](auto change) {
    EnvelopePreset p = good;
    change(p);
    return p;
  };
  // The expected messages fix the order of the checks: format and number of values first, then
  // unknown ids, then the values themselves.
  const std::pair<EnvelopePreset, std::optional<std::string>> cases[] = {
      {good, std::nullopt},
      {with([](auto& p) { p.format = 2; }), "Unsupported or incomplete envelope preset"},
      {with([](auto& p) { p.values["mseg_amount"] = 0.0f; }),
       "Unsupported or incomplete envelope preset"},
      {with([](auto& p) { p.values.erase("mseg_snap"); }),
       "Unsupported or incomplete envelope preset"},
      {with([](auto& p) {
         // Removing one id and adding another keeps the count right, so the preset gets past the
         // completeness check and the foreign id is named.
         p.values.erase("mseg_snap");
         p.values["mseg_amount"] = 0.0f;
       }),
       "Unknown envelope control: mseg_amount"},
      {with([](auto& p) {
         p.values.erase("mseg_snap");
         p.values["mseg_zzz"] = 0.0f;
       }),
       "Unknown envelope control: mseg_zzz"},
      {with([](auto& p) { p.values["mseg_duration"] = 1.0004f; }),
       "Invalid envelope value: mseg_duration"},
      {with([](auto& p) { p.values["mseg_duration"] = 11.0f; }),
       "Invalid envelope value: mseg_duration"},
      {with([](auto& p) { p.values["mseg_curve"] = NAN; }), "Invalid envelope value: mseg_curve"},
      {with([](auto& p) { p.values["mseg_mode"] = 1.5f; }), "Invalid envelope value: mseg_mode"},
      // A point's x never fails the step test: its step is finer than the tolerance.
      {with([](auto& p) { p.values["mseg_p3_x"] = 0.12345f; }), std::nullopt},
      // With several bad values the first id in byte order is named.
      {with([](auto& p) {
         // The later id is assigned first, so reporting in order of assignment would name the
         // wrong control.
         p.values["mseg_start"] = 2.0f;
         p.values["mseg_curve"] = 2.0f;
       }),
       "Invalid envelope value: mseg_curve"},
  };
  for (const auto& [preset, message] : cases) {
    EXPECT_EQ(validate_envelope_preset(preset), message) << message.value_or("valid");
  }
}

TEST(EnvelopeFiles, AnInvalidFileChangesNothingAndWritesNothing) {
  ScratchDir scratch;
  EnvelopePreset bad = random_envelope(2);
  // Brush and curve sort before duration, so applying while still validating would already have
  // recorded calls for them. The empty call list below shows that the whole preset is checked
  // first.
  bad.values["mseg_duration"] = 11.0f;
  EXPECT_EQ(save_envelope_file(bad, scratch / "bad.korvelenv"),
            "Invalid envelope value: mseg_duration");
  EXPECT_FALSE(fs::exists(scratch / "bad.korvelenv"));
  auto params = SynthParams::make_default();
  test::RecordingContext context(*params);
  EXPECT_EQ(apply_envelope_preset(bad, *params, context), "Invalid envelope value: mseg_duration");
  EXPECT_TRUE(context.calls.empty());
}

TEST(EnvelopeFiles, ReadingErrors) {
  // Columns count from 1 and point at the last character read: in the duplicate case the second
  // key fills columns 15 to 22, and the error is reported at its closing quote.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]",
       "invalid length 1, expected struct EnvelopePreset with 2 elements at line 1 column 3"},
      {"{\"format\": 1, \"values\": {}, \"name\": \"x\"}",
       "unknown field `name`, expected `format` or `values` at line 1 column 34"},
      {"{\"format\": 1, \"format\": 1}", "duplicate field `format` at line 1 column 22"},
      {"{\"values\": {}}", "missing field `format` at line 1 column 14"},
      {"{\"format\": 1, \"values\": {\"mseg_curve\": null}}",
       "invalid type: null, expected f32 at line 1 column 43"},
      {"{\"format\": 1, \"values\": {}} x", "trailing characters at line 1 column 29"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = deserialize_envelope_preset(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message);
  }
  // The array form, and a repeated id keeping its later value.
  const auto array =
      deserialize_envelope_preset("[1, {\"mseg_curve\": 0.5, \"mseg_curve\": -0.5}]");
  ASSERT_TRUE(array) << array.error();
  // One value is enough here, since completeness is left to validation and not to the parser.
  EXPECT_EQ(array.value(), (EnvelopePreset{1, {{"mseg_curve", -0.5f}}}));
}

TEST(EnvelopeFiles, TheSizeLimitAndHostileFiles) {
  ScratchDir scratch;
  const std::string text = *serialize_envelope_preset(random_envelope(3));
  // Line feeds after the JSON are harmless whitespace, so this file has exactly the largest size
  // and must still load. The subtraction is unsigned and needs the text to be no longer than the
  // limit.
  write_bytes(scratch / "limit.korvelenv",
              text + std::string(kEnvelopeFileMaxBytes - text.size(), '\n'));
  EXPECT_TRUE(load_envelope_file(scratch / "limit.korvelenv"));
  // One byte over the limit, and no valid JSON either: getting the size message shows that the
  // size is judged before the content.
  write_bytes(scratch / "over.korvelenv", std::string(kEnvelopeFileMaxBytes + 1, '\xFF'));
  EXPECT_EQ(load_envelope_file(scratch / "over.korvelenv").error(), kEnvelopeTooLarge);
  for (const auto& [name, message] :
       test::make_hostile_files(scratch.path(), kEnvelopeExtension, kEnvelopeTooLarge)) {
    const auto loaded = load_envelope_file(scratch / name);
    ASSERT_FALSE(loaded) << name;
    // Only the beginning is compared, which leaves room for further detail after the expected
    // message.
    EXPECT_TRUE(loaded.error().starts_with(message)) << name << ": " << loaded.error();
  }
}

}  // namespace
}  // namespace korvel
