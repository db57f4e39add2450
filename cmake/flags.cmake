# Project-wide compiler flags. Never fast-math: the code relies on NaN and
# infinity checks. No FP contraction, so results do not depend on FMA.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)

# Build types beyond Release and Debug: Asan (address + undefined behaviour),
# Tsan (thread sanitizer) and Fuzz (clang only: Asan's sanitizers plus the
# coverage libFuzzer steers by; the fuzz targets link libFuzzer itself).
# Each build type's flags are the project's followed by a developer's own
# (-DCMAKE_CXX_FLAGS_RELEASE=... and the like), which therefore win where
# the two disagree; the cache keeps only the developer's part. The
# sanitizer builds carry line tables alone (-g1), which their reports need,
# and build faster for it; -DCMAKE_CXX_FLAGS_ASAN=-g and the like give a
# debugger the rest.
macro(korvel_build_flags variable)
  string(JOIN " " ${variable} ${ARGN} ${${variable}})
endmacro()

set(korvel_asan -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined)
set(korvel_tsan -O1 -g1 -fno-omit-frame-pointer -fsanitize=thread)
set(korvel_fuzz -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link
    -fno-sanitize-recover=undefined)
foreach(language C CXX)
  korvel_build_flags(CMAKE_${language}_FLAGS_RELEASE -O2 -DNDEBUG)
  korvel_build_flags(CMAKE_${language}_FLAGS_ASAN ${korvel_asan})
  korvel_build_flags(CMAKE_${language}_FLAGS_TSAN ${korvel_tsan})
  korvel_build_flags(CMAKE_${language}_FLAGS_FUZZ ${korvel_fuzz})
endforeach()
foreach(kind EXE SHARED)
  korvel_build_flags(CMAKE_${kind}_LINKER_FLAGS_ASAN -fsanitize=address,undefined)
  korvel_build_flags(CMAKE_${kind}_LINKER_FLAGS_TSAN -fsanitize=thread)
  korvel_build_flags(CMAKE_${kind}_LINKER_FLAGS_FUZZ -fsanitize=address,undefined)
endforeach()
