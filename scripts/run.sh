#!/usr/bin/env bash
# Installs what the build needs, builds everything in the release configuration
# and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
# Install the plug-in bundles where hosts look for them (~/.clap, ~/.vst3).
cmake --build --preset release --target install_plugins
# Main job: the demo phrase through the installed Korvel.clap, played by our
# own CLAP host: a held chord, then an arpeggiated bass line, with the chorus,
# the stereo delay and the reverb on (15 s, stereo, 48 kHz).
build/release/tools/demo-render --bundle "$HOME/.clap/Korvel.clap" --out build/release/demo.wav
echo "rendered build/release/demo.wav"
