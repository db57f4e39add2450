#include "framework/host_state.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "framework/instance.hpp"
#include "tests/instrument/test_instrument.hpp"

namespace fw {
namespace {

TEST(HostStateJson, WritesEveryKindAndReadsItBack) {
  HostState state;
  state.version = "0.2.2";
  state.params = {{"b", true}, {"f", 0.1f}, {"i", std::int32_t{-7}}, {"s", std::string("x\"y")}};
  state.fields = {{"preset_name", "\"Init\""}};
  const auto text = write_host_state(state);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "version": "0.2.2",
  "params": {
    "b": {
      "bool": true
    },
    "f": {
      "f32": 0.1
    },
    "i": {
      "i32": -7
    },
    "s": {
      "string": "x\"y"
    }
  },
  "fields": {
    "preset_name": "\"Init\""
  }
})");
  const auto read = read_host_state(*text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value(), state);
}

TEST(HostStateJson, RefusesMalformedStatesWithAReason) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": "1"})", "missing field `params` at line 1 column 16"},
      {R"({"params": {}, "params": {}})", "duplicate field `params` at line 1 column 24"},
      {R"({"params": {"a": {"f32": 1}, "a": {"f32": 2}}})",
       "duplicate parameter at line 1 column 44"},
      {R"({"params": {"a": {}}})", "a typed value holds exactly one kind at line 1 column 19"},
      {R"({"params": {"a": {"u8": 1}}})",
       "unknown kind `u8`, expected one of `f32`, `i32`, `bool`, `string` at line 1 column 23"},
      {R"({"params": {"a": 1}})",
       "invalid type: integer `1`, expected a typed value at line 1 column 18"},
      {R"({"params": {}, "fields": {"k": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 32"},
      // A number beyond the double range is named as it reads.
      {R"({"params": {"a": {"string": 1e999}}})",
       "invalid type: floating point `inf`, expected a string at line 1 column 33"},
      {R"({"params": {}, "fields": {"k": -1e999}})",
       "invalid type: floating point `-inf`, expected a string at line 1 column 37"},
      {"[]", "invalid type: array, expected a host state at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = read_host_state(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
  EXPECT_EQ(read_host_state(std::string(kMaxHostStateBytes + 1, ' ')).error(),
            "state larger than 1048576 bytes");
  std::string many = R"({"params": {)";
  for (std::size_t i = 0; i <= kMaxHostStateParams; ++i)
    many += (i ? ", \"p" : "\"p") + std::to_string(i) + R"(": {"f32": 0})";
  many += "}}";
  EXPECT_FALSE(read_host_state(many));
  // Without a version, a state still reads (the first versions wrote none).
  EXPECT_EQ(read_host_state(R"({"params": {}})").value().version, "");
  // A number beyond the float range reads as an infinity, for the loader to skip.
  EXPECT_EQ(std::get<float>(
                read_host_state(R"({"params": {"a": {"f32": -1e39}}})").value().params.at("a")),
            -std::numeric_limits<float>::infinity());
}

struct Fixture {
  std::shared_ptr<korvel::test::InstrumentLog> log =
      std::make_shared<korvel::test::InstrumentLog>();
  PluginDefinition definition{korvel::test::test_instrument_info(), nullptr};
  std::unique_ptr<PluginInstance> instance;
  Fixture() {
    static std::shared_ptr<korvel::test::InstrumentLog> current;
    current = log;
    definition.create = [] {
      return std::unique_ptr<Plugin>(new korvel::test::TestInstrument(current));
    };
    instance = std::make_unique<PluginInstance>(definition);
  }
  float value(std::string_view id) {
    return instance->params().param(*instance->params().index_of_id(id)).unmodulated_value();
  }
};

