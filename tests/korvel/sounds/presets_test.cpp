/*
 * Tests how sounds are written to text, read back, checked and converted from older forms. Most
 * tests start from default_sound(), which is built from the parameter table, or from a data file,
 * change one thing, and compare the result or the exact error text. Reading and validation are
 * separate stages: deserialize_preset judges the syntax and field types, and validate_preset
 * judges format, name, category, ids and values. convert_legacy_preset spans both formats and runs
 * the validation itself, so its errors can be validation messages. The expected texts, line and
 * column numbers and value counts are part of what is pinned, so changing a message, the writer's
 * layout or the parameter table breaks these tests.
 */
#include "korvel/sounds/presets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "korvel/params.hpp"

namespace korvel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Opens in binary mode so that line ends arrive unchanged; the golden comparison and the line and
// column checks count exact bytes. A missing file is reported by EXPECT_TRUE but does not stop the
// test: the function then returns an empty text, and later checks fail as well.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(KORVEL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ASSERT macros cannot be used in a function that returns a value, so a failed read is recorded
// with EXPECT and an empty Preset is returned instead of calling value() on a failed result.
// Callers that go on to use values.at() then fail on the absent id.
Preset read_fixture(const std::string& name) {
  auto read = deserialize_preset(read_data(name));
  EXPECT_TRUE(read.ok()) << name << ": " << read.error();
  return read.ok() ? read.value() : Preset{};
}

// A current sound with every parameter at its default.
Preset default_sound() {
  Preset p{kPresetFormat, "Foundation", "Bass", "Round and low.", {}};
  // One value per table row, so the sound always has the full set of ids and follows the table
  // when rows are added or defaults change.
  for (const ParamSpec& row : param_table()) p.values.emplace(row.id, row.default_value);
  return p;
}

// The sound with only the parameters from index `first` to `last` (excluded)
// left out.
Preset without(Preset p, std::size_t first, std::size_t last) {
  // Indexes refer to the parameter table, not to the order of the values map, so nested calls can
  // be combined in any order. For example, removing 161 to 225 and then 27 to 28 leaves 160 of 225
  // values. The sound is taken by value, so the caller's copy keeps its values.
  for (std::size_t i = first; i < last; ++i) p.values.erase(std::string(param_table()[i].id));
  return p;
}

// Compares values by bit pattern because == treats 0.0 and -0.0 as equal, and the sign of zero has
// to survive the text form.
void expect_same_bits(const Preset& a, const Preset& b) {
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.category, b.category);
  EXPECT_EQ(a.description, b.description);
  // Must be an ASSERT: the loop below tests only the iterator of `a` for its end, so with fewer
  // values in `b` the other iterator would run past its end. It leaves this helper only; the
  // calling test goes on.
  ASSERT_EQ(a.values.size(), b.values.size());
  for (auto i = a.values.begin(), j = b.values.begin(); i != a.values.end(); ++i, ++j) {
    EXPECT_EQ(i->first, j->first);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(i->second), std::bit_cast<std::uint32_t>(j->second))
        << i->first;
  }
}

// The hand-written golden file holds this record.
Preset golden_record() {
  // The values are deliberately not in byte order: tempo is listed first but sorts last, and
  // mseg_n10_depth sorts before mseg_n1_depth because '0' is less than '_'. They include a
  // negative zero and magnitudes from 1e-7 to 1.5e13, and the texts mix a quote, a tab, a
  // backslash, control characters and a four-byte character. Any change here needs the same change
  // in presets_writer.korvel.
  return Preset{2,
                "Say \"H\xc3\xa9\"\tnow",
                "Lead",
                "Line one\nback\\slash \x01 \x7f \xf0\x9f\x8e\xb9 / \x1f",
                {{"tempo", 120.5f},
                 {"arp_latch", 0.0f},
                 {"arp_gate", 0.55f},
                 {"cutoff", -0.25f},
                 {"detune", -0.0f},
                 {"fx_delay_time_l", 0.375f},
                 {"fx_delay_high", 20000.0f},
                 {"fx_eq_bass_q", 1e-7f},
                 {"fx_eq_bass", 1e-6f},
                 {"fx_order", 1.5e13f},
                 {"mseg_n1_depth", 0.001f},
                 {"mseg_n10_depth", 1.0f},
                 {"mseg_p0_x", 0.0001f},
                 {"noise", 1e12f}}};
}

