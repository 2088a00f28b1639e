#!/usr/bin/env bash
# Formats every C++ source with the repository's .clang-format.
# Usage: scripts/format.sh [--check]
#   --check: fails on unformatted sources and on any include of ours that goes
#            against the allowed include directions (the layering table of the
#            design notes, mirrored below).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
((${#files[@]})) || exit 0

# What each folder may include besides itself. A folder is the longest of these
# that prefixes a path. tests/ and bench/ are not layered.
declare -A allowed=(
  [core]=""
  [audio]="core"
  [capture]="audio core"
  [capture/testing]="capture audio core"
  [capture/pipewire]="capture audio core"
  [capture/pulse]="capture audio core"
  [sources]="capture audio core"
  [control]="sources capture audio core"
  [ui/hardware]="core"
  [ui/meter]="ui/hardware audio core"
  [ui]="ui/meter ui/hardware control sources audio core"
  [diagnostics]="ui ui/meter ui/hardware control sources capture audio core"
  [app]="*"
)
# The sound-server backends: only their own folder and the factory that picks
# one (a capture/ file whose name says Factory) may include them.
backends="capture/pipewire capture/pulse"
# Prints one line per include against the table: file:line: message.
include_breaches() {
  local table="" folder
  for folder in "${!allowed[@]}"; do
    table+="$folder=${allowed[$folder]};"
  done
  git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- '*.cpp' '*.h' |
    awk -v table="$table" -v backends="$backends" '
      BEGIN {
        n = split(table, rows, ";")
        for (i = 1; i <= n; i++) {
          if (rows[i] == "") continue
          split(rows[i], kv, "=")
          may[kv[1]] = " " kv[2] " "
          folders[kv[1]] = 1
        }
        split(backends, b, " ")
        for (i in b) backend[b[i]] = 1
      }
      function folder_of(path,   f, best) {
        best = ""
        for (f in folders)
          if (index(path, f "/") == 1 && length(f) > length(best)) best = f
        return best
      }
      {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        number = rest; sub(/:.*/, "", number)
        target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
        from = folder_of(file); to = folder_of(target)
        if (from == "" || to == "" || from == to) next
        if (to in backend) {
          base = file; sub(/.*\//, "", base)
          ok = from == "capture" && base ~ /Factory/
        } else {
          ok = may[from] == " * " || index(may[from], " " to " ") > 0
        }
        if (!ok) printf "%s:%s: %s/ may not include %s/ (%s)\n", file, number, from, to, target
      }'
}

check_includes() {
  local breaches
  breaches="$(include_breaches)"
  [[ -z "$breaches" ]] && return 0
  echo "$breaches" >&2
  return 1
}

if [[ "${1:-}" == "--check" ]]; then
  status=0
  clang-format --dry-run --Werror "${files[@]}" || status=1
  check_includes || status=1
  exit "$status"
else
  clang-format -i "${files[@]}"
fi
