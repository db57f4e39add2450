#!/usr/bin/env bash
# Checks that every C++ file in the tree is laid out as .clang-format says,
# by Debian 12's clang-format (version 14); lists the files that are not.
# With --fix, formats them in place instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=clang-format-14
command -v "$format" >/dev/null || { echo "format: $format is not installed (scripts/setup.sh)" >&2; exit 2; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
fi
if [[ "${1:-}" == --fix ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 "$format" -i
  echo "format: ${#files[@]} files formatted"
  exit 0
fi
# One clang-format per file, as many at once as there are cores; each names
# its file when it differs.
jobs=$(nproc 2>/dev/null || echo 2)
mapfile -t differing < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" sh -c '"$0" --dry-run --Werror "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' "$format" |
  sort)
if ((${#differing[@]})); then
  echo "format: ${#differing[@]} of ${#files[@]} files differ from .clang-format (scripts/check_format.sh --fix):" >&2
  printf '  %s\n' "${differing[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files checked"