TEST(PresetText, WritesTheGoldenTextByteForByte) {
  const std::string golden = read_data("presets_writer.korvel");
  // The writer returns an optional, and an empty optional never equals a string, so this also
  // fails when no text is given.
  EXPECT_EQ(serialize_preset(golden_record()), golden);
  // Read back: the same record, bit for bit, and the same text again.
  const auto read = deserialize_preset(golden);
  ASSERT_TRUE(read.ok()) << read.error();
  expect_same_bits(read.value(), golden_record());
  EXPECT_EQ(serialize_preset(read.value()), golden);
}

// The built-in bank's form: values in parameter order, whole numbers without
// a point, other spacing. Written back it takes the writer's layout.
TEST(PresetText, ReadsTheBankFormAndWritesItInTheWritersLayout) {
  const std::string bank_form =
      "[2,\"Say \\\"H\\u00e9\\\"\\tnow\",\"Lead\",\"Line one\\nback\\\\slash \\u0001 \x7f "
      "\\ud83c\\udfb9 \\/ \\u001F\",{\"detune\":-0,\"noise\":1E12,\"cutoff\":-0.25,"
      "\"arp_gate\":0.55,\"arp_latch\":0,\"tempo\":1205e-1,\"mseg_p0_x\":0.0001,"
      "\"mseg_n1_depth\":0.001,\"mseg_n10_depth\":1,\"fx_order\":15000000000000,"
      "\"fx_eq_bass\":0.000001,\"fx_eq_bass_q\":1e-7,\"fx_delay_time_l\":0.375,"
      "\"fx_delay_high\":20000}]\n";
  const auto read = deserialize_preset(bank_form);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(serialize_preset(read.value()), read_data("presets_writer.korvel"));
}

// Any finite floats and any UTF-8 texts survive writing and reading.
TEST(PresetText, RoundTripsEveryValueAsTheSameFloat) {
  // A fixed seed makes each run draw the same numbers, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    Preset p = default_sound();
    // Any 32-bit number is accepted as a format when reading; only validation limits it to the
    // known versions.
    p.format = static_cast<std::uint32_t>(random());
    p.name = std::string("\x7f\"\\\b\f\n\r\t\x01 \xc2\x85 \xe2\x80\x93 ") + std::to_string(round);
    p.description = "\xf4\x8f\xbf\xbf";  // U+10FFFF
    for (auto& [id, value] : p.values) {
      // Random bit patterns also reach subnormals and both signs. Patterns with all exponent bits
      // set are infinity or NaN, about one in 256, and are drawn again because the writer gives no
      // text for them.
      do {
        value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
      } while (!std::isfinite(value));
    }
    const auto text = serialize_preset(p);
    ASSERT_TRUE(text);
    const auto read = deserialize_preset(*text);
    ASSERT_TRUE(read.ok()) << read.error();
    expect_same_bits(read.value(), p);
  }
}

TEST(PresetText, GivesNoTextForAValueThatIsNotFiniteOrATextThatIsNotUtf8) {
  Preset p = default_sound();
  p.values["cutoff"] = kInf;
  EXPECT_FALSE(serialize_preset(p));
  p = default_sound();
  // The first two bytes of a three-byte sequence, so the text ends in the middle of a character.
  p.description = "\xe2\x80";
  EXPECT_FALSE(serialize_preset(p));
}

