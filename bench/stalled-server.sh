#!/usr/bin/env bash
# The main thread's answer time while the sound server is stopped
# (bench_stalled_server) on a private PipeWire server with a test application
# playing 440 Hz and a feeder of the virtual microphone.
#
#   bench/stalled-server.sh BUILD_DIR [BENCHMARK OPTIONS...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR [BENCHMARK OPTIONS...]}" && pwd)"
shift
bench="$build/bench/bench_stalled_server"
player="$build/tests/support/mavolin_tone_player"
[[ -x "$bench" && -x "$player" ]] ||
    { echo "build bench_stalled_server and mavolin_tone_player in $build first" >&2; exit 1; }

work="$(mktemp -d /tmp/mavolin-stall.XXXXXX)"
pids=()
cleanup() {
    # A stopped server would ignore the harness's TERM.
    [[ -f "$work/pw/pipewire.pid" ]] && kill -CONT "$(cat "$work/pw/pipewire.pid")" 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    "$root/scripts/pw-harness.sh" stop "$work/pw" >/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$root/scripts/pw-harness.sh" start "$work/pw" >/dev/null
# shellcheck disable=SC1091
. "$work/pw/env"
# The recorder's settings, log and desktop entries stay in the scratch folder.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_DATA_DIRS="$work/data"
export XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

"$player" --app-id org.mavolin.Bench --name Bench --frequency 440 >"$work/app.out" &
pids+=($!)
"$player" --mic test.mic --channels 1 --frequency 660 >"$work/mic.out" &
pids+=($!)
for _ in $(seq 200); do
    grep -q ready "$work/app.out" && grep -q ready "$work/mic.out" && break
    sleep 0.05
done
"$bench" --app org.mavolin.Bench --mic test.mic --server-pid "$(cat "$work/pw/pipewire.pid")" "$@"
# What the recorder logged, for the refresh lines.
log="$(find "$work/state" -name '*.log' 2>/dev/null | head -n 1)"
if [[ -n "$log" ]]; then
    echo "log lines \"sources refresh\": $(grep -c 'sources refresh' "$log" || true)"
fi
