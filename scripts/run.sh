#!/usr/bin/env bash
# Installs what the build needs, builds everything in the release configuration
# and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