TEST(PresetText, RefusesMalformedSoundsWithTheMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // One hundred thousand open brackets check that the reader refuses at the first bracket of the
  // wrong type, column 2 for a bare list, instead of descending into each level.
  const std::string nested(100000, '[');
  // Lines and columns count from 1, and the column depends on the error. A wrong scalar is
  // reported at its last character: in `[2.0,` the number fills columns 2 to 4, giving 4. A wrong
  // array or object is reported at its opening bracket, a bad key at its closing quote, a missing
  // field at the closing brace, and a lone surrogate at the backslash of the first escape. When
  // several fields are missing, the first in declaration order is named, as with `format` in the
  // third case.
  const Case cases[] = {
      {"{\"format\": 2, \"name\": \"a\", \"category\": \"Bass\", \"description\": \"\", "
       "\"values\": {}, \"author\": \"me\"}",
       "unknown field `author`, expected one of `format`, `name`, `category`, `description`, "
       "`values` at line 1 column 88"},
      {"{\"format\": 2, \"name\": \"a\", \"category\": \"Bass\", \"values\": {}}",
       "missing field `description` at line 1 column 60"},
      {"{\"values\": {}, \"name\": \"a\"}", "missing field `format` at line 1 column 27"},
      {"{\"name\": \"a\", \"format\": 2, \"name\": \"b\"}",
       "duplicate field `name` at line 1 column 33"},
      {"[2, \"a\", \"Bass\", \"\"]",
       "invalid length 4, expected struct Preset with 5 elements at line 1 column 20"},
      {"[2, \"a\", \"Bass\", \"\", {}, {}]", "trailing characters at line 1 column 24"},
      {"[2.0, \"a\", \"Bass\", \"\", {}]",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 4"},
      {"[-2, \"a\", \"Bass\", \"\", {}]",
       "invalid value: integer `-2`, expected u32 at line 1 column 3"},
      {"[\"2\", \"a\", \"Bass\", \"\", {}]",
       "invalid type: string \"2\", expected u32 at line 1 column 4"},
      {"[2, \"a\", \"Bass\", \"\", {\"cutoff\": 0.5,\n \"noise\": null}]",
       "invalid type: null, expected f32 at line 2 column 14"},
      {"[2, \"a\", \"Bass\", \"\", []]",
       "invalid type: array, expected an object at line 1 column 22"},
      {"[2, \"a\", \"Bass\", 7, {}]",
       "invalid type: integer `7`, expected a string at line 1 column 18"},
      {"[2, \"a\", \"Bass\", \"\", {}] [", "trailing characters at line 1 column 26"},
      {"[2, \"a\", \"Bass\", \"\", {}]\n\n}", "trailing characters at line 3 column 1"},
      {"[2, \"\xe9t\xe9\", \"Bass\", \"\", {}]", "invalid UTF-8 in string at line 1 column 6"},
      {"[2, \"a\", \"Bass\", \"\\udfb9\", {}]",
       "lone surrogate in unicode escape at line 1 column 19"},
      {"[2, \"a\", \"Bass\", \"\\ud83c\\u0041\", {}]",
       "lone surrogate in unicode escape at line 1 column 19"},
      {"\"Foundation\"",
       "invalid type: string \"Foundation\", expected struct Preset at line 1 column 12"},
      {"", "unexpected end of input at line 1 column 0"},
      {nested, "invalid type: array, expected u32 at line 1 column 2"},
      {"{\"values\": " + nested, "invalid type: array, expected an object at line 1 column 12"},
  };
  for (const Case& c : cases) {
    const auto read = deserialize_preset(c.text);
    // Only the first 80 characters are printed, since two of the texts are over 100,000 characters
    // long.
    ASSERT_FALSE(read.ok()) << c.text.substr(0, 80);
    EXPECT_EQ(read.error(), c.message) << c.text.substr(0, 80);
  }
}

// A file cut anywhere is refused (never read in part); cut inside the values
// it ends where the text ends.
TEST(PresetText, RefusesTruncatedText) {
  const std::string golden = read_data("presets_writer.korvel");
  // The last pass drops just the final byte, and that too must fail. So the golden file has to end
  // with its closing brace: with a newline after it, the longest cut would be a complete sound and
  // would be read.
  for (std::size_t length = 0; length < golden.size(); ++length) {
    EXPECT_FALSE(deserialize_preset(golden.substr(0, length)).ok()) << length;
  }
  // Cut after "    \"tempo\": 120.5" on line 20.
  const std::size_t cut = golden.rfind("120.5") + 5;
  EXPECT_EQ(deserialize_preset(golden.substr(0, cut)).error(),
            "unexpected end of input at line 20 column 18");
}

// Shows where the reader's duty ends: missing controls and an infinite value pass through it and
// are caught by validate_preset.
TEST(PresetText, ReadsRecordsThatValidationThenRefuses) {
  const auto empty = deserialize_preset("[2, \"a\", \"Bass\", \"\", {}]");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty.value().values.empty());
  EXPECT_EQ(validate_preset(empty.value()), "Preset has missing or unknown controls");

  Preset sound = default_sound();
  // The writer gives no text for an infinite value, so the control is taken out here and put back
  // by hand below, which also keeps its id from appearing twice.
  sound.values.erase("cutoff");
  std::string text = *serialize_preset(sound);
  // The last "\n  }" closes the values object, so the new entry follows the last value, with its
  // comma in front. It is out of byte order there, which the reader accepts. 1e40 is beyond the
  // largest float, about 3.4e38, and becomes infinity instead of a read error.
  text.insert(text.rfind("\n  }"), ",\n    \"cutoff\": 1e40");
  const auto infinite = deserialize_preset(text);
  ASSERT_TRUE(infinite.ok()) << infinite.error();
  EXPECT_EQ(infinite.value().values.at("cutoff"), kInf);
  EXPECT_EQ(validate_preset(infinite.value()), "Invalid value for cutoff");
}

