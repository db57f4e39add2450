// Economy's short oscillator path and the lane kernel against the general
// path, bit for bit: outputs and every part of the core's state after each
// sample, over oscillators in different phases, with events, non-finite
// inputs and conditions that send a lane to the scalar code.
#include "korvel-core/voice/vco/vco_lanes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/circuit/devices.hpp"

namespace korvel {
namespace {

constexpr double kFs = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An oscillator prepared as economy runs it: one sub-step and the table.
Vco economy_oscillator() {
  static const Vco prototype = [] {
    Vco v(kFs, 4);
    v.set_oversampling(1);
    v.swap_oversampling(1);
    v.use_table = true;
    return v;
  }();
  return prototype;
}

bool same(double a, double b) {
  return bits_of(a) == bits_of(b);
}

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// The first part of the state (or output) where the two differ, "" if none.
std::string difference(const Vco& a, const Vco& b) {
  const std::pair<const char*, bool> parts[] = {
      {"v_cap", same(a.v_cap, b.v_cap)},
      {"hold", same(a.hold, b.hold)},
      {"reset_timer", same(a.reset_timer, b.reset_timer)},
      {"pulse_high_timer", same(a.pulse_high_timer, b.pulse_high_timer)},
      {"pulse_low_timer", same(a.pulse_low_timer, b.pulse_low_timer)},
      {"pulse_is_low", a.pulse_is_low == b.pulse_is_low},
      {"saw_now", same(a.saw_now, b.saw_now)},
      {"saw_next", same(a.saw_next, b.saw_next)},
      {"triangle_now", same(a.triangle_now, b.triangle_now)},
      {"triangle_next", same(a.triangle_next, b.triangle_next)},
      {"pulse_now", same(a.pulse_now, b.pulse_now)},
      {"pulse_next", same(a.pulse_next, b.pulse_next)},
      {"sample_count", a.sample_count == b.sample_count},
      {"last_reset_time", same(a.last_reset_time, b.last_reset_time)},
      {"reset_count", a.reset_count == b.reset_count},
      {"substep", a.substep == b.substep},
      {"guess", same(a.guess, b.guess)},
      {"expo_slots", same(a.expo_slots[0].main, b.expo_slots[0].main) &&
                         a.expo_slots[0].state == b.expo_slots[0].state},
  };
  for (const auto& [name, equal] : parts) {
    if (!equal) return name;
  }
  return "";
}

std::string difference(const VcoOutput& a, const VcoOutput& b) {
  if (!same(a.saw, b.saw)) return "saw";
  if (!same(a.triangle, b.triangle)) return "triangle";
  if (!same(a.pulse, b.pulse)) return "pulse";
  return "";
}

// The general path: the converter, then the full core step.
VcoOutput general_tick(Vco& v, double input_current, double pulse_width) {
  const ExpoCurrents c = converter_currents(v, input_current);
  return v.core_step(c.main, (c.main - c.offset) * 0.25, pulse_width);
}

enum class Kind {
  Economy,
  SawOnly,              // the super saw's cores
  FourSubsteps,         // standard and precise: the exact converter, four sub-steps
  TrimMoved,            // the table does not serve the trims: the converter's cache
  SawOnlyOtherNetwork,  // a core whose converter terms are not the other cores'
  LostCapacitor,        // the capacitor's voltage is NaN
};

// One oscillator of a situation.
struct Lane {
  double current;  // A; the table covers up to about 5.1e-4 A
  double sweep;    // relative change of the current per sample
  double width;    // pulse width, V
  int warm_up;     // samples ticked first, for the phase
  Kind kind;
  int bad_at;        // sample whose input current is `bad_value` (-1: none)
  double bad_value;  // A
};

Vco lane_oscillator(const Lane& lane) {
  Vco v = economy_oscillator();
  switch (lane.kind) {
    case Kind::Economy:
      break;
    case Kind::SawOnly:
      v.saw_only = true;
      break;
    case Kind::FourSubsteps:
      v.swap_oversampling(4);
      v.use_table = false;
      break;
    case Kind::TrimMoved:
      v.params.r_offset_trim += 1;
      break;
    case Kind::SawOnlyOtherNetwork:
      v.saw_only = true;
      v.params.v_ext += 0.01;
      break;
    case Kind::LostCapacitor:
      v.v_cap = kNaN;
      break;
  }
  const FastMathScope fast(lane.kind != Kind::FourSubsteps);
  for (int n = 0; n < lane.warm_up; ++n) v.tick(lane.current, lane.width);
  return v;
}

double lane_current(const Lane& lane, int n) {
  if (n == lane.bad_at) return lane.bad_value;
  return lane.current * (1 + lane.sweep * n);
}

struct Situation {
  const char* what;
  std::vector<Lane> lanes;
  int samples;
  bool fast_math;
};

// About 680 Hz, 110 Hz and 12 kHz (an event in every few samples), with
// warm-ups that set different phases.
constexpr Lane kMiddle{4e-4, 0, 0, 0, Kind::Economy, -1, 0};
constexpr Lane kLow{3.5e-4, 0, -1.5, 37, Kind::Economy, -1, 0};
constexpr Lane kHigh{4.8e-4, 0, -2.5, 11, Kind::Economy, -1, 0};

Lane with(Lane lane, int warm_up, double sweep = 0) {
  lane.warm_up = warm_up;
  lane.sweep = sweep;
  return lane;
}
Lane of_kind(Lane lane, Kind kind) {
  lane.kind = kind;
  return lane;
}
Lane bad(Lane lane, int at, double value) {
  lane.bad_at = at;
  lane.bad_value = value;
  return lane;
}

std::vector<Situation> situations() {
  const Lane glide_up = with(kMiddle, 5, 2e-4);
  const Lane glide_down = with(kHigh, 3, -1e-4);
  return {
      {"one oscillator", {kMiddle}, 3000, true},
      {"two in different phases", {kMiddle, with(kMiddle, 50)}, 3000, true},
      {"three", {kMiddle, kLow, kHigh}, 3000, true},
      {"four in different phases",
       {kMiddle, with(kMiddle, 7), with(kMiddle, 70), kHigh},
       3000,
       true},
      {"four twins: resets in the same sample", {kHigh, kHigh, kHigh, kHigh}, 2000, true},
      {"events in one lane only", {kLow, with(kLow, 400), kHigh, with(kLow, 900)}, 3000, true},
      {"gliding", {glide_up, glide_down, kLow, with(kMiddle, 30, -3e-5)}, 3000, true},
      {"five", {kMiddle, kLow, kHigh, with(kMiddle, 20), with(kHigh, 4)}, 2000, true},
      {"nine, as a voice's oscillators and cores",
       {kMiddle, kLow, kHigh, of_kind(with(kMiddle, 37), Kind::SawOnly),
        of_kind(with(kMiddle, 211), Kind::SawOnly), of_kind(with(kMiddle, 89), Kind::SawOnly),
        of_kind(with(kMiddle, 307), Kind::SawOnly), of_kind(with(kMiddle, 151), Kind::SawOnly),
        of_kind(with(kMiddle, 433), Kind::SawOnly)},
       2000,
       true},
      {"saw only and full lanes mixed",
       {of_kind(kHigh, Kind::SawOnly), kHigh, of_kind(kMiddle, Kind::SawOnly), kLow},
       2000,
       true},
      {"all saw only",
       {of_kind(kHigh, Kind::SawOnly), of_kind(with(kMiddle, 9), Kind::SawOnly)},
       2000,
       true},
      {"non-finite inputs in some lanes",
       {bad(kMiddle, 100, kNaN), bad(kHigh, 200, kInf), kLow, bad(with(kMiddle, 3), 300, -kInf)},
       1000,
       true},
      {"currents beyond the table's ends and a substituted one",
       {bad(kMiddle, 50, 5e-2), bad(kHigh, 80, -1e-2), kLow, with(kMiddle, 0, 1e-4)},
       3000,
       true},
      {"lanes that the scalar code serves",
       {of_kind(kMiddle, Kind::FourSubsteps), kHigh, of_kind(kLow, Kind::TrimMoved), kMiddle},
       1000,
       true},
      {"six cores gliding",
       {of_kind(with(kMiddle, 37, 1e-4), Kind::SawOnly),
        of_kind(with(kHigh, 211, -5e-5), Kind::SawOnly), of_kind(with(kLow, 89), Kind::SawOnly),
        of_kind(with(kMiddle, 307, 2e-5), Kind::SawOnly), of_kind(with(kHigh, 151), Kind::SawOnly),
        of_kind(with(kMiddle, 433, -1e-4), Kind::SawOnly)},
       3000,
       true},
      {"cores whose converter terms differ, with a full oscillator",
       {of_kind(with(kMiddle, 37), Kind::SawOnlyOtherNetwork), of_kind(kMiddle, Kind::SawOnly),
        of_kind(with(kHigh, 5), Kind::SawOnlyOtherNetwork),
        of_kind(with(kMiddle, 9), Kind::SawOnly), of_kind(with(kMiddle, 90), Kind::SawOnly),
        with(kLow, 3)},
       2000,
       true},
      {"a capacitor gone NaN, infinite and NaN pulse widths",
       {of_kind(kMiddle, Kind::LostCapacitor), Lane{4e-4, 0, kInf, 3, Kind::Economy, -1, 0},
        Lane{4.2e-4, 0, -kInf, 5, Kind::Economy, -1, 0},
        Lane{3.9e-4, 0, kNaN, 7, Kind::Economy, -1, 0}, kHigh},
       1000,
       true},
      {"fast-math flag off", {kMiddle, kHigh, kLow}, 500, false},
  };
}

// Runs the situation through `step` (which ticks all lanes once) and through
// the general path lane by lane. With `deferring` each lane's triangle is
// wanted only in some stretches: while it is wanted the outputs are the
// general path's, and after every sample for which `visible(n)` holds the
// state, its deferred triangle settled, is the general path's.
template <class Step, class Visible = bool (*)(int)>
void expect_general_bits(
    const Situation& s, const Step& step, bool deferring = false,
    const Visible& visible = [](int) { return true; }) {
  std::vector<Vco> tested, reference;
  for (const Lane& lane : s.lanes) {
    tested.push_back(lane_oscillator(lane));
    reference.push_back(tested.back());
  }
  const FastMathScope fast(s.fast_math);
  std::vector<VcoLaneInput> inputs(s.lanes.size());
  std::vector<VcoOutput> outputs(s.lanes.size());
  for (int n = 0; n < s.samples; ++n) {
    for (std::size_t l = 0; l < s.lanes.size(); ++l) {
      inputs[l] = {lane_current(s.lanes[l], n), s.lanes[l].width};
      if (deferring) tested[l].triangle_wanted = (n / (13 + 7 * static_cast<int>(l)) + l) % 3 == 0;
    }
    step(tested, inputs, outputs);
    for (std::size_t l = 0; l < s.lanes.size(); ++l) {
      const VcoOutput expected =
          general_tick(reference[l], inputs[l].input_current, inputs[l].pulse_width);
      VcoOutput got = outputs[l];
      if (!tested[l].triangle_wanted) got.triangle = expected.triangle;
      Vco settled = tested[l];
      if (deferring) settled.settle_triangle();
      const std::string output = difference(got, expected);
      ASSERT_EQ(output, "") << s.what << ": lane " << l << ", sample " << n;
      if (!visible(n)) continue;
      const std::string state = difference(settled, reference[l]);
      ASSERT_EQ(state, "") << s.what << ": lane " << l << ", sample " << n;
    }
  }
  // The situations meet the events they are meant to.
  std::uint64_t resets = 0;
  for (const Vco& v : reference) resets += v.reset_count;
  EXPECT_GT(resets, 0u) << s.what;
}

TEST(VcoEconomyPath, IsTheGeneralPathBitForBit) {
  for (const Situation& s : situations()) {
    expect_general_bits(s, [](std::vector<Vco>& v, const std::vector<VcoLaneInput>& in,
                              std::vector<VcoOutput>& out) {
      for (std::size_t l = 0; l < v.size(); ++l) {
        out[l] = v[l].tick(in[l].input_current, in[l].pulse_width);
      }
    });
  }
}

TEST(VcoLanes, EachLaneIsItsOscillatorsTickBitForBit) {
  for (const Situation& s : situations()) {
    expect_general_bits(s, [](std::vector<Vco>& v, const std::vector<VcoLaneInput>& in,
                              std::vector<VcoOutput>& out) {
      std::vector<Vco*> pointers;
      for (Vco& o : v) pointers.push_back(&o);
      vco_tick_lanes(pointers, in, out);
    });
  }
}

TEST(VcoLanes, ADeferredTriangleKeepsTheGeneralPathsBits) {
  for (const Situation& s : situations()) {
    expect_general_bits(
        s,
        [](std::vector<Vco>& v, const std::vector<VcoLaneInput>& in, std::vector<VcoOutput>& out) {
          for (std::size_t l = 0; l < v.size(); ++l) {
            out[l] = v[l].tick(in[l].input_current, in[l].pulse_width);
          }
        },
        true);
    expect_general_bits(
        s,
        [](std::vector<Vco>& v, const std::vector<VcoLaneInput>& in, std::vector<VcoOutput>& out) {
          std::vector<Vco*> pointers;
          for (Vco& o : v) pointers.push_back(&o);
          vco_tick_lanes(pointers, in, out);
        },
        true);
  }
}

// A VcoLaneGroup over runs of several lengths (a chunk, one sample, odd
// lengths), oscillator l in slot l / 4 and lane l % 4; its state is written
// back at each run's end, where it is compared. Lane 1 of the group is
// written back in the middle of a run, from sample 700 to 900 each
// oscillator sits one place on, and oscillator 0 is left out of the group
// (it ticks alone) from 1200 to 1300.
class GroupStep {
 public:
  static constexpr int kRuns[] = {128, 1, 37, 128, 5};

