#!/usr/bin/env bash
# Start latency of takes and monitors through the real recorder
# (bench_start_latency) on a private PipeWire server with a test application
# playing 440 Hz and a feeder of the virtual microphone.
#
#   bench/start-latency.sh BUILD_DIR [STARTS] [BENCHMARK OPTIONS...]   (default 20 starts per case)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: $0 BUILD_DIR [STARTS] [BENCHMARK OPTIONS...]}" && pwd)"
starts="${2:-20}"
shift $(($# < 2 ? $# : 2))
bench="$build/bench/bench_start_latency"
player="$build/tests/support/mavolin_tone_player"
[[ -x "$bench" && -x "$player" ]] ||
    { echo "build bench_start_latency and mavolin_tone_player in $build first" >&2; exit 1; }

work="$(mktemp -d /tmp/mavolin-latency.XXXXXX)"
pids=()
cleanup() {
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

"$player" --app-id org.mavolin.Bench --name Bench --frequency 440 >"$work/app.out" &
pids+=($!)
"$player" --mic test.mic --channels 1 --frequency 660 >"$work/mic.out" &
pids+=($!)
for _ in $(seq 200); do
    grep -q ready "$work/app.out" && grep -q ready "$work/mic.out" && break
    sleep 0.05
done
"$bench" --app org.mavolin.Bench --starts "$starts" "$@"
