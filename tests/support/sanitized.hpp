// Whether this program runs under a sanitizer. The slow sound programs
// then play a sample of their grids (every rate and quality, not every
// pairing; every other chord; the one-sample blocks beside the long ones):
// the sanitizers watch how the code runs, which the sample exercises as the
// whole grid does, and the release suite plays every case. The thread
// sanitizer, about ten times slower than the release build and watching
// only how threads meet, plays one case of each kind (kThreadSanitized).
#pragma once

namespace korvel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif

}  // namespace korvel::test