  // The group is emptied after the last of `samples`, before its
  // oscillators go.
  explicit GroupStep(int samples) : samples_(samples) {}

  void operator()(std::vector<Vco>& v, const std::vector<VcoLaneInput>& in,
                  std::vector<VcoOutput>& out) {
    if (n_ == 0 || n_ == 700 || n_ == 900 || n_ == 1200 || n_ == 1300) {
      std::array<VcoLaneVoice, kVcoLanes> voices{};
      const bool moved = n_ == 700;
      for (std::size_t l = 0; l < v.size(); ++l) {
        const std::size_t k = moved ? (l + 1) % v.size() : l;
        if (l == 0 && n_ == 1200) continue;
        voices[k % kVcoLanes][k / kVcoLanes] = &v[l];
      }
      group_.begin(voices);
    }
    if (n_ == 60) group_.release_lane(1);
    std::vector<Vco*> pointers;
    for (Vco& o : v) pointers.push_back(&o);
    group_.tick(pointers, in, out);
    if (visible(n_) || n_ + 1 == samples_) group_.end();
    ++n_;
  }

  static bool visible(int n) {
    int end = 0;
    for (int run = 0;; ++run) {
      end += kRuns[run % std::size(kRuns)];
      if (n + 1 <= end) return n + 1 == end;
    }
  }

