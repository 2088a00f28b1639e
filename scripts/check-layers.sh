#!/usr/bin/env bash
# Checks the layering: every include of ours follows the allowed include
# directions (the table below mirrors the design notes' "Allowed include
# directions"), and only the factory's target links a sound-server backend.
# Prints one line per breach (file:line: the rule it breaks) and exits 1 when
# there is any. tests/ and bench/ are not layered.
#
# Usage: scripts/check-layers.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# What each folder may include besides itself. A file belongs to the longest
# of these folders that prefixes its path.
declare -A allowed=(
  [core]=""
  [core/qt]="core"
  [audio]="core"
  [identity]="core"
  [capture]="identity audio core"
  [capture/testing]="capture identity audio core"
  [capture/pipewire]="capture identity audio core"
  [capture/pulse]="capture identity audio core"
  [sources]="capture identity audio core/qt core"
  [control]="sources capture identity audio core/qt core"
  [ui/hardware]="core"
  [ui/meter]="ui/hardware audio core"
  [ui]="ui/meter ui/hardware control sources audio core/qt core"
  [diagnostics]="ui ui/meter ui/hardware control sources capture identity audio core/qt core"
  [app]="*"
)
# The sound-server backends: only their own folder and the factory that picks
# one (capture/AudioServerFactory.*) may include them, and only the factory's
# CMake target links their targets.
backends="capture/pipewire capture/pulse"
factory_files="capture/AudioServerFactory.h capture/AudioServerFactory.cpp"
backend_targets="mavolin_capture_pipewire mavolin_capture_pulse"
factory_target="mavolin_capture_factory"

# file:line: breach, for every include of ours against the table.
include_breaches() {
  local table="" folder
  for folder in "${!allowed[@]}"; do
    table+="$folder=${allowed[$folder]};"
  done
  git grep --untracked -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- '*.cpp' '*.h' |
    awk -v table="$table" -v backends="$backends" -v factory="$factory_files" '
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
        split(factory, f, " ")
        for (i in f) factoryFile[f[i]] = 1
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
          if (!(file in factoryFile))
            printf "%s:%s: only the factory (capture/AudioServerFactory.*) may include a backend: %s\n", file, number, target
        } else if (may[from] != " * " && index(may[from], " " to " ") == 0) {
          printf "%s:%s: %s/ may not include %s/ (%s); it may include: %s\n", file, number, from, to, target,
            may[from] == "  " ? "nothing of ours" : substr(may[from], 2, length(may[from]) - 2)
        }
      }'
}

# CMakeLists.txt:line: breach, for every target_link_libraries() outside
# tests/ and bench/ that names a backend's target, unless it is the factory's.
link_breaches() {
  git ls-files --cached --others --exclude-standard -- 'CMakeLists.txt' '*/CMakeLists.txt' ':!tests/' ':!bench/' |
    while read -r file; do if [[ -f "$file" ]]; then echo "$file"; fi; done |
    xargs awk -v backends="$backend_targets" -v factory="$factory_target" '
      BEGIN { n = split(backends, b, " "); for (i = 1; i <= n; i++) backend[b[i]] = 1 }
      FNR == 1 { start = 0 }
      !start && /^[[:space:]]*target_link_libraries[[:space:]]*\(/ { start = FNR; call = "" }
      start {
        call = call " " $0
        if (index($0, ")") == 0) next
        sub(/^[^(]*\(/, "", call); sub(/\).*/, "", call)
        n = split(call, words, /[[:space:]]+/)
        who = ""
        for (i = 1; i <= n; i++) {
          if (words[i] == "") continue
          if (who == "") { who = words[i]; continue }
          if ((words[i] in backend) && who != factory)
            printf "%s:%d: only %s may link a backend: %s links %s\n", FILENAME, start, factory, who, words[i]
        }
        start = 0
      }'
}

breaches="$(include_breaches; link_breaches)"
if [[ -n "$breaches" ]]; then
  echo "$breaches" >&2
  echo "check-layers: $(wc -l <<<"$breaches") breach(es) of the layering" >&2
  exit 1
fi
echo "check-layers: every include and link follows the layering"
