#!/usr/bin/env bash
# Fuzzes the targets of the fuzz configuration (built by
# `scripts/test.sh fuzz`) for a fixed time (the first argument, or
# KORVEL_FUZZ_SECONDS, or 60 s), starting from its committed corpus; new
# inputs go to build/fuzz/corpus/<name>/, not into the tree. Fails on any
# crash, leak or slow input (over 10 s); libFuzzer's output is in
# build/logs/fuzz-<name>.log, and a failing input is kept in
# build/fuzz/crashes/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-${KORVEL_FUZZ_SECONDS:-60}}
logs="$root/build/logs"
mkdir -p "$logs" build/fuzz/crashes
failed=0
# The targets fuzz side by side, each for the fixed time, so the stage
# takes that time once rather than once a target.
names=()
pids=()
for corpus in tests/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  target="build/fuzz/tests/fuzz/${name}_fuzz"
  work="build/fuzz/corpus/$name"
  mkdir -p "$work"
  if [[ ! -x "$target" ]]; then
    echo "fuzz: $target is not built" >&2
    failed=1
    continue
  fi
  "$target" "$work" "$corpus" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crashes/$name-" >"$logs/fuzz-$name.log" 2>&1 </dev/null &
  names+=("$name")
  pids+=("$!")
done
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log="$logs/fuzz-$name.log"
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz: ${name}_fuzz ${runs:-?} runs in $seconds s, no failure"
  else
    echo "fuzz: ${name}_fuzz FAILED; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    failed=1
  fi
done
exit "$failed"