TEST(PresetText, ReadsAListOfSoundsAndStopsAtTheFirstBadOne) {
  const Preset sound = default_sound();
  const std::string one = *serialize_preset(sound);
  // The two sounds use different forms, an object and an array, to show that a list may mix them.
  // The second has an old format and no values, so reading a list does not validate its sounds
  // either.
  const auto list = deserialize_preset_list("[" + one + ",\n[1, \"b\", \"FX\", \"\", {}]]\n");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list.value().size(), 2u);
  expect_same_bits(list.value()[0], sound);
  EXPECT_EQ(list.value()[1].format, 1u);
  EXPECT_TRUE(deserialize_preset_list("[]").ok());

  const std::size_t lines = 6 + kParamCount + 2;  // the first sound ends on this line
  EXPECT_EQ(deserialize_preset_list("[" + one + ",\n[1, \"b\", \"FX\"]]").error(),
            "invalid length 3, expected struct Preset with 5 elements at line " +
                std::to_string(lines + 1) + " column 14");
  EXPECT_EQ(deserialize_preset_list(one).error(),
            "invalid type: object, expected an array at line 1 column 1");
}

// The limit is inclusive: 262144 bytes is 256 * 1024. The check looks at the size alone, so it
// accepts 0 although the reader refuses an empty text.
TEST(PresetFile, RefusesFilesLongerThan256KiB) {
  EXPECT_FALSE(check_preset_file_size(0));
  EXPECT_FALSE(check_preset_file_size(262144));
  EXPECT_EQ(check_preset_file_size(262145), "Preset file is too large");
  // A text of exactly the limit reads.
  Preset sound = default_sound();
  // Cleared first so that `base` is the size with an empty description. Each 'x' is written as one
  // byte without an escape, so adding 262144 - base of them gives exactly the limit.
  sound.description.clear();
  const std::size_t base = serialize_preset(sound)->size();
  sound.description.assign(262144 - base, 'x');
  const std::string text = *serialize_preset(sound);
  ASSERT_EQ(text.size(), 262144u);
  EXPECT_TRUE(deserialize_preset(text).ok());
}

