#!/usr/bin/env bash
# Installs what the build needs, builds everything in the release configuration
# and runs the main job. One line per step; each step's output is in
# build/logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/steps.sh
scripts/setup.sh
build_step release
# Install the plug-in bundles where hosts look for them (~/.clap, ~/.vst3).
step install "installing the plug-in bundles" cmake --build --preset release --target install_plugins
# Main job: the demo phrase through the installed Korvel.clap, played by our
# own CLAP host: a held chord, then an arpeggiated bass line, with the chorus,
# the stereo delay and the reverb on (15 s, stereo, 48 kHz).
step demo "rendering the demo phrase" \
  build/release/tools/demo-render --bundle "$HOME/.clap/Korvel.clap" --out build/release/demo.wav
echo "rendered build/release/demo.wav: $(tail -n 1 build/logs/demo.log)"
