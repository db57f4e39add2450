#!/usr/bin/env bash
# Installs what the build needs, builds the tests in the given configuration
# (release by default; debug, asan, tsan or fuzz) and runs them. The
# thread-sanitizer configuration builds and runs only the programs that start
# threads (CTest label "threads"), the address-sanitizer one only the test
# programs (target all_tests), and the fuzz configuration only the fuzz
# targets, whose corpora it replays before it fuzzes each for a while
# (scripts/fuzz.sh). Set-up and build print one line a step (their output is
# in build/logs/); the tests print CTest's report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/steps.sh
preset=${1:-release}
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
case "$preset" in
  tsan)
    build_step "$preset" threaded_tests
    ctest --preset "$preset" -j "$jobs" -L threads
    ;;
  fuzz)
    build_step "$preset" fuzz_targets
    ctest --preset "$preset" -j "$jobs" -L fuzz
    scripts/fuzz.sh
    ;;
  asan)
    build_step "$preset" all_tests
    ctest --preset "$preset" -j "$jobs"
    ;;
  *)
    build_step "$preset"
    ctest --preset "$preset" -j "$jobs"
    ;;
esac
