# Sourced by the set-up, build and test scripts: each step prints one line
# and sends its whole output to build/logs/<name>.log, whose path (and last
# lines) it prints when the step fails.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
logs="$root/build/logs"
mkdir -p "$logs"

# step NAME MESSAGE COMMAND...: runs COMMAND with its output in NAME's log.
step() {
  local name=$1 message=$2
  shift 2
  local log="$logs/$name.log"
  echo "$message..."
  if ! "$@" >"$log" 2>&1 </dev/null; then
    echo "failed: $message; the last lines of $log:" >&2
    tail -n 20 "$log" >&2
    echo "full output: $log" >&2
    return 1
  fi
}

# build_step PRESET [TARGET...]: configures PRESET and builds the targets
# (all by default), saying how many build steps that takes.
build_step() {
  local preset=$1
  shift
  local targets=()
  if (($#)); then targets=(--target "$@"); fi
  step "configure-$preset" "configuring $preset" cmake --preset "$preset"
  local steps
  steps=$(cmake --build --preset "$preset" "${targets[@]}" -- -n 2>/dev/null |
    sed -n 's|^\[[0-9]*/\([0-9]*\)\].*|\1|p' | tail -n 1)
  step "build-$preset" "building $preset (${steps:-0} steps)" cmake --build --preset "$preset" "${targets[@]}"
}
