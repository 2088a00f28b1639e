#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy, every finding an error) over the
# program's own sources, with the flags of a configured build's
# compile_commands.json. Tests and benchmarks are left out to keep it cheap.
#
# Usage: scripts/tidy.sh [build-dir]      (default: build)
# Environment: TIDY_JOBS (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
jobs="${TIDY_JOBS:-2}"

tidy="$(command -v clang-tidy || command -v clang-tidy-14 || true)"
if [[ -z "$tidy" ]]; then
  echo "clang-tidy is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi
if [[ ! -f "$build/compile_commands.json" ]]; then
  echo "no $build/compile_commands.json: configure that build first" >&2
  exit 1
fi

folders=(core audio identity capture sources control ui diagnostics app)
mapfile -t files < <(cd "$root" && git ls-files -- "${folders[@]/%//*.cpp}")
if ((${#files[@]} == 0)); then
  echo "no sources found" >&2
  exit 1
fi

# Only the project's headers are checked, never Qt's, QCoro's or the servers'.
header_filter="^$root/($(
  IFS='|'
  echo "${folders[*]}"
))/"

start=$SECONDS
status=0
printf '%s\n' "${files[@]/#/$root/}" |
  xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet --header-filter="$header_filter" 2> >(
    grep -v -E '^[0-9]+ warnings? (generated|treated as errors)\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' >&2
  ) || status=1
echo "clang-tidy: ${#files[@]} files in $((SECONDS - start)) s"
exit "$status"
