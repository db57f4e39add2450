#!/usr/bin/env bash
# Installs what the build needs, builds the tests in the given configuration
# (release by default; debug, asan or tsan) and runs the whole suite. The
# thread-sanitizer configuration builds and runs only the programs that start
# threads (CTest label "threads").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${1:-release}
scripts/setup.sh
cmake --preset "$preset" >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
if [[ "$preset" == tsan ]]; then
  cmake --build --preset "$preset" --target threaded_tests
  ctest --preset "$preset" -j "$jobs" -L threads
else
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs"
fi
