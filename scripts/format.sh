#!/usr/bin/env bash
# Formats every C++ source with the repository's .clang-format.
# Usage: scripts/format.sh [--check]
#   --check: fails on unformatted sources instead of formatting them. (The
#            include directions are checked by scripts/check-layers.sh.)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
((${#files[@]})) || exit 0

if [[ "${1:-}" == "--check" ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