TEST(HostStateRestore, FilterThenParametersThenFieldsThenReinitialize) {
  Fixture f;
  ASSERT_TRUE(f.instance->activate({48000.0f, 256, ProcessMode::realtime}));
  ASSERT_TRUE(f.instance->params().set_plain(*f.instance->params().index_of_id("emphasis"), 3.0));
  // The instrument's filter renames "level" in states without a version.
  const auto loaded = load_host_state(*f.instance, R"({
    "params": {"level": {"f32": 2.5}, "cutoff": {"f32": -1}, "unknown_id": {"f32": 3},
               "detune": {"i32": 50}, "glide": {"f32": 12}, "tempo": {"f32": 133.333},
               "emphasis": {"f32": -1e39}},
    "fields": {"preset_name": "\"Old Bass\""}})");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(f.value("volume"), 2.5f);
  EXPECT_EQ(f.value("cutoff"), -1.0f);
  EXPECT_EQ(f.value("detune"), 12.0f);  // another kind than f32: skipped
  EXPECT_EQ(f.value("glide"), 10.0f);   // clamped into 0..10
  EXPECT_EQ(f.value("tempo"), range_snap_to_step({40, 240}, 0.1f, 133.333f));  // snapped
  EXPECT_EQ(f.value("emphasis"), 3.0f);  // beyond a float: the current value stays
  const auto fields = f.instance->plugin_unlocked().serialize_fields();
  EXPECT_EQ(fields.at("preset_name"), "\"Old Bass\"");
  EXPECT_EQ(f.log->initializes.load(), 2);  // activation and the restore
  EXPECT_EQ(f.log->resets.load(), 1);
  // A version of its own: no renaming, so "level" is an unknown id.
  ASSERT_TRUE(load_host_state(*f.instance, R"({"version": "0.2.2",
    "params": {"level": {"f32": 9}}})"));
  EXPECT_EQ(f.value("volume"), 2.5f);
}

// The sound name is bounded on load: cut after 64 characters at a
// character boundary, refused (the name kept) when it holds a NUL, so a state
// near the size limit never makes the next save too large to load.
TEST(HostStateRestore, TheSoundNameIsCutAndNulRefused) {
  Fixture f;
  const auto name_after = [&](const std::string& json_name) {
    const std::string text = R"({"params": {}, "fields": {"preset_name": )" + json_name + "}}";
    EXPECT_TRUE(load_host_state(*f.instance, text)) << text.substr(0, 60);
    return f.instance->plugin_unlocked().serialize_fields().at("preset_name");
  };
  // The field holds the name's JSON text, so its escapes are escaped again.
  std::string clefs;  // U+1D11E, four bytes each
  for (int i = 0; i < 70; ++i) clefs += R"(\\ud834\\udd1e)";
  std::string expected = "\"";
  for (int i = 0; i < 64; ++i) expected += "\xF0\x9D\x84\x9E";
  EXPECT_EQ(name_after(R"("\")" + clefs + R"(\"")"), expected + "\"");
  EXPECT_EQ(name_after(R"("\"Bass \\u00e9\"")"), "\"Bass \xC3\xA9\"");
  EXPECT_EQ(name_after(R"("\"Lead\\u0000x\"")"), "\"Bass \xC3\xA9\"");  // kept

  // A state of almost 1 MiB, nearly all name, loads; the next save is small
  // and loads again.
  std::string huge = R"({"params": {}, "fields": {"preset_name": "\")";
  huge += std::string(kMaxHostStateBytes - huge.size() - 8, 'a');
  huge += R"(\""}})";
  ASSERT_LE(huge.size(), kMaxHostStateBytes);
  ASSERT_TRUE(load_host_state(*f.instance, huge));
  const auto saved = save_host_state(*f.instance);
  ASSERT_TRUE(saved);
  EXPECT_LT(saved->size(), std::size_t{64} * 1024);
  EXPECT_TRUE(load_host_state(*f.instance, *saved));
  EXPECT_EQ(f.instance->plugin_unlocked().serialize_fields().at("preset_name"),
            '"' + std::string(64, 'a') + '"');
}

TEST(HostStateRestore, InactiveInstancesAreNotInitialized) {
  Fixture f;
  ASSERT_TRUE(load_host_state(*f.instance, R"({"params": {"glide": {"f32": 3}}})"));
  EXPECT_EQ(f.value("glide"), 3.0f);
  EXPECT_EQ(f.log->initializes.load(), 0);
}

TEST(HostStateRestore, SavedStateHoldsEveryUnmodulatedValue) {
  Fixture f;
  const auto& params = f.instance->params();
  const std::size_t cutoff = *params.index_of_id("cutoff");
  ASSERT_TRUE(params.set_plain(cutoff, 1.0));
  ASSERT_TRUE(params.set_modulation(cutoff, 2.0));
  const HostState state = capture_host_state(*f.instance);
  EXPECT_EQ(state.version, "0.2.2");
  EXPECT_EQ(state.params.size(), korvel::kParamCount);
  EXPECT_EQ(std::get<float>(state.params.at("cutoff")), 1.0f);
  EXPECT_EQ(state.fields.at("preset_name"), "\"Init \xE2\x80\x94 Korvel\"");
}

}  // namespace
}  // namespace fw
