// Run-time choice of instruction set for the per-sample routines.
//
// KORVEL_HOT compiles a function twice, for baseline x86-64 and for
// x86-64-v3 (AVX2, BMI2, three-operand forms), and the loader picks one by
// the processor's features, so the bundles still load on any x86-64. Both
// compute the same bits: floating-point contraction is off and nothing may
// be reassociated, so the wider instruction set changes only the speed.
// Code inlined into a marked function is compiled with it; a marked function
// is never inlined into its callers, so only routines that are called out of
// line carry it. Sanitizer builds and other compilers get the baseline alone.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KORVEL_HOT [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define KORVEL_HOT
#endif