TEST(PresetRules, AnswersTheFirstRuleTheSoundBreaks) {
  const std::string name64(64, 'n');
  // 64 characters but 256 bytes, or 128 UTF-16 units, so the name passes only if the limit counts
  // whole code points.
  const std::string keys64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xf0\x9f\x8e\xb9";  // U+1F3B9, four bytes each
    return s;
  }();
  struct Case {
    const char* what;
    Preset sound;
    std::optional<std::string> message;
  };
  // Gives each case its own default sound with one change, so the expected message can come from
  // that change alone.
  const auto with = [](auto change) {
    Preset p = default_sound();
    change(p);
    return p;
  };
  const auto value = [&](std::string id, float v) {
    // at() throws for an id that is not in the sound, so a misspelled id in a case cannot quietly
    // add a value, as operator[] would.
    return with([&](Preset& p) { p.values.at(id) = v; });
  };
  // The literal is split after \x93 because a hex escape takes in all hex digits that follow, and
  // the 6 and 4 of "64" would become part of it.
  const auto bad_name = std::optional<std::string>(
      "Use a preset name of 1\xe2\x80\x93"
      "64 visible characters");
  // Three points are easy to miss. The name's length is counted before trimming, so 64 letters and
  // a space are too long, while a name that trims to nothing is refused as well. The number of
  // values selects the id set: 27, 160, 161, 220 and 225 are known sizes and others give "missing
  // or unknown", while a known size with a wrong id gives "missing controls". Selectors may lie
  // 0.011 off their grid: 2.0105 passes and 2.0115 does not.
  const Case cases[] = {
      {"defaults", default_sound(), std::nullopt},
      {"format 3 with everything else wrong too", Preset{3, "", "bass", "", {{"nothing", kInf}}},
       "Unsupported Korvel preset version"},
      {"format 0", with([](Preset& p) { p.format = 0; }), "Unsupported Korvel preset version"},
      {"64 characters", with([&](Preset& p) { p.name = name64; }), std::nullopt},
      {"64 characters outside the BMP", with([&](Preset& p) { p.name = keys64; }), std::nullopt},
      {"64 characters and a space", with([&](Preset& p) { p.name = name64 + " "; }), bad_name},
      {"65 characters", with([&](Preset& p) { p.name = name64 + "n"; }), bad_name},
      {"empty", with([](Preset& p) { p.name.clear(); }), bad_name},
      {"spaces only", with([](Preset& p) { p.name = "   "; }), bad_name},
      {"Unicode spaces only", with([](Preset& p) { p.name = "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"; }),
       bad_name},
      {"Unicode spaces around", with([](Preset& p) { p.name = "\xc2\xa0Pad\xe3\x80\x80"; }),
       std::nullopt},
      {"a tab", with([](Preset& p) { p.name = "Lead\tOne"; }), bad_name},
      {"U+0085", with([](Preset& p) { p.name = "Lead\xc2\x85One"; }), bad_name},
      {"U+007F", with([](Preset& p) { p.name = "Lead\x7f"; }), bad_name},
      {"U+009F", with([](Preset& p) { p.name = "Lead\xc2\x9f"; }), bad_name},
      {"not UTF-8", with([](Preset& p) { p.name = "Lead\xff"; }), bad_name},
      {"bass", with([](Preset& p) { p.category = "bass"; }), "Unknown preset category"},
      {"User", with([](Preset& p) { p.category = "User"; }), "Unknown preset category"},
      {"224 values", without(default_sound(), 0, 1), "Preset has missing or unknown controls"},
      {"226 values", with([](Preset& p) { p.values["cutof"] = 0; }),
       "Preset has missing or unknown controls"},
      {"225 with one misspelled", with([](Preset& p) {
         // Erasing one id and adding another keeps the count at 225, so the count rule passes and
         // the id rule has to answer.
         p.values.erase("cutoff");
         p.values["cutof"] = 0;
       }),
       "Preset has missing controls"},
      {"220 without the newest delay controls", without(default_sound(), 220, 225), std::nullopt},
      {"220 missing other ids", without(default_sound(), 215, 220), "Preset has missing controls"},
      {"161 without effects", without(default_sound(), 161, 225), std::nullopt},
      {"160 without effects and overload", without(without(default_sound(), 161, 225), 27, 28),
       std::nullopt},
      {"160 keeping overload, lacking an envelope id",
       without(without(default_sound(), 161, 225), 28, 29), "Preset has missing controls"},
      {"27 controls only", without(default_sound(), 27, 225), std::nullopt},
      {"waveform 2.5", value("waveform", 2.5f), "Invalid selector value for waveform"},
      {"waveform 2.005", value("waveform", 2.005f), std::nullopt},
      // 0.0105 from the grid: within the single-precision 0.011, beyond 0.01.
      {"waveform 2.0105", value("waveform", 2.0105f), std::nullopt},
      {"waveform 2.0115", value("waveform", 2.0115f), "Invalid selector value for waveform"},
      {"tempo 120.05", value("tempo", 120.05f), "Invalid selector value for tempo"},
      {"tempo 120.1", value("tempo", 120.1f), std::nullopt},
      {"cutoff 5.5", value("cutoff", 5.5f), "Invalid value for cutoff"},
      {"cutoff -5.01", value("cutoff", -5.01f), "Invalid value for cutoff"},
      {"cutoff at both ends", with([](Preset& p) {
         // Both ends belong to their ranges: -5 is the lowest cutoff and 10 the highest emphasis.
         p.values.at("cutoff") = -5.0f;
         p.values.at("emphasis") = 10.0f;
       }),
       std::nullopt},
      // The minimum as written and its 32-bit step snap (0.0100000007) both pass.
      {"delay time at its minimum", value("fx_delay_time_l", 0.01f), std::nullopt},
      {"delay time at its snapped minimum", value("fx_delay_time_l", 0.0100000007f), std::nullopt},
      {"delay time below its minimum", value("fx_delay_time_l", 0.0099f),
       "Invalid value for fx_delay_time_l"},
      {"infinite", value("noise", kInf), "Invalid value for noise"},
      {"not a number", value("noise", std::numeric_limits<float>::quiet_NaN()),
       "Invalid value for noise"},
      {"two bad values: the first in byte order", with([](Preset& p) {
         // Both values are wrong, and arp_rate is reported although cutoff is set first here,
         // because the values are checked in id order.
         p.values.at("cutoff") = 9.0f;
         p.values.at("arp_rate") = 2.5f;
       }),
       "Invalid selector value for arp_rate"},
      {"format 1 with a bad legacy target", with([](Preset& p) {
         // A format 1 sound is validated through its conversion, so the conversion's message about
         // the target comes out of validate_preset.
         p.format = 1;
         p.values.at("mseg_target") = 6.0f;
       }),
       "Invalid legacy envelope target"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_preset(c.sound), c.message) << c.what;
}

