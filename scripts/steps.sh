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
# (all by default), saying how many build steps a first build takes. (A
# dry run cannot count them: the tree's globs make it stop at re-running
# CMake.)
build_step() {
  local preset=$1
  shift
  step "configure-$preset" "configuring $preset" cmake --preset "$preset"
  local dir="$root/build/$preset" what="$preset"
  if [[ ! -f "$dir/.ninja_log" ]]; then
    what="$preset ($(ninja -C "$dir" -t commands "$@" | wc -l) steps)"
  fi
  local targets=()
  if (($#)); then targets=(--target "$@"); fi
  step "build-$preset" "building $what" cmake --build --preset "$preset" "${targets[@]}"
}
