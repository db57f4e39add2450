#!/usr/bin/env bash
# Checks that no include line crosses a layer upwards: each source folder may
# include only the folders listed for it below (its own and the layers
# beneath). tests/, bench/ and tools/ may include anything; a folder missing
# from the table is an error, so a new folder must be placed in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

base="korvel-core/base"
low="$base korvel-core/circuit"
# The voice's folders: what the blocks share, then one folder per block, each
# including only common/ and the blocks it names; the voice itself (the
# folder's root) includes them all.
vc="korvel-core/voice/common"
blocks="korvel-core/voice/resample korvel-core/voice/a440 korvel-core/voice/keyboard korvel-core/voice/vco
  korvel-core/voice/noise korvel-core/voice/modulation korvel-core/voice/contour korvel-core/voice/vca
  korvel-core/voice/preamp korvel-core/voice/vcf"
voice="$low $vc $blocks korvel-core/voice"
fw="$base framework/json framework"
synth="$voice framework/json framework platform korvel"
declare -A allowed=(
  [korvel-core/base]="$base"
  [korvel-core/circuit]="$low"
  [korvel-core/voice/common]="$low $vc"
  [korvel-core/voice/resample]="$low $vc korvel-core/voice/resample"
  [korvel-core/voice/a440]="$low $vc korvel-core/voice/a440"
  [korvel-core/voice/keyboard]="$low $vc korvel-core/voice/keyboard"
  [korvel-core/voice/vco]="$low $vc korvel-core/voice/resample korvel-core/voice/vco"
  [korvel-core/voice/noise]="$low $vc korvel-core/voice/resample korvel-core/voice/noise"
  [korvel-core/voice/modulation]="$low $vc korvel-core/voice/modulation"
  [korvel-core/voice/contour]="$low $vc korvel-core/voice/contour"
  [korvel-core/voice/vca]="$low $vc korvel-core/voice/vca"
  [korvel-core/voice/preamp]="$low $vc korvel-core/voice/resample korvel-core/voice/preamp"
  [korvel-core/voice/vcf]="$low $vc korvel-core/voice/resample korvel-core/voice/vcf"
  [korvel-core/voice]="$voice"
  [platform]="$base platform"
  [graphics]="$base graphics"
  [framework/json]="$base framework/json"
  [framework]="$fw platform"
  [framework/clap]="$fw framework/clap"
  [framework/vst3]="$fw framework/vst3"
  [framework/standalone]="$fw platform framework/clap framework/vst3 framework/standalone"
  [korvel]="$synth"
  [korvel/fx]="$synth korvel/fx"
  [korvel/envelope]="$synth korvel/sounds korvel/envelope"
  [korvel/sounds]="$synth korvel/sounds"
  [korvel/editor]="$synth graphics korvel/fx korvel/envelope korvel/sounds korvel/editor"
  [korvel/engine]="$synth graphics korvel/fx korvel/envelope korvel/sounds korvel/editor korvel/engine"
  [korvel/bundle]="$synth korvel/engine korvel/bundle"
  [standalone]="$synth graphics korvel/fx korvel/envelope korvel/sounds korvel/editor korvel/engine framework/standalone standalone"
)

status=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  case "$dir" in tests|tests/*|bench|bench/*|tools|tools/*|.) continue ;; esac
  if [[ -z "${allowed[$dir]+set}" ]]; then
    echo "layers: $file: folder $dir is not in scripts/check_layers.sh"
    status=1
    continue
  fi
  while IFS= read -r inc; do
    target=$(dirname "$inc")
    ok=0
    for a in ${allowed[$dir]}; do [[ "$target" == "$a" ]] && ok=1; done
    if ((!ok)); then
      echo "layers: $file includes \"$inc\", above its layer"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.cpp' '*.hpp' '*.h')
if ((status == 0)); then echo "layers: every include points to its own layer or one beneath"; fi
exit $status