TEST(PresetConversion, MapsTheLegacyEnvelopeTarget) {
  struct Case {
    float target, amount;
    float new_target, new_amount;
  };
  // Targets 0 and 1 become 1, 2 and 3 become 2, and 4 and 5 become 3. Target 0 also sets the
  // amount to 0, and 4 and 5 drop its sign: target 4 with -0.5 gives target 3 with 0.5. Since old
  // targets share new ones, the original target cannot be recovered.
  const Case cases[] = {
      {0, 0.7f, 1, 0.0f}, {1, -0.3f, 1, -0.3f}, {2, -0.3f, 2, -0.3f},
      {3, 0.4f, 2, 0.4f}, {4, -0.5f, 3, 0.5f},  {5, -1.0f, 3, 1.0f},
  };
  for (const Case& c : cases) {
    Preset p = read_fixture("presets_legacy_format1.korvel");
    p.values.at("mseg_target") = c.target;
    p.values.at("mseg_amount") = c.amount;
    const auto converted = convert_legacy_preset(p);
    ASSERT_TRUE(converted.ok()) << c.target << ": " << converted.error();
    EXPECT_EQ(converted.value().values.at("mseg_target"), c.new_target) << c.target;
    EXPECT_EQ(converted.value().values.at("mseg_amount"), c.new_amount) << c.target;
    EXPECT_EQ(converted.value().format, kPresetFormat);
  }
  // A stored target must be a whole number from 0 to 5. This is stricter than
  // convert_legacy_envelope_target, which takes -1 or 6 and maps them to target 1 with amount 0.
  for (const float bad : {2.5f, 6.0f, -1.0f, kInf}) {
    Preset p = read_fixture("presets_legacy_format1.korvel");
    p.values.at("mseg_target") = bad;
    EXPECT_EQ(convert_legacy_preset(p).error(), "Invalid legacy envelope target") << bad;
  }
  // No amount stored: the old amount counts as 0.
  Preset p = read_fixture("presets_legacy_format1.korvel");
  // Target 2 keeps its amount in the mapping, so the 0 expected below can come only from the
  // missing entry; target 0 would give 0 in either case.
  p.values.at("mseg_target") = 2.0f;
  p.values.erase("mseg_amount");
  const auto no_amount = convert_legacy_preset(p);
  ASSERT_TRUE(no_amount.ok()) << no_amount.error();
  EXPECT_EQ(no_amount.value().values.at("mseg_amount"), 0.0f);
  EXPECT_EQ(no_amount.value().values.size(), kParamCount);
}