 private:
  VcoLaneGroup group_;
  int samples_;
  int n_ = 0;
};

TEST(VcoLaneGroup, EachHeldLaneIsItsOscillatorsTickBitForBit) {
  for (const Situation& s : situations()) {
    for (const bool deferring : {false, true}) {
      GroupStep step(s.samples);
      expect_general_bits(
          s,
          [&step](std::vector<Vco>& v, const std::vector<VcoLaneInput>& in,
                  std::vector<VcoOutput>& out) { step(v, in, out); },
          deferring, GroupStep::visible);
    }
  }
}

TEST(VcoLaneGroup, ANewNetworkUnderAHeldCurrentKeepsTheBits) {
  // The network's fields move while the input current stays (the table
  // still serves the new terms): the held lanes' terms and what the group
  // computed from them for that current are taken anew.
  std::vector<Vco> tested{economy_oscillator(), economy_oscillator()};
  for (Vco& o : tested) {
    o.params.v_ext = 1;
    o.params.g_ext = 1e-6;
  }
  std::vector<Vco> reference = tested;
  const FastMathScope fast(true);
  VcoLaneGroup group;
  const std::array<VcoLaneVoice, 2> voices{VcoLaneVoice{&tested[0]}, VcoLaneVoice{&tested[1]}};
  group.begin(voices);
  const std::vector<Vco*> pointers{&tested[0], &tested[1]};
  const std::vector<VcoLaneInput> in{{4e-4, 0}, {4.4e-4, -1.5}};
  std::vector<VcoOutput> out(2);
  for (int n = 0; n < 1500; ++n) {
    if (n % 300 == 299) {
      for (std::vector<Vco>* v : {&tested, &reference}) {
        for (Vco& o : *v) o.params.v_ext += 0.05;
      }
    }
    group.tick(pointers, in, out);
    for (std::size_t l = 0; l < 2; ++l) {
      const VcoOutput expected = general_tick(reference[l], in[l].input_current, in[l].pulse_width);
      ASSERT_EQ(difference(out[l], expected), "") << "lane " << l << ", sample " << n;
    }
  }
  group.end();
  for (std::size_t l = 0; l < 2; ++l) EXPECT_EQ(difference(tested[l], reference[l]), "") << l;
}

TEST(VcoLanes, SawOnlyLanesKeepTheSawAndDropTheOtherOutputs) {
  // A saw-only oscillator's saw and reset times are the full oscillator's;
  // its triangle and pulse read 0.
  Vco full = economy_oscillator();
  Vco saw = full;
  saw.saw_only = true;
  std::vector<Vco*> pointers{&full, &saw};
  const FastMathScope fast(true);
  for (int n = 0; n < 4000; ++n) {
    const std::vector<VcoLaneInput> in(2, {4e-4, 0});
    std::vector<VcoOutput> out(2);
    vco_tick_lanes(pointers, in, out);
    ASSERT_TRUE(same(out[0].saw, out[1].saw)) << n;
    ASSERT_EQ(out[1].triangle, 0) << n;
    ASSERT_EQ(out[1].pulse, 0) << n;
  }
  EXPECT_GT(full.reset_count, 5u);
  EXPECT_EQ(full.reset_count, saw.reset_count);
  EXPECT_TRUE(same(full.last_reset_time, saw.last_reset_time));
}

TEST(VcoLanesDeathTest, StopsOnMismatchedSpans) {
  Vco v = economy_oscillator();
  Vco* pointers[] = {&v};
  const VcoLaneInput in[2] = {{4e-4, 0}, {4e-4, 0}};
  VcoOutput out[1];
  EXPECT_DEATH(vco_tick_lanes(pointers, in, out), "one input and output per oscillator");
}

}  // namespace
}  // namespace korvel
