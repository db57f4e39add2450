// The voice's key list: note events into the key assignment of each sample.
#include <algorithm>
#include <cmath>

#include "korvel-core/base/numeric.hpp"
#include "korvel-core/voice/keyboard/key_list.hpp"

namespace korvel {

namespace {

constexpr std::uint32_t kHighestNote = 127;
constexpr std::int32_t kLowestNote = 41;  // key 0
constexpr std::int32_t kTopKey = 43;
constexpr double kReleaseSeconds = 0.002;  // a released key sounds on for this long

}  // namespace

void KeyList::note(std::uint32_t note, bool on) noexcept {
  if (note > kHighestNote) return;
  stable_until = 0;
  const std::int32_t key = static_cast<std::int32_t>(note) - kLowestNote;
  std::int32_t* held_end = held.data() + held_count;
  std::int32_t* found = std::find(held.data(), held_end, key);
  if (on) {
    // A key is in at most one list, so both stay within their capacity.
    if (found == held_end) held[held_count++] = key;
    Releasing* r_end = releasing.data() + releasing_count;
    Releasing* kept =
        std::remove_if(releasing.data(), r_end, [key](const Releasing& r) { return r.key == key; });
    releasing_count = static_cast<std::size_t>(kept - releasing.data());
    return;
  }
  if (found == held_end) return;
  std::copy(found + 1, held_end, found);
  --held_count;
  const std::uint64_t hold =
      saturating_cast<std::uint64_t>(std::round(sample_rate * kReleaseSeconds));
  releasing[releasing_count++] = Releasing{key, now + hold};
}

KeyAssignment KeyList::assign() noexcept {
  // Between note events the assignment changes only when a releasing key
  // ends.
  if (now < stable_until) {
    ++now;
    return last;
  }
  Releasing* r_end = releasing.data() + releasing_count;
  Releasing* kept =
      std::remove_if(releasing.data(), r_end, [this](const Releasing& r) { return r.end <= now; });
  releasing_count = static_cast<std::size_t>(kept - releasing.data());

  KeyAssignment a;
  if (held_count == 0 && releasing_count == 0) {
    a.offset = last_offset;
  } else {
    std::int32_t smallest = INT32_MAX;
    std::int32_t lo = INT32_MAX, hi = INT32_MIN;  // over keys within 0..43
    const auto visit = [&](std::int32_t k) {
      smallest = std::min(smallest, k);
      if (k >= 0 && k <= kTopKey) {
        lo = std::min(lo, k);
        hi = std::max(hi, k);
      }
    };
    for (std::size_t i = 0; i < held_count; ++i) visit(held[i]);
    for (std::size_t i = 0; i < releasing_count; ++i) visit(releasing[i].key);
    if (smallest < 0) {
      a.offset = smallest;  // the chord collapses onto key 0
    } else if (lo <= hi) {
      a.lowest = lo;
      a.highest = hi;
    } else {
      a.lowest = a.highest = kTopKey;
      a.offset = smallest - kTopKey;
    }
    a.key_down = true;
  }
  last_offset = a.offset;
  a.gate = held_count != 0;
  std::uint64_t until = UINT64_MAX;
  for (std::size_t i = 0; i < releasing_count; ++i) until = std::min(until, releasing[i].end);
  last = a;
  stable_until = until;
  ++now;
  return a;
}

}  // namespace korvel
