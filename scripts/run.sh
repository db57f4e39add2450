#!/usr/bin/env bash
# Installs what the build needs, builds everything in the release configuration
# and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
# Main job: render a demo note through one voice: middle C held 1.5 s, then
# its release, decayed below -110 dB before the 4 s file ends.
build/release/tools/voice-render --rate 48000 --seconds 4 --quality 2 \
  --key 60@0:1.5 --out build/release/demo.wav
echo "rendered build/release/demo.wav"
