/*
 * Checks how saved host states are brought up to date before loading. Each test builds a state
 * with chosen version and parameters, runs migrate_host_state on it in place and reads the
 * parameters back. Three changes are covered: the envelope target conversion, which depends on the
 * version; the delay depth doubling, which depends on a missing width; and the defaults added for
 * missing parameters.
 */
#include "korvel/engine/migration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "korvel/params.hpp"

namespace {

using namespace korvel;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives nullopt both for a missing id and for a value of another kind. Tests that care about the
// difference look into params directly.
std::optional<float> f32(const fw::HostState& s, const std::string& id) {
  const auto it = s.params.find(id);
  if (it == s.params.end()) return std::nullopt;
  const float* f = std::get_if<float>(&it->second);
  return f ? std::optional<float>(*f) : std::nullopt;
}

// The state this version saves: every parameter at its value, as f32.
fw::HostState current_state() {
  fw::HostState s;
  s.version = "0.2.2";
  const auto params = SynthParams::make_default();
  for (const auto& [id, p] : param_list(*params))
    s.params.emplace(std::string(id), p->unmodulated_value());
  s.fields = serialize_persisted_fields(*params);
  return s;
}

TEST(MigrationTest, LegacyVersions) {
  // A state without a version counts as legacy. The tests below rely on this when they leave the
  // version of a new state unset.
  for (const char* v : {"", "0.1.0", "0.1.1", "0.1.2", "0.1.3"})
    EXPECT_TRUE(is_legacy_state_version(v)) << v;
  // Versions are compared as whole strings. A prefix match would take 0.1.30 for 0.1.3, and
  // trimming would accept the padded ones.
  for (const char* v : {"0.1.4", "0.2.0", "0.2.2", "0.1", "0.1.30", " 0.1.0", "0.1.0 "})
    EXPECT_FALSE(is_legacy_state_version(v)) << v;
}

TEST(MigrationTest, LegacyEnvelopeTarget) {
  struct Case {
    float target;
    std::optional<float> amount;
    float new_target, new_amount;
  };
  // The target is cut to an integer first, so 2.7 reads as 2 and -0.9 as 0. Old targets 2 and 3
  // merge into 2, and 4 and 5 into 3. Old target 4 also loses the sign of its amount: -0.6 becomes
  // 0.6. Target 0, NaN and anything outside 0 to 5 give target 1 with amount 0, which leaves the
  // envelope without effect.
  const Case cases[] = {
      {0, 0.8f, 1, 0},     {1, -0.6f, 1, -0.6f}, {2, -0.6f, 2, -0.6f},  {3, 0.4f, 2, 0.4f},
      {4, -0.6f, 3, 0.6f}, {5, 0.5f, 3, 0.5f},   {2.7f, 0.3f, 2, 0.3f}, {kNaN, 0.3f, 1, 0},
      {-1, 0.3f, 1, 0},    {6, 0.3f, 1, 0},      {1e20f, 0.3f, 1, 0},   {2, std::nullopt, 2, 0},
      {-0.9f, 0.3f, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target);
    fw::HostState s;
    s.version = "0.1.2";
    s.params.emplace("mseg_target", c.target);
    if (c.amount) s.params.emplace("mseg_amount", *c.amount);
    migrate_host_state(s);
    EXPECT_EQ(f32(s, "mseg_target"), c.new_target);
    EXPECT_EQ(f32(s, "mseg_amount"), c.new_amount);
  }
  // The magnitude of a NaN amount is NaN.
  fw::HostState s;
  s.params.emplace("mseg_target", 4.0f);
  s.params.emplace("mseg_amount", -kNaN);
  migrate_host_state(s);
  EXPECT_TRUE(std::isnan(*f32(s, "mseg_amount")));
  // The sign bit must be cleared too. Negating only when the amount is below 0 would miss this, as
  // comparisons with NaN are false.
  EXPECT_FALSE(std::signbit(*f32(s, "mseg_amount")));
}

TEST(MigrationTest, TargetOnlyConvertedInLegacyF32States) {
  // From 0.1.4 on the numbers already have their new meaning, so converting again would change the
  // sound. The 4 stays as stored and is not limited either.
  for (const char* version : {"0.1.4", "0.2.0"}) {
    fw::HostState s;
    s.version = version;
    s.params.emplace("mseg_target", 4.0f);
    s.params.emplace("mseg_amount", -0.6f);
    migrate_host_state(s);
    EXPECT_EQ(f32(s, "mseg_target"), 4.0f) << version;
    EXPECT_EQ(f32(s, "mseg_amount"), -0.6f) << version;
  }
  // A target of another kind: no conversion; an amount of another kind counts as 0.
  fw::HostState other;
  other.params.emplace("mseg_target", std::int32_t{4});
  other.params.emplace("mseg_amount", -0.6f);
  migrate_host_state(other);
  // The target's kind decides whether anything is converted. With an integer target even the float
  // amount keeps its sign.
  EXPECT_EQ(other.params.at("mseg_target"), fw::HostValue(std::int32_t{4}));
  EXPECT_EQ(f32(other, "mseg_amount"), -0.6f);
  fw::HostState text_amount;
  text_amount.params.emplace("mseg_target", 4.0f);
  text_amount.params.emplace("mseg_amount", std::string("-0.6"));
  migrate_host_state(text_amount);
  // Here the target is a float, so it is converted, and the text amount is replaced by a float 0
  // rather than parsed.
  EXPECT_EQ(f32(text_amount, "mseg_target"), 3.0f);
  EXPECT_EQ(f32(text_amount, "mseg_amount"), 0.0f);
  // A legacy state without a target gets the defaults through the missing parameters.
  fw::HostState none;
  migrate_host_state(none);
  EXPECT_EQ(f32(none, "mseg_target"), 1.0f);
  EXPECT_EQ(f32(none, "mseg_amount"), 0.0f);
}

TEST(MigrationTest, DelayDepthDoubledWithoutWidth) {
  struct Case {
    float depth;
    bool width_present;
    float expected;
  };
  // The missing width, not the version, marks an old depth. Doubling is limited to 0 to 10: 7
  // gives 14 and then 10, -2 gives -4 and then 0. With a width present, 3 stays 3.
  for (const Case& c :
       {Case{3, false, 6}, Case{7, false, 10}, Case{-2, false, 0}, Case{3, true, 3}}) {
    fw::HostState s;
    s.version = "0.2.0";
    s.params.emplace("fx_delay_mod_depth", c.depth);
    if (c.width_present) s.params.emplace("fx_delay_width", 0.25f);
    migrate_host_state(s);
    EXPECT_EQ(f32(s, "fx_delay_mod_depth"), c.expected) << c.depth;
    // The width is filled in with 1 only after the depth has been handled. Added earlier, it would
    // make an old depth look current.
    EXPECT_EQ(f32(s, "fx_delay_width"), c.width_present ? 0.25f : 1.0f);
  }
  fw::HostState nan;
  nan.params.emplace("fx_delay_mod_depth", kNaN);
  migrate_host_state(nan);
  // NaN passes through the doubling and the limits instead of turning into one of the bounds.
  EXPECT_TRUE(std::isnan(*f32(nan, "fx_delay_mod_depth")));
}

TEST(MigrationTest, MissingEnvelopeEffectsAndOverloadParametersAdded) {
  fw::HostState empty;
  empty.version = "0.2.2";
  migrate_host_state(empty);
  EXPECT_EQ(empty.params.size(), 198u);
  const auto defaults = SynthParams::make_default();
  for (const auto& [id, p] : param_list(*defaults)) {
    // Only these groups are filled in. Other missing ids, such as mode, stay absent even though
    // they have defaults. A new parameter in one of these groups changes the count of 198 above.
    const bool added = id.starts_with("mseg_") || id.starts_with("fx_") || id == "overload";
    EXPECT_EQ(f32(empty, std::string(id)),
              added ? std::optional<float>(p->default_value()) : std::nullopt)
        << id;
  }
  EXPECT_FALSE(empty.params.contains("mode"));
  EXPECT_FALSE(empty.params.contains("detune"));

  // Present ids stay whatever their value or kind.
  fw::HostState kept;
  kept.params.emplace("fx_order", std::string("x"));
  kept.params.emplace("overload", 9.0f);
  migrate_host_state(kept);
  // Only absence counts: a value of the wrong kind is not replaced by the default.
  EXPECT_EQ(kept.params.at("fx_order"), fw::HostValue(std::string("x")));
  EXPECT_EQ(f32(kept, "overload"), 9.0f);
}

TEST(MigrationTest, CurrentStateUnchanged) {
  fw::HostState s = current_state();
  // These values would show a wrong conversion: the legacy rule would turn target 3 into 2, and
  // depth 7 would become 10 if doubled. insert_or_assign is needed because emplace would leave the
  // existing entries alone.
  s.params.insert_or_assign("mseg_target", 3.0f);
  s.params.insert_or_assign("mseg_amount", -0.5f);
  s.params.insert_or_assign("fx_delay_mod_depth", 7.0f);
  const fw::HostState before = s;
  migrate_host_state(s);
  // Compares the whole state, so a changed version, field or added parameter fails as well.
  EXPECT_EQ(s, before);
}

}  // namespace