// The host-state migration's use: any whole number, anything outside 1..5 to
// the filter with no amount, the sign bit cleared even for NaN.
TEST(PresetConversion, LegacyTargetRuleForAnyInteger) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::int32_t t : {0, -1, 6, std::numeric_limits<std::int32_t>::min()}) {
    const auto pair = convert_legacy_envelope_target(t, 0.8f);
    EXPECT_EQ(pair.target, 1.0f) << t;
    EXPECT_EQ(pair.amount, 0.0f) << t;
  }
  // NaN equals nothing, itself included, so the result is checked with isnan and signbit. Target 5
  // clears the sign bit, while target 3, in the last line, keeps it.
  const auto magnitude = convert_legacy_envelope_target(5, -nan);
  EXPECT_EQ(magnitude.target, 3.0f);
  EXPECT_TRUE(std::isnan(magnitude.amount));
  EXPECT_FALSE(std::signbit(magnitude.amount));
  EXPECT_TRUE(std::signbit(convert_legacy_envelope_target(3, -nan).amount));
}

TEST(PresetConversion, ConvertsEachOldForm) {
  const auto& table = param_table();
  // Walks the ids of the old sound only, so values added by the conversion go unnoticed here; the
  // cases that add some check the count and those values themselves. Every id left out of
  // `changed` must keep its value.
  const auto expect_unchanged_except = [&](const Preset& before, const Preset& after,
                                           std::initializer_list<std::string_view> changed) {
    for (const auto& [id, v] : before.values) {
      if (std::find(changed.begin(), changed.end(), id) != changed.end()) continue;
      EXPECT_EQ(after.values.at(id), v) << id;
    }
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.category, before.category);
    EXPECT_EQ(after.description, before.description);
  };

  {  // Format 1: the envelope target on the volume, negative amount.
    const Preset old = read_fixture("presets_legacy_format1.korvel");
    EXPECT_EQ(old.values.at("mseg_target"), 4.0f);
    const auto c = convert_legacy_preset(old);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.value().format, 2u);
    EXPECT_EQ(c.value().values.at("mseg_target"), 3.0f);
    EXPECT_EQ(c.value().values.at("mseg_amount"), 0.5f);
    expect_unchanged_except(old, c.value(), {"mseg_target", "mseg_amount"});
    EXPECT_EQ(validate_preset(old), std::nullopt);  // validated through a converted copy
  }
  {  // 220 values: the five newest delay controls at their defaults, depth doubled.
    const Preset old = read_fixture("presets_legacy_220.korvel");
    ASSERT_EQ(old.values.size(), 220u);
    const auto c = convert_legacy_preset(old);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_EQ(c.value().values.size(), kParamCount);
    // The literals here and below pin the values that old sounds receive, so they fail if a table
    // default changes. The loop over the table fails if the conversion fills the new controls from
    // anywhere else.
    EXPECT_EQ(c.value().values.at("fx_delay_mod_depth"), 6.0f);
    EXPECT_EQ(c.value().values.at("fx_delay_width"), 1.0f);
    for (const char* id :
         {"fx_delay_duck", "fx_delay_drive", "fx_delay_wow", "fx_delay_diffusion"}) {
      EXPECT_EQ(c.value().values.at(id), 0.0f) << id;
    }
    for (std::size_t i = 220; i < kParamCount; ++i) {
      EXPECT_EQ(c.value().values.at(std::string(table[i].id)), table[i].default_value);
    }
    expect_unchanged_except(old, c.value(), {"fx_delay_mod_depth"});

    // Depth 6 doubles to 12, past the range's end at 10: refused, not clamped.
    Preset deep = old;
    deep.values.at("fx_delay_mod_depth") = 6.0f;
    EXPECT_EQ(convert_legacy_preset(deep).error(), "Invalid value for fx_delay_mod_depth");
    // 5 doubles to exactly 10, the end of the range, which is still allowed.
    deep.values.at("fx_delay_mod_depth") = 5.0f;
    EXPECT_EQ(convert_legacy_preset(deep).value().values.at("fx_delay_mod_depth"), 10.0f);
  }
  {  // Format 1 and 220 values: the target first, then the delay.
    const Preset old = read_fixture("presets_legacy_format1_220.korvel");
    const auto c = convert_legacy_preset(old);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.value().format, 2u);
    EXPECT_EQ(c.value().values.size(), kParamCount);
    EXPECT_EQ(c.value().values.at("mseg_target"), 2.0f);
    EXPECT_EQ(c.value().values.at("mseg_amount"), -0.25f);
    EXPECT_EQ(c.value().values.at("fx_delay_mod_depth"), 5.0f);
    EXPECT_EQ(c.value().values.at("fx_delay_width"), 1.0f);
    // The two steps change different ids, so this list is the union of the lists in the two cases
    // above.
    expect_unchanged_except(old, c.value(), {"mseg_target", "mseg_amount", "fx_delay_mod_depth"});
  }
  {  // Format 1 without an envelope: only the format changes.
    const Preset old = read_fixture("presets_legacy_27.korvel");
    ASSERT_EQ(old.values.size(), 27u);
    const auto c = convert_legacy_preset(old);
    ASSERT_TRUE(c.ok()) << c.error();
    // Comparing whole sounds also shows that nothing was added: an absent envelope stays absent,
    // unlike a missing amount beside a stored target, which is filled in.
    Preset expected = old;
    expected.format = 2;
    EXPECT_EQ(c.value(), expected);
  }
  // 161 and 160 values: valid as they are and returned unchanged (the absent
  // parameters take their defaults when the sound is applied).
  for (const char* name : {"presets_legacy_161.korvel", "presets_legacy_160.korvel"}) {
    const Preset old = read_fixture(name);
    EXPECT_EQ(validate_preset(old), std::nullopt) << name;
    const auto c = convert_legacy_preset(old);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error();
    // The equality includes the format, so these files must already hold format 2; a format 1
    // sound would come back changed.
    EXPECT_EQ(c.value(), old) << name;
  }
  // Neither 1 nor 2: refused by the validation inside the conversion.
  Preset future = default_sound();
  future.format = 3;
  EXPECT_EQ(convert_legacy_preset(future).error(), "Unsupported Korvel preset version");
}

}  // namespace
}  // namespace korvel
