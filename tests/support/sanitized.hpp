// Whether this program runs under a sanitizer. The slow sound programs
// then play a sample of their grids (every rate and quality, not every
// pairing; every other chord; the one-sample blocks beside the long ones):
// the sanitizers watch how the code runs, which the sample exercises as the
// whole grid does, and the release suite plays every case. The thread
// sanitizer, about ten times slower than the release build and watching
// only how threads meet, plays one case of each kind (kThreadSanitized).
#pragma once

// GCC names the sanitizers with macros of its own, clang with __has_feature.
#if defined(__has_feature)
#define KORVEL_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define KORVEL_TEST_HAS_FEATURE(x) 0
#endif

namespace korvel::test {

#if defined(__SANITIZE_THREAD__) || KORVEL_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || KORVEL_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = kThreadSanitized;
#endif

}  // namespace korvel::test
